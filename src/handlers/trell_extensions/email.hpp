#pragma once
// The tree's notification collection ("cn=Default Notification Collection,cn=Security") with its
// default e-mail templates, the engine's SMTP settings kept on it, and the test of a mail server login.
// These resources answer without a Content-Type.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session.hpp"
#include "http/server.hpp"
#include "ldapclient/error.hpp"

namespace quellis::trell_extensions {

inline constexpr std::string_view kNotificationCollectionDN =
    "cn=Default Notification Collection,cn=Security";

// Creates the collection when it is missing (its class must be in the tree's object-class cache) and
// adds every default template that is missing; an existing template is left as it is. "cn=Security"
// must exist. The first failure is returned; templates not yet added then stay missing.
std::optional<ldapclient::Error> CreateDefaultNotificationCollectionObjects(const auth::Session& session);

// The subject of a template document: the leading text of its first "//head/title" element; none when
// there is no such element. A document that does not parse strictly gives the parser's message.
std::expected<std::optional<std::string>, std::string> TemplateSubject(std::string_view document);

// ".../emailTemplates": POST {"objectDN"} creates the collection and its templates.
http::Handler EmailTemplatesHandler();
// ".../emailServerOptions": GET reads the SMTP settings, PATCH changes them; POST
// ".../testEmailServerOptions" tests a mail server login.
http::Handler EmailServerOptionsHandler();

}  // namespace quellis::trell_extensions
