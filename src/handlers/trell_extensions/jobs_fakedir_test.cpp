// The job resources against the fake directory server's engine model: jobs cn=J1 and cn=J2 below the
// driver cn=Drv,cn=Set,o=system (tests/peers/fakedir/engine_model.py, JOB_TREE), servers cn=srv, cn=srv2
// and cn=srv3 of o=system.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "handlers/trell_extensions/trell_testing.hpp"
#include "support/xml_faults.hpp"
#include "utils/base64.hpp"

namespace quellis::trell_extensions {
namespace {

using testing::kUser;
using testing::Typed;

// These names are pasted unescaped into the raw JSON bodies further down, so none of them may
// contain a quote or a backslash.
const std::string kJob = "cn=J1,cn=Drv,cn=Set,o=system";
const std::string kJob2 = "cn=J2,cn=Drv,cn=Set,o=system";
const std::string kS1 = "cn=srv,o=system";
const std::string kS2 = "cn=srv2,o=system";
const std::string kS3 = "cn=srv3,o=system";
const std::string kBase = "/TrellAPI/v1/fakedir-tree/";
// Ends with a dot so that a bare suffix completes it: kOid + "146" is the whole request OID.
const std::string kOid = "2.16.840.1.113719.1.14.100.";

// J1's stored definition as the listing answers it: dn-refs filled from "Velkor-TargetDN" (a new value
// element for the one without), the missing attribute's value emptied, the password reference's
// "pwd-exists" replaced and its clear-text value gone; everything else as stored.
std::string ListedJ1(const std::string& pwdExists) {
  // The listing is compared with this byte for byte, so tabs, the CDATA section, the comment and
  // the editor instruction all count. The value " k1 " keeps its blanks here although the tests
  // store the key as "k1"; the lookup therefore ignores the blanks around it. The password
  // reference without a value gets no pwd-exists at all.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- job J1 -->\n<job-aggregation>\n"
         "\t<job-definition disabled=\"false\" type=\"java\">\n\t\t<?editor layout?>\n"
         "\t\t<description><![CDATA[nightly <run> & more]]></description>\n"
         "\t\t<configuration-values>\n\t\t\t<definitions>\n"
         "\t\t\t\t<definition attr-name=\"Velkor-TargetDN\" name=\"target\" type=\"dn-ref\">"
         "<value>cn=Target,o=system</value></definition>\n"
         "\t\t\t\t<definition attr-name=\"Velkor-TargetDN\" name=\"novalue\" type=\"dn-ref\">"
         "<value>cn=Target,o=system</value></definition>\n"
         "\t\t\t\t<definition attr-name=\"Velkor-Missing\" name=\"missing\" "
         "type=\"dn-ref\"><value/></definition>\n"
         "\t\t\t\t<definition name=\"pwd\" pwd-exists=\"" +
         pwdExists +
         "\" type=\"password-ref\"><value> k1 </value></definition>\n"
         "\t\t\t\t<definition name=\"pwdnovalue\" type=\"password-ref\"/>\n"
         "\t\t\t\t<definition name=\"plain\" type=\"string\"><value>kept &amp; "
         "&lt;safe&gt;</value></definition>\n"
         "\t\t\t</definitions>\n\t\t</configuration-values>\n\t</job-definition>\n</job-aggregation>\n";
}
// J2 has no servers: every password counts as present.
const std::string kListedJ2 =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<job-aggregation><job-definition><configuration-values>"
    "<definitions><definition name=\"pwd\" type=\"password-ref\" pwd-exists=\"true\"><value>k1</value>"
    "</definition></definitions></configuration-values></job-definition></job-aggregation>";

// A test fills the engine model's tables with Passwords, Status and Check, calls a route with
// Post, then compares the answer and, through Sent, what reached the engine. Tests that loop over
// cases call Reset first in each round, because tables and recorded requests would otherwise carry
// over and upset the request counts. Reset does not restore the tree, so a changed job entry stays
// changed until the test ends.
class JobsTest : public testing::TrellFakeTest {
 protected:
  void SetUp() override {
    TrellFakeTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // directory without the job tree.
    ASSERT_TRUE(Engine({{"action", "job_tree"}}));
  }
  // Empties the engine model's tables and the received requests (the tree stays).
  void Reset() {
    // A failing ASSERT leaves only this helper, not the test that called it: the failure is
    // recorded and the caller goes on. The same holds for the other helpers that assert.
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    ASSERT_TRUE(fake_->ClearRequests());
  }
  // Sets which named passwords one server holds for a job. Each key becomes a pair such as ["k1",
  // "shown"]. The list starts as an explicit array so that no keys are sent as [] and not as null.
  static void Passwords(const std::string& server, std::vector<std::string> keys,
                        const std::string& job = kJob) {
    nlohmann::json list = nlohmann::json::array();
    for (auto& k : keys) list.push_back({k, "shown"});
    ASSERT_TRUE(
        Engine({{"action", "named_passwords"}, {"object", job}, {"server", Typed(server)}, {"list", list}}));
  }
  // The numbers are, in order, the running state (1 is running), the enabled flag (0 is disabled)
  // and the scheduled time. {1, 1, 1700000000} is thus an enabled, running job, and {0, 1, 0} one
  // that can be started. Fewer than three numbers count as no status, which StartPairs uses.
  static void Status(const std::string& server, std::vector<int64_t> numbers, const std::string& job = kJob) {
    ASSERT_TRUE(
        Engine({{"action", "job_status"}, {"job", job}, {"server", Typed(server)}, {"numbers", numbers}}));
  }
  // The check on `server` answers with a prepared text.
  static void Check(const std::string& server, const std::string& text, int handle = 7) {
    // The reply is set up in two steps: the text is stored under a handle, then the check is made
    // to answer with that handle and the text's length in bytes. Both calls must name the same
    // handle. The check belongs to J1 in every case, since there is no job parameter.
    ASSERT_TRUE(Engine({{"action", "text"}, {"handle", handle}, {"text", text}}));
    ASSERT_TRUE(Engine({{"action", "job_check"},
                        {"job", kJob},
                        {"server", Typed(server)},
                        {"numbers", {handle, static_cast<int64_t>(text.size())}}}));
  }
  // The engine fields of the requests of one OID suffix (".162" is "162").
  std::vector<nlohmann::json> Sent(const std::string& suffix) {
    // A request without an "engine" field still adds an empty object, so the size of the result is
    // the number of requests received.
    std::vector<nlohmann::json> out;
    for (auto& r : Received(kOid + suffix)) out.push_back(r.json.value("engine", nlohmann::json::object()));
    return out;
  }
  // The same once `count` of them have arrived: requests sent without waiting may still be on their way
  // when the answer is in.
  std::vector<nlohmann::json> SentEventually(const std::string& suffix, size_t count) {
    // Waits at most 500 times 10 ms, about five seconds, and stops as soon as enough requests are
    // there.
    for (int i = 0; i < 500 && Sent(suffix).size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After a time-out this returns fewer than `count` entries, and it may return more, so callers
    // have to check the size before they index into it.
    return Sent(suffix);
  }
  testsupport::Answer Post(const std::string& route, const std::string& body) {
    return harness_.Call("POST", kBase + route, body);
  }
};

// Some cases put an "x" in front of this text. The answer then carries only the part from the XML
// on, without the "x".
const std::string kCheckError =
    "<check-config-results><result code=\"1\" level=\"error\">bad</result></check-config-results>";
// The one prepared reply that counts as passed: it gives configState 1 with an empty jobConfigXML
// and lets startJob send the start.
const std::string kCheckClean =
    "<check-config-results><result code=\"0\" level=\"success\">ok</result></check-config-results>";
// An error whose text holds a comment with a line feed between two hyphens: it reads as written.
const std::string kCheckErrorWithComment =
    "<check-config-results><!-- checks -\n- done --><result "
    "level=\"error\">bad</result></check-config-results>";
// A reply that does not read: an entity that XML does not define.
const std::string kCheckUnreadable =
    "<check-config-results><result level=\"success\">&nbsp;</result></check-config-results>";

// --- Listing -----------------------------------------------------------------------------------------

TEST_F(JobsTest, ReadJobsAnswersTheDefinitionsRewritten) {
  const std::string whole = R"({"objectDN":"cn=Drv,cn=Set,o=system"})";
  // A body broken after "objectDN" is read as far as it goes.
  const std::string broken = R"({"objectDN":"cn=Drv,cn=Set,o=system", "x": [tru)";
  for (const auto& body : {whole, broken}) {
    SCOPED_TRACE(body);
    Reset();
    // Only the second server lacks k1, so the reference must come out as "false". The third holds
    // it but is not to be asked: the two password listings counted below would be three if the
    // walk went on. J2 adds none, having no servers.
    Passwords(kS1, {"k1", "velkor.engine.smtp"});
    Passwords(kS2, {"other"});
    Passwords(kS3, {"k1"});
    auto a = Post("readJobs", body);
    ASSERT_EQ(a.status, 200) << a.body;
    auto answer = nlohmann::json::parse(a.body);
    EXPECT_EQ(answer["page"], nlohmann::json::parse(R"({"count":1,"size":2,"current":1,"next":""})"));
    ASSERT_EQ(answer["items"].size(), 2u);
    EXPECT_EQ(utils::Base64Decode(answer["items"][0]["attributes"]["XmlData"].get<std::string>()),
              ListedJ1("false"));
    EXPECT_EQ(utils::Base64Decode(answer["items"][1]["attributes"]["XmlData"].get<std::string>()), kListedJ2);
    EXPECT_EQ(answer["items"][0]["attributes"]["cn"], nlohmann::json({"J1"}));

    // One one-level listing search for the seven attributes.
    std::vector<nlohmann::json> listings;
    // Other searches arrive as well, such as the dn-ref lookup on the job entry itself. Scope 1 is
    // the one-level scope of LDAP and singles out the listing.
    for (auto& r : Received("search")) {
      if (r.json["scope"] == 1) listings.push_back(r.json);
    }
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_EQ(listings[0]["base"], "cn=Drv,cn=Set,o=system");
    EXPECT_EQ(listings[0]["filter"], "(objectClass=Velkor-Job)");
    // Compared as an array, so the order of the attribute names counts too.
    EXPECT_EQ(listings[0]["attributes"],
              nlohmann::json({"XmlData", "cn", "Velkor-ServerList", "Velkor-Scope", "Velkor-EmailTemplates",
                              "Velkor-EmailServer", "Velkor-uiXMLBigPerReplica"}));
    // The walk stopped at the server that lacks the key.
    EXPECT_EQ(Sent("146").size(), 2u);
  }
  // The clear-text password left in a stored definition never reaches the log either.
  EXPECT_EQ(Log().find("secret"), std::string::npos);
}

// Varies only the second of three servers. The first and third hold the key in every case, so the
// outcome depends on that server alone.
TEST_F(JobsTest, PasswordReferenceIsPresentOnlyWhenEveryServerHoldsIt) {
  struct Case {
    std::string name;
    std::vector<std::string> s2Keys;
    bool refuseS2;
    std::string want;
  };
  // The second case gives the server "K1", which does not match "k1": password keys are compared
  // with regard to letter case. In the third case the server does hold the key, but a listing that
  // is refused counts as a missing password.
  const std::vector<Case> cases = {
      {"every server", {"k1"}, false, "true"},
      {"second server lacks it", {"K1", "k2"}, false, "false"},
      {"second server refuses the listing", {"k1"}, true, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Passwords(kS1, {"k1"});
    Passwords(kS2, c.s2Keys);
    Passwords(kS3, {"k1"});
    if (c.refuseS2) {
      // "after" 1 lets the first password listing through and "times" 1 fails just the next one.
      // As the servers are asked in order, the refusal falls on the second. The refusal must not
      // surface as an error of the whole listing, which still answers 200 with "false" in the
      // definition.
      ASSERT_TRUE(Engine({{"action", "fail"},
                          {"object", kJob},
                          {"oid", kOid + "146"},
                          {"after", 1},
                          {"times", 1},
                          {"code", 53},
                          {"message", "refused"}}));
    }
    auto a = Post("readJobs", R"({"objectDN":"cn=Drv,cn=Set,o=system"})");
    ASSERT_EQ(a.status, 200) << a.body;
    auto answer = nlohmann::json::parse(a.body);
    EXPECT_EQ(utils::Base64Decode(answer["items"][0]["attributes"]["XmlData"].get<std::string>()),
              ListedJ1(c.want));
  }
}

TEST_F(JobsTest, ReadJobsFailures) {
  // A stored definition that does not read: 400 with code 80.
  ASSERT_TRUE(fake_->PutEntry(kJob2, {{"objectClass", {"top", "Velkor-Job"}},
                                      {"cn", {"J2"}},
                                      {"XmlData", {"<job-aggregation><unclosed></job-aggregation>"}}}));
  // J1 is still readable, yet one unreadable definition makes the whole listing fail; it is not
  // simply left out of the items.
  auto a = Post("readJobs", R"({"objectDN":"cn=Drv,cn=Set,o=system"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(nlohmann::json::parse(a.body)["code"], 80) << a.body;

  // A refused dn-ref lookup: its own error answer.
  ASSERT_TRUE(fake_->DeleteEntry(kJob2));
  // The rule matches a search based at the job entry, once. The listing search is based at the
  // driver and passes, so the refusal hits the dn-ref lookup. Result 53 becomes HTTP status 403
  // while the body keeps code 53.
  ASSERT_TRUE(fake_->Script(
      testpeers::Rule().Op("search").Dn(kJob).Times(1).Then(testpeers::Reply::Result(53, "", "unwilling"))));
  auto refused = Post("readJobs", R"({"objectDN":"cn=Drv,cn=Set,o=system"})");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(nlohmann::json::parse(refused.body)["code"], 53);
}

// A definition nested 50,000 deep (350 KB) once ended the process in the writer. It is refused on
// creation, on reading a stored one and on editing, each time with a clear error, and the service goes on
// answering.
TEST_F(JobsTest, DeeplyNestedDefinitionsAreRefusedEverywhere) {
  // Nested below the regular outer elements, so the document looks like a job definition down to
  // the point where the depth begins.
  const std::string deep = "<job-aggregation><job-definition><configuration-values><definitions>" +
                           testsupport::DeeplyNested(50000, "definition") +
                           "</definitions></configuration-values></job-definition></job-aggregation>";
  const std::string tooDeep = R"({"code":80,"message":"Elements nested deeper than 256 levels"})"
                              "\n";

  // createJob takes the XML as plain text, while editJob below takes it Base64 encoded. It also
  // answers with its own general message, where reading and editing name the depth limit of 256.
  auto created = Post(
      "createJob",
      nlohmann::json({{"jobDN", "cn=J3,cn=Drv,cn=Set,o=system"}, {"xmlData", deep}, {"serverDNList", {kS1}}})
          .dump());
  EXPECT_EQ(created.status, 400);
  EXPECT_EQ(created.body, R"({"code":80,"message":"Invalid Job XML"})"
                          "\n");
  // The refusal must come before anything is written, so no add request may have reached the
  // directory.
  EXPECT_TRUE(Received("add").empty());

  // One stored by any other writer, over the directory protocol.
  auto store = ldapclient::NewModifyRequest(kJob2, {});
  // Writing straight to the directory goes round the check that createJob makes, which is the only
  // way to get such a definition stored here.
  store.Replace("XmlData", {deep});
  ASSERT_TRUE(conn_->Modify(store));
  auto read = Post("readJobs", R"({"objectDN":"cn=Drv,cn=Set,o=system"})");
  EXPECT_EQ(read.status, 400);
  EXPECT_EQ(read.body, tooDeep);

  // The store above was itself a modify request. Without emptying the record, the check that
  // editing sent none would find that one.
  ASSERT_TRUE(fake_->ClearRequests());
  auto edited = harness_.Call(
      "PATCH", kBase + "editJob",
      nlohmann::json({{"jobDN", kJob},
                      {"modifications",
                       {{{"op", "replace"}, {"path", "XmlData"}, {"value", utils::Base64Encode(deep)}}}}})
          .dump());
  EXPECT_EQ(edited.status, 400);
  EXPECT_EQ(edited.body, tooDeep);
  EXPECT_TRUE(Received("modify").empty());

  // J2 must be readable again before the last listing, since a single unreadable definition fails
  // all of it. A bare root element without any job-definition is enough.
  auto restore = ldapclient::NewModifyRequest(kJob2, {});
  restore.Replace("XmlData", {"<job-aggregation/>"});
  ASSERT_TRUE(conn_->Modify(restore));
  auto after = Post("readJobs", R"({"objectDN":"cn=Drv,cn=Set,o=system"})");
  EXPECT_EQ(after.status, 200) << after.body;
}

// --- Status ------------------------------------------------------------------------------------------

TEST_F(JobsTest, StatusOfAJob) {
  // The two servers are set up differently on purpose. Only srv2 has a status, so only it appears
  // in runningStates and its third number becomes scheduledTime. Only srv holds the mail password,
  // so isEmailServerPasswordSet is false. The configuration check still goes to srv, the first in
  // the list, although it has no status.
  Status(kS2, {1, 1, 1700000000});
  Passwords(kS1, {"velkor.engine.smtp"});
  auto a = Post("getJobStatus", R"({"jobsList":[{"jobDN":")" + kJob + R"(","serverDNList":[")" + kS1 +
                                    R"(",")" + kS2 + R"("]}],"countryCode":"US","languageCode":"en"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"([{"jobDN":"cn=J1,cn=Drv,cn=Set,o=system","runningStates":[{"serverDN":"cn=srv2,o=system",)"
            R"("runningState":1}],"isEmailServerPasswordSet":false,"configState":1,"jobConfigXML":"",)"
            R"("scheduledTime":1700000000}])"
            "\n");
  // One check, on the first server only, with both codes and a time-out of one second.
  auto checks = Sent("163");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["texts"], nlohmann::json({kJob, Typed(kS1), "US", "en"}));
  EXPECT_EQ(checks[0]["numbers"], nlohmann::json({1}));
}

