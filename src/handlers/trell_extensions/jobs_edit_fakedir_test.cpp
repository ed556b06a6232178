// Editing and configuring jobs against the fake directory server's engine model: the job cn=J1 below
// the driver cn=Drv,cn=Set,o=system, put here on the servers cn=srv and cn=srv2 of o=system.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "handlers/trell_extensions/trell_testing.hpp"
#include "utils/base64.hpp"

namespace quellis::trell_extensions {
namespace {

using testing::kUser;
using testing::Typed;

const std::string kJob = "cn=J1,cn=Drv,cn=Set,o=system";
const std::string kJob2 = "cn=J2,cn=Drv,cn=Set,o=system";
// The order of the two servers matters: the fixture lists kS1 first, and the tests expect password
// requests and notices in that same order.
const std::string kS1 = "cn=srv,o=system";
const std::string kS2 = "cn=srv2,o=system";
const std::string kBase = "/TrellAPI/v1/fakedir-tree/";
// The common start of the engine OIDs. The tests name a request by what follows it, such as "143"
// for setting a named password.
const std::string kOid = "2.16.840.1.113719.1.14.100.";
// Must equal the handler's own key for the mail password, since the tests compare it with both the
// key and the description that arrive.
const std::string kSmtp = "velkor.engine.smtp";

// Written just as the handler's XML writer puts it out, without blanks or line breaks, so a stored
// definition can be compared as plain text.
std::string Definition(const std::string& definitions) {
  return "<job-aggregation><job-definition disabled=\"false\"><configuration-values><definitions>" +
         definitions + "</definitions></configuration-values></job-definition></job-aggregation>";
}

// Each test puts the job in place, clears the record of requests, calls the handler and then
// checks three things: the answer, the entry in the fake directory, and the requests that reached
// it in order.
class JobsEditTest : public testing::TrellFakeTest {
 protected:
  // The order counts: the job is put over the tree so that it has both servers, and the record is
  // cleared last so that a test sees only the requests it causes.
  void SetUp() override {
    TrellFakeTest::SetUp();
    ASSERT_TRUE(Engine({{"action", "job_tree"}}));
    PutJob(Definition(""));
    ASSERT_TRUE(fake_->ClearRequests());
  }
  static void PutJob(const std::string& xml, std::vector<std::string> classes = {"top", "Velkor-Job"},
                     std::vector<std::string> servers = {kS1, kS2}) {
    testpeers::Attributes attributes = {{"objectClass", classes}, {"cn", {"J1"}}, {"XmlData", {xml}}};
    // An empty list leaves the attribute out altogether, which is how a test gets a job without
    // servers.
    if (!servers.empty()) attributes.push_back({"Velkor-ServerList", servers});
    ASSERT_TRUE(fake_->PutEntry(kJob, attributes));
  }
  // Each row is a key, its description and, where given, the password. The rewrite test relies on
  // the description coming back in the request that sets the password.
  static void Passwords(const std::string& server, std::vector<std::vector<std::string>> rows) {
    ASSERT_TRUE(
        Engine({{"action", "named_passwords"}, {"object", kJob}, {"server", Typed(server)}, {"list", rows}}));
  }
  static nlohmann::json Entry(const std::string& dn) {
    auto tree = fake_->Tree();
    EXPECT_TRUE(tree) << tree.error();
    // A missing entry gives JSON null, on which contains() is false, so callers can test for an
    // attribute without first checking that the entry exists.
    return tree && tree->contains(dn) ? (*tree)[dn] : nlohmann::json();
  }
  static std::string StoredXml() {
    const auto entry = Entry(kJob);
    return entry.contains("XmlData") ? entry["XmlData"][0].get<std::string>() : "";
  }
  // The requests in order, each as its kind: "search", "modify", or an engine OID's suffix ("143").
  std::vector<std::string> Trace() {
    std::vector<std::string> out;
    auto all = fake_->Requests();
    EXPECT_TRUE(all) << all.error();
    if (!all) return out;
    for (const auto& r : *all) {
      // Requests without an OID give "" here and are then judged by their kind. Whatever is
      // neither an engine request nor a search, modify or add is left out of the trace.
      const std::string oid = r.json.value("oid", "");
      if (oid.starts_with(kOid)) {
        out.push_back(oid.substr(kOid.size()));
      } else if (r.op == "search" || r.op == "modify" || r.op == "add") {
        out.push_back(r.op);
      }
    }
    return out;
  }
  // The trace once the update notices, sent without waiting, have arrived.
  std::vector<std::string> TraceWithNotices(size_t notices) {
    // Polls for at most 500 rounds of 10 ms, about 5 seconds. With 0 notices the first trace is
    // returned at once. On a timeout the trace is returned as it stands, so the comparison fails
    // and shows what did arrive.
    for (int i = 0; i < 500; ++i) {
      auto trace = Trace();
      if (static_cast<size_t>(std::count(trace.begin(), trace.end(), "159")) >= notices) return trace;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Trace();
  }
  // Gives the decoded engine part of each request with this suffix, in order of arrival, and an
  // empty object where a request has none.
  std::vector<nlohmann::json> Sent(const std::string& suffix) {
    std::vector<nlohmann::json> out;
    for (auto& r : Received(kOid + suffix)) out.push_back(r.json.value("engine", nlohmann::json::object()));
    return out;
  }
  std::vector<nlohmann::json> Changes() {
    std::vector<nlohmann::json> out;
    for (auto& r : Received("modify")) out.push_back(r.json["changes"]);
    return out;
  }
  testsupport::Answer Edit(const nlohmann::json& body) {
    return harness_.Call("PATCH", kBase + "editJob", body.dump());
  }
  // The handler expects the definition as base64, so the tests can pass plain XML and have it
  // encoded here.
  static nlohmann::json XmlChange(const std::string& xml) {
    return {{"op", "replace"}, {"path", "XmlData"}, {"value", utils::Base64Encode(xml)}};
  }
};

// --- The mail password -------------------------------------------------------------------------------

TEST_F(JobsEditTest, MailPasswordGoesToEveryServerThenTheEngineIsTold) {
  // Runs the three ops against two servers: add and replace must both send request 143, delete
  // must send 144. The value is sent with delete as well, where it plays no part.
  struct Case {
    std::string op;
    std::string oid;  // the request per server
  };
  for (const auto& c : std::vector<Case>{{"replace", "143"}, {"add", "143"}, {"delete", "144"}}) {
    SCOPED_TRACE(c.op);
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    Passwords(kS1, {{kSmtp, kSmtp, "old"}});
    Passwords(kS2, {{kSmtp, kSmtp, "old"}});
    // Cleared after the old passwords are in place, so the exact trace below starts with the
    // handler's first search.
    ASSERT_TRUE(fake_->ClearRequests());
    auto a =
        Edit({{"jobDN", kJob},
              {"modifications", {{{"op", c.op}, {"path", "emailServerPwd"}, {"value", "mail-s3cret"}}}}});
    EXPECT_EQ(a.status, 204) << a.body;
    EXPECT_EQ(a.body, "");
    // The type check, the modify (no changes), the server list, the passwords, the list read again, the
    // notices.
    EXPECT_EQ(TraceWithNotices(2),
              (std::vector<std::string>{"search", "modify", "search", c.oid, c.oid, "search", "159", "159"}));
    // The mail password is no attribute of the job, so the one modify must carry an empty list of
    // changes and no trace of the password.
    EXPECT_EQ(Changes(), std::vector<nlohmann::json>{nlohmann::json::array()});
    auto sent = Sent(c.oid);
    ASSERT_EQ(sent.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(sent[i]["object"], kJob);
      EXPECT_EQ(sent[i]["server"], Typed(i == 0 ? kS1 : kS2));
      EXPECT_EQ(sent[i]["key"], kSmtp);
      if (c.oid == "143") {
        // The handler passes the key a second time as the description, so both fields hold the
        // same text.
        EXPECT_EQ(sent[i]["desc"], kSmtp);
        EXPECT_EQ(sent[i]["password"], "mail-s3cret");
      }
    }
    auto notices = Sent("159");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1]["texts"], nlohmann::json({kJob, Typed(kS2)}));
  }
  // Neither the password nor a definition reaches the log.
  auto a = Edit({{"jobDN", kJob}, {"modifications", {XmlChange(Definition("<!-- marker-xyz -->"))}}});
  EXPECT_EQ(a.status, 204) << a.body;
  // Shows that the edit was logged at all. Without it, the two checks for absent text would also
  // pass on an empty log.
  EXPECT_NE(Log().find("Edit Job request"), std::string::npos);
  EXPECT_EQ(Log().find("mail-s3cret"), std::string::npos);
  // Looks for the encoded form, because that is how the definition stands in the request body.
  EXPECT_EQ(Log().find(utils::Base64Encode(Definition("<!-- marker-xyz -->"))), std::string::npos);
}

// The job starts with two servers and the edit cuts the list to kS2. A handler that used the list
// from before the modify would send two notices, so exactly one to kS2 proves the second read.
TEST_F(JobsEditTest, NoticesGoToTheServersListedAfterTheModify) {
  auto a = Edit({{"jobDN", kJob},
                 {"modifications", {{{"op", "replace"}, {"path", "Velkor-ServerList"}, {"value", {kS2}}}}}});
  EXPECT_EQ(a.status, 204) << a.body;
  auto notices = Sent("159");
  // The notices are sent without waiting, so the answer may come before the first one has been
  // recorded.
  for (int i = 0; i < 500 && notices.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    notices = Sent("159");
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["texts"], nlohmann::json({kJob, Typed(kS2)}));
}

// Each case gives a request and its whole answer, and says whether the description change reached
// the job. That last flag tells refusals made before the modify from those made after it.
TEST_F(JobsEditTest, Refusals) {
  struct Case {
    std::string name;
    std::string body;
    bool withServers;
    int status;
    std::string answer;  // the whole body
    bool stored;         // the "description" change reached the job
  };
  // Joins raw text and not JSON objects, so a case controls the exact body, unknown keys included.
  const auto edit = [](const std::string& job, const std::string& mods) {
    return R"({"jobDN":")" + job + R"(","modifications":)" + mods + "}";
  };
  // A harmless change put in front of the faulty one in most cases. If the handler wrote before it
  // had checked every definition, this description would show up on the job.
  const std::string describe = R"({"op":"replace","path":"description","value":"d"})";
  // The two unknown password ops are the cases where the description is stored, since passwords
  // are handled after the modify. The op is looked at once per server, so the job without servers
  // answers 204 and the one with servers 400.
  const std::vector<Case> cases = {
      {"not a job", edit("cn=Drv,cn=Set,o=system", "[" + describe + "]"), true, 400,
       R"({"code":80,"message":"Invalid Job DN"})", false},
      {"unknown body key", R"({"jobDN":")" + kJob + R"(","modifications":[],"x":1})", true, 400, "", false},
      {"unknown key in a modification",
       edit(kJob, R"([{"op":"replace","path":"description","value":"d","extra":1}])"), true, 400, "", false},
      {"definition that is not base64",
       edit(kJob, "[" + describe + R"(,{"op":"replace","path":"XmlData","value":"%%%"}])"), true, 400,
       R"({"code":80,"message":"illegal base64 data at input byte 0"})", false},
      {"definition that does not read",
       edit(kJob, "[" + describe + R"(,{"op":"replace","path":"XmlData","value":")" +
                      utils::Base64Encode("<job-aggregation>") + R"("}])"),
       true, 400, "", false},
      {"clear password outside a password reference",
       edit(kJob,
            "[" + describe + R"(,{"op":"replace","path":"XmlData","value":")" +
                utils::Base64Encode(Definition(
                    R"(<definition type="dn-ref" attr-name="a"><pwd-value>p</pwd-value></definition>)")) +
                R"("}])"),
       true, 400, R"({"code":80,"message":"Invalid Job XML"})", false},
      {"unknown password op with servers",
       edit(kJob, "[" + describe + R"(,{"op":"remove","path":"emailServerPwd","value":"p"}])"), true, 400,
       R"({"code":80,"message":"operation is not valid"})", true},
      {"unknown password op without servers",
       edit(kJob, "[" + describe + R"(,{"op":"remove","path":"emailServerPwd","value":"p"}])"), false, 204,
       "", true},
      {"unknown attribute op", edit(kJob, R"([{"op":"Replace","path":"description","value":"d"}])"), true,
       400, R"({"code":80,"message":"operation is not valid"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the job afresh for each case, so that a description stored by one case does not count
    // for the next.
    PutJob(Definition(""), {"top", "Velkor-Job"},
           c.withServers ? std::vector<std::string>{kS1, kS2} : std::vector<std::string>{});
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("PATCH", kBase + "editJob", c.body);
    EXPECT_EQ(a.status, c.status);
    // The parser's wording is not pinned down here, only the code of the answer.
    if (c.name == "definition that does not read") {
      EXPECT_EQ(nlohmann::json::parse(a.body)["code"], 80) << a.body;
    } else {
      // A JSON answer ends with a line break, which the cases leave out. An empty expectation
      // means a body with nothing in it, not even that.
      EXPECT_EQ(a.body, c.answer.empty() ? "" : c.answer + "\n");
    }
    EXPECT_EQ(Entry(kJob).contains("description"), c.stored);
    // Holds for the 204 case too: with no servers there is nobody to send a password or a notice
    // to.
    for (const std::string suffix : {"143", "144", "146", "159"}) EXPECT_TRUE(Sent(suffix).empty()) << suffix;
  }
}

