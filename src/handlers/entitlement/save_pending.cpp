// Not built yet: saving the applied entitlements.
#include "handlers/entitlement/entitlements.hpp"
#include "handlers/trell_extensions/utilities.hpp"

namespace quellis::entitlement {

// Gives an error for whatever list it is passed, an empty one included, so a caller has to test
// the result before reading the document from it.
std::expected<AppliedEntitlementsWrite, ldapclient::Error> BuildAppliedEntitlements(
    const std::vector<DriverEntitlements>&) {
  return std::unexpected(trell_extensions::OwnError("not implemented"));
}
// A filled optional means failure. No argument is read, so the policy stays as it was.
std::optional<ldapclient::Error> SaveEntitlementPolicyEntitlementsPage(const std::string&,
                                                                       const auth::Session&,
                                                                       const EntitlementsPageData&) {
  return trell_extensions::OwnError("not implemented");
}

}  // namespace quellis::entitlement
