#pragma once
// The error bodies of the service and the fixed table from directory result code to HTTP status.
// A handler turns a failed directory operation into a `SchemaError` with ParseErrorToJson and answers
// it with HandleLdapError (ldap/error_answer.hpp), which also applies the dead-session rule.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/writer.hpp"
#include "ldapclient/error.hpp"

namespace quellis::utils {

// The JSON error body of a directory error: {"code", "message", "matchedDN" (left out when empty),
// "newpassword" (left out when empty)}.
struct SchemaError {
  uint16_t Code = 0;
  std::string Message;
  std::string MatchedDN;
  std::string NewPassword;
};

// The error body of the certificate resources: {"code", "message"}, both always written.
struct ErrorResponse {
  int16_t Code = 0;
  std::string Message;
};

void WriteJson(json::Writer& w, const SchemaError& e);
void WriteJson(json::Writer& w, const ErrorResponse& e);
// The answer of an operation run item by item that goes on after a failure: {"success": no item failed,
// "succeeded": the items done (null when none), "failed": [{<itemKey>: item, "error": its `SchemaError`}]
// (null when none)}, followed by a line feed.
std::string ItemsAnswer(std::string_view itemKey, const std::vector<std::string>& succeeded,
                        const std::vector<std::pair<std::string, SchemaError>>& failed);
// The same with a text of the failure's own beside its error: written after "error" as "error_message"
// when not empty.
struct ItemFailure {
  std::string item;
  SchemaError error;
  std::string message;
};
std::string ItemsAnswer(std::string_view itemKey, const std::vector<std::string>& succeeded,
                        const std::vector<ItemFailure>& failed);

// The bodies as answers (JSON followed by a line feed).
std::string SchemaErrorAnswer(const SchemaError& e);
std::string ErrorResponseAnswer(const ErrorResponse& e);

// Result code -> HTTP status: the 37 fixed rows (0 -> 200, 32 -> 404, 200 -> 500, 201 -> 400, ...).
const std::map<uint16_t, int>& LDAPResultCodeToHTTPResultCodeMap();

// The status that answers a failure with this code: the table's row, except that a code without a row
// (10, 35, 76, 205, ...) and code 0 (a failure that is not a directory error) answer 500. A failure
// is never answered with a success status.
int HTTPStatusForFailure(uint16_t code);

// The `SchemaError` of a directory `Error`: its result code, its own text (else the code's text from
// LDAPResultCodeMap, empty for a code without text) and its matched DN. Plain errors and no error give
// code 0 and empty texts.
SchemaError ParseErrorToJson(const ldapclient::Error* err);
inline SchemaError ParseErrorToJson(const std::optional<ldapclient::Error>& err) {
  return ParseErrorToJson(err ? &*err : nullptr);
}

}  // namespace quellis::utils
