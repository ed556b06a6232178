// The test of a mail server login with a set of SMTP settings: connect, secure, authenticate, close.
// No mail is sent.
#include <openssl/crypto.h>

#include <variant>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/email.hpp"
#include "handlers/trell_extensions/email_common.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/privileges.hpp"
#include "logger/logger.hpp"
#include "smtp/smtp.hpp"

namespace quellis::trell_extensions::email {

namespace {

constexpr std::string_view kConnectFailed =
    "When connecting to the email host, the following error was returned: ";
constexpr std::string_view kAuthFailed =
    "When authenticating with the email host, the following error was returned: : ";
// The port on which the test always asks for STARTTLS (mail submission).
constexpr std::string_view kSubmissionPort = "587";

struct EmailServerOptions {
  std::string hostName;
  std::string fromAddress;
  std::string emailUserName;
  std::string emailPassword;
  int64_t emailTimeout = 0;
  bool useTLS = false;

  ~EmailServerOptions() {
    if (!emailPassword.empty()) OPENSSL_cleanse(emailPassword.data(), emailPassword.size());
  }
};

std::vector<frame::Field> Fields(EmailServerOptions& o) {
  return {{"hostName", &o.hostName},           {"fromAddress", &o.fromAddress},
          {"emailUserName", &o.emailUserName}, {"emailPassword", &o.emailPassword},
          {"emailTimeout", &o.emailTimeout},   {"useTLS", &o.useTLS}};
}

// The request as logged: the password is left out.
nlohmann::json RecordOf(const EmailServerOptions& o) {
  return {{"hostName", o.hostName},
          {"fromAddress", o.fromAddress},
          {"emailUserName", o.emailUserName},
          {"emailTimeout", o.emailTimeout},
          {"useTLS", o.useTLS}};
}

// The test makes the service dial any host and port the client names and returns what it met there,
// so it is kept to those who may change the mail server setting itself.
std::expected<bool, ldapclient::Error> MayChangeMailServer(frame::Caller& caller) {
  auto request = ldapclient::NewGetEffetctivePrivilegesRequest(
      caller.session.DN, std::string(kNotificationCollectionDN), {kHostAttr}, std::nullopt);
  auto results = caller.ldap.GetEffectivePrivileges(caller.Conn(), request);
  if (!results) return std::unexpected(std::move(results.error()));
  for (const auto& item : *results) {
    if (const auto* attr = std::get_if<ldapclient::GetEffectivePrivilegesResponse>(&item)) {
      if (attr->Attribute == kHostAttr) return attr->Privileges.Write;
    }
  }
  return false;
}

}  // namespace

void TestEmailServerPassword(frame::Caller& caller) {
  EmailServerOptions body;
  // The password lives on only in `body`, which wipes it when it goes.
  if (auto ok = frame::DecodeBodyAndWipe(caller.request, Fields(body), frame::Keys::Strict); !ok) {
    logger::LogEventError("Request Decode Error : " + ok.error().message,
                          driver::SessionFields(caller.session, {{"request ", RecordOf(body)}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  auto allowed = MayChangeMailServer(caller);
  if (!allowed) return frame::AnswerError(caller, allowed.error());
  if (!*allowed) {
    return frame::AnswerError(caller.response, OwnError("insufficient access rights to test the email server",
                                                        ldapclient::LDAPResultInsufficientAccessRights));
  }
  auto split = smtp::SplitHostPort(body.hostName);
  if (!split) return frame::AnswerError(caller.response, OwnError(split.error()));

  smtp::TestOptions options;
  options.host = split->first;
  options.port = split->second;
  options.startTLSPort = std::string(kSubmissionPort);
  options.useTLS = body.useTLS;
  options.owner = caller.session.ID;
  options.timeout =
      std::chrono::seconds(body.emailTimeout >= 1 && body.emailTimeout <= 60 ? body.emailTimeout : 30);
  smtp::loginAuth auth(body.emailUserName, body.emailPassword);
  auto tested = smtp::TestLogin(options, auth);
  if (!tested) {
    const smtp::Failure& f = tested.error();
    switch (f.stage) {
      case smtp::Stage::Connect:
        return frame::AnswerError(caller.response,
                                  OwnError(std::string(kConnectFailed) + f.text, ldapclient::ErrorNetwork));
      case smtp::Stage::StartTLS:
        return frame::AnswerError(caller.response, OwnError(std::string(kConnectFailed) + f.text));
      case smtp::Stage::Auth:
        return frame::AnswerError(
            caller.response,
            OwnError(std::string(kAuthFailed) + f.text, ldapclient::LDAPResultInappropriateAuthentication));
    }
  }
  frame::AnswerEmpty(caller.response, 200);
}

}  // namespace quellis::trell_extensions::email
