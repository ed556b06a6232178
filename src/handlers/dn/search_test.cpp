// The search styles on a scripted connection: page keys and their owners, the page-cache sweeper on
// the service's clock, the filter escapes, the streamed answer, and the bounds of page arithmetic.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "blocking/blocking.hpp"
#include "handlers/dn/page_cache.hpp"
#include "handlers/dn/search_parts.hpp"
#include "ldapclient/control.hpp"
#include "ldapclient/descriptions.hpp"
#include "logger/logger.hpp"
#include "main/middleware.hpp"
#include "support/clock.hpp"
#include "support/fake_conn.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace quellis::dn {
namespace {

using ldapclient::ApplicationSearchRequest;
using ldapclient::ApplicationSearchResultDone;
using testsupport::FakeConn;
using namespace std::chrono_literals;

// The base ou=people,o=org of tree "t1" as the REST path has it, outermost part first.
constexpr const char* kPeople = "/Quellis/v1/t1/o=org/ou=people";

// The value of a paged-results response control: SEQUENCE { INTEGER estimate, OCTET STRING cookie }.
ber::Packet PagingControl(int64_t estimate, const std::string& cookie) {
  // The elements are positional: the estimate must come before the cookie.
  ber::Packet value = ber::Packet::Sequence();
  value.Append(ber::Packet::Integer(estimate));
  value.Append(ber::Packet::OctetString(cookie));
  return testsupport::RawControl(ldapclient::ControlTypePaging, value.Encode());
}

// A view response control: SEQUENCE { target position, content count, result[, context id] }.
ber::Packet ViewControl(int64_t contentCount, const std::string& contextId = "") {
  ber::Packet value = ber::Packet::Sequence();
  // The target position is fixed at 1 and the result at 0 (success); the tests vary only the
  // content count and the context ID.
  value.Append(ber::Packet::Integer(1));
  value.Append(ber::Packet::Integer(contentCount));
  value.Append(ber::Packet::Enumerated(0));
  // The context ID is optional in the response, so an empty one is left out rather than sent as an
  // empty string.
  if (!contextId.empty()) value.Append(ber::Packet::OctetString(contextId));
  return testsupport::RawControl(ldapclient::ControlTypeVLVResponse, value.Encode());
}

std::string PersonDN(int i) { return "uid=p" + std::to_string(i) + ",ou=people,o=org"; }

// A search answered with entries p<from>..p<from+count-1>, then a done message with `code` and the
// response controls given.
FakeConn::Script Entries(int from, int count, int64_t code = 0, std::vector<ber::Packet> controls = {}) {
  // Captures by value, because the script runs long after the arguments of this call are gone. The
  // replies repeat the message ID of the request, by which LDAP matches them.
  return [=](const ber::Packet& envelope) {
    const int64_t id = testsupport::IdOf(envelope);
    FakeConn::Replies replies;
    for (int i = from; i < from + count; ++i) {
      replies.push_back(
          testsupport::Reply(id, testsupport::Entry(PersonDN(i), {{"cn", {"p" + std::to_string(i)}}})));
    }
    // Left unset when there are no controls, so the done message then has no controls element at
    // all.
    std::optional<ber::Packet> done;
    if (!controls.empty()) done = testsupport::ControlsElement(controls);
    // Any code but 0 comes with the text "broken", which the failure tests look for in the
    // answers.
    replies.push_back(testsupport::Reply(
        id, testsupport::Result(ApplicationSearchResultDone, code, "", code ? "broken" : ""), done));
    return replies;
  };
}

// The controls of a sent request envelope, as (type, encoded value) pairs.
std::vector<std::string> ControlTypes(const ber::Packet& envelope) {
  // An LDAP envelope holds the message ID, the operation and, optionally, the controls. Fewer than
  // three children therefore means that no control was sent. The types come back in the order
  // sent.
  std::vector<std::string> types;
  if (envelope.children.size() < 3) return types;
  for (const auto& c : envelope.children[2].children) types.push_back(c.children[0].Text());
  return types;
}

// Child 1 is the search operation; its fields start with base, scope and alias handling, so the
// size limit is at index 3.
int64_t SizeLimitSent(const ber::Packet& envelope) { return envelope.children[1].children[3].Int(); }

// Signs in session "sid" on a scripted connection before each test. Tests set the server's replies
// on `conn_`, call the routes through the harness, and then read back what was sent.
class SearchTest : public testsupport::FreshProcessTest {
 protected:
  void SetUp() override {
    // Log lines are gathered in `log_` instead of reaching stderr.
    logger::SetStderrForTest([this](std::string_view line) { log_ += line; });
    harness_.SignIn(SessionOf("sid", conn_));
  }

