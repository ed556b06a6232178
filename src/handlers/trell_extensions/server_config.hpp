#pragma once
// Server-specific values changed through the engine, and the shim configuration of a driver: shown
// with its references to global configuration values filled in, stored with them collapsed again and
// with the passwords written into its password references moved into named passwords.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/session.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "http/server.hpp"
#include "ldapclient/error.hpp"
#include "models/rdn_patch.hpp"

namespace quellis::trell_extensions {

inline constexpr std::string_view kShimConfigAttr = "Velkor-ShimConfigInfo";

// The body of a change of server-specific values.
struct ExtendedRdnPatchRequest {
  std::string serverDN;
  std::vector<models::RdnPatchRequest> modifications;
};
std::vector<frame::Field> Fields(ExtendedRdnPatchRequest& r);

// Changes server-specific values of the object named by `restDN` (REST path form, a leading "/"
// allowed) on `serverDN` (LDAP DN) with one engine modify of all changes in order. The driver's
// password and cache-limit paths and its start option are passed over. Results:
// - a message and no error: refused before anything was sent (a value that does not form, an invalid
//   op, a password value the shim configuration would keep);
// - an error and its text as message: the shim configuration's handling failed;
// - an error and no message: the engine modify (or its rights check) failed;
// - neither: done.
// Every value is formed and every op checked before any engine request. The session needs the
// Supervisor right on the object.
std::pair<std::optional<ldapclient::Error>, std::string> GenericModify(
    std::string_view restDN, const std::string& serverDN, const std::vector<models::RdnPatchRequest>& mods,
    const auth::Session& session, EngineRights* rights = nullptr);

// A shim configuration as shown: `text` (the stored value, base64) decoded and cut at its first "<",
// each `gcv-ref` replaced by a copy of the definition it names, looked up in the global configuration
// values of the driver, its driver set, the driver's and then the set's policies. "" when the decoded
// value holds no "<". A document that does not read gives the reader's text.
std::expected<std::string, std::string> ExpandShimConfig(const std::string& driverDN,
                                                         const std::string& serverDN, const std::string& text,
                                                         const auth::Session& session,
                                                         EngineRights* rights = nullptr);

// The copies of definitions in a shim configuration turned back into `gcv-ref` elements.
std::expected<std::string, std::string> fixupGcvReferences(std::string_view text);

// The dispatcher of ".../serverSpecificAttrs": POST reads values, PATCH changes them.
http::Handler ServerSpecificAttrsHandler();

}  // namespace quellis::trell_extensions
