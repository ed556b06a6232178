// The handler frame: the prologue variants, the caller record, body decoding by field tables and the
// error answers.
#include "handlers/frame/frame.hpp"

#include <gtest/gtest.h>

#include "auth/session.hpp"
#include "auth/session_testing.hpp"
#include "config/settings.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "ldapclient/control.hpp"
#include "logger/logger.hpp"
#include "support/freed_blocks.hpp"

namespace quellis::frame {
namespace {

// ---- Body decoding -----------------------------------------------------------------------------

struct Inner {
  std::string name;
};
// The nonzero defaults 7 and 3 let a case tell a field that was left alone from one that was set
// to zero or emptied.
struct Record {
  std::string text;
  int64_t number = 7;
  std::optional<int64_t> limit = 3;
  bool flag = false;
  std::vector<std::string> list;
  Inner inner;
  std::vector<Inner> items;
  nlohmann::json amount;
};

// The table holds pointers into r, so r must stay in place and alive until decoding ends. Listed
// records do not exist yet when the table is built, which is why "items" takes a function that
// makes a table for a given Inner.
std::vector<Field> Table(Record& r) {
  return {{"text", &r.text},
          {"number", &r.number},
          {"limit", &r.limit},
          {"flag", &r.flag},
          {"list", &r.list},
          {"inner", {{"name", &r.inner.name}}},
          Field::List<Inner>("items", &r.items,
                             [](Inner& i) -> std::vector<Field> {
                               return {{"name", &i.name}};
                             }),
          Field("amount", &r.amount).Numbers()};
}

// Sets no headers, so these tests show that decoding depends on the body's bytes and not on a
// declared content type.
http::Request Body(std::string body) {
  http::Request req;
  req.SetMethod("POST");
  req.SetBody(std::move(body));
  return req;
}

// Each case decodes into a fresh Record, so no value leaks from one case into the next. What a
// refused body leaves in the record is not examined here.
TEST(BodyTest, DecodingByFieldTables) {
  struct Case {
    const char* what;
    std::string body;
    Keys keys;
    bool ok;
    // Null for refused bodies, so it must be tested before it is called.
    std::function<void(const Record&)> check;
  };
  const std::vector<Case> cases = {
      {"exact key", R"({"text":"a","number":5})", Keys::Lenient, true,
       [](const Record& r) {
         EXPECT_EQ(r.text, "a");
         EXPECT_EQ(r.number, 5);
       }},
      {"another letter case", R"({"TEXT":"b","Number":6})", Keys::Lenient, true,
       [](const Record& r) {
         EXPECT_EQ(r.text, "b");
         EXPECT_EQ(r.number, 6);
       }},
      {"the exact key wins over another case", R"({"Text":"other","text":"exact"})", Keys::Lenient, true,
       [](const Record& r) { EXPECT_EQ(r.text, "exact"); }},
      {"a repeated key keeps its last value", R"({"text":"first","text":"last"})", Keys::Lenient, true,
       [](const Record& r) { EXPECT_EQ(r.text, "last"); }},
      {"unknown keys are ignored", R"({"text":"c","other":{"deep":[1]}})", Keys::Lenient, true,
       [](const Record& r) { EXPECT_EQ(r.text, "c"); }},
      {"unknown keys are refused", R"({"text":"c","other":1})", Keys::Strict, false, nullptr},
      {"known keys in any case pass", R"({"TEXT":"c","inner":{"NAME":"n"}})", Keys::Strict, true,
       [](const Record& r) { EXPECT_EQ(r.inner.name, "n"); }},
      {"unknown nested keys are refused", R"({"inner":{"name":"n","x":1}})", Keys::Strict, false, nullptr},
      {"unknown keys in listed records are refused", R"({"items":[{"name":"n","x":1}]})", Keys::Strict, false,
       nullptr},
      {"null leaves a field, unsets an optional integer", R"({"text":null,"number":null,"limit":null})",
       Keys::Lenient, true,
       [](const Record& r) {
         // Both fields start with a value: number still holding 7 shows that null was skipped,
         // while limit losing its 3 shows that null was acted on.
         EXPECT_EQ(r.number, 7);
         EXPECT_FALSE(r.limit);
       }},
      {"absent keys leave fields", "{}", Keys::Lenient, true,
       [](const Record& r) {
         // An absent key leaves limit at 3, whereas an explicit null empties it. Code that uses an
         // optional integer can rely on that difference.
         EXPECT_EQ(r.limit, 3);
         EXPECT_EQ(r.number, 7);
       }},
      {"a null body sets nothing", "null", Keys::Strict, true,
       [](const Record& r) { EXPECT_EQ(r.limit, 3); }},
      {"exponent form is no whole number", R"({"number":1e3})", Keys::Lenient, false, nullptr},
      {"a fraction is no whole number", R"({"number":2.5})", Keys::Lenient, false, nullptr},
      {"2.0 is no whole number", R"({"limit":2.0})", Keys::Lenient, false, nullptr},
      {"a string is no whole number", R"({"number":"2"})", Keys::Lenient, false, nullptr},
      {"a number is no string", R"({"text":5})", Keys::Lenient, false, nullptr},
      {"a number field keeps any number", R"({"amount":-2.5e1,"text":"t"})", Keys::Lenient, true,
       [](const Record& r) { EXPECT_EQ(r.amount, -25.0); }},
      {"a number field keeps an integer", R"({"Amount":3})", Keys::Lenient, true,
       [](const Record& r) { EXPECT_EQ(r.amount, 3); }},
      // Broken after the refused value's first byte: it was never read that far.
      {"a list is no number", R"({"amount":[0,0,)", Keys::Lenient, false, nullptr},
      {"a string is no number", R"({"amount":"3"})", Keys::Lenient, false, nullptr},
      {"an object is no number", R"({"amount":{"n":3}})", Keys::Lenient, false, nullptr},
      {"list of strings, null members empty", R"({"list":["a",null,"c"],"flag":true})", Keys::Lenient, true,
       [](const Record& r) {
         // The null member becomes an empty string instead of being dropped, so "c" keeps index 2.
         EXPECT_EQ(r.list, (std::vector<std::string>{"a", "", "c"}));
         EXPECT_TRUE(r.flag);
       }},
      {"a list of records", R"({"items":[{"name":"x"},null,{"Name":"z"}]})", Keys::Lenient, true,
       [](const Record& r) {
         // The size is asserted, not just expected, because the lines below index into the list.
         // The null in the middle still yields a record, with its default name, so "z" stays at
         // index 2.
         ASSERT_EQ(r.items.size(), 3u);
         EXPECT_EQ(r.items[0].name, "x");
         EXPECT_EQ(r.items[1].name, "");
         EXPECT_EQ(r.items[2].name, "z");
       }},
      {"only the first value is read", R"({"text":"first"} {"text":"second"} not json at all)", Keys::Strict,
       true, [](const Record& r) { EXPECT_EQ(r.text, "first"); }},
      {"nesting beyond the limit", std::string(600, '[') + std::string(600, ']'), Keys::Lenient, false,
       nullptr},
      {"not an object", "[1]", Keys::Lenient, false, nullptr},
      {"malformed", R"({"text":"a)", Keys::Lenient, false, nullptr},
      {"empty", "", Keys::Lenient, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record r;
    auto decoded = DecodeBody(Body(c.body), Table(r), c.keys);
    // The message is read only on a refusal, since a successful result has no error to ask for.
    EXPECT_EQ(decoded.has_value(), c.ok) << (decoded ? "" : decoded.error().message);
    if (decoded && c.check) c.check(r);
  }
}

// A wrong value may be a misplaced secret, so the message gives the table's field name and the
// kind it wants. The digits 12345678 of the first body must not show up in it.
TEST(BodyTest, ErrorsNameTheFieldNotTheBodysText) {
  Record r;
  auto decoded = DecodeBody(Body(R"({"text":12345678})"), Table(r));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message, "json: field \"text\" must be a string");
  // The list is also cut off after "[1,", yet the error is about the field's kind. The value is
  // therefore refused at its "[", before the broken end is reached.
  auto number = DecodeBody(Body(R"({"amount":[1,)"), Table(r));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message, "json: field \"amount\" must be a number");
  // A body that starts as any other value is refused at its first byte, broken or not.
  auto array = DecodeBody(Body("[1,"), Table(r));
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message, json::kObjectExpected);
  // An unknown key is the sender's text, not a name from the table, so it must stay out of the
  // message too. Only its absence is checked; the wording is left free.
  auto strict = DecodeBody(Body(R"({"secret-key-name":1})"), Table(r), Keys::Strict);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message.find("secret"), std::string::npos);
}

