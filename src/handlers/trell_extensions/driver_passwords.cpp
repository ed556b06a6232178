// A driver's own passwords (application, remote loader, key store, key), the check of an object's
// password through a driver and which of the driver's passwords are set; and the secret handling the
// password resources share.
#include "handlers/trell_extensions/driver_passwords.hpp"

#include <string>
#include <string_view>

#include "handlers/frame/answer.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/driver_passwords_common.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "json/writer.hpp"
#include "ldapclient/engine/passwords.hpp"
#include "logger/logger.hpp"

namespace quellis::trell_extensions {

namespace passwords {

// The decoder calls the returned function later, so it holds its own copy of the key. `out` is
// only borrowed and must outlive the decoding.
frame::Field SecretField(std::string_view key, Secret* out) {
  return frame::Field(key,
                      [key = std::string(key), out](const nlohmann::json& v,
                                                    frame::Keys) -> std::expected<void, json::DecodeError> {
                        // A value of another kind, such as 5, is an error and leaves `out` as it
                        // was.
                        if (!v.is_string()) return std::unexpected(frame::WrongKind(key, "string"));
                        const auto& text = v.get_ref<const std::string&>();
                        out->assign(text.begin(), text.end());
                        return {};
                      });
}

}  // namespace passwords

namespace {

namespace engine = ldapclient::engine;
using passwords::Secret;

// The trailing dot matters, since Oid only appends the number: Oid(67) is
// "2.16.840.1.113719.1.14.100.67".
constexpr std::string_view kOidPrefix = "2.16.840.1.113719.1.14.100.";

// The operation numbers of one route ending: set driver-wide, set on a server, clear driver-wide,
// clear on a server.
struct PasswordOps {
  // The leading slash ties the match to the whole last segment of the path, not just to its end.
  std::string_view suffix;
  // The two server operations are used when the body names a server, the other two when "serverDN"
  // is absent or empty.
  int setAll, setServer, clearAll, clearServer;
};
// Tested in this order.
constexpr PasswordOps kPasswordOps[] = {
    {"/appPassword", 67, 135, 69, 136},
    {"/rlPassword", 71, 137, 73, 138},
    {"/keystorePassword", 103, 139, 105, 140},
    {"/keyPassword", 107, 141, 109, 142},
};

std::string Oid(int number) { return std::string(kOidPrefix) + std::to_string(number); }

// The result points into the constant table and stays valid. It is null when no ending matches,
// which both callers turn into a 400.
const PasswordOps* OpsOf(std::string_view path) {
  for (const auto& ops : kPasswordOps) {
    if (path.ends_with(ops.suffix)) return &ops;
  }
  return nullptr;
}

// Names the fields to log one by one, so the request's password never gets into the record. A
// field added to the request stays out of the log until it is added here.
nlohmann::json Printable(const engine::PasswordRequest& r) {
  return {{"DriverDN", r.DriverDN}, {"ServerDN", r.ServerDN}, {"ReqTypeOID", r.ReqTypeOID}};
}

// Sends a set or clear once the session may; the copy of the secret in the request is wiped after.
void SendPassword(frame::Caller& c, engine::PasswordRequest request, std::string_view done) {
  EngineRights rights(c.ldap, c.session);
  // The right is asked for on the driver, even when the request names a server, and before
  // anything is logged or sent.
  auto allowed = rights.RequireSupervisor(request.DriverDN);
  if (!allowed) {
    // The refusal returns early and never reaches the wipe below, so it needs its own.
    passwords::SecretText::Wipe(request.Password);
    return frame::AnswerError(c, allowed.error());
  }
  logger::LogEventInfo("password request",
                       driver::SessionFields(c.session, {{"PasswordRequest", Printable(request)}}));
  auto sent = engine::HandlePasswordRequest(c.Conn(), request);
  // The wipe can only follow the send, which needs the password, and it stands before the result
  // is looked at so that success and failure both pass through it.
  passwords::SecretText::Wipe(request.Password);
  if (!sent) return frame::AnswerError(c, sent.error());
  frame::AnswerJson(c.response, 200, driver::CodeAnswer(0, std::string(done)));
}

// Decodes the password into a wiped buffer, picks the operation from the path ending and the
// server, and leaves the rights check, the sending and the answer to SendPassword.
void SetPassword(frame::Caller& c) {
  Secret password;
  std::string serverDN;
  // The body is decoded before the path is looked at, so that it is wiped even when the path turns
  // out to match no operation. Unknown keys are ignored.
  auto ok = frame::DecodeBodyAndWipe(c.request,
                                     {passwords::SecretField("password", &password), {"serverDN", &serverDN}},
                                     frame::Keys::Lenient);
  // A missing password leaves the buffer empty and so counts the same as an empty one: neither is
  // ever sent to the engine as a new password.
  if (!ok || password.empty()) return frame::AnswerEmpty(c.response, 400);
  // For ".../rlPassword" a body with a server leads to operation 137, one without to 71.
  const PasswordOps* ops = OpsOf(c.request.Path());
  if (ops == nullptr) return frame::AnswerEmpty(c.response, 400);
  // The password now lives in three places, each with its own wipe: the Secret through its
  // allocator, this text through its destructor, and the request's copy in SendPassword.
  passwords::SecretText secret(password);
  // The server goes to the engine in the comma form the client sent.
  SendPassword(c,
               engine::NewPasswordRequest(driver::PathDN(c), secret.Text(), serverDN,
                                          Oid(serverDN.empty() ? ops->setAll : ops->setServer)),
               "Password set Successfully");
}

void ClearPassword(frame::Caller& c) {
  std::string serverDN;
  // A password in the body is not read; the body is wiped all the same.
  auto ok = frame::DecodeBodyAndWipe(c.request, {{"serverDN", &serverDN}}, frame::Keys::Lenient);
  // A DELETE without a body ends here; a driver-wide clear needs at least "{}". On
  // ".../keyPassword" that gives operation 109, and with a server 142.
  if (!ok) return frame::AnswerEmpty(c.response, 400);
  const PasswordOps* ops = OpsOf(c.request.Path());
  if (ops == nullptr) return frame::AnswerEmpty(c.response, 400);
  SendPassword(c,
               engine::NewClearPasswordRequest(driver::PathDN(c), serverDN,
                                               Oid(serverDN.empty() ? ops->clearAll : ops->clearServer)),
               "Password cleared Successfully");
}

void CheckObjectPassword(frame::Caller& c) {
  ObjectJsonRequest body;
  if (!frame::DecodeBody(c.request, Fields(body))) return frame::AnswerEmpty(c.response, 400);
  const auto request = engine::NewCheckObjectPasswordRequest(driver::PathDN(c), body.objectDN, Oid(37));
  EngineRights rights(c.ldap, c.session);
  // Supervisor is required on the driver the check goes through, not on the object whose password
  // is checked.
  if (auto allowed = rights.RequireSupervisor(request.DriverDN); !allowed) {
    return frame::AnswerError(c, allowed.error());
  }
  logger::LogEventInfo(
      "check object password request",
      driver::SessionFields(c.session, {{"CheckObjectPasswordRequest",
                                         nlohmann::json{{"ServerDN", request.ServerDN},
                                                        {"DriverDN", request.DriverDN},
                                                        {"ObjectDN", request.ObjectDN},
                                                        {"Version", request.Version},
                                                        {"Timeout", request.Timeout},
                                                        {"ConnectionObjectRDN", request.ConnectionObjectRDN},
                                                        {"ReqTypeOID", request.ReqTypeOID}}}}));
  auto checked = engine::HandleCheckObjectPasswordRequest(c.Conn(), request);
  if (!checked) return frame::AnswerError(c, checked.error());
  std::string out;
  json::Writer w(out);
  // The engine's numbers are passed on as they are. ResultCode does not change the HTTP status, so
  // a client has to read it; only a failed exchange becomes an error answer.
  w.BeginObject()
      .IntField("ResultCode", checked->ResultCode)
      .IntField("DataHandle", checked->DataHandle)
      .IntField("DataSize", checked->DataSize)
      .EndObject()
      .Finish();
  frame::AnswerJson(c.response, 200, std::move(out));
}

// Since decoding errors are ignored, an empty body is a valid way to ask for the driver-wide
// state.
void CheckPasswordState(frame::Caller& c) {
  ServerJsonRequest body;
  // A broken body is no failure here: what it held before the fault is used.
  (void)frame::DecodeBodyPartial(c.request, Fields(body));
  // Operation 45 asks driver-wide and 128 for one server. A body that broke before its "serverDN"
  // was read falls back to 45.
  const auto request = engine::NewPasswordStateRequest(driver::PathDN(c), body.serverDN,
                                                       Oid(body.serverDN.empty() ? 45 : 128));
  EngineRights rights(c.ldap, c.session);
  if (auto allowed = rights.RequireSupervisor(request.DriverDN); !allowed) {
    return frame::AnswerError(c, allowed.error());
  }
  logger::LogEventInfo(
      "password state request",
      driver::SessionFields(c.session,
                            {{"PasswordStateRequest", nlohmann::json{{"DriverDN", request.DriverDN},
                                                                     {"ServerDN", request.ServerDN},
                                                                     {"ReqTypeOID", request.ReqTypeOID}}}}));
  auto state = engine::HandlePasswordStateRequest(c.Conn(), request);
  if (!state) return frame::AnswerError(c, state.error());
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .IntField("DriverObjectPassword", state->DriverObjectPassword)
      .IntField("ApplicationPassword", state->ApplicationPassword)
      .IntField("RemoteLoaderPassword", state->RemoteLoaderPassword)
      .EndObject()
      .Finish();
  frame::AnswerJson(c.response, 200, std::move(out));
}

}  // namespace

// The rows have no path ending and differ only in method. The four password routes share this
// handler, and OpsOf tells them apart.
http::Handler PasswordHandler() {
  return frame::Dispatch({{"POST", "", frame::WithSession(driver::kEngineRoute, SetPassword)},
                          {"DELETE", "", frame::WithSession(driver::kEngineRoute, ClearPassword)}},
                         400);
}

// One worker for POST; any other method gets the empty 400.
http::Handler ObjectPasswordHandler() {
  return frame::Dispatch({{"POST", "", frame::WithSession(driver::kEngineRoute, CheckObjectPassword)}}, 400);
}

http::Handler PasswordStateHandler() {
  return frame::Dispatch({{"POST", "", frame::WithSession(driver::kEngineRoute, CheckPasswordState)}}, 400);
}

}  // namespace quellis::trell_extensions
