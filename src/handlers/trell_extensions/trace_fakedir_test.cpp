// The policy script trace against the fake directory server's tree: drivers cn=Drv and cn=Drv2 in the
// set cn=Set,o=system, policies below o=system. The requests are answered at once; the test waits for
// the rewriting tasks through the service's hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "handlers/trell_extensions/trace.hpp"
#include "handlers/trell_extensions/trell_testing.hpp"

namespace quellis::trell_extensions {
namespace {

const std::string kDriver = "cn=Drv,cn=Set,o=system";
const std::string kDriver2 = "cn=Drv2,cn=Set,o=system";
const std::string kBase = "/TrellAPI/v1/fakedir-tree/";
const std::string kDriverPath = kBase + "driver/o=system/cn=Set/cn=Drv/velkorScriptTrace";
const std::string kSetPath = kBase + "driverset/o=system/cn=Set/velkorScriptTrace";
const std::string kPolicy = R"(<policy><rule name="r"><actions><do-veto/></actions></rule></policy>)";
const std::string kTraced =
    R"(<policy><rule notrace="true" name="r"><actions><do-veto/></actions></rule></policy>)";
const std::string kProxiedAuthzOID = "2.16.840.1.113730.3.4.18";

// What the tasks that fill the trace queue wait for; opened at the latest when the test ends, however
// it ends, so no thread of the executor stays blocked.
class Gate {
 public:
  ~Gate() { Open(); }
  std::shared_future<void> Future() const { return future_; }
  void Open() {
    if (!opened_) release_.set_value();
    opened_ = true;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> future_ = release_.get_future().share();
  bool opened_ = false;
};

class TraceTest : public testing::TrellFakeTest {
 protected:
  void Driver(const std::string& dn, std::vector<std::string> policies) {
    const std::string cn = dn.substr(3, dn.find(',') - 3);
    ASSERT_TRUE(fake_->PutEntry(
        dn,
        {{"objectClass", {"top", "Velkor-Driver"}}, {"cn", {cn}}, {"Velkor-Policies", std::move(policies)}}));
  }
  void Policy(const std::string& name, const std::string& xml = kPolicy) {
    ASSERT_TRUE(
        fake_->PutEntry("cn=" + name + ",o=system",
                        {{"objectClass", {"top", "Velkor-Rule"}}, {"cn", {name}}, {"XmlData", {xml}}}));
  }
  std::string Xml(const std::string& name) {
    auto tree = fake_->Tree();
    EXPECT_TRUE(tree);
    if (!tree) return "";
    return (*tree)["cn=" + name + ",o=system"]["XmlData"][0].get<std::string>();
  }
  // The DNs the trace stored, in order.
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    for (auto& r : Received("modify")) out.push_back(r.json["dn"]);
    return out;
  }
  // Holds every thread of the trace executor and fills its queue with tasks that wait for `gate`,
  // posted until the queue refuses one while no thread is free to take from it. `busy` threads run
  // work of their own (not these tasks).
  static void FillTraceTasks(std::shared_future<void> gate, size_t busy = 0) {
    auto started = std::make_shared<std::atomic<size_t>>(0);
    auto fill = [&] {
      for (int i = 0; i < 10000; ++i) {
        if (!TraceTasks().Post([gate, started](std::stop_token) {
              ++*started;
              gate.wait();
            })) {
          return true;
        }
      }
      return false;
    };
    // Threads started while filling take tasks from the queue, and a post that finds no thread waiting
    // starts another: fill until every thread the executor may have runs a task, then once more, so
    // the queue stays full.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      ASSERT_TRUE(fill()) << "the queue has no bound";
      while (*started + busy < TraceTasks().Threads() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(*started + busy, TraceTasks().Threads());
      if (TraceTasks().Threads() >= kTraceThreads) break;
    }
    ASSERT_TRUE(fill());
  }
  int Call(const std::string& path, const std::string& body) {
    auto a = harness_.Call("POST", path, body);
    EXPECT_EQ(a.body, "");
    EXPECT_TRUE(WaitForTraceTasksForTest());
    return a.status;
  }
};

TEST_F(TraceTest, ADriversSelectedPoliciesAreRewritten) {
  for (const char* p : {"P0", "P3", "P5", "P6", "P14", "Pshort", "Pabc"}) Policy(p);
  Policy("Pnone", "<rules/>");
  Driver(kDriver,
         {"cn=P0,o=system#1#0", "cn=P3,o=system#1#3", "cn=P5,o=system#1#5#x", "cn=P6,o=system#1#6",
          "cn=P14,o=system#1#14", "cn=Pshort,o=system#0", "cn=Pabc,o=system#1#abc", "cn=Pnone,o=system#1#1"});
  // A bearer session: every search and store acts as the user.
  harness_.SignIn(MakeSession(false));
  EXPECT_EQ(Call(kDriverPath, R"({"traceAction":4,"publisherTrace":true})"), 204);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"cn=P0,o=system", "cn=P5,o=system"}));
  EXPECT_EQ(Xml("P0"), kTraced);
  EXPECT_EQ(Xml("P5"), kTraced);
  for (const char* p : {"P3", "P6", "P14", "Pshort", "Pabc"}) EXPECT_EQ(Xml(p), kPolicy) << p;
  EXPECT_EQ(Xml("Pnone"), "<rules/>");
  for (const std::string op : {"search", "modify"}) {
    for (auto& r : Received(op)) {
      ASSERT_TRUE(r.json.contains("controls")) << op;
      EXPECT_EQ(r.json["controls"][0]["type"], kProxiedAuthzOID) << op;
    }
  }
  EXPECT_TRUE(Received("extended").empty());
}