  static auth::Session SessionOf(const std::string& id, ldapclient::ConnPtr conn) {
    auth::Session s;
    s.ID = id;
    s.DN = "uid=adams,ou=people,o=org";
    s.TreeName = "t1";
    s.LDAPServer = "127.0.0.1:1";
    s.Conn = std::move(conn);
    s.SimpleLogIn = true;
    return s;
  }

  testsupport::Answer Post(const std::string& path, const std::string& body) {
    return harness_.Call("POST", path, body);
  }
  testsupport::Answer Get(const std::string& path) { return harness_.Call("GET", path); }

  // Declared first, so the fake clock is constructed before the harness and its sessions.
  testsupport::FakeClock clock_;
  std::shared_ptr<FakeConn> conn_ = std::make_shared<FakeConn>();
  testsupport::HandlerHarness harness_;
  std::string log_;
};

// An escape is "//" and two hex digits in either case. A single slash is plain text; "//" followed
// by something else, or cut short by the end, is an error.
TEST(ConvertHexToString, DecodesPairsAndRefusesBrokenOnes) {
  struct Case {
    std::string filter;
    bool ok;
    std::string out;
  };
  // "(cn=a//2ab)" shows that exactly two digits are taken: 2a becomes "*" and the b after it
  // stays.
  const Case cases[] = {
      {"", true, ""},
      {"x", true, "x"},
      {"(cn=a//2ab)", true, "(cn=a*b)"},
      {"(cn=//28x//29)", true, "(cn=(x))"},
      {"(cn=//41)", true, "(cn=A)"},
      {"//4a//4A", true, "JJ"},
      {"(cn=\xc3\xa9t\xc3\xa9)", true, "(cn=\xc3\xa9t\xc3\xa9)"},
      {"(cn=a/b)", true, "(cn=a/b)"},
      {"/", true, "/"},
      {"(cn=//zz)", false, ""},
      {"(cn=//4z)", false, ""},
      {"(cn=x)//4", false, ""},
      {"(cn=x)//", false, ""},
  };
  for (const auto& c : cases) {
    auto r = ConvertHexToString(c.filter);
    ASSERT_EQ(r.has_value(), c.ok) << c.filter;
    if (c.ok) {
      EXPECT_EQ(*r, c.out) << c.filter;
    } else {
      EXPECT_FALSE(r.error().IsLDAPError()) << c.filter;  // answered as code 0
    }
  }
}

// 88 characters with two of padding encode 64 bytes: 88 / 4 x 3 - 2.
TEST(PageKey, EightyEightUrlSafeCharactersEndingInPadding) {
  auto a = NewPageKey();
  auto b = NewPageKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 88u);
  EXPECT_TRUE(a->ends_with("=="));
  // A "/" in a key would add to the slashes by which the later-page route recognises its path.
  EXPECT_EQ(a->find_first_of("/+"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(PageCacheBudget, ASessionMakesRoomWithItsOwnOldestEntriesAndTheWholeIsBounded) {
  // A cache of its own: nothing of the process's caches is touched.
  PageCache<VlvPageDetails> cache;
  // Entries of equal weight that differ in creation time, so the oldest is well defined and the
  // byte sums are exact multiples.
  auto entry = [](int64_t created, size_t contextId) {
    VlvPageDetails d;
    d.CreateTime = created;
    d.ContextID = std::string(contextId, 'c');
    return d;
  };
  // What one entry weighs: its own bytes, the three-character key counted twice, and one character
  // of owner.
  const size_t one = HeldBytes(entry(0, 1000)) + 2 * 3 + 1;  // keys "k01".., owners "a"/"b"
  // Room for three entries per session and five in all, so that two sessions can fill the cache
  // without either reaching both bounds.
  const size_t session = 3 * one, total = 5 * one;
  // Creation times 1 to 4 make k01 the oldest, the one to go when k04 would exceed the three-entry
  // share.
  for (int i = 1; i <= 4; ++i)
    ASSERT_TRUE(cache.Store("k0" + std::to_string(i), entry(i, 1000), "a", session, total));
  // The fourth entry of "a" pushed out its oldest, and only that.
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_FALSE(cache.Lookup("k01"));
  EXPECT_TRUE(cache.Lookup("k02") && cache.Lookup("k04"));
  EXPECT_EQ(cache.HeldBy("a"), 3 * one);
  // Another session fills what is left of the whole, then is refused; it never pushes out "a".
  EXPECT_TRUE(cache.Store("k05", entry(5, 1000), "b", session, total));
  EXPECT_TRUE(cache.Store("k06", entry(6, 1000), "b", session, total));
  // Session "b" holds two of its three, so its own share would allow k07. The five entries in all
  // leave no room, and the answer is a refusal, not an eviction from "a".
  EXPECT_FALSE(cache.Store("k07", entry(7, 1000), "b", session, total));
  EXPECT_EQ(cache.HeldBy("a"), 3 * one);
  EXPECT_EQ(cache.Held(), 5 * one);
  // One entry larger than a session's share is refused outright.
  EXPECT_FALSE(cache.Store("k08", entry(8, 4 * one), "a", session, total));
  // The sweeper gives the bytes back.
  EXPECT_EQ(cache.RemoveOlderThan(100, 0), cache.Size());
  EXPECT_EQ(cache.Held(), 0u);
}

// Each bound is tried at its limit and one beyond. 1024 times "cn" is only 2048 bytes, so the
// count alone decides there; one name of 65536 bytes reaches the byte bound, and a single further
// "b" exceeds it.
TEST(PageCacheBudget, ARequestsAttributeListIsBounded) {
  struct Case {
    std::vector<std::string> attributes;
    bool within;
  } cases[] = {
      {{}, true},
      {std::vector<std::string>(search_parts::kMaxRequestAttributes, "cn"), true},
      {std::vector<std::string>(search_parts::kMaxRequestAttributes + 1, "cn"), false},
      {{std::string(search_parts::kMaxRequestAttributeBytes, 'a')}, true},
      {{std::string(search_parts::kMaxRequestAttributeBytes, 'a'), "b"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search_parts::AttributesWithinBound(c.attributes), c.within) << c.attributes.size();
  }
}

class OwnerTest : public testsupport::FreshProcessTest {};

// While the owner's session is cached, a correlation ID on either side must equal the other's,
// even if the session IDs agree; with none on both sides the session IDs decide. Once the owner
// has ended, its correlation ID can't be looked up and only the session ID counts.
TEST_F(OwnerTest, CorrelationIdsDecideWhileTheOwnerLivesElseTheSessionId) {
  struct Case {
    const char* name;
    bool ownerLives;
    std::string ownerCorrelation;
    std::string callerID;
    std::string callerCorrelation;
    bool passes;
  };
  // The fifth case is the telling one: the ID is the owner's, yet "tx-2" against "tx-1" is
  // refused.
  const Case cases[] = {
      {"owner itself", true, "", "owner", "", true},
      {"another login", true, "", "other", "", false},
      {"same bearer user", true, "tx-1", "other", "tx-1", true},
      {"other bearer user", true, "tx-1", "other", "tx-2", false},
      {"owner id but other bearer user", true, "tx-1", "owner", "tx-2", false},
      {"bearer caller, login owner", true, "", "owner", "tx-1", false},
      {"owner ended, its id", false, "", "owner", "tx-1", true},
      {"owner ended, other id", false, "", "other", "", false},
  };
  for (const auto& c : cases) {
    // An owner left over from the case before would turn the "owner ended" cases into live ones.
    auth::SessionCache().ClearForTest();
    if (c.ownerLives) {
      auth::Session owner;
      owner.ID = "owner";
      owner.CorrelationID = c.ownerCorrelation;
      auth::SessionCache().Put(owner);
    }
    auth::Session caller;
    caller.ID = c.callerID;
    caller.CorrelationID = c.callerCorrelation;
    EXPECT_EQ(OwnerMatches(caller, "owner"), c.passes) << c.name;
  }
}

class SweeperTest : public testsupport::FreshProcessTest {};

// Pins the edge of the age limit: 899 seconds stays, 900 goes.
TEST_F(SweeperTest, RemovesEntriesFrom900SecondsOn) {
  testsupport::FakeClock clock;
  const int64_t now = auth::UnixSeconds(clock.Now());
  // The same two keys go into both caches, so one sweep is seen to clean each of them.
  for (const auto& [key, age] : {std::pair{"young", 899}, std::pair{"old", 900}}) {
    NextPageType forward;
    forward.CreateTime = now - age;
    PageInfoCache().Store(key, forward, "s");
    VlvPageDetails view;
    view.CreateTime = now - age;
    VlvPageInfoCache().Store(key, view, "s");
  }
  // The result counts the removals of both caches together: one "old" entry from each.
  EXPECT_EQ(cleanPageInfoCache(clock.Now()), 2u);
  EXPECT_TRUE(PageInfoCache().Lookup("young"));
  EXPECT_FALSE(PageInfoCache().Lookup("old"));
  EXPECT_TRUE(VlvPageInfoCache().Lookup("young"));
  EXPECT_FALSE(VlvPageInfoCache().Lookup("old"));
}

// Both kinds of entry start at the same moment. The forward one is renewed by every page fetched,
// the other is left alone, and only the second is swept.
TEST_F(SearchTest, ForwardEntryRenewedByItsPagesLivesOnAViewEntryExpires) {
  int forwardPages = 0;
  // A forward search is told apart by its size limit of 0; the size-limit search sends page_size +
  // 1 = 3. The narrower script is needed because the general one below matches forward searches
  // too.
  conn_->On(
      [](const ber::Packet& e) {
        return testsupport::OpOf(e) == ApplicationSearchRequest && SizeLimitSent(e) == 0;
      },
      [&](const ber::Packet& e) {
        // Numbers the cookies c1, c2 and so on, and moves the entries on by ten for each page.
        ++forwardPages;
        return Entries(forwardPages * 10, 10, 0, {PagingControl(95, "c" + std::to_string(forwardPages))})(e);
      });
  conn_->OnOp(ApplicationSearchRequest, Entries(0, 5));

  auto first = Post(std::string(kPeople) + "/forwardSearch", R"j({"filter":"(cn=*)","pageSize":10})j");
  ASSERT_EQ(first.status, 200) << first.body;
  auto page = nlohmann::json::parse(first.body);
  EXPECT_EQ(page["page"]["count"], 10);  // an estimate of 95 in pages of 10
  const std::string next = page["page"]["next"];
  ASSERT_TRUE(next.starts_with("/Quellis/v1/t1/forwardSearch/")) << next;
  EXPECT_EQ(next.size(), std::string("/Quellis/v1/t1/forwardSearch/").size() + 88);

  // The five scripted entries are more than a page of 2 holds, so this answer has a next link and
  // a cache entry.
  auto view = Post(std::string(kPeople) + "/search", R"({"page_size":2})");
  ASSERT_EQ(view.status, 200) << view.body;
  const std::string viewNext = nlohmann::json::parse(view.body)["page"]["next"];
  ASSERT_FALSE(viewNext.empty());

  // Each round reads a page 600 seconds after the last, then sweeps. The view entry is 600 seconds
  // old at the first sweep and survives; at the second it is 1200 and goes.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(600s);
    auto later = Get(next);
    ASSERT_EQ(later.status, 200) << later.body;
    // The first page was 1, so the three rounds see 2, 3 and 4, all through the same link.
    EXPECT_EQ(nlohmann::json::parse(later.body)["page"]["current"], 2 + i);
    cleanPageInfoCache(clock_.Now());
  }
  EXPECT_EQ(PageInfoCache().Size(), 1u);
  EXPECT_EQ(VlvPageInfoCache().Size(), 0u);
  EXPECT_EQ(Get(next).status, 200);
  // The view link is percent-encoded. This rebuilds the plain path from what follows "search%2F",
  // which is nine characters long.
  auto gone =
      Get(viewNext.substr(0, 1) + "Quellis/v1/t1/search/" + viewNext.substr(viewNext.find("search%2F") + 9));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "\"Id not found\"\n");

  // Each later page sent the cookie of the page before it.
  const auto sent = conn_->SentOps(ApplicationSearchRequest);
  ASSERT_GE(sent.size(), 3u);
  // The first forward page of this session sends paging and no other control.
  EXPECT_EQ(ControlTypes(sent[0]), std::vector<std::string>{ldapclient::ControlTypePaging});
}

// The cookie alone decides whether there is a next page: an estimate of 0 gives count 0 and still
// a link.
TEST_F(SearchTest, LaterForwardPageLinksAbsoluteOnlyForAnAllowedHost) {
  conn_->OnOp(ApplicationSearchRequest, Entries(0, 2, 0, {PagingControl(0, "more")}));
  auto first = Post(std::string(kPeople) + "/forwardSearch", R"j({"filter":"(cn=*)","pageSize":2})j");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(nlohmann::json::parse(first.body)["page"]["count"], 0);  // no estimate
  const std::string next = nlohmann::json::parse(first.body)["page"]["next"];

  // The request's host is not in this list, so the later page answers the same relative link as
  // the first page did.
  main::ResetAllowedOriginsForTest({"https://elsewhere:1"});
  EXPECT_EQ(nlohmann::json::parse(Get(next).body)["page"]["next"], next);
  // The allowed origin includes scheme and port, and the comparison is of the whole text.
  main::ResetAllowedOriginsForTest({"https://quellis.test:8443"});
  EXPECT_EQ(nlohmann::json::parse(Get(next).body)["page"]["next"], "https://quellis.test:8443" + next);
}

TEST_F(SearchTest, AnotherSessionsKeyIsRefused) {
  conn_->OnOp(ApplicationSearchRequest, Entries(0, 2, 0, {PagingControl(4, "more")}));
  const std::string next = nlohmann::json::parse(
      Post(std::string(kPeople) + "/forwardSearch", R"j({"filter":"(cn=*)","pageSize":2})j")
          .body)["page"]["next"];
  // Signs in a second session on the same connection, so the refusal can only come from the
  // session and not from the connection.
  harness_.SignIn(SessionOf("intruder", conn_));
  auto refused = Get(next);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "\"Token not matching\"\n");
  // Back to the owner: the refused attempt has left the cache entry usable.
  harness_.UseSession("sid");
  EXPECT_EQ(Get(next).status, 200);
}

TEST_F(SearchTest, LaterForwardPageFailureIsA404WithTheErrorsText) {
  int calls = 0;
  // The first search hands out a cookie, so a later page exists; the second fails with code 32.
  conn_->OnOp(ApplicationSearchRequest, [&](const ber::Packet& e) {
    return ++calls == 1 ? Entries(0, 2, 0, {PagingControl(4, "more")})(e) : Entries(0, 0, 32)(e);
  });
  const std::string next = nlohmann::json::parse(
      Post(std::string(kPeople) + "/forwardSearch", R"j({"filter":"(cn=*)","pageSize":2})j")
          .body)["page"]["next"];
  auto failed = Get(next);
  EXPECT_EQ(failed.status, 404);
  // The answer is a JSON string, hence the escaped quotes. A failing first page of the same route
  // answers an object with "code" and "message" instead.
  EXPECT_EQ(failed.body, "\"LDAP Result Code 32 \\\"No Such Object\\\": broken\"\n");
}

// A paging cookie or view context id longer than the bound is not kept for the next page: the search
// fails with the size-limit answer that names the fault, as each route answers a directory failure.
TEST_F(SearchTest, APagingStateOverTheBoundFailsTheSearchWithItsReason) {
  // 4097 is the bound of 4096 plus the one byte that the cases over the bound add.
  const std::string cookieTooLong =
      "ldap: the server's paged-results cookie of 4097 bytes is longer than the 4096 bytes a search keeps";
  const std::string contextTooLong =
      "ldap: the server's virtual list view context id of 4097 bytes is longer than the 4096 bytes a "
      "search keeps";
  const std::string forward = std::string(kPeople) + "/forwardSearch";
  const std::string forwardBody = R"j({"filter":"(cn=*)","pageSize":2})j";
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    bool laterPage;  // the state comes with the second page of a forward search
    ber::Packet control;
    int status;
    std::string answer;  // empty: a page with a next link
  } cases[] = {
      {"a first page's cookie at the bound", forward, forwardBody, false,
       PagingControl(4, std::string(ldapclient::kMaxPagingState, 'c')), 200, ""},
      {"a first page's cookie over the bound", forward, forwardBody, false,
       PagingControl(4, std::string(ldapclient::kMaxPagingState + 1, 'c')), 404,
       "{\"code\":4,\"message\":\"" + cookieTooLong + "\"}\n"},
      {"a later page's cookie over the bound", forward, forwardBody, true,
       PagingControl(4, std::string(ldapclient::kMaxPagingState + 1, 'c')), 404,
       "\"LDAP Result Code 4 \\\"Size Limit Exceeded\\\": " + cookieTooLong + "\"\n"},
      {"a view context id at the bound", std::string(kPeople) + "/search/vlvSearch", R"({"page_size":2})",
       false, ViewControl(9, std::string(ldapclient::kMaxPagingState, 'x')), 200, ""},
      {"a view context id over the bound", std::string(kPeople) + "/search/vlvSearch", R"({"page_size":2})",
       false, ViewControl(9, std::string(ldapclient::kMaxPagingState + 1, 'x')), 416,
       "{\"code\":4,\"message\":\"" + contextTooLong + "\"}\n"},
  };
  for (const auto& c : cases) {
    // A new connection for each case, since the script refers to this round's `c` and `searches`.
    conn_ = std::make_shared<FakeConn>();
    harness_.SignIn(SessionOf("sid", conn_));
    int searches = 0;
    conn_->OnOp(ApplicationSearchRequest, [&](const ber::Packet& e) {
      // For a later-page case the first search gets the ordinary cookie "more" and the second the
      // state under test; otherwise the very first search gets it.
      const bool stateGoesNow = ++searches == (c.laterPage ? 2 : 1);
      return Entries(0, 2, 0, {stateGoesNow ? c.control : PagingControl(4, "more")})(e);
    });
    auto a = Post(c.target, c.body);
    if (c.laterPage) {
      ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
      // Follows the link of the first page, so `a` now holds the answer that the case describes.
      a = Get(nlohmann::json::parse(a.body)["page"]["next"]);
    }
    // The same failure takes a different status on each route: 404 for forward paging, 416 for the
    // view search. The printed body is cut because links and cookies can be long.
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.substr(0, 300);
    if (c.answer.empty()) {
      EXPECT_FALSE(nlohmann::json::parse(a.body)["page"]["next"].get<std::string>().empty()) << c.name;
    } else {
      EXPECT_EQ(a.body, c.answer) << c.name;
    }
  }
}

