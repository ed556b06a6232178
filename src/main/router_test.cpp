/*
 * Checks path cleaning, route matching, the router's own answers and the service's route table.
 * Matching is tested twice over: through Find, which takes a decoded path as it stands, and
 * through Serve, which first redirects an unclean path and then picks a route. The served cases
 * run a small table whose handlers record their name and echo their route variables, so a body
 * shows both which route won and what it captured. The last tests read the real table, and the
 * final one also changes the process-wide settings, which it resets before and after.
 */
#include "main/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>

#include "config/settings.hpp"
#include "main/route_table.hpp"

namespace quellis::main {
namespace {

TEST(CleanPathTest, CleansLikeAUrlPath) {
  // The last byte of the input decides the trailing slash: "/a/b/.." ends in a dot and gives "/a",
  // while "/a/b/../" gives "/a/". A ".." with nothing left to drop is ignored, so "/.." gives "/".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},          {"a", "/a"},         {"/", "/"},        {"//", "/"},
      {"/a//b", "/a/b"},  {"/a/./b", "/a/b"},  {"/a/../b", "/b"}, {"/..", "/"},
      {"/a/b/", "/a/b/"}, {"/a//b/", "/a/b/"}, {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

class RouterTest : public ::testing::Test {
 protected:
  // Routes shaped like the service's: a method-filtered route, later catch-alls, a prefix.
  static std::vector<RouteSpec> TestRoutes(std::vector<std::string>* ran) {
    // Each handler keeps a copy of its name but a bare pointer to the caller's list, so that list
    // must outlive every router built from these rows.
    auto h = [ran](std::string name) {
      return [ran, name](http::Request& req, http::Response& res) {
        ran->push_back(name);
        // A variable the matched template lacks reads as empty, hence the expected "root tree=
        // dn=".
        res.Write(name + " tree=" + std::string(req.RouteVar("treeName")) +
                  " dn=" + std::string(req.RouteVar("DN")));
      };
    };
    // The cases below spell this prefix out as "/Quellis/v1", so they fail if the constant changes
    // without them.
    const std::string init(config::InitPath);
    // Order matters: 104 also matches the paths of 18, 20, 30 and 101, so it has to come after
    // them. Row 30 has no handler and row 3 is console-only, which gives the registration tests
    // something to leave out.
    return {
        {1, "", "/", false, CsrfRule::Exempt, false, "root", h("root")},
        {3, "", "/quoril/", true, CsrfRule::Exempt, true, "console", h("console")},
        {18, "GET", init + "/{treeName}/schema/attributes", false, CsrfRule::Checked, false, "attrs",
         h("attrs")},
        {20, "DELETE", init + "/{treeName}/schema/attributes/{name}", false, CsrfRule::Checked, false, "del",
         h("del")},
        {30, "POST", init + "/{treeName}/built-later", false, CsrfRule::Checked, false, "later", nullptr},
        {83, "", init + "/session", false, CsrfRule::ExemptUnlessGet, false, "session", h("session")},
        {101, "POST", init + "/{treeName}/{DN:.*}/compare", false, CsrfRule::Checked, false, "compare",
         h("compare")},
        {104, "", init + "/{treeName}/{DN:.*}", false, CsrfRule::Checked, false, "entry", h("entry")},
        {159, "POST", "/TrellAPI/v1/{treeName}/driver/{DN:.*}/policySet", false, CsrfRule::Checked, false,
         "ps", h("ps")},
    };
  }
  struct Answer {
    int status;
    std::string body;
    std::string location;
  };
  // Builds a new router for each call, without middleware, while ran_ keeps growing across the
  // calls of one test.
  Answer Call(const std::string& method, const std::string& target, bool consoleMode = false) {
    Router router(TestRoutes(&ran_), consoleMode, nullptr);
    http::Request req;
    req.SetMethod(method);
    EXPECT_TRUE(req.SetTarget(target)) << target;
    http::Response res;
    router.Serve(req, res);
    // A response without a Location header is reported as "", the same as an empty one.
    return {res.Status(), res.Body(), std::string(res.Header().Get("Location").value_or(""))};
  }
  std::vector<std::string> ran_;
};

TEST(RouterMatch, VariablesTakeTheLongestTextThatLetsTheRestMatch) {
  auto h = [](http::Request&, http::Response&) {};
  // Rows are tried from the top, so a case expecting a later route also shows that the earlier
  // templates reject its path.
  Router router({{1, "", "/{treeName}/{DN:.*}/x/{Y:.*}/z", false, CsrfRule::Checked, false, "two", h},
                 {2, "", "/{treeName}/driver/{DN:.*}/policySet/{PolicySetID:.*}", false, CsrfRule::Checked,
                  false, "ps", h},
                 {3, "", "/s/{a}{b}/{c:.*}", false, CsrfRule::Checked, false, "seg", h},
                 {4, "", "/a/{v:.*}/a", false, CsrfRule::Checked, false, "ends", h},
                 {5, "", "/k/{id}.json", false, CsrfRule::Checked, false, "suffix", h},
                 {6, "", "/m/{a}/q/{b}/q", false, CsrfRule::Checked, false, "twice", h}},
                false, nullptr);
  using Vars = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string path;
    int route;  // 0: none
    Vars vars;
  };
  // The length is given because the text holds a zero byte, at which construction from a plain C
  // string would stop. The 0xff byte and the line feed exercise the Latin-1 and
  // dot-matches-newline options.
  const std::string binary("/t/\xff\n\0/x//z", 11);
  // Two rejections traced through the quick test: "/a/a" has one byte left after the leading
  // "/a/", too few for the trailing "/a". In "/m/x/q//q" the middle "/q/" ends at offset 7, where
  // the trailing "/q" begins, so the second variable has no byte to take.
  const Case cases[] = {
      {"/t/a/x/b/x/c/z", 1, {{"treeName", "t"}, {"DN", "a/x/b"}, {"Y", "c"}}},
      {"/t//x//z", 1, {{"treeName", "t"}, {"DN", ""}, {"Y", ""}}},
      {"/t/a/x/b/z/z", 1, {{"treeName", "t"}, {"DN", "a"}, {"Y", "b/z"}}},
      {binary, 1, {{"treeName", "t"}, {"DN", std::string("\xff\n\0", 3)}, {"Y", ""}}},
      {"/t/a/x/b/x/c/zz", 0, {}},
      {"//a/x/b/z", 0, {}},  // "{treeName}" is never empty
      {"/t/driver/o/policySet/p/policySet/q",
       2,
       {{"treeName", "t"}, {"DN", "o/policySet/p"}, {"PolicySetID", "q"}}},
      {"/s/abc/d/e", 3, {{"a", "ab"}, {"b", "c"}, {"c", "d/e"}}},
      // Where the literals of a template lie close, overlap or repeat.
      {"/a//a", 4, {{"v", ""}}},
      {"/a/a", 0, {}},
      {"/a/", 0, {}},
      {"/a/b/a/a", 4, {{"v", "b/a"}}},
      {"/k/x.json", 5, {{"id", "x"}}},
      {"/k/a.json.json", 5, {{"id", "a.json"}}},
      {"/k/.json", 0, {}},
      {"/m/x/q/y/q", 6, {{"a", "x"}, {"b", "y"}}},
      {"/m/x/q/q", 0, {}},
      {"/m/x/q//q", 0, {}},
  };
  for (const auto& c : cases) {
    // Find does not clean the path, so cases with "//" reach the matcher here; Serve would answer
    // them with a 301.
    Router::Match m = router.Find("GET", c.path);
    EXPECT_EQ(m.route == nullptr ? 0 : m.route->number, c.route) << c.path;
    // Variables are moved into the result only when a route is chosen, so the unmatched cases
    // expect an empty list.
    EXPECT_EQ(m.vars, c.vars) << c.path;
  }
}

// The router's quick test of a template's literals must never turn away a path that the template
// matches: on random paths built from the templates' own pieces, the route found is the first whose
// plain regular expression matches the whole path.
TEST(RouterMatch, TheQuickTestAgreesWithTheFullMatchOnRandomPaths) {
  auto h = [](http::Request&, http::Response&) {};
  // Each template stands beside a hand-written equivalent, in registration order. In std::regex
  // "." does not match a line feed, which is harmless while the pieces below contain none.
  const std::pair<const char*, const char*> templates[] = {
      {"/{treeName}/{DN:.*}/x/{Y:.*}/z", "/[^/]+/.*/x/.*/z"},
      {"/a/{v:.*}/a", "/a/.*/a"},
      {"/k/{id}.json", "/k/[^/]+\\.json"},
      {"/m/{a}/q/{b}/q", "/m/[^/]+/q/[^/]+/q"},
      {"/{t}/q/q", "/[^/]+/q/q"},
      {"/{t}", "/[^/]+"},
      {"/q/{a}{b}", "/q/[^/]+[^/]+"},
  };
  std::vector<RouteSpec> routes;
  std::vector<std::regex> expressions;
  for (const auto& [tmpl, expr] : templates) {
    // The number is the row's index plus one, leaving 0 free to mean that no route matched.
    routes.push_back(
        {static_cast<int>(routes.size()) + 1, "", tmpl, false, CsrfRule::Checked, false, "r", h});
    expressions.emplace_back(expr);
  }
  Router router(routes, false, nullptr);
  // The pieces overlap on purpose: "/a" next to "/" or "/x/" yields empty segments and literals
  // that share a slash, where a quick test could go wrong. "/" is listed twice to be drawn twice
  // as often.
  const char* pieces[] = {"/", "/", "a", "x", "z", "q", "k", "m", ".json", "/a", "/q", "/x/", "/z"};
  // The fixed seed, with plain remainders instead of a library distribution, gives the same paths
  // on every run and standard library, so a failure can be repeated.
  std::mt19937 random(20261218);
  for (int i = 0; i < 20000; ++i) {
    std::string path;
    const int n = 1 + static_cast<int>(random() % 8);
    for (int p = 0; p < n; ++p) path += pieces[random() % std::size(pieces)];
    int expected = 0;
    // Stops at the first expression that matches, mirroring the router's first-match rule.
    for (std::size_t r = 0; r < expressions.size() && expected == 0; ++r) {
      if (std::regex_match(path, expressions[r])) expected = static_cast<int>(r) + 1;
    }
    const Router::Match m = router.Find("GET", path);
    // Stops at the first disagreement instead of reporting up to 20000 of them.
    ASSERT_EQ(m.route == nullptr ? 0 : m.route->number, expected) << path;
  }
}

TEST_F(RouterTest, UncleanPathsAreRedirectedWithTheirQuery) {
  // The path is cleaned in decoded form and escaped again: "//x%20y" becomes "/x y", then
  // "/x%20y". A bare "?" survives because the query counts as present even when empty.
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/a//b?x=1&y", "/a/b?x=1&y"}, {"/Quellis/v1/t/./x", "/Quellis/v1/t/x"},
      {"/a/../b/", "/b/"},           {"//x%20y", "/x%20y"},
      {"/a//b?", "/a/b?"},
  };
  for (const auto& c : cases) {
    Answer a = Call("GET", c.target);
    EXPECT_EQ(a.status, 301) << c.target;
    EXPECT_EQ(a.location, c.location) << c.target;
    EXPECT_EQ(a.body, "");
  }
  // A redirect is answered before any route is looked up, so no handler may have run.
  EXPECT_TRUE(ran_.empty());
}

TEST_F(RouterTest, FirstMatchWinsAndMethodFiltersSkipToLaterRoutes) {
  // A method mismatch is remembered but the search goes on, so GET on the compare path still
  // reaches 104 with "/compare" inside its DN. The 405 appears when no later route takes the path.
  // "/Quellis/v1/t" is a 404 because 104 needs the slash after the tree name, even before an empty
  // DN.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/", 200, "root tree= dn="},
      {"GET", "/Quellis/v1/mytree/schema/attributes", 200, "attrs tree=mytree dn="},
      // A PUT to the attribute list reaches the entry handler with that DN path.
      {"PUT", "/Quellis/v1/mytree/schema/attributes", 200, "entry tree=mytree dn=schema/attributes"},
      {"GET", "/Quellis/v1/session", 200, "session tree= dn="},
      {"POST", "/Quellis/v1/t/o=org/cn=a/compare", 200, "compare tree=t dn=o=org/cn=a"},
      // Matching is on the decoded path.
      {"POST", "/Quellis/v1/t/o%3Dorg%2Fcn%3Da/compare", 200, "compare tree=t dn=o=org/cn=a"},
      {"GET", "/Quellis/v1/t/o=org/cn=a/compare", 200, "entry tree=t dn=o=org/cn=a/compare"},
      {"GET", "/Quellis/v1/t/", 200, "entry tree=t dn="},
      {"GET", "/Quellis/v1/t", 404, "404 page not found\n"},
      // No catch-all after the policy-set route: 405 with an empty body.
      {"GET", "/TrellAPI/v1/t/driver/cn=d/policySet", 405, ""},
      {"POST", "/TrellAPI/v1/t/driver/cn=d/policySet", 200, "ps tree=t dn=cn=d"},
      {"GET", "/TrellAPI/v1/t/unknown", 404, "404 page not found\n"},
      // A route without a handler is not registered.
      {"POST", "/Quellis/v1/t/built-later", 200, "entry tree=t dn=built-later"},
      // Console routes exist only in console mode.
      {"GET", "/quoril/index.html", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
  }
  // A prefix route captures no variables, so both echoed values are empty.
  EXPECT_EQ(Call("GET", "/quoril/index.html", true).body, "console tree= dn=");
}

TEST_F(RouterTest, NotFoundIsPlainText) {
  // Uses the router directly because Call does not hand back these headers.
  Router router(TestRoutes(&ran_), false, nullptr);
  http::Request req;
  req.SetMethod("GET");
  req.SetTarget("/nothing");
  http::Response res;
  router.Serve(req, res);
  EXPECT_EQ(res.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.Header().Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(RouterTest, TheMiddlewareWrapsOnlyMatchedHandlers) {
  std::vector<int> wrapped;
  // The middleware runs while the router is built, once per registered route, and not per request;
  // what it returns runs on each match.
  Router router(TestRoutes(&ran_), false, [&](const RouteSpec& route, http::Handler next) {
    wrapped.push_back(route.number);
    return [next](http::Request& req, http::Response& res) {
      res.Header().Add("X-Wrapped", "1");
      next(req, res);
    };
  });
  // 3 is missing for being console-only and 30 for having no handler; neither reaches the
  // middleware.
  EXPECT_EQ(wrapped, (std::vector<int>{1, 18, 20, 83, 101, 104, 159}));
  // One target for each of the router's own answers: 301, 404, and 405 since that route takes
  // POST.
  for (const char* target : {"/x//y", "/nothing", "/TrellAPI/v1/t/driver/d/policySet"}) {
    http::Request req;
    req.SetMethod("GET");
    req.SetTarget(target);
    http::Response res;
    router.Serve(req, res);
    EXPECT_FALSE(res.Header().Has("X-Wrapped")) << target;
  }
}

TEST(RouteTableTest, TableKeepsTheOrderAndTheExemptions) {
  std::vector<RouteSpec> table = RouteTable();
  // Must be an ASSERT: the fixed indexes below, up to 159, would read past the end of a shorter
  // table.
  ASSERT_EQ(table.size(), 185u);
  // Numbers start at 1, so table[81] below is route 82.
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].number, static_cast<int>(i + 1));
  std::vector<int> exempt, consoleOnly;
  for (const auto& r : table) {
    if (r.csrf == CsrfRule::Exempt) exempt.push_back(r.number);
    if (r.consoleOnly) consoleOnly.push_back(r.number);
  }
  // Exempt and console-only are separate: 8 is console-only yet not exempt, while 1, 9, 80 and 81
  // are exempt outside console mode.
  EXPECT_EQ(exempt, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 9, 80, 81}));
  EXPECT_EQ(consoleOnly, (std::vector<int>{2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(table[81].csrf, CsrfRule::TokenIssue);
  EXPECT_EQ(table[81].path, "/Quellis/v1/{treeName}/getanticsrftoken");
  EXPECT_EQ(table[82].csrf, CsrfRule::ExemptUnlessGet);
  EXPECT_EQ(table[82].path, "/Quellis/v1/session");
  EXPECT_EQ(table[103].path, "/Quellis/v1/{treeName}/{DN:.*}");
  EXPECT_EQ(table[158].method, "POST");
  EXPECT_EQ(table[159].path, "/TrellAPI/v1/{treeName}/driver/{DN:.*}/policySet/{PolicySetID:.*}");
}

TEST(RouteTableTest, OnlyBuiltHandlersAreRegistered) {
  // Settings are shared by the whole process, so an earlier test could have left console mode on.
  config::ResetToBuiltInDefaults();
  // Every row with a handler is registered, in table order, and only those; console-only rows only in
  // console mode.
  auto built = [](bool consoleMode) {
    // Works out the expected numbers from the table itself, so the test needs no edit when a row
    // gains its handler.
    std::vector<int> numbers;
    for (const RouteSpec& row : RouteTable()) {
      if (row.handler && (consoleMode || !row.consoleOnly)) numbers.push_back(row.number);
    }
    return numbers;
  };
  const std::vector<int> plain = built(false);
  EXPECT_EQ(BuildRouter()->RouteNumbers(), plain);
  EXPECT_LT(plain.size(), RouteTable().size());  // rows without a handler yet stay out
  // Row 2 is console-only; the same row must appear once the mode is on, which also requires it to
  // have a handler.
  EXPECT_TRUE(std::find(plain.begin(), plain.end(), 2) == plain.end());
  // The capital "T" covers the rule that letter case does not matter. The mode is applied when a
  // router is built, hence the new BuildRouter call below.
  config::Set(config::Id::QuorilMode, "True");
  const std::vector<int> console = built(true);
  EXPECT_EQ(BuildRouter()->RouteNumbers(), console);
  EXPECT_TRUE(std::find(console.begin(), console.end(), 2) != console.end());
  // Turns console mode off again for tests that run later in the same process.
  config::ResetToBuiltInDefaults();
}

}  // namespace
}  // namespace quellis::main
