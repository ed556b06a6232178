/*
 * Answers one POST route with the part of a driver's stored filter that concerns one directory
 * object, plus the driver's state on each server that gives one. The handler reads the filter text
 * over LDAP, parses it into plain structs, narrows the classes by the object's objectClass values
 * and the cached schema, and writes the rest as XML in Base64 inside a JSON answer. A filter that
 * does not read, or a missing right on the state, ends the request with an error. A failed
 * directory search or a failed state read for one server is only logged, and the answer is built
 * from what did arrive.
 */
#include "handlers/trell_extensions/object_inspector.hpp"

#include <algorithm>
#include <pugixml.hpp>
#include <unordered_set>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/server_config_xml.hpp"
#include "handlers/trell_extensions/server_specific.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "handlers/trell_extensions/vdt.hpp"
#include "ldap/request_json.hpp"
#include "schemacache/engine_schema.hpp"
#include "utils/base64.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::trell_extensions {

namespace {

// One constant serves the rights check, the read and the lookup in the result, so the three always
// mean the same attribute.
const std::string kState = "Velkor-State";

using config_xml::WithoutLineFeedsAndTabs;

// Line feeds and tabs go from what was read (texts and attribute values).
std::string OwnText(const pugi::xml_node& node) {
  // Only direct text and CDATA children count, joined in document order; text inside nested
  // elements is left out. For <a>x<b>y</b>z</a> the result is "xz".
  std::string text;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return WithoutLineFeedsAndTabs(text);
}

// pugixml gives an empty value for an attribute that is not there, so absent and empty become the
// same here, and both are written back as an empty value.
std::string AttributeOf(const pugi::xml_node& node, const char* name) {
  return WithoutLineFeedsAndTabs(node.attribute(name).value());
}

// Keeps only the attributes named here and the filter-attr children; other attributes and elements
// are dropped, so they do not come back when the filter is written.
FilterClass ReadClass(const pugi::xml_node& node) {
  FilterClass c;
  c.text = OwnText(node);
  c.className = AttributeOf(node, "class-name");
  c.publisher = AttributeOf(node, "publisher");
  c.publisherCreateHomedir = AttributeOf(node, "publisher-create-homedir");
  c.publisherTrackTemplateMember = AttributeOf(node, "publisher-track-template-member");
  c.subscriber = AttributeOf(node, "subscriber");
  for (const auto& a : node.children("filter-attr")) {
    // Filled by position: the values must follow the declaration order of FilterAttr, text first.
    // All members are strings, so two swapped values would still compile.
    c.attrs.push_back(FilterAttr{OwnText(a), AttributeOf(a, "attr-name"), AttributeOf(a, "publisher"),
                                 AttributeOf(a, "subscriber"), AttributeOf(a, "merge-authority"),
                                 AttributeOf(a, "publisher-optimize-modify"), AttributeOf(a, "hidden")});
  }
  return c;
}

// A carriage return is written as a reference because an XML reader would otherwise turn it into a
// line feed. Quotes, tabs and line feeds can stand in element text as they are.
constexpr xmldoc::Escape kFilterTextEscapes[] = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'\r', "&#xD;"}};
// Values stand between double quotes, so a quote must be escaped or it would end the value: a"b
// becomes a&quot;b. Tabs and line breaks become references because a reader normalizes bare ones
// to spaces.
constexpr xmldoc::Escape kFilterAttributeEscapes[] = {{'&', "&amp;"},  {'<', "&lt;"},   {'>', "&gt;"},
                                                      {'"', "&quot;"}, {'\n', "&#xA;"}, {'\r', "&#xD;"},
                                                      {'\t', "&#x9;"}};

void Escape(std::string& out, std::string_view text, bool attribute) {
  // The two tables differ in length and so in type; choosing between them with a conditional
  // expression would decay them to pointers and lose the length.
  if (attribute) {
    xmldoc::AppendEscaped(out, text, kFilterAttributeEscapes);
  } else {
    xmldoc::AppendEscaped(out, text, kFilterTextEscapes);
  }
}

// Starts with the separating space, so calls can follow the element name or each other directly.
// Only the value is escaped; the name goes out as given and must already be a valid XML name.
void Attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  Escape(out, value, true);
  out += '"';
}

