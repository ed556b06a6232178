#include "models/codec.hpp"

#include <algorithm>
#include <array>

#include "json/budget.hpp"
#include "ldap/connections.hpp"
#include "models/entry.hpp"
#include "models/lenient.hpp"
#include "schemacache/links.hpp"
#include "text/text.hpp"
#include "utils/acl.hpp"
#include "utils/base64.hpp"
#include "utils/dn.hpp"

namespace quellis::models {

using schemacache::Cardinality;
using schemacache::SchemaTables;

namespace {

// A stored value split at "#": its first three pieces (each up to the next "#"), everything after the
// second "#" (the path's volume path keeps its own "#"), and how many pieces there are in all.
struct HashPieces {
  std::array<std::string_view, 3> piece;
  std::string_view afterSecond;
  size_t count = 0;
};

HashPieces SplitHash(std::string_view value) {
  HashPieces h;
  h.count = 1 + static_cast<size_t>(std::count(value.begin(), value.end(), '#'));
  size_t start = 0;
  for (size_t i = 0; i < h.piece.size() && start <= value.size(); ++i) {
    if (i == 2) h.afterSecond = value.substr(start);
    const size_t hash = value.find('#', start);
    if (hash == std::string_view::npos) {
      h.piece[i] = value.substr(start);
      break;
    }
    h.piece[i] = value.substr(start, hash - start);
    start = hash + 1;
  }
  return h;
}

// A decimal field of a stored value; 0 when it does not read.
int64_t StoredNumber(std::string_view piece) { return text::ParseWholeNumber<int64_t>(piece).value_or(0); }

// Appends the link of a stored DN, utils::EncodeLink(linkPrefix + its REST path), to `out`: nothing when
// the DN has no path form. `path` is room for the REST path, so that a page's many links reuse it.
void AppendDnLink(std::string& out, std::string_view linkPrefix, std::string_view dn, std::string& path) {
  path.clear();
  utils::AppendRestPath(path, dn);
  if (path.empty()) return;
  const std::string_view first = linkPrefix.empty() ? std::string_view(path) : linkPrefix;
  out.push_back(first.front());
  utils::AppendPathSegmentEscaped(out, first.substr(1));
  if (!linkPrefix.empty()) utils::AppendPathSegmentEscaped(out, path);
}

// The link of a stored DN; "" when the DN has no path form.
std::string DnLink(std::string_view linkPrefix, std::string_view dn) {
  std::string link, path;
  AppendDnLink(link, linkPrefix, dn, path);
  return link;
}

using Scratch = ValueRoom;

// Writes the link of a stored DN as a JSON string.
void WriteDnLink(json::Writer& w, std::string_view linkPrefix, std::string_view dn, Scratch& scratch) {
  scratch.text.clear();
  AppendDnLink(scratch.text, linkPrefix, dn, scratch.path);
  w.String(scratch.text);
}

constexpr bool IsBinarySyntax(int8_t syntax) {
  return syntax == 9 || syntax == 12 || syntax == 13 || syntax == 16 || syntax == 21;
}

// "name;binary" (any case) is the attribute "name": cut at the first ";binary".
std::string_view ShortName(std::string_view name) {
  static constexpr std::string_view kBinary = ";binary";
  if (name.size() < kBinary.size() ||
      !text::EqualFoldAscii(name.substr(name.size() - kBinary.size()), kBinary)) {
    return name;
  }
  for (size_t i = 0; i + kBinary.size() <= name.size(); ++i) {
    if (text::EqualFoldAscii(name.substr(i, kBinary.size()), kBinary)) return name.substr(0, i);
  }
  return name;
}

// Boolean syntax: the texts that read as true or false; others are dropped.
std::optional<bool> StoredBool(std::string_view v) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), v) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), v) != kFalse.end()) return false;
  return std::nullopt;
}

// A stored Integer beyond 64 bits as a JSON number with the same digits: a sign and digits without
// leading zeros; none when the text is no whole decimal number.
std::optional<std::string> WideInteger(std::string_view v) {
  const bool minus = !v.empty() && v.front() == '-';
  if (!v.empty() && (v.front() == '-' || v.front() == '+')) v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
  std::string out = minus && v != "0" ? "-" : "";
  out.append(v);
  return out;
}

