#include "handlers/entitlement/query_cache.hpp"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "handlers/entitlement/entitlement.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "logger/logger.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::entitlement {

namespace {

using trell_extensions::OwnError;

// The cache's text form: the ampersand, the angle brackets and carriage returns escaped, nothing else.
constexpr xmldoc::Escape kCacheTextEscapes[] = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'\r', "&#xD;"}};

void AppendField(std::string& out, std::string_view name, std::string_view text) {
  out += "\t\t<";
  out += name;
  out += '>';
  xmldoc::AppendEscaped(out, text, kCacheTextEscapes);
  out += "</";
  out += name;
  out += ">\r\n";
}

TokenQueryResult TokenOf(const std::map<std::string, TokenQueryResult>& tokens, const std::string& key) {
  auto it = tokens.find(key);
  return it == tokens.end() ? TokenQueryResult{} : it->second;
}

// --- reading a cache document up to a fault --------------------------------------------------------

// The same reading options as the strict reader: declared encodings not acted on, fragments read so a
// tree survives text beside its root.
constexpr unsigned kCacheParseOptions = pugi::parse_full | pugi::parse_ws_pcdata | pugi::parse_fragment;

std::string NodeText(const pugi::xml_node& element) {
  std::string text;
  for (auto c = element.first_child(); c && (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata);
       c = c.next_sibling()) {
    text += c.value();
  }
  return text;
}

std::string ChildText(const pugi::xml_node& element, const char* name) {
  for (const auto& c : element.children()) {
    if (c.type() == pugi::node_element && std::string_view(c.name()) == name) return NodeText(c);
  }
  return {};
}

}  // namespace

std::string getParsedValue(std::string_view attributeValue, std::string_view attributeType,
                           xmldoc::Element instance) {
  if (attributeType == "src-dn") return std::string(instance.Attribute("src-dn").value_or(""));
  if (attributeType == "association") {
    auto association = instance.Child("association");
    return association ? association.Text() : std::string();
  }
  // The last attr of that name that has a value wins; an attr without a value is passed over.
  std::string text;
  for (const auto& attr : instance.Children("attr")) {
    if (attr.Attribute("attr-name").value_or("") != attributeValue) continue;
    if (auto value = attr.Child("value")) text = value.Text();
  }
  return text;
}

std::expected<std::vector<ExternalQueryValue>, ldapclient::Error> ReadQueryAnswer(
    const std::map<std::string, TokenQueryResult>& tokens, std::string_view answer,
    const std::string& entitlementDN) {
  auto doc = xmldoc::Document::Parse(answer);
  if (!doc) return std::unexpected(OwnError("invalid application query answer: " + doc.error()));
  // Without an output the driver gave no result at all: no reason to drop the values cached before.
  const auto outputs = xmldoc::FindAll(doc->Root(), "output");
  if (outputs.empty()) return std::unexpected(OwnError("invalid application query answer: no output"));
  std::vector<ExternalQueryValue> items;
  const auto instances = outputs.front().Children("instance");
  if (instances.empty()) {
    // Without values the status says whether the application answered or refused.
    auto status = outputs.front().Child("status");
    const std::string_view level = status ? status.Attribute("level").value_or("") : "";
    if (!level.empty() && level != "success") {
      const std::string reason = status.Text();
      return std::unexpected(
          OwnError(reason.empty() ? "SharedProfiles.Error.QueryAppFailed.NoReason " + entitlementDN
                                  : "SharedProfiles.Error.QueryAppFailed " + reason + " " + entitlementDN));
    }
    return items;
  }
  const TokenQueryResult name = TokenOf(tokens, "DisplayName");
  const TokenQueryResult description = TokenOf(tokens, "Description");
  const TokenQueryResult value = TokenOf(tokens, "Value");
  items.reserve(instances.size());
  for (const auto& instance : instances) {
    items.push_back({getParsedValue(name.AttributeValue, name.AttributeType, instance),
                     getParsedValue(description.AttributeValue, description.AttributeType, instance),
                     getParsedValue(value.AttributeValue, value.AttributeType, instance)});
  }
  return items;
}

std::string WriteQueryCache(const std::vector<ExternalQueryValue>& items) {
  if (items.empty()) return "<items></items>\r\n";
  std::string out = "<items>\r\n";
  for (const auto& item : items) {
    out += "\t<item>\r\n";
    AppendField(out, "item-display-name", item.name);
    AppendField(out, "item-description", item.description);
    AppendField(out, "item-value", item.uniqueID);
    out += "\t</item>\r\n";
  }
  out += "</items>\r\n";
  return out;
}

std::expected<std::string, ldapclient::Error> saveCachedQueryValue(
    const std::map<std::string, TokenQueryResult>& tokens, const std::string& entitlementDN,
    std::string_view answer, const auth::Session& session) {
  auto items = ReadQueryAnswer(tokens, answer, entitlementDN);
  if (!items) return std::unexpected(std::move(items.error()));
  std::string cache = WriteQueryCache(*items);
  // The values stand whether or not the cache takes them; a refused write costs only the next cached read.
  auto [err, schemaError] = trell_extensions::LDAPModifyGeneric(
      entitlementDN, {{"replace", std::string(kCacheAttr), StreamValue(session, kCacheAttr, cache)}},
      session);
  if (err || schemaError.Code != 0) {
    logger::LogEventError("Error while writing the query cache: " + (err ? err->Text() : schemaError.Message),
                          SessionFields(session, {{"entitlementDN", entitlementDN}}));
  }
  return cache;
}

std::expected<std::vector<ExternalQueryValue>, std::string> processQueryResults(std::string_view cache) {
  std::vector<ExternalQueryValue> values;
  if (cache.empty()) return values;
  pugi::xml_document doc;
  // A cache that does not read whole has no values to offer: the items before its fault would read as
  // every value there is.
  if (auto fault = xmldoc::ReadStrict(doc, cache, kCacheParseOptions)) {
    return std::unexpected(fault->message + " at offset " + std::to_string(fault->offset));
  }
  const pugi::xml_node root = doc.document_element();
  if (!root || std::string_view(root.name()) != "items") return values;
  for (const auto& item : root.children()) {
    if (item.type() != pugi::node_element || std::string_view(item.name()) != "item") continue;
    values.push_back({ChildText(item, "item-display-name"), ChildText(item, "item-description"),
                      ChildText(item, "item-value")});
  }
  return values;
}

}  // namespace quellis::entitlement
