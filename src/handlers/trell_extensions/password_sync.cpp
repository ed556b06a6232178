/*
 * Reads and writes the password synchronization settings of a driver set's drivers, and provides
 * the manifest and settings readers that the password status check also uses. Both requests first
 * pass DecodeRequest, which has answered already when it returns nothing. Reading goes from driver
 * to requested server to policy object and reports what the documents found there define. Writing
 * checks the rights on every target, then goes pair by pair through storing the new document,
 * reading the set's state on that server and, where it calls for it, restarting the set.
 */
#include "handlers/trell_extensions/password_sync.hpp"

#include <nlohmann/json.hpp>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/driver_control.hpp"
#include "handlers/trell_extensions/gcv.hpp"
#include "handlers/trell_extensions/policies.hpp"
#include "handlers/trell_extensions/server_config.hpp"
#include "handlers/trell_extensions/server_config_xml.hpp"
#include "handlers/trell_extensions/server_specific.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "json/writer.hpp"
#include "logger/logger.hpp"
#include "text/text.hpp"
#include "utils/base64.hpp"
#include "utils/dn.hpp"

namespace quellis::trell_extensions {

namespace {

// Reported for a setting that no document defines, and for the application side when the driver
// lacks the subscribe capability.
constexpr std::string_view kNotAvailable = "Not Available";
constexpr std::string_view kDisplayName = "Password Synchronization";
constexpr std::string_view kPublish = "enable-password-publish";
constexpr std::string_view kSubscribe = "enable-password-subscribe";
const std::string kStateAttr = "Velkor-State";
const std::string kStartOptionAttr = "Velkor-DriverStartOption";

bool Named(const pugi::xml_node& node, std::string_view name) {
  return std::string_view(node.name()) == name;
}

// Every element named `name` below `root` (root included), in document order.
template <class Visit>
void EachElement(pugi::xml_node root, std::string_view name, Visit visit) {
  // Walks the tree in a loop, not by recursion, so deep nesting in a stored document uses no extra
  // stack.
  for (pugi::xml_node n = root; n;) {
    // The type test matters because other nodes, such as processing instructions, also have names
    // in pugixml.
    if (n.type() == pugi::node_element && Named(n, name)) visit(n);
    if (pugi::xml_node child = n.first_child()) {
      n = child;
      continue;
    }
    while (n && n != root && !n.next_sibling()) n = n.parent();
    // The climb above ends at the nearest node with a following sibling, or at root. Stopping at
    // root keeps the walk from going on into root's own siblings.
    if (!n || n == root) break;
    n = n.next_sibling();
  }
}

// Body of both requests. Reading uses only serverDNList; writing pairs gcvDN[i] with
// serverDNList[i] and stores the one gcvXML in every pair.
struct PwdSynJsonRequest {
  std::vector<std::string> serverDNList;
  std::vector<std::string> gcvDN;
  std::string gcvXML;
};

// The fields point into r, so r has to stay alive while the body is being decoded.
std::vector<frame::Field> Fields(PwdSynJsonRequest& r) {
  return {{"serverDNList", &r.serverDNList}, {"gcvDN", &r.gcvDN}, {"gcvXML", &r.gcvXML}};
}

nlohmann::json Json(const PwdSynJsonRequest& r) {
  return {{"serverDNList", r.serverDNList}, {"gcvDN", r.gcvDN}, {"gcvXML", r.gcvXML}};
}

struct PwdServerInfo {
  std::string serverDN;
  std::string gcvDN;
  std::string trellPasswordSync{kNotAvailable};
  std::string appPasswordSync{kNotAvailable};
  std::string gcvXML;
};

void WriteJson(json::Writer& w, const PwdServerInfo& i) {
  w.BeginObject();
  // An empty server DN leaves the key out, while the other fields are written even when empty.
  if (!i.serverDN.empty()) w.StringField("serverDN", i.serverDN);
  w.StringField("gcvDN", i.gcvDN)
      .StringField("trellPasswordSync", i.trellPasswordSync)
      .StringField("appPasswordSync", i.appPasswordSync)
      .StringField("gcvXML", i.gcvXML)
      .EndObject();
}

// The decoded body; none when it was answered (400 with no body).
std::optional<PwdSynJsonRequest> DecodeRequest(frame::Caller& caller) {
  PwdSynJsonRequest body;
  if (auto ok = frame::DecodeBody(caller.request, Fields(body), frame::Keys::Strict); !ok) {
    logger::LogEventError("Request Decode Error : " + ok.error().message,
                          driver::SessionFields(caller.session, {{"request ", Json(body)}}));
    frame::AnswerEmpty(caller.response, 400);
    return std::nullopt;
  }
  // The list must name at least one server, and each must pass IsServer. Once one fails, the short
  // circuit skips the lookups for the rest.
  bool valid = !body.serverDNList.empty();
  for (const auto& server : body.serverDNList) valid = valid && IsServer(server, caller.session);
  if (!valid) {
    frame::AnswerEmpty(caller.response, 400);
    return std::nullopt;
  }
  return body;
}

// The JSON goes into a local string and is sent only at the end, so an error return from inside
// the loops drops the unfinished text and answers cleanly.
void GetPasswordSyncResult(frame::Caller& caller) {
  const std::string setDN = driver::PathDN(caller);
  auto body = DecodeRequest(caller);
  if (!body) return;
  auto request = ldapclient::NewSearchRequest(
      setDN, ldapclient::ScopeWholeSubtree, ldapclient::NeverDerefAliases,
      ldapclient::SearchBound::Collected(), 0, false, "(objectClass=Velkor-Driver)",
      {"cn", std::string(kManifestAttr)}, caller.controls);
  auto [found, err] = caller.Conn().Search(request);
  if (err) return frame::AnswerError(caller, *err);

  EngineRights rights(caller.ldap, caller.session);
  std::string out;
  json::Writer w(out);
  // With no driver found the answer is null, not an empty array.
  if (found.Entries.empty()) w.Null();
  if (!found.Entries.empty()) w.BeginArray();
  for (const auto& entry : found.Entries) {
    const auto capabilities = ManifestCapabilities(entry.DN, entry.GetAttributeValue(kManifestAttr));
    if (!capabilities) return frame::AnswerError(caller, capabilities.error());
    // Worked out once per driver and used below to decide whether the subscribe setting may be
    // shown.
    const bool subscribes = HasCapability(*capabilities, "password-subscribe");
    auto [policies, policyError] = getPoliciesByPolicyType(entry.DN, kGCVPolicySuffix, caller.session);
    // A failed read of the references is logged by the reader; the driver keeps its defaults.
    w.BeginObject()
        .StringField("driverDN", entry.DN)
        .StringField("driverCN", entry.GetAttributeValue("cn"))
        .Key("passwordServerInfo")
        .BeginArray();
    for (const auto& server : body->serverDNList) {
      PwdServerInfo info;
      info.serverDN = server;
      // After a failed read of the references the loop runs over an empty list, so each server
      // still gets an entry with the default values.
      for (const auto& policy : policyError ? std::vector<Policy>{} : policies) {
        auto document = ReadGCVFromObject(policy.entryDN, server, caller.session, &rights);
        if (!document) continue;  // logged by the reader
        // No value (or one without markup) defines nothing; a document that does not read is an error
        // naming it, since the settings it holds would be shown as "Not Available" and saved so.
        if (document->find('<') == std::string::npos) continue;
        auto read = ReadPasswordSyncDocument(*document, DefinitionMatch::IgnoreCase);
        if (!read) {
          return frame::AnswerError(
              caller, OwnError("The configuration values stored in Velkor-ConfigValues of " + policy.entryDN +
                               " on " + server + " do not read: " + read.error()));
        }
        if (!*read) continue;
        // Each matching document overwrites what the earlier ones gave, so the last in policy
        // order supplies gcvDN and gcvXML. A setting that it does not define keeps the value found
        // before.
        info.gcvDN = policy.entryDN;
        info.gcvXML = utils::Base64Encode(*document);
        if ((*read)->publish) info.trellPasswordSync = *(*read)->publish;
        // Without the "password-subscribe" capability the value stays "Not Available", even if the
        // document defines it.
        if ((*read)->subscribe && subscribes) info.appPasswordSync = *(*read)->subscribe;
      }
      WriteJson(w, info);
    }
    w.EndArray().EndObject();
  }
  if (!found.Entries.empty()) w.EndArray();
  w.Finish();
  frame::AnswerJson(caller.response, 200, std::move(out));
}

void SetPasswordSyncResult(frame::Caller& caller) {
  const std::string setDN = driver::PathDN(caller);
  auto body = DecodeRequest(caller);
  if (!body) return;
  // Servers and objects go in pairs: a request that does not pair them is refused before any write.
  if (body->gcvDN.size() != body->serverDNList.size() || body->gcvXML.empty()) {
    return frame::AnswerEmpty(caller.response, 400);
  }
  EngineRights rights(caller.ldap, caller.session);
  // Every object is checked before the first write, so a refusal leaves all of them as they were.
  for (const auto& gcv : body->gcvDN) {
    if (auto ok = rights.RequireSupervisor(gcv); !ok) return frame::AnswerError(caller, ok.error());
  }
  // Built once and reused, since every object receives the same document as a replacement of its
  // whole value.
  const std::vector<models::RdnPatchRequest> change{
      {"replace", std::string(kConfigValuesAttr), nlohmann::json(body->gcvXML)}};
  // The restarts' state polling shares one deadline, however many servers the request names.
  const seam::TimePoint pollDeadline = PollDeadline();
  for (size_t j = 0; j < body->serverDNList.size(); ++j) {
    const std::string& server = body->serverDNList[j];
    // The write comes before the state is read and the set restarted, so a restart starts from the
    // new settings. An error ends the request at this pair, with the pairs before it already
    // written.
    auto [err, message] =
        GenericModify(utils::TarnToRestRdn(body->gcvDN[j]), server, change, caller.session, &rights);
    // The message is tested first: when there is one, it is the body of the 400 answer, and only
    // otherwise is err answered.
    if (!message.empty()) return frame::AnswerString(caller.response, 400, message);
    if (err) return frame::AnswerError(caller, *err);
    auto values = ReadServerSpecificAttrsOverride(setDN, server, {kStateAttr, kStartOptionAttr},
                                                  caller.session, false, &rights);
    if (!values) return frame::AnswerError(caller, values.error());
    const std::string state = driver::FirstValueText(*values, kStateAttr);
    // Only these two states lead to a restart; in any other the new value is stored and the loop
    // moves on to the next server.
    if (state != "1" && state != "2") continue;
    // The new settings take effect when the set restarts; a restart that cannot be made is logged only.
    if (auto ok = rights.RequireSupervisor(setDN); !ok) {
      logger::LogEventError("Error while restarting the driver set: " + ok.error().Text(),
                            driver::SessionFields(caller.session));
      continue;
    }
    (void)SetState(setDN, TarnToTarnSkarn(caller.session.TreeName, server), state,
                   driver::FirstValueText(*values, kStartOptionAttr), caller.session, kActionRestart,
                   pollDeadline);
  }
  // Also reached when a restart was refused or did not succeed, so the answer confirms the stored
  // values and not the restarts.
  frame::AnswerJson(caller.response, 200,
                    driver::CodeAnswer(0, "Password Sync GCV Value Updated Successfully"));
}

}  // namespace

std::expected<std::vector<std::string>, ldapclient::Error> ManifestCapabilities(const std::string& driverDN,
                                                                                std::string_view manifest) {
  std::vector<std::string> out;
  pugi::xml_document doc;
  // Returning before the parser is called makes a missing manifest mean "no capabilities" instead
  // of a read error.
  if (manifest.empty()) return out;
  if (auto fault = config_xml::Read(doc, manifest); !fault.empty()) {
    return std::unexpected(OwnError("The manifest stored in " + std::string(kManifestAttr) + " of " +
                                    driverDN + " does not read: " + fault));
  }
  const pugi::xml_node root = config_xml::Root(doc);
  if (!Named(root, "manifest")) return out;
  // Only direct children of the root count. One without a name attribute adds an empty string,
  // which matches none of the names asked for here.
  for (const auto& c : root.children("capability")) out.emplace_back(c.attribute("name").value());
  return out;
}

bool HasCapability(const std::vector<std::string>& capabilities, std::string_view name) {
  for (const auto& c : capabilities) {
    if (text::EqualFoldAscii(c, name)) return true;
  }
  return false;
}

// There are three outcomes: an error text when the document does not parse, an empty optional when
// it is some other kind of document, and otherwise the settings, either of which may still be
// unset.
std::expected<std::optional<PasswordSyncSettings>, std::string> ReadPasswordSyncDocument(
    std::string_view text, DefinitionMatch match) {
  pugi::xml_document doc;
  if (auto fault = config_xml::Read(doc, text); !fault.empty()) return std::unexpected(fault);
  const pugi::xml_node root = config_xml::Root(doc);
  if (!Named(root, "configuration-values")) return std::nullopt;
  const pugi::xml_node definitions = root.child("definitions");
  // Only the first definitions element is looked at. A missing display-name reads as an empty
  // string and so does not match.
  if (!definitions || !text::EqualFoldAscii(definitions.attribute("display-name").value(), kDisplayName)) {
    return std::nullopt;
  }
  PasswordSyncSettings settings;
  // The walk covers the whole document from the root, so definitions nested in groups count too,
  // and in document order a later one overrides an earlier one.
  EachElement(root, "definition", [&](pugi::xml_node d) {
    const std::string_view name = d.attribute("name").value();
    std::optional<std::string>* target = nullptr;
    if (match == DefinitionMatch::Exact) {
      target = name == kPublish ? &settings.publish : name == kSubscribe ? &settings.subscribe : nullptr;
    } else {
      target = text::EqualFoldAscii(name, kPublish)     ? &settings.publish
               : text::EqualFoldAscii(name, kSubscribe) ? &settings.subscribe
                                                        : nullptr;
    }
    if (target == nullptr) return;
    // A definition without a value leaves the setting as an earlier one set it.
    for (const auto& value : d.children("value")) {
      *target = config_xml::LeadingText(value);
      // The two rules also differ for several values: of "a" and "b", IgnoreCase stops at "a",
      // while Exact runs on and ends with "b".
      if (match == DefinitionMatch::IgnoreCase) break;
    }
  });
  return settings;
}

// One path serves both requests: POST reads the settings and PUT stores them.
http::Handler PasswordSyncResultHandler() {
  return frame::Dispatch(
      {{"POST", "/passwordSync", frame::WithSession(driver::kEngineRoute, GetPasswordSyncResult)},
       {"PUT", "/passwordSync", frame::WithSession(driver::kEngineRoute, SetPasswordSyncResult)}},
      400);
}

}  // namespace quellis::trell_extensions
