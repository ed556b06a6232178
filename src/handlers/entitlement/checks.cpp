/*
 * Decides whether a driver set, its server and its drivers meet the conditions for entitlement
 * policies, and finds the driver and server that serve them. Facts held as attributes come from
 * directory searches; a driver's state and start option come from engine requests on the session's
 * connection, each made only after the caller's read right on the matching attribute is confirmed.
 * The driver set check rests on a count taken over the manifests of its drivers. The server list
 * is first narrowed by start option, and a separate step then insists on exactly one. Failures
 * travel back as error values, and the first one ends the work.
 */
#include <charconv>
#include <nlohmann/json.hpp>

#include "handlers/entitlement/entitlement.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/engine/driver_state.hpp"
#include "logger/logger.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::entitlement {

namespace {

using trell_extensions::IsObjectOfType;
using trell_extensions::LDAPSearchGeneric;
using trell_extensions::OwnError;

// The scope numbers of an LDAP search: 0 reads the named entry itself, 1 its direct children.
constexpr int kBase = 0;
constexpr int kOneLevel = 1;
constexpr const char* kReadStartOptionOID = "2.16.840.1.113719.1.14.100.126";
const std::string kStateAttr = "Velkor-State";
const std::string kStartOptionAttr = "Velkor-DriverStartOption";
// The first directory revision that holds what the policies need.
constexpr int64_t kNewestUnsupportedRevision = 1051062;

// The count of a driver's manifest: each capability not named "entitlements" adds the number of
// "entitlement" elements anywhere in the document. An empty manifest counts nothing; one that does not
// read is an error naming it, since counting it as nothing would pass the check it serves.
std::expected<int64_t, Error> ManifestCount(const std::string& driverDN, std::string_view manifest) {
  if (manifest.empty()) return 0;
  auto doc = xmldoc::Document::Parse(manifest);
  if (!doc) {
    return std::unexpected(OwnError("The manifest stored in Velkor-ConfigManifest of " + driverDN +
                                    " does not read: " + doc.error()));
  }
  const auto manifests = xmldoc::FindAll(doc->Root(), "manifest");
  if (manifests.empty()) return 0;
  // Counted once over the whole document, not per capability, so the result is a product: with 2
  // entitlement elements and 3 capabilities, one of them named "entitlements", the count is 2 + 2
  // = 4.
  const int64_t entitlements = static_cast<int64_t>(xmldoc::FindAll(doc->Root(), "entitlement").size());
  int64_t count = 0;
  for (const auto& capability : xmldoc::FindAll(doc->Root(), "capability")) {
    // A capability without a name attribute compares unequal too and is counted.
    if (capability.Attribute("name") != std::optional<std::string_view>("entitlements"))
      count += entitlements;
  }
  return count;
}

// Read on the driver's attribute `name` before an engine read of it: the refusal when the session may
// not read it.
std::expected<void, Error> RequireRead(trell_extensions::EngineRights& rights, const std::string& dn,
                                       const std::string& name) {
  // When rights are not being checked for this session the read goes ahead without a lookup.
  if (!rights.Checked()) return {};
  auto readable = rights.Readable(dn, {name});
  if (!readable) return std::unexpected(std::move(readable.error()));
  // Only one name was asked about, so an empty answer means that this very attribute may not be
  // read. A lookup that failed is reported above as its own error and not as a refusal.
  if (readable->empty()) return std::unexpected(trell_extensions::EngineRightsRefused());
  return {};
}

}  // namespace

// Takes the caller's fields by value and appends the tree and server after them, so the event's
// own fields come first in the log.
logger::Fields SessionFields(const auth::Session& session, logger::Fields fields) {
  fields.push_back({"treeName", session.TreeName});
  fields.push_back({"ldapServer", session.LDAPServer});
  return fields;
}