TEST_F(SearchTest, StreamedAnswerWithAReferralAndAFailureAfterTwoEntries) {
  conn_->OnOp(ApplicationSearchRequest, [](const ber::Packet& e) {
    const int64_t id = testsupport::IdOf(e);
    // Application tag 19 is the search result reference, which a server may send between entries.
    // It must neither become an item nor count towards the page size of 2.
    ber::Packet reference = ber::Packet::Make(ber::Class::Application, true, 19);
    reference.Append(ber::Packet::OctetString("ldap://elsewhere/o=org"));
    return FakeConn::Replies{
        testsupport::Reply(id, testsupport::Entry(PersonDN(1), {{"cn", {"a"}}})),
        testsupport::Reply(id, reference),
        testsupport::Reply(id, testsupport::Entry(PersonDN(2), {{"cn", {"b"}}})),
        testsupport::Reply(id, testsupport::Result(ApplicationSearchResultDone, 53, "", "busy")),
    };
  });
  auto a = Post(std::string(kPeople) + "/search", R"j({"filter":"(cn=*)"})j");
  EXPECT_EQ(a.status, 200);
  const std::string item1 =
      R"({"dn":"/Quellis%2Fv1%2Ft1%2Fo=org%2Fou=people%2Fuid=p1","attributes":{"cn":["a"]}})";
  const std::string item2 =
      R"({"dn":"/Quellis%2Fv1%2Ft1%2Fo=org%2Fou=people%2Fuid=p2","attributes":{"cn":["b"]}})";
  // The page block gives the number of entries sent, since a stream has no size of its own to
  // report. The error object follows the closing brace, so after a failure the body as a whole is
  // not one JSON document.
  EXPECT_EQ(a.body, "{\n\"items\":[" + item1 + "\n," + item2 +
                        "\n],\n\"page\":{\"total_pages\":1,\"page_size\":2,\"current\":1,\"previous\":\"\","
                        "\"next\":\"\"}\n}{\"code\":53,\"message\":\"busy\"}\n");
}

