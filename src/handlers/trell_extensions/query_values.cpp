/*
 * Takes a JSON request for attribute values, sends the engine one query command for each class and
 * attribute pair, one after the other, and gathers the results into one JSON answer. QueryValues
 * drives this: it decodes the body, demands supervisor rights on the driver before the first
 * command and has QueryDocument build the XML of each. A reply's text then passes through
 * CheckContentSuppressed, which hands answers of suppressed attributes to MaskSuppressedValues and
 * returns the others untouched. A failed command is recorded beside its attribute and the loop
 * goes on, so one answer can mix values and errors.
 */
#include "handlers/trell_extensions/query_values.hpp"

#include <pugixml.hpp>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/commands.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "handlers/trell_extensions/server_specific.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldap/connections.hpp"
#include "ldapclient/engine/driver_data.hpp"
#include "logger/logger.hpp"
#include "text/text.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::trell_extensions {

namespace {

struct QueryClassRequest {
  std::string className;
  std::vector<std::string> attrList;
};

struct QueryValuesRequest {
  int64_t timeout = 0;
  std::vector<QueryClassRequest> queryClasses;
  std::string associationId;
  std::string serverDN;
};

struct QueryAttrJsonResponse {
  std::string attrName;
  std::string attrValue;
  utils::SchemaError error;
};

struct QueryClassJsonResponse {
  std::string className;
  std::vector<QueryAttrJsonResponse> attrList;
};

// The query document escapes &, <, >, both quotes, TAB, LF and CR as references, so no request text
// can change its structure.
constexpr xmldoc::Escape kQueryEscapes[] = {{'&', "&amp;"},  {'<', "&lt;"},   {'>', "&gt;"},
                                            {'"', "&#34;"},  {'\'', "&#39;"}, {'\t', "&#x9;"},
                                            {'\n', "&#xA;"}, {'\r', "&#xD;"}};

void Escape(std::string& out, std::string_view text) { xmldoc::AppendEscaped(out, text, kQueryEscapes); }

// pugixml may hand over the document in several pieces, so each write appends and `out` is
// complete only after save returns.
struct StringSink : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// The "value" elements to mask below `root`: output/instance/attr[attr-name=name]/value, with output at
// any depth. The name is compared without regard to letter case: the engine may answer under another
// spelling than the client asked with. The walk follows the tree's links, not nested calls.
void CollectValues(pugi::xml_node root, std::string_view attrName, std::vector<pugi::xml_node>& found) {
  for (pugi::xml_node n = root.first_child(); n;) {
    if (n.type() == pugi::node_element && std::string_view(n.name()) == "output") {
      for (pugi::xml_node instance : n.children("instance")) {
        for (pugi::xml_node attr : instance.children("attr")) {
          if (!text::EqualFoldAscii(attr.attribute("attr-name").value(), attrName)) continue;
          for (pugi::xml_node value : attr.children("value")) found.push_back(value);
        }
      }
    }
    // Go down first, then to the next sibling, and otherwise climb until a node has one. For
    // <a><b/><c/></a> the order is a, b, c; the climb then reaches `root`, which ends the walk
    // before it can leave the subtree.
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n != root && !n.next_sibling()) n = n.parent();
    n = n == root ? pugi::xml_node() : n.next_sibling();
  }
}

nlohmann::json RequestJson(const ldapclient::engine::DriverCommandEventRequest& r) {
  return {{"DriverDN", r.DriverDN},
          {"Timeout", r.Timeout},
          {"Doc", r.Doc},
          {"ReqTypeOID", r.ReqTypeOID},
          {"ServerDN", r.ServerDN}};
}

