/*
 * Converts selection criteria between three forms: the rows and groups a console edits, the XML in
 * which they are stored, and the LDAP filter and member query URL that apply them. A filter is
 * built from the inside out, each row first, then its group, then all groups, with attribute and
 * class names resolved through the session's cached schema. Writing XML strips the "U::" prefix
 * from an operation and reading puts it back on the presence tests, so the two must change
 * together. Building a URL escapes base and filter separately; reading one recovers the base and
 * scope but not the filter.
 */
#include "handlers/entitlement/criteria.hpp"

#include <algorithm>

#include "handlers/trell_extensions/tables.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "schemacache/engine_schema.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::entitlement {

namespace {

// Marks an operation that takes no value. It exists in the rows only and is removed from the
// stored XML.
constexpr std::string_view kUnset = "U::";

// The cast matters: the character functions of the C library are undefined for a negative char,
// which a byte above 0x7F can be.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsKeyChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '-'; }

// An attribute description of RFC 4512: a descriptor (a letter, then letters, digits and hyphens) or a
// numeric OID, each optionally followed by ";" options of key characters.
bool IsAttributeDescription(std::string_view text) {
  const size_t semicolon = text.find(';');
  const std::string_view type = text.substr(0, semicolon);
  if (type.empty()) return false;
  if (IsAlpha(type.front())) {
    if (!std::ranges::all_of(type, IsKeyChar)) return false;
  } else {
    // number *( "." number ), a number without leading zeros
    size_t start = 0;
    while (true) {
      size_t end = type.find('.', start);
      // With no further dot the count is npos, which takes the rest of the text as the last
      // number. A trailing dot leaves an empty number and fails the test below.
      const std::string_view number = type.substr(start, end == std::string_view::npos ? end : end - start);
      if (number.empty() || !std::ranges::all_of(number, IsDigit) ||
          (number.size() > 1 && number[0] == '0')) {
        return false;
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  if (semicolon == std::string_view::npos) return true;
  std::string_view options = text.substr(semicolon + 1);
  while (true) {
    const size_t next = options.find(';');
    const std::string_view option = options.substr(0, next);
    // An empty option covers both a trailing semicolon and two in a row.
    if (option.empty() || !std::ranges::all_of(option, IsKeyChar)) return false;
    if (next == std::string_view::npos) return true;
    options.remove_prefix(next + 1);
  }
}

// An assertion value in the escapes of RFC 4515: "(", ")" and NUL as \XX, a "\" that does not start
// an \XX escape as \5c, "*" as \2a unless the row's filter is an equality match, where it stays the
// wildcard the console offers.
std::string EscapeValue(std::string_view value, bool keepWildcard) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  auto escaped = [&](unsigned char c) {
    out += '\\';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  };
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '(' || c == ')' || c == '\0' || (c == '*' && !keepWildcard)) {
      escaped(static_cast<unsigned char>(c));
    } else if (c == '\\') {
      if (i + 2 < value.size() && IsHex(value[i + 1]) && IsHex(value[i + 2])) {
        // Only the backslash is copied here; the two hex digits after it pass through as plain
        // characters in the next rounds.
        out += c;
      } else {
        escaped('\\');
      }
    } else {
      out += c;
    }
  }
  return out;
}

// Maps row operations and the "and" and "or" that join rows or groups to filter symbols in one
// table. An unknown key gives an empty view.
std::string_view Operator(std::string_view key) {
  if (key == "AS.Op.isEqual" || key == "AS.Op.is") return "=";
  if (key == "AS.Op.isBefore" || key == "AS.Op.isLessEqual") return "<=";
  if (key == "AS.Op.isAfter" || key == "AS.Op.isGreaterEqual") return ">=";
  if (key == "AS.Op.isNear") return "~=";
  if (key == "AS.Op.isPresent" || key == "U::AS.Op.isPresent") return "=*";
  if (key == "and") return "&";
  if (key == "or") return "|";
  return {};
}

// These operations have no symbol in Operator because LDAP negates by wrapping: the row becomes
// "(!(cn=x))". They have to be tested for before Operator is asked.
bool IsNegation(std::string_view key) {
  return key == "AS.Op.isNot" || key == "AS.Op.isNotEqual" || key == "AS.Op.isNotPresent" ||
         key == "U::AS.Op.isNotPresent";
}

// The first attribute definition whose directory-native name is `name` or whose names hold it.
const schemacache::Attribute* FindAttribute(const std::vector<schemacache::Attribute>& attributes,
                                            std::string_view name) {
  for (const auto& a : attributes) {
    auto native = a.Extensions.find("X-SKARN_NAME");
    if (native != a.Extensions.end() && native->second.is_string() &&
        native->second.get_ref<const std::string&>() == name) {
      return &a;
    }
    if (std::ranges::find(a.Name, name) != a.Name.end()) return &a;
  }
  return nullptr;
}

std::string Trim(std::string text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A missing child and an empty one both read as an empty string, so callers cannot tell them
// apart.
std::string TextOf(const xmldoc::Element& parent, std::string_view name) {
  const auto e = parent.Child(name);
  return e ? Trim(e.Text()) : std::string();
}

// The document keeps its texts as C strings: a NUL would cut the text short, so it goes in as the
// replacement character the writer gives every other character outside XML.
std::string WithoutNul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

// The row is filled by position: attribute, operation, value, row operation, list of operations.
// "Object Class" is a directory-native name that the schema lookup has to translate before it can
// stand in a filter.
SPCriteriaRow DefaultRow(std::vector<std::string> operations) {
  return {"Object Class", "AS.Op.isEqual", "User", "and", std::move(operations)};
}

// "%", "?", space and every byte outside printable ASCII as %XX (RFC 4516), so that neither a base nor
// a filter can end its URL field early.
std::string UrlEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c == '?' || c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// The result is not scanned again, so "%2541" becomes "%41" and not "A". A percent sign without
// two hex digits after it stays as it is.
std::string UrlUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// One group with one row that matches objects of class User. This is also what a reader of empty
// or groupless criteria gets.
SPSelectionCriteria DefaultSelectionCriteria(const auth::Session& session) {
  SPSelectionCriteria c;
  c.types = "User";
  c.groups = std::vector<SPCriteriaGroup>{{{DefaultRow(ObjectClassOperations(session))}, "or"}};
  return c;
}

// Names are resolved first and checked afterwards: the native "Object Class" holds a space and
// would fail the check, but passes once the schema has turned it into an LDAP name.
std::expected<std::string, ldapclient::Error> getLDAPFilterFromSPRow(const auth::Session& session,
                                                                     const SPCriteriaRow& row) {
  const std::string& op = row.operation;
  // A presence test ignores the row's value and uses "*" in its place.
  const bool presence = op == "AS.Op.isPresent" || op == "AS.Op.isNotPresent" || op.starts_with(kUnset);
  std::string value = presence ? "*" : row.value;
  std::string attribute = row.attribute;
  // Without a cached schema, or without a match in it, the attribute stays as given and has to
  // pass the check below on its own.
  if (auto attributes = schemacache::GlobalAttributesSchema(session.CacheKey())) {
    const auto* found = FindAttribute(*attributes, attribute);
    if (found && !found->Name.empty()) attribute = found->Name.front();
  }
  // Comes after the attribute lookup, so a native attribute name that maps to objectClass gets its
  // class name resolved too. A class that does not resolve keeps the text given.
  if (attribute == "objectClass" && !presence) {
    if (auto resolved = ResolveClassName(session.CacheKey(), value)) value = *resolved;
  }
  // The value is escaped but the attribute is not, so this check is what keeps a parenthesis in
  // the attribute from changing the filter's structure.
  if (!IsAttributeDescription(attribute)) {
    return std::unexpected(trell_extensions::OwnError("invalid attribute in selection criteria"));
  }
  if (IsNegation(op)) return "(!(" + attribute + "=" + (presence ? value : EscapeValue(value, true)) + "))";
  if (op == "AS.Op.isPresent" || op == "U::AS.Op.isPresent") return "(" + attribute + "=*)";
  const std::string_view oper = Operator(op);
  // Only "=" keeps the wildcard: "a*" gives "(cn=a*)" for isEqual, but "(cn<=a\2a)" for
  // isLessEqual.
  return "(" + attribute + std::string(oper) + EscapeValue(value, oper == "=") + ")";
}

// The first row's operation joins all rows; those of later rows are not used. Rows cn=a and sn=b
// with "and" on the first give "(&(cn=a)(sn=b))". A single row needs no joining, and a group
// without rows yields an empty string that adds nothing to an outer filter.
std::expected<std::string, ldapclient::Error> getLDAPFilterFromSPGroup(const std::vector<SPCriteriaRow>& rows,
                                                                       const auth::Session& session) {
  if (rows.empty()) return std::string();
  if (rows.size() == 1) return getLDAPFilterFromSPRow(session, rows.front());
  std::string out = "(" + std::string(Operator(rows.front().rowOperation));
  for (const auto& row : rows) {
    auto f = getLDAPFilterFromSPRow(session, row);
    if (!f) return f;
    out += *f;
  }
  return out + ")";
}

// The types count only when there are no groups. A class that cannot be resolved then yields an
// empty filter and no error, so callers have to handle an empty result. With several groups, the
// first group's operation joins them all.
std::expected<std::string, ldapclient::Error> getLDAPFilterFromSelectionCriteria(
    const auth::Session& session, std::string_view types,
    const std::optional<std::vector<SPCriteriaGroup>>& groups) {
  if (!groups || groups->empty()) {
    if (types.empty()) return std::string("(objectClass=inetOrgPerson)");
    auto resolved = ResolveClassName(session.CacheKey(), types);
    if (!resolved) return std::string();
    return "(objectClass=" + EscapeValue(*resolved, false) + ")";
  }
  if (groups->size() == 1) return getLDAPFilterFromSPGroup(groups->front().rows, session);
  std::string out = "(" + std::string(Operator(groups->front().groupOperation));
  for (const auto& group : *groups) {
    auto f = getLDAPFilterFromSPGroup(group.rows, session);
    if (!f) return f;
    out += *f;
  }
  return out + ")";
}

// The element names and their nesting are what parseSPFilterToCriteria looks for. Absent groups
// leave just the types element, which reads back as the default criteria. The operations list is
// not stored, as the reader derives it from the schema.
std::string constructSPFilterXMLFromSelectionCriteria(
    std::string_view types, const std::optional<std::vector<SPCriteriaGroup>>& groups) {
  auto doc = xmldoc::Document::Create("selection-criterion");
  auto root = doc.Root();
  root.AppendChild("types").SetText(WithoutNul(types));
  if (groups) {
    for (const auto& group : *groups) {
      auto g = root.AppendChild("group");
      for (const auto& row : group.rows) {
        auto r = g.AppendChild("row");
        r.AppendChild("attribute").SetText(WithoutNul(row.attribute));
        std::string_view operation = row.operation;
        // "U::AS.Op.isPresent" is stored as "AS.Op.isPresent".
        if (operation.starts_with(kUnset)) operation.remove_prefix(kUnset.size());
        r.AppendChild("operation").SetText(WithoutNul(operation));
        r.AppendChild("value").SetText(WithoutNul(row.value));
        r.AppendChild("row-op").SetText(WithoutNul(row.rowOperation));
      }
      g.AppendChild("group-op").SetText(WithoutNul(group.groupOperation));
    }
  }
  return doc.Write(xmldoc::Profile::Indented);
}

// Empty text, a document without the criteria element and criteria without groups all give the
// defaults. An error is returned only for XML that does not parse.
std::expected<SPSelectionCriteria, std::string> parseSPFilterToCriteria(std::string_view xml,
                                                                        const auth::Session& session) {
  if (xml.empty()) return DefaultSelectionCriteria(session);
  // Stored criteria that do not read are not the default criteria: shown as such, the next save
  // would store the defaults over them.
  auto doc = xmldoc::Document::Parse(xml);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const auto found = xmldoc::FindAll(doc->Root(), "selection-criterion");
  if (found.empty()) return DefaultSelectionCriteria(session);
  const auto& root = found.front();
  const auto groupElements = root.Children("group");
  if (groupElements.empty()) return DefaultSelectionCriteria(session);

  auto attributes = schemacache::GlobalAttributesSchema(session.CacheKey());
  // Falls back to the default operations when the schema is not cached, does not know the
  // attribute, or offers no operations for its syntax, so each row still gets a list.
  auto operationsOf = [&](std::string_view attribute) {
    const auto* a = attributes ? FindAttribute(*attributes, attribute) : nullptr;
    if (a) {
      auto operations = GetAttributeSyntaxOperations(session, *a);
      if (operations && !operations->empty()) return *operations;
    }
    return trell_extensions::ASDefaultOperations();
  };
  SPSelectionCriteria out;
  out.types = TextOf(root, "types");
  // Groups are optional, so the vector has to be created before the loop can add to it.
  out.groups.emplace();
  for (const auto& g : groupElements) {
    SPCriteriaGroup group;
    const auto rows = g.Children("row");
    // Only a lone group is given a default row. Among several groups an empty one stays empty and
    // drops out of the filter.
    if (rows.empty() && groupElements.size() == 1)
      group.rows.push_back(DefaultRow(ObjectClassOperations(session)));
    for (const auto& r : rows) {
      SPCriteriaRow row;
      row.attribute = TextOf(r, "attribute");
      row.operation = TextOf(r, "operation");
      row.value = TextOf(r, "value");
      row.rowOperation = TextOf(r, "row-op");
      // Restores the prefix that was removed on writing. Other operations are taken as stored, so
      // one whose prefix was removed on writing does not regain it here.
      if (row.operation == "AS.Op.isPresent" || row.operation == "AS.Op.isNotPresent") {
        row.operation.insert(0, kUnset);
      }
      row.operationsList = operationsOf(row.attribute);
      group.rows.push_back(std::move(row));
    }
    group.groupOperation = TextOf(g, "group-op");
    out.groups->push_back(std::move(group));
  }
  return out;
}

std::expected<std::string, ldapclient::Error> constructMemberQueryURL(const auth::Session& session,
                                                                      const SPDynamicPageInfo& page) {
  auto filter = getLDAPFilterFromSelectionCriteria(session, page.selectionCriteria.types,
                                                   page.selectionCriteria.groups);
  if (!filter) return filter;
  // The tree itself has no distinguished name, so a search from the top is written as an empty
  // base; reading the URL turns it back into the tree name.
  const std::string base = page.searchBase == session.TreeName ? std::string() : UrlEscape(page.searchBase);
  const std::string scope = page.searchScope == 1 ? "one" : "sub";
  return "ldap:///" + base + "??" + scope + "?" + UrlEscape(*filter) + "?x-sparse";
}

MemberQuery parseLdapQueryFilter(std::string_view url, const auth::Session& session) {
  MemberQuery out;
  const size_t slashes = url.find("///");
  const size_t marks = url.find("??");
  if (slashes != std::string_view::npos && marks != std::string_view::npos) {
    // The test keeps the length from wrapping around when the question marks come before the end
    // of the slashes; the base then stays empty and becomes the tree name.
    if (marks >= slashes + 3) out.base = UrlUnescape(url.substr(slashes + 3, marks - slashes - 3));
    const std::string_view rest = url.substr(marks + 2);
    out.scope = std::string(rest.substr(0, rest.find('?')));
  }
  if (out.base.empty()) out.base = session.TreeName;
  if (out.scope.empty()) out.scope = "sub";
  return out;
}

// An empty word means the whole subtree here, as it does in parseLdapQueryFilter. An unknown word
// gives -1, which is no LDAP scope, so callers have to check for it.
int64_t ScopeFromWord(std::string_view word) {
  if (word == "base") return 0;
  if (word == "one") return 1;
  if (word == "sub" || word.empty()) return 2;
  return -1;
}

}  // namespace quellis::entitlement
