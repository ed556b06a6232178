#pragma once
// The entitlements a policy gives its members: which drivers of a driver set offer entitlements, the
// entitlements one driver offers and how their values are had, the values an application query returns
// (kept on the entitlement object as a cache), and the entitlements a policy applies, stored on the
// policy as a document and as references.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "handlers/frame/body.hpp"
#include "json/writer.hpp"
#include "ldapclient/error.hpp"

namespace quellis::trell_extensions {
class EngineRights;
}
namespace quellis::xmldoc {
class Element;
}

namespace quellis::entitlement {

// Where one item field of an application query's answer comes from.
struct TokenQueryResult {
  std::string AttributeValue;  // the attribute name of an "attr" token, else empty
  std::string AttributeType;   // "src-dn", "association", "attr" or empty
};

// One value chosen for a policy.
struct GroupEntitlement {
  std::string name;
  std::string value;
  std::string description;
};

// One value returned by an application query.
struct ExternalQueryValue {
  std::string name;
  std::string description;
  std::string uniqueID;
};

// One entitlement. Strings, flags and containers are left out of the JSON when empty; "groupEntitlements"
// is always written (null when empty).
struct SPEntitlement {
  std::string entitlementDN;
  std::string name;
  std::string value;
  std::string uniqueID;
  std::string type;   // "UserAgentQuery", "InputValues" or "NoValues"; the stored text when applied
  std::string multi;  // "true" or "false" as text
  std::string packedValues;
  std::string description;
  bool isCached = false;
  std::string driverGUID;  // the GUID's bytes as they are; invalid UTF-8 is written as U+FFFD
  std::string queryApp;
  std::string driverDN;
  std::map<std::string, TokenQueryResult> pMappings;  // "DisplayName", "Description", "Value"
  // The interpretive-variables element as its JSON tree {"Space","Tag","Attr","Child"}; only its
  // presence counts when it comes back in a request.
  std::optional<nlohmann::json> interpretiveVariables;
  bool isDriverRunning = false;
  std::string conflictResolution;
  std::string parameterFormat;
  std::string cachedExternalQuery;
  std::vector<GroupEntitlement> groupEntitlements;
  std::vector<ExternalQueryValue> queryResponses;
};

// One driver and its entitlements.
struct DriverEntitlements {
  std::string driverDN;
  std::string value;
  std::string description;
  std::vector<SPEntitlement> entitlementsList;  // left out when empty
};

// A driver that offers entitlements.
struct DriverDescription {
  std::string driverDN;
  std::string driverDescription;
  int64_t state = 0;  // 0 stopped, 1 starting, 2 running, 3 shutdown pending
};

// The entitlements page's answer, and the page as the policy document carries it.
struct EntitlementsPageData {
  std::vector<DriverDescription> driversList;           // left out when empty
  std::vector<DriverEntitlements> appliedEntitlements;  // left out when empty
  DriverEntitlements driverEntitlements;                // always written
};

// The entitlements page's request; every key optional, DNs used as they stand.
struct EntitlementsPageRequest {
  std::string driverDN;
  std::string entitlementPolicyDN;
  std::string entitlementDN;
  std::string driverSetDN;
};

void WriteJson(json::Writer& w, const TokenQueryResult& r);
void WriteJson(json::Writer& w, const GroupEntitlement& r);
void WriteJson(json::Writer& w, const ExternalQueryValue& r);
void WriteJson(json::Writer& w, const SPEntitlement& r);
void WriteJson(json::Writer& w, const DriverEntitlements& r);
void WriteJson(json::Writer& w, const DriverDescription& r);
void WriteJson(json::Writer& w, const EntitlementsPageData& r);
void WriteJson(json::Writer& w, const EntitlementsPageRequest& r);
std::vector<frame::Field> Fields(TokenQueryResult& r);
std::vector<frame::Field> Fields(GroupEntitlement& r);
std::vector<frame::Field> Fields(ExternalQueryValue& r);
std::vector<frame::Field> Fields(SPEntitlement& r);
std::vector<frame::Field> Fields(DriverEntitlements& r);
std::vector<frame::Field> Fields(DriverDescription& r);
std::vector<frame::Field> Fields(EntitlementsPageData& r);
std::vector<frame::Field> Fields(EntitlementsPageRequest& r);

// A DriverActionResponse: one element of the running-state list.
struct DriverRunningState {
  int64_t state = 0;
  std::string message;
  std::string driverDN;  // left out when empty
};

// The naming value of a DN: the text between its first "=" and its first ","; the text after the
// first "=" when there is no ","; "" when there is no "=" or the first "," comes before it.
std::string NamingValue(std::string_view dn);

// --- Driver entitlement lists ----------------------------------------------------------------------

// The running state of each listed driver over the servers of its driver set (the parent of the first
// listed DN): 2 as soon as one server reports it running, else the last state read, 0 when no read
// succeeded (then without "driverDN"). The entitlements driver, drivers without "Velkor-JavaModule"
// and DNs that match no driver give no element. State reads need Read on the driver's state (a refusal
// is a failed read).
std::expected<std::vector<DriverRunningState>, ldapclient::Error> GetDriverRunningStateList(
    const std::vector<std::string>& driverDNs, const auth::Session& session,
    trell_extensions::EngineRights& rights);

// The drivers one level below the driver set that offer entitlements one level below them (not the
// entitlements driver, none without a manifest), with the manifest's app-description and their state.
std::expected<std::vector<DriverDescription>, ldapclient::Error> GetDriversWithEntitlementsList(
    const std::string& driverSetDN, const auth::Session& session, trell_extensions::EngineRights& rights);

// The app-description text of a configuration manifest; empty when it has none, the reader's fault when
// it does not read.
std::expected<std::string, std::string> getDriverDescription(std::string_view manifest);

// Every entitlement below the driver (subtree), in search order, each read from its definition.
std::expected<DriverEntitlements, ldapclient::Error> GetEntitlementsListFromDriver(
    const std::string& driverDN, const auth::Session& session, trell_extensions::EngineRights& rights);

// The entitlements the policy applies, read back from its applied-entitlements document and resolved
// against the drivers of its driver set. A document that does not parse fails with code 80 and the
// parser's text.
std::expected<std::vector<DriverEntitlements>, ldapclient::Error> GetAppliedEntitlementsFromMemory(
    const std::string& policyDN, const auth::Session& session);

// --- Application queries and their cache ------------------------------------------------------------

// The values of an entitlement: fresh from the application through the engine (.153 on the one server
// of the set's entitlements driver; Supervisor on `driverDN` needed) with the cache rewritten, or from
// the cache when `cached`. `driverDN` is the request's driver, whose list `driver` is.
std::expected<std::vector<ExternalQueryValue>, ldapclient::Error> QueryForExternalEntitlements(
    const std::string& entitlementDN, const std::string& driverSetDN, bool cached,
    const auth::Session& session, const std::string& driverDN, const DriverEntitlements& driver,
    trell_extensions::EngineRights& rights);

// The values of a cache document ("items" root, one "item" child each); none for an empty cache or
// another root. A cache that does not read whole gives the reader's fault and where it is.
std::expected<std::vector<ExternalQueryValue>, std::string> processQueryResults(std::string_view cache);

// Turns an engine answer (its text from the first "<") into the cache document and stores it on the
// entitlement (base64 to the modify), returning the document. An answer that is not XML or has no
// output, or whose output has no instance and a status level other than "success" (a failed query), is
// code 80 and nothing is written. A refused write is logged and the document still returned: the values are
// good.
std::expected<std::string, ldapclient::Error> saveCachedQueryValue(
    const std::map<std::string, TokenQueryResult>& tokens, const std::string& entitlementDN,
    std::string_view answer, const auth::Session& session);

// One item field of an answer's instance, by its token: "src-dn" the instance's src-dn, "association"
// the text of its association child, any other type the first value of the last attr child named
// `attributeValue` that has a value; empty when there is none.
std::string getParsedValue(std::string_view attributeValue, std::string_view attributeType,
                           xmldoc::Element instance);

// A document for a stream-syntax attribute in the shape the modify's value codec takes: its base64 text,
// in a list unless the tree's schema says the attribute holds one value.
nlohmann::json StreamValue(const auth::Session& session, std::string_view attribute,
                           std::string_view document);

// --- Saving ---------------------------------------------------------------------------------------

// The applied-entitlements document of "appliedEntitlements" (none when it is empty) and the
// references, one per chosen value, in the order they are written.
struct AppliedEntitlementsWrite {
  std::optional<std::string> document;
  std::vector<nlohmann::json> references;  // {"nameSpaceType":0,"volumeDN":…,"volumePath":…}
};
std::expected<AppliedEntitlementsWrite, ldapclient::Error> BuildAppliedEntitlements(
    const std::vector<DriverEntitlements>& applied);

// Stores the applied entitlements on the policy in one modify.
std::optional<ldapclient::Error> SaveEntitlementPolicyEntitlementsPage(const std::string& policyDN,
                                                                       const auth::Session& session,
                                                                       const EntitlementsPageData& page);

}  // namespace quellis::entitlement
