/*
 * Reads and changes an object's server-specific attributes, giving the shim configuration, an XML
 * text, a treatment of its own. On the way out, ExpandShimConfig puts a copy of the named
 * definition in place of each `gcv-ref` it can resolve. On the way in, fixupGcvReferences turns
 * such copies back into references, and StoreShimConfig moves passwords out of the text into named
 * passwords. The two directions agree through the `gcv-ref` and `gcv-driver-param-name` attributes
 * that each copy carries. GenericModify forms all values first, then checks rights, handles
 * passwords and sends one engine request.
 */
#include "handlers/trell_extensions/server_config.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "handlers/frame/answer.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/gcv.hpp"
#include "handlers/trell_extensions/named_passwords.hpp"
#include "handlers/trell_extensions/policies.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/server_config_xml.hpp"
#include "handlers/trell_extensions/server_specific.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/engine/extended_modify.hpp"
#include "logger/logger.hpp"
#include "models/codec.hpp"
#include "text/text.hpp"
#include "utils/base64.hpp"
#include "utils/dn.hpp"

namespace quellis::trell_extensions {

namespace {

namespace xml = config_xml;

// Paths that the driver configuration sends through engine operations of their own.
bool PassedOver(std::string_view path) {
  static constexpr std::string_view kPaths[] = {"Velkor-DriverCacheLimit",
                                                "Velkor-DriverStartOption",
                                                "objectPwd",
                                                "appPwd",
                                                "remotePwd",
                                                "keyPwd",
                                                "keyStorePwd"};
  for (auto p : kPaths) {
    if (p == path) return true;
  }
  return false;
}

// The type is tested first, which also makes a null node answer false.
bool IsNamed(pugi::xml_node n, std::string_view name) {
  return n.type() == pugi::node_element && name == n.name();
}

// Visits the nodes below `root` in document order; a visit that returns false keeps the walk out of
// that node's children. Iterative, so a deeply nested document cannot exhaust the stack.
template <class Visit>
void Preorder(pugi::xml_node root, Visit visit) {
  // The walk climbs by parent links instead of keeping a stack: after a leaf or a refused node it
  // goes up until a next sibling exists, and ends on reaching `root`. With children a (holding b)
  // and c, the order is a, b, c; `root` itself is not visited. A visit must not remove nodes,
  // since the walk continues from the current one; callers collect handles and edit afterwards.
  pugi::xml_node n = root.first_child();
  while (n) {
    if (visit(n) && n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n != root && !n.next_sibling()) n = n.parent();
    if (n == root) break;
    n = n.next_sibling();
  }
}

// --- the shim configuration as shown -----------------------------------------------------------------

struct GCVDocument {
  std::string dn;
  std::string text;
  // Held by pointer so that the node handles in `definitions` stay valid when the struct is moved.
  std::unique_ptr<pugi::xml_document> doc;  // read when a search first reaches it
  // The first definition of each name in document order, so that each reference costs a look-up
  // rather than a walk of every document before the one defining it.
  std::map<std::string, pugi::xml_node, std::less<>> definitions;
};

// Reads a document and indexes its definitions; the reader's text when it does not read.
std::string ReadDocument(GCVDocument& d) {
  d.doc = std::make_unique<pugi::xml_document>();
  if (auto fault = xml::Read(*d.doc, EscapeGCVText(d.text)); !fault.empty()) return fault;
  Preorder(*d.doc, [&d](pugi::xml_node n) {
    // try_emplace keeps the earlier of two definitions with one name. The walk also enters
    // definitions, so nested ones are indexed too.
    if (IsNamed(n, "definition")) d.definitions.try_emplace(n.attribute("name").value(), n);
    return true;
  });
  return "";
}

void AddDocument(std::vector<GCVDocument>& docs, const std::string& dn, const std::string& serverDN,
                 const auth::Session& session, EngineRights* rights) {
  auto text = ReadGCVFromObject(dn, serverDN, session, rights);  // a failure is logged there
  // An object without a document (or with a value holding no markup) defines nothing; read as XML it
  // would fail the whole expansion.
  if (text && text->find('<') != std::string::npos) docs.push_back({dn, std::move(*text), nullptr, {}});
}

void AddPolicyDocuments(std::vector<GCVDocument>& docs, const std::string& dn, const std::string& serverDN,
                        const auth::Session& session, EngineRights* rights) {
  auto [policies, err] = getPoliciesByPolicyType(dn, kGCVPolicySuffix, session);  // a failure is logged there
  // A failed listing only means fewer documents to search; the expansion goes on without them.
  if (err) return;
  for (const auto& p : policies) AddDocument(docs, p.entryDN, serverDN, session, rights);
}

// --- the shim configuration as stored ----------------------------------------------------------------

bool IsPasswordRef(pugi::xml_node n) {
  // `pwd-value` is excluded even when it carries this type, because it holds the password and is
  // not a reference to one.
  return n.type() == pugi::node_element && std::string_view(n.attribute("type").value()) == "password-ref" &&
         !IsNamed(n, "pwd-value");
}

// `start` and the password references below it, level by level.
void LevelOrder(pugi::xml_node start, std::vector<pugi::xml_node>& out) {
  // A queue makes the walk breadth-first: `start` is tested too, and shallower references come
  // before deeper ones.
  std::deque<pugi::xml_node> queue{start};
  while (!queue.empty()) {
    pugi::xml_node n = queue.front();
    queue.pop_front();
    if (IsPasswordRef(n)) out.push_back(n);
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) queue.push_back(c);
    }
  }
}

