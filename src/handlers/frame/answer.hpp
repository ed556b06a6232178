#pragma once
// The answers of route handlers. Each sets the status and the whole body; the content type is the
// prologue's business.
#include <string>
#include <string_view>

#include "handlers/frame/frame.hpp"
#include "http/response.hpp"
#include "ldapclient/error.hpp"

namespace quellis::frame {

// A JSON value already written (a record from json::Writer, say); a line feed is added when the text
// does not end with one.
void AnswerJson(http::Response& response, int status, std::string json);
// `text` as a JSON string.
void AnswerString(http::Response& response, int status, std::string_view text);
// {"message": text}, the certificate resources' plain answer.
void AnswerMessage(http::Response& response, int status, std::string_view text);
// A status and no body.
void AnswerEmpty(http::Response& response, int status);

// A failed directory operation on the caller's connection: its `SchemaError` through HandleLdapError
// with the session's server and tree (status from the result-code table, error record, and 401
// "Invalid Session" when the connection is dead while its server is up). A failure of the connection
// itself (a plain error: the socket broke) is answered as the network error it is, and a session
// answered "Invalid Session" is ended, since every later request on it would fail the same way.
void AnswerError(Caller& caller, const ldapclient::Error& error);
// The table answer: the status from the result-code table and the `SchemaError` as the body, with no
// record and no look at the connection (resources that answer some failures this way). A failure
// that is no directory error reads as code 0 and is answered 500, never as a success.
void AnswerFromTable(http::Response& response, const ldapclient::Error& error);
// A request whose answer, or what the engine replies it read turned into, went beyond the request's
// budget of `limit` bytes: whatever was written is dropped and the error (code 205, HTTP 500) answered.
void AnswerOverBudget(http::Response& response, uint64_t limit);
// The same for a request without a session (no dead-session rule).
void AnswerError(http::Response& response, const ldapclient::Error& error, std::string_view server = {},
                 std::string_view tree = {});

}  // namespace quellis::frame
