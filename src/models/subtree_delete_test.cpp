// The subtree walk over recorded steps: the order of searches and deletes, where it stops, the
// server's size limit, entries named twice, depth that no recursion would survive, and the refusal of
// the empty DN.
#include "models/subtree_delete.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <map>
#include <string>
#include <vector>

namespace quellis::models {
namespace {

using ldapclient::Error;

// A tree of children lists with the steps of the walk over it; every step is recorded as
// "search <dn>" or "delete <dn>".
struct RecordedTree {
  std::map<std::string, std::vector<std::string>> children;
  std::map<std::string, Error> refusedDeletes;
  // Per entry: how many children one search returns before it ends with the size limit (0: all).
  std::map<std::string, size_t> pageLimit;
  // A server that keeps listing what it has deleted.
  bool keepsDeleted = false;
  std::vector<std::string> log;

  SubtreeSteps Steps() {
    return {
        .children =
            [this](const std::string& dn) {
              log.push_back("search " + dn);
              auto found = children.find(dn);
              std::vector<std::string> kids =
                  found == children.end() ? std::vector<std::string>{} : found->second;
              std::optional<Error> err;
              if (auto limit = pageLimit.find(dn); limit != pageLimit.end() && kids.size() > limit->second) {
                kids.resize(limit->second);
                err = ldapclient::NewError(ldapclient::LDAPResultSizeLimitExceeded, "");
              }
              return std::pair{kids, err};
            },
        .remove = [this](const std::string& dn) -> std::expected<void, Error> {
          log.push_back("delete " + dn);
          if (auto refused = refusedDeletes.find(dn); refused != refusedDeletes.end()) {
            return std::unexpected(refused->second);
          }
          // Gone from its parent's list, as a server would have it.
          if (!keepsDeleted) {
            for (auto& [parent, kids] : children) std::erase(kids, dn);
          }
          return {};
        },
    };
  }
};

RecordedTree ThreeLevels() {
  RecordedTree t;
  t.children = {{"a", {"b1", "b2"}}, {"b1", {"c1", "c2"}}, {"b2", {"c3"}}};
  return t;
}

TEST(SubtreeDelete, SearchesParentsFirstAndDeletesLeavesFirst) {
  RecordedTree t = ThreeLevels();
  ASSERT_TRUE(DeleteSubtree("a", t.Steps()));
  EXPECT_EQ(t.log, (std::vector<std::string>{"search a", "search b1", "search c1", "delete c1", "search c2",
                                             "delete c2", "delete b1", "search b2", "search c3", "delete c3",
                                             "delete b2", "delete a"}));
}

TEST(SubtreeDelete, FirstErrorEndsTheWalkAndKeepsWhatWasDeleted) {
  struct Case {
    const char* name;
    std::string refused;  // a delete the server refuses, or ""
    std::string missing;  // an entry whose search fails with 32, or ""
    std::vector<std::string> log;
    uint16_t code;
  };
  const std::vector<Case> cases = {
      {"refused delete of a parent",
       "b1",
       "",
       {"search a", "search b1", "search c1", "delete c1", "search c2", "delete c2", "delete b1"},
       53},
      {"failed search of a child",
       "",
       "c2",
       {"search a", "search b1", "search c1", "delete c1", "search c2"},
       32},
  };
  for (const auto& c : cases) {
    RecordedTree t = ThreeLevels();
    if (!c.refused.empty()) t.refusedDeletes.emplace(c.refused, ldapclient::NewError(53, "no"));
    auto steps = t.Steps();
    if (!c.missing.empty()) {
      steps.children = [&, inner = steps.children](const std::string& dn) {
        if (dn != c.missing) return inner(dn);
        t.log.push_back("search " + dn);
        return std::pair{std::vector<std::string>{}, std::optional<Error>(ldapclient::NewError(32, ""))};
      };
    }
    auto r = DeleteSubtree("a", steps);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().ResultCode, c.code) << c.name;
    EXPECT_EQ(t.log, c.log) << c.name;
  }
}

TEST(SubtreeDelete, SizeLimitedSearchIsSentAgainUntilTheChildrenAreGone) {
  RecordedTree t;
  t.children = {{"a", {"b1", "b2", "b3"}}};
  t.pageLimit = {{"a", 2}};
  ASSERT_TRUE(DeleteSubtree("a", t.Steps()));
  EXPECT_EQ(t.log, (std::vector<std::string>{"search a", "search b1", "delete b1", "search b2", "delete b2",
                                             "search a", "search b3", "delete b3", "delete a"}));

  // The size limit without any child says nothing about the children: the walk ends with it.
  RecordedTree none;
  none.children = {{"a", {"b1"}}};
  none.pageLimit = {{"a", 0}};
  auto steps = none.Steps();
  steps.children = [&](const std::string& dn) {
    none.log.push_back("search " + dn);
    return std::pair{std::vector<std::string>{}, std::optional<Error>(ldapclient::NewError(4, ""))};
  };
  auto r = DeleteSubtree("a", steps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ResultCode, 4);
  EXPECT_EQ(none.log, (std::vector<std::string>{"search a"}));
}

// A walk that a search sends back to an entry it has reached ends there instead of going round: an
// entry listed below itself (a server that lists an ancestor again), the same child twice in one list,
// or a deleted child listed again by the search sent after the size limit.
TEST(SubtreeDelete, AnEntryNamedTwiceEndsTheWalk) {
  struct Case {
    const char* name;
    RecordedTree tree;
    std::vector<std::string> log;
  };
  std::vector<Case> cases(3);
  cases[0] = {"an ancestor below itself",
              {},
              {"search ou=x,o=org", "search ou=y,ou=x,o=org", "search cn=z,ou=y,ou=x,o=org"}};
  cases[0].tree.children = {{"ou=x,o=org", {"ou=y,ou=x,o=org"}},
                            {"ou=y,ou=x,o=org", {"cn=z,ou=y,ou=x,o=org"}},
                            {"cn=z,ou=y,ou=x,o=org", {"ou=x,o=org"}}};
  cases[1] = {"one child listed twice", {}, {"search a", "search b1", "delete b1"}};
  cases[1].tree.children = {{"a", {"b1", "b1"}}};
  cases[2] = {"a deleted child listed again", {}, {"search a", "search b1", "delete b1", "search a"}};
  cases[2].tree.children = {{"a", {"b1", "b2"}}};
  cases[2].tree.pageLimit = {{"a", 1}};
  cases[2].tree.keepsDeleted = true;
  for (auto& c : cases) {
    auto r = DeleteSubtree(c.log.front().substr(7), c.tree.Steps());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().ResultCode, ldapclient::LDAPResultLoopDetect) << c.name;
    EXPECT_EQ(c.tree.log, c.log) << c.name;
  }
}

