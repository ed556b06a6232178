/*
 * Answers questions about a tree's schema: which LDAP name a class has, which classes stand above
 * and below it, which attributes those classes bring, and which comparison operations suit an
 * attribute's syntax. The class questions work on the cached schema lists, found by the session's
 * cache key; getInfo resolves the name, walks the class tree and then turns the attribute links of
 * the walked classes into a sorted list without duplicates. The question about operations also
 * searches the directory for the syntax description. Results are copies, so a caller holds no
 * pointers into the cached lists.
 */
#include <algorithm>
#include <charconv>
#include <set>

#include "config/settings.hpp"
#include "handlers/entitlement/criteria.hpp"
#include "handlers/trell_extensions/tables.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldap/connections.hpp"
#include "schemacache/engine_schema.hpp"
#include "schemacache/syntax.hpp"
#include "utils/dn.hpp"

namespace quellis::entitlement {

namespace {

using schemacache::Attribute;
using schemacache::SchemaObjectClass;

// Names are compared exactly, letter case included.
bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}
// A list that is absent contains nothing.
bool Contains(const schemacache::TextList& list, std::string_view name) {
  return list && Contains(*list, name);
}

// Every occurrence of `what` taken out of `text`.
void RemoveAll(std::string& text, std::string_view what) {
  // An empty string is found at every position and erasing it changes nothing, so the loop below
  // would not end.
  if (what.empty()) return;
  // The search goes on from the place of the cut and does not step back, so a match formed across
  // the cut from earlier text stays: taking "ab" out of "aabb" leaves "ab".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
    text.erase(at, what.size());
}

int64_t DecimalOrZero(std::string_view text) {
  // from_chars accepts a minus but no plus, so one leading plus is dropped. In "+-5" it is kept,
  // which makes the parse fail and give 0.
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be a number in range: "12a", an empty text and an overflow all give 0.
  return ec == std::errc{} && end == text.data() + text.size() ? v : 0;
}

// The OID of a syntax description: its first word after "(".
std::string_view DescriptionOid(std::string_view description) {
  // Blanks and parentheses before the OID are skipped, so "( 1.2.3 DESC 'x' )" gives "1.2.3".
  size_t at = description.find_first_not_of(" (");
  if (at == std::string_view::npos) return {};
  description.remove_prefix(at);
  return description.substr(0, description.find_first_of(" )"));
}

// Returns a pointer into the given list, valid only while that list stays unchanged, or null. The
// first class bearing the name wins.
const SchemaObjectClass* ClassNamed(const std::vector<SchemaObjectClass>& classes, std::string_view name) {
  for (const auto& c : classes) {
    if (Contains(c.Name, name)) return &c;
  }
  return nullptr;
}

// One call's walk of the class tree. A class is expanded at most once as a type class and once for
// its subclasses, and emitted once: a "sup" cycle ends, and a schema whose classes all descend from
// one root is walked in linear time rather than once per path.
class ClassWalk {
 public:
  // Keeps a reference to the list and recognizes classes by their addresses in it, so the list
  // must outlive the walk and every class passed in must be an element of it.
  explicit ClassWalk(const std::vector<SchemaObjectClass>& classes) : classes_(classes) {}

  // Emits the class, then each superclass with everything below it, then its own subclasses. With
  // user below person below top, starting at person gives person, top, user. Siblings of the class
  // come in too, because each superclass is searched for its subclasses.
  void Build(const SchemaObjectClass& cls) {
    // Marked before the recursion, so a class that is reached again through its own superclasses
    // returns here.
    if (!built_.insert(&cls).second) return;
    Emit(cls);
    if (cls.Sup) {
      for (const auto& sup : *cls.Sup) {
        if (const auto* s = ClassNamed(classes_, sup)) Build(*s);
      }
    }
    Sub(cls);
  }

  void Sub(const SchemaObjectClass& cls) {
    // A class without a name cannot be the superior that another class refers to, so it has no
    // subclasses to look for.
    if (!cls.Name || cls.Name->empty() || !subbed_.insert(&cls).second) return;
    // Subclasses are recognized by the first name only; a superior given by another of its names
    // is not matched.
    const std::string& first = cls.Name->front();
    for (const auto& k : classes_) {
      if (!Contains(k.Sup, first)) continue;
      Emit(k);
      for (const auto& name : *k.Name) {
        if (const auto* c = ClassNamed(classes_, name)) Sub(*c);
      }
    }
  }

