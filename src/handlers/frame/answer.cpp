#include "handlers/frame/answer.hpp"

#include "auth/session.hpp"
#include "json/writer.hpp"
#include "ldap/error_answer.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::frame {

void AnswerJson(http::Response& response, int status, std::string json) {
  if (json.empty() || json.back() != '\n') json.push_back('\n');
  response.SetStatus(status);
  response.Body() = std::move(json);
}

void AnswerString(http::Response& response, int status, std::string_view text) {
  response.SetStatus(status);
  response.Body() = json::StringAnswer(text);
}

void AnswerMessage(http::Response& response, int status, std::string_view text) {
  std::string body;
  json::Writer w(body);
  w.BeginObject().StringField("message", text).EndObject().Finish();
  AnswerJson(response, status, std::move(body));
}

void AnswerEmpty(http::Response& response, int status) {
  response.SetStatus(status);
  response.Body().clear();
}

void AnswerFromTable(http::Response& response, const ldapclient::Error& error) {
  const utils::SchemaError body = utils::ParseErrorToJson(&error);
  AnswerJson(response, utils::HTTPStatusForFailure(body.Code), utils::SchemaErrorAnswer(body));
}

void AnswerError(http::Response& response, const ldapclient::Error& error, std::string_view server,
                 std::string_view tree) {
  ldap::HandleLdapError(response, utils::ParseErrorToJson(&error), &error, server, tree);
}

void AnswerError(Caller& caller, const ldapclient::Error& error) {
  const auth::Session& s = caller.session;
  // A broken socket surfaces as a plain error; the client sees it as the network error it is, so the
  // dead-session rule applies to it too.
  const ldapclient::Error network =
      error.IsLDAPError() ? error : ldapclient::NewError(ldapclient::ErrorNetwork, error.Err);
  AnswerError(caller.response, network, s.LDAPServer, s.TreeName);
  if (network.ResultCode == ldapclient::ErrorNetwork && caller.response.Status() == 401) {
    auth::SessionCache().Del(s.ID);
  }
}

}  // namespace quellis::frame
