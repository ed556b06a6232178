#include "schemacache/dn_identity.hpp"

#include <algorithm>
#include <optional>

#include "ldapclient/conn.hpp"
#include "schemacache/description.hpp"
#include "schemacache/schema_cache.hpp"
#include "text/text.hpp"
#include "utils/dn.hpp"

namespace quellis::schemacache {

namespace {

// --- Attribute type descriptions ---------------------------------------------------------------------

struct Described {
  std::string oid, sup, equality;
  std::vector<std::string> names;
};

std::optional<Described> Describe(std::string_view description) {
  std::optional<Description> read = ReadDescription(description);
  if (!read) return std::nullopt;
  Described d;
  d.oid = text::AsciiLower(read->oid);
  for (const DescriptionField& field : read->fields) {
    if (field.keyword == "NAME") {
      for (const auto& name : field.values) d.names.push_back(text::AsciiLower(name));
    } else if (field.keyword == "SUP" && !field.list) {
      d.sup = text::AsciiLower(field.values.front());
    } else if (field.keyword == "EQUALITY" && !field.list) {
      d.equality = text::AsciiLower(field.values.front());
    }
  }
  return d;
}

// --- Values ------------------------------------------------------------------------------------------

// Blanks around a value do not count, and a run of blanks inside counts as one.
std::string FoldBlanks(std::string_view value) {
  size_t first = 0, last = value.size();
  while (first < last && value[first] == ' ') ++first;
  while (last > first && value[last - 1] == ' ') --last;
  std::string out;
  out.reserve(last - first);
  for (size_t k = first; k < last; ++k) {
    if (value[k] == ' ' && out.ends_with(' ')) continue;
    out.push_back(value[k]);
  }
  return out;
}

enum class Rule { Bytes, CaseIgnore, CaseExact, Numeric, Telephone, DistinguishedName, Integer, Descriptor };

Rule RuleOf(std::string_view equality) {
  static const std::unordered_map<std::string_view, Rule> kRules = {
      {"caseignorematch", Rule::CaseIgnore},
      {"2.5.13.2", Rule::CaseIgnore},
      {"caseignoreia5match", Rule::CaseIgnore},
      {"1.3.6.1.4.1.1466.109.114.2", Rule::CaseIgnore},
      {"caseignorelistmatch", Rule::CaseIgnore},
      {"2.5.13.11", Rule::CaseIgnore},
      {"caseexactmatch", Rule::CaseExact},
      {"2.5.13.5", Rule::CaseExact},
      {"caseexactia5match", Rule::CaseExact},
      {"1.3.6.1.4.1.1466.109.114.1", Rule::CaseExact},
      {"numericstringmatch", Rule::Numeric},
      {"2.5.13.8", Rule::Numeric},
      {"telephonenumbermatch", Rule::Telephone},
      {"2.5.13.20", Rule::Telephone},
      {"distinguishednamematch", Rule::DistinguishedName},
      {"2.5.13.1", Rule::DistinguishedName},
      {"integermatch", Rule::Integer},
      {"2.5.13.14", Rule::Integer},
      {"objectidentifiermatch", Rule::Descriptor},
      {"2.5.13.0", Rule::Descriptor},
  };
  auto it = kRules.find(equality);
  return it == kRules.end() ? Rule::Bytes : it->second;
}

// How deep a DN may sit inside the value of another DN's RDN before its value compares as bytes.
constexpr int kNestedDNs = 4;

std::expected<std::string, std::string> KeyOf(const DNRules* rules, std::string_view dn, int depth);

// The value as its equality rule compares it.
std::string Prepared(const DNRules* rules, Rule rule, const std::string& value, int depth) {
  switch (rule) {
    // Only ASCII letters fold: the directory's own case map keeps many non-ASCII pairs apart (ß and
    // ẞ, Glagolitic, Cherokee) that a library's map would merge, so such values stay as they are: two
    // spellings may be split, two entries never merged.
    case Rule::CaseIgnore:
      return text::AsciiLower(FoldBlanks(value));
    case Rule::CaseExact:
      return FoldBlanks(value);
    case Rule::Numeric:
    case Rule::Telephone: {
      std::string out;
      for (char c : value) {
        if (c == ' ' || (rule == Rule::Telephone && c == '-')) continue;
        out.push_back(rule == Rule::Telephone ? text::LowerAscii(c) : c);
      }
      return out;
    }
    case Rule::DistinguishedName: {
      if (depth >= kNestedDNs) return value;
      auto key = KeyOf(rules, value, depth + 1);
      return key ? std::move(*key) : value;
    }
    case Rule::Integer: {
      std::string_view digits = FoldBlanks(value) == value ? std::string_view(value) : std::string_view();
      bool negative = false;
      if (digits.starts_with('-')) {
        negative = true;
        digits.remove_prefix(1);
      }
      if (digits.empty() ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return value;
      }
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      return (negative && digits != "0" ? "-" : "") + std::string(digits);
    }
    case Rule::Descriptor:
      return text::AsciiLower(value);
    case Rule::Bytes:
      return value;
  }
  return value;
}

// One attribute type and value of an RDN in key form.
struct Ava {
  std::string type, value;
  bool operator<(const Ava& o) const { return type != o.type ? type < o.type : value < o.value; }
};

// Writes a value of a key so that no byte can be read as a separator.
void AppendKeyValue(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == ',' || c == '+' || c == '=' || c == '\\' || c == '#') {
      out.push_back('\\');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
}

std::expected<std::string, std::string> KeyOf(const DNRules* rules, std::string_view dn, int depth) {
  auto read = utils::ReadDN(dn);
  if (!read) return std::unexpected(std::move(read.error()));
  std::string out;
  std::vector<Ava> rdn;
  for (const auto& r : *read) {
    for (const auto& a : r.avas) {
      // Options ("cn;lang-en") name the same type in a DN.
      const std::string type = text::AsciiLower(a.type);
      const DNRules::Type* known = nullptr;
      if (rules) {
        if (auto it = rules->byName.find(type); it != rules->byName.end()) known = &rules->types[it->second];
      }
      Ava ava;
      ava.type = known ? known->oid : type;
      if (a.hex) {
        ava.value = "#" + a.value;
      } else {
        AppendKeyValue(ava.value,
                       Prepared(rules, known ? RuleOf(known->equality) : Rule::Bytes, a.value, depth));
      }
      rdn.push_back(std::move(ava));
    }
    std::sort(rdn.begin(), rdn.end());
    if (!out.empty()) out.push_back(',');
    for (size_t k = 0; k < rdn.size(); ++k) {
      if (k > 0) out.push_back('+');
      out += rdn[k].type;
      out.push_back('=');
      out += rdn[k].value;
    }
    rdn.clear();
  }
  return out;
}

}  // namespace

std::optional<DNRules> BuildDNRules(std::span<const std::string> attributeTypes) {
  std::vector<Described> described;
  described.reserve(attributeTypes.size());
  for (size_t i = 0; i < attributeTypes.size(); ++i) {
    if (i % 1024 == 0 && ldapclient::ScopedDeadlinePassed()) return std::nullopt;
    if (auto d = Describe(attributeTypes[i]); d && !d->oid.empty()) described.push_back(std::move(*d));
  }
  DNRules rules;
  rules.types.reserve(described.size());
  for (size_t i = 0; i < described.size(); ++i) {
    rules.types.push_back({described[i].oid, described[i].equality});
    rules.byName.emplace(described[i].oid, i);
    for (const auto& name : described[i].names) rules.byName.emplace(name, i);
  }
  // A type without its own rule takes the one of the nearest type up its SUP chain. Each type is
  // resolved once: a walk stops at a type already resolved, and the types it passed take that answer,
  // one step further each. A chain that comes round again has no rule.
  constexpr size_t kNone = static_cast<size_t>(-1);
  enum : uint8_t { kUnseen, kOnWalk, kResolved };
  std::vector<uint8_t> state(described.size(), kUnseen);
  std::vector<size_t> holder(described.size(), kNone);  // the type whose rule applies
  std::vector<size_t> steps(described.size(), 0);       // SUP steps to it
  std::vector<size_t> walk;
  for (size_t i = 0; i < described.size(); ++i) {
    if (i % 1024 == 0 && ldapclient::ScopedDeadlinePassed()) return std::nullopt;
    size_t baseHolder = kNone, baseSteps = 0;
    walk.clear();
    for (size_t at = i;;) {
      if (state[at] == kResolved) {
        baseHolder = holder[at];
        baseSteps = steps[at];
        break;
      }
      if (state[at] == kOnWalk) break;  // round again
      if (!described[at].equality.empty()) {
        state[at] = kResolved;
        holder[at] = at;
        baseHolder = at;
        break;
      }
      state[at] = kOnWalk;
      walk.push_back(at);
      auto up = described[at].sup.empty() ? rules.byName.end() : rules.byName.find(described[at].sup);
      if (up == rules.byName.end()) break;
      at = up->second;
    }
    for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
      state[*it] = kResolved;
      holder[*it] = baseHolder;
      steps[*it] = ++baseSteps;
    }
  }
  for (size_t i = 0; i < described.size(); ++i) {
    if (holder[i] != kNone && holder[i] != i && steps[i] <= kMaxSupSteps) {
      rules.types[i].equality = described[holder[i]].equality;
    }
  }
  return rules;
}

std::expected<std::string, std::string> EntryKey(const DNRules* rules, std::string_view dn) {
  return KeyOf(rules, dn, 0);
}

DNIdentity::DNIdentity(std::string_view treeName) : tables_(GetSchemaTables(treeName)) {}

DNIdentity::DNIdentity(std::shared_ptr<const SchemaTables> tables) : tables_(std::move(tables)) {}

std::expected<std::string, std::string> DNIdentity::Key(std::string_view dn) const {
  return EntryKey(tables_ ? &tables_->NamingRules : nullptr, dn);
}

bool DNIdentity::Same(std::string_view a, std::string_view b) const {
  if (a == b) return true;
  auto ka = Key(a);
  auto kb = Key(b);
  return ka && kb && *ka == *kb;
}

}  // namespace quellis::schemacache