// A reference can be listed more than once: by the walk of its options element, and again by the
// walk of each definition that is or encloses it. A password definition directly below
// `driver-options` is therefore listed twice. The repeats matter, since each turn in
// StoreShimConfig takes out one `pwd-value`.
std::vector<pugi::xml_node> PasswordRefs(pugi::xml_node root) {
  std::vector<pugi::xml_node> refs;
  if (!root) return refs;
  for (std::string_view options : {"driver-options", "subscriber-options", "publisher-options"}) {
    pugi::xml_node o = root.child(std::string(options).c_str());
    if (!o) continue;
    LevelOrder(o, refs);
    std::vector<pugi::xml_node> definitions;
    Preorder(o, [&](pugi::xml_node n) {
      if (IsNamed(n, "definition")) definitions.push_back(n);
      return true;
    });
    for (auto d : definitions) LevelOrder(d, refs);
  }
  return refs;
}

// A definition names its password in its `value` child, while other elements do so in their own
// text. An empty result means that no named password is set or cleared.
std::string PasswordRefName(pugi::xml_node ref) {
  if (IsNamed(ref, "definition")) return xml::Trim(xml::LeadingText(ref.child("value")));
  return xml::Trim(xml::LeadingText(ref));
}

// Whether a `pwd-value` would stay in the document after the references are handled: each time a
// reference is handled it gives up its first `pwd-value`.
bool LeavesPasswordValue(const pugi::xml_document& doc, const std::vector<pugi::xml_node>& refs) {
  // Counts how often each reference will have its turn, then marks that many of its `pwd-value`
  // children as handled. A reference listed twice with three such children has two handled, and
  // the third makes the answer true. So does a `pwd-value` anywhere outside the references.
  std::map<pugi::xml_node, size_t> times;
  for (auto r : refs) ++times[r];
  std::vector<pugi::xml_node> handled;
  for (const auto& [ref, count] : times) {
    size_t taken = 0;
    for (pugi::xml_node c = ref.child("pwd-value"); c && taken < count;
         c = c.next_sibling("pwd-value"), ++taken) {
      handled.push_back(c);
    }
  }
  bool left = false;
  Preorder(doc, [&](pugi::xml_node n) {
    if (IsNamed(n, "pwd-value") && std::find(handled.begin(), handled.end(), n) == handled.end()) left = true;
    // False only keeps the walk from going deeper, so after a find the remaining siblings are
    // still passed over, cheaply.
    return !left;
  });
  return left;
}

constexpr std::string_view kPasswordLeft =
    "password values are accepted only in the password references of the driver, subscriber and publisher "
    "options";