// The object's classes: the values of the last attribute of the last entry.
std::expected<std::vector<std::string>, ldapclient::Error> ObjectClasses(const std::string& objectDN,
                                                                         const auth::Session& session) {
  auto [result, err] = session.Conn->Search(
      ldapclient::NewSearchRequest(objectDN, ldapclient::ScopeBaseObject, ldapclient::NeverDerefAliases,
                                   ldapclient::SearchBound::BaseRead(), 0, false, "(objectClass=*)",
                                   {"objectClass"}, frame::SessionControls(session)));
  if (err) return std::unexpected(std::move(*err));
  // An entry that comes back without attributes is not an error: the empty list leads to an empty
  // main class in GetFilterClasses.
  if (result.Entries.empty() || result.Entries.back().Attributes.empty()) return std::vector<std::string>{};
  return std::move(result.Entries.back().Attributes.back().Values);
}

// The values of the last attribute of the last entry of a base read; a failed read is logged and
// what arrived is used.
std::vector<std::string> ReadLastValues(const frame::Caller& caller, const std::string& dn,
                                        const std::string& filter, const std::string& attribute) {
  // Kept in a variable because the log record of a failed search needs the same request again.
  auto request = ldapclient::NewSearchRequest(dn, ldapclient::ScopeBaseObject, ldapclient::NeverDerefAliases,
                                              ldapclient::SearchBound::BaseRead(), 0, false, filter,
                                              {attribute}, caller.controls);
  auto [result, err] = caller.Conn().Search(request);
  if (err) {
    logger::LogEventError(
        "Error performing LDAP Search :" + err->Text(),
        driver::SessionFields(caller.session,
                              {{"request", logger::RawJson{ldap::SearchRequestJson(request)}}}));
  }
  // The caller cannot tell a failed read from a missing value, as both can end in an empty list;
  // the log record is the only sign of the failure.
  if (result.Entries.empty() || result.Entries.back().Attributes.empty()) return {};
  return std::move(result.Entries.back().Attributes.back().Values);
}

// Serves the log record of a failed class selection only; the client gets the XML of
// WriteDriverFilter instead.
nlohmann::json FilterJson(const Filter& f) {
  nlohmann::json classes = nlohmann::json::array();
  for (const auto& c : f.classes) {
    nlohmann::json attrs = nlohmann::json::array();
    for (const auto& a : c.attrs) {
      attrs.push_back({{"AttrName", a.attrName},
                       {"Publisher", a.publisher},
                       {"Subscriber", a.subscriber},
                       {"MergeAuthority", a.mergeAuthority},
                       {"PublisherOptimizeModify", a.publisherOptimizeModify},
                       {"Hidden", a.hidden},
                       {"Text", a.text}});
    }
    classes.push_back({{"ClassName", c.className},
                       {"Publisher", c.publisher},
                       {"PublisherCreateHomedir", c.publisherCreateHomedir},
                       {"PublisherTrackTemplateMember", c.publisherTrackTemplateMember},
                       {"Subscriber", c.subscriber},
                       {"Text", c.text},
                       {"FilterAttr", attrs}});
  }
  return {{"Text", f.text}, {"FilterClass", classes}};
}