// The wipe has to happen on every way out: success, a refused key, a wrong kind, broken JSON and
// text left over after the first value.
TEST(BodyTest, DecodingAndWipingLeavesTheSecretOnlyInTheFields) {
  struct Case {
    const char* what;
    std::string body;
    Keys keys;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"decoded", R"({"text":"Sup3r","inner":{"name":"Sup3r"},"items":[{"name":"Sup3r"}]})", Keys::Strict,
       true},
      {"an unknown key refused", R"({"text":"Sup3r","other":"Sup3r"})", Keys::Strict, false},
      {"a field of the wrong kind", R"({"text":"Sup3r","number":"Sup3r"})", Keys::Lenient, false},
      {"malformed after the secret", R"({"text":"Sup3r",)", Keys::Lenient, false},
      {"text after the value", R"({"text":"Sup3r"} Sup3r)", Keys::Lenient, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record r;
    // The request is a named variable because the wipe changes it in place and the test looks at
    // its body afterwards.
    http::Request request = Body(c.body);
    auto decoded = DecodeBodyAndWipe(request, Table(r), c.keys);
    EXPECT_EQ(decoded.has_value(), c.ok);
    // The body keeps its length and holds only zero bytes. In the last case this covers the second
    // "Sup3r" as well, which lies after the value that was decoded.
    EXPECT_EQ(request.MutableBody(), std::string(c.body.size(), '\0'));
    if (c.ok) {
      EXPECT_EQ(r.text, "Sup3r");
    }
  }
}