// At most one of the three is meaningful: `text` is the configuration to send only when there is
// neither an error nor a refusal, so callers test those first.
struct ShimOutcome {
  std::optional<ldapclient::Error> error;  // a failure of the handling (its text is the message)
  std::string refusal;                     // refused before anything was sent
  std::string text;
};

// The collapse, then the password references: named passwords set or cleared, their values taken out.
ShimOutcome StoreShimConfig(const std::string& objectDN, const std::string& serverDN,
                            const std::string& value, const auth::Session& session, EngineRights& rights) {
  // The collapse comes first, so that definitions copied in by the expansion are plain references
  // again and their content is not searched for passwords.
  auto collapsed = fixupGcvReferences(value);
  if (!collapsed) return {OwnError(collapsed.error()), "", ""};
  pugi::xml_document doc;
  if (auto fault = xml::Read(doc, *collapsed); !fault.empty()) return {OwnError(fault), "", ""};
  const auto refs = PasswordRefs(xml::Root(doc));
  // This must come before the loop, which sends each password to the engine as it goes; a refusal
  // found later would come after some were already changed.
  if (LeavesPasswordValue(doc, refs)) return {std::nullopt, std::string(kPasswordLeft), ""};
  for (auto ref : refs) {
    pugi::xml_node pwd = ref.child("pwd-value");
    // A reference that is listed again takes its next `pwd-value`, or is skipped when none is
    // left.
    if (!pwd) continue;
    const std::string name = PasswordRefName(ref);
    if (!name.empty()) {
      if (text::EqualFoldAscii(pwd.attribute("removePwd").value(), "true")) {
        if (auto err = clearNamedPassword(objectDN, serverDN, name, session, &rights)) {
          // When clearing, an error whose message contains -602 is passed over and the element is
          // still taken out; other errors end the handling.
          if (utils::ParseErrorToJson(&*err).Message.find("-602") == std::string::npos) return {err, "", ""};
        }
      } else if (const std::string password = xml::LeadingText(pwd); !password.empty()) {
        if (auto err = setNamedpassword(objectDN, serverDN, name, password, session, &rights)) {
          return {err, "", ""};
        }
      }
    }
    // Done even when the name or the password was empty and nothing was sent, so the password
    // element does not reach the stored text.
    ref.remove_child(pwd);
  }
  return {std::nullopt, "", xml::Write(doc)};
}

void LogRefusal(const auth::Session& session, const std::string& message) {
  logger::LogEventError("", driver::SessionFields(session, {{"errorMessage", message}}));
}

nlohmann::json ModifyRequestJson(const ldapclient::engine::ExtendedModifyRequest& r) {
  // Values stay out of the record: a shim configuration is long, and other attributes may be secret.
  nlohmann::json changes = nlohmann::json::array();
  for (const auto& c : r.Changes) {
    changes.push_back({{"operation", c.Operation}, {"type", c.Modification.Type}});
  }
  return {{"DN", r.DN}, {"ServerDN", r.ServerDN}, {"Changes", std::move(changes)}};
}

// --- the route ------------------------------------------------------------------------------------------

