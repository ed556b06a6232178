#pragma once
// The named passwords that the engine keeps for a driver, driver set or job on one server: each a
// secret under a key, with a display name. Listings carry keys and display names only.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "ldapclient/error.hpp"

namespace quellis::trell_extensions {

// One named password of a request or a listing; a listing never fills `password`.
struct NamedPasswordObj {
  std::string key;
  std::string displayName;
  std::string password;
};

// The named passwords of `objectDN` on `serverDN` (both LDAP DNs), in the engine's order, from one list
// request on the session's connection. The session needs the Supervisor right on the object (`rights`
// is the request's check; without one a check of its own is made). A refusal or engine failure gives
// the error unchanged and no list; callers that go on take the list as empty. Writes no log record.
std::expected<std::vector<NamedPasswordObj>, ldapclient::Error> ReadNamedPasswords(
    const std::string& serverDN, const std::string& objectDN, const auth::Session& session,
    EngineRights* rights = nullptr);

// Sets the named password `key` of `objectDN` on `serverDN` (LDAP DNs) to `value`. A listed named
// password of that key keeps its display name (the last one listed wins); a new one gets an empty one.
// A listing that fails is logged and taken as empty. The session needs the Supervisor right on the
// object. The error of the set request (or of the rights check); the value is never logged.
std::optional<ldapclient::Error> setNamedpassword(const std::string& objectDN, const std::string& serverDN,
                                                  const std::string& key, const std::string& value,
                                                  const auth::Session& session,
                                                  EngineRights* rights = nullptr);

// Removes the named password `key` of `objectDN` on `serverDN`; the error of the request (or of the
// rights check).
std::optional<ldapclient::Error> clearNamedPassword(const std::string& objectDN, const std::string& serverDN,
                                                    const std::string& key, const auth::Session& session,
                                                    EngineRights* rights = nullptr);

}  // namespace quellis::trell_extensions
