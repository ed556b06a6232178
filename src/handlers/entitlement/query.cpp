// The values of an entitlement that the connected application supplies: asked for through the engine
// on the one server of the driver set's entitlements driver, or read back from the entitlement's cache.
#include "handlers/entitlement/entitlement.hpp"
#include "handlers/entitlement/entitlements.hpp"
#include "handlers/entitlement/query_cache.hpp"
#include "handlers/trell_extensions/commands.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/engine/driver_data.hpp"

namespace quellis::entitlement {

namespace {

using trell_extensions::OwnError;

// How long the engine gives the application to answer, in seconds.
constexpr int64_t kQueryTimeout = 10;

// The record whose unique id is the entitlement's naming value followed by its driver's; none when a
// naming value is empty (an empty one would match records it does not name).
const SPEntitlement* FindRecord(const std::string& entitlementDN, const DriverEntitlements& driver) {
  const std::string entitlement = NamingValue(entitlementDN);
  if (entitlement.empty()) return nullptr;
  for (const auto& record : driver.entitlementsList) {
    const std::string driverName = NamingValue(record.driverDN);
    if (driverName.empty()) continue;
    if (record.uniqueID.size() == entitlement.size() + driverName.size() &&
        record.uniqueID.starts_with(entitlement) && record.uniqueID.ends_with(driverName)) {
      return &record;
    }
  }
  return nullptr;
}

// A query cache that does not read: an error naming it, never a shorter list of values.
ldapclient::Error UnreadableCache(const std::string& entitlementDN, const std::string& fault) {
  return OwnError("The query cache stored in " + std::string(kCacheAttr) + " of " + entitlementDN +
                  " does not read: " + fault);
}

std::expected<std::vector<ExternalQueryValue>, ldapclient::Error> ReadCache(const std::string& entitlementDN,
                                                                            const auth::Session& session) {
  auto found = trell_extensions::LDAPSearchGeneric(entitlementDN, ldapclient::ScopeBaseObject,
                                                   "(objectClass=*)", {std::string(kCacheAttr)}, session);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->Entries.empty()) {
    return std::unexpected(OwnError("No Velkor-SPCachedExternalQuery attribute on object ",
                                    ldapclient::LDAPResultNoSuchAttribute));
  }
  auto values = processQueryResults(found->Entries.front().GetAttributeValue(kCacheAttr));
  if (!values) return std::unexpected(UnreadableCache(entitlementDN, values.error()));
  return std::move(*values);
}

}  // namespace

std::expected<std::vector<ExternalQueryValue>, ldapclient::Error> QueryForExternalEntitlements(
    const std::string& entitlementDN, const std::string& driverSetDN, bool cached,
    const auth::Session& session, const std::string& driverDN, const DriverEntitlements& driver,
    trell_extensions::EngineRights& rights) {
  if (cached) return ReadCache(entitlementDN, session);

  // The query runs as the driver: it needs the same right on the driver as any other driver command.
  if (auto ok = rights.RequireSupervisor(driverDN); !ok) return std::unexpected(std::move(ok.error()));
  auto rbe = GetEntitlementsDriverFromDriverSet(driverSetDN, session);
  if (!rbe) return std::unexpected(std::move(rbe.error()));
  auto servers = validateEntitlementServers(driverSetDN, rbe->DN, session, rights);
  if (!servers) return std::unexpected(std::move(servers.error()));
  auto server = OneEntitlementServer(*servers);
  if (!server) return std::unexpected(std::move(server.error()));

  // An entitlement the list does not know still goes to the engine, without driver and document.
  const SPEntitlement* record = FindRecord(entitlementDN, driver);
  static const std::map<std::string, TokenQueryResult> kNoTokens;
  auto request = ldapclient::engine::NewDriverCommandEventRequest(
      record ? record->driverDN : std::string(), kQueryTimeout, record ? record->queryApp : std::string(),
      trell_extensions::kSubmitCommandOID, trell_extensions::TarnToTarnSkarn(session.TreeName, *server));
  auto reply = ldapclient::engine::HandleDriverCommandEvent(*session.Conn, request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const size_t start = *reply ? (*reply)->ResponseString.find('<') : std::string::npos;
  if (start == std::string::npos) {
    return std::unexpected(OwnError("no answer from the application query of " + entitlementDN));
  }
  auto cache = saveCachedQueryValue(record ? record->pMappings : kNoTokens, entitlementDN,
                                    std::string_view((*reply)->ResponseString).substr(start), session);
  if (!cache) return std::unexpected(std::move(cache.error()));
  auto values = processQueryResults(*cache);
  if (!values) return std::unexpected(UnreadableCache(entitlementDN, values.error()));
  return std::move(*values);
}

}  // namespace quellis::entitlement