void GetObjectInspectorDriverInfo(frame::Caller& caller) {
  const std::string driverDN = driver::PathDN(caller);
  std::string objectDN;
  auto decoded = frame::DecodeBody(caller.request, {{"objectDN", &objectDN}});
  // Both refusals come before the first directory search of this handler. An empty driver DN is
  // logged under the same text, with nothing after the colon when the body itself was fine.
  if (!decoded || driverDN.empty()) {
    logger::LogEventError("Decode error:" + (decoded ? std::string() : decoded.error().message),
                          driver::SessionFields(caller.session));
    return frame::AnswerEmpty(caller.response, 400);
  }
  const std::string setDN = GetParentDN(driverDN);

  // The search filter makes an entry of another class give no values, which is then treated like a
  // driver without a stored filter.
  auto filterText = ReadLastValues(caller, driverDN, "(objectClass=Velkor-Driver)", "Velkor-DriverFilter");
  // Only the first value counts. The conditional yields a temporary string that lives until the
  // end of this statement, which is enough because the parsed filter holds copies of its texts.
  auto read = ReadDriverFilter(filterText.empty() ? "" : filterText.front());
  // A stored filter that does not read is no filter without classes: showing the classes that read
  // before the fault, or none, would answer a filter that the driver does not have.
  if (!read) {
    return frame::AnswerError(
        caller, OwnError("The driver filter of " + driverDN + " does not read: " + read.error()));
  }
  const Filter document = std::move(*read);
  Filter shown;
  // For an empty text or another root element the object is not looked up at all, and `shown`
  // stays the empty filter.
  if (document.isFilter) {
    auto classes = GetFilterClasses(caller.session.CacheKey(), document, objectDN, caller.session);
    if (classes) {
      shown = std::move(*classes);
    } else {
      // The answer still goes out with status 200 and an empty filter, for example when the object
      // does not exist; the log record holds the filter as it was read.
      logger::LogEventError("error retrieving filter classes:" + classes.error().Text(),
                            driver::SessionFields(caller.session, {{"filterStruct", FilterJson(document)}}));
    }
  }

  // A state the session may not read is refused rather than left out, which would read as a driver
  // that does not run on that server.
  EngineRights rights(caller.ldap, caller.session);
  const auto servers = ReadLastValues(caller, setDN, "(objectClass=*)", "Velkor-ServerList");
  // The right is asked for once, before the loop, and only if there is a server to read from; a
  // driver set without servers needs no right on the state.
  if (!servers.empty()) {
    if (auto ok = driver::RequireRead(rights, driverDN, kState); !ok) {
      return frame::AnswerError(caller, ok.error());
    }
  }
  std::vector<std::pair<std::string, std::string>> states;
  for (const auto& server : servers) {
    auto values = ReadServerSpecificAttrsOverride(driverDN, server, {kState}, caller.session, false, &rights);
    if (!values) {
      logger::LogEventError(
          "Error while reading server specific attributes: " + values.error().Text(),
          driver::SessionFields(
              caller.session, {{"request ", nlohmann::json{{"serverDN", server}, {"attrNames", {kState}}}}}));
      // One failing server drops only its own entry: with two servers and the second failing, the
      // array holds the first alone.
      continue;
    }
    auto it = values->attributes.find(kState);
    // A server that answers without the attribute is left out as well, with no log record.
    if (it != values->attributes.end()) states.emplace_back(server, ValueText(it->second));
  }

  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.StringField("driverFilter", utils::Base64Encode(WriteDriverFilter(shown)));
  w.StringField("driverDN", driverDN);
  w.StringField("driverSetDN", setDN);
  w.Key("ServerSpecificDriverState");
  // Null stands for no known state, whether the set has no servers or none of them gave a value;
  // an empty array is never written.
  if (states.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& [server, state] : states) {
      w.BeginObject().StringField("serverDN", server).StringField("driverState", state).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  w.Finish();
  frame::AnswerJson(caller.response, 200, std::move(out));
}

}  // namespace

std::expected<Filter, std::string> ReadDriverFilter(std::string_view text) {
  Filter filter;
  // A driver without a stored filter arrives here as an empty text and must not be reported as a
  // malformed one, so it never reaches the strict reader.
  if (text.empty()) return filter;
  pugi::xml_document doc;
  // Read byte for byte like every other document (a declared encoding is not converted, or a class name
  // would no longer match the schema's); attribute values as written, so that line feeds and tabs can
  // be taken out of them as out of the texts.
  if (auto fault = xmldoc::ReadStrict(doc, text, pugi::parse_default & ~pugi::parse_wconv_attribute)) {
    return std::unexpected(fault->message + " at offset " + std::to_string(fault->offset));
  }
  const pugi::xml_node root = doc.document_element();
  // The comparison is exact, including case. Since isFilter is set after it, a filter without any
  // classes still counts as a filter, unlike another root element.
  if (std::string_view(root.name()) != "filter") return filter;
  filter.isFilter = true;
  filter.text = OwnText(root);
  for (const auto& node : root.children("filter-class")) filter.classes.push_back(ReadClass(node));
  return filter;
}

// The text directly under the root is read but not written, so <filter>root text</filter> comes
// out as <filter></filter>.
std::string WriteDriverFilter(const Filter& filter) {
  std::string out = "<filter>";
  for (const auto& c : filter.classes) {
    out += "<filter-class";
    Attr(out, "class-name", c.className);
    Attr(out, "publisher", c.publisher);
    Attr(out, "publisher-create-homedir", c.publisherCreateHomedir);
    Attr(out, "publisher-track-template-member", c.publisherTrackTemplateMember);
    Attr(out, "subscriber", c.subscriber);
    out += '>';
    // The text goes before all filter-attr elements wherever it stood in the source, because
    // reading joined its pieces into one string.
    Escape(out, c.text, false);
    for (const auto& a : c.attrs) {
      out += "<filter-attr";
      Attr(out, "attr-name", a.attrName);
      Attr(out, "publisher", a.publisher);
      Attr(out, "subscriber", a.subscriber);
      Attr(out, "merge-authority", a.mergeAuthority);
      Attr(out, "publisher-optimize-modify", a.publisherOptimizeModify);
      Attr(out, "hidden", a.hidden);
      out += '>';
      Escape(out, a.text, false);
      out += "</filter-attr>";
    }
    out += "</filter-class>";
  }
  out += "</filter>";
  return out;
}

