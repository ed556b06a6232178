/*
 * Writes a handler's status and body into the response, from ready JSON, plain text or a directory
 * error. Errors take one of two ways: the result-code table alone, or HandleLdapError, which also
 * gets the server and tree. The overload for a Caller uses the second way, then reads back the
 * status that was written to decide whether the session is dropped from the cache.
 */
#include "handlers/frame/answer.hpp"

#include "auth/session.hpp"
#include "json/budget.hpp"
#include "json/writer.hpp"
#include "ldap/error_answer.hpp"
#include "logger/logger.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::frame {

void AnswerJson(http::Response& response, int status, std::string json) {
  // Empty text becomes a lone line feed, and text that already ends with one gets no second.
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

void AnswerOverBudget(http::Response& response, uint64_t limit) {
  const ldapclient::Error error = ldapclient::NewError(
      ldapclient::ErrorUnexpectedResponse,
      "the answer is larger than the limit of " + std::to_string(limit) + " bytes of one request");
  // clear() alone may keep the capacity, so shrink_to_fit asks for the oversized buffer to be
  // given back before the small error body is written.
  response.Body().clear();
  response.Body().shrink_to_fit();
  // The error record is small; it is no part of the budget that is gone.
  json::ScopedAnswerBudget noBudget(nullptr);
  AnswerFromTable(response, error);
  logger::LogEventError(error.Text());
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
  // Must stay after AnswerError, which sets the status tested here. A network error answered with
  // another status than 401 leaves the session cached.
  if (network.ResultCode == ldapclient::ErrorNetwork && caller.response.Status() == 401) {
    auth::SessionCache().Del(s.ID);
  }
}

}  // namespace quellis::frame