// The right is checked before the request is built or logged, so a refused caller leaves no
// request event and nothing reaches the engine.
std::expected<int64_t, Error> ReadDriverState(const std::string& driverDN, const std::string& server,
                                              const auth::Session& session,
                                              trell_extensions::EngineRights& rights) {
  if (auto ok = RequireRead(rights, driverDN, kStateAttr); !ok) return std::unexpected(ok.error());
  auto request =
      ldapclient::engine::NewDriverStateRequest(driverDN, server, ldapclient::engine::kDriverStateOID);
  logger::LogEventInfo(
      "driver state request",
      SessionFields(session, {{"DriverStateRequest", nlohmann::json{{"DriverDN", request.DriverDN},
                                                                    {"ServerDN", request.ServerDN},
                                                                    {"ReqTypeOID", request.ReqTypeOID}}}}));
  auto reply = ldapclient::engine::HandleDriver(*session.Conn, request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A reply can succeed and still hold no state; that is reported as 0, while a failed request was
  // returned as an error above.
  return *reply ? (*reply)->DriverStatus : 0;
}

// Follows the same order as ReadDriverState: right, log, request. The OID passed in makes this
// request a read of the option.
std::expected<int64_t, Error> ReadDriverStartOption(const std::string& driverDN, const std::string& server,
                                                    const auth::Session& session,
                                                    trell_extensions::EngineRights& rights) {
  if (auto ok = RequireRead(rights, driverDN, kStartOptionAttr); !ok) return std::unexpected(ok.error());
  auto request =
      ldapclient::engine::NewDriverStartOptionRequest(driverDN, -1, -1, server, kReadStartOptionOID);
  logger::LogEventInfo("driver start option request",
                       SessionFields(session, {{"DriverStartOptionRequest",
                                                nlohmann::json{{"DriverDN", request.DriverDN},
                                                               {"StartOption", request.StartOption},
                                                               {"SuppressResync", request.SuppressResync},
                                                               {"ServerDN", request.ServerDN},
                                                               {"ReqTypeOID", request.ReqTypeOID}}}}));
  auto reply = ldapclient::engine::HandleDriverStartOption(*session.Conn, request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->DriverStartOption;
}

// An empty result means the driver set passed. The tests run from cheap to costly: the object
// class, then the entry itself, then the manifests of its drivers, where a count above 0 refuses
// the set.
std::optional<Error> validateDriverSetDN(const std::string& driverSetDN, const auth::Session& session) {
  if (!IsObjectOfType(driverSetDN, kDriverSetClass, session)) return OwnError("invalid driver set dn");
  auto found = LDAPSearchGeneric(driverSetDN, kBase, "(objectClass=Velkor-DriverSet)", {"cn"}, session);
  if (!found) return found.error();
  // Only access rights can hide a driver set that was just recognised; without its entry nothing
  // vouches for it.
  if (found->Entries.empty()) return OwnError("invalid driver set dn");
  auto count = getManifestBasedEntitlementCount(found->Entries.front(), session);
  if (!count) return std::move(count.error());
  // The error carries no text, so callers must test whether an error is present and not whether
  // its message is empty.
  if (*count > 0) return OwnError("");
  return std::nullopt;
}

// For a driver set this sums over its direct child drivers by calling itself with each found
// entry; for a driver it counts that entry's manifest; for any other object it is 0. The driver
// entry must have been read with Velkor-ConfigManifest, since the manifest is taken from the entry
// and not fetched here.
std::expected<int64_t, Error> getManifestBasedEntitlementCount(const ldapclient::Entry& entry,
                                                               const auth::Session& session) {
  if (IsObjectOfType(entry.DN, kDriverSetClass, session)) {
    auto drivers = LDAPSearchGeneric(entry.DN, kOneLevel, "(objectClass=Velkor-Driver)",
                                     {"Velkor-ConfigManifest"}, session);
    if (!drivers) return std::unexpected(std::move(drivers.error()));
    int64_t sum = 0;
    for (const auto& driver : drivers->Entries) {
      auto count = getManifestBasedEntitlementCount(driver, session);
      // One driver that cannot be counted fails the whole sum, because a partial sum of 0 would
      // let the driver set pass.
      if (!count) return count;
      sum += *count;
    }
    return sum;
  }
  if (IsObjectOfType(entry.DN, kDriverClass, session)) {
    return ManifestCount(entry.DN, entry.GetAttributeValue("Velkor-ConfigManifest"));
  }
  return 0;
}

// The revision starts at 0 and changes only when a stored value reads completely, so a missing
// entry, an absent value, an overflow or trailing text all end in the refusal.
std::optional<Error> validateTarnVersion(const std::string& serverDN, const auth::Session& session) {
  auto found = LDAPSearchGeneric(serverDN, kBase, "(objectClass=corvelServer)", {"dsRevision"}, session);
  if (!found) return found.error();
  int64_t revision = 0;
  if (!found->Entries.empty()) {
    // The value is returned by copy: kept here so the view below does not outlive it.
    const std::string stored = found->Entries.front().GetAttributeValue("dsRevision");
    std::string_view text = stored;
    // std::from_chars takes a minus sign but no plus sign, so one leading plus is dropped:
    // "+1051063" reads as 1051063. "+-5" keeps its plus and therefore fails to read, where
    // dropping it would yield -5.
    if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Both conditions are needed: from_chars reports success for "1051063x" as well and merely
    // stops at the "x".
    if (ec == std::errc{} && end == text.data() + text.size()) revision = v;
  }
  // The comparison is strict: 1051062 is still refused and 1051063 passes.
  if (revision > kNewestUnsupportedRevision) return std::nullopt;
  return OwnError("Unsupported Tarnwell version on server: " + serverDN);
}

// Returns the servers in the order of the driver set's list, in the form they are stored there. A
// driver set entry that is not found gives an empty list and no error.
std::expected<std::vector<std::string>, Error> validateEntitlementServers(
    const std::string& driverSetDN, const std::string& driverDN, const auth::Session& session,
    trell_extensions::EngineRights& rights) {
  auto found = LDAPSearchGeneric(driverSetDN, kBase, "(objectClass=*)", {"Velkor-ServerList"}, session);
  if (!found) return std::unexpected(found.error());
  const std::vector<std::string> listed =
      found->Entries.empty() ? std::vector<std::string>{}
                             : found->Entries.front().GetAttributeValues("Velkor-ServerList");
  std::vector<std::string> kept;
  for (const auto& server : listed) {
    // The engine request needs the server name converted with the session's tree name; the
    // converted form is used for this call alone.
    auto option = ReadDriverStartOption(driverDN, trell_extensions::TarnToTarnSkarn(session.TreeName, server),
                                        session, rights);
    // One server that cannot be asked ends the search, so a returned list reflects an answer from
    // every listed server.
    if (!option) return std::unexpected(option.error());
    // Start options from 1 to 4 keep the server; 0 and anything outside the range drop it.
    if (*option >= 1 && *option <= 4) kept.push_back(server);
  }
  // A driver set with one server has its entitlement server even while the driver is disabled there.
  if (listed.size() == 1 && kept.empty()) kept.push_back(listed.front());
  return kept;
}

// Two servers are refused as firmly as none: nothing here chooses between them.
std::expected<std::string, Error> OneEntitlementServer(const std::vector<std::string>& servers) {
  if (servers.size() > 1) return std::unexpected(OwnError("unsupported configuration: too many servers"));
  if (servers.empty()) return std::unexpected(OwnError("unsupported configuration: no servers"));
  return servers.front();
}

// Looks among the direct children of the driver set, of whatever class, and returns the first
// whose Java module equals the entitlements module exactly. The entry also carries securityEquals,
// so callers can use it without a second search.
std::expected<ldapclient::Entry, Error> GetEntitlementsDriverFromDriverSet(const std::string& driverSetDN,
                                                                           const auth::Session& session) {
  auto found = LDAPSearchGeneric(driverSetDN, kOneLevel, "(objectClass=*)",
                                 {"Velkor-JavaModule", "securityEquals"}, session);
  if (!found) return std::unexpected(found.error());
  for (auto& entry : found->Entries) {
    // The search result is local to this function, so the entry can be moved out of it.
    if (entry.GetAttributeValue("Velkor-JavaModule") == kEntitlementsModule) return std::move(entry);
  }
  return std::unexpected(OwnError("RBE Driver not found"));
}

}  // namespace quellis::entitlement
