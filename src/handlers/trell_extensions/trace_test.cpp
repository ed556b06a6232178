// The policy rewrite of the script trace, as text, and the executor its tasks run on.
#include "handlers/trell_extensions/trace.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace quellis::trell_extensions {
namespace {

// Feeds literal documents to the trace rewrite and compares the results as exact text, so the
// place of a mark, the white space and the attribute order all count. The tag table and the policy
// set filter are checked as plain functions of their arguments. The executor tests hold a worker
// at a known point with promises, so that what runs and what waits is settled before Stop, a
// refused Post or WaitIdle is checked.
TEST(UpdateXmlTest, Rewrites) {
  // Serves as the wanted text of action 2 and as the input of actions 2 and 1, which ties the
  // three rows together: marking is idempotent, and removing the marks gives back the unmarked
  // document.
  const std::string marked2 =
      R"(<rule notrace="true"><do-veto-if-op-attr-not-available notrace="true" name="a"/>)"
      R"(<do-veto notrace="true">x</do-veto></rule>)";
  struct Case {
    std::string name;
    std::string doc;
    // In the rows, 1 removes the marks, 2 sets them on listed elements, 3 removes them from rule
    // tags alone and 4 sets them on rule tags; 0 and 5 return the text as it came.
    int64_t action;
    std::string want;
  } cases[] = {
      {"the mark goes right after the name", R"(<policy><rule name="r"><x/></rule></policy>)", 4,
       R"(<policy><rule notrace="true" name="r"><x/></rule></policy>)"},
      {"a name that begins a longer name is marked once and both stay whole",
       R"(<rule><do-veto-if-op-attr-not-available name="a"/><do-veto>x</do-veto></rule>)", 2, marked2},
      {"trace nothing twice is trace nothing once", marked2, 2, marked2},
      {"trace everything removes every mark", marked2, 1,
       R"(<rule><do-veto-if-op-attr-not-available name="a"/><do-veto>x</do-veto></rule>)"},
      {"a lone self-closed element is not marked", "<actions><do-break/></actions>", 2,
       "<actions><do-break/></actions>"},
      {"a self-closed element is marked when the name also stands open", "<actions><do-break/><do-break >", 2,
       R"(<actions><do-break notrace="true"/><do-break notrace="true" >)"},
      {"marks on other elements go before marking", R"(<foo notrace="true"><and>)", 2,
       R"(<foo><and notrace="true">)"},
      {"tracing the rules keeps marked actions",
       R"(<rule notrace="true" name="r"><do-veto notrace="true">x</do-veto></rule>)", 3,
       R"(<rule name="r"><do-veto notrace="true">x</do-veto></rule>)"},
      {"untracing marked rules leaves one mark per rule tag",
       R"(<rule notrace="true" name="r"/><rule notrace="true" notrace="true">)", 4,
       R"(<rule notrace="true" name="r"/><rule notrace="true">)"},
      {"trace rules without a rule", R"(<policy><do-veto notrace="true"/></policy>)", 3,
       R"(<policy><do-veto notrace="true"/></policy>)"},
      {"untrace rules without a rule", R"(<policy><do-veto notrace="true"/></policy>)", 4,
       R"(<policy><do-veto notrace="true"/></policy>)"},
      {"a longer name starting with rule gets no mark", "<rules><rule-set><rule>", 4,
       R"(<rules><rule-set><rule notrace="true">)"},
      {"white space ends a name", "<rule\nname='x'>", 4, "<rule notrace=\"true\"\nname='x'>"},
      {"the longer token name and the shorter one", "<token-map-source-col><token-map >", 2,
       R"(<token-map-source-col notrace="true"><token-map notrace="true" >)"},
      {"an unknown action changes nothing", R"(<rule notrace="true">)", 5, R"(<rule notrace="true">)"},
      {"action 0 changes nothing", "<rule>", 0, "<rule>"},
  };
  for (const auto& c : cases) EXPECT_EQ(updatexml(c.doc, c.action), c.want) << c.name;
}

TEST(UpdateXmlTest, RuleTraceOffCleansEveryRuleTagAndStopsAtAnOpenOne) {
  // Both marks of the first rule tag go, and so does the one on the second rule; the mark on the
  // condition between them stays.
  EXPECT_EQ(ruleTraceOff(
                R"(<rule notrace="true" notrace="true"><if-op-attr notrace="true"/><rule notrace="true">)"),
            R"(<rule><if-op-attr notrace="true"/><rule>)");
  // The second rule tag has no closing bracket, so the rewrite ends there: the first tag is
  // already cleaned and the open one keeps its mark.
  EXPECT_EQ(ruleTraceOff(R"(<rule notrace="true">a<rule notrace="true")"), R"(<rule>a<rule notrace="true")");
  EXPECT_EQ(ruleTraceOff("no rules here"), "no rules here");
}

TEST(UpdateXmlTest, TagTable) {
  auto table = GetRuleConsArray();
  // Asserted before front and back are called, which need a table that is not empty.
  ASSERT_EQ(table.size(), 141u);
  EXPECT_EQ(table.front(), "<rule");
  EXPECT_EQ(table.back(), "<token-json-array");
  // A caller's change to its table must not show in what the next call returns.
  table[0] = "changed";
  EXPECT_EQ(GetRuleConsArray()[0], "<rule");
}

TEST(UpdateXmlTest, PolicySets) {
  // Sets 0 and 16 are selected with both flags false. Set 5 follows the publisher flag and 6 the
  // subscriber flag; 3, 14, 17 and -1 are refused even with both flags true.
  struct Case {
    int64_t set;
    bool publisher, subscriber, want;
  } cases[] = {{0, false, false, true}, {16, false, false, true}, {5, true, false, true},
               {5, false, true, false}, {6, false, true, true},   {6, true, false, false},
               {3, true, true, false},  {14, true, true, false},  {17, true, true, false},
               {-1, true, true, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(PolicySetSelected(c.set, c.publisher, c.subscriber), c.want) << c.set;
  }
}

TEST(TaskExecutorTest, RunsOnAFewThreadsAndStopDropsWhatIsQueued) {
  TaskExecutor executor(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(executor.Post([&ran](std::stop_token) { ++ran; }));
  // Post may return before its task has run, so the count is read after the wait.
  ASSERT_TRUE(executor.WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(ran.load(), 20);
  EXPECT_LE(executor.Threads(), 2u);

  // With a single thread, the second task cannot start while the first one spins.
  TaskExecutor one(1);
  std::promise<void> started;
  std::atomic<bool> sawStop{false}, queuedRan{false};
  ASSERT_TRUE(one.Post([&](std::stop_token stop) {
    started.set_value();
    // Bounded, so that an executor that never asks its task to stop fails the test instead of hanging it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    // Tells an end by stop request from an end by the time limit.
    sawStop = stop.stop_requested();
  }));
  ASSERT_TRUE(one.Post([&](std::stop_token) { queuedRan = true; }));
  // Makes sure the first task is running, not queued, when Stop comes; a queued one would be
  // dropped and sawStop would stay false.
  started.get_future().wait();
  one.Stop();
  EXPECT_TRUE(sawStop.load());
  EXPECT_FALSE(queuedRan.load());
  EXPECT_FALSE(one.Post([&](std::stop_token) { queuedRan = true; }));
  EXPECT_FALSE(queuedRan.load());
}

TEST(TaskExecutorTest, AFullQueueRefusesTasksUntilItDrains) {
  // The 2 bounds the waiting tasks and leaves out the running one: one runs, two wait, and the
  // fourth Post is refused.
  TaskExecutor executor(1, 2);
  std::promise<void> started, release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  ASSERT_TRUE(executor.Post([&](std::stop_token) {
    started.set_value();
    gate.wait();
    ++ran;
  }));
  // The one thread is busy: what follows waits in the queue.
  started.get_future().wait();
  ASSERT_TRUE(executor.Post([&](std::stop_token) { ++ran; }));
  ASSERT_TRUE(executor.Post([&](std::stop_token) { ++ran; }));
  EXPECT_FALSE(executor.Post([&](std::stop_token) { ++ran; }));
  release.set_value();
  ASSERT_TRUE(executor.WaitIdle(std::chrono::seconds(30)));
  // The refused task never ran, so the count is 3, not 4.
  EXPECT_EQ(ran.load(), 3);
  // The drained queue takes tasks again; a refusal does not close the executor.
  EXPECT_TRUE(executor.Post([&](std::stop_token) { ++ran; }));
  ASSERT_TRUE(executor.WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(ran.load(), 4);
}

}  // namespace
}  // namespace quellis::trell_extensions