// Works on its own copy, so the filter passed to GetFilterClasses stays as read. The flag is only
// ever raised: a stored "false" on a suppressed attribute becomes "true", while a value on any
// other attribute is kept as it is.
FilterClass HideSuppressedAttributes(std::string_view treeKey, FilterClass filterClass) {
  for (auto& a : filterClass.attrs) {
    if (IsContentSuppressed(treeKey, a.attrName)) a.hidden = "true";
  }
  return filterClass;
}

std::expected<Filter, ldapclient::Error> GetFilterClasses(std::string_view treeKey, const Filter& filter,
                                                          const std::string& objectDN,
                                                          const auth::Session& session) {
  auto objectClasses = ObjectClasses(objectDN, session);
  if (!objectClasses) return std::unexpected(std::move(objectClasses.error()));
  // The caches hand out records that are never changed once installed: no lock is held while they
  // are used.
  const auto classList = schemacache::GlobalObjectClassesSchema(treeKey);
  const auto classNames = schemacache::GlobalTarnToSkarnClassNameMap(treeKey);
  const auto auxSet = schemacache::GlobalAuxClassSet(treeKey);
  std::unordered_set<std::string> auxiliary;
  // Without a ready set of auxiliary classes the set is built from the class list, under every
  // name that a class of that kind carries.
  if (auxSet->IsSet) {
    auxiliary = auxSet->AuxClassSet;
  } else {
    for (const auto& oc : *classList) {
      if (oc.Kind == "AUXILIARY" && oc.Name) auxiliary.insert(oc.Name->begin(), oc.Name->end());
    }
  }
  const auto& classes = *objectClasses;
  // The main class is the first value, or the second if the first is exactly "Top". So Top,
  // inetOrgPerson, person gives inetOrgPerson; person, Top gives person; Top alone stays Top. The
  // choice depends on the order in which the server returns the values.
  std::string mainClass = classes.empty() ? "" : classes.front();
  if (mainClass == "Top" && classes.size() > 1) mainClass = classes[1];

  // Turns a class name of the filter into its LDAP names; an unknown name gives none, and its
  // filter class is then dropped.
  auto ldapNames = [&](const std::string& className) -> std::vector<std::string> {
    if (classNames->IsSet) {
      auto it = classNames->ClassNameMap.find(className);
      return it == classNames->ClassNameMap.end() ? std::vector<std::string>{} : it->second;
    }
    // Fallback while the name map is not set: the first class that carries the name, natively or
    // as an LDAP name, supplies all its LDAP names.
    for (const auto& oc : *classList) {
      const auto& native = oc.Extension.Name;
      const bool byNative = native && std::find(native->begin(), native->end(), className) != native->end();
      const bool byName = oc.Name && std::find(oc.Name->begin(), oc.Name->end(), className) != oc.Name->end();
      if (byNative || byName) return oc.Name.value_or(std::vector<std::string>{});
    }
    return {};
  };

  Filter out;
  out.isFilter = true;
  for (const auto& c : filter.classes) {
    bool retained = false;
    // With several LDAP names the last one decides.
    for (const auto& name : ldapNames(c.className)) {
      // An auxiliary class is not part of the main class's chain, so it has to be listed on the
      // object itself, spelled the same. Any other class is tested against the main class through
      // the schema.
      retained = auxiliary.contains(name)
                     ? std::find(classes.begin(), classes.end(), name) != classes.end()
                     : schemacache::IsOfClass(treeKey, mainClass, name, true, *classList);
    }
    if (retained) out.classes.push_back(HideSuppressedAttributes(treeKey, c));
  }
  return out;
}

// The 400 is the answer for a method or path that the table does not hold.
http::Handler ObjectInspectorHandler() {
  return frame::Dispatch({{"POST", "/objectInspectorDriverInfo",
                           frame::WithSession(driver::kEngineRoute, GetObjectInspectorDriverInfo)}},
                         400);
}

}  // namespace quellis::trell_extensions
