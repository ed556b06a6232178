#pragma once
// Answers for failed directory operations. The caller has set the JSON content type and written
// nothing else; it passes the body that ParseErrorToJson made of the error.
#include <string_view>

#include "http/response.hpp"
#include "ldapclient/error.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::ldap {

// Writes the answer and the error record of a failed directory operation.
//
// A network error (code 200) while the session's server still accepts TLS connections means the
// session's own connection is dead: 401 with the JSON string "Invalid Session", so the client logs in
// again, and an error record with an empty message and the field "errorMessage" "Invalid Session".
// Otherwise the status comes from LDAPResultCodeToHTTPResultCodeMap (500 for a code without a row and
// for code 0, which is no directory error) with the body as JSON, and an error record of `errorText`.
// Both records carry "treeName" and "ldapServer" when both are given; callers without a session pass
// them empty (and with an empty server address the dead-session rule never applies).
void HandleLdapError(http::Response& response, const utils::SchemaError& body, std::string_view errorText,
                     std::string_view serverAddress, std::string_view treeName);

// The same with the error itself (its text is logged; none logs an empty message).
void HandleLdapError(http::Response& response, const utils::SchemaError& body, const ldapclient::Error* error,
                     std::string_view serverAddress, std::string_view treeName);

// Answers with `status` and the certificate resources' error body {"code", "message"} (both always
// written); the caller has set the JSON content type.
void WriteErrorResponse(http::Response& response, int status, const utils::ErrorResponse& body);

}  // namespace quellis::ldap
