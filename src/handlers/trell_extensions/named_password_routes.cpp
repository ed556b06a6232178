// The named-password resources of drivers and driver sets: set and remove one by one, list, remove all.
#include <optional>
#include <string>
#include <vector>

#include "handlers/frame/answer.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/driver_passwords.hpp"
#include "handlers/trell_extensions/driver_passwords_common.hpp"
#include "handlers/trell_extensions/named_passwords.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "json/writer.hpp"
#include "ldapclient/engine/passwords.hpp"
#include "logger/logger.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::trell_extensions {

namespace {

namespace engine = ldapclient::engine;
using passwords::Secret;

constexpr const char* kRemoveNamedPasswordOID = "2.16.840.1.113719.1.14.100.144";
constexpr const char* kRemoveAllNamedPasswordsOID = "2.16.840.1.113719.1.14.100.145";

struct NamedPasswordItem {
  std::string key;
  std::string displayName;
  Secret password;
};

// One body shape serves all the routes here. Listing and removing all use only serverDN, while the
// PUT also takes the passwords to set and, as bare keys, those to remove.
struct NamedPasswordJsonRequest {
  std::string serverDN;
  std::vector<NamedPasswordItem> namedPasswords;
  std::vector<std::string> delNamedPasswords;
};

// The fields point into `r`, so it has to stay in place until decoding is done.
std::vector<frame::Field> Fields(NamedPasswordJsonRequest& r) {
  return {{"serverDN", &r.serverDN},
          frame::Field::List<NamedPasswordItem>("namedPasswords", &r.namedPasswords,
                                                [](NamedPasswordItem& i) {
                                                  return std::vector<frame::Field>{
                                                      {"key", &i.key},
                                                      {"displayName", &i.displayName},
                                                      passwords::SecretField("password", &i.password)};
                                                }),
          {"delNamedPasswords", &r.delNamedPasswords}};
}

// The request as far as it was decoded, for the decode-error record: never a password.
nlohmann::json Printable(const NamedPasswordJsonRequest& r) {
  nlohmann::json out = nlohmann::json::object();
  if (!r.serverDN.empty()) out["serverDN"] = r.serverDN;
  nlohmann::json items = nlohmann::json::array();
  for (const auto& i : r.namedPasswords) {
    nlohmann::json item = nlohmann::json::object();
    if (!i.key.empty()) item["key"] = i.key;
    if (!i.displayName.empty()) item["displayName"] = i.displayName;
    items.push_back(std::move(item));
  }
  // Written even when empty, unlike the other two members: a body that failed at its start is
  // logged as {"namedPasswords":[]}.
  out["namedPasswords"] = std::move(items);
  if (!r.delNamedPasswords.empty()) out["delNamedPasswords"] = r.delNamedPasswords;
  return out;
}

struct Target {
  std::string objectDN;  // the path's driver or driver set, LDAP form
  NamedPasswordJsonRequest body;
};

// The start the three workers share: the path's object, the strictly decoded body and a server that
// is a server entry. None when the request has been answered.
std::optional<Target> Open(frame::Caller& c) {
  // The order matters: the server check needs the decoded serverDN, and a body without one reaches
  // it as an empty text. Both refusals are a 400 with no body, but only the decode error is logged
  // here.
  Target t;
  t.objectDN = driver::PathDN(c);
  auto ok = frame::DecodeBodyAndWipe(c.request, Fields(t.body), frame::Keys::Strict);
  if (!ok) {
    logger::LogEventError("Request Decode Error : " + ok.error().message,
                          driver::SessionFields(c.session, {{"request ", Printable(t.body)}}));
    frame::AnswerEmpty(c.response, 400);
    return std::nullopt;
  }
  if (!IsServer(t.body.serverDN, c.session)) {
    frame::AnswerEmpty(c.response, 400);
    return std::nullopt;
  }
  return t;
}

// Files one key's outcome. A single failure makes the whole status unsuccessful and no later
// success undoes that: if b of a, b and c is refused, succeeded holds a and c, failed holds b with
// its error, and success is false.
void Book(ResponseStatusJson& status, const std::string& key, const std::expected<void, Error>& outcome) {
  if (outcome) {
    status.succeeded.push_back(key);
    return;
  }
  status.success = false;
  status.failed.push_back({key, utils::ParseErrorToJson(&outcome.error())});
}

// Sets come before removals, so a key in both lists is set, then removed, and is booked twice. The
// answer is 200 even if every key failed; the client has to read the outcome from the body.
void NamedPasswordRequest(frame::Caller& c) {
  auto t = Open(c);
  if (!t) return;
  const std::string server = TarnToTarnSkarn(c.session.TreeName, t->body.serverDN);
  EngineRights rights(c.ldap, c.session);
  ResponseStatusJson status;
  // Every key is tried; a refusal, by the rights check or the engine, fails that key alone.
  auto send = [&](engine::NamedPasswordRequest request) -> std::expected<void, Error> {
    if (auto allowed = rights.RequireSupervisor(t->objectDN); !allowed) {
      // The request already carries the password when the rights are checked, so the refused path
      // has to wipe it too.
      passwords::SecretText::Wipe(request.Password);
      return std::unexpected(allowed.error());
    }
    auto sent = engine::HandleNamedPassword(c.Conn(), request);
    // Wiped before the result is looked at, so that a failed send does not leave the text behind
    // in this request.
    passwords::SecretText::Wipe(request.Password);
    if (!sent) return std::unexpected(std::move(sent.error()));
    return {};
  };
  for (const auto& item : t->body.namedPasswords) {
    // Scoped to one round of the loop, so that the text of one password is not kept while the
    // following ones are sent.
    passwords::SecretText secret(item.password);
    Book(status, item.key,
         send(engine::NewNamedPasswordRequest(t->objectDN, item.key, item.displayName, secret.Text(),
                                              engine::kSetNamedPasswordOID, server)));
  }
  for (const auto& key : t->body.delNamedPasswords) {
    // The builder takes only a key and no password; the OID is what makes the request a removal.
    Book(status, key,
         send(engine::NewGetNamedPasswordRequest(t->objectDN, key, kRemoveNamedPasswordOID, server)));
  }
  frame::AnswerJson(c.response, 200, AnswerText(status));
}

// The rights object is handed down because ReadNamedPasswords does the supervisor check itself; a
// refusal comes back as its error and is answered like one from the engine.
void ListNamedPassword(frame::Caller& c) {
  auto t = Open(c);
  if (!t) return;
  EngineRights rights(c.ldap, c.session);
  auto listed = ReadNamedPasswords(t->body.serverDN, t->objectDN, c.session, &rights);
  if (!listed) return frame::AnswerError(c, listed.error());
  // None listed is answered with no body at all (not "[]"): clients tell the two apart.
  if (listed->empty()) return frame::AnswerEmpty(c.response, 200);
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& p : *listed) {
    w.BeginObject();
    // Empty members are left out, so a password without a display name is listed with its key
    // alone.
    if (!p.key.empty()) w.StringField("key", p.key);
    if (!p.displayName.empty()) w.StringField("displayName", p.displayName);
    w.EndObject();
  }
  w.EndArray();
  w.Finish();
  frame::AnswerJson(c.response, 200, std::move(out));
}

