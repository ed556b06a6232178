// The values of role assignments read back: ancestors of a user, interval numbering and pairing, and
// the per-role lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/session.hpp"
#include "handlers/rbs/rbs.hpp"
#include "logger/logger.hpp"
#include "support/fake_conn.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace quellis::rbs {
namespace {

using Strings = std::vector<std::string>;

TEST(RbsAssignments, AncestorsKeepEscapedCommasInTheirRdn) {
  const struct {
    std::string_view dn;
    Strings ancestors;
  } cases[] = {
      {"cn=u,ou=a,o=b", {"o=b", "ou=a,o=b", "cn=u,ou=a,o=b"}},
      {"cn=a\\,b,ou=rbs,o=org", {"o=org", "ou=rbs,o=org", "cn=a\\,b,ou=rbs,o=org"}},
      // An escaped backslash ends its escape: the comma after it separates.
      {"cn=a\\\\,o=org", {"o=org", "cn=a\\\\,o=org"}},
      {"o=org", {"o=org"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AncestorDNs(c.dn), c.ancestors) << c.dn;
}

TEST(RbsAssignments, IntervalsFollowTheLastValueAndNeverReuseOne) {
  const struct {
    Strings trusteeOf, members;
    size_t count;
    std::optional<std::vector<uint64_t>> intervals;
  } cases[] = {
      {{}, {}, 1, std::vector<uint64_t>{1}},
      {{"#3#0"}, {"cn=a#0#0"}, 2, std::vector<uint64_t>{1, 2}},
      // The last value read, not the largest, sets the start.
      {{"ou=x#0#12", "ou=y#0#7"}, {}, 2, std::vector<uint64_t>{8, 9}},
      // A start that is already held moves past the largest number held.
      {{"ou=u#0#1", "#0#0"}, {"cn=a#0#0", "cn=u#0#1"}, 1, std::vector<uint64_t>{2}},
      {{"ou=u#0#3", "#0#0"}, {"cn=u#0#3", "cn=v#0#1"}, 3, std::vector<uint64_t>{4, 5, 6}},
      // No decimal interval in the last value.
      {{"#3#0", "ou=x,o=org#0#z"}, {}, 1, std::nullopt},
      {{"ou=x#0"}, {}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextIntervals(c.trusteeOf, c.members, c.count), c.intervals)
        << ::testing::PrintToString(c.trusteeOf);
  }
}

TEST(RbsAssignments, AMemberValuePairsWithTheOneTrusteeValueOfItsInterval) {
  const Strings trusteeOf = {"ou=unit1,o=org#0#1", "#0#0", "ou=a#2#5", "ou=b#2#5", "short#1"};
  const struct {
    std::string_view member;
    std::optional<size_t> partner;
  } cases[] = {
      {"cn=u1,o=org#0#1", 0},     {"cn=a,o=org#0#0", 1}, {"cn=x#0#5", std::nullopt},  // two values hold 5
      {"cn=x#0#9", std::nullopt},                                                     // none holds 9
      {"cn=x#0", std::nullopt},                                                       // no interval
  };
  for (const auto& c : cases) EXPECT_EQ(PartnerOf(trusteeOf, c.member), c.partner) << c.member;
}

// --- Task resolution on a scripted connection whose answers the test holds back ------------------------

constexpr std::string_view kUser = "cn=u1,ou=rbs,o=org";
constexpr std::string_view kColl = "cn=C,o=org";

std::string RoleOf(int i) { return "cn=r" + std::to_string(i) + "," + std::string(kColl); }
std::string TaskOf(int i) { return "cn=t" + std::to_string(i) + "," + std::string(kColl); }

class TaskResolution : public testsupport::FreshProcessTest {
 protected:
  void SetUp() override {
    logger::SetStderrForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
    conn_ = std::make_shared<testsupport::FakeConn>([this](const ber::Packet& e) { return Answer(e); });
    harness_.SignInOn(conn_, std::string(kUser));
  }
  void TearDown() override {
    Release();
    // The searches the handler left behind end before the fake connection goes.
    for (int i = 0; i < 500 && conn_->Finished() < static_cast<int>(conn_->Sent().size()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    logger::SetStderrForTest({});
  }

  // The probe finds the collection; the user's entry names `roles`; each role holds one task.
  // Bases in `refused_` are answered with 32 at once; bases in `held_` wait for Release(); role
  // searches wait until `roleGate_` of them have arrived (when it is set).
  testsupport::FakeConn::Replies Answer(const ber::Packet& e) {
    const int64_t id = testsupport::IdOf(e);
    const std::string base = e.children[1].children[0].Text();
    const bool isRole = base.starts_with("cn=r");
    std::unique_lock lock(mu_);
    const bool probe = base.empty() && !probed_;
    if (probe) probed_ = true;
    if (isRole) {
      ++rolesArrived_;
      most_ = std::max(most_, ++rolesInside_);
      changed_.notify_all();
    }
    if (isRole && rolesArrived_ == roleGate_) {
      // The gate is reached: give searches beyond it (which a correct handler does not send yet) a
      // moment to arrive. A slow machine can only hide a fault here, never fail a correct handler.
      changed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return rolesArrived_ > roleGate_; });
      gateOpen_ = true;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] {
      return released_ || ((probe || !held_.contains(base)) && (!isRole || gateOpen_ || roleGate_ == 0));
    });
    if (isRole) --rolesInside_;
    const auto done = [&](int64_t code, std::string diag = "") {
      return testsupport::Reply(id,
                                testsupport::Result(ldapclient::ApplicationSearchResultDone, code, "", diag));
    };
    if (refused_.contains(base)) return {done(32, "gone")};
    testsupport::FakeConn::Replies out;
    if (probe) {
      out.push_back(testsupport::Reply(id, testsupport::Entry(std::string(kColl), {})));
    } else if (base == kUser && e.children[1].children[7].children.front().Text() == "rbsAssignedRoles2") {
      std::vector<std::string> links;
      for (int i = 0; i < roles_; ++i) links.push_back(RoleOf(i) + "#0#0");
      out.push_back(testsupport::Reply(id, testsupport::Entry(base, {{"rbsAssignedRoles2", links}})));
    } else if (isRole) {
      const int i = std::stoi(base.substr(4));
      out.push_back(testsupport::Reply(id, testsupport::Entry(base, {{"rbsContent", {TaskOf(i) + "#0#0"}}})));
    }
    out.push_back(done(0));
    return out;
  }

  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

  testsupport::Answer Get() { return harness_.Call("GET", "/Quellis/v1/t1/rbs/GetUserAssociatedTasks"); }

  std::shared_ptr<testsupport::FakeConn> conn_;
  testsupport::HandlerHarness harness_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string log_;
  std::set<std::string> held_, refused_;
  bool probed_ = false, released_ = false, gateOpen_ = false;
  int roles_ = 0, roleGate_ = 0, rolesArrived_ = 0, rolesInside_ = 0, most_ = 0;
};

TEST_F(TaskResolution, TheFirstFailureIsAnsweredWithoutWaitingForTheOtherSearches) {
  roles_ = 1;
  held_ = {"o=org", "ou=rbs,o=org", std::string(kUser), ""};
  refused_ = {"ou=rbs,o=org"};
  held_.erase("ou=rbs,o=org");
  const auto a = Get();
  EXPECT_EQ(a.status, 404);
  EXPECT_NE(a.body.find("\"code\":32"), std::string::npos) << a.body;
  // The held searches end after the answer; their results are dropped and no role is searched.
  Release();
  for (int i = 0; i < 500 && conn_->Finished() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(conn_->Sent().size(), 5u);
}

TEST_F(TaskResolution, SixteenRoleSearchesAtOnceAndAGoneRoleGivesNothing) {
  roles_ = 20;
  roleGate_ = 16;  // the first sixteen are answered only once all of them are out
  refused_ = {RoleOf(3)};
  const auto a = Get();
  ASSERT_EQ(a.status, 200) << a.body;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(a.body.find(TaskOf(i)) != std::string::npos, i != 3) << i;
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(most_, 16);
  EXPECT_NE(log_.find("role not found"), std::string::npos);
  EXPECT_NE(log_.find(RoleOf(3)), std::string::npos);
}

}  // namespace
}  // namespace quellis::rbs