// Goes beyond the body itself: temporary buffers, replaced values and partly read strings are
// freed while decoding, and none of them may still hold the secret at that moment.
TEST(BodyTest, DecodingAndWipingLeavesNoCopyInFreedMemory) {
  // Long enough to live outside a string object; any 15 bytes of its start would betray it (a buffer
  // that grew while it was read held its first part).
  const std::string secret = "Sesame-0123456789abcdefghij-ABCDEFGHIJ-open";
  // These 11 characters, "Sesame-0123", are what the watch looks for, so a block that held just
  // the beginning of the secret counts as a hit too.
  const std::string start = secret.substr(0, 11);
  struct Case {
    const char* what;
    std::string body;
    Keys keys;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"alone", R"({"text":")" + secret + R"("})", Keys::Lenient, true},
      {"among others, nested and listed",
       R"({"number":12,"text":")" + secret + R"(","inner":{"name":")" + secret + R"("},"items":[{"name":")" +
           secret + R"("}],"list":["a","b"]})",
       Keys::Strict, true},
      {"escaped", R"({"text":"Sesame-0123456789abcdefghij-ABCDEFGHIJ-open"})", Keys::Lenient, true},
      {"a field of the wrong kind after it", R"({"text":")" + secret + R"(","number":")" + secret + R"("})",
       Keys::Lenient, false},
      {"an unknown key", R"({"other":")" + secret + R"(","text":"x"})", Keys::Strict, false},
      {"given twice: the replaced value",
       R"({"text":")" + secret + R"(","TEXT":"x","text":")" + secret + R"("})", Keys::Lenient, true},
      {"given twice inside a record",
       R"({"text":")" + secret + R"(","inner":{"name":")" + secret + R"(","name":"x"}})", Keys::Strict, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record r;
    // Built before the watch starts, so blocks freed while the request is put together are not
    // counted against the decoder.
    http::Request request = Body(c.body);
    {
      // The watch lives in its own block, inside the lifetime of r and request. The fields rightly
      // keep the secret, and freeing them at the end of the loop body must not count as a hit.
      testsupport::FreedBlockWatch watch({start});
      auto decoded = DecodeBodyAndWipe(request, Table(r), c.keys);
      EXPECT_EQ(decoded.has_value(), c.ok);
      EXPECT_EQ(watch.Hits(), 0u);
    }
    // In the case with three keys for one field, the last one carries the secret again, so the
    // same comparison holds for every accepted body.
    if (c.ok) {
      EXPECT_EQ(r.text, secret);
    }
  }
}

