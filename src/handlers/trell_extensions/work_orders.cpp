// The work orders of a work-order driver.
#include "handlers/trell_extensions/work_orders.hpp"

#include <expected>
#include <memory>
#include <pugixml.hpp>
#include <thread>
#include <vector>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/gcv.hpp"
#include "handlers/trell_extensions/policies.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/server_config_xml.hpp"
#include "handlers/trell_extensions/server_specific.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "json/writer.hpp"
#include "ldap/request_json.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/search.hpp"
#include "logger/logger.hpp"

namespace quellis::trell_extensions {

namespace {

// Answers a request for the work orders of one driver. The handler takes the driver from the path
// and the server from the body, checks through the driver's stored module and manifest that it is
// a work-order driver, then looks for the container setting in the configuration values of the
// driver's policies and, if that gives nothing, of its driver set's. The setting is a backslash
// path, which is turned into an LDAP DN and searched one level deep. Entries pass through a
// channel to a second thread that writes the JSON, and nothing is answered until that thread has
// been joined.
constexpr std::string_view kWorkOrderShim = "com.vestrane.skarn.velkor.driver.workorder.WorkOrderDriverShim";
constexpr std::string_view kRemoteLoaderShim = "com.vestrane.skarn.velkor.remote.driver.DriverShimImpl";
constexpr std::string_view kContainerSetting = "idv.workorder.container";
constexpr size_t kQueuedEntries = 1024;

// JSON key and attribute of each work-order field, in answer order ("dn" comes first, from the entry).
struct FieldSource {
  std::string_view key;
  std::string_view attribute;
};
// Both the attributes requested and the keys written come from this table, so a new row is fetched
// and answered without further changes.
constexpr FieldSource kFields[] = {
    {"cn", "cn"},
    {"description", "description"},
    {"creatorName", "Velkor-CreatorName"},
    {"dueDate", "Velkor-DueDate"},
    {"bexoContactName", "Velkor-bexoContactName"},
    {"bexoContent", "Velkor-bexoContent"},
    {"bexoDeleteDueDate", "Velkor-bexoDeleteDueDate"},
    {"bexoDeleteOnError", "Velkor-bexoDeleteOnError"},
    {"bexoDependentWorkOrder", "Velkor-bexoDependentWorkOrder"},
    {"bexoRepeatInterval", "Velkor-bexoRepeatInterval"},
    {"bexoStatus", "Velkor-bexoStatus"},
    {"bexoWorkOrderNumber", "Velkor-bexoWorkOrderNumber"},
    {"woType", "Velkor-woType"},
    {"bexoDoItNowFlag", "Velkor-bexoDoItNowFlag"},
    {"bexoProcessLog", "Velkor-bexoProcessLog"},
};
// Compared with the JSON key, not the attribute name. This field is written as an array with all
// its values, and as [] when it has none.
constexpr std::string_view kListField = "bexoDependentWorkOrder";

std::vector<std::string> WorkOrderAttributes() {
  std::vector<std::string> names;
  for (const auto& f : kFields) names.emplace_back(f.attribute);
  return names;
}

// Every key of the table is written even if the entry lacks the attribute: without Velkor-DueDate
// the answer has "dueDate":"". Outside the list field only the first value is kept.
void WriteWorkOrder(json::Writer& w, const ldapclient::Entry& entry) {
  w.BeginObject().StringField("dn", entry.DN);
  for (const auto& f : kFields) {
    const auto& values = entry.GetAttributeValues(f.attribute);
    if (f.key == kListField) {
      w.Key(f.key).BeginArray();
      for (const auto& v : values) w.String(v);
      w.EndArray();
    } else {
      w.StringField(f.key, values.empty() ? std::string_view() : std::string_view(values.front()));
    }
  }
  w.EndObject();
}

// The first value of one attribute of the driver, read with a base search under the session's rights.
std::expected<std::string, ldapclient::Error> DriverValue(const std::string& driverDN,
                                                          const std::string& filter,
                                                          const std::string& attribute,
                                                          const auth::Session& session) {
  const auto request = ldapclient::NewSearchRequest(
      driverDN, ldapclient::ScopeBaseObject, ldapclient::NeverDerefAliases,
      ldapclient::SearchBound::BaseRead(), 0, false, filter, {attribute}, frame::SessionControls(session));
  auto [result, err] = session.Conn->Search(request);
  if (err) {
    // Logged before the return below, which moves the error away.
    logger::LogEventError(
        "Error while performing ldap search : " + err->Text(),
        driver::SessionFields(session, {{"request ", logger::RawJson{ldap::SearchRequestJson(request)}}}));
    return std::unexpected(std::move(*err));
  }
  // A base search whose filter does not match the entry succeeds with no entries. That gives "",
  // which isWorkOrderDriver treats as neither shim, not as a failure.
  return result.Entries.empty() ? std::string() : result.Entries.front().GetAttributeValue(attribute);
}

// The start of the error of stored configuration values that do not read.
constexpr std::string_view kUnreadableValues = "The configuration values stored in Velkor-ConfigValues of ";

// The setting in one configuration-values document; none when the document does not define it. A
// document that does not read is the reader's fault: taken as one without the setting, it would let the
// driver set's setting stand in for the driver's own.
std::expected<std::optional<std::string>, std::string> SettingOf(std::string_view document) {
  // Anything before the first '<' is skipped. Text without one, the empty string included, counts
  // as a document without the setting and not as a fault.
  const size_t lt = document.find('<');
  if (lt == std::string_view::npos) return std::nullopt;
  pugi::xml_document doc;
  if (auto fault = config_xml::Read(doc, document.substr(lt)); !fault.empty()) {
    return std::unexpected(std::move(fault));
  }
  const pugi::xml_node root = config_xml::Root(doc);
  if (std::string_view(root.name()) != "configuration-values") return std::nullopt;
  // A missing "definitions" element gives a null pugixml node, so the loop simply does not run.
  // The first match returns, so among duplicates within one document the first wins, while across
  // policies the last one does.
  for (pugi::xml_node d = root.child("definitions").child("definition"); d;
       d = d.next_sibling("definition")) {
    if (std::string_view(d.attribute("name").value()) == kContainerSetting) {
      return config_xml::LeadingText(d.child("value"));
    }
  }
  return std::nullopt;
}

void GetListOfWorkOrderObjects(frame::Caller& c) {
  const std::string driverDN = driver::PathDN(c);
  ServerJsonRequest body;
  auto decoded = frame::DecodeBody(c.request, Fields(body));
  if (!decoded || body.serverDN.empty()) {
    // The error may only be read when decoding failed; a body that decoded but has an empty
    // serverDN also comes here, and is logged with no message.
    logger::LogEventError(
        "Request Decode Error : " + (decoded ? std::string() : decoded.error().message),
        driver::SessionFields(c.session, {{"request ", nlohmann::json{{"serverDN", body.serverDN}}}}));
    return frame::AnswerEmpty(c.response, 400);
  }
  auto isWorkOrder = isWorkOrderDriver(driverDN, c.session);
  if (!isWorkOrder) return frame::AnswerError(c, isWorkOrder.error());
  if (!*isWorkOrder)
    return frame::AnswerJson(c.response, 200, driver::CodeAnswer(0, "It is not a work order driver"));
  // One rights object is shared by the attribute reads of this request, both for the driver's
  // policies and for the driver set's.
  EngineRights rights(c.ldap, c.session);
  auto setting = getContainerDNFromDriver(driverDN, body.serverDN, c.session, &rights);
  // Other failures of the lookup are answered as a missing setting; stored values that do not read are
  // not, since the driver set's setting would otherwise stand in for the driver's own.
  if (!setting && setting.error().Err.starts_with(kUnreadableValues))
    return frame::AnswerError(c, setting.error());
  if (!setting || setting->empty()) {
    return frame::AnswerJson(c.response, 200, driver::CodeAnswer(0, "Container DN not found"));
  }
  // Splits the path at each backslash: "system\orders" gives "system" and "orders". A path without
  // a backslash is one part, and a trailing backslash adds an empty last part.
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t sep = setting->find('\\', start);
    parts.push_back(setting->substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  const std::string containerDN = getTarnDNFromSlashDN(parts, true, "", c.session);

  // Only direct children of the container are listed; work orders in containers further down are
  // not found.
  const auto request =
      ldapclient::NewSearchRequest(containerDN, ldapclient::ScopeSingleLevel, ldapclient::NeverDerefAliases,
                                   ldapclient::SearchBound::Streamed(), 0, false,
                                   "(objectClass=Velkor-WorkOrder)", WorkOrderAttributes(), c.controls);
  // Each entry is written into the answer as it arrives, so a large container never sits in memory
  // as entries and as text at once.
  std::string out;
  json::Writer w(out);
  w.BeginObject().StringField("containerDN", containerDN).Key("objects").BeginArray();
  // A queue, not a hand-over per entry: the connection's reader goes on while the answer is written.
  auto channel = std::make_shared<ldapclient::SearchChannel>(kQueuedEntries);
  // Until the join, w and out belong to this thread alone and the handler must not touch them. The
  // loop ends when Receive yields nothing, so the join depends on the search ending the channel,
  // on failure as well. The channel is captured by value so that the thread holds its own share.
  std::jthread writer([&w, channel] {
    while (auto result = channel->Receive()) {
      for (const auto& entry : result->Entries) WriteWorkOrder(w, entry);
    }
  });
  auto searched = c.Conn().SearchWithChannel(request, channel);
  // Must come before anything else uses w: entries may still be queued when the search returns,
  // and closing the array early would race with the writer.
  writer.join();
  // The text written so far is dropped here. Since nothing has been sent yet, a search that fails
  // halfway still gets a proper error answer instead of a cut-off list.
  if (!searched) {
    logger::LogEventError(
        "Error performing LDAP Search :" + searched.error().Text(),
        driver::SessionFields(c.session, {{"request", logger::RawJson{ldap::SearchRequestJson(request)}}}));
    return frame::AnswerError(c, searched.error());
  }
  w.EndArray().EndObject().Finish();
  frame::AnswerJson(c.response, 200, std::move(out));
}

}  // namespace

std::expected<bool, ldapclient::Error> isWorkOrderDriver(const std::string& driverDN,
                                                         const auth::Session& session) {
  auto module = DriverValue(driverDN, "(objectClass=VELKOR-Driver)", "Velkor-JavaModule", session);
  if (!module) return std::unexpected(std::move(module.error()));
  if (*module == kWorkOrderShim) return true;
  // The manifest is read only for the remote loader, whose module name does not tell which driver
  // runs behind it. Any other module, or none, is settled by the first read.
  if (*module != kRemoteLoaderShim) return false;
  auto manifest = DriverValue(driverDN, "(objectClass=Velkor-Driver)", "Velkor-ConfigManifest", session);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // A plain text search, not an XML parse: either element must appear exactly like this, without
  // spaces or attributes inside the tags.
  return manifest->find("<Velkor-DriverId>WorkOrder</Velkor-DriverId>") != std::string::npos ||
         manifest->find("<Velkor-DriverFlavor>WorkOrder</Velkor-DriverFlavor>") != std::string::npos;
}

std::expected<std::string, ldapclient::Error> getContainerDNFromGCVs(const std::string& objectDN,
                                                                     const std::string& serverDN,
                                                                     const auth::Session& session,
                                                                     EngineRights* rights) {
  // The order of the returned policies matters, because later ones override earlier ones in the
  // loop below.
  auto [policies, err] = getPoliciesByPolicyType(objectDN, kGCVPolicySuffix, session);
  if (err) return std::unexpected(std::move(*err));
  std::string setting;
  for (const auto& policy : policies) {
    auto read = ReadServerSpecificAttrsOverride(policy.entryDN, serverDN, {std::string(kConfigValuesAttr)},
                                                session, false, rights);
    if (!read) {
      logger::LogEventError(
          "Error while reading server specific attributes: " + read.error().Text(),
          driver::SessionFields(session, {{"request ", nlohmann::json{{"serverDN", serverDN},
                                                                      {"attrNames", {kConfigValuesAttr}}}}}));
      // One policy that cannot be read does not stop the lookup; a setting found in an earlier
      // policy stays in force.
      continue;
    }
    if (!read->attributes.contains(std::string(kConfigValuesAttr))) continue;
    auto found = SettingOf(DecodeBase64Lenient(ServerSpecificText(*read, kConfigValuesAttr)));
    if (!found) {
      // Unlike a failed read, values that do not parse end the lookup at once, even if another
      // policy has already given a setting. The handler recognises this error by its leading text,
      // so the message must keep starting with kUnreadableValues.
      return std::unexpected(
          OwnError(std::string(kUnreadableValues) + policy.entryDN + " do not read: " + found.error()));
    }
    // Tests whether the setting is defined, not whether it has text. A later policy that defines
    // it as "" therefore replaces an earlier value, and the result counts as no setting.
    if (*found) setting = std::move(**found);
  }
  return setting;
}

std::expected<std::string, ldapclient::Error> getContainerDNFromDriver(const std::string& driverDN,
                                                                       const std::string& serverDN,
                                                                       const auth::Session& session,
                                                                       EngineRights* rights) {
  auto own = getContainerDNFromGCVs(driverDN, serverDN, session, rights);
  // An error is returned without asking the driver set; only a successful lookup that found ""
  // goes on to it. For "cn=WO,cn=Set,o=system" the parent asked next is "cn=Set,o=system".
  if (!own || !own->empty()) return own;
  return getContainerDNFromGCVs(GetParentDN(driverDN), serverDN, session, rights);
}

http::Handler WorkOrderManagementHandler() {
  return frame::Dispatch(
      {{"POST", "/workOrder", frame::WithSession(driver::kEngineRoute, GetListOfWorkOrderObjects)}}, 400);
}

}  // namespace quellis::trell_extensions
