// The form description of a custom task: decoded by the service's body rules, written with its keys in
// declared order. The same text is the stored rbsXMLInfo (before base64) and an item of an export.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "handlers/frame/body.hpp"
#include "handlers/rbs/rbs.hpp"
#include "json/writer.hpp"

namespace quellis::rbs {

namespace {

using frame::Field;
using frame::Keys;
using Result = std::expected<void, json::DecodeError>;

// Any JSON value, kept as its text.
Field AnyValue(std::string_view key, std::string* out) {
  // The closure holds only the pointer, so the struct behind it must outlive the decoding. The
  // same goes for the other field helpers here.
  return Field(key, [out](const nlohmann::json& v, Keys) -> Result {
    *out = json::Serialize(v);
    return {};
  });
}

Field Object(std::string_view key, std::string* out) {
  // The key is copied into the closure, because the string_view may not live as long as the Field;
  // it is needed later for the error message.
  return Field(key, [key = std::string(key), out](const nlohmann::json& v, Keys) -> Result {
    // The kind is checked before the assignment, so a refused value leaves the target as it was.
    if (!v.is_object()) return std::unexpected(frame::WrongKind(key, "object"));
    *out = json::Serialize(v);
    return {};
  });
}

// A list of objects; a null element stays null.
Field ObjectList(std::string_view key, std::optional<std::vector<std::string>>* out) {
  return Field(key, [key = std::string(key), out](const nlohmann::json& v, Keys) -> Result {
    if (!v.is_array()) return std::unexpected(frame::WrongKind(key, "list"));
    // Elements are gathered locally and moved out at the end, so a bad element in the middle
    // leaves the target untouched.
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& item : v) {
      if (!item.is_object() && !item.is_null())
        return std::unexpected(frame::WrongKind(key, "list of objects"));
      // An empty string stands for null, which cannot clash because no JSON value has empty text.
      // The list [{"a":1}, null] is kept as the object's text and "", and RawOrNull turns the ""
      // back into null.
      items.push_back(item.is_null() ? std::string() : json::Serialize(item));
    }
    *out = std::move(items);
    return {};
  });
}

// A list of records that stays null (not empty) when the body leaves it out.
template <class T>
Field RecordList(std::string_view key, std::optional<std::vector<T>>* out,
                 std::function<std::vector<Field>(T&)> fields) {
  return Field(key,
               [key = std::string(key), out, fields = std::move(fields)](const nlohmann::json& v,
                                                                         Keys keys) -> Result {
                 // The list is read into a plain vector first, and the optional is set only once
                 // that succeeds. An empty list in the body thus gives a set but empty optional,
                 // distinct from a key left out.
                 std::vector<T> items;
                 // The ordinary list reader does the work and gets the caller's key rules passed
                 // on, so nested records are matched in the same way as the outer ones.
                 if (auto r = Field::List<T>(key, &items, fields).Read()(v, keys); !r) return r;
                 *out = std::move(items);
                 return {};
               });
}

// Called for one element at a time; the returned fields point into that element and are valid only
// while it stays in place.
std::vector<Field> LocalizationFields(FormLocalization& l) {
  return {{"language", &l.Language}, {"translationText", &l.TranslationText}};
}

// Describes one form field. Free-form members keep their JSON text, and localization is a record
// list nested in the outer one. The keys must match those in WriteJson below, or a form would lose
// members between decoding and writing; the order here does not affect the output.
std::vector<Field> FormFieldFields(FormField& f) {
  return {{"deleteVal", &f.DeleteVal},
          {"displayFlag", &f.DisplayFlag},
          {"field", &f.Field},
          {"hasVal", &f.HasVal},
          {"isMand", &f.IsMand},
          {"isOther", &f.IsOther},
          {"isSingleValued", &f.IsSingleValued},
          {"modifyVal", &f.ModifyVal},
          {"state", &f.State},
          {"type", &f.Type},
          AnyValue("value", &f.Value),
          {"isReadOnly", &f.IsReadOnly},
          ObjectList("preDefinedValues", &f.PreDefinedValues),
          Object("cssStyleProperties", &f.CssStyleProperties),
          {"regexExpression", &f.RegexExpression},
          {"regexExpressionErrorMessage", &f.RegexExpressionErrorMessage},
          {"displayFieldName", &f.DisplayFieldName},
          RecordList<FormLocalization>("localization", &f.Localization, LocalizationFields),
          {"inputFieldSize", &f.InputFieldSize},
          {"lowerbound", &f.Lowerbound},
          {"upperbound", &f.Upperbound}};
}

// JSON text kept from a request, or null.
void RawOrNull(json::Writer& w, std::string_view text) {
  // Raw text goes out unquoted and unchecked, so it must be one complete JSON value, as the
  // decoders above store it.
  if (text.empty()) {
    w.Null();
  } else {
    w.Raw(text);
  }
}

// A missing list is written as null and an empty one as [], so the difference made in decoding
// survives.
void WriteObjectList(json::Writer& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : *list) RawOrNull(w, item);
  w.EndArray();
}

