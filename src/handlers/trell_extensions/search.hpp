#pragma once
// The server-specific search: one LDAP search below an object and, per entry found, the server-specific
// values of named attributes on one server.
#include <expected>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "handlers/frame/frame.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "http/server.hpp"
#include "ldapclient/control.hpp"
#include "ldapclient/error.hpp"
#include "models/codec.hpp"

namespace quellis::trell_extensions {

// One search (scope as given, aliases never dereferenced, no limits, `controls`), then for each entry
// in the order returned its values read by ReadServerSpecificAttrsOverride. An entry whose read fails
// is kept with no attributes and the failure is logged; a failed search is logged and returned.
// `rights` is the request's rights check (one of its own when none).
std::expected<std::vector<models::Rdn>, ldapclient::Error> SearchForServerSpecific(
    const std::string& baseDN, const std::string& serverDN, int scope, const std::string& filter,
    const auth::Session& session, const std::vector<std::string>& attrNames,
    const ldapclient::ControlList& controls, EngineRights* rights = nullptr);

// POST: {"serverDN", "scope" ("base", "one", "sub"), "filter", "attributes"} -> 200 {"objects": [...]}.
void ServerSpecificSearch(frame::Caller& caller);

// The route's dispatcher: POST on a path ending "/serverSpecificSearch", anything else 400 with no body.
http::Handler ServerSpecificSearchHandler();

}  // namespace quellis::trell_extensions
