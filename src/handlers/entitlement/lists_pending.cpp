// Not built yet: the driver entitlement lists and the records' JSON forms.
#include "handlers/entitlement/entitlements.hpp"
#include "handlers/trell_extensions/utilities.hpp"

namespace quellis::entitlement {

namespace {
// Shared by the list readers below, so a caller meets the failure side of the result and can't
// take it for an empty list.
ldapclient::Error NotYet() { return trell_extensions::OwnError("not implemented"); }
}  // namespace

// Writes a single JSON null whatever the record holds, as does each overload after it; the
// parameter is unnamed because no member is read.
void WriteJson(json::Writer& w, const TokenQueryResult&) { w.Null(); }
void WriteJson(json::Writer& w, const GroupEntitlement&) { w.Null(); }
void WriteJson(json::Writer& w, const ExternalQueryValue&) { w.Null(); }
void WriteJson(json::Writer& w, const SPEntitlement&) { w.Null(); }
void WriteJson(json::Writer& w, const DriverEntitlements&) { w.Null(); }
void WriteJson(json::Writer& w, const DriverDescription&) { w.Null(); }
void WriteJson(json::Writer& w, const EntitlementsPageData&) { w.Null(); }
void WriteJson(json::Writer& w, const EntitlementsPageRequest&) { w.Null(); }
std::vector<frame::Field> Fields(TokenQueryResult&) { return {}; }
std::vector<frame::Field> Fields(GroupEntitlement&) { return {}; }
std::vector<frame::Field> Fields(ExternalQueryValue&) { return {}; }
std::vector<frame::Field> Fields(SPEntitlement&) { return {}; }
std::vector<frame::Field> Fields(DriverEntitlements&) { return {}; }
std::vector<frame::Field> Fields(DriverDescription&) { return {}; }
std::vector<frame::Field> Fields(EntitlementsPageData&) { return {}; }
std::vector<frame::Field> Fields(EntitlementsPageRequest& r) {
  // Binds each key to the address of the member of `r` that receives its value. The list must
  // therefore not be used once `r` is gone, and `r` must not be moved in between.
  return {{"driverDN", &r.driverDN},
          {"entitlementPolicyDN", &r.entitlementPolicyDN},
          {"entitlementDN", &r.entitlementDN},
          {"driverSetDN", &r.driverSetDN}};
}

std::expected<std::vector<DriverRunningState>, ldapclient::Error> GetDriverRunningStateList(
    const std::vector<std::string>&, const auth::Session&, trell_extensions::EngineRights&) {
  // The error is wrapped as the unexpected side, so a caller has to test the result before reading
  // a vector from it.
  return std::unexpected(NotYet());
}
std::expected<std::vector<DriverDescription>, ldapclient::Error> GetDriversWithEntitlementsList(
    const std::string&, const auth::Session&, trell_extensions::EngineRights&) {
  return std::unexpected(NotYet());
}
// Returns a plain string, which leaves no room for an error as its neighbours have: each DN gives
// the empty text.
std::string getDriverDescription(std::string_view) { return {}; }
std::expected<DriverEntitlements, ldapclient::Error> GetEntitlementsListFromDriver(
    const std::string&, const auth::Session&, trell_extensions::EngineRights&) {
  return std::unexpected(NotYet());
}
std::expected<std::vector<DriverEntitlements>, ldapclient::Error> GetAppliedEntitlementsFromMemory(
    const std::string&, const auth::Session&) {
  return std::unexpected(NotYet());
}

}  // namespace quellis::entitlement
