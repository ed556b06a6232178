// The engine's SMTP settings on the notification collection: read and changed.
#include <nlohmann/json.hpp>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/email.hpp"
#include "handlers/trell_extensions/email_common.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "json/writer.hpp"
#include "logger/logger.hpp"
#include "text/text.hpp"

namespace quellis::trell_extensions {

namespace {

// Reads and changes the SMTP settings held on the notification collection, and routes the login
// test beside them. A read searches below "cn=Security" and answers defaults when no collection is
// there. A change decodes a strict list, drops the mail password from it, makes sure the
// collection exists and then sends the rest as one modify. As the body may carry that password,
// each copy of it handled here is wiped on success and on failure alike.
constexpr std::string_view kPasswordPath = "emailPassword";

// Ignores case but nothing else: "tRuE" is true, while "yes" and "true " with a trailing space
// fail the length check. The cast is needed because tolower is undefined for negative char values.
bool EqualsTrue(std::string_view v) {
  if (v.size() != 4) return false;
  const char* t = "true";
  for (size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(v[i])) != t[i]) return false;
  }
  return true;
}

// Answers no password, whatever the name says: the attribute list asked for does not contain one.
void ReadEmailServerPassword(frame::Caller& caller) {
  // Searches one level below the parent instead of reading the collection itself, so a missing
  // collection is an empty result and not an error.
  auto found =
      LDAPSearchGeneric("cn=Security", ldapclient::ScopeSingleLevel, "(objectClass=notfTemplateCollection)",
                        email::kSMTPAttributes, caller.session);
  if (!found) return frame::AnswerError(caller, found.error());
  std::string host, from, user;
  int64_t timeout = 0;
  bool useTLS = false;
  // Each entry fills the whole record, so the last one found decides.
  for (const auto& entry : found->Entries) {
    host = entry.GetAttributeValue(email::kHostAttr);
    from = entry.GetAttributeValue(email::kFromAttr);
    user = entry.GetAttributeValue(email::kUserAttr);
    // An absent or unreadable number becomes 0, so "x" gives 0 and "45" gives 45; a negative
    // number is passed on.
    const auto number = text::ParseWholeNumber<int64_t>(entry.GetAttributeValue(email::kTimeoutAttr));
    timeout = number ? *number : 0;
    useTLS = EqualsTrue(entry.GetAttributeValue(email::kUseTLSAttr));
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .StringField("hostName", host)
      .StringField("fromAddress", from)
      .StringField("emailUserName", user)
      .IntField("emailTimeout", timeout)
      .BoolField("useTLS", useTLS)
      .EndObject()
      .Finish();
  frame::AnswerJson(caller.response, 200, std::move(out));
}

// The list as far as it decoded, without the password elements, for the decode error's record.
nlohmann::json RecordOf(const std::vector<models::RdnPatchRequest>& changes) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : changes) {
    if (c.Path == kPasswordPath) continue;
    list.push_back({{"op", c.Op}, {"path", c.Path}, {"value", c.Value}});
  }
  return list;
}

// The body as a list of changes whose elements hold no key but "op", "path" and "value".
std::expected<void, json::DecodeError> DecodeChanges(const http::Request& request,
                                                     std::vector<models::RdnPatchRequest>& changes) {
  auto parsed = frame::ParseBodyWithSecrets(request);
  if (!parsed) return std::unexpected(parsed.error());
  // The body may carry the mail password: the parsed copy goes wiped.
  frame::WipeAtExit wipeParsed([&parsed] { frame::WipeStrings(*parsed); });
  // An object or a bare value is refused even if it is valid JSON.
  if (!parsed->is_array()) return std::unexpected(json::DecodeError{"json: the body is not a list"});
  for (const auto& element : *parsed) {
    models::RdnPatchRequest change;
    auto ok = frame::DecodeValue(
        element, {{"op", &change.Op}, {"path", &change.Path}, {"value", &change.Value}}, frame::Keys::Strict);
    if (!ok) {
      // The failed element never reaches `changes`, so the caller's wipe would miss it. Elements
      // decoded before it stay in the list for the error record.
      frame::WipeStrings(change.Value);
      return ok;
    }
    changes.push_back(std::move(change));
  }
  return {};
}

void WriteEmailServerPassword(frame::Caller& caller) {
  std::vector<models::RdnPatchRequest> changes;
  // Set up before decoding, so that a list filled only in part is wiped too, whichever return is
  // taken.
  frame::WipeAtExit wipeValues([&changes] {
    for (auto& c : changes) frame::WipeStrings(c.Value);
  });
  auto decoded = DecodeChanges(caller.request, changes);
  // Must come after decoding, which still needs the body, and before the first return.
  frame::WipeBody(caller.request);
  if (!decoded) {
    logger::LogEventError("Request Decode Error : " + decoded.error().message,
                          driver::SessionFields(caller.session, {{"request ", RecordOf(changes)}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  // The password is never stored here: the engine keeps it as a named password of its own.
  std::erase_if(changes, [](models::RdnPatchRequest& c) {
    if (c.Path != kPasswordPath) return false;
    // Wiped before removal, because the guard above sees only the elements still in the list at
    // exit.
    frame::WipeStrings(c.Value);
    return true;
  });
  // The modify needs an entry to work on, so creation comes first, and its failure ends the
  // request with no setting changed.
  if (auto err = CreateDefaultNotificationCollectionObjects(caller.session)) {
    return frame::AnswerError(caller, *err);
  }
  // Sent even when the password was the only change and the list is now empty. Failure is reported
  // in two ways, an LDAP error or a non-zero schema code, and both must be checked before
  // answering 204.
  auto [err, schemaError] = LDAPModifyGeneric(kNotificationCollectionDN, changes, caller.session);
  if (err) return frame::AnswerError(caller, *err);
  if (schemaError.Code != 0)
    return frame::AnswerError(caller, OwnError(schemaError.Message, schemaError.Code));
  frame::AnswerEmpty(caller.response, 204);
}

}  // namespace

http::Handler EmailServerOptionsHandler() {
  auto read = frame::WithSession(email::kEmailRoute, ReadEmailServerPassword);
  auto write = frame::WithSession(email::kEmailRoute, WriteEmailServerPassword);
  auto test = frame::WithSession(email::kEmailRoute, email::TestEmailServerPassword);
  return [read, write, test](http::Request& request, http::Response& response) {
    const std::string_view method = request.Method();
    const std::string_view path = request.Path();
    // The suffixes cannot be confused: "/testEmailServerOptions" does not end in
    // "/emailServerOptions", because the slash and the small "e" are part of the match.
    if (path.ends_with("/emailServerOptions")) {
      if (method == "PATCH") return write(request, response);
      if (method == "GET") return read(request, response);
    } else if (path.ends_with("/testEmailServerOptions") && method == "POST") {
      return test(request, response);
    }
    // An unknown path or method is answered here without entering a session wrapper.
    frame::AnswerEmpty(response, 400);
  };
}

}  // namespace quellis::trell_extensions