// --- The definition rewrite --------------------------------------------------------------------------

TEST_F(JobsEditTest, DefinitionRewrite) {
  // The attributes stand out of order here and the DN has commas, so the stored form must differ
  // in both respects.
  const std::string dnRef =
      R"(<definition type="dn-ref" attr-name="jobTarget" aux-class-name="jobTargetAux">)"
      R"(<value>cn=x,o=org</value></definition>)";
  // The blanks around k1 must stay in the stored value, while the key sent to the engine is "k1"
  // without them.
  const std::string pwdRef =
      R"(<definition type="password-ref" name="p"><value> k1 </value><pwd-value>s3cret</pwd-value></definition>)";
  struct Case {
    std::string name;
    std::string definitions;
    std::vector<std::string> classes;  // the job's object classes before
    std::function<void()> setup;
    int status;
    // Holds only the inner definitions. The loop wraps them with Definition() before comparing
    // them with what the job holds.
    std::string stored;                   // the definitions stored; "" when XmlData stays
    std::vector<nlohmann::json> changes;  // the modifies before the one of the definition
    std::vector<std::string> engine;      // engine requests in order
    std::string message = {};             // the failure's message
  };
  // Operation 0 is an add and 2 a replace, as in the LDAP modify request. Both values are lists
  // here because that is how they travel.
  const nlohmann::json addAux =
      nlohmann::json::parse(R"([{"operation":0,"type":"objectClass","values":["jobTargetAux"]}])");
  const nlohmann::json setTarget =
      nlohmann::json::parse(R"([{"operation":2,"type":"jobTarget","values":["cn=x,o=org"]}])");
  // Where a class is missing, addAux must come before setTarget. With the class already held, or
  // none named, setTarget stands alone. In the password case 146 precedes each 143, because the
  // current description is read before the password is set.
  const std::vector<Case> cases = {
      {"dn reference with its class",
       dnRef,
       {"top", "Velkor-Job"},
       [] {},
       204,
       R"(<definition attr-name="jobTarget" aux-class-name="jobTargetAux" type="dn-ref"><value>cn=x.o=org</value></definition>)",
       {addAux, setTarget},
       {"159", "159"}},
      {"class already held",
       dnRef,
       {"top", "Velkor-Job", "jobTargetAux"},
       [] {},
       204,
       R"(<definition attr-name="jobTarget" aux-class-name="jobTargetAux" type="dn-ref"><value>cn=x.o=org</value></definition>)",
       {setTarget},
       {"159", "159"}},
      {"dn reference without a class",
       R"(<definition type="dn-ref" attr-name="jobTarget"><value>cn=x,o=org</value></definition>)",
       {"top", "Velkor-Job"},
       [] {},
       204,
       R"(<definition attr-name="jobTarget" type="dn-ref"><value>cn=x.o=org</value></definition>)",
       {setTarget},
       {"159", "159"}},
      {"password reference",
       pwdRef,
       {"top", "Velkor-Job"},
       [] {
         // A different description on each server shows that the handler reads and keeps each
         // server's own and does not carry the first over to the second.
         Passwords(kS1, {{"k1", "shown one"}});
         Passwords(kS2, {{"k1", "shown two"}});
       },
       204,
       R"(<definition name="p" type="password-ref"><value> k1 </value></definition>)",
       {},
       {"146", "143", "146", "143", "159", "159"}},
      {"empty password",
       R"(<definition type="password-ref" name="p"><value>k1</value><pwd-value/></definition>)",
       {"top", "Velkor-Job"},
       [] {},
       204,
       R"(<definition name="p" type="password-ref"><value>k1</value></definition>)",
       {},
       {"159", "159"}},
      {"password refused on the second server",
       pwdRef,
       {"top", "Velkor-Job"},
       [] {
         // Lets one password request through and refuses the next, so kS1 accepts and kS2 fails.
         // The trace must then stop at the second 143, with no notice and no new definition.
         ASSERT_TRUE(Engine({{"action", "fail"},
                             {"object", kJob},
                             {"oid", kOid + "143"},
                             {"after", 1},
                             {"times", 1},
                             {"code", 53},
                             {"message", "no"}}));
       },
       400,
       "",
       {},
       {"146", "143", "146", "143"},
       R"(LDAP Result Code 53 "Unwilling To Perform": no)"},
      {"attributes ordered by name",
       R"(<definition type="string" name="n" b:a="1" a:z="2" display-name="d"/>)",
       {"top", "Velkor-Job"},
       [] {},
       204,
       R"(<definition display-name="d" name="n" type="string" a:z="2" b:a="1"/>)",
       {},
       {"159", "159"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    PutJob(Definition(""), c.classes);
    // Runs after the clear, which would otherwise undo it, and before the record of requests is
    // emptied.
    c.setup();
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = Edit({{"jobDN", kJob}, {"modifications", {XmlChange(Definition(c.definitions))}}});
    EXPECT_EQ(a.status, c.status) << a.body;
    auto changes = Changes();
    if (c.status == 204) {
      // One more than the case lists: the last modify is the one that stores the definition.
      ASSERT_EQ(changes.size(), c.changes.size() + 1);
      EXPECT_EQ(StoredXml(), Definition(c.stored));
    } else {
      // The code is 80 although the server answered 53: the handler wraps the failure as its own
      // and keeps the directory's code only in the message text.
      EXPECT_EQ(a.body, nlohmann::json({{"code", 80}, {"message", c.message}}).dump() + "\n");
      EXPECT_EQ(StoredXml(), Definition(""));
    }
    // Drops the definition's modify, which the stored text has already checked. The minimum keeps
    // resize from padding a shorter list with nulls, which would blur a failure.
    changes.resize(std::min(changes.size(), c.changes.size()));
    EXPECT_EQ(changes, c.changes);
    std::vector<std::string> engine;
    // Waits for both notices only after a success. A failed edit must send none, so there is
    // nothing to wait for.
    for (const auto& step : TraceWithNotices(c.status == 204 ? 2 : 0)) {
      if (step != "search" && step != "modify") engine.push_back(step);
    }
    EXPECT_EQ(engine, c.engine);
    // The attribute keeps the DN with its commas. Only the copy inside the definition is dotted.
    if (c.name.starts_with("dn reference")) {
      EXPECT_EQ(Entry(kJob)["jobTarget"], nlohmann::json::array({"cn=x,o=org"}));
    }
    if (c.name == "password reference") {
      auto set = Sent("143");
      ASSERT_EQ(set.size(), 2u);
      EXPECT_EQ(set[0]["key"], "k1");
      EXPECT_EQ(set[0]["desc"], "shown one");
      EXPECT_EQ(set[1]["desc"], "shown two");
      EXPECT_EQ(set[1]["password"], "s3cret");
    }
  }
}

// --- Rights ------------------------------------------------------------------------------------------

TEST_F(JobsEditTest, SessionsWithoutSupervisorChangeNothing) {
  ASSERT_TRUE(
      Engine({{"action", "rights"}, {"trustee", kUser}, {"dn", kJob}, {"rights", {{"[Entry Rights]", 0}}}}));
  ASSERT_TRUE(Engine({{"action", "rights"},
                      {"trustee", kUser},
                      {"dn", "cn=Drv,cn=Set,o=system"},
                      {"rights", {{"[Entry Rights]", 0}}}}));
  // Signs in after the rights are taken away, so both calls below run as a session without them.
  harness_.SignIn(MakeSession(false));
  // Pairs a plain attribute with a mail password, so the test covers both ways in which an edit
  // changes something.
  auto edit = Edit({{"jobDN", kJob},
                    {"modifications",
                     {{{"op", "replace"}, {"path", "description"}, {"value", "d"}},
                      {{"op", "replace"}, {"path", "emailServerPwd"}, {"value", "p"}}}}});
  // The refusal reaches the client as HTTP 403 with LDAP code 50, insufficient access rights, in
  // the body.
  EXPECT_EQ(edit.status, 403);
  EXPECT_EQ(nlohmann::json::parse(edit.body)["code"], 50) << edit.body;
  auto discover =
      harness_.Call("POST", kBase + "discoverJobs", R"({"containerDN":"cn=Drv,cn=Set,o=system"})");
  EXPECT_EQ(discover.status, 403);
  EXPECT_EQ(nlohmann::json::parse(discover.body)["code"], 50) << discover.body;
  // Even the description is not written, because the handler checks the right before its first
  // modify.
  EXPECT_TRUE(Received("modify").empty());
  for (const std::string suffix : {"143", "144", "146", "158", "159"})
    EXPECT_TRUE(Sent(suffix).empty()) << suffix;
}

// --- Configuration -----------------------------------------------------------------------------------

TEST_F(JobsEditTest, ConfigSwitchesOnlyTheStartTag) {
  // The inner x element carries the same disabled="true" text. It must come through every case
  // unchanged, which shows that the replacement ends with the start tag.
  const std::string disabled =
      R"(<job-aggregation><job-definition disabled="true" name="j"><x disabled="true"/>)"
      R"(</job-definition></job-aggregation>)";
  const std::string enabled =
      R"(<job-aggregation><job-definition disabled="false" name="j"><x disabled="true"/>)"
      R"(</job-definition></job-aggregation>)";
  // The answer has no "failed" member when no job failed.
  const std::string ok = R"({"success":true,"succeeded":["cn=J1,cn=Drv,cn=Set,o=system"]})"
                         "\n";
  struct Case {
    std::string name;
    std::string stored;
    // Starts with a comma because it is pasted straight after the job list in the body.
    std::string state;  // the "configState" member, "" for none
    std::string after;  // the stored definition afterwards
    std::string answer;
    // Tells a job that was written from one that was only read. It is 1 even where the text stays
    // the same, and 0 where there is no start tag to switch or the tag never closes.
    size_t modifies;
  };
  const std::vector<Case> cases = {
      {"enable", disabled, R"(,"configState":1)", enabled, ok, 1},
      {"enable again", enabled, R"(,"configState":1)", enabled, ok, 1},
      {"disable", enabled, R"(,"configState":0)",
       R"(<job-aggregation><job-definition disabled="true" name="j"><x disabled="true"/>)"
       R"(</job-definition></job-aggregation>)",
       ok, 1},
      {"single quotes", "<job-definition disabled='true'>", R"(,"configState":1)",
       "<job-definition disabled='true'>", ok, 1},
      {"blanks around the sign", R"(<job-definition disabled = "true">)", R"(,"configState":1)",
       R"(<job-definition disabled = "true">)", ok, 1},
      {"no state", disabled, "", disabled, ok, 1},
      {"null state", disabled, R"(,"configState":null)", disabled, ok, 1},
      {"no job definition", "<job-aggregation/>", R"(,"configState":1)", "<job-aggregation/>", ok, 0},
      {"start tag never closed", R"(<job-definition disabled="true")", R"(,"configState":1)",
       R"(<job-definition disabled="true")",
       R"({"success":false,"failed":[{"key":"cn=J1,cn=Drv,cn=Set,o=system","error":{"code":80,)"
       R"("message":"Invalid Job XML"}}]})"
       "\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some of these texts are not well-formed XML. They can be used because configJob searches the
    // text and does not parse it.
    PutJob(c.stored);
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("PUT", kBase + "configJob", R"({"jobDNList":[")" + kJob + R"("])" + c.state + "}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(StoredXml(), c.after);
    auto changes = Changes();
    ASSERT_EQ(changes.size(), c.modifies);
    if (c.modifies) {
      // The definition goes out as plain XML in a single replace, so the values can be compared
      // with the expected text directly.
      EXPECT_EQ(changes[0], nlohmann::json({{{"operation", 2}, {"type", "XmlData"}, {"values", {c.after}}}}));
    }
  }
}

TEST_F(JobsEditTest, ConfigListsEachJob) {
  // Refuses one modify of the second job, so that a failure falls between two other entries of the
  // list.
  ASSERT_TRUE(fake_->Script(
      testpeers::Rule().Op("modify").Dn(kJob2).Times(1).Then(testpeers::Reply::Result(50, "", "no write"))));
  auto a = harness_.Call(
      "PUT", kBase + "configJob",
      R"({"jobDNList":["cn=Drv,cn=Set,o=system",")" + kJob2 + R"(",")" + kJob + R"("],"configState":0})");
  EXPECT_EQ(a.status, 200);
  // The driver is no job and shows up in neither list. The job after the refused one still
  // succeeds, and the refusal keeps the directory's own code and message, 50 and "no write".
  EXPECT_EQ(a.body, R"({"success":false,"succeeded":["cn=J1,cn=Drv,cn=Set,o=system"],"failed":[{"key":)"
                    R"("cn=J2,cn=Drv,cn=Set,o=system","error":{"code":50,"message":"no write"}}]})"
                    "\n");
  // A body that does not decode in full changes nothing.
  ASSERT_TRUE(fake_->ClearRequests());
  // The body breaks off after "configState":, when the job list has already been read in full.
  auto broken =
      harness_.Call("PUT", kBase + "configJob", R"({"jobDNList":[")" + kJob + R"("],"configState":)");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, "");
  // Not even a read may happen, which shows that the handler does not start on the part of the
  // list it could decode.
  EXPECT_TRUE(Received("search").empty());
}

}  // namespace
}  // namespace quellis::trell_extensions