  // Moves the result out, so it is called once, after the walk.
  std::vector<SchemaObjectClass> Take() { return std::move(out_); }

 private:
  void Emit(const SchemaObjectClass& cls) {
    if (emitted_.insert(&cls).second) out_.push_back(cls);
  }

  const std::vector<SchemaObjectClass>& classes_;
  std::set<const SchemaObjectClass*> built_, subbed_, emitted_;
  std::vector<SchemaObjectClass> out_;
};

// Shared by both directions: build takes superclasses and subclasses, otherwise only the classes
// below are returned. Without a cached schema the result is empty in both cases.
std::vector<SchemaObjectClass> Walk(const auth::Session& session, const SchemaObjectClass& cls, bool build) {
  auto classes = schemacache::GlobalObjectClassesSchema(session.CacheKey());
  if (!classes) return {};
  // The walk keeps pointers into the cache's list: the given class is looked up there by its name.
  const SchemaObjectClass* start =
      cls.Name && !cls.Name->empty() ? ClassNamed(*classes, cls.Name->front()) : nullptr;
  ClassWalk walk(*classes);
  // A class the schema does not know has no relatives to walk: a build returns just the given
  // class, and a search for subclasses returns nothing.
  if (!start) {
    if (!build) return {};
    std::vector<SchemaObjectClass> out{cls};
    return out;
  }
  if (build) {
    walk.Build(*start);
  } else {
    // The starting class itself is not part of this result, unless a cycle leads back to it.
    walk.Sub(*start);
  }
  return walk.Take();
}

}  // namespace

// Tries the name map first and falls back on scanning the class list, where either the extension's
// name or an LDAP name may match. Nothing is returned when neither knows the class.
std::optional<std::string> ResolveClassName(std::string_view treeKey, std::string_view className) {
  auto names = schemacache::GlobalTarnToSkarnClassNameMap(treeKey);
  if (names && names->IsSet) {
    auto it = names->ClassNameMap.find(std::string(className));
    // An entry without any name counts as not found, and the scan below gets its turn.
    if (it != names->ClassNameMap.end() && !it->second.empty()) return it->second.front();
  }
  auto classes = schemacache::GlobalObjectClassesSchema(treeKey);
  if (!classes) return std::nullopt;
  for (const auto& c : *classes) {
    // A match without an LDAP name has nothing to return, so the scan goes on to later classes.
    if ((Contains(c.Extension.Name, className) || Contains(c.Name, className)) && c.Name &&
        !c.Name->empty()) {
      return c.Name->front();
    }
  }
  return std::nullopt;
}

