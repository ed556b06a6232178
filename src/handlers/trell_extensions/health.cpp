/*
 * Serves two actions on a driver: a POST that gathers what a caller needs to start a workflow, and
 * a PATCH that applies the one modification its body describes. The POST climbs from the
 * provisioning request to the driver and driver set around it and reads that driver's settings on
 * the set's single server. It then looks for a matching named password on the servers of the
 * driver in the path. Each step relies on the one before it, and the first failure that matters
 * writes the answer and returns. The XML helpers return a fault as text, so that the handler can
 * name the stored object in its error.
 */
#include "handlers/trell_extensions/health.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/gcv.hpp"
#include "handlers/trell_extensions/named_passwords.hpp"
#include "handlers/trell_extensions/server_config.hpp"
#include "handlers/trell_extensions/server_config_xml.hpp"
#include "handlers/trell_extensions/server_specific.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "logger/logger.hpp"
#include "text/text.hpp"

namespace quellis::trell_extensions {

namespace {

namespace xml = config_xml;

const std::string kDriverClass = "Velkor-Driver";
const std::string kDriverSetClass = "Velkor-DriverSet";
const std::string kServerListAttr = "Velkor-ServerList";
const std::string kUiExtensions = "Velkor-uiExtensions";
constexpr std::string_view kNotActive =
    "Provisioning Request Status is not active. Please select an Active Provisioning Request";
constexpr std::string_view kNotOneServer =
    "The driver set containing the Pravane driver either has no servers associated with it or has more than "
    "1 "
    "server associated with it.  Its workflows cannot be started.";

// Tells whether the form of a request marks the named field as required, ignoring the letter case
// of both the name and the "true". A field that is not listed counts as optional.
bool Required(std::string_view name, pugi::xml_node root) {
  // A missing "form" needs no test of its own: pugixml gives an empty node, and asking that for a
  // child gives an empty node again.
  pugi::xml_node content = root.child("form").child("content");
  if (!content) return false;
  for (pugi::xml_node field : content.children("field")) {
    if (!text::EqualFoldAscii(field.attribute("name").value(), name)) continue;
    pugi::xml_attribute required = field.child("control").attribute("required");
    // A field of the right name without the attribute does not settle the question; the search
    // goes on, and the first one that has it decides.
    if (!required) continue;
    return text::EqualFoldAscii(required.value(), "true");
  }
  return false;
}

// The text of the first "value" of a definition named `name` (exactly) below `options`.
std::string Setting(pugi::xml_node options, std::string_view name) {
  // The whole subtree is searched depth first, so definitions nested in groups are found as well.
  // The type test matters because a processing instruction has a name too.
  pugi::xml_node value = options.find_node([name](pugi::xml_node n) {
    return n.type() == pugi::node_element && std::string_view(n.name()) == "value" &&
           std::string_view(n.parent().name()) == "definition" &&
           name == n.parent().attribute("name").value();
  });
  return value ? xml::LeadingText(value) : "";
}

// The driver options: under the first element's "driver-config", else under the first element, where
// the shim configuration is written back.
pugi::xml_node DriverOptions(pugi::xml_node root) {
  // A "driver-config" without options is passed over and the next one tried. When nothing is found
  // the result is an empty node, which the caller has to test.
  for (pugi::xml_node config : root.children("driver-config")) {
    if (pugi::xml_node options = config.child("driver-options")) return options;
  }
  return root.child("driver-options");
}

// The servers that a driver set lists; none when it has no entry of the class.
std::expected<std::vector<std::string>, ldapclient::Error> ServerList(const std::string& setDN,
                                                                      const auth::Session& session) {
  // getContainerOfType gives an empty DN when no driver set encloses the object. In LDAP a base
  // search on the empty DN reads the server's root entry, so it is not sent.
  if (setDN.empty()) return std::vector<std::string>{};
  auto found = LDAPSearchGeneric(setDN, ldapclient::ScopeBaseObject, "(objectClass=Velkor-DriverSet)",
                                 {kServerListAttr}, session);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->Entries.empty()) return std::vector<std::string>{};
  return found->Entries.front().GetAttributeValues(kServerListAttr);
}

// Whether the object holds the key on the server (any letter case); none when its list cannot be read.
std::optional<bool> HoldsKey(const std::string& serverDN, const std::string& objectDN, const std::string& key,
                             const auth::Session& session, EngineRights& rights) {
  // Three outcomes are kept apart because StartWorkFlowAction treats them differently: a list
  // without the key leads on to the driver set, an unreadable one does not.
  auto listed = ReadNamedPasswords(serverDN, objectDN, session, &rights);
  if (!listed) return std::nullopt;
  for (const auto& p : *listed) {
    if (text::EqualFoldAscii(p.key, key)) return true;
  }
  return false;
}

void WriteList(json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.Key(key).BeginArray();
  for (const auto& i : items) w.String(i);
  w.EndArray();
}

void StartWorkFlowAction(frame::Caller& caller) {
  const std::string driverDN = driver::PathDN(caller);
  std::string provisioningDN;
  if (auto ok = frame::DecodeBody(caller.request, {{"provisioningDN", &provisioningDN}}, frame::Keys::Strict);
      !ok) {
    logger::LogEventError(
        "Request Decode Error : " + ok.error().message,
        driver::SessionFields(caller.session,
                              {{"request ", nlohmann::json{{"provisioningDN", provisioningDN}}}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  // The path must name a driver and the body a provisioning request; either mismatch gives 400
  // with an empty body, before any attribute is read.
  if (!IsObjectOfType(driverDN, kDriverClass, caller.session) ||
      !IsObjectOfType(provisioningDN, "srvprvRequest", caller.session)) {
    return frame::AnswerEmpty(caller.response, 400);
  }
  auto request =
      LDAPSearchGeneric(provisioningDN, ldapclient::ScopeBaseObject, "(objectClass=srvprvRequest)",
                        {"srvprvStatus", "srvprvFlowStrategy", "srvprvRequestXML"}, caller.session);
  if (!request) return frame::AnswerError(caller, request.error());
  std::string status, flow, document;
  // The search covers one object, so there is at most one entry. With none, the three texts stay
  // empty and the status test below refuses the request.
  for (const auto& e : request->Entries) {
    status = e.GetAttributeValue("srvprvStatus");
    flow = e.GetAttributeValue("srvprvFlowStrategy");
    document = e.GetAttributeValue("srvprvRequestXML");
  }
  if (status != "Active") return frame::AnswerError(caller.response, OwnError(std::string(kNotActive)));

  // This is the driver that contains the provisioning request, which need not be the one in the
  // path. If there is none, both DNs are empty, ServerList returns an empty list, and the request
  // ends with the message about the number of servers.
  const std::string appDriver = getContainerOfType(provisioningDN, kDriverClass, caller.session);
  const std::string appSet = getContainerOfType(appDriver, kDriverSetClass, caller.session);
  auto appServers = ServerList(appSet, caller.session);
  if (!appServers) return frame::AnswerError(caller, appServers.error());
  // The settings are read per server, so only a single server makes the choice clear; the call to
  // front() below also depends on this test.
  if (appServers->size() != 1)
    return frame::AnswerError(caller.response, OwnError(std::string(kNotOneServer)));

  EngineRights rights(caller.ldap, caller.session);
  // Both values are needed: one the session may not read is refused, never answered as absent.
  const std::vector<std::string> needed = {"Velkor-ShimAuthID", std::string(kShimConfigAttr)};
  if (auto ok = driver::RequireRead(rights, appDriver, needed); !ok)
    return frame::AnswerError(caller, ok.error());
  auto values =
      ReadServerSpecificAttrsOverride(appDriver, appServers->front(), needed, caller.session, false, &rights);
  if (!values) return frame::AnswerError(caller, values.error());
  const std::string authID = ServerSpecificText(*values, "Velkor-ShimAuthID");
  // Stored documents that do not read are errors naming them: read as empty, they would give an
  // application without address or a request without parameters.
  auto url = PravaneURL(ServerSpecificText(*values, kShimConfigAttr));
  if (!url) {
    return frame::AnswerError(
        caller, OwnError("The shim configuration stored in " + std::string(kShimConfigAttr) + " of " +
                         appDriver + " does not read: " + url.error()));
  }
  const bool allowGroup =
      text::EqualFoldAscii(flow, "FlowPerMember") || text::EqualFoldAscii(flow, "SingleFlowProvisionMembers");
  auto parameters = queryParameters(document);
  if (!parameters) {
    return frame::AnswerError(caller, OwnError("The provisioning request stored in srvprvRequestXML of " +
                                               provisioningDN + " does not read: " + parameters.error()));
  }
  // These names refer into `parameters` and are not copies, so it has to live until both lists are
  // written.
  auto& [required, optional] = *parameters;

  std::string key;
  std::vector<std::string> keyServers;
  // Without an authentication ID there is nothing to look up: the key stays empty, the server list
  // stays empty, and both are still part of the answer.
  if (!authID.empty()) {
    key = "PravaneAdminPassword for " + authID + " on " + *url;
    // The password is looked for around the driver in the path, not around the one that holds the
    // request. Here the set may have any number of servers.
    const std::string ownSet = getContainerOfType(driverDN, kDriverSetClass, caller.session);
    auto servers = ServerList(ownSet, caller.session);
    if (!servers) return frame::AnswerError(caller, servers.error());
    for (const auto& server : *servers) {
      // The driver's own list first; the set's only when the driver's was read and lacks the key.
      auto own = HoldsKey(server, driverDN, key, caller.session, rights);
      if (!own) continue;
      // An unreadable list of the set counts as lacking the key, so the server is left out and the
      // request still succeeds.
      if (*own || HoldsKey(server, ownSet, key, caller.session, rights).value_or(false)) {
        keyServers.push_back(server);
      }
    }
  }

  std::string out;
  json::Writer w(out);
  w.BeginObject().BoolField("allowGroupRecipient", allowGroup).StringField("provisioningDN", provisioningDN);
  w.StringField("namedPasswordKey", key);
  WriteList(w, "namedPasswordServers", keyServers);
  WriteList(w, "requiredParameter", required);
  WriteList(w, "optionalParameter", optional);
  w.StringField("pravaneURL", *url).StringField("authID", authID).EndObject().Finish();
  frame::AnswerJson(caller.response, 200, std::move(out));
}

// A modification of the driver; none when it went through, else the answer has been written.
bool Modify(frame::Caller& caller, const std::string& dn, const models::RdnPatchRequest& change) {
  // There are two ways to fail: an error of the call itself, and a refusal reported with a code
  // other than 0. Both are answered here, so a caller just returns on false.
  auto [err, refusal] = LDAPModifyGeneric(dn, {change}, caller.session);
  if (err) {
    frame::AnswerError(caller, *err);
    return false;
  }
  if (refusal.Code != 0) {
    frame::AnswerError(caller, OwnError(refusal.Message, refusal.Code));
    return false;
  }
  return true;
}

void clearDriverHealthStatus(frame::Caller& caller) {
  const std::string driverDN = driver::PathDN(caller);
  models::RdnPatchRequest change;
  if (auto ok = frame::DecodeBody(caller.request,
                                  {{"op", &change.Op}, {"path", &change.Path}, {"value", &change.Value}},
                                  frame::Keys::Strict);
      !ok) {
    // The log entry carries the operation and path but leaves out the value.
    logger::LogEventError(
        "Request Decode Error : " + ok.error().message,
        driver::SessionFields(caller.session,
                              {{"request ", nlohmann::json{{"op", change.Op}, {"path", change.Path}}}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  if (!IsObjectOfType(driverDN, kDriverClass, caller.session))
    return frame::AnswerEmpty(caller.response, 400);
  // A directory accepts an attribute only if one of the entry's classes allows it, so the
  // extension class has to be in place before the requested change is sent.
  if (!IsObjectOfType(driverDN, kUiExtensions, caller.session)) {
    auto classes = LDAPSearchGeneric(driverDN, ldapclient::ScopeBaseObject, "(objectClass=Velkor-Driver)",
                                     {"objectClass"}, caller.session);
    if (!classes) return frame::AnswerError(caller, classes.error());
    // "replace" overwrites the whole attribute, so the present classes are read first and the new
    // one is appended; sending it alone would ask for the others to be removed.
    nlohmann::json values = nlohmann::json::array();
    if (!classes->Entries.empty()) {
      for (const auto& v : classes->Entries.front().GetAttributeValues("objectClass")) values.push_back(v);
    }
    values.push_back(kUiExtensions);
    // This is a modification of its own: if the requested change then fails, the added class
    // stays, and a repeated request skips this step.
    if (!Modify(caller, driverDN, {"replace", "objectClass", std::move(values)})) return;
  }
  if (!Modify(caller, driverDN, change)) return;
  frame::AnswerJson(caller.response, 200,
                    driver::CodeAnswer(0, "Successfully cleared Driver Health Status."));
}

}  // namespace

// Starts at the object itself and moves up one parent at a time, so an object that has the class
// is its own result. An empty DN means that nothing on the way had it; the loop relies on
// GetParentDN finally giving one.
std::string getContainerOfType(std::string dn, std::string_view className, const auth::Session& session) {
  while (!dn.empty() && !IsObjectOfType(dn, className, session)) dn = GetParentDN(dn);
  return dn;
}

// Sorts the names of the "data-item" elements into required (first) and optional (second), keeping
// document order and duplicates. An item without a name is skipped, and one without a form field
// is optional.
std::expected<std::pair<std::vector<std::string>, std::vector<std::string>>, std::string> queryParameters(
    std::string_view document) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  // Tested before parsing, so that an absent document means no parameters instead of a parse
  // fault.
  if (document.empty()) return out;
  pugi::xml_document doc;
  if (auto fault = xml::Read(doc, document); !fault.empty()) return std::unexpected(std::move(fault));
  pugi::xml_node root = xml::Root(doc);
  if (!root) return out;
  for (pugi::xml_node item : root.children("data-item")) {
    pugi::xml_attribute name = item.attribute("name");
    if (!name) continue;
    (Required(name.value(), root) ? out.first : out.second).push_back(name.value());
  }
  return out;
}

// Applies the rule of queryParameters to a single name, but parses the document on each call; for
// several names queryParameters parses it once. An empty document or one without a root gives
// false.
std::expected<bool, std::string> isPRParameterRequired(std::string_view name, std::string_view document) {
  pugi::xml_document doc;
  if (document.empty()) return false;
  if (auto fault = xml::Read(doc, document); !fault.empty()) return std::unexpected(std::move(fault));
  pugi::xml_node root = xml::Root(doc);
  return root && Required(name, root);
}

std::expected<std::string, std::string> PravaneURL(std::string_view shimConfigText) {
  const std::string decoded = DecodeBase64Lenient(shimConfigText);
  const size_t lt = decoded.find('<');
  // A value without markup gives an empty URL, not a fault, and so do a missing root, missing
  // options and an empty host below.
  if (lt == std::string::npos) return "";
  pugi::xml_document doc;
  if (auto fault = xml::Read(doc, std::string_view(decoded).substr(lt)); !fault.empty()) {
    return std::unexpected(std::move(fault));
  }
  pugi::xml_node root = xml::Root(doc);
  if (!root) return "";
  pugi::xml_node options = DriverOptions(root);
  if (!options) return "";
  const std::string host = Setting(options, "Host");
  if (host.empty()) return "";
  const std::string port = Setting(options, "Port");
  const std::string context = Setting(options, "ApplicationContext");
  std::string url = host.starts_with("http://") || host.starts_with("https://") ? "" : "http://";
  url += host;
  if (!port.empty()) url += ":" + port;
  if (!context.empty()) url += "/" + context;
  return url;
}

// Both actions run through WithSession with the same route rule, so they can use the caller's
// session without testing for it.
http::Handler DriverHealthActionHandler() {
  return frame::Dispatch(
      {{"POST", "/healthStartWorkflowAction", frame::WithSession(driver::kEngineRoute, StartWorkFlowAction)},
       {"PATCH", "/clearDriverHealthStatus",
        frame::WithSession(driver::kEngineRoute, clearDriverHealthStatus)}},
      400);
}

}  // namespace quellis::trell_extensions