TEST_F(JobsTest, StatusCases) {
  const std::string list12 =
      R"([{"jobDN":")" + kJob + R"(","serverDNList":[")" + kS1 + R"(",")" + kS2 + R"("]}])";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string body;
    // Searched for as a substring, so a row can name only the members it is about.
    std::string want;           // the whole answer, or a part of it
    nlohmann::json checkTexts;  // the fields of the one check; null: no check
  };
  const std::string j = R"({"jobDN":"cn=J1,cn=Drv,cn=Set,o=system","runningStates":)";
  const std::vector<Case> cases = {
      {"a check that finds an error",
       [] {
         // Stopped, enabled, scheduled at 5. The second server has no status and is left out of
         // runningStates without an error.
         Status(kS1, {0, 1, 5});
         Check(kS1, "x" + kCheckError);
       },
       R"({"jobsList":)" + list12 + R"(,"countryCode":"US","languageCode":"en"})",
       j +
           R"([{"serverDN":"cn=srv,o=system","runningState":0}],"isEmailServerPasswordSet":false,"configState":2,)"
           R"("jobConfigXML":")" +
           utils::Base64Encode(kCheckError) + R"(","scheduledTime":5}])",
       {kJob, Typed(kS1), "US", "en"}},
      {"a clean check",
       [] {
         Status(kS1, {0, 1, 5});
         Check(kS1, kCheckClean);
       },
       R"({"jobsList":)" + list12 + R"(,"countryCode":"US","languageCode":"en"})",
       R"("configState":1,"jobConfigXML":"")",
       {kJob, Typed(kS1), "US", "en"}},
      // Replies that do not read are no clean check: shown with their text, as an error is.
      {"a check reply without XML",
       [] {
         // With no XML to cut out, the whole text is shown.
         Status(kS1, {0, 1, 5});
         Check(kS1, "no xml here");
       },
       R"({"jobsList":)" + list12 + R"(,"countryCode":"US","languageCode":"en"})",
       R"("configState":2,"jobConfigXML":")" + utils::Base64Encode("no xml here") + "\"",
       {kJob, Typed(kS1), "US", "en"}},
      {"a check reply that does not read",
       [] {
         Status(kS1, {0, 1, 5});
         Check(kS1, kCheckUnreadable);
       },
       R"({"jobsList":)" + list12 + R"(,"countryCode":"US","languageCode":"en"})",
       R"("configState":2,"jobConfigXML":")" + utils::Base64Encode(kCheckUnreadable) + "\"",
       {kJob, Typed(kS1), "US", "en"}},
      {"an error beside a comment with a line feed",
       [] {
         Status(kS1, {0, 1, 5});
         Check(kS1, kCheckErrorWithComment);
       },
       R"({"jobsList":)" + list12 + R"(,"countryCode":"US","languageCode":"en"})",
       R"("configState":2,"jobConfigXML":")" + utils::Base64Encode(kCheckErrorWithComment) + "\"",
       {kJob, Typed(kS1), "US", "en"}},
      {"mail password on every server",
       [] {
         // Neither this row nor the next sends country and language codes, and the check then goes
         // out with only the job and the server as its texts. The mail password is found although
         // another key comes first in the list.
         Passwords(kS1, {"a", "velkor.engine.smtp"});
         Passwords(kS2, {"velkor.engine.smtp"});
       },
       R"({"jobsList":)" + list12 + "}",
       R"("isEmailServerPasswordSet":true)",
       {kJob, Typed(kS1)}},
      {"mail password missing on one server",
       [] {
         // The second server holds the name in capitals only, which does not count as the same
         // key.
         Passwords(kS1, {"velkor.engine.smtp"});
         Passwords(kS2, {"VELKOR.ENGINE.SMTP"});
       },
       R"({"jobsList":)" + list12 + "}",
       R"("isEmailServerPasswordSet":false)",
       {kJob, Typed(kS1)}},
      {"no servers", [] {}, R"({"jobsList":[{"jobDN":")" + kJob + R"(","serverDNList":[]}]})",
       R"([{"jobDN":"","runningStates":null,"isEmailServerPasswordSet":false,"configState":0,"jobConfigXML":"",)"
       R"("scheduledTime":0}])",
       nullptr},
      {"no server answering",
       [] {},
       R"({"jobsList":)" + list12 + "}",
       R"([{"jobDN":"","runningStates":null,"isEmailServerPasswordSet":false,"configState":0,"jobConfigXML":"",)"
       R"("scheduledTime":0}])",
       {kJob, Typed(kS1)}},
      {"no list", [] {}, R"({"countryCode":"US"})", "null", nullptr},
      {"a broken body keeps what it held", [] {},
       R"({"jobsList":[{"jobDN":"cn=J1,cn=Drv,cn=Set,o=system","serverDNList":[]}], "countryCode": )",
       R"([{"jobDN":"","runningStates":null,"isEmailServerPasswordSet":false,"configState":0,"jobConfigXML":"",)"
       R"("scheduledTime":0}])",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.setup();
    auto a = Post("getJobStatus", c.body);
    // This includes the broken body: getJobStatus works with whatever was decoded, whereas
    // startJob refuses such a body with 400.
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find(c.want), std::string::npos) << a.body;
    auto checks = Sent("163");
    if (c.checkTexts.is_null()) {
      EXPECT_TRUE(checks.empty());
    } else {
      // Exactly one, although most rows list two servers: a job is checked on its first server
      // only.
      ASSERT_EQ(checks.size(), 1u);
      EXPECT_EQ(checks[0]["texts"], c.checkTexts);
    }
  }
}

