#pragma once
// Global configuration values: the documents, kept per server in "Velkor-ConfigValues", that a driver
// or driver set and its global-configuration-value policies define, and the helpers the resources
// reading them share (the default text form of a server-specific value, base64 read as far as it is
// whole, the escaping that makes a stored document readable).
#include <expected>
#include <string>
#include <string_view>

#include "auth/session.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "http/server.hpp"
#include "ldapclient/error.hpp"
#include "models/codec.hpp"

namespace quellis::trell_extensions {

inline constexpr std::string_view kConfigValuesAttr = "Velkor-ConfigValues";
// The policy-set suffix of the global-configuration-value policy references.
inline constexpr std::string_view kGCVPolicySuffix = "#14";

// A server-specific value in its default text form: a text as it is, a number as written, a list as
// its items separated by blanks between "[" and "]"; "" when the attribute is absent.
std::string ServerSpecificText(const models::Rdn& rdn, std::string_view name);

// Standard base64 read up to its first fault: the bytes of the whole groups of four before it (line
// breaks skipped, decoding ends at padding). Stored documents are handed on this way rather than
// refused.
std::string DecodeBase64Lenient(std::string_view text);

// Makes a stored document readable: at each "&lt;", the first ">" between it and the next "<" becomes
// "&gt;"; the scan goes on behind that "<". Without a "<" behind it nothing is replaced.
std::string EscapeGCVText(std::string_view text);

// The document of `objectDN` on `serverDN` (LDAP DNs): the value of "Velkor-ConfigValues" decoded and
// cut at its first "<?", or the value as read when the decoded text holds no "<?". A failed read is
// logged and returned. `rights` is the request's rights check (one of its own when none).
std::expected<std::string, ldapclient::Error> ReadGCVFromObject(const std::string& objectDN,
                                                                const std::string& serverDN,
                                                                const auth::Session& session,
                                                                EngineRights* rights = nullptr);

// The dispatcher of the driver and driver-set routes ".../GCV": POST reads the documents. The object's
// policy references are read from the entry of the route's kind (driver or driver set).
enum class GCVOwner { Driver, DriverSet };
http::Handler GCVHandler(GCVOwner owner);

}  // namespace quellis::trell_extensions
