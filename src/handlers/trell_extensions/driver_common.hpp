#pragma once
// Helpers shared by the driver lifecycle workers (not part of the module's public header).
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "handlers/frame/frame.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "logger/logger.hpp"
#include "models/codec.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::trell_extensions::driver {

// The synchronization resources' prologue.
inline constexpr frame::Prologue kEngineRoute{.engineCheck = true};

inline logger::Fields SessionFields(const auth::Session& s, logger::Fields extra = {}) {
  extra.push_back({"treeName", s.TreeName});
  extra.push_back({"ldapServer", s.LDAPServer});
  return extra;
}

// Read on every one of `names` of `dn`: the refusal when the session may not read one of them. A
// worker that needs a value asks this rather than go on as if a value left out were absent.
inline std::expected<void, ldapclient::Error> RequireRead(EngineRights& rights, const std::string& dn,
                                                          const std::vector<std::string>& names) {
  if (!rights.Checked() || names.empty()) return {};
  auto readable = rights.Readable(dn, names);
  if (!readable) return std::unexpected(std::move(readable.error()));
  if (readable->size() != names.size()) return std::unexpected(EngineRightsRefused());
  return {};
}
// Read on the driver's attribute `name` (the engine reads of state and start option).
inline std::expected<void, ldapclient::Error> RequireRead(EngineRights& rights, const std::string& dn,
                                                          const std::string& name) {
  return RequireRead(rights, dn, std::vector<std::string>{name});
}

// A `SchemaError` body {"code", "message"} as an answer text.
inline std::string CodeAnswer(uint16_t code, std::string message) {
  utils::SchemaError e;
  e.Code = code;
  e.Message = std::move(message);
  return utils::SchemaErrorAnswer(e);
}

// The path's DN of a driver or driver set route, in LDAP form.
std::string PathDN(const frame::Caller& caller);

// The "serverDN" of a body that holds nothing else, when it names a server. Otherwise the caller is
// answered 400 with no body (a body that does not decode also logged) and the result is empty.
std::optional<std::string> ServerDNFromBody(frame::Caller& caller);

// The first value of an attribute of a server-specific read, as text; "" when absent.
std::string FirstValueText(const models::Rdn& rdn, const std::string& name);

}  // namespace quellis::trell_extensions::driver