// Sends one engine request for the whole object, so there is no outcome per key: the answer is an
// empty 200 or the error. The rights check has to come first, as nothing after it would stop the
// removal.
void RemoveAllNamedPassword(frame::Caller& c) {
  auto t = Open(c);
  if (!t) return;
  EngineRights rights(c.ldap, c.session);
  if (auto allowed = rights.RequireSupervisor(t->objectDN); !allowed) {
    return frame::AnswerError(c, allowed.error());
  }
  auto removed = engine::HandleNamedPassword(
      c.Conn(), engine::NewNamedPasswordAllRequest(t->objectDN, kRemoveAllNamedPasswordsOID,
                                                   TarnToTarnSkarn(c.session.TreeName, t->body.serverDN)));
  if (!removed) return frame::AnswerError(c, removed.error());
  frame::AnswerEmpty(c.response, 200);
}

}  // namespace

http::Handler NamedPasswordHandler() {
  return frame::Dispatch(
      {{"PUT", "/namedPassword", frame::WithSession(driver::kEngineRoute, NamedPasswordRequest)}}, 400);
}

// Both routes need a JSON body with the serverDN, the DELETE included, because both workers begin
// with Open.
http::Handler NamedPasswordAllHandler() {
  return frame::Dispatch(
      {{"POST", "/namedPasswordAll", frame::WithSession(driver::kEngineRoute, ListNamedPassword)},
       {"DELETE", "/namedPasswordAll", frame::WithSession(driver::kEngineRoute, RemoveAllNamedPassword)}},
      400);
}

}  // namespace quellis::trell_extensions