// --- Start, abort, notice ----------------------------------------------------------------------------

TEST_F(JobsTest, StartPairs) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string server;
    std::string codes;  // the request's country and language members
    std::string error;  // the failure's message; none when the start went out
    // The defaults describe a pair turned down before the configuration check. Rows that get as
    // far as the check set `checked`, and only the clean ones clear `failed`.
    bool failed = true;
    bool checked = false;
  };
  const std::string codes = R"("countryCode":"US","languageCode":"en")";
  // The rows also fix the order of the tests: the job's server list comes before the status, the
  // disabled flag before the running state, and the codes before the check is sent.
  const std::vector<Case> cases = {
      {"server not in the job's list",
       [] {
         // A startable status is prepared for the foreign server, so the failure can only come
         // from the job's server list.
         Status("cn=other,o=system", {0, 1, 0});
       },
       "cn=other,o=system", codes, "Unable to start Job. Job not configured for this server"},
      {"no status", [] {}, kS1, codes, "Unable to start Job. Unable to find the Job status"},
      {"a status of two numbers",
       [] {
         // Stopped and enabled, so it would pass by its values; it is turned down because the
         // third number is missing.
         Status(kS1, {0, 1});
       },
       kS1, codes, "Unable to start Job. Unable to find the Job status"},
      {"disabled, also when running",
       [] {
         // Both running and disabled: the message must name the disabled state.
         Status(kS1, {1, 0, 0});
       },
       kS1, codes, "Unable to start Job. Status Disabled"},
      {"running",
       [] {
         Status(kS1, {1, 1, 0});
       },
       kS1, codes, "Unable to start Job. Status Already Running"},
      {"no language",
       [] {
         Status(kS1, {0, 1, 0});
       },
       kS1, R"("countryCode":"US")", "Country Code and Language Code should not be Empty"},
      {"a check error",
       [] {
         // When the check blocks the start, the failure's message is the Base64 of the check reply
         // from its XML on, not a readable sentence.
         Status(kS1, {0, 1, 0});
         Check(kS1, "x" + kCheckError);
       },
       kS1, codes, utils::Base64Encode(kCheckError), true, true},
      {"a check without XML",
       [] {
         Status(kS1, {0, 1, 0});
         Check(kS1, "nothing");
       },
       kS1, codes, utils::Base64Encode("nothing"), true, true},
      {"a check that does not read",
       [] {
         Status(kS1, {0, 1, 0});
         Check(kS1, kCheckUnreadable);
       },
       kS1, codes, utils::Base64Encode(kCheckUnreadable), true, true},
      {"a check error beside a comment with a line feed",
       [] {
         Status(kS1, {0, 1, 0});
         Check(kS1, kCheckErrorWithComment);
       },
       kS1, codes, utils::Base64Encode(kCheckErrorWithComment), true, true},
      {"clean",
       [] {
         Status(kS1, {0, 1, 0});
         Check(kS1, kCheckClean);
       },
       kS1, codes, "", false, true},
      // The server list is compared without regard to letter case.
      {"clean, server in other letter case",
       [] {
         // The capitals are kept, not normalized: the key in the answer and the server name in the
         // start request both repeat the spelling of the request.
         Status("CN=SRV,O=SYSTEM", {0, 1, 0});
         Check("CN=SRV,O=SYSTEM", kCheckClean);
       },
       "CN=SRV,O=SYSTEM", codes, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.setup();
    const std::string key = kJob + "#" + c.server;
    auto a = Post("startJob", R"({"jobsList":[{"jobDN":")" + kJob + R"(","serverDNList":[")" + c.server +
                                  R"("]}],)" + c.codes + "}");
    EXPECT_EQ(a.status, 200);
    auto answer = nlohmann::json::parse(a.body);
    if (c.failed) {
      // The whole object is compared, so an answer with only failures has no "succeeded" member
      // and, below, one with only successes has no "failed" member.
      EXPECT_EQ(answer, nlohmann::json(
                            {{"success", false},
                             {"failed", {{{"key", key}, {"error", {{"code", 80}, {"message", c.error}}}}}}}));
      EXPECT_TRUE(Sent("160").empty());
    } else {
      EXPECT_EQ(answer, nlohmann::json({{"success", true}, {"succeeded", {key}}}));
      // Starts are sent without waiting for a reply, so the answer can be in before the request is
      // recorded.
      auto sent = SentEventually("160", 1);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["texts"], nlohmann::json({kJob, Typed(c.server)}));
    }
    EXPECT_EQ(Sent("163").size(), c.checked ? 1u : 0u);
    // For a server outside the job's list, not even the status may be asked for.
    if (c.server == "cn=other,o=system") {
      EXPECT_TRUE(Sent("162").empty());
    }
  }
}

