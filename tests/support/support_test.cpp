// The shared test support itself: the one reset of the process state, and the fake connection.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "auth/oauth_state.hpp"
#include "auth/session.hpp"
#include "config/settings.hpp"
#include "csrftoken/csrftoken.hpp"
#include "ldap/connections.hpp"
#include "ldapclient/descriptions.hpp"
#include "logger/logger.hpp"
#include "main/middleware.hpp"
#include "schemacache/engine_schema.hpp"
#include "schemacache/schema_cache.hpp"
#include "schemacache/schema_conn_testing.hpp"
#include "seam/seam.hpp"
#include "support/fake_conn.hpp"
#include "support/hex.hpp"
#include "support/process_state.hpp"

namespace quellis::testsupport {
namespace {

using Bytes = std::expected<std::string, std::string>;

// Each case pairs a change to process-wide state with a check that the change is gone. The check
// must be false after the change and true after the reset, so a change that had no effect cannot
// pass for a working reset. State newly added to ResetProcessState needs a row here to be covered.
TEST(ResetProcessState, PutsBackEveryProcessWideTable) {
  const seam::TimePoint fixed{std::chrono::seconds(1000)};
  int stderrLines = 0;
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<bool()> isReset;
  } cases[] = {
      {"settings", [] { config::Set(config::Id::LDAPServer, "dir.test:636"); },
       [] { return config::LDAPServer().empty(); }},
      {"initialised trees", [] { config::InitializationDone().Set("t1"); },
       [] { return !config::InitializationDone().IsSet("t1"); }},
      {"log hooks", [&] { logger::SetStderrForTest([&](std::string_view) { ++stderrLines; }); },
       [&] {
         // Counting starts again at each check: the first one, with the hook in place, leaves 1,
         // which would fail the second if it stayed.
         stderrLines = 0;
         logger::WriteTextToStderr(logger::Level::Info, "after the reset");
         return stderrLines == 0;
       }},
      {"sessions",
       [] {
         auth::Session s;
         s.ID = "sid";
         auth::SessionCache().Put(s);
       },
       [] { return auth::SessionCache().Size() == 0; }},
      {"OAuth states", [] { auth::OpenIdState().Add("state", 1); },
       [] { return auth::OpenIdState().Size() == 0; }},
      {"anti-CSRF tokens", [] { csrftoken::Tokens().Store("sid", "token"); },
       [] { return csrftoken::Tokens().Size() == 0; }},
      {"syntax OIDs",
       [] {
         ldap::OidMap().Replace("t1", {{1, "1.1"}});
       },
       [] { return !ldap::OidMap().Get("t1"); }},
      {"schema connections", [] { schemacache::SetSchemaConn("t1", std::make_shared<FakeConn>()); },
       [] { return schemacache::SchemaConn("t1") == nullptr; }},
      {"engine schema caches",
       [] {
         // The scripted connection answers a search with one attribute definition, enough to make
         // the cache for t1 non-empty.
         schemacache::InitializeAttributesSchema(
             "t1", schemacache::testing::NewSchemaConn([](const std::string&) {
               return schemacache::testing::SearchReply{{"( 1.1 NAME 'a' )"}, std::nullopt};
             }));
       },
       [] { return schemacache::GlobalAttributesSchema("t1")->empty(); }},
      {"allowed origins", [] { main::ResetAllowedOriginsForTest({"https://only.test"}); },
       [] {
         // Looks only for the test's own origin, so the check does not depend on what else the
         // rebuilt list holds.
         const auto& origins = main::AllowedOrigins();
         return std::find(origins.begin(), origins.end(), "https://only.test") == origins.end();
       }},
      {"clock", [&] { seam::SetClockForTest([&] { return fixed; }); }, [&] { return seam::Now() != fixed; }},
      {"random source",
       [] { seam::SetRandomForTest([](std::size_t n) { return Bytes(std::string(n, 'r')); }); },
       [] { return seam::RandomBytes(8).value() != std::string(8, 'r'); }},
  };
  for (const auto& c : cases) {
    ResetProcessState();
    c.change();
    // EXPECT rather than ASSERT matters here: an early return would skip the second reset and
    // leave hooks installed that refer to this test's local variables.
    EXPECT_FALSE(c.isReset()) << c.what << ": the change did not take";
    ResetProcessState();
    EXPECT_TRUE(c.isReset()) << c.what;
  }
}

// Builds a bare LDAP message: a sequence of the message id and an empty operation with the given
// application tag. The rules in the tests below match on no more than these two.
ber::Packet Request(int64_t id, uint32_t tag) {
  ber::Packet msg = ber::Packet::Sequence();
  msg.Append(ber::Packet::Integer(id));
  msg.Append(ber::Packet::Make(ber::Class::Application, true, tag));
  return msg;
}

// Each answer has its own result code, so the code tells who answered: 2 is the rule for adds, 3
// the rule for id 7, 1 the fallback. Id 7 with a delete passes over the first rule and gets 3; id
// 2 with a delete matches neither and gets 1.
TEST(FakeConn, RulesAnswerInTheOrderAddedBeforeTheFallback) {
  FakeConn conn(ResultAnswer(ldapclient::ApplicationDelResponse, 1));
  conn.OnOp(ldapclient::ApplicationAddRequest, ResultAnswer(ldapclient::ApplicationAddResponse, 2));
  conn.On([](const ber::Packet& e) { return IdOf(e) == 7; },
          ResultAnswer(ldapclient::ApplicationAddResponse, 3));
  struct Case {
    int64_t id;
    uint32_t op;
    int64_t code;
  } cases[] = {{1, ldapclient::ApplicationAddRequest, 2},
               {7, ldapclient::ApplicationAddRequest, 2},  // the earlier rule wins
               {7, ldapclient::ApplicationDelRequest, 3},
               {2, ldapclient::ApplicationDelRequest, 1}};
  for (const auto& c : cases) {
    auto ctx = conn.sendMessage(Request(c.id, c.op));
    ASSERT_TRUE(ctx);
    auto reply = (*ctx)->Receive();
    ASSERT_TRUE(reply && reply->Packet);
    // In an LDAP reply the second child of the message is the operation, and the first child of
    // that is the result code.
    EXPECT_EQ(reply->Packet->children[1].children[0].Int(), c.code) << c.id;
    EXPECT_FALSE((*ctx)->Receive()) << "one reply, then the queue is closed";
    conn.finishMessage(*ctx);
  }
  ASSERT_EQ(conn.Sent().size(), 4u);
  EXPECT_EQ(conn.SentOps(ldapclient::ApplicationAddRequest).size(), 2u);
  // Index 0 is the first case, id 1 with an add, rebuilt here to compare the recorded bytes.
  EXPECT_EQ(conn.SentHex(0), Hex(Request(1, ldapclient::ApplicationAddRequest).Encode()));
  EXPECT_EQ(conn.Finished(), 4);
}

TEST(FakeConn, FailingOrClosedRequestsGetTheNetworkErrorAndAreNotRecorded) {
  FakeConn conn(ResultAnswer(ldapclient::ApplicationDelResponse, 0));
  conn.Failing();
  // Failing requests do not make the connection count as closing; only Close does that below.
  EXPECT_FALSE(conn.IsClosing());
  auto failed = conn.sendMessage(Request(1, ldapclient::ApplicationDelRequest));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().ResultCode, ldapclient::ErrorNetwork);
  conn.Failing(false);
  EXPECT_TRUE(conn.sendMessage(Request(2, ldapclient::ApplicationDelRequest)));
  conn.Close();
  // Closing again is accepted and counted, so Closes gives 2 while the connection simply stays
  // closed.
  conn.Close();
  EXPECT_TRUE(conn.IsClosing());
  EXPECT_EQ(conn.Closes(), 2);
  EXPECT_FALSE(conn.sendMessage(Request(3, ldapclient::ApplicationDelRequest)));
  // Of the three requests only id 2 is recorded: id 1 came while the connection was failing and id
  // 3 after it was closed.
  ASSERT_EQ(conn.Sent().size(), 1u);
  EXPECT_EQ(IdOf(conn.Sent()[0]), 2);
}

}  // namespace
}  // namespace quellis::testsupport
