// Request decoding and the names and values of RBS entries.
#include <cctype>
#include <span>
#include <string>

#include "handlers/frame/body.hpp"
#include "handlers/rbs/rbs.hpp"
#include "text/text.hpp"
#include "utils/dn.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::rbs {

namespace {

// The table points into `r` and copies nothing, so it may only be used while that record lives and
// stays in place. The same holds for the other tables here.
std::vector<frame::Field> RightsFields(RightsAssignment& r) {
  return {{"attribute-name", &r.AttributeName}, {"privilege", &r.Privilege}};
}

// The nested list takes RightsFields as a function, because a table can only point into an element
// once that element exists.
std::vector<frame::Field> TaskFields(Task& t) {
  return {{"id", &t.Id},
          {"version", &t.Version},
          {"required-version", &t.RequiredVersion},
          {"operation-type", &t.OperationType},
          {"role-assignment", &t.RoleAssignment},
          {"object-type-name", &t.ObjectTypeName},
          {"class-name", &t.ClassName},
          frame::Field::List<RightsAssignment>("rights-assignment", &t.Rights, RightsFields)};
}

std::vector<frame::Field> ModuleFields(Module& m) {
  return {{"id", &m.Id},
          {"version", &m.Version},
          {"required-version", &m.RequiredVersion},
          frame::Field::List<Task>("task", &m.Tasks, TaskFields)};
}

// "auth-assignment" and its inner "setting" are two nested objects in the body, but both fill the
// one flat record `r.Auth`.
std::vector<frame::Field> RoleFields(Role& r) {
  return {{"id", &r.Id},
          {"version", &r.Version},
          {"required-version", &r.RequiredVersion},
          {"module-name", &r.ModuleName},
          {"auth-assignment", std::vector<frame::Field>{
                                  {"id", &r.Auth.Id},
                                  {"setting", std::vector<frame::Field>{{"name", &r.Auth.SettingName},
                                                                        {"value", &r.Auth.SettingValue}}}}}};
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return text::EqualFoldAscii(a, b); }

// The position of the first `c` in `text` that no backslash escapes, or npos.
size_t FindUnescaped(std::string_view text, char c) {
  // For "," in `a\,b,c` the result is 4: the backslash at 1 skips the comma at 2. A trailing
  // backslash moves the index past the end, which ends the loop with npos.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == c) return i;
  }
  return std::string_view::npos;
}

// Quotes need no entry because the values are written between tags, not into attributes.
constexpr xmldoc::Escape kTextEscapes[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}};

void AppendEscapedText(std::string& out, std::string_view text) {
  xmldoc::AppendEscaped(out, text, kTextEscapes);
}

// Only `text` is escaped. `name` goes out as given, so it has to be a valid element name already.
// An empty text still yields the opening and closing tag.
void AppendElement(std::string& out, std::string_view name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  AppendEscapedText(out, text);
  out += "</";
  out += name;
  out += '>';
}

}  // namespace

bool DecodeRBSCollectionSchema(const http::Request& request, RBSCollectionSchema& out) {
  // The nested tables mirror the shape of the JSON body, and the values land directly in `out`.
  // The decoder's own error is dropped, so a caller learns only that decoding failed.
  auto decoded = frame::DecodeBody(
      request,
      {{"dn", &out.DN},
       {"scope", &out.Scope},
       {"assignrights", &out.AssignRights},
       {"inheritable", &out.Inheritable},
       {"description", &out.Description},
       {"install",
        std::vector<frame::Field>{frame::Field::List<Module>("module", &out.Install.Modules, ModuleFields),
                                  frame::Field::List<Role>("role", &out.Install.Roles, RoleFields)}},
       {"uninstall", &out.Uninstall}});
  return decoded.has_value();
}