void GetServerSpecificAttr(frame::Caller& caller) {
  const std::string objectDN = driver::PathDN(caller);
  std::string serverDN;
  // Optional, to tell a missing key from an empty list: without "attrNames" the answer is 400,
  // while [] goes on to the read.
  std::optional<std::vector<std::string>> attrNames;
  auto ok = frame::DecodeBody(
      caller.request,
      {{"serverDN", &serverDN},
       frame::Field(
           "attrNames",
           [&attrNames](const nlohmann::json& v, frame::Keys) -> std::expected<void, json::DecodeError> {
             if (!v.is_array()) return std::unexpected(frame::WrongKind("attrNames", "list"));
             // Gathered in a local list first, so that a wrong item, as in ["a", 1], leaves
             // `attrNames` unset.
             std::vector<std::string> names;
             for (const auto& n : v) {
               if (!n.is_string()) return std::unexpected(frame::WrongKind("attrNames", "list of strings"));
               names.push_back(n.get<std::string>());
             }
             attrNames = std::move(names);
             return {};
           })});
  if (!ok) {
    logger::LogEventError("Decode error:" + ok.error().message, driver::SessionFields(caller.session));
    return frame::AnswerEmpty(caller.response, 400);
  }
  if (!attrNames || !IsServer(serverDN, caller.session)) {
    return frame::AnswerEmpty(caller.response, 400);
  }
  EngineRights rights(caller.ldap, caller.session);
  models::Rdn rdn;
  auto read = ReadServerSpecificAttrsOverride(objectDN, serverDN, *attrNames, caller.session, false, &rights);
  // An object without the requested attributes is no failure: `rdn` stays empty and the answer is
  // 200 with the DN alone. Other errors are answered as such.
  if (read) {
    rdn = std::move(*read);
  } else if (!ldapclient::IsErrorWithCode(&read.error(), ldapclient::LDAPResultNoSuchAttribute)) {
    return frame::AnswerError(caller, read.error());
  }
  // Set on both paths, so the answer names the object by the DN taken from the path, whatever the
  // read returned.
  rdn.dn = objectDN;
  if (auto shim = rdn.attributes.find(std::string(kShimConfigAttr)); shim != rdn.attributes.end()) {
    auto expanded = ExpandShimConfig(objectDN, serverDN, ServerSpecificText(rdn, kShimConfigAttr),
                                     caller.session, &rights);
    if (!expanded) return frame::AnswerError(caller, OwnError(expanded.error()));
    // The value is stored as JSON text and so needs its own quotes; base64 has no character that
    // JSON must escape. The text <a/> becomes "PGEvPg==", quotes included.
    shim->second = "\"" + utils::Base64Encode(*expanded) + "\"";
  }
  std::string out;
  json::Writer w(out);
  models::WriteJson(w, rdn);
  w.Finish();
  frame::AnswerJson(caller.response, 200, std::move(out));
}

void ModifyServerSpecificAttr(frame::Caller& caller) {
  // Declared before the wipe guard and so destroyed after it, which lets the guard still reach the
  // values. The guard in turn precedes the decoding, so it covers the early returns as well.
  ExtendedRdnPatchRequest body;
  // A shim configuration may come with passwords to store: the body is wiped once decoded, the decoded
  // values at the end.
  frame::WipeAtExit wipeValues([&body] {
    for (auto& m : body.modifications) frame::WipeStrings(m.Value);
  });
  if (!frame::DecodeBodyAndWipe(caller.request, Fields(body)))
    return frame::AnswerEmpty(caller.response, 400);
  EngineRights rights(caller.ldap, caller.session);
  auto [err, message] = GenericModify(caller.request.RouteVar("DN"), body.serverDN, body.modifications,
                                      caller.session, &rights);
  // The message is tested first because a failure in the shim handling returns both an error and a
  // message, and is then answered 400 with that text. An error alone, from the rights check or the
  // engine, goes through the table.
  if (!message.empty()) return frame::AnswerString(caller.response, 400, message);
  if (err) {
    logger::LogEventError(err->Text(), driver::SessionFields(caller.session));
    return frame::AnswerFromTable(caller.response, *err);
  }
  frame::AnswerEmpty(caller.response, 204);
}

}  // namespace

std::vector<frame::Field> Fields(ExtendedRdnPatchRequest& r) {
  return {{"serverDN", &r.serverDN},
          frame::Field("modifications",
                       [&r](const nlohmann::json& v, frame::Keys) -> std::expected<void, json::DecodeError> {
                         // Decoded into a local first, so a list that is refused leaves the
                         // record's modifications as they were.
                         auto mods = models::DecodeRdnPatchRequests(v);
                         if (!mods) return std::unexpected(mods.error());
                         r.modifications = std::move(*mods);
                         return {};
                       })};
}

