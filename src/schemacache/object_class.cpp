#include "schemacache/object_class.hpp"

#include "json/writer.hpp"
#include "schemacache/links.hpp"

namespace quellis::schemacache {
namespace {

// The white space of the token pattern: space, tab, line feed, form feed, carriage return.
bool IsTokenSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool IsKind(std::string_view token) {
  return token == "ABSTRACT" || token == "STRUCTURAL" || token == "AUXILIARY";
}

std::string RemoveAllQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\'') out.push_back(c);
  }
  return out;
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return s;
}

// The value of a keyword that starts at tokens[at]: a "(" ... ")" list or one token.
struct Value {
  std::vector<std::string_view> members;
  size_t next;  // where examination goes on
  bool isList;
  bool present;  // false when the keyword stood last
};

Value ReadValue(const std::vector<std::string>& tokens, size_t at) {
  if (at >= tokens.size()) return {{}, tokens.size(), false, false};
  if (tokens[at] != "(") return {{tokens[at]}, at + 1, false, true};
  Value v{{}, tokens.size(), true, true};
  for (size_t i = at + 1; i < tokens.size(); ++i) {
    if (tokens[i] == ")") {
      v.next = i + 1;
      return v;
    }
    v.members.push_back(tokens[i]);
  }
  return v;
}

std::vector<std::string> Links(const Value& v, std::string_view prefix, std::string_view kind,
                               bool dropDollar) {
  std::vector<std::string> out;
  for (std::string_view m : v.members) {
    if (dropDollar && m == "$") continue;
    out.push_back(SchemaLink(prefix, kind, m));
  }
  return out;
}

void JsonList(json::Writer& w, std::string_view key, const TextList& list) {
  w.Key(key);
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& v : *list) w.String(v);
  w.EndArray();
}

}  // namespace

std::vector<std::string> ObjectClassTokens(std::string_view text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsTokenSpace(c)) {
      ++i;
    } else if (c == '"' || c == '\'') {
      const size_t close = text.find(c, i + 1);
      if (close == std::string_view::npos) {
        ++i;  // an unpaired quote starts no token
      } else {
        tokens.emplace_back(text.substr(i, close - i + 1));
        i = close + 1;
      }
    } else {
      size_t end = i;
      while (end < text.size() && !IsTokenSpace(text[end]) && text[end] != '"' && text[end] != '\'') ++end;
      tokens.emplace_back(text.substr(i, end - i));
      i = end;
    }
  }
  return tokens;
}