TEST_F(SearchTest, StreamedAnswerLargerThanOnePieceIsOneWholeDocument) {
  // About 170 KB of items: several pieces go out while the search runs, none waits for a pause.
  constexpr int kEntries = 2000;
  conn_->OnOp(ApplicationSearchRequest, Entries(0, kEntries));
  auto a = Post(std::string(kPeople) + "/search", R"j({"filter":"(cn=*)"})j");
  ASSERT_EQ(a.status, 200);
  ASSERT_GT(a.body.size(), 128u * 1024);
  // Parsing the whole body proves that no piece was lost, repeated or cut within an item.
  const auto document = nlohmann::json::parse(a.body);
  ASSERT_EQ(document["items"].size(), static_cast<size_t>(kEntries));
  // The first two, one from the middle and the last entry show that the pieces kept their order.
  for (int i : {0, 1, 777, kEntries - 1}) {
    EXPECT_EQ(document["items"][i]["attributes"]["cn"][0], "p" + std::to_string(i)) << i;
  }
  EXPECT_EQ(document["page"]["page_size"], kEntries);
  // The answer no longer gathers once its search is over: a later wait of this thread sends nothing.
  EXPECT_EQ(blocking::tHeld, nullptr);
}

// A page size of 0 takes the same streamed path as a body without one, and not even the opening
// brace is written without an entry.
TEST_F(SearchTest, NoEntriesStreamNothing) {
  conn_->OnOp(ApplicationSearchRequest, Entries(0, 0));
  auto a = Post(std::string(kPeople) + "/search", R"({"page_size":0})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
}

TEST_F(SearchTest, PageArithmeticStaysInside64BitsAndSizeLimitsInsideAnInt) {
  conn_->OnOp(ApplicationSearchRequest, Entries(0, 3, ldapclient::LDAPResultSizeLimitExceeded));
  // This is 2^63 - 1, so asking for one entry more than the page would overflow 64 bits. The limit
  // sent is capped at 2147483647 instead.
  auto huge = Post(std::string(kPeople) + "/search", R"({"page_size":9223372036854775807})");
  EXPECT_EQ(huge.status, 200) << huge.body;
  auto first = Post(std::string(kPeople) + "/search", R"({"page_size":2})");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto sent = conn_->SentOps(ApplicationSearchRequest);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(SizeLimitSent(sent[0]), 2147483647);
  // A first page asks for one entry beyond its two, which shows whether a next page exists.
  EXPECT_EQ(SizeLimitSent(sent[1]), 3);

  const std::string link = nlohmann::json::parse(first.body)["page"]["next"];
  // Skips the nine characters of "search%2F" and takes the 88 of the key.
  const std::string key = link.substr(link.find("search%2F") + 9, 88);
  // (n - 1) x 2 is 2^63: past the last page there can be.
  auto past = Get("/Quellis/v1/t1/search/" + key + "&current=4611686018427387905");
  EXPECT_EQ(past.status, 404);
  EXPECT_EQ(past.body, "\"Id not found\"\n");
  // One page lower, (n - 1) x 2 is 2^63 - 2 and still fits, so this page is searched. The three
  // scripted entries end long before it, which makes it a 404 all the same.
  auto far = Get("/Quellis/v1/t1/search/" + key + "&current=4611686018427387904");
  EXPECT_EQ(far.status, 404);
  const auto sentLater = conn_->SentOps(ApplicationSearchRequest);
  ASSERT_EQ(sentLater.size(), 3u);  // only the page that 64 bits can count was searched
  // n x 2 would be 2^63, so the size limit is capped here too.
  EXPECT_EQ(SizeLimitSent(sentLater[2]), 2147483647);
}

// A later page has no position to resume from: the search starts at the first entry again, passes
// over (n - 1) x 3 entries and keeps at most three. Page 2 thus keeps p3, p4 and p5.
TEST_F(SearchTest, LaterSizeLimitPageCountsEveryEntryAndKeepsOnlyItsOwn) {
  FakeConn::Script script = Entries(0, 4, ldapclient::LDAPResultSizeLimitExceeded);
  // The lambda refers to `script`, so each case below can swap the replies without registering a
  // new handler.
  conn_->OnOp(ApplicationSearchRequest, [&](const ber::Packet& envelope) { return script(envelope); });
  auto first = Post(std::string(kPeople) + "/search", R"({"page_size":3})");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string link = nlohmann::json::parse(first.body)["page"]["next"];
  const std::string page =
      "/Quellis/v1/t1/search/" + link.substr(link.find("search%2F") + 9, 88) + "&current=";
  // With pages of 3, six entries leave nothing for page 3 and give a 404, while a seventh makes it
  // a page of one. A failure voids the page even when its entries had already arrived.
  struct Case {
    std::string name;
    FakeConn::Script replies;
    int n;
    int status;
    std::vector<int> items;  // uid=p<i> of each item
    bool next;
  } cases[] = {
      {"a full page and the size limit",
       Entries(0, 6, ldapclient::LDAPResultSizeLimitExceeded),
       2,
       200,
       {3, 4, 5},
       true},
      {"the last page", Entries(0, 5), 2, 200, {3, 4}, false},
      {"a page after the last", Entries(0, 6), 3, 404, {}, false},
      {"a page that is one entry long", Entries(0, 7), 3, 200, {6}, false},
      // A server that sends more than the size limit is not read beyond it: the page ends there, as at the
      // size limit, and more may follow.
      {"more entries than asked for", Entries(0, 12), 2, 200, {3, 4, 5}, true},
      {"a failure after the page's entries",
       Entries(0, 5, ldapclient::LDAPResultNoSuchObject),
       2,
       404,
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = c.replies;
    auto a = Get(page + std::to_string(c.n));
    EXPECT_EQ(a.status, c.status) << a.body;
    // The other answers are no page and have no items to compare.
    if (c.status != 200) continue;
    auto body = nlohmann::json::parse(a.body);
    std::vector<int> uids;
    for (const auto& item : body["items"]) {
      const std::string dn = item["dn"];
      // Takes the number after "uid=p" in the item's link, which identifies the entry.
      uids.push_back(std::stoi(dn.substr(dn.rfind("uid=p") + 5)));
    }
    EXPECT_EQ(uids, c.items);
    EXPECT_EQ(body["page"]["next"] != "", c.next);
    EXPECT_EQ(body["page"]["current"], c.n);
  }
  const auto sent = conn_->SentOps(ApplicationSearchRequest);
  // One search for the first page and one for each of the six cases.
  ASSERT_EQ(sent.size(), 7u);
  // A later page asks for n x 3 entries: 6 for page 2 here, and 9 for page 3 in the third case,
  // which is sent[3].
  EXPECT_EQ(SizeLimitSent(sent[1]), 6);
  EXPECT_EQ(SizeLimitSent(sent[3]), 9);
}

// The sizes lie just past 2^31 - 1 and where a narrower type would change them: 4294967296 cut to
// 32 bits would be 0. For the forward route 4294967295 is still a valid uint32_t, so it is the
// bound and not the decoding that refuses it.
TEST_F(SearchTest, PageSizesTheControlsCannotCarryAreRefusedBeforeTheSearch) {
  conn_->OnOp(ApplicationSearchRequest, Entries(0, 1, 0, {ViewControl(25)}));
  const struct {
    const char* route;
    const char* body;
  } cases[] = {
      {"/search/vlvSearch", R"({"page_size":2147483648})"},
      {"/search/vlvSearch", R"({"page_size":4294967296})"},
      {"/search/vlvSearch", R"({"page_size":9223372036854775807})"},
      {"/forwardSearch", R"j({"filter":"(cn=*)","pageSize":2147483648})j"},
      {"/forwardSearch", R"j({"filter":"(cn=*)","pageSize":4294967295})j"},
  };
  for (const auto& c : cases) {
    auto a = Post(std::string(kPeople) + c.route, c.body);
    EXPECT_EQ(a.status, 400) << c.route << " " << c.body;
    EXPECT_EQ(a.body, "\"Page size should be at most 2147483647\"\n") << c.route << " " << c.body;
  }
  // The refusals came before any search was sent.
  EXPECT_TRUE(conn_->SentOps(ApplicationSearchRequest).empty());
  // The bound itself is accepted.
  auto largest = Post(std::string(kPeople) + "/search/vlvSearch", R"({"page_size":2147483647})");
  EXPECT_EQ(largest.status, 200) << largest.body;
  auto b = Post(std::string(kPeople) + "/search/vlvSearch", R"({"page_size":10})");
  // A content count of 25 in pages of 10 rounds up to 3.
  EXPECT_EQ(nlohmann::json::parse(b.body)["page"]["total_pages"], 3);
}

// A "pageSize" that is no number keeps each route's answer, however it is spelled: an empty 400 on
// the view searches, where a number under one is answered with its own message, and an empty 400 on
// the forward search, where null is the absent size.
TEST_F(SearchTest, PageSizesThatAreNoWholeNumberKeepTheirAnswers) {
  conn_->OnOp(ApplicationSearchRequest, Entries(0, 1, 0, {ViewControl(25)}));
  // Two different texts: the view searches answer the first for numbers below one, the forward
  // search answers the second when the size is left at 0.
  constexpr const char* kNotInteger = "\"Page size should be a positive integer number\"\n";
  constexpr const char* kNotPositive = "\"Page size should be a positive number\"\n";
  // An empty `answer` stands for an empty body, not for "don't check". The rows with broken text
  // after "[0,0," would read differently if the parser went on past the start of the list.
  const struct {
    const char* route;
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"/search/vlvSearch", R"({"pageSize":"5"})", 400, ""},
      {"/search/vlvSearch", R"({"pageSize":[1,2,3]})", 400, ""},
      {"/search/vlvSearch", R"({"pageSize":{"n":1}})", 400, ""},
      {"/search/vlvSearch", R"({"pageSize":true})", 400, ""},
      {"/search/vlvSearch", R"({"pageSize":null})", 400, ""},
      {"/search", R"({"pageSize":[0,0,0]})", 400, ""},
      // Refused where the list starts: the broken text after it is never read.
      {"/search/vlvSearch", R"({"pageSize":[0,0,)", 400, ""},
      {"/forwardSearch", R"j({"filter":"(cn=*)","pageSize":[0,0,)j", 400, ""},
      {"/search/vlvSearch", R"({"pageSize":0.5})", 400, kNotInteger},
      {"/search/vlvSearch", R"({"pageSize":-3})", 400, kNotInteger},
      {"/forwardSearch", R"j({"filter":"(cn=*)","pageSize":"2"})j", 400, ""},
      {"/forwardSearch", R"j({"filter":"(cn=*)","pageSize":[2]})j", 400, ""},
      {"/forwardSearch", R"j({"filter":"(cn=*)","pageSize":{}})j", 400, ""},
      {"/forwardSearch", R"j({"filter":"(cn=*)","pageSize":2.5})j", 400, ""},
      {"/forwardSearch", R"j({"filter":"(cn=*)","pageSize":null})j", 400, kNotPositive},
  };
  for (const auto& c : cases) {
    auto a = Post(std::string(kPeople) + c.route, c.body);
    EXPECT_EQ(a.status, c.status) << c.route << " " << c.body;
    EXPECT_EQ(a.body, c.answer) << c.route << " " << c.body;
  }
  // None of the refused bodies reached the server, whichever route they took.
  EXPECT_TRUE(conn_->SentOps(ApplicationSearchRequest).empty());
  // A size with a fraction whose whole part is one or more is taken.
  auto taken = Post(std::string(kPeople) + "/search/vlvSearch", R"({"page_size":10,"pageSize":1.5})");
  EXPECT_EQ(taken.status, 200) << taken.body;
}

}  // namespace
}  // namespace quellis::dn