// A body with secrets that no table reads (a list of changes, say) is parsed with wiped buffers: once
// its strings and its text are wiped, no copy is left.
TEST(BodyTest, ParsingABodyWithSecretsLeavesNoCopyInFreedMemory) {
  const std::string secret = "Sesame-0123456789abcdefghij-ABCDEFGHIJ-open";
  // The second object gives "value" twice. An object keeps one value per key, so one copy is
  // dropped during parsing, before WipeStrings could reach it, and the parser has to wipe that one
  // itself.
  http::Request request = Body(R"([{"op":"replace","path":"emailPassword","value":")" + secret +
                               R"("},{"value":")" + secret + R"(","value":")" + secret + R"("}])");
  testsupport::FreedBlockWatch watch({secret.substr(0, 11)});
  {
    // The inner block ends the life of the parsed tree before the hits are counted, so the blocks
    // freed by its destruction are included. Both wipes must therefore come before the closing
    // brace.
    json::Parsed parsed = ParseBodyWithSecrets(request);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)[0]["value"].get_ref<const std::string&>(), secret);
    WipeStrings(*parsed);
    WipeBody(request);
  }
  EXPECT_EQ(watch.Hits(), 0u);
}

// The walk over the value must not recurse. Checking each level also shows that strings beside the
// nested branch are wiped, not just those on the way down.
TEST(BodyTest, WipingReachesStringsAtAnyDepth) {
  // Deeper than any thread's stack would allow a recursive walk.
  constexpr int kDepth = 100000;
  nlohmann::json value = "Sup3r";
  // Each turn wraps the value so far as {"other":"Sup3r","key":[value]}. That adds an object and
  // an array, so 100000 turns give 200000 nested containers.
  for (int i = 0; i < kDepth; ++i) {
    nlohmann::json next = nlohmann::json::object();
    next["other"] = "Sup3r";
    next["key"] = nlohmann::json::array();
    // The value is moved here and below, because a copy would walk the whole tree recursively on
    // every turn.
    next["key"].push_back(std::move(value));
    value = std::move(next);
  }
  WipeStrings(value);
  // The check goes down by pointer in a loop, for the same reason that the wipe may not recurse.
  const nlohmann::json* at = &value;
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_TRUE(at->is_object());
    // An assertion stops at the first bad level and prints its depth, where an expectation could
    // report up to 100000 failures.
    ASSERT_EQ(at->at("other"), "") << i;
    at = &at->at("key").at(0);
  }
  EXPECT_EQ(*at, "");
}

