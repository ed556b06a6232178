/*
 * Pins the error bodies byte for byte and the status of each code. The body tests compare whole
 * answers, so member order, left-out members, escaping and the closing line feed all count. The
 * status test goes through HTTPStatusForFailure and reads the table itself only for its size and
 * for code 0.
 */
#include "utils/ldap_error.hpp"

#include <gtest/gtest.h>

namespace quellis::utils {
namespace {

using ldapclient::Error;

TEST(ParseErrorToJson, DirectoryErrors) {
  struct Case {
    // Covers an error's own text, the fallback to the code's text (49 with an empty text), and a
    // matched DN that is written only when set.
    Error err;
    std::string answer;
  } cases[] = {
      {ldapclient::NewError(32, "x"), R"({"code":32,"message":"x"})"},
      {Error{.Err = "x", .ResultCode = 32, .MatchedDN = "o=org", .plain = false},
       R"({"code":32,"message":"x","matchedDN":"o=org"})"},
      {ldapclient::NewError(49, ""), R"({"code":49,"message":"Invalid Credentials"})"},
      {ldapclient::NewError(9, ""), R"({"code":9,"message":""})"},  // a code without text
      {ldapclient::NewError(80, "a<b"), R"({"code":80,"message":"a\u003cb"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(SchemaErrorAnswer(ParseErrorToJson(&c.err)), c.answer + "\n");
}

TEST(ParseErrorToJson, OtherErrorsGiveCodeZero) {
  Error plain = ldapclient::PlainError("unable to read LDAP response packet: EOF");
  // The casts give both elements one type, which the braced list needs for its element type to be
  // deduced.
  for (const Error* e : {static_cast<const Error*>(&plain), static_cast<const Error*>(nullptr)}) {
    SchemaError body = ParseErrorToJson(e);
    EXPECT_EQ(body.Code, 0);
    EXPECT_EQ(body.Message, "");
    EXPECT_EQ(body.MatchedDN, "");
  }
  EXPECT_EQ(ParseErrorToJson(std::optional<Error>()).Code, 0);
}

TEST(SchemaError, NewPasswordIsWrittenWhenSet) {
  EXPECT_EQ(SchemaErrorAnswer({.Code = 0, .Message = "ok", .MatchedDN = "", .NewPassword = "p"}),
            "{\"code\":0,\"message\":\"ok\",\"newpassword\":\"p\"}\n");
}

TEST(ErrorResponse, WritesBothFieldsAlways) {
  EXPECT_EQ(ErrorResponseAnswer({}), "{\"code\":0,\"message\":\"\"}\n");
  // A negative code must keep its sign, as this `Code` is signed, unlike that of `SchemaError`.
  EXPECT_EQ(ErrorResponseAnswer({.Code = -1, .Message = "bad"}), "{\"code\":-1,\"message\":\"bad\"}\n");
}

TEST(StatusTable, RowsAndFailuresWithoutRow) {
  // The list below holds 36 of the rows and code 0 is the 37th, so a row added to the table fails
  // here even if no case names it.
  EXPECT_EQ(LDAPResultCodeToHTTPResultCodeMap().size(), 37u);
  const std::pair<uint16_t, int> rows[] = {
      {1, 500},
      {2, 404},
      {3, 408},
      {4, 416},
      {7, 405},
      {8, 403},
      {11, 408},
      {12, 501},
      {13, 401},
      {16, 404},
      {17, 400},
      {18, 400},
      {19, 400},
      {20, 409},
      {21, 400},
      {32, 404},
      {33, 404},
      {34, 400},
      {36, 403},
      {48, 401},
      {49, 401},
      {50, 403},
      {51, 403},
      {52, 408},
      {53, 403},
      {54, 508},
      {64, 400},
      {65, 400},
      {66, 400},
      {67, 400},
      {68, 409},
      {69, 400},
      {71, 400},
      {80, 400},
      {200, 500},
      {201, 400},
      // No row, or not a failure code: never a success status.
      {0, 500},
      {10, 500},
      {14, 500},
      {35, 500},
      {76, 500},
      {123, 500},
      {205, 500},
      {207, 500},
  };
  for (auto [code, status] : rows) EXPECT_EQ(HTTPStatusForFailure(code), status) << code;
  // Read from the table directly, because HTTPStatusForFailure answers 500 for code 0 and hides
  // this row.
  EXPECT_EQ(LDAPResultCodeToHTTPResultCodeMap().at(0), 200);
}

}  // namespace
}  // namespace quellis::utils