// Whether a stored value of the syntax converts at all (only Boolean and Integer values are dropped).
bool Converts(int8_t syntax, std::string_view v) {
  if (syntax == 7) return StoredBool(v).has_value();
  if (syntax == 8) return text::ParseWholeNumber<int64_t>(v).has_value() || WideInteger(v).has_value();
  return true;
}

// Writes the JSON form of one stored value that Converts.
void WriteValue(json::Writer& w, int8_t syntax, std::string_view linkPrefix, std::string_view v,
                Scratch& scratch) {
  switch (syntax) {
    case 1:
      WriteDnLink(w, linkPrefix, v, scratch);
      return;
    case 7:
      w.Bool(*StoredBool(v));
      return;
    case 8:
      if (auto n = text::ParseWholeNumber<int64_t>(v)) {
        w.Int(*n);
      } else {
        w.Raw(*WideInteger(v));  // the digits as stored
      }
      return;
    case 14:
      WriteJson(w, ParseEmailAddress(v));
      return;
    case 15:
      WriteJson(w, ParsePath(v, linkPrefix));
      return;
    case 17:
      utils::WriteJson(w, utils::ParseACL(v, linkPrefix));
      return;
    case 19:
      WriteJson(w, ParseTimeStamp(v));
      return;
    case 20:
      if (v.empty()) {
        w.String("");
      } else {
        w.String(schemacache::SchemaLink(linkPrefix, schemacache::ObjectClassesPath, v));
      }
      return;
    case 23:
      WriteJson(w, ParseBackLink(v, linkPrefix));
      return;
    case 25:
      WriteJson(w, ParseTypedName(v, linkPrefix));
      return;
    case 26:
      WriteJson(w, ParseHold(v, linkPrefix));
      return;
    default:
      if (IsBinarySyntax(syntax)) {
        scratch.text.clear();
        utils::AppendBase64(scratch.text, v);
        w.String(scratch.text);
      } else {
        w.String(v);
      }
      return;
  }
}

// Writes one attribute's JSON value (the writer has just written its key, or nothing). Values of binary
// syntaxes are base64-encoded here when `encodeBinary` is set, else they are taken to be base64 already.
void WriteAttribute(json::Writer& w, int8_t syntax, Cardinality cardinality, std::string_view linkPrefix,
                    const std::vector<std::string>& values, bool encodeBinary, Scratch& scratch) {
  // Already in base64: written as the strings they are.
  if (!encodeBinary && IsBinarySyntax(syntax)) syntax = 0;
  if (cardinality == Cardinality::SingleValued) {
    for (const std::string& v : values) {
      if (!Converts(syntax, v)) continue;
      WriteValue(w, syntax, linkPrefix, v, scratch);
      return;
    }
    w.Null();
    return;
  }
  if (std::none_of(values.begin(), values.end(), [&](const std::string& v) { return Converts(syntax, v); })) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& v : values) {
    if (Converts(syntax, v)) WriteValue(w, syntax, linkPrefix, v, scratch);
  }
  w.EndArray();
}

// Appends one attribute's JSON value, its syntax and cardinality looked up in `tables`.
void AppendAttribute(std::string& out, const SchemaTables* tables, std::string_view linkPrefix,
                     std::string_view name, const std::vector<std::string>& values, bool encodeBinary) {
  Scratch scratch;
  json::Writer w(out);
  WriteAttribute(w, schemacache::SkarnSyntaxOf(tables, name), schemacache::CardinalityOf(tables, name),
                 linkPrefix, values, encodeBinary, scratch);
}

// An Integer number that the JSON reader could only keep as a floating-point number beyond 64 bits:
// its digits are lost, so it cannot be stored as the client wrote it.
bool IsInexactInteger(const nlohmann::json& e) {
  if (!e.is_number_float()) return false;
  const double d = e.get<double>();
  return !(d > -9223372036854775808.0 && d < 18446744073709551616.0);
}

