// Answers of failed directory operations.
#include "ldap/error_answer.hpp"

#include <gtest/gtest.h>

#include "ldap/ldap_testing.hpp"

namespace quellis::ldap {
namespace {

using testing::ClosedAddress;
using testing::LogCapture;
using testing::Peers;
using testing::TempDir;

// The dead-session rule depends on a TLS connection to the test server, so its CA file is made
// trusted before each test. The directory used for that is a member and lasts until the test is
// over.
class ErrorAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::TrustCAs(trust_, {Peers::Get().Slapd().Info().caFile}); }
  TempDir trust_;
};

TEST_F(ErrorAnswerTest, StatusFromTheTableAndTheBody) {
  LogCapture log;
  // Code 32 has a row in the status table (404). It is not the network error, so the address
  // passed below is never checked and only shows up in the record.
  ldapclient::Error err{.Err = "x", .ResultCode = 32, .MatchedDN = "o=org", .plain = false};
  http::Response response;
  HandleLdapError(response, utils::ParseErrorToJson(&err), &err, "127.0.0.1:1", "t1");
  EXPECT_EQ(response.Status(), 404);
  EXPECT_EQ(response.Body(), "{\"code\":32,\"message\":\"x\",\"matchedDN\":\"o=org\"}\n");
  auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "error");
  // The record carries the error's complete text, while the body carries its code, message and
  // matched DN separately.
  EXPECT_EQ(records[0]["msg"], err.Text());
  EXPECT_EQ(records[0]["treeName"], "t1");
  EXPECT_EQ(records[0]["ldapServer"], "127.0.0.1:1");

  // Without a session: no fields.
  http::Response login;
  // The error has no text of its own, yet the body is expected to have a message, which therefore
  // has to come from code 49.
  auto invalid = ldapclient::NewError(49, "");
  HandleLdapError(login, utils::ParseErrorToJson(&invalid), &invalid, "", "");
  EXPECT_EQ(login.Status(), 401);
  EXPECT_EQ(login.Body(), "{\"code\":49,\"message\":\"Invalid Credentials\"}\n");
  records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].size(), 3u) << records[1].dump();  // level, msg, time
}

TEST_F(ErrorAnswerTest, FailuresWithoutARowAreServerErrors) {
  LogCapture log;
  for (uint16_t code : {0, 10, 35, 76, 205}) {
    http::Response response;
    auto err = ldapclient::NewError(code, "e");
    // The empty address rules out the dead-session answer, so the code alone decides the status.
    HandleLdapError(response, utils::ParseErrorToJson(&err), &err, "", "");
    EXPECT_EQ(response.Status(), 500) << code;
  }
  // A plain error reaches it as code 0.
  http::Response response;
  auto plain = ldapclient::PlainError("unable to read LDAP response packet: EOF");
  // The text of a plain error stays out of the body: the client sees code 0 and an empty message.
  HandleLdapError(response, utils::ParseErrorToJson(&plain), &plain, "", "");
  EXPECT_EQ(response.Status(), 500);
  EXPECT_EQ(response.Body(), "{\"code\":0,\"message\":\"\"}\n");
}

TEST_F(ErrorAnswerTest, NetworkErrorWithAReachableServerIsAnInvalidSession) {
  LogCapture log;
  // The same error serves all three calls below, so only the address can make the difference: a
  // reachable server gives 401, a closed address 500 and no address 500.
  auto closed = ldapclient::NewError(ldapclient::ErrorNetwork, "ldap: connection closed");
  http::Response response;
  HandleLdapError(response, utils::ParseErrorToJson(&closed), &closed, Peers::Get().Slapd().Info().address,
                  "t1");
  EXPECT_EQ(response.Status(), 401);
  EXPECT_EQ(response.Body(), "\"Invalid Session\"\n");
  auto records = log.Records();
  // Exactly one record shows that the session branch returns before the ordinary record would be
  // written.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "");
  EXPECT_EQ(records[0]["errorMessage"], "Invalid Session");
  EXPECT_EQ(records[0]["treeName"], "t1");

  // The server itself is gone: the table answers.
  http::Response gone;
  // With nothing listening, the server check fails and the error is answered as it is, with its
  // own code and text in the body.
  HandleLdapError(gone, utils::ParseErrorToJson(&closed), &closed, ClosedAddress(), "t1");
  EXPECT_EQ(gone.Status(), 500);
  EXPECT_EQ(gone.Body(), "{\"code\":200,\"message\":\"ldap: connection closed\"}\n");
  // No server address (the login): never the session rule.
  http::Response login;
  HandleLdapError(login, utils::ParseErrorToJson(&closed), &closed, "", "");
  EXPECT_EQ(login.Status(), 500);
}

TEST(WriteErrorResponse, WritesStatusAndBothFields) {
  http::Response response;
  WriteErrorResponse(response, 400, {.Code = -601, .Message = "No Such Entry"});
  EXPECT_EQ(response.Status(), 400);
  EXPECT_EQ(response.Body(), "{\"code\":-601,\"message\":\"No Such Entry\"}\n");
  http::Response empty;
  // A default body still writes code 0 and the empty message instead of dropping them, and the
  // caller's status is used even when it is no error status.
  WriteErrorResponse(empty, 200, {});
  EXPECT_EQ(empty.Body(), "{\"code\":0,\"message\":\"\"}\n");
}

}  // namespace
}  // namespace quellis::ldap