// The order of the calls is the order of the keys in the text. The chain breaks off after each Key
// whose value comes from a helper, and that helper must write exactly one value before the next
// key.
void WriteJson(json::Writer& w, const FormField& f) {
  w.BeginObject()
      .BoolField("deleteVal", f.DeleteVal)
      .BoolField("displayFlag", f.DisplayFlag)
      .StringField("field", f.Field)
      .BoolField("hasVal", f.HasVal)
      .BoolField("isMand", f.IsMand)
      .BoolField("isOther", f.IsOther)
      .BoolField("isSingleValued", f.IsSingleValued)
      .BoolField("modifyVal", f.ModifyVal)
      .BoolField("state", f.State)
      .StringField("type", f.Type)
      .Key("value");
  RawOrNull(w, f.Value);
  w.BoolField("isReadOnly", f.IsReadOnly).Key("preDefinedValues");
  WriteObjectList(w, f.PreDefinedValues);
  w.Key("cssStyleProperties");
  RawOrNull(w, f.CssStyleProperties);
  w.StringField("regexExpression", f.RegexExpression)
      .StringField("regexExpressionErrorMessage", f.RegexExpressionErrorMessage)
      .StringField("displayFieldName", f.DisplayFieldName)
      .Key("localization");
  // Null when the body left the key out, [] when it gave an empty list.
  if (!f.Localization) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& l : *f.Localization) {
      w.BeginObject().StringField("language", l.Language).StringField("translationText", l.TranslationText);
      w.EndObject();
    }
    w.EndArray();
  }
  w.StringField("inputFieldSize", f.InputFieldSize)
      .StringField("lowerbound", f.Lowerbound)
      .StringField("upperbound", f.Upperbound)
      .EndObject();
}

}  // namespace

// Fills the form from a parsed value and passes on only the message of a decoding error.
// RecordList applies FormFieldFields to each form attribute, while selectedClassObject goes
// straight into the members of the nested struct.
std::expected<void, std::string> DecodeRBSCustomTasks(const nlohmann::json& value, RBSCustomTasks& out) {
  auto decoded = frame::DecodeValue(
      value, {{"formName", &out.FormName},
              {"taskType", &out.TaskType},
              {"description", &out.Description},
              {"version", &out.Version},
              {"rbsCollectionDN", &out.RbsCollectionDN},
              {"roleName", &out.RoleName},
              {"moduleName", &out.ModuleName},
              {"formIcon", &out.FormIcon},
              RecordList<FormField>("formAttributes", &out.FormAttributes, FormFieldFields),
              {"selectedClassObject", std::vector<Field>{{"name", &out.SelectedClass.Name},
                                                         {"dispName", &out.SelectedClass.DispName}}},
              ObjectList("auxClassStrings", &out.AuxClassStrings)});
  if (!decoded) return std::unexpected(decoded.error().message);
  return {};
}

// Since this text is also what gets stored, changing the order of calls or the handling of an
// empty member changes the stored form.
void WriteJson(json::Writer& w, const RBSCustomTasks& form) {
  w.BeginObject()
      .StringField("formName", form.FormName)
      .StringField("taskType", form.TaskType)
      .StringField("description", form.Description)
      .StringField("version", form.Version)
      .StringField("rbsCollectionDN", form.RbsCollectionDN);
  // roleName and formIcon are left out when empty, unlike the other strings: a form with neither
  // role nor module has no "roleName" key but does have "moduleName":"".
  if (!form.RoleName.empty()) w.StringField("roleName", form.RoleName);
  w.StringField("moduleName", form.ModuleName);
  if (!form.FormIcon.empty()) w.StringField("formIcon", form.FormIcon);
  w.Key("formAttributes");
  // The list keeps its null or empty state here too; each element is written by the FormField
  // overload above.
  if (!form.FormAttributes) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& f : *form.FormAttributes) WriteJson(w, f);
    w.EndArray();
  }
  w.Key("selectedClassObject")
      .BeginObject()
      .StringField("name", form.SelectedClass.Name)
      .StringField("dispName", form.SelectedClass.DispName)
      .EndObject()
      .Key("auxClassStrings");
  // Elements that came in as null go out as null again, in their old positions.
  WriteObjectList(w, form.AuxClassStrings);
  w.EndObject();
}

}  // namespace quellis::rbs