// Syntax 7 and 8 elements: the text the directory gets.
std::string ScalarText(const nlohmann::json& e) {
  if (e.is_string()) return e.get<std::string>();
  if (e.is_boolean()) return e.get<bool>() ? "true" : "false";
  std::string out;
  if (e.is_number_unsigned()) {
    json::AppendUint(out, e.get<uint64_t>());
  } else if (e.is_number_integer()) {
    json::AppendInt(out, e.get<int64_t>());
  } else if (e.is_number_float()) {
    json::AppendDouble(out, e.get<double>());
  } else {
    // null, objects and arrays go out as their JSON text; the server refuses them.
    out = json::Serialize(e);
  }
  return out;
}

// One record element's stored text, or why the stored form cannot carry it.
std::expected<std::string, std::string> RecordValue(int8_t syntax, const nlohmann::json& e,
                                                    std::string_view linkPrefix) {
  using lenient::Field;
  using lenient::String;
  bool outOfRange = false;
  auto number = [&](std::string_view key, uint64_t max) {
    const std::optional<uint64_t> v = lenient::Bounded(Field(e, key), max);
    outOfRange = outOfRange || !v;
    return v.value_or(0);
  };
  auto u32 = [&](std::string_view key) { return static_cast<uint32_t>(number(key, UINT32_MAX)); };
  auto u16 = [&](std::string_view key) { return static_cast<uint16_t>(number(key, UINT16_MAX)); };
  // The text fields that the stored form ends with "#" (each is read back up to the next one).
  std::vector<std::string> cut;
  auto text = [&](std::string_view key) { return cut.emplace_back(String(Field(e, key))); };
  std::string out;
  switch (syntax) {
    case 14:
      out = std::to_string(u32("type"));
      out.push_back('#');
      out.append(text("address"));
      break;
    case 15:
      out = formPath({u32("nameSpaceType"), text("volumeDN"), String(Field(e, "volumePath"))}, linkPrefix);
      break;
    case 17: {
      const nlohmann::json* privileges = Field(e, "privileges");
      out = utils::FormACL(privileges ? *privileges : nlohmann::json(), text("scope"), text("trusteeDN"),
                           text("attribute"), linkPrefix);
      break;
    }
    case 19:
      out = formTimeStamp({u32("time"), u16("replicaNumber"), u16("eventID")});
      break;
    case 23:
      out = formBackLink({u32("remoteID"), text("serverDN")}, linkPrefix);
      break;
    case 25:
      out = formTypedName({u32("level"), u32("interval"), text("entryDN")}, linkPrefix);
      break;
    default:  // 26
      out = formHold({u32("amount"), text("entryDN")}, linkPrefix);
      break;
  }
  if (outOfRange) return std::unexpected(std::string(kNumberOutOfRange));
  // A link reads back to a DN with the same "#" as the text given (an escaped one becomes "#").
  for (const std::string& t : cut) {
    if (utils::LinkToDN(t, linkPrefix).find('#') != std::string::npos || t.find('#') != std::string::npos) {
      return std::unexpected(std::string(kHashInText));
    }
  }
  return out;
}

bool IsRecordSyntax(int8_t syntax) {
  switch (syntax) {
    case 14:
    case 15:
    case 17:
    case 19:
    case 23:
    case 25:
    case 26:
      return true;
    default:
      return false;
  }
}

}  // namespace

// --- Record writers --------------------------------------------------------------------------------

void WriteJson(json::Writer& w, const EmailAddressType& v) {
  w.BeginObject().UintField("type", v.Type).StringField("address", v.Address).EndObject();
}
void WriteJson(json::Writer& w, const PathType& v) {
  w.BeginObject()
      .UintField("nameSpaceType", v.NameSpaceType)
      .StringField("volumeDN", v.VolumeDN)
      .StringField("volumePath", v.VolumePath)
      .EndObject();
}
void WriteJson(json::Writer& w, const TimeStampType& v) {
  w.BeginObject()
      .UintField("time", v.Time)
      .UintField("replicaNumber", v.ReplicaNumber)
      .UintField("eventID", v.EventID)
      .EndObject();
}
void WriteJson(json::Writer& w, const BackLinkType& v) {
  w.BeginObject().UintField("remoteID", v.RemoteID).StringField("serverDN", v.ServerDN).EndObject();
}
void WriteJson(json::Writer& w, const TypedNameType& v) {
  w.BeginObject()
      .UintField("level", v.Level)
      .UintField("interval", v.Interval)
      .StringField("entryDN", v.EntryDN)
      .EndObject();
}
void WriteJson(json::Writer& w, const HoldType& v) {
  w.BeginObject().UintField("amount", v.Amount).StringField("entryDN", v.EntryDN).EndObject();
}