TEST_F(JobsTest, StartAnswersEveryPair) {
  // One server is startable and the other already running. Each pair is decided by itself: the
  // first start goes through, yet "success" is false as soon as one pair fails. The answer is
  // compared as text, which also fixes the order of its members.
  Status(kS1, {0, 1, 0});
  Status(kS2, {1, 1, 0});
  Check(kS1, kCheckClean);
  auto a = Post("startJob", R"({"jobsList":[{"jobDN":")" + kJob + R"(","serverDNList":[")" + kS1 + R"(",")" +
                                kS2 + R"("]}],"countryCode":"US","languageCode":"en"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"success":false,"succeeded":["cn=J1,cn=Drv,cn=Set,o=system#cn=srv,o=system"],)"
                    R"("failed":[{"key":"cn=J1,cn=Drv,cn=Set,o=system#cn=srv2,o=system","error":{"code":80,)"
                    R"("message":"Unable to start Job. Status Already Running"}}]})"
                    "\n");
}

TEST_F(JobsTest, AbortPairs) {
  struct Case {
    std::string name;
    std::vector<int64_t> status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"disabled is tested first", {0, 0, 0}, "Unable to abort Job. Status Disabled"},
      {"stopped", {0, 1, 0}, "Unable to abort Job. Status Already stopped"},
      {"running", {1, 1, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Status(kS1, c.status);
    const std::string key = kJob + "#" + kS1;
    // The same server twice: a success is listed once.
    auto a = Post("abortJob", R"({"jobsList":[{"jobDN":")" + kJob + R"(","serverDNList":[")" + kS1 +
                                  R"(",")" + kS1 + R"("]}]})");
    EXPECT_EQ(a.status, 200);
    auto answer = nlohmann::json::parse(a.body);
    if (c.error.empty()) {
      EXPECT_EQ(answer, nlohmann::json({{"success", true}, {"succeeded", {key}}}));
      // The doubled server is listed once in "succeeded", but an abort goes out for each mention.
      EXPECT_EQ(SentEventually("161", 2).size(), 2u);
    } else {
      // Failures are not merged as successes are: the same key fails twice and is listed twice.
      // This must be an ASSERT because the next line reads the first entry.
      ASSERT_EQ(answer["failed"].size(), 2u) << a.body;
      EXPECT_EQ(answer["failed"][0]["error"]["message"], c.error);
      EXPECT_TRUE(Sent("161").empty());
    }
  }
}