std::string Answer(const std::vector<QueryClassJsonResponse>& classes) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("queryClasses");
  // Empty lists are written as null, not as []: a request without classes answers
  // {"queryClasses":null}, and a class without attributes has "attrList":null.
  if (classes.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : classes) {
      w.BeginObject().StringField("className", c.className).Key("attrList");
      if (c.attrList.empty()) {
        w.Null();
      } else {
        w.BeginArray();
        for (const auto& a : c.attrList) {
          w.BeginObject()
              .StringField("attrName", a.attrName)
              .StringField("attrValue", a.attrValue)
              .Key("error");
          utils::WriteJson(w, a.error);
          w.EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject().Finish();
  return out;
}

void QueryValues(frame::Caller& caller) {
  QueryValuesRequest body;
  // The decoder fills `body` through these pointers. The inner list names the fields of one class
  // element and is asked for with the element to fill.
  auto decoded = frame::DecodeBody(caller.request,
                                   {{"timeout", &body.timeout},
                                    frame::Field::List<QueryClassRequest>(
                                        "queryClasses", &body.queryClasses,
                                        [](QueryClassRequest& c) -> std::vector<frame::Field> {
                                          return {{"className", &c.className}, {"attrList", &c.attrList}};
                                        }),
                                    {"associationId", &body.associationId},
                                    {"serverDN", &body.serverDN}});
  if (!decoded) return frame::AnswerEmpty(caller.response, 400);
  const std::string driverDN = driver::PathDN(caller);
  const std::string serverDN = TarnToTarnSkarn(caller.session.TreeName, body.serverDN);
  EngineRights rights(caller.ldap, caller.session);
  bool allowed = false;
  std::vector<QueryClassJsonResponse> answer;
  answer.reserve(body.queryClasses.size());
  for (const auto& c : body.queryClasses) {
    QueryClassJsonResponse& out = answer.emplace_back();
    out.className = c.className;
    // Two classes with three attributes each make six commands. `attr` refers into a growing
    // vector, so it must not be used after the next emplace_back.
    for (const auto& name : c.attrList) {
      QueryAttrJsonResponse& attr = out.attrList.emplace_back();
      attr.attrName = name;
      if (!allowed) {
        // One check for the whole request, before its first query.
        if (auto ok = rights.RequireSupervisor(driverDN); !ok) return frame::AnswerError(caller, ok.error());
        allowed = true;
      }
      auto request = ldapclient::engine::NewDriverCommandEventRequest(
          driverDN, body.timeout, QueryDocument(c.className, body.associationId, name), kSubmitCommandOID,
          serverDN);
      // Logged before the command is sent, so the record holds the request even when the engine
      // gives no reply.
      logger::LogEventInfo(
          "submit command ldapRequest",
          driver::SessionFields(caller.session, {{"SubmitCommandRequest", RequestJson(request)}}));
      auto reply = ldapclient::engine::HandleDriverCommandEvent(caller.Conn(), request);
      if (!reply) {
        // The attribute keeps an empty value and carries the error instead; the HTTP status of the
        // answer stays 200.
        attr.error = utils::ParseErrorToJson(&reply.error());
        continue;
      }
      attr.attrValue = CheckContentSuppressed(caller.session.CacheKey(), name,
                                              *reply ? (*reply)->ResponseString : std::string());
    }
  }
  frame::AnswerJson(caller.response, 200, Answer(answer));
}

}  // namespace

std::string QueryDocument(std::string_view className, std::string_view associationId,
                          std::string_view attrName) {
  // Only the three request texts are escaped, not the fixed markup. An association a&b becomes
  // a&amp;b. Tabs and line ends need references too, because an XML reader turns raw ones inside
  // an attribute value into blanks and would query another name.
  std::string out = "<skarn dtdversion=\"2.0\"><input><query class-name=\"";
  Escape(out, className);
  out += "\" scope=\"entry\"><association>";
  Escape(out, associationId);
  out += "</association><read-attr attr-name=\"";
  Escape(out, attrName);
  out += "\"></read-attr></query></input></skarn>";
  return out;
}

std::string MaskSuppressedValues(std::string_view attrName, std::string_view text, bool* failedClosed) {
  auto closed = [failedClosed] {
    if (failedClosed) *failedClosed = true;
    return std::string(kSuppressed);
  };
  // The flag is cleared at the start, so a value left by an earlier call cannot be mistaken for
  // this one's result. It is set only where the whole text is replaced, which callers could not
  // tell from the returned text alone.
  if (failedClosed) *failedClosed = false;
  if (text.empty()) return "";
  // Whatever stands before the first "<" is dropped, so "xx<output>" is read from "<output>" on.
  // Text with no "<" cannot be searched for values and is withheld whole.
  const size_t first = text.find('<');
  if (first == std::string_view::npos) return closed();
  text.remove_prefix(first);
  pugi::xml_document doc;
  // Strict reading of the bytes as they are: no line-end or white-space conversion, blank text kept.
  const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_declaration |
                           pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype |
                           pugi::parse_ws_pcdata;
  // An answer that does not read whole is withheld: what came before its fault, masked and written
  // back closed, would read as the whole answer.
  if (xmldoc::ReadStrict(doc, text, options)) return closed();
  std::vector<pugi::xml_node> values;
  CollectValues(doc, attrName, values);
  // A document that reads well but lacks the expected value may hold the secret in another place,
  // for example in an attr outside any instance, so it is not passed on.
  if (values.empty()) return closed();
  for (pugi::xml_node value : values) {
    while (value.first_child()) value.remove_child(value.first_child());
    value.append_child(pugi::node_pcdata).set_value(std::string(kSuppressed).c_str());
  }
  // format_raw writes without indentation or added line breaks. format_no_declaration only keeps
  // pugixml from adding a declaration of its own; one that came with the answer was parsed into
  // the tree and is written back.
  StringSink sink;
  doc.save(sink, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(sink.out);
}

std::string CheckContentSuppressed(std::string_view treeKey, std::string_view attrName,
                                   std::string_view text) {
  // Other attributes are returned byte for byte without being parsed, so text that is not XML at
  // all reaches the client too.
  if (!IsContentSuppressed(treeKey, attrName)) return std::string(text);
  bool failedClosed = false;
  std::string masked = MaskSuppressedValues(attrName, text, &failedClosed);
  if (failedClosed) {
    // The answer's text stays out of the record: it may hold the very values that are suppressed.
    logger::LogEventError(
        "the answer of a suppressed attribute could not be masked and was withheld",
        {{"attrName", std::string(attrName)}, {"treeName", std::string(ldap::TreeNameOf(treeKey))}});
  }
  return masked;
}

http::Handler QueryValuesHandler() {
  return frame::Dispatch({{"POST", "/queryValues", frame::WithSession(driver::kEngineRoute, QueryValues)}},
                         400);
}

}  // namespace quellis::trell_extensions
