/*
 * Reads attribute values of one object on one server through the engine and masks the secret ones
 * before they enter the answer. The reader first drops the names the session may not read, splits
 * the rest by syntax into one shared request and single requests, and gathers the replies in one
 * map keyed by attribute name. Each name in that map then goes through IsContentSuppressed, which
 * looks in the schema caches of the session's tree, and only after that is the map turned into an
 * Rdn.
 */
#include "handlers/trell_extensions/server_specific.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "handlers/frame/frame.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/engine/driver_data.hpp"
#include "schemacache/engine_schema.hpp"
#include "schemacache/schema_cache.hpp"
#include "text/text.hpp"

namespace quellis::trell_extensions {

namespace {

namespace engine = ldapclient::engine;

using ValueMap = std::map<std::string, std::vector<std::string>>;

std::expected<std::vector<engine::ServerSpecificResponse>, ldapclient::Error> Ask(
    const auth::Session& session, const std::string& object, const std::string& server,
    const std::vector<std::string>& names, int64_t syntax) {
  auto request =
      engine::NewServerSpecificAttrRequestArr(object, server, 1, 0, static_cast<int64_t>(names.size()), names,
                                              syntax, std::string(kServerSpecificAttrOID));
  return engine::HandleServerSpecificAttrArr(*session.Conn, request);
}

// Only the JSON string "1" counts; a number 1 or a boolean true does not hide the attribute.
bool IsHiddenFlag(const schemacache::Attribute& a) {
  auto it = a.Extensions.find("X-SKARN_HIDDEN");
  return it != a.Extensions.end() && it->second.is_string() && it->second.get<std::string>() == "1";
}

// Names are compared as the directory compares attribute names, without regard to letter case: the
// client chooses the spelling, and a secret must not show under another one.
bool IsNativeName(const schemacache::Attribute& a, std::string_view name) {
  auto it = a.Extensions.find("X-SKARN_NAME");
  // The type is tested first because get_ref throws when the value is not a string.
  return it != a.Extensions.end() && it->second.is_string() &&
         text::EqualFoldAscii(it->second.get_ref<const std::string&>(), name);
}

bool HasName(const schemacache::Attribute& a, std::string_view name) {
  return std::any_of(a.Name.begin(), a.Name.end(),
                     [name](const std::string& n) { return text::EqualFoldAscii(n, name); });
}

// The LDAP names the native-name map gives for `name` in any letter case; none when it has no entry.
std::vector<std::string> MappedNames(const schemacache::NameMap& map, std::string_view name) {
  // The exact spelling is a direct lookup; the scan over the whole map runs only when that misses.
  if (auto it = map.find(std::string(name)); it != map.end()) return it->second;
  for (const auto& [native, ldapNames] : map) {
    if (text::EqualFoldAscii(native, name)) return ldapNames;
  }
  return {};
}

}  // namespace

bool IsContentSuppressed(std::string_view treeKey, std::string_view attributeName) {
  // These two names are decided before any cache is read, so they are masked whatever the schema
  // holds.
  if (text::EqualFoldAscii(attributeName, "Feldane:Login Configuration") ||
      text::EqualFoldAscii(attributeName, "Feldane:Login Secret")) {
    return true;
  }
  // The caches hand out records that are never changed once installed, so no lock is held here.
  const auto attributes = schemacache::GlobalAttributesSchema(treeKey);
  const auto nameMap = schemacache::GlobalTarnToSkarnAttrNameMap(treeKey);
  std::vector<std::string> ldapNames;
  if (nameMap->IsSet) {
    ldapNames = MappedNames(nameMap->AttrNameMap, attributeName);
  } else {
    for (const auto& a : *attributes) {
      if (IsNativeName(a, attributeName) || HasName(a, attributeName)) {
        ldapNames = a.Name;
        break;
      }
    }
  }
  // One native name can stand for several LDAP names, and one hidden attribute among them is
  // enough. The inner break ends the search at the first record carrying the name, then the next
  // name is tried.
  for (const auto& name : ldapNames) {
    for (const auto& a : *attributes) {
      if (!HasName(a, name)) continue;
      if (IsHiddenFlag(a)) return true;
      break;
    }
  }
  return false;
}

std::expected<models::Rdn, ldapclient::Error> ReadServerSpecificAttrsOverride(
    const std::string& objectDN, const std::string& serverDN, const std::vector<std::string>& attrNames,
    const auth::Session& session, bool allStream, EngineRights* rights) {
  // Declared at function level so that the check made here lives as long as the pointer to it is
  // used.
  std::optional<EngineRights> own;
  if (rights == nullptr) rights = &own.emplace(frame::Operations(), session);
  auto names = rights->Readable(objectDN, attrNames);
  if (!names) return std::unexpected(std::move(names.error()));

  const std::string object = TarnToTarnSkarn(session.TreeName, objectDN);
  const std::string server = TarnToTarnSkarn(session.TreeName, serverDN);
  std::vector<std::string> ordinary;
  std::vector<std::string> stream;
  const schemacache::SchemaTablesPtr tables = schemacache::GetSchemaTables(session.CacheKey());
  // With three readable names of which one is a stream attribute, two requests go out. With no
  // readable name both lists stay empty, nothing is asked and the answer holds just the dn.
  for (const auto& n : *names) {
    if (allStream || schemacache::SkarnSyntaxOf(tables.get(), n) == kStreamSyntax) {
      stream.push_back(n);
    } else {
      ordinary.push_back(n);
    }
  }

  ValueMap values;
  if (!ordinary.empty()) {
    auto pairs = Ask(session, object, server, ordinary, -1);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    // The engine sends one pair per value, so pairs with the same name add up to a multi-valued
    // attribute.
    for (auto& p : *pairs) values[p.AttrName].push_back(std::move(p.AttrValue));
  }
  for (const auto& n : stream) {
    auto pairs = Ask(session, object, server, {n}, kStreamSyntax);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    // Assigned, not appended: a stream attribute ends up with one value, the last one received.
    for (auto& p : *pairs) values[p.AttrName] = {std::move(p.AttrValue)};
  }
  for (auto& [name, list] : values) {
    // The whole list becomes one mask word, so the number of values does not show either.
    // Attributes without a value have no entry and get no mask.
    if (IsContentSuppressed(session.CacheKey(), name)) list = {std::string(kSuppressed)};
  }
  models::Rdn rdn = models::GetRdnJson(session.CacheKey(), values);
  rdn.dn = objectDN;
  return rdn;
}

}  // namespace quellis::trell_extensions