TEST_F(JobsTest, UpdateNoticesGoOutWithoutReadingTheJobs) {
  for (const std::string mode : {"now", "late", "never"}) {
    SCOPED_TRACE(mode);
    Reset();
    // Changes when, if at all, the engine replies to a sent notice. The expected answer is the
    // same in all three modes, so the route must not depend on that reply.
    ASSERT_TRUE(Engine({{"action", "job_send"}, {"mode", mode}}));
    auto a = Post("notifyJobUpdate", R"({"jobsList":[{"jobDN":")" + kJob + R"(","serverDNList":[")" + kS1 +
                                         R"(",")" + kS2 + R"("]},{"jobDN":")" + kJob2 +
                                         R"(","serverDNList":[")" + kS1 + R"(",")" + kS3 + R"("]}]})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(nlohmann::json::parse(a.body),
              nlohmann::json({{"success", true},
                              {"succeeded",
                               {kJob + "#" + kS1, kJob + "#" + kS2, kJob2 + "#" + kS1, kJob2 + "#" + kS3}}}));
    // Two jobs with two servers each make four notices. J2 has no servers of its own and is still
    // notified: the pairs come from the request alone. The fourth entry being the last pair shows
    // that they go out in request order.
    auto sent = SentEventually("159", 4);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3]["texts"], nlohmann::json({kJob2, Typed(kS3)}));
    EXPECT_TRUE(Received("search").empty());
  }
  // Nothing to handle is no success.
  for (const std::string body :
       {R"({"jobsList":[]})", R"({"jobsList":[{"jobDN":"cn=J1"},{"jobDN":"x","serverDNList":[]}]})"}) {
    // All three routes treat an empty list, and jobs with missing or empty server lists, alike:
    // status 200 and a bare "success" of false, with no "failed" member to explain it.
    for (const std::string route : {"notifyJobUpdate", "startJob", "abortJob"}) {
      auto a = Post(route, body);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, "{\"success\":false}\n") << route << " " << body;
    }
  }
  // A body that does not decode in full is refused.
  auto broken = Post(
      "startJob", R"({"jobsList":[{"jobDN":"cn=J1","serverDNList":["cn=srv,o=system"]}], "countryCode": )");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, "");
}