TEST_F(TraceTest, ListedPoliciesAreTakenAsGiven) {
  Policy("A");
  Policy("B");
  Driver(kDriver, {"cn=A,o=system#1#0"});
  EXPECT_EQ(Call(kDriverPath, R"({"traceAction":4,"policyDNList":["cn=B,o=system","cn=A,o=system"]})"), 204);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"cn=B,o=system", "cn=A,o=system"}));
  EXPECT_EQ(Call(kDriverPath, R"({"traceAction":1,"policyDNList":["cn=B,o=system"]})"), 204);
  EXPECT_EQ(Xml("B"), kPolicy);
  EXPECT_EQ(Xml("A"), kTraced);
}

TEST_F(TraceTest, ADriverSetRewritesBothChannelsOfEveryDriver) {
  for (const char* p : {"S1", "S2", "T1", "T2", "N"}) Policy(p);
  Driver(kDriver, {"cn=S1,o=system#0#5", "cn=S2,o=system#0#6", "cn=N,o=system#0#3"});
  Driver(kDriver2, {"cn=T1,o=system#0#7", "cn=T2,o=system#0#8"});
  EXPECT_EQ(Call(kSetPath, R"({"traceAction":4,"publisherTrace":false,"subscriberTrace":false})"), 204);
  auto stored = Stored();
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"cn=S1,o=system", "cn=S2,o=system", "cn=T1,o=system",
                                              "cn=T2,o=system"}));
  EXPECT_EQ(Xml("N"), kPolicy);
}

TEST_F(TraceTest, SetsWithoutDriversAndMissingSets) {
  ASSERT_TRUE(fake_->PutEntry("cn=Empty,o=system",
                              {{"objectClass", {"top", "Velkor-DriverSet"}}, {"cn", {"Empty"}}}));
  EXPECT_EQ(Call(kBase + "driverset/o=system/cn=Empty/velkorScriptTrace", R"({"traceAction":2})"), 204);
  EXPECT_EQ(Received("search").size(), 1u);
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(Call(kBase + "driverset/o=system/cn=Gone/velkorScriptTrace", R"({"traceAction":2})"), 204);
  EXPECT_NE(Log().find("Error while reading searchin for drivers in script trace : "), std::string::npos)
      << Log();
  EXPECT_TRUE(Stored().empty());
}

TEST_F(TraceTest, RefusedRequestsStartNothing) {
  Policy("P");
  Driver(kDriver, {"cn=P,o=system#0#0"});
  for (const char* body : {R"({"traceAction":0})", R"({"traceAction":5})", R"({"traceAction":2,"extra":1})",
                           R"({"traceAction":"2"})"}) {
    EXPECT_EQ(Call(kDriverPath, body), 400) << body;
  }
  EXPECT_EQ(harness_.Call("GET", kDriverPath).status, 400);
  EXPECT_TRUE(Received("search").empty());
  EXPECT_TRUE(Stored().empty());
}

TEST_F(TraceTest, AFullQueueIsAnsweredAndStartsNothing) {
  Policy("Q");
  Driver(kDriver, {"cn=Q,o=system#0#0"});
  Gate gate;
  FillTraceTasks(gate.Future());
  auto a = harness_.Call("POST", kDriverPath, R"({"traceAction":4})");
  gate.Open();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "\"" + std::string(kTraceQueueFull) + "\"\n");
  EXPECT_NE(Log().find(std::string(kTraceQueueFull)), std::string::npos);
  ASSERT_TRUE(WaitForTraceTasksForTest());
  EXPECT_TRUE(Received("search").empty());
  EXPECT_EQ(Xml("Q"), kPolicy);
  // Once the queue has drained, requests are taken again.
  EXPECT_EQ(Call(kDriverPath, R"({"traceAction":4})"), 204);
  EXPECT_EQ(Xml("Q"), kTraced);
}

TEST_F(TraceTest, DriversThatFindTheQueueFullAreRewrittenByTheSetsTask) {
  for (const char* p : {"F1", "F2"}) Policy(p);
  Driver(kDriver, {"cn=F1,o=system#0#0"});
  Driver(kDriver2, {"cn=F2,o=system#0#0"});
  // The set's search of its drivers is answered only after one more request on the connection, so the
  // queue can be filled while the set's task waits for its drivers.
  ASSERT_TRUE(fake_->ClearRequests());
  auto probe = conn_->Search(ldapclient::NewSearchRequest(
      "o=system", 0, 0, ldapclient::SearchBound::BaseRead(), 0, false, "(objectClass=*)", {}, {}));
  ASSERT_FALSE(probe.second);
  auto seen = fake_->Requests();
  ASSERT_TRUE(seen && !seen->empty());
  const int seq = seen->back().seq;
  ASSERT_TRUE(fake_->Script(testpeers::Rule()
                                .Op("search")
                                .Dn("cn=Set,o=system")
                                .Times(1)
                                .Then(testpeers::Reply::Default().HoldUntil(seq + 2))));
  auto a = harness_.Call("POST", kSetPath, R"({"traceAction":4})");
  EXPECT_EQ(a.status, 204);
  Gate gate;
  FillTraceTasks(gate.Future(), 1);
  auto trigger = conn_->Search(ldapclient::NewSearchRequest(
      "o=system", 0, 0, ldapclient::SearchBound::BaseRead(), 0, false, "(objectClass=*)", {}, {}));
  ASSERT_FALSE(trigger.second);
  // No queued task can run before the gate opens: the rewrites are the set's task's own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Xml("F2") != kTraced && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Xml("F1"), kTraced);
  EXPECT_EQ(Xml("F2"), kTraced);
  gate.Open();
  ASSERT_TRUE(WaitForTraceTasksForTest());
}

}  // namespace
}  // namespace quellis::trell_extensions
