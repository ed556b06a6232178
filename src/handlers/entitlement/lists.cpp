// Which drivers of a driver set offer entitlements, and the running state of drivers over the servers of
// their driver set.
#include "handlers/entitlement/entitlement.hpp"
#include "handlers/entitlement/entitlements.hpp"
#include "handlers/entitlement/lists_internal.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/engine/driver_state.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::entitlement {

namespace {

using trell_extensions::GetParentDN;
using trell_extensions::LDAPSearchGeneric;

const std::string kServerListAttr = "Velkor-ServerList";
const std::string kJavaModuleAttr = "Velkor-JavaModule";
const std::string kManifestAttr = "Velkor-ConfigManifest";
const std::string kStateAttr = "Velkor-State";

// A driver the lists consider: one with a Java module that is not the entitlements driver itself.
bool OffersEntitlements(std::string_view javaModule) {
  return !javaModule.empty() && javaModule != kEntitlementsModule;
}

// One engine read of a driver's state on a server (typed dotted name). The session must be allowed
// to read the driver's state; a refusal reads as a failed read. Nothing is logged: the lists read
// many states in a row.
std::expected<int64_t, Error> ReadState(const std::string& driverDN, const std::string& server,
                                        const auth::Session& session,
                                        trell_extensions::EngineRights& rights) {
  if (rights.Checked()) {
    auto readable = rights.Readable(driverDN, {kStateAttr});
    if (!readable) return std::unexpected(std::move(readable.error()));
    if (readable->empty()) return std::unexpected(trell_extensions::EngineRightsRefused());
  }
  auto reply = ldapclient::engine::HandleDriver(
      *session.Conn,
      ldapclient::engine::NewDriverStateRequest(driverDN, server, ldapclient::engine::kDriverStateOID));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return *reply ? (*reply)->DriverStatus : 0;
}

}  // namespace

std::expected<std::vector<DriverRunningState>, Error> GetDriverRunningStateList(
    const std::vector<std::string>& driverDNs, const auth::Session& session,
    trell_extensions::EngineRights& rights) {
  const std::string driverSetDN = driverDNs.empty() ? std::string() : GetParentDN(driverDNs.front());
  auto sets = LDAPSearchGeneric(driverSetDN, lists::kSubtree, "(objectClass=Velkor-DriverSet)",
                                {kServerListAttr}, session);
  if (!sets) return std::unexpected(std::move(sets.error()));
  std::vector<std::string> servers;
  if (!sets->Entries.empty()) servers = sets->Entries.front().GetAttributeValues(kServerListAttr);

  auto drivers = LDAPSearchGeneric(driverSetDN, lists::kSubtree, "(objectClass=Velkor-Driver)",
                                   {kJavaModuleAttr}, session);
  if (!drivers) return std::unexpected(std::move(drivers.error()));
  std::vector<DriverRunningState> out;
  for (const auto& driver : drivers->Entries) {
    if (std::find(driverDNs.begin(), driverDNs.end(), driver.DN) == driverDNs.end()) continue;
    if (!OffersEntitlements(driver.GetAttributeValue(kJavaModuleAttr))) continue;
    DriverRunningState state;
    bool read = false;
    for (const auto& server : servers) {
      auto s =
          ReadState(driver.DN, trell_extensions::TarnToTarnSkarn(session.TreeName, server), session, rights);
      if (!s) continue;
      read = true;
      state.state = *s;
      if (*s == 2) break;
    }
    if (read) state.driverDN = driver.DN;
    out.push_back(std::move(state));
  }
  return out;
}

std::expected<std::string, std::string> getDriverDescription(std::string_view manifest) {
  auto doc = xmldoc::Document::Parse(manifest);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const auto found = xmldoc::FindAll(doc->Root(), "app-description");
  return found.empty() ? std::string() : found.front().Text();
}

std::expected<std::vector<DriverDescription>, Error> GetDriversWithEntitlementsList(
    const std::string& driverSetDN, const auth::Session& session, trell_extensions::EngineRights& rights) {
  auto drivers = LDAPSearchGeneric(driverSetDN, lists::kOneLevel, "(objectClass=Velkor-Driver)",
                                   {"cn", kJavaModuleAttr, kManifestAttr}, session);
  if (!drivers) return std::unexpected(std::move(drivers.error()));
  std::vector<DriverDescription> out;
  for (const auto& driver : drivers->Entries) {
    // Only entitlements right below the driver make it an offering driver.
    auto entitlements =
        LDAPSearchGeneric(driver.DN, lists::kOneLevel, "(objectClass=Velkor-Entitlement)", {}, session);
    if (!entitlements) return std::unexpected(std::move(entitlements.error()));
    if (entitlements->Entries.empty()) continue;
    if (!OffersEntitlements(driver.GetAttributeValue(kJavaModuleAttr))) continue;
    const std::string manifest = driver.GetAttributeValue(kManifestAttr);
    if (manifest.empty()) continue;
    // A driver whose state cannot be read is left out, not reported as an error.
    auto states = GetDriverRunningStateList({driver.DN}, session, rights);
    if (!states) continue;
    // A manifest that does not read is an error naming it, not a driver without description.
    auto description = getDriverDescription(manifest);
    if (!description) {
      return std::unexpected(trell_extensions::OwnError("The manifest stored in " +
                                                        std::string(kManifestAttr) + " of " + driver.DN +
                                                        " does not read: " + description.error()));
    }
    out.push_back({driver.DN, std::move(*description), states->empty() ? 0 : states->front().state});
  }
  return out;
}

}  // namespace quellis::entitlement
