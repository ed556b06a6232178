// Request records of the schema resources and the object class writer.
#include <cctype>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/frame/body.hpp"
#include "handlers/schema/schema.hpp"
#include "schemacache/description.hpp"
#include "schemacache/shell_words.hpp"
#include "utils/acl.hpp"
#include "utils/dn.hpp"

namespace quellis::schema {

namespace {

using schemacache::TextList;

// A list of texts into a field that tells "not given" (none) from "given".
frame::Field TextListField(std::string_view key, TextList* out) {
  // The lambda keeps its own copy of the key, since the view may end before the field is run, but
  // holds `out` as a bare pointer, so the target list must outlive the decoding.
  return frame::Field(key,
                      [key = std::string(key), out](const nlohmann::json& v,
                                                    frame::Keys) -> std::expected<void, json::DecodeError> {
                        if (!v.is_array()) return std::unexpected(frame::WrongKind(key, "list"));
                        // The texts gather in a local and reach `*out` after the last item has
                        // passed, so a bad item half way leaves the field as it was. An empty
                        // array passes and makes the field given but empty.
                        std::vector<std::string> texts;
                        texts.reserve(v.size());
                        for (const auto& item : v) {
                          if (!item.is_string())
                            return std::unexpected(frame::WrongKind(key, "list of texts"));
                          texts.push_back(item.get<std::string>());
                        }
                        *out = std::move(texts);
                        return {};
                      });
}

// Gives a reference into the list, or to a shared empty vector when the list is not given, so the
// writers treat "not given" and "given but empty" alike. The reference holds as long as the list
// it came from lives.
const std::vector<std::string>& Texts(const TextList& list) {
  static const std::vector<std::string> kNone;
  return list ? *list : kNone;
}

// "'a' " for one, "( 'a' 'b' ) " for more; nothing for none.
void AppendQuotedList(std::string& out, std::string_view keyword, const std::vector<std::string>& items) {
  // Items go between the quotes without any escaping, so they must have been checked beforehand.
  // The space that each form ends with is what parts this text from the next one.
  if (items.empty()) return;
  out.append(keyword);
  if (items.size() == 1) {
    out.append(" '").append(items[0]).append("' ");
    return;
  }
  out.append(" ( ");
  // The last item takes the closing parenthesis in place of the gap: "o" and "ou" give "'o' " and
  // then "'ou' ) ".
  for (size_t i = 0; i < items.size(); ++i)
    out.append("'").append(items[i]).append(i + 1 < items.size() ? "' " : "' ) ");
}

// "x " for one, "( a $ b ) " for more; nothing for none.
void AppendWordList(std::string& out, std::string_view keyword, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out.append(keyword);
  if (items.size() == 1) {
    out.append(" ").append(items[0]).append(" ");
    return;
  }
  out.append(" ( ");
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(" $ ");
    out.append(items[i]);
  }
  out.append(" ) ");
}

// Order and duplicates are kept. The writer and IsWritable both go through here, so the names that
// are checked are the names that are written.
std::vector<std::string> NamesOf(const TextList& links) {
  std::vector<std::string> names;
  for (const auto& link : Texts(links)) names.push_back(utils::GetNameFromUrl(link));
  return names;
}

std::vector<std::string> FormedTemplates(std::string_view linkPrefix, const ObjectClassRequest& request) {
  std::vector<std::string> templates;
  for (const auto& t : request.AclTemplates) {
    templates.push_back(utils::FormACL(t.Privileges, t.Scope, t.TrusteeDN, t.Attribute, linkPrefix));
  }
  return templates;
}

// One word of a description: not empty, no white space (Unicode's included, as the attribute parser
// splits at it), no quote, and none of the bytes that delimit lists, bounds or escapes.
bool IsWord(std::string_view s) {
  // A text that the collapse would change is refused; the loop then refuses ASCII white space by
  // itself, so "o u" fails whatever the collapse leaves.
  if (s.empty() || schemacache::CollapseUnicodeSpace(s) != s) return false;
  for (const char c : s) {
    // The cast matters: std::isspace is undefined for negative values, which the bytes of UTF-8
    // text give where char is signed.
    if (std::isspace(static_cast<unsigned char>(c)) ||
        std::string_view("'\"\\(){}$").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// An empty list passes, so a part that is not given does not block the record; a list that holds
// an empty text fails.
bool AreWords(const std::vector<std::string>& items) {
  for (const auto& s : items) {
    if (!IsWord(s)) return false;
  }
  return true;
}

// A text written between single quotes that reads back as itself: no quote of its own, and a backslash
// only as the escape of a byte ("\" and two hexadecimal digits) other than the two that the reader
// turns into a quote or a backslash.
bool IsQuotable(std::string_view s) {
  // The loop below takes \27 and \5C for ordinary escapes, as their digits are hexadecimal;
  // refusing them rests on this call.
  if (!schemacache::IsQuotableText(s)) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') return false;
    if (s[i] == '\\') {
      // Both digits must be there: in "a\2" the backslash is at index 1 of 3 characters, 1 + 2
      // reaches the size, and the text is refused.
      if (i + 2 >= s.size()) return false;
      if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return false;
      }
      i += 2;
    }
  }
  return true;
}

bool AreQuotable(const std::vector<std::string>& items) {
  for (const auto& s : items) {
    if (!IsQuotable(s)) return false;
  }
  return true;
}

// A word that is written only when not empty.
bool IsOptionalWord(std::string_view s) { return s.empty() || IsWord(s); }

// The match is exact, case included. A flag is a bare word, so a free one such as "NAME" could
// read back as a keyword.
bool IsAttributeFlag(std::string_view s) {
  return s == "SINGLE-VALUE" || s == "NO-USER-MODIFICATION" || s == "COLLECTIVE";
}

// An extension keyword as the schema grammar has it: "X-" and letters, "-" and "_".
bool IsExtensionKey(std::string_view s) {
  // "X-" alone has the prefix but no name, hence the size test. Digits are refused as well: "X-A1"
  // fails.
  if (!s.starts_with("X-") || s.size() == 2) return false;
  for (const char c : s.substr(2)) {
    if (!std::isalpha(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// None is allowed because the writer leaves an empty kind out.
bool IsKindOrNone(std::string_view s) {
  return s.empty() || s == "ABSTRACT" || s == "STRUCTURAL" || s == "AUXILIARY";
}

}  // namespace

std::optional<schemacache::Attribute> DecodeAttribute(const nlohmann::json& value) {
  schemacache::Attribute a;
  auto extensions = [&a](const nlohmann::json& v, frame::Keys) -> std::expected<void, json::DecodeError> {
    if (!v.is_object()) return std::unexpected(frame::WrongKind("extensions", "object"));
    a.Extensions.clear();
    // Values keep their JSON kind here; which of them can be written is for IsWritable to judge.
    for (const auto& [key, item] : v.items()) a.Extensions[key] = item;
    return {};
  };
  // Each key is tied to the member it fills, so the decoder writes straight into `a`; after a
  // failure the record is dropped as a whole.
  auto decoded = frame::DecodeValue(value, {{"name", &a.Name},
                                            {"oid", &a.Oid},
                                            {"desc", &a.Desc},
                                            {"equality", &a.Equality},
                                            {"ordering", &a.Ordering},
                                            {"substring", &a.Substring},
                                            {"syntax", &a.Syntax},
                                            {"lowerlimit", &a.Lowerlimit},
                                            {"upperlimit", &a.Upperlimit},
                                            {"usage", &a.Usage},
                                            {"flags", &a.Flags},
                                            frame::Field("extensions", extensions)});
  if (!decoded) return std::nullopt;
  return a;
}

std::optional<ObjectClassRequest> DecodeObjectClass(const nlohmann::json& value) {
  ObjectClassRequest r;
  schemacache::SchemaObjectClass& oc = r.Class;
  schemacache::ObjectclassExtension& x = oc.Extension;
  auto templates = frame::Field::List<ACLTemplateRequest>(
      "X-SKARN_ACL_TEMPLATES", &r.AclTemplates, [](ACLTemplateRequest& t) -> std::vector<frame::Field> {
        return {{"privileges", &t.Privileges},
                {"scope", &t.Scope},
                {"trusteeDN", &t.TrusteeDN},
                {"attribute", &t.Attribute}};
      });
  // "extensions" has a key table of its own, nested in that of the class. The flags are text
  // members, so a JSON true for X-SKARN_NOT_CONTAINER refuses the whole record.
  auto decoded = frame::DecodeValue(
      value, {TextListField("name", &oc.Name),
              {"oid", &oc.Oid},
              TextListField("sup", &oc.Sup),
              {"kind", &oc.Kind},
              TextListField("must", &oc.Must),
              TextListField("may", &oc.May),
              frame::Field("extensions", std::vector<frame::Field>{
                                             TextListField("X-SKARN_NAMING", &x.Naming),
                                             TextListField("X-SKARN_CONTAINMENT", &x.Containment),
                                             {"X-SKARN_NOT_CONTAINER", &x.NotContainer},
                                             TextListField("X-SKARN_NAME", &x.Name),
                                             {"X-SKARN_NONREMOVABLE", &x.NonRemovable},
                                             templates,
                                             {"X-SKARN_SPARSE_OPERATIONAL", &x.SparseOperational},
                                             {"X-SKARN_SPARSE_REQUIRED", &x.SparseRequired},
                                             {"X-SKARN_AMBIGUOUS_NAMING", &x.AmbiguousNaming},
                                             {"X-SKARN_AMBIGUOUS_CONTAINMENT", &x.AmbiguousContainment},
                                         })});
  if (!decoded) return std::nullopt;
  return r;
}

// Checks nothing itself: callers run IsWritable with the same prefix first. Each part ends with a
// space and an absent part adds nothing, so the parts join by plain appending: OID 1.2.5 with
// superior "top" and one display name grows as "( 1.2.5 ", "SUP top ", "X-SKARN_NAME 'Display
// Name' " and ")".
std::string getFormattedObjectClass(std::string_view linkPrefix, const ObjectClassRequest& request) {
  const schemacache::SchemaObjectClass& oc = request.Class;
  const schemacache::ObjectclassExtension& x = oc.Extension;
  std::string out = "( ";
  out.append(oc.Oid).append(" ");
  AppendQuotedList(out, "NAME", NamesOf(oc.Name));
  if (Texts(oc.Sup).empty()) {
    out.append("SUP Top ");
  } else {
    AppendWordList(out, "SUP", NamesOf(oc.Sup));
  }
  if (!oc.Kind.empty()) out.append(oc.Kind).append(" ");
  AppendWordList(out, "MUST", NamesOf(oc.Must));
  AppendWordList(out, "MAY", NamesOf(oc.May));
  AppendQuotedList(out, "X-SKARN_NAMING", NamesOf(x.Naming));
  // Display names skip NamesOf, as they are free text and not links; they may hold spaces.
  AppendQuotedList(out, "X-SKARN_NAME", Texts(x.Name));
  AppendQuotedList(out, "X-SKARN_CONTAINMENT", NamesOf(x.Containment));
  AppendQuotedList(out, "X-SKARN_ACL_TEMPLATES", FormedTemplates(linkPrefix, request));
  // The table's order is the order of the flags in the description, whatever order the request
  // had. It points into `request` and copies no value.
  const std::pair<std::string_view, const std::string*> flags[] = {
      {"X-SKARN_NOT_CONTAINER", &x.NotContainer},
      {"X-SKARN_NONREMOVABLE", &x.NonRemovable},
      {"X-SKARN_SPARSE_OPERATIONAL", &x.SparseOperational},
      {"X-SKARN_SPARSE_REQUIRED", &x.SparseRequired},
      {"X-SKARN_AMBIGUOUS_NAMING", &x.AmbiguousNaming},
      {"X-SKARN_AMBIGUOUS_CONTAINMENT", &x.AmbiguousContainment},
  };
  for (const auto& [keyword, value] : flags) {
    // "true" and "0" write nothing, which is why IsWritable need not look at the flags.
    if (*value == "1") out.append(keyword).append(" '1' ");
  }
  out.append(")");
  return out;
}

bool IsWritable(const schemacache::Attribute& a) {
  std::vector<std::string> names;
  for (const auto& link : a.Name) names.push_back(utils::GetNameFromUrl(link));
  // The OID is required, since IsWord refuses an empty text; an empty name list passes.
  if (!IsWord(a.Oid) || !AreWords(names)) return false;
  for (const auto& flag : a.Flags) {
    if (!IsAttributeFlag(flag)) return false;
  }
  if (!IsOptionalWord(a.Equality) || !IsOptionalWord(a.Ordering) || !IsOptionalWord(a.Substring) ||
      !IsOptionalWord(a.Usage) || !IsQuotable(a.Desc) || a.Upperlimit < 0) {
    return false;
  }
  for (const auto& [key, value] : a.Extensions) {
    // The key is checked whatever its value's kind, so "X-A B" refuses the record even with true
    // as its value.
    if (!IsExtensionKey(key)) return false;
    // Only texts and numbers are written; a number is written in decimal.
    if (value.is_string() && !IsQuotable(value.get<std::string>())) return false;
  }
  return true;
}

bool IsWritable(std::string_view linkPrefix, const ObjectClassRequest& request) {
  const schemacache::SchemaObjectClass& oc = request.Class;
  const schemacache::ObjectclassExtension& x = oc.Extension;
  // Mirrors getFormattedObjectClass part by part: the OID and what comes through NamesOf must be
  // words, the kind one of a fixed list, and display names and templates quotable. A part added to
  // the writer needs its check here.
  return IsWord(oc.Oid) && AreWords(NamesOf(oc.Name)) && AreWords(NamesOf(oc.Sup)) && IsKindOrNone(oc.Kind) &&
         AreWords(NamesOf(oc.Must)) && AreWords(NamesOf(oc.May)) && AreWords(NamesOf(x.Naming)) &&
         AreWords(NamesOf(x.Containment)) && AreQuotable(Texts(x.Name)) &&
         AreQuotable(FormedTemplates(linkPrefix, request));
}

}  // namespace quellis::schema