// --- Dispatcher and rights ---------------------------------------------------------------------------

TEST_F(JobsTest, DispatcherRefusesOtherMethodsAndRoutes) {
  // Each pair combines a known route with a method it does not take. When a route gains a method,
  // its pair has to leave this list; PATCH on editJob, for instance, is absent because that is how
  // a job is edited.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"POST", "configJob"},  {"POST", "editJob"},    {"PUT", "readJobs"},
      {"PATCH", "readJobs"},  {"PUT", "createJob"},   {"PATCH", "discoverJobs"},
      {"PUT", "grantRights"}, {"PATCH", "configJob"}, {"PUT", "editJob"}};
  for (const std::string route : {"getJobStatus", "startJob", "abortJob", "notifyJobUpdate", "configJob",
                                  "editJob", "createJob", "grantRights", "discoverJobs", "readJobs"}) {
    cases.push_back({"GET", route});
    cases.push_back({"DELETE", route});
  }
  for (const auto& [method, route] : cases) {
    auto a = harness_.Call(method, kBase + route, R"({"jobsList":[]})");
    EXPECT_EQ(a.status, 400) << method << " " << route;
    EXPECT_EQ(a.body, "") << method << " " << route;
    // The content type is JSON even though the body is empty.
    EXPECT_EQ(a.Header("Content-Type"), "application/json") << method << " " << route;
  }
  // The dispatcher decides from method and route alone, so none of these calls may lead to a
  // directory request.
  EXPECT_TRUE(fake_->Requests()->empty());
}