SchemaObjectClass parseObjectClassToJson(std::string_view description, std::string_view linkPrefix) {
  while (!description.empty() && description.front() == '(') description.remove_prefix(1);
  while (!description.empty() && description.back() == ')') description.remove_suffix(1);
  const std::vector<std::string> tokens = ObjectClassTokens(description);

  SchemaObjectClass oc;
  if (tokens.empty()) return oc;
  oc.Oid = tokens[0];
  ObjectclassExtension& ext = oc.Extension;

  // Where a kind is expected (after NAME's or SUP's value), a kind keyword is taken and passed over;
  // any other token stays to be examined.
  auto takeKindAt = [&](size_t at) {
    if (at < tokens.size() && IsKind(tokens[at])) {
      oc.Kind = tokens[at];
      return at + 1;
    }
    return at;
  };

  size_t i = 0;
  while (i < tokens.size()) {
    const std::string& t = tokens[i];
    if (t == "NAME") {
      const Value v = ReadValue(tokens, i + 1);
      if (v.present) {
        std::vector<std::string> names;
        for (std::string_view m : v.members)
          names.push_back(SchemaLink(linkPrefix, ObjectClassesPath, RemoveAllQuotes(m)));
        oc.Name = std::move(names);
      }
      i = takeKindAt(v.next);
    } else if (t == "SUP") {
      const Value v = ReadValue(tokens, i + 1);
      if (v.present) oc.Sup = Links(v, linkPrefix, ObjectClassesPath, true);
      i = takeKindAt(v.next);
    } else if (t == "MUST" || t == "MAY") {
      const Value v = ReadValue(tokens, i + 1);
      if (v.present) (t == "MUST" ? oc.Must : oc.May) = Links(v, linkPrefix, AttributesPath, true);
      i = v.next;
    } else if (t == "X-SKARN_NAMING" || t == "X-SKARN_CONTAINMENT" || t == "X-SKARN_NAME" ||
               t == "X-SKARN_ACL_TEMPLATES") {
      const Value v = ReadValue(tokens, i + 1);
      if (v.present) {
        std::vector<std::string> members;
        for (std::string_view m : v.members) {
          const std::string_view bare = TrimQuotes(m);
          if (t == "X-SKARN_NAMING") {
            members.push_back(SchemaLink(linkPrefix, AttributesPath, bare));
          } else if (t == "X-SKARN_CONTAINMENT") {
            members.push_back(SchemaLink(linkPrefix, ObjectClassesPath, bare));
          } else {
            members.emplace_back(bare);
          }
        }
        if (t == "X-SKARN_NAMING") {
          ext.Naming = std::move(members);
        } else if (t == "X-SKARN_CONTAINMENT") {
          ext.Containment = std::move(members);
        } else if (t == "X-SKARN_NAME") {
          ext.Name = std::move(members);
        } else {
          std::vector<utils::ACLType> templates;
          for (const auto& m : members) templates.push_back(utils::ParseACL(m, linkPrefix));
          ext.AclTemplates = std::move(templates);
        }
      }
      i = v.next;
    } else if (t == "X-SKARN_NOT_CONTAINER" || t == "X-SKARN_NONREMOVABLE" ||
               t == "X-SKARN_SPARSE_OPERATIONAL" || t == "X-SKARN_SPARSE_REQUIRED" ||
               t == "X-SKARN_AMBIGUOUS_NAMING" || t == "X-SKARN_AMBIGUOUS_CONTAINMENT") {
      const std::string flag = (i + 1 < tokens.size() && tokens[i + 1] == "'1'") ? "1" : "0";
      if (t == "X-SKARN_NOT_CONTAINER") {
        ext.NotContainer = flag;
      } else if (t == "X-SKARN_NONREMOVABLE") {
        ext.NonRemovable = flag;
      } else if (t == "X-SKARN_SPARSE_OPERATIONAL") {
        ext.SparseOperational = flag;
      } else if (t == "X-SKARN_SPARSE_REQUIRED") {
        ext.SparseRequired = flag;
      } else if (t == "X-SKARN_AMBIGUOUS_NAMING") {
        ext.AmbiguousNaming = flag;
      } else {
        ext.AmbiguousContainment = flag;
      }
      ++i;  // the flag's value is examined next
    } else {
      if (IsKind(t)) oc.Kind = t;
      ++i;
    }
  }
  return oc;
}

std::string ObjectClassToJson(const SchemaObjectClass& oc) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  JsonList(w, "name", oc.Name);
  w.StringField("oid", oc.Oid);
  JsonList(w, "sup", oc.Sup);
  w.StringField("kind", oc.Kind);
  JsonList(w, "must", oc.Must);
  JsonList(w, "may", oc.May);
  const ObjectclassExtension& e = oc.Extension;
  w.Key("extensions").BeginObject();
  JsonList(w, "X-SKARN_NAMING", e.Naming);
  JsonList(w, "X-SKARN_CONTAINMENT", e.Containment);
  w.StringField("X-SKARN_NOT_CONTAINER", e.NotContainer);
  JsonList(w, "X-SKARN_NAME", e.Name);
  w.StringField("X-SKARN_NONREMOVABLE", e.NonRemovable);
  w.Key("X-SKARN_ACL_TEMPLATES");
  if (!e.AclTemplates) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& acl : *e.AclTemplates) utils::WriteJson(w, acl);
    w.EndArray();
  }
  w.StringField("X-SKARN_SPARSE_OPERATIONAL", e.SparseOperational);
  w.StringField("X-SKARN_SPARSE_REQUIRED", e.SparseRequired);
  w.StringField("X-SKARN_AMBIGUOUS_NAMING", e.AmbiguousNaming);
  w.StringField("X-SKARN_AMBIGUOUS_CONTAINMENT", e.AmbiguousContainment);
  w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace quellis::schemacache