// --- Stored text -> records ------------------------------------------------------------------------

EmailAddressType ParseEmailAddress(std::string_view value) {
  const HashPieces h = SplitHash(value);
  if (h.count < 2) return {};
  return {static_cast<uint32_t>(StoredNumber(h.piece[0])), std::string(h.piece[1])};
}

TimeStampType ParseTimeStamp(std::string_view value) {
  const HashPieces h = SplitHash(value);
  if (h.count < 3) return {};
  return {static_cast<uint32_t>(StoredNumber(h.piece[0])), static_cast<uint16_t>(StoredNumber(h.piece[1])),
          static_cast<uint16_t>(StoredNumber(h.piece[2]))};
}

PathType ParsePath(std::string_view value, std::string_view linkPrefix) {
  const HashPieces h = SplitHash(value);
  if (h.count < 3) return {};
  return {static_cast<uint32_t>(StoredNumber(h.piece[1])), DnLink(linkPrefix, h.piece[0]),
          std::string(h.afterSecond)};
}

BackLinkType ParseBackLink(std::string_view value, std::string_view linkPrefix) {
  const HashPieces h = SplitHash(value);
  if (h.count < 2) return {};
  return {static_cast<uint32_t>(StoredNumber(h.piece[0])), DnLink(linkPrefix, h.piece[1])};
}

TypedNameType ParseTypedName(std::string_view value, std::string_view linkPrefix) {
  const HashPieces h = SplitHash(value);
  if (h.count < 3) return {};
  return {static_cast<uint32_t>(StoredNumber(h.piece[1])), static_cast<uint32_t>(StoredNumber(h.piece[2])),
          DnLink(linkPrefix, h.piece[0])};
}

HoldType ParseHold(std::string_view value, std::string_view linkPrefix) {
  const HashPieces h = SplitHash(value);
  if (h.count < 2) return {};
  return {static_cast<uint32_t>(StoredNumber(h.piece[0])), DnLink(linkPrefix, h.piece[1])};
}

// --- Records -> stored text ------------------------------------------------------------------------

std::string formTimeStamp(const TimeStampType& v) {
  return std::to_string(v.Time) + "#" + std::to_string(v.ReplicaNumber) + "#" + std::to_string(v.EventID);
}

std::string formPath(const PathType& v, std::string_view linkPrefix) {
  return utils::LinkToDN(v.VolumeDN, linkPrefix) + "#" + std::to_string(v.NameSpaceType) + "#" + v.VolumePath;
}

std::string formBackLink(const BackLinkType& v, std::string_view linkPrefix) {
  return std::to_string(v.RemoteID) + "#" + utils::LinkToDN(v.ServerDN, linkPrefix);
}

std::string formTypedName(const TypedNameType& v, std::string_view linkPrefix) {
  return utils::LinkToDN(v.EntryDN, linkPrefix) + "#" + std::to_string(v.Level) + "#" +
         std::to_string(v.Interval);
}

std::string formHold(const HoldType& v, std::string_view linkPrefix) {
  return std::to_string(v.Amount) + "#" + utils::LinkToDN(v.EntryDN, linkPrefix);
}

// --- JSON -> directory strings ---------------------------------------------------------------------