std::expected<std::string, std::string> ExpandShimConfig(const std::string& driverDN,
                                                         const std::string& serverDN, const std::string& text,
                                                         const auth::Session& session, EngineRights* rights) {
  const std::string decoded = DecodeBase64Lenient(text);
  // Anything before the first '<' is dropped. A text without markup gives an empty result, not an
  // error.
  const size_t lt = decoded.find('<');
  if (lt == std::string::npos) return "";
  pugi::xml_document doc;
  if (auto fault = xml::Read(doc, std::string_view(decoded).substr(lt)); !fault.empty()) {
    return std::unexpected(fault);
  }
  std::vector<pugi::xml_node> refs;
  if (xml::Root(doc)) {
    Preorder(doc, [&](pugi::xml_node n) {
      // The walk stays out of a reference found, since replacing it removes its subtree and would
      // leave handles to nested references dangling.
      if (!IsNamed(n, "gcv-ref")) return true;
      refs.push_back(n);
      return false;
    });
  }
  if (refs.empty()) return xml::Write(doc);

  // The order of these calls is the order of precedence: the driver, its parent, the driver's
  // policies, the parent's policies. A name defined by both driver and parent takes the driver's
  // definition.
  std::vector<GCVDocument> docs;
  const std::string parentDN = GetParentDN(driverDN);
  AddDocument(docs, driverDN, serverDN, session, rights);
  AddDocument(docs, parentDN, serverDN, session, rights);
  AddPolicyDocuments(docs, driverDN, serverDN, session, rights);
  AddPolicyDocuments(docs, parentDN, serverDN, session, rights);

  for (auto ref : refs) {
    const std::string name = ref.attribute("name").value();
    const std::string param = ref.attribute("driver-param-name").value();
    pugi::xml_node found;
    for (auto& d : docs) {
      // Documents are parsed only as far as the search gets. When the driver's own document
      // defines every name, a later one that would not parse does no harm.
      if (!d.doc) {
        if (auto fault = ReadDocument(d); !fault.empty()) return std::unexpected(fault);
      }
      if (auto it = d.definitions.find(name); it != d.definitions.end()) {
        found = it->second;
        break;
      }
    }
    // A name that no document defines leaves its reference in the text unchanged.
    if (!found) continue;
    // A deep copy, since the definition belongs to another document and further references may
    // need it. It goes in before the reference, which marks the place and is removed next; `name`
    // and `param` were copied to strings above because its attributes go with it.
    pugi::xml_node copy = ref.parent().insert_copy_before(found, ref);
    ref.parent().remove_child(ref);
    auto set = [&copy](const char* attr, const std::string& value) {
      pugi::xml_attribute a = copy.attribute(attr);
      if (!a) a = copy.append_attribute(attr);
      a.set_value(value.c_str());
    };
    set("gcv-ref", name);
    set("gcv-driver-param-name", param);
    // Only the copy loses `hide`; the definition in its own document keeps it.
    copy.remove_attribute("hide");
  }
  return xml::Write(doc);
}

std::expected<std::string, std::string> fixupGcvReferences(std::string_view text) {
  pugi::xml_document doc;
  if (auto fault = xml::Read(doc, text); !fault.empty()) return std::unexpected(fault);
  std::vector<pugi::xml_node> copies;
  // The presence of the attribute marks a copy, even with an empty value. Nested copies are not
  // collected, because they go when the outer one is removed.
  Preorder(doc, [&](pugi::xml_node n) {
    if (!IsNamed(n, "definition") || !n.attribute("gcv-ref")) return true;
    copies.push_back(n);
    return false;
  });
  for (auto d : copies) {
    // A definition with gcv-ref="x" and gcv-driver-param-name="p" becomes a `gcv-ref` with
    // driver-param-name="p" and name="x". The rest of the copy is dropped, including edits made
    // inside it.
    pugi::xml_node ref = d.parent().insert_child_before("gcv-ref", d);
    const std::string param = d.attribute("gcv-driver-param-name").value();
    if (!param.empty()) ref.append_attribute("driver-param-name").set_value(param.c_str());
    ref.append_attribute("name").set_value(d.attribute("gcv-ref").value());
    d.parent().remove_child(d);
  }
  return xml::Write(doc);
}

