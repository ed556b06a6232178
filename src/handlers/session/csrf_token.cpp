// The anti-CSRF token resource: GET <InitPath>/{treeName}/getanticsrftoken.
#include "csrftoken/csrftoken.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/session/session.hpp"
#include "logger/logger.hpp"

namespace quellis::session {

// A failure's text is both the 403 body and the logged "errorMessage". On success the token goes
// out as the 200 body and is not logged here.
void GetCSRFToken(http::Request& request, http::Response& response) {
  auto token = csrftoken::IssueToken(request);
  if (!token) {
    frame::AnswerString(response, 403, token.error());
    logger::LogEventError("", {{"errorMessage", token.error()}});
    return;
  }
  frame::AnswerString(response, 200, *token);
}

}  // namespace quellis::session