TEST_F(JobsTest, SessionsWithoutSupervisorOnTheJobReachNoEngine) {
  // The rights are changed before the session is made and signed in, here and again further down.
  ASSERT_TRUE(
      Engine({{"action", "rights"}, {"trustee", kUser}, {"dn", kJob}, {"rights", {{"[Entry Rights]", 0}}}}));
  harness_.SignIn(MakeSession(false));
  // Everything else is prepared for success: startable status, clean check, mail password present.
  // Only the missing right can then stop the calls.
  Status(kS1, {0, 1, 0});
  Check(kS1, kCheckClean);
  Passwords(kS1, {"velkor.engine.smtp"});
  auto start = Post("startJob", R"({"jobsList":[{"jobDN":")" + kJob + R"(","serverDNList":[")" + kS1 +
                                    R"("]}],"countryCode":"US","languageCode":"en"})");
  EXPECT_EQ(start.status, 200);
  // The missing right is reported per pair inside a 200 answer, with code 50, the LDAP result for
  // insufficient access rights.
  EXPECT_EQ(start.body,
            R"({"success":false,"failed":[{"key":"cn=J1,cn=Drv,cn=Set,o=system#cn=srv,o=system",)"
            R"("error":{"code":50,"message":"insufficient access rights for the engine operation"}}]})"
            "\n");
  auto status =
      Post("getJobStatus", R"({"jobsList":[{"jobDN":")" + kJob + R"(","serverDNList":[")" + kS1 + R"("]}]})");
  EXPECT_EQ(status.status, 200);
  // getJobStatus gives no error for the missing right; the caller sees only null running states,
  // and the reason stands in the log.
  EXPECT_NE(status.body.find(R"("runningStates":null)"), std::string::npos) << status.body;
  EXPECT_NE(Log().find("insufficient access rights for the engine operation"), std::string::npos);
  for (const std::string suffix : {"160", "162", "163", "124", "146"})
    EXPECT_TRUE(Sent(suffix).empty()) << suffix;

  // With the Supervisor right the same start goes out.
  ASSERT_TRUE(
      Engine({{"action", "rights"}, {"trustee", kUser}, {"dn", kJob}, {"rights", {{"[Entry Rights]", 16}}}}));
  harness_.SignIn(MakeSession(false));
  // There was no Reset, so the status and check prepared above still apply and the changed right
  // is all that differs from the first attempt.
  auto allowed = Post("startJob", R"({"jobsList":[{"jobDN":")" + kJob + R"(","serverDNList":[")" + kS1 +
                                      R"("]}],"countryCode":"US","languageCode":"en"})");
  EXPECT_EQ(allowed.body, R"({"success":true,"succeeded":["cn=J1,cn=Drv,cn=Set,o=system#cn=srv,o=system"]})"
                          "\n");
}

}  // namespace
}  // namespace quellis::trell_extensions
