// Not built yet: application queries and their cache.
#include "handlers/entitlement/entitlements.hpp"
#include "handlers/trell_extensions/utilities.hpp"

namespace quellis::entitlement {

// Ends in the error branch whatever is passed, so a caller gets an error and no list. No parameter
// is read, hence none is named.
std::expected<std::vector<ExternalQueryValue>, ldapclient::Error> QueryForExternalEntitlements(
    const std::string&, const std::string&, bool, const auth::Session&, const std::string&,
    const DriverEntitlements&, trell_extensions::EngineRights&) {
  return std::unexpected(trell_extensions::OwnError("not implemented"));
}
// Gives an empty list for any text.
std::vector<ExternalQueryValue> processQueryResults(std::string_view) { return {}; }

}  // namespace quellis::entitlement
