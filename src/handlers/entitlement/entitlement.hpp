#pragma once
// Entitlement policies: dynamic groups of class "Velkor-SharedProfile" in one policy set container
// ("Velkor-SharedProfileSet") directly below a driver set. The container holds the priority list
// ("Velkor-SPPriority", one "dn#level#interval" value per policy) and the editor locks; the
// entitlements driver of the driver set applies the policies. Every "rbe/" route goes through
// `EntitlementPoliciesHandler`, which picks the worker by method and path.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/frame/frame.hpp"
#include "http/server.hpp"
#include "json/writer.hpp"
#include "ldapclient/error.hpp"
#include "ldapclient/search.hpp"
#include "logger/logger.hpp"

namespace quellis::trell_extensions {
class EngineRights;
}

namespace quellis::entitlement {

using ldapclient::Error;

// The directory's names of the subsystem.
inline constexpr std::string_view kDriverSetClass = "Velkor-DriverSet";
inline constexpr std::string_view kDriverClass = "Velkor-Driver";
inline constexpr std::string_view kPolicySetClass = "Velkor-SharedProfileSet";
inline constexpr std::string_view kPolicyClass = "Velkor-SharedProfile";
inline constexpr std::string_view kPriorityAttr = "Velkor-SPPriority";
inline constexpr std::string_view kEntitlementsModule =
    "com.vestrane.skarn.velkor.driver.entitlement.EntitlementServiceDriver";

// The workers' prologue: session, engine installed (else 404), tree name.
inline constexpr frame::Prologue kEntitlementRoute{.engineCheck = true};

struct EntitlementPolicyObject {
  std::string entitlementPolicyDN;
  int64_t priority = 0;
  bool priorityDuplicateFlag = false;  // another item of the same list has the same priority
};

// The listing's answer, and the body of writing priorities and of the driver stop.
struct EntitlementPoliciesListResponse {
  std::string sharedProfileSetDN;
  std::string entitlementDriverDN;
  int64_t entitlementDriverState = 0;  // 0 stopped, 1 starting, 2 running, 3 shutdown pending
  int64_t entitlementDriverStartOption = 0;
  std::string entitlementServer;                               // LDAP DN
  std::vector<EntitlementPolicyObject> entitlementPolicyList;  // written as null when empty
};

void WriteJson(json::Writer& w, const EntitlementPolicyObject& r);
void WriteJson(json::Writer& w, const EntitlementPoliciesListResponse& r);
std::vector<frame::Field> Fields(EntitlementPolicyObject& r);
std::vector<frame::Field> Fields(EntitlementPoliciesListResponse& r);

// One parsed "Velkor-SPPriority" value.
struct SPPriorityValueComponent {
  std::string DN;
  int64_t Priority = 0;
  int64_t Interval = 0;
};

// The checks every worker runs on the session's connection (proxied authorization as the session's
// user unless it came from a simple bind). Failures they raise themselves carry result code 80.

// None when `driverSetDN` names a driver set whose drivers declare no manifest-based entitlements;
// "invalid driver set dn" when it names no driver set; code 80 without text when drivers declare some.
std::optional<Error> validateDriverSetDN(const std::string& driverSetDN, const auth::Session& session);

// The manifest-based entitlement count of a driver set (summed over its drivers) or a driver entry;
// 0 for any other entry and for a driver without manifest. A failed search, or a manifest that does not
// read, is an error: counted as 0, it would pass the check that no driver declares entitlements.
std::expected<int64_t, Error> getManifestBasedEntitlementCount(const ldapclient::Entry& entry,
                                                               const auth::Session& session);

// None when the server's "dsRevision" is above 1051062, else "Unsupported Tarnwell version on server: "
// + the server DN.
std::optional<Error> validateTarnVersion(const std::string& serverDN, const auth::Session& session);

// The servers (LDAP DNs, list order) of the driver set's "Velkor-ServerList" on which the engine
// reports a start option of 1 to 4 for the driver; a single listed server is returned even when it
// does not. The engine reads need Read on "Velkor-DriverStartOption" of the driver.
std::expected<std::vector<std::string>, Error> validateEntitlementServers(
    const std::string& driverSetDN, const std::string& driverDN, const auth::Session& session,
    trell_extensions::EngineRights& rights);

// The one-server rule of every caller of validateEntitlementServers: the one server, else
// "unsupported configuration: too many servers" or "unsupported configuration: no servers".
std::expected<std::string, Error> OneEntitlementServer(const std::vector<std::string>& servers);

// The entitlements driver of the driver set: the first one-level child whose first
// "Velkor-JavaModule" value is the entitlement service's module; "RBE Driver not found" when none.
std::expected<ldapclient::Entry, Error> GetEntitlementsDriverFromDriverSet(const std::string& driverSetDN,
                                                                           const auth::Session& session);

// Parses priority values ("dn#priority#interval"); values of any other number of parts are skipped, a
// number that does not read is 0.
std::vector<SPPriorityValueComponent> ParseSPPriority(const std::vector<std::string>& values);

// The engine's reads of the entitlements driver on a server (its typed dotted name), each logged with
// its request. A session that does not act with its own bind needs Read on "Velkor-State" (state) or
// "Velkor-DriverStartOption" (start option) of the driver, else code 50.
std::expected<int64_t, Error> ReadDriverState(const std::string& driverDN, const std::string& server,
                                              const auth::Session& session,
                                              trell_extensions::EngineRights& rights);
std::expected<int64_t, Error> ReadDriverStartOption(const std::string& driverDN, const std::string& server,
                                                    const auth::Session& session,
                                                    trell_extensions::EngineRights& rights);

// `fields` with the session's "treeName" and "ldapServer", the fields of every record here.
logger::Fields SessionFields(const auth::Session& session, logger::Fields fields = {});

// The workers behind the dispatcher, each after the prologue.
void ListEntitlementPolicies(frame::Caller& caller);
void CreateEntitlementPolicies(frame::Caller& caller);
void GetTrustedObjects(frame::Caller& caller);
void DynamicFilterPageInfo(frame::Caller& caller);
void GetEntitlementPolicyMembers(frame::Caller& caller);
void TestDynamicPageFilter(frame::Caller& caller);
void WritePriorities(frame::Caller& caller);
void EntitlementsPage(frame::Caller& caller);
void ActionReStartRBEDriver(frame::Caller& caller);
void ActionStopRBEDriver(frame::Caller& caller);
void SaveEntitlementPolicy(frame::Caller& caller);
void GetStaticMembers(frame::Caller& caller);

// The worker the dispatcher hands a request to, by its method and URL path; null when the dispatcher
// refuses it. Paths are tested by their end, or for some POST routes by a part anywhere in them.
using Worker = void (*)(frame::Caller&);
Worker ChooseWorker(std::string_view method, std::string_view path);

// The dispatcher of every "rbe/" route. Its own refusals are 400 with no body and no record.
http::Handler EntitlementPoliciesHandler();

}  // namespace quellis::entitlement
