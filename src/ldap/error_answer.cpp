/*
 * Turns a failed directory operation into one HTTP answer and one error record. The overload that
 * takes an error pointer only extracts its text and calls the text overload, which first tells a
 * dead session from an ordinary failure and then writes status, body and record. Both branches
 * take their session fields from SessionFields, so their records name tree and server in the same
 * way.
 */
#include "ldap/error_answer.hpp"

#include <string>

#include "json/writer.hpp"
#include "ldap/connections.hpp"
#include "logger/logger.hpp"

namespace quellis::ldap {
namespace {

logger::Fields SessionFields(std::string_view serverAddress, std::string_view treeName) {
  // The two names go together: an address without a tree name, or the reverse, gives no fields at
  // all.
  if (serverAddress.empty() || treeName.empty()) return {};
  return {{"treeName", std::string(treeName)}, {"ldapServer", std::string(serverAddress)}};
}

}  // namespace

void HandleLdapError(http::Response& response, const utils::SchemaError& body, std::string_view errorText,
                     std::string_view serverAddress, std::string_view treeName) {
  // The code is compared first, so the server is checked only after a network error and other
  // failures do not wait for it.
  if (body.Code == ldapclient::ErrorNetwork && CheckServerState(std::string(serverAddress))) {
    response.SetStatus(401);
    response.Write(json::StringAnswer("Invalid Session"));
    logger::Fields fields{{"errorMessage", "Invalid Session"}};
    for (auto& f : SessionFields(serverAddress, treeName)) fields.push_back(std::move(f));
    logger::LogEventError("", fields);
    return;
  }
  // Texts built from a server's data are cut as its diagnostic messages are, in the answer and the log.
  utils::SchemaError cut = body;
  if (cut.Message.size() > ldapclient::kServerTextLimit) cut.Message = ldapclient::CutServerText(cut.Message);
  if (cut.MatchedDN.size() > ldapclient::kServerTextLimit) {
    cut.MatchedDN = ldapclient::CutServerText(cut.MatchedDN);
  }
  // Cutting leaves the code alone, so the status is the same for a short and a shortened message.
  response.SetStatus(utils::HTTPStatusForFailure(cut.Code));
  response.Write(utils::SchemaErrorAnswer(cut));
  // The log text is measured by itself, because it comes from the caller and may be long when the
  // body's message is short.
  logger::LogEventError(errorText.size() > ldapclient::kServerTextLimit
                            ? ldapclient::CutServerText(std::string(errorText))
                            : std::string(errorText),
                        SessionFields(serverAddress, treeName));
}

void HandleLdapError(http::Response& response, const utils::SchemaError& body, const ldapclient::Error* error,
                     std::string_view serverAddress, std::string_view treeName) {
  // A temporary returned by Text() would live until this whole call ends, so the view stays valid
  // during it. A null error becomes an empty text.
  HandleLdapError(response, body, error ? std::string_view(error->Text()) : std::string_view(), serverAddress,
                  treeName);
}

void WriteErrorResponse(http::Response& response, int status, const utils::ErrorResponse& body) {
  response.SetStatus(status);
  response.Write(utils::ErrorResponseAnswer(body));
}

}  // namespace quellis::ldap
