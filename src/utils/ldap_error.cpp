/*
 * Turns directory failures into JSON bodies and HTTP statuses. ParseErrorToJson fills a
 * `SchemaError`, the WriteJson overloads write it as one object, and the answer functions run a
 * writer from start to finish and return the text. The status is looked up separately, by result
 * code alone, so a body and its status agree only when both come from the same code.
 */
#include "utils/ldap_error.hpp"

namespace quellis::utils {

// Appends one object and leaves the writer unfinished, so the same code serves as a whole answer
// in SchemaErrorAnswer and as the value after "error" in ItemsAnswer.
void WriteJson(json::Writer& w, const SchemaError& e) {
  w.BeginObject().UintField("code", e.Code).StringField("message", e.Message);
  if (!e.MatchedDN.empty()) w.StringField("matchedDN", e.MatchedDN);
  if (!e.NewPassword.empty()) w.StringField("newpassword", e.NewPassword);
  w.EndObject();
}

void WriteJson(json::Writer& w, const ErrorResponse& e) {
  w.BeginObject().IntField("code", e.Code).StringField("message", e.Message).EndObject();
}

std::string SchemaErrorAnswer(const SchemaError& e) {
  json::Writer w;
  WriteJson(w, e);
  w.Finish();
  return w.Take();
}

std::string ErrorResponseAnswer(const ErrorResponse& e) {
  json::Writer w;
  WriteJson(w, e);
  w.Finish();
  return w.Take();
}

const std::map<uint16_t, int>& LDAPResultCodeToHTTPResultCodeMap() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::map<uint16_t, int> table{
      {0, 200},  {1, 500},  {2, 404},  {3, 408},   {4, 416},   {7, 405},  {8, 403},  {11, 408},
      {12, 501}, {13, 401}, {16, 404}, {17, 400},  {18, 400},  {19, 400}, {20, 409}, {21, 400},
      {32, 404}, {33, 404}, {34, 400}, {36, 403},  {48, 401},  {49, 401}, {50, 403}, {51, 403},
      {52, 408}, {53, 403}, {54, 508}, {64, 400},  {65, 400},  {66, 400}, {67, 400}, {68, 409},
      {69, 400}, {71, 400}, {80, 400}, {200, 500}, {201, 400},
  };
  return table;
}

int HTTPStatusForFailure(uint16_t code) {
  // Checked before the lookup because the table's row for 0 says 200, and ParseErrorToJson gives
  // code 0 for plain errors.
  if (code == ldapclient::LDAPResultSuccess) return 500;
  const auto& table = LDAPResultCodeToHTTPResultCodeMap();
  auto it = table.find(code);
  return it == table.end() ? 500 : it->second;
}

SchemaError ParseErrorToJson(const ldapclient::Error* err) {
  SchemaError body;
  if (err == nullptr || !err->IsLDAPError()) return body;
  body.Code = err->ResultCode;
  if (!err->Err.empty()) {
    body.Message = err->Err;
  } else {
    const auto& texts = ldapclient::LDAPResultCodeMap();
    if (auto it = texts.find(err->ResultCode); it != texts.end()) body.Message = it->second;
  }
  body.MatchedDN = err->MatchedDN;
  return body;
}

std::string ItemsAnswer(std::string_view itemKey, const std::vector<std::string>& succeeded,
                        const std::vector<ItemFailure>& failed) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().BoolField("success", failed.empty()).Key("succeeded");
  // Each branch writes exactly one value for the pending key; an empty list becomes null, not [].
  if (succeeded.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& item : succeeded) w.String(item);
    w.EndArray();
  }
  w.Key("failed");
  if (failed.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& f : failed) {
      w.BeginObject().StringField(itemKey, f.item).Key("error");
      WriteJson(w, f.error);
      if (!f.message.empty()) w.StringField("error_message", f.message);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject().Finish();
  return out;
}

std::string ItemsAnswer(std::string_view itemKey, const std::vector<std::string>& succeeded,
                        const std::vector<std::pair<std::string, SchemaError>>& failed) {
  std::vector<ItemFailure> items;
  items.reserve(failed.size());
  // The empty message makes the other overload leave out "error_message".
  for (const auto& [item, error] : failed) items.push_back({item, error, ""});
  return ItemsAnswer(itemKey, succeeded, items);
}

}  // namespace quellis::utils