// Unlike DecodeBody, this variant returns the fault as an optional and still fills the fields it
// could read. A returned fault therefore does not mean that the record is untouched.
TEST(BodyTest, PartialDecodingKeepsWhatWasWholeBeforeTheFault) {
  struct Case {
    const char* what;
    std::string body;
    // Also true for well-formed JSON that does not fit: a body that is not an object, or a field
    // of the wrong kind.
    bool fault;
    std::string text;
    int64_t number;
    std::vector<std::string> list;
  };
  const std::vector<Case> cases = {
      {"a whole body", R"({"text":"a","number":5})", false, "a", 5, {}},
      {"broken after a member", R"({"text":"a","number":)", true, "a", 7, {}},
      {"broken inside a string", R"({"text":"a","list":["x","y)", true, "a", 7, {}},
      {"broken inside a nested value drops that member",
       R"({"number":4,"inner":{"name":"n")",
       true,
       "",
       4,
       {}},
      {"a lone brace", "{", true, "", 7, {}},
      {"no JSON at all", "objectDN=x", true, "", 7, {}},
      {"not an object", "[1,2]", true, "", 7, {}},
      {"a field of the wrong kind is left, the others read",
       R"({"text":5,"number":6,"list":["z"]})",
       true,
       "",
       6,
       {"z"}},
      {"empty", "", true, "", 7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record r;
    auto fault = DecodeBodyPartial(Body(c.body), Table(r));
    EXPECT_EQ(fault.has_value(), c.fault);
    EXPECT_EQ(r.text, c.text);
    // Where the body gives no whole number, 7 is the record's default and not a decoded value.
    EXPECT_EQ(r.number, c.number);
    // A member is stored only once its value is complete: in the body cut off inside "y", the
    // finished "x" is not kept and the list stays empty.
    EXPECT_EQ(r.list, c.list);
    // Holds for every case. One body does contain a finished name "n", but the object around it is
    // never closed, so the whole member is dropped.
    EXPECT_EQ(r.inner.name, "");
  }
}

// ---- The prologue ------------------------------------------------------------------------------

class PrologueTest : public ::testing::Test {
 protected:
  // Settings, logger and session cache are shared by the whole process, so each test starts by
  // clearing what an earlier one may have left.
  void SetUp() override {
    config::ResetToBuiltInDefaults();
    logger::ResetForTest();
    // The sink captures this fixture, so it must not stay installed after the test; TearDown
    // resets the logger for that reason.
    logger::SetStderrForTest([this](std::string_view line) { log_ += line; });
    auth::SessionCache().ClearForTest();
    conn_ = auth::testing::FailingConn();
  }
  void TearDown() override {
    auth::SessionCache().ClearForTest();
    logger::ResetForTest();
  }

  // The ID matches the cookie that Run sends, which is how the session is found. Tests call this
  // again to replace the stored session with one that has other flags.
  void StoreSession(bool simpleLogIn, bool engine) {
    auth::Session s;
    s.ID = "sid";
    s.DN = "cn=admin,o=org";
    s.TreeName = "t1";
    s.LDAPServer = "127.0.0.1:1";
    // Both time limits lie an hour ahead, so no test here fails because its session has run out.
    s.TimeOut = auth::Now() + std::chrono::hours(1);
    s.HardTimeOut = s.TimeOut;
    s.LastUpdateTime = auth::UnixSeconds(auth::Now());
    s.Conn = conn_;
    s.SimpleLogIn = simpleLogIn;
    s.TrellInstalled = engine;
    auth::SessionCache().Put(s);
  }

  // ran tells whether the wrapped handler was reached, which the status alone cannot prove.
  struct Outcome {
    int status;
    std::string body;
    std::string contentType;
    bool ran;
  };
  // Sends one request through WithSession and records the outcome. The tree name goes into the
  // route variables as well as the path; without the cookie the request has no session.
  Outcome Run(const Prologue& p, std::string tree, bool cookie = true) {
    http::Request req;
    req.SetMethod("GET");
    req.SetTarget("/Quellis/v1/" + tree + "/x");
    req.SetRouteVars({{"treeName", tree}});
    if (cookie) req.Header().Add("Cookie", "RSESSIONID=sid");
    http::Response res;
    bool ran = false;
    WithSession(p, [&](Caller& c) {
      ran = true;
      // Kept in the fixture because the Caller is gone once the wrapped call returns. After a
      // refused request seen_ still holds the controls of the run before.
      seen_ = c.controls;
      // Open moves the session out of the lookup's result, and the very connection that was stored
      // must arrive with it.
      EXPECT_EQ(&c.Conn(), conn_.get());
      AnswerString(c.response, 200, "ran");
    })(req, res);
    return {res.Status(), res.Body(), std::string(res.Header().Get("Content-Type").value_or("")), ran};
  }

  std::shared_ptr<testsupport::FakeConn> conn_;
  ldapclient::ControlList seen_;
  std::string log_;
};

TEST_F(PrologueTest, NoSessionAnswers) {
  // Outside console mode a request without a cookie is looked up by its (missing) bearer token.
  const std::string text = "Token not found";
  struct Case {
    NoSession how;
    std::string body;
  } cases[] = {
      {NoSession::DirectoryOrString, "\"" + text + "\"\n"},
      {NoSession::String, "\"" + text + "\"\n"},
      {NoSession::DirectoryOrMessage, "{\"message\":\"" + text + "\"}\n"},
      {NoSession::DirectoryOrEmpty, ""},
  };
  // The lookup fails here without a directory error, so all four variants fall through to their
  // own 401 form.
  for (const auto& c : cases) {
    // Cleared for each case, so a line logged for the previous one cannot satisfy the check below.
    log_.clear();
    Outcome o = Run({.noSession = c.how}, "t1", false);
    EXPECT_EQ(o.status, 401);
    EXPECT_EQ(o.body, c.body);
    EXPECT_FALSE(o.ran);
    EXPECT_NE(log_.find(text), std::string::npos);
  }
  // The log still holds the output of the last case, DirectoryOrEmpty, the one variant that puts
  // this prefix before the text.
  EXPECT_NE(log_.find("Invalid session: " + text), std::string::npos);
}

TEST_F(PrologueTest, ContentTypeFirstOrAfterTheChecks) {
  StoreSession(true, false);
  EXPECT_EQ(Run({}, "t1", false).contentType, "application/json");
  EXPECT_EQ(Run({.contentType = ContentType::AfterChecks}, "t1", false).contentType, "");
  // "T1" differs from the stored "t1" only in letter case and is still refused, so tree names are
  // compared exactly.
  EXPECT_EQ(Run({.contentType = ContentType::AfterChecks}, "T1").contentType, "");
  Outcome ok = Run({.contentType = ContentType::AfterChecks}, "t1");
  EXPECT_TRUE(ok.ran);
  EXPECT_EQ(ok.contentType, "application/json");
}

TEST_F(PrologueTest, TreeAndEngineChecks) {
  StoreSession(true, false);
  Outcome mismatch = Run({}, "T1");
  EXPECT_EQ(std::make_pair(mismatch.status, mismatch.body),
            std::make_pair(400, std::string("\"Treename mismatch\"\n")));
  EXPECT_FALSE(mismatch.ran);
  EXPECT_TRUE(Run({.treeCheck = false}, "T1").ran);
  // Without the engine: 404 with no body, before the tree is compared.
  Outcome noEngine = Run({.engineCheck = true}, "other");
  EXPECT_EQ(std::make_pair(noEngine.status, noEngine.body), std::make_pair(404, std::string()));
  StoreSession(true, true);
  EXPECT_TRUE(Run({.engineCheck = true}, "t1").ran);
}

TEST_F(PrologueTest, ControlsActForTheUserUnlessTheSessionBoundAsTheUser) {
  StoreSession(true, false);
  ASSERT_TRUE(Run({}, "t1").ran);
  EXPECT_TRUE(seen_.empty());
  // The connection is now bound as somebody else, so one control must name the user for whom the
  // operations are done.
  StoreSession(false, false);
  ASSERT_TRUE(Run({}, "t1").ran);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0]->GetControlType(), ldapclient::ControlTypeProxiedAuth);
  EXPECT_EQ(seen_[0]->String().find("dn:cn=admin,o=org") != std::string::npos, true) << seen_[0]->String();
}

