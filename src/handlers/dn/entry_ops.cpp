/*
 * Answers requests that move entries, compare attribute values, change a password or delete
 * subtrees. Each handler decodes the JSON body before it touches the directory and answers 400
 * when that fails; it then turns link or path text into DNs, sends its operations with the
 * caller's controls and writes one answer. Moving and comparing stop at the first directory error,
 * while the subtree deletion carries on and reports the outcome of each item. The password change
 * also registers a wipe of its password strings that covers every return.
 */
#include "handlers/dn/entry_ops.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "json/writer.hpp"
#include "ldapclient/passwd.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "models/codec.hpp"
#include "models/subtree_delete.hpp"
#include "utils/base64.hpp"
#include "utils/dn.hpp"
#include "utils/ldap_error.hpp"
#include "wipe/wipe_string.hpp"

namespace quellis::dn {

namespace {

constexpr std::string_view kComparisonDone = "Comparison Done.";
constexpr std::string_view kPasswordChanged = "Password changed successfully";
constexpr std::string_view kOldPasswordNotBase64 = "oldPassword is not in base64 encoded format";
constexpr std::string_view kNewPasswordNotBase64 = "newPassword is not in base64 encoded format";

// Gives a new list on each call, so callers can move its items into a longer list of their own.
logger::Fields SessionFields(const frame::Caller& c) {
  return {{"treeName", c.session.TreeName}, {"ldapServer", c.session.LDAPServer}};
}

// One item of a move list.
struct RenameRDN {
  std::string DN;
  std::string NewName;
  bool DeleteOldName = false;
  std::string NewSuperior;
};

// A move list: a JSON array whose items are move records (or null). A null body is an empty list, as
// the other list bodies read it.
std::optional<std::vector<RenameRDN>> DecodeRenameList(const http::Request& request) {
  auto parsed = frame::ParseBody(request);
  if (parsed && parsed->is_null()) return std::vector<RenameRDN>{};
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<RenameRDN> items(parsed->size());
  for (size_t i = 0; i < items.size(); ++i) {
    RenameRDN& item = items[i];
    const std::vector<frame::Field> fields = {{"dn", &item.DN},
                                              {"newname", &item.NewName},
                                              {"deleteoldname", &item.DeleteOldName},
                                              {"newsuperior", &item.NewSuperior}};
    // One bad item refuses the whole list. Rename decodes the full list before its first move, so
    // a 400 means that nothing was moved.
    if (!frame::DecodeValue((*parsed)[i], fields)) return std::nullopt;
  }
  return items;
}

// A base64 password field: its bytes, or none when the text is not standard base64 with padding.
std::optional<std::string> DecodePassword(const std::string& text) {
  // Empty text gives an empty password rather than none, so it does not count as a decoding
  // failure; ChangePassword decides what empty passwords mean.
  if (text.empty()) return std::string();
  return utils::Base64Decode(text);
}

// Client and log get the same fixed message; the text that failed to decode goes to neither.
void RefusePassword(frame::Caller& c, std::string_view message) {
  frame::AnswerString(c.response, 400, message);
  logger::Fields fields{{"errorMessage", std::string(message)}};
  for (auto& f : SessionFields(c)) fields.push_back(std::move(f));
  logger::LogEventError("", fields);
}

std::string SchemaErrorRecord(const utils::SchemaError& e) {
  std::string record;
  json::Writer w(record);
  utils::WriteJson(w, e);
  return record;
}

}  // namespace

std::string GetResourceFromURL(const http::Request& request, std::string_view suffix,
                               std::string_view prefix) {
  const std::string_view path = request.Path();
  const size_t i = path.find(prefix);
  const size_t j = path.find(suffix);
  // The ">=" also keeps the length below from wrapping around, since `start` can then be at most
  // `j`. With the 14-character prefix "/Quellis/v1/t1" at 0,
  // "/Quellis/v1/t1/o=org/cn=u1/passwordModify" has its suffix at 26, so 11 characters are taken
  // from 15; "/Quellis/v1/t1/passwordModify" has it at 14 and gives "".
  if (i == std::string_view::npos || j == std::string_view::npos || i + prefix.size() >= j) return "";
  const size_t start = i + prefix.size() + 1;
  return std::string(path.substr(start, j - start));
}

void Rename(frame::Caller& c) {
  auto items = DecodeRenameList(c.request);
  if (!items) return frame::AnswerEmpty(c.response, 400);
  const std::string prefix = utils::LinkPrefix(c.session.TreeName);
  for (const RenameRDN& item : *items) {
    const std::string dn = utils::LinkToDN(item.DN, prefix);
    logger::LogEventInfo(dn, SessionFields(c));
    const std::string superior = utils::LinkToDN(item.NewSuperior, prefix);
    const auto request =
        ldapclient::NewModifyDNRequest(dn, item.NewName, item.DeleteOldName, superior, c.controls);
    if (auto moved = c.ldap.ModRDN(c.Conn(), request, "Rename"); !moved) {
      // The items before this one stay moved; the rest are not tried.
      logger::LogEventError(moved.error().Text(), SessionFields(c));
      return frame::AnswerError(c, moved.error());
    }
  }
  // An empty list also ends here, with 204 and no directory call.
  frame::AnswerEmpty(c.response, 204);
}

void Compare(frame::Caller& c) {
  std::string attribute;
  nlohmann::json values;
  if (!frame::DecodeBody(c.request, {{"attribute", &attribute}, {"values", &values}}) || values.is_null()) {
    return frame::AnswerEmpty(c.response, 400);
  }
  // POST on the tree path itself + "/compare" reaches us with "compare" as the entry: the empty DN.
  std::string dn = utils::RestToTarnRdn(c.request.RouteVar("DN"));
  if (dn == "compare") dn.clear();

  // Stays false when the attribute name is empty or the conversion yields no values: the answer is
  // then 200 with a false response, and no comparison is sent.
  bool result = false;
  if (!attribute.empty()) {
    auto converted = models::FormComplexAttributes(c.session.CacheKey(), attribute, values);
    if (!converted) return frame::AnswerString(c.response, 400, converted.error());
    for (const std::string& value : *converted) {
      const auto request = ldapclient::NewCompareRequest(dn, attribute, value, c.controls);
      auto compared = c.ldap.Compare(c.Conn(), request, "Compare");
      if (compared) {
        result = *compared;
      } else if (utils::ParseErrorToJson(&compared.error()).Code != 0) {
        // An error with a nonzero code replaces the whole answer, even when earlier values
        // matched.
        return frame::AnswerError(c, compared.error());
      } else {
        result = false;  // a failure without a result code is no match
      }
      // The response is true only if every value matches, so the first miss settles it: when the
      // second of three values does not match, the third is never sent.
      if (!result) break;
    }
  }

  std::string answer;
  json::Writer w(answer);
  w.BeginObject().BoolField("response", result).StringField("message", kComparisonDone).EndObject();
  frame::AnswerJson(c.response, 200, answer);
  // The text is moved away here, so this has to come after AnswerJson has used it.
  logger::Fields fields{{"compareMessage", logger::RawJson{std::move(answer)}}};
  for (auto& f : SessionFields(c)) fields.push_back(std::move(f));
  logger::LogEventError("", fields);
}

void ChangePassword(frame::Caller& c) {
  std::string oldText, newText;
  std::optional<std::string> oldPassword, newPassword;
  // Declared after the four strings, so it is destroyed before them and wipes them while they
  // still exist, whichever return is taken. A password that was never decoded, or failed to
  // decode, holds no value and is skipped.
  frame::WipeAtExit wipePasswords([&] {
    for (std::string* s : {&oldText, &newText}) wipe::WipeString(*s);
    for (auto* p : {&oldPassword, &newPassword}) {
      if (*p) wipe::WipeString(**p);
    }
  });
  if (auto decoded =
          frame::DecodeBodyAndWipe(c.request, {{"oldpassword", &oldText}, {"newpassword", &newText}});
      !decoded) {
    // The client gets only the general answer built from a null error; the decoder's own message
    // goes to the log.
    frame::AnswerJson(c.response, 400, utils::SchemaErrorAnswer(utils::ParseErrorToJson(nullptr)));
    logger::LogEventError(decoded.error().message, SessionFields(c));
    return;
  }
  oldPassword = DecodePassword(oldText);
  // The old password is checked first, so when both are malformed the client hears about this one.
  if (!oldPassword) return RefusePassword(c, kOldPasswordNotBase64);
  newPassword = DecodePassword(newText);
  if (!newPassword) return RefusePassword(c, kNewPasswordNotBase64);

  // The entry named before "/passwordModify", else the caller's own.
  const std::string path =
      GetResourceFromURL(c.request, "/passwordModify", utils::LinkPrefix(c.session.TreeName));
  // Only text taken from the path is converted; the session's DN is used as it stands.
  const std::string target = path.empty() ? c.session.DN : utils::RestToTarnRdn(path);

  // Only the case where both are empty is refused. One empty password still goes to the server,
  // which may answer with a generated password, handled below.
  if (oldPassword->empty() && newPassword->empty()) return frame::AnswerEmpty(c.response, 400);

  const auto request = ldapclient::NewPasswordModifyRequest(target, *oldPassword, *newPassword, c.controls);
  auto [result, err] = c.ldap.PasswordModifyExtendedUsingConnection(c.Conn(), request, "ChangePassword");
  if (err) return frame::AnswerError(c, *err);

  utils::SchemaError success;
  success.Message = std::string(kPasswordChanged);
  // The record is written before the generated password joins the answer: it goes to the client only.
  logger::Fields fields{{"errorMessage", logger::RawJson{SchemaErrorRecord(success)}}};
  for (auto& f : SessionFields(c)) fields.push_back(std::move(f));
  if (result && !result->GeneratedPassword.empty())
    success.NewPassword = utils::Base64Encode(result->GeneratedPassword);
  frame::AnswerJson(c.response, 200, utils::SchemaErrorAnswer(success));
  logger::LogEventError("", fields);
}

void DeleteRecursiveMultiple(frame::Caller& c) {
  std::vector<std::string> dns;
  if (!frame::DecodeBody(c.request, {{"dns", &dns}})) return frame::AnswerEmpty(c.response, 400);

  std::vector<std::string> succeeded;
  std::vector<std::pair<std::string, utils::SchemaError>> failed;
  // Unlike Rename, a failed item does not stop the ones after it. Both lists keep the text as the
  // client sent it, not the converted DN, so the client can match outcomes to its request.
  for (const std::string& text : dns) {
    auto deleted = models::SearchAndDelete(utils::RestToTarnRdn(text), c.session, c.controls);
    if (deleted) {
      succeeded.push_back(text);
    } else {
      failed.emplace_back(text, utils::ParseErrorToJson(&deleted.error()));
    }
  }

  // The status is 200 even if every deletion failed; the client has to read the failures from the
  // body.
  frame::AnswerJson(c.response, 200, utils::ItemsAnswer("dn", succeeded, failed));
}

}  // namespace quellis::dn