std::expected<std::vector<std::string>, std::string> FormComplexAttributes(std::string_view treeKey,
                                                                           std::string_view attributeName,
                                                                           const nlohmann::json& value) {
  const schemacache::SchemaTablesPtr tables = schemacache::GetSchemaTables(treeKey);
  const int8_t syntax = schemacache::SkarnSyntaxOf(tables.get(), attributeName);
  const Cardinality cardinality = schemacache::CardinalityOf(tables.get(), attributeName);

  std::vector<const nlohmann::json*> elements;
  if (value.is_array()) {
    if (cardinality == Cardinality::SingleValued) return std::unexpected(std::string(kSingleValued));
    elements.reserve(value.size());
    for (const auto& e : value) elements.push_back(&e);
  } else {
    if (cardinality == Cardinality::MultiValued) return std::unexpected(std::string(kNotSingleValued));
    elements.push_back(&value);
  }

  std::vector<std::string> out;
  out.reserve(elements.size());
  if (IsBinarySyntax(syntax)) {
    for (const nlohmann::json* e : elements) {
      if (!e->is_string()) return std::unexpected(std::string(kNotBase64));
      auto bytes = utils::Base64Decode(e->get_ref<const std::string&>());
      if (!bytes) return std::unexpected(std::string(kNotBase64));
      out.push_back(std::move(*bytes));
    }
    return out;
  }

  const std::string linkPrefix = utils::LinkPrefix(ldap::TreeNameOf(treeKey));
  for (const nlohmann::json* e : elements) {
    if (IsRecordSyntax(syntax)) {
      auto record = RecordValue(syntax, *e, linkPrefix);
      if (!record) return std::unexpected(std::move(record.error()));
      out.push_back(std::move(*record));
      continue;
    }
    switch (syntax) {
      case 1:
        out.push_back(e->is_string() ? utils::LinkToDN(e->get_ref<const std::string&>(), linkPrefix) : "");
        break;
      case 8:
        if (IsInexactInteger(*e)) return std::unexpected(std::string(kNumberOutOfRange));
        out.push_back(ScalarText(*e));
        break;
      case 7:
        out.push_back(ScalarText(*e));
        break;
      case 20:
        out.push_back(e->is_string() ? utils::GetNameFromUrl(e->get_ref<const std::string&>()) : "");
        break;
      default:
        if (!e->is_string()) return std::unexpected(std::string(kNoProperSyntax));
        out.push_back(e->get<std::string>());
        break;
    }
  }
  return out;
}

// --- Directory strings -> JSON ---------------------------------------------------------------------

std::string ParseComplexAttributes(std::string_view treeKey, std::string_view attributeName,
                                   const std::vector<std::string>& values) {
  const schemacache::SchemaTablesPtr tables = schemacache::GetSchemaTables(treeKey);
  return ParseComplexAttributes(tables.get(), treeKey, attributeName, values);
}

std::string ParseComplexAttributes(const schemacache::SchemaTables* tables, std::string_view treeKey,
                                   std::string_view attributeName, const std::vector<std::string>& values) {
  std::string out;
  AppendAttribute(out, tables, utils::LinkPrefix(ldap::TreeNameOf(treeKey)), attributeName, values, false);
  return out;
}

void WriteJson(json::Writer& w, const Rdn& rdn) {
  w.BeginObject().StringField("dn", rdn.dn).Key("attributes").BeginObject();
  for (const auto& [name, value] : rdn.attributes) w.RawField(name, value);
  w.EndObject().EndObject();
}

Rdn GetRdnJson(std::string_view treeKey, const std::map<std::string, std::vector<std::string>>& attributes) {
  const schemacache::SchemaTablesPtr tables = schemacache::GetSchemaTables(treeKey);
  const std::string linkPrefix = utils::LinkPrefix(ldap::TreeNameOf(treeKey));
  Rdn rdn;
  for (const auto& [name, values] : attributes) {
    if (values.empty()) continue;
    if (text::EqualFoldAscii(name, "entrydn")) rdn.dn = DnLink(linkPrefix, values.front());
    const std::string_view shortName = ShortName(name);
    std::string value;
    AppendAttribute(value, tables.get(), linkPrefix, shortName, values, true);
    rdn.attributes.insert_or_assign(std::string(shortName), std::move(value));
  }
  return rdn;
}

EntryJsonWriter::EntryJsonWriter(std::string_view treeKey)
    : tables_(schemacache::GetSchemaTables(treeKey)),
      linkPrefix_(utils::LinkPrefix(ldap::TreeNameOf(treeKey))) {}

EntryJsonWriter::~EntryJsonWriter() = default;