// The server lists each entry under one DN; two DNs that differ in any byte are two entries (siblings
// whose case-exact values differ only in letter case), and both are deleted.
TEST(SubtreeDelete, SiblingsThatDifferInLetterCaseAreTwoEntries) {
  RecordedTree t;
  t.children = {{"ou=cs", {"labeledURI=A,ou=cs", "labeledURI=a,ou=cs"}}};
  ASSERT_TRUE(DeleteSubtree("ou=cs", t.Steps()));
  EXPECT_EQ(t.log, (std::vector<std::string>{"search ou=cs", "search labeledURI=A,ou=cs",
                                             "delete labeledURI=A,ou=cs", "search labeledURI=a,ou=cs",
                                             "delete labeledURI=a,ou=cs", "delete ou=cs"}));
}

// A chain far deeper than any thread's stack would hold as a recursion, walked on a small stack.
TEST(SubtreeDelete, DeepChainOnASmallStackIsDeletedLeavesFirst) {
  constexpr int kDepth = 100000;
  struct Walk {
    std::vector<std::string> deleted;
    int searches = 0;
    bool ok = false;
  } walk;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    auto* w = static_cast<Walk*>(arg);
    SubtreeSteps steps{
        .children =
            [w](const std::string& dn) {
              ++w->searches;
              const int level = std::stoi(dn.substr(1));
              std::vector<std::string> kids;
              if (level + 1 < kDepth) kids.push_back("e" + std::to_string(level + 1));
              return std::pair{kids, std::optional<Error>()};
            },
        .remove = [w](const std::string& dn) -> std::expected<void, Error> {
          w->deleted.push_back(dn);
          return {};
        },
    };
    w->ok = DeleteSubtree("e0", steps).has_value();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &walk), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(walk.ok);
  EXPECT_EQ(walk.searches, kDepth);
  ASSERT_EQ(walk.deleted.size(), static_cast<size_t>(kDepth));
  for (int i = 0; i < kDepth; ++i) ASSERT_EQ(walk.deleted[i], "e" + std::to_string(kDepth - 1 - i));
}

TEST(SubtreeDelete, EmptyDNIsRefusedWithoutSendingAnything) {
  auth::Session session;  // no connection: anything sent would have nowhere to go
  auto r = SearchAndDelete("", session, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsLDAPError());
  EXPECT_EQ(r.error().ResultCode, 53);
  EXPECT_EQ(r.error().Err, "");
}

}  // namespace
}  // namespace quellis::models