std::pair<std::optional<ldapclient::Error>, std::string> GenericModify(
    std::string_view restDN, const std::string& serverDN, const std::vector<models::RdnPatchRequest>& mods,
    const auth::Session& session, EngineRights* rights) {
  std::optional<EngineRights> own;
  if (rights == nullptr) rights = &own.emplace(frame::Operations(), session);
  const std::string objectDN = utils::RestToTarnRdn(restDN);

  // Every value formed and every op checked first, so that a refusal leaves the engine untouched.
  struct Pending {
    unsigned operation;
    std::string type;
    std::vector<std::string> values;
  };
  std::vector<Pending> changes;
  for (const auto& m : mods) {
    // Skipped without an error. A list made up only of such paths still goes through the rights
    // check and the engine call, with no changes in it.
    if (PassedOver(m.Path)) continue;
    std::vector<std::string> values;
    // A null value leaves the list empty and is accepted with each operation; the shim handling
    // below then skips that change.
    if (!m.Value.is_null()) {
      auto formed = models::FormComplexAttributes(session.CacheKey(), m.Path, m.Value);
      if (!formed) {
        LogRefusal(session, formed.error());
        return {std::nullopt, formed.error()};
      }
      values = std::move(*formed);
    }
    unsigned operation;
    if (m.Op == "add") {
      operation = ldapclient::AddAttribute;
    } else if (m.Op == "delete") {
      operation = ldapclient::DeleteAttribute;
    } else if (m.Op == "replace") {
      operation = ldapclient::ReplaceAttribute;
    } else {
      LogRefusal(session, "operation is not valid");
      return {std::nullopt, "operation is not valid"};
    }
    changes.push_back({operation, m.Path, std::move(values)});
  }

  // Checked before the loop, because storing a shim configuration already changes named passwords.
  if (auto allowed = rights->RequireSupervisor(objectDN); !allowed) return {allowed.error(), ""};
  for (auto& c : changes) {
    if (!text::EqualFoldAscii(c.type, kShimConfigAttr) || c.operation == ldapclient::DeleteAttribute ||
        c.values.empty()) {
      continue;
    }
    // Only the first value is handled as the configuration, and the text that comes back, free of
    // passwords, replaces it.
    auto stored = StoreShimConfig(objectDN, serverDN, c.values.front(), session, *rights);
    if (!stored.refusal.empty()) {
      LogRefusal(session, stored.refusal);
      return {std::nullopt, stored.refusal};
    }
    if (stored.error) {
      // The text is taken before the error is moved out. Returning both makes the route answer
      // with this message.
      std::string message = stored.error->Text();
      return {std::move(stored.error), std::move(message)};
    }
    c.values.front() = std::move(stored.text);
  }

  // The engine request names the object with its tree at the end: in a tree called T1 the name
  // ends in ".T=T1".
  auto request = ldapclient::engine::NewExtendedModifyRequest(
      utils::RestToTarnSkarn(restDN) + ".T=" + session.TreeName, TarnToTarnSkarn(session.TreeName, serverDN),
      frame::SessionControls(session));
  // The changes keep the order of the request. Each has exactly one operation, so its moved-out
  // values are not used again by a later test.
  for (auto& c : changes) {
    if (c.operation == ldapclient::AddAttribute) request.Add(std::move(c.type), std::move(c.values));
    if (c.operation == ldapclient::DeleteAttribute) request.Delete(std::move(c.type), std::move(c.values));
    if (c.operation == ldapclient::ReplaceAttribute) request.Replace(std::move(c.type), std::move(c.values));
  }
  logger::LogEventInfo(
      "extended modify request",
      driver::SessionFields(session, {{"ExtendedModifyRequest", ModifyRequestJson(request)}}));
  if (auto err = ldapclient::engine::ExtendedModify(*session.Conn, request)) return {std::move(err), ""};
  return {std::nullopt, ""};
}

// Both methods share one path and the engine prologue; a request that matches neither entry is
// answered 400.
http::Handler ServerSpecificAttrsHandler() {
  return frame::Dispatch(
      {{"POST", "/serverSpecificAttrs", frame::WithSession(driver::kEngineRoute, GetServerSpecificAttr)},
       {"PATCH", "/serverSpecificAttrs", frame::WithSession(driver::kEngineRoute, ModifyServerSpecificAttr)}},
      400);
}

}  // namespace quellis::trell_extensions