void EntryJsonWriter::Learn(const ldapclient::Entry& entry) {
  // The entries of one search mostly come with the same attributes in the same order: their shortened
  // names, syntaxes and byte order are worked out once and kept while the names stay the same.
  const auto& attributes = entry.Attributes;
  bool same = columns_.size() == attributes.size();
  for (size_t i = 0; same && i < attributes.size(); ++i) same = columns_[i].name == attributes[i].Name;
  if (same) return;
  columns_.clear();
  columns_.reserve(attributes.size());
  // The keys' JSON text is made once here and counted against the answer each time it is written.
  const json::ScopedAnswerBudget uncounted(nullptr);
  for (const auto& attribute : attributes) {
    const std::string_view shortName = ShortName(attribute.Name);
    std::string key;
    json::AppendString(key, shortName);
    columns_.push_back({attribute.Name, shortName.size(), std::move(key),
                        schemacache::SkarnSyntaxOf(tables_.get(), shortName),
                        schemacache::CardinalityOf(tables_.get(), shortName)});
  }
  // Byte order of the shortened names; of equal names the server's order (a stable insertion sort:
  // an entry has few attributes, and this runs once per distinct list of names).
  order_.resize(attributes.size());
  for (size_t i = 0; i < order_.size(); ++i) {
    size_t k = i;
    for (; k > 0 && ShortOf(i) < ShortOf(order_[k - 1]); --k) order_[k] = order_[k - 1];
    order_[k] = i;
  }
}

void EntryJsonWriter::Write(json::Writer& w, const ldapclient::Entry& entry) {
  Learn(entry);
  const auto& attributes = entry.Attributes;
  w.BeginObject().Key("dn");
  WriteDnLink(w, linkPrefix_, entry.DN, room_);
  w.Key("attributes").BeginObject();
  for (size_t k = 0; k < order_.size();) {
    // A run of one shortened name: its last attribute with values stands for it (a later attribute of
    // the same name replaces an earlier one, one without values is left out).
    const std::string_view name = ShortOf(order_[k]);
    size_t end = k + 1;
    while (end < order_.size() && ShortOf(order_[end]) == name) ++end;
    size_t chosen = order_.size();
    for (size_t j = k; j < end; ++j) {
      if (!attributes[order_[j]].Values.empty()) chosen = order_[j];
    }
    k = end;
    if (chosen == order_.size()) continue;
    const Column& column = columns_[chosen];
    w.QuotedKey(column.key);
    WriteAttribute(w, column.syntax, column.cardinality, linkPrefix_, attributes[chosen].Values, true, room_);
  }
  w.EndObject().EndObject();
}

size_t EntryJsonWriter::SizeHint(std::span<const ldapclient::Entry> entries) const {
  // {"dn":"<link>","attributes":{...}}, each attribute "<name>":[...], each value "<text>",
  static constexpr size_t kEntry = 30, kAttribute = 6, kValue = 3;
  size_t bytes = 0;
  for (const ldapclient::Entry& entry : entries) {
    bytes += kEntry + linkPrefix_.size() + entry.DN.size();
    for (const auto& attribute : entry.Attributes) {
      bytes += kAttribute + attribute.Name.size();
      for (const std::string& v : attribute.Values) bytes += kValue + v.size();
    }
  }
  return bytes + bytes / 8;
}

std::string_view EntryJsonWriter::ShortOf(size_t i) const {
  return std::string_view(columns_[i].name).substr(0, columns_[i].shortSize);
}

std::vector<ObjectType> SearchResultToObjectType(std::string_view treeKey,
                                                 const ldapclient::SearchResult& result) {
  const schemacache::SchemaTablesPtr tables = schemacache::GetSchemaTables(treeKey);
  const std::string linkPrefix = utils::LinkPrefix(ldap::TreeNameOf(treeKey));
  std::vector<ObjectType> items;
  items.reserve(result.Entries.size());
  for (const auto& entry : result.Entries) {
    ObjectType& item = items.emplace_back();
    item.dn = DnLink(linkPrefix, entry.DN);
    for (const auto& attribute : entry.Attributes) {
      if (attribute.Values.empty()) continue;
      const std::string_view shortName = ShortName(attribute.Name);
      std::string value;
      AppendAttribute(value, tables.get(), linkPrefix, shortName, attribute.Values, true);
      item.attributes.insert_or_assign(std::string(shortName), std::move(value));
    }
  }
  return items;
}

}  // namespace quellis::models