std::string EscapeDNValue(std::string_view value) {
  std::string out;
  // The extra four bytes cover a few escapes without a reallocation; the string still grows when
  // there are more.
  out.reserve(value.size() + 4);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case ',':
      case '+':
      case '"':
      case '\\':
      case '<':
      case '>':
      case ';':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '\0':
        out += "\\00";
        break;
      case '/':
        out += "\\2F";
        break;
      case '%':
        out += "\\25";
        break;
      case '#':
        // Only a leading "#" is special in a DN value, so `mid#` stays as it is.
        if (i == 0) out.push_back('\\');
        out.push_back(c);
        break;
      case ' ':
        // A value of one single space is both first and last, yet gets just one backslash.
        if (i == 0 || i + 1 == value.size()) out.push_back('\\');
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string ChildDN(std::string_view value, std::string_view parentDN) {
  std::string dn = "cn=";
  // Only the new value is escaped; `parentDN` is appended untouched and must already be a composed
  // DN. Passing an escaped value here would escape its backslashes again.
  dn += EscapeDNValue(value);
  dn += ',';
  dn += parentDN;
  return dn;
}

std::string TaskName(std::string_view taskId) {
  const size_t dot = taskId.find('.');
  if (dot == std::string_view::npos) return std::string(taskId);
  std::string_view rest = taskId.substr(dot + 1);
  // "a.b.c" leaves "b.c" after the first dot and returns "b". Without a second dot, npos makes
  // substr take the whole rest.
  return std::string(rest.substr(0, rest.find('.')));
}

std::optional<std::string> ScopeName(std::string_view scope) {
  // The root marker is no path and has no "=", so it is answered before the conversion.
  if (scope == kRootScope) return std::string(kRootScope);
  const std::string dn = utils::RestToTarnRdn(scope);
  // The views below all look into `dn`, so the result is copied into a string before `dn` goes
  // away.
  std::string_view leaf = dn;
  leaf = leaf.substr(0, FindUnescaped(leaf, ','));
  const size_t eq = FindUnescaped(leaf, '=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view value = leaf.substr(eq + 1);
  // A second unescaped "=" ends the value: `ou=x=y` gives "x", while `ou=a\=b` keeps `a\=b`.
  value = value.substr(0, FindUnescaped(value, '='));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::string TaskRightsText(const RightsAssignment& rights) {
  const bool entry = EqualsIgnoreCase(rights.AttributeName, "[Entry Rights]");
  struct Bit {
    std::string_view word;
    int value;
  };
  static constexpr Bit kEntryBits[] = {
      {"Browse", 1}, {"Create", 2}, {"Delete", 4}, {"Rename", 8}, {"Supervisor", 16}};
  static constexpr Bit kAttributeBits[] = {{"Compare", 1}, {"Read", 2}, {"Write", 4}, {"Supervisor", 32}};
  int sum = 0;
  for (const auto& word : rights.Privilege) {
    // The two tables differ in length and so in type; the spans give both branches of the choice
    // one type.
    for (const Bit& b : entry ? std::span<const Bit>(kEntryBits) : std::span<const Bit>(kAttributeBits)) {
      // A word that the chosen table lacks adds nothing. For entry rights, "delete", "rename" and
      // "read" give 4 + 8 = 12, as "read" is an attribute right.
      if (EqualsIgnoreCase(word, b.word)) sum += b.value;
    }
  }
  return (entry ? std::string("[Entry Rights]") : rights.AttributeName) + ";" + std::to_string(sum);
}

std::string ModuleXMLDocument(std::string_view version, std::string_view requiredVersion,
                              std::string_view moduleType, std::string_view formIcon) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rbs-xml-info>";
  AppendElement(out, "version", version);
  AppendElement(out, "required-version", requiredVersion);
  AppendElement(out, "module-type", moduleType);
  AppendElement(out, "form-icon", formIcon);
  out += "</rbs-xml-info>";
  return out;
}

uint32_t TrusteeLevel(bool assignRights, bool inheritable) {
  // Without assigned rights `inheritable` has no effect.
  if (!assignRights) return 0;
  return inheritable ? 3 : 2;
}

int64_t ScopeEntryRights(std::string_view roleId, std::string_view scope) {
  const std::string lower = text::AsciiLower(roleId);
  // The match is a substring in any ASCII case, so "CertificateAdmin" and "mycertificates" both
  // take the branch below, where the scope matters.
  if (lower.find("certificate") == std::string::npos) return 1073741839;
  return scope == kRootScope ? 1073741825 : 1073741841;
}

}  // namespace quellis::rbs