TEST_F(PrologueTest, ADirectoryErrorIsAnsweredFromTheTable) {
  StoreSession(true, false);
  http::Request req;
  req.SetRouteVars({{"treeName", "t1"}});
  req.Header().Add("Cookie", "RSESSIONID=sid");
  http::Response res;
  // Run's handler always answers 200, so this test wraps its own handler, which reports result
  // code 32 and expects it as HTTP 404.
  WithSession({}, [](Caller& c) { AnswerError(c, ldapclient::NewError(32, "gone")); })(req, res);
  EXPECT_EQ(res.Status(), 404);
  EXPECT_EQ(res.Body(), "{\"code\":32,\"message\":\"gone\"}\n");
  // A directory error leaves the session alone.
  EXPECT_TRUE(auth::SessionCache().Get("sid"));
}

// The code 200 is the telling case: passed on as an HTTP status it would read as success, so the
// answer must be 500. A plain error has no result code and is answered with code 0 and an empty
// message, without its text.
TEST_F(PrologueTest, TheTableAnswerNeverReadsAsSuccess) {
  struct Case {
    ldapclient::Error error;
    int status;
    std::string body;
  } cases[] = {
      {ldapclient::NewError(68, "exists"), 409, "{\"code\":68,\"message\":\"exists\"}\n"},
      {ldapclient::NewError(200, "ldap: connection closed"), 500,
       "{\"code\":200,\"message\":\"ldap: connection closed\"}\n"},
      {ldapclient::PlainError("unable to read"), 500, "{\"code\":0,\"message\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    log_.clear();
    http::Response res;
    AnswerFromTable(res, c.error);
    EXPECT_EQ(std::make_pair(res.Status(), res.Body()), std::make_pair(c.status, c.body));
    // AnswerFromTable writes no log line of its own, so a caller that wants the error logged has
    // to do it.
    EXPECT_EQ(log_, "");
  }
}

}  // namespace
}  // namespace quellis::frame