// Goes from the attribute's syntax link to a number, from there to an OID, then to the description
// in the directory, and finally to the operations for the syntax number given in that description.
std::expected<std::vector<std::string>, ldapclient::Error> GetAttributeSyntaxOperations(
    const auth::Session& session, const schemacache::Attribute& attribute) {
  // Decoded first so that the plain tree name can match. The parts are then cut from the front:
  // for tree T1, "/T1/schema/syntaxes/15" becomes "/schema/syntaxes/15" and then "15".
  std::string syntax = utils::UrlPathDecode(attribute.Syntax);
  RemoveAll(syntax, config::InitPath);
  RemoveAll(syntax, "/" + session.TreeName);
  RemoveAll(syntax, "/schema/syntaxes/");
  const std::string oid = ldap::OidMap().Lookup(session.CacheKey(), DecimalOrZero(syntax)).value_or("");
  std::string description;
  if (!oid.empty()) {
    auto found =
        trell_extensions::LDAPSearchGeneric("cn=schema", 0, "(ldapSyntaxes=" + oid + ")", {}, session);
    if (!found) return std::unexpected(found.error());
    // A directory answers with the whole subschema entry: the description is the syntax value that
    // names the OID, not whatever value comes last.
    for (const auto& entry : found->Entries) {
      for (const auto& attr : entry.Attributes) {
        if (!std::ranges::equal(attr.Name, std::string_view("ldapSyntaxes"),
                                [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
          continue;
        }
        for (const auto& v : attr.Values) {
          // The first matching description is kept; later ones do not replace it.
          if (description.empty() && DescriptionOid(v) == oid) description = v;
        }
      }
    }
  }
  // An unknown number and an OID without a description both end here, with the same error.
  if (description.empty()) {
    return std::unexpected(trell_extensions::OwnError("no Such Object", ldapclient::LDAPResultNoSuchObject));
  }
  // Stays 0 when the description cannot be parsed or lacks the extension; a syntax without
  // operations of its own then gets the default ones.
  int64_t number = 0;
  if (auto parsed = schemacache::ParseSyntaxToJson(description, utils::LinkPrefix(session.TreeName))) {
    auto it = parsed->Extensions.find("X-SKARN_SYNTAX");
    if (it != parsed->Extensions.end()) number = DecimalOrZero(it->second);
  }
  auto operations = trell_extensions::OperationsOfSyntax(static_cast<int>(number));
  if (operations.empty()) return trell_extensions::ASDefaultOperations();
  return operations;
}

// An error does not reach the caller: if the schema, the attribute or its operations cannot be
// had, the default operations are returned.
std::vector<std::string> ObjectClassOperations(const auth::Session& session) {
  auto attributes = schemacache::GlobalAttributesSchema(session.CacheKey());
  if (attributes) {
    for (const auto& a : *attributes) {
      if (!Contains(a.Name, "objectClass")) continue;
      auto operations = GetAttributeSyntaxOperations(session, a);
      if (operations && !operations->empty()) return *operations;
      // Only the first attribute named objectClass is tried.
      break;
    }
  }
  return trell_extensions::ASDefaultOperations();
}

std::vector<SchemaObjectClass> buildTypeClasses(const auth::Session& session, const SchemaObjectClass& cls) {
  return Walk(session, cls, true);
}

std::vector<SchemaObjectClass> getSubClasses(const auth::Session& session, const SchemaObjectClass& cls) {
  return Walk(session, cls, false);
}

std::vector<Attribute> getInfo(std::string_view className, const auth::Session& session) {
  const auto ldapName = ResolveClassName(session.CacheKey(), className);
  if (!ldapName) return {};
  auto classes = schemacache::GlobalObjectClassesSchema(session.CacheKey());
  auto attributes = schemacache::GlobalAttributesSchema(session.CacheKey());
  if (!classes || !attributes) return {};
  const SchemaObjectClass* cls = ClassNamed(*classes, *ldapName);
  if (!cls) return {};
  // Covers the classes above and below as well, so the attributes offered are not only those of
  // the named class.
  const auto typeClasses = buildTypeClasses(session, *cls);

  std::vector<const Attribute*> must, may, naming;
  // Reduces each link to an attribute name and stores a pointer to the first attribute with that
  // name. One without an OID is left out, since the OID is what removes duplicates later; links
  // that match nothing are ignored.
  auto gather = [&](const schemacache::TextList& links, std::vector<const Attribute*>& into) {
    if (!links) return;
    for (const auto& link : *links) {
      const auto names = schemacache::TrimSchemaAttributesString({link});
      const std::string name = names.empty() ? std::string() : names.front();
      for (const auto& a : *attributes) {
        if (!Contains(a.Name, name)) continue;
        if (!a.Oid.empty()) into.push_back(&a);
        break;
      }
    }
  };
  for (const auto& c : typeClasses) {
    gather(c.Must, must);
    gather(c.May, may);
    gather(c.Extension.Naming, naming);
  }
  std::vector<Attribute> out;
  std::set<std::string> seen;
  for (const auto* list : {&must, &may, &naming}) {
    for (const auto* a : *list) {
      // An attribute that several classes or several lists name is copied once, at its first
      // appearance.
      if (seen.insert(a->Oid).second) out.push_back(*a);
    }
  }
  auto key = [](const Attribute& a) {
    std::string k = a.Name.empty() ? std::string() : a.Name.front();
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
  };
  // Sorted by the lower-cased first name. The sort is stable, so attributes with equal keys keep
  // the order mandatory, optional, naming.
  std::ranges::stable_sort(out, [&](const Attribute& a, const Attribute& b) { return key(a) < key(b); });
  return out;
}

}  // namespace quellis::entitlement
