// Jobs and migration from the application against the fake directory server: the exact request values
// and how each reply is read.
#include "ldapclient/engine/jobs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ldapclient/engine/engine_testing.hpp"

namespace quellis::ldapclient::engine {
namespace {

using testing::IntegersValue;
using testing::Oid;
using testing::PieceValue;
using testpeers::Reply;
using testpeers::Rule;
using testsupport::Hex;
using testsupport::Unhex;
using JobOps = testing::EngineTest;

// Each row gives a call, the OID and the value bytes expected for it. In the bytes, 04 starts an
// OCTET STRING and 02 an INTEGER, followed by the length and the content, so 04 01 6A is "j" and
// 02 01 05 is 5. The results are dropped, since only what was sent matters here.
TEST_F(JobOps, RequestValues) {
  ExpectSent({
      {"status", [](Conn& c) { (void)HandleJobStatus(c, NewJobsStatusRequest("j", "s")); }, Oid(162),
       "04 01 6A 04 01 73"},
      {"start", [](Conn& c) { (void)HandleJob(c, NewStartJobRequest("j", "")); }, Oid(160), "04 01 6A"},
      {"abort", [](Conn& c) { (void)HandleJob(c, NewAbortJobRequest("", "s")); }, Oid(161), "04 01 73"},
      {"changed", [](Conn& c) { (void)HandleJob(c, NewNotifyUpdateJobRequest("j", "s")); }, Oid(159),
       "04 01 6A 04 01 73"},
      {"configuration check, country without language",
       [](Conn& c) { (void)HandleCheckJobConfigRequest(c, NewCheckJobConfigRequest("j", "", "US", "", -1)); },
       Oid(163), "04 01 6A"},
      {"configuration check, locale and time-out",
       [](Conn& c) {
         (void)HandleCheckJobConfigRequest(c, NewCheckJobConfigRequest("j", "s", "US", "en", 5));
       },
       Oid(163), "04 01 6A 04 01 73 04 02 55 53 04 02 65 6E 02 01 05"},
      {"discovery, flag and time-out 0",
       [](Conn& c) { (void)HandleDiscoverJobsRequest(c, NewDiscoverJobsRequest("c", 0, 0, "")); }, Oid(158),
       "04 01 63 02 01 00 02 01 00"},
      {"discovery, nothing given",
       [](Conn& c) { (void)HandleDiscoverJobsRequest(c, NewDiscoverJobsRequest("c", -1, -1, "s")); },
       Oid(158), "04 01 63 04 01 73"},
      {"migration",
       [](Conn& c) { (void)HandleDriverMigrate(c, NewMigrateFromAppRequest("d", "<q/>", "s", Oid(155))); },
       Oid(155), "04 01 64 04 01 73 04 04 3C 71 2F 3E"},
  });
}

// Runs the status call against replies that differ only in their value, then against one whose
// bytes do not decode.
TEST_F(JobOps, Status) {
  struct Case {
    std::optional<std::string> value;
    // Two and four integers stand on either side of the one accepted count, and the last row has
    // no value at all.
    std::optional<std::vector<int64_t>> status;  // none: no result
  } cases[] = {
      {IntegersValue({1, 1, 0}), std::vector<int64_t>{1, 1, 0}},
      {IntegersValue({2, 0, 1700000000}), std::vector<int64_t>{2, 0, 1700000000}},
      {IntegersValue({1, 1}), std::nullopt},
      {IntegersValue({1, 1, 0, 4}), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Result code 0 makes each reply a success, so only the value can change the outcome.
    Reply reply = Reply::Extended(0);
    if (c.value) reply.Value(*c.value);
    Answer(Oid(162), reply);
    auto r = HandleJobStatus(*conn_, NewJobsStatusRequest("j", "s"));
    const std::string label = c.value ? Hex(*c.value) : "no value";
    // The outer check comes first because a wrong count must still be a success; only the inner
    // optional is then empty.
    ASSERT_TRUE(r) << label << ": " << r.error().Text();
    ASSERT_EQ(r->has_value(), c.status.has_value()) << label;
    if (c.status) {
      EXPECT_EQ((std::vector<int64_t>{(*r)->RunningState, (*r)->ConfigState, (*r)->ScheduledTime}), *c.status)
          << label;
    }
  }
  // The SEQUENCE has a long-form length of 4 and holds 02 05 01 02: an INTEGER that claims five
  // bytes where two are left. That must be an error and not count as a run of another length.
  Answer(Oid(162), Reply::Extended(0).Value(Unhex("30 84 00 00 00 04 02 05 01 02")));
  auto malformed = HandleJobStatus(*conn_, NewJobsStatusRequest("j", "s"));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().ResultCode, ldapclient::ErrorUnexpectedResponse);
  // The error text must name the operation, which the handler passes to the decoder for this
  // purpose.
  EXPECT_NE(malformed.error().Err.find("HandleJobStatus"), std::string::npos) << malformed.error().Err;
}

// The steps share one connection and the requests received add up, so the counts and indexes below
// depend on the order of the steps.
TEST_F(JobOps, ConfigurationCheckAndDiscovery) {
  // Zero in the answer: nothing to fetch, and no second exchange.
  Answer(Oid(163), Reply::Extended(0).Value(IntegersValue({0, 100})));
  auto nothing = HandleCheckJobConfigRequest(*conn_, NewCheckJobConfigRequest("j", "s", "", "", -1));
  ASSERT_TRUE(nothing) << nothing.error().Text();
  EXPECT_FALSE(nothing->has_value());
  ASSERT_EQ(Received(1).size(), 1u);
  // A single request in total shows that the zero handle stopped the fetch, although the size was
  // not 0.
  EXPECT_EQ(ReceivedCount(), 1u);

  Answer(Oid(163), Reply::Extended(0).Value(IntegersValue({3, 100})));
  Answer(ChunkedResultOID, Reply::Extended(0).Value(PieceValue("<report/>")));
  auto report = HandleCheckJobConfigRequest(*conn_, NewCheckJobConfigRequest("j", "s", "", "", -1));
  ASSERT_TRUE(report) << report.error().Text();
  ASSERT_TRUE(report->has_value());
  EXPECT_EQ((*report)->ResponseString, "<report/>");
  auto got = Received(3);
  // Index 0 is the check from the first step, 1 the second check and 2 the fetch that followed it.
  ASSERT_EQ(got.size(), 3u);
  // The fetch repeats the handle 3 and the size 100 (64 in hex), then sends a 0 and the server
  // name "s" of the original request.
  EXPECT_EQ(Hex(got[2].op),
            Hex(testing::ExtendedOp(ChunkedResultOID, Unhex("02 01 03 02 01 64 02 01 00 04 01 73"))));

  // 70000 needs three content bytes, so this also covers an integer longer than one byte.
  Answer(Oid(158), Reply::Extended(0).Value(IntegersValue({4, 70000})));
  auto found = HandleDiscoverJobsRequest(*conn_, NewDiscoverJobsRequest("c", 0, 0, ""));
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->DataHandle, 4);
  EXPECT_EQ(found->DataTotalSize, 70000);
  // The handler fills only the handle and the size; the token keeps its default.
  EXPECT_EQ(found->NewPositionToken, 0);
  // With a third integer the first two must not be used either, though they are the same as
  // before.
  Answer(Oid(158), Reply::Extended(0).Value(IntegersValue({4, 70000, 1})));
  auto three = HandleDiscoverJobsRequest(*conn_, NewDiscoverJobsRequest("c", 0, 0, ""));
  ASSERT_TRUE(three) << three.error().Text();
  EXPECT_EQ(three->DataHandle, 0);
  EXPECT_EQ(three->DataTotalSize, 0);
}

// Starting a job and a migration report success once queued: a refusal or no answer at all does not
// reach the caller, and the request waiting beside them gets its own answer.
TEST_F(JobOps, StartAndMigrationSucceedAtOnce) {
  // The refusal comes after 200 ms and the status answer after 500 ms, so the refusal arrives
  // while the status call is waiting and must not be taken for its answer. The replies are set up
  // before the first call, since the calls do not wait for each other.
  Answer(Oid(160), Reply::Extended(53).Message("refused").Delay(std::chrono::milliseconds(200)));
  ASSERT_TRUE(fake_->Script(Rule().Op("extended").Oid(Oid(155)).Times(1)));  // never answered
  Answer(Oid(162), Reply::Extended(0).Value(IntegersValue({2, 1, 0})).Delay(std::chrono::milliseconds(500)));

  auto started = HandleJob(*conn_, NewStartJobRequest("j", "s"));
  EXPECT_TRUE(started) << started.error().Text();
  auto migrating = HandleDriverMigrate(*conn_, NewMigrateFromAppRequest("d", "<q/>", "", Oid(155)));
  EXPECT_TRUE(migrating) << migrating.error().Text();
  // This call does wait, on the same connection that still has the migration unanswered.
  auto status = HandleJobStatus(*conn_, NewJobsStatusRequest("j", "s"));
  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_TRUE(status->has_value());
  // The 2 can only come from the status reply, which shows that the answer reached the right
  // request.
  EXPECT_EQ((*status)->RunningState, 2);
}

}  // namespace
}  // namespace quellis::ldapclient::engine
