// Commands, events and application value queries against the fake directory server's engine model:
// driver cn=Drv in the set cn=Set,o=system.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/trell_testing.hpp"
#include "support/log_capture.hpp"

namespace quellis::trell_extensions {
namespace {

using testing::kUser;

// Runs the command, event and query routes against a fake engine whose answers each test scripts
// beforehand. The fake picks an answer by a fragment of the request's texts, so one test can give
// several requests different results, and it records what it received. The tests then compare the
// HTTP answer with the recorded texts and numbers, and some also read the log, because secrets in
// documents and answers must not reach it. The default session may send at once; the rights test
// signs in one that is checked.
const std::string kDriver = "cn=Drv,cn=Set,o=system";
const std::string kDriverPath = "/TrellAPI/v1/fakedir-tree/driver/o=system/cn=Set/cn=Drv/";
// The typed form of cn=srv,o=org, which commands and value queries send; events pass the server on
// as received.
const std::string kTypedServer = ".cn=srv.o=org.T=fakedir-tree.";
// The common start of the engine OIDs. The tests add 153 for a command, 154 for a submitted event
// and 27 for a queued event.
const std::string kOid = "2.16.840.1.113719.1.14.100.";

class CommandsTest : public testing::TrellFakeTest {
 protected:
  // How the engine answers a command or event whose texts contain `contains`.
  static void Answer(const std::string& contains, std::optional<std::string> text, int code = 0,
                     const std::string& message = "") {
    nlohmann::json c = {{"action", "command"}, {"contains", contains}, {"code", code}, {"message", message}};
    // Without a text the fake is given no "text" key at all, which is not the same set-up as an
    // empty text.
    if (text) c["text"] = *text;
    ASSERT_TRUE(Engine(c));
  }
  // The engine part of each recorded request of one OID, in the order received; a record without
  // that part gives an empty object, so the count still holds.
  std::vector<nlohmann::json> Sent(const std::string& suffix) {
    std::vector<nlohmann::json> out;
    for (auto& r : Received(kOid + suffix)) out.push_back(r.json.value("engine", nlohmann::json::object()));
    return out;
  }
  // The whole document a value query is expected to send for one attribute. The arguments go in as
  // they are, so callers must pass them already escaped for XML.
  static std::string Doc(const std::string& className, const std::string& association,
                         const std::string& attr) {
    return R"(<skarn dtdversion="2.0"><input><query class-name=")" + className +
           R"(" scope="entry"><association>)" + association + R"(</association><read-attr attr-name=")" +
           attr + R"("></read-attr></query></input></skarn>)";
  }
};

// Checks what each route turns its body into. The texts are driver, server and document, in that
// order, and a queued event leaves the server out even though the body names one. A time-out of -1
// gives an empty list of numbers, 7 gives 7 and a missing one gives 0. The document "<other/>"
// matches no scripted answer, which yields code 0 and an empty message.
TEST_F(CommandsTest, CommandsAndEvents) {
  Answer("<nds/>", "ok");
  Answer("a\rb", "done");
  struct Case {
    std::string name, suffix, body, oid;
    nlohmann::json texts, numbers;
    std::string answer;
  } cases[] = {
      {"submitted event: server and document as received, no time-out",
       "submitEvent",
       R"({"timeout":-1,"xmldoc":"<nds/>","serverDN":"cn=srv,o=org"})",
       "154",
       {kDriver, "cn=srv,o=org", "<nds/>"},
       nlohmann::json::array(),
       R"({"code":0,"message":"ok"})"},
      {"submitted event the engine names no result for",
       "submitEvent",
       R"({"timeout":7,"xmldoc":"<other/>","serverDN":"cn=srv,o=org"})",
       "154",
       {kDriver, "cn=srv,o=org", "<other/>"},
       {7},
       R"({"code":0,"message":""})"},
      {"queued event: no server",
       "queueEvent",
       R"({"timeout":-1,"xmldoc":"<nds/>","serverDN":"cn=srv,o=org"})",
       "27",
       {kDriver, "<nds/>"},
       nlohmann::json::array(),
       R"({"code":0,"message":"Queued Event Successfully"})"},
      {"command: line feeds and tabs removed, server typed, time-out 0 when missing",
       "submitCommand",
       R"({"xmldoc":"a\r\n\tb","serverDN":"cn=srv,o=org"})",
       "153",
       {kDriver, kTypedServer, "a\rb"},
       {0},
       R"({"code":0,"message":"done"})"},
  };
  for (const auto& c : cases) {
    // Each case expects exactly one request, so those of the case before must go first.
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("POST", kDriverPath + c.suffix, c.body);
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.body, c.answer + "\n") << c.name;
    auto sent = Sent(c.oid);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0]["texts"], c.texts) << c.name;
    EXPECT_EQ(sent[0]["numbers"], c.numbers) << c.name;
  }
}

TEST_F(CommandsTest, DocumentsStayOutOfTheLogAndTheirBodiesAreWiped) {
  testsupport::LogCapture log;
  Answer("Sup3rS3cret", "ok");
  // An add event carries the new object's password.
  const std::string doc = "<nds><input><add><password>Sup3rS3cret</password></add></input></nds>";
  // The document has no quotes or backslashes, so it can be put into the JSON unescaped, and its
  // size is the length to be logged.
  const std::string body = R"({"xmldoc":")" + doc + R"(","serverDN":"cn=srv,o=org"})";
  struct Case {
    std::string suffix, message, field, oid;
  } cases[] = {
      {"submitEvent", "submit event request", "SubmitEventRequest", "154"},
      {"queueEvent", "queue event request", "QueueEventRequest", "27"},
      {"submitCommand", "submit command ldapRequest", "SubmitCommandRequest", "153"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("POST", kDriverPath + c.suffix, body);
    EXPECT_EQ(a.status, 200) << c.suffix << ": " << a.body;
    // The received body is overwritten with zero bytes at its full length, not merely emptied.
    EXPECT_EQ(a.requestBody, std::string(body.size(), '\0')) << c.suffix;
    // The engine gets the document; the log only its length.
    auto sent = Sent(c.oid);
    ASSERT_EQ(sent.size(), 1u) << c.suffix;
    // Shows that the wipe comes after the send: the engine still got the password.
    EXPECT_NE(sent[0]["texts"].dump().find("Sup3rS3cret"), std::string::npos) << c.suffix;
    auto records = log.WithMessage(c.message);
    ASSERT_EQ(records.size(), 1u) << c.suffix << ": " << log.Text();
    // The default of 0 makes a missing length fail the comparison.
    EXPECT_EQ(records[0][c.field].value("DocLength", size_t{0}), doc.size()) << records[0].dump();
    EXPECT_FALSE(records[0][c.field].contains("Doc")) << records[0].dump();
  }
  // Searches the whole log after all three routes, not just the records looked up above.
  EXPECT_EQ(log.Text().find("Sup3rS3cret"), std::string::npos) << log.Text();
}

TEST_F(CommandsTest, RefusalsAndFailures) {
  // The method is looked at before the session: no cookie, still 400 with no body.
  harness_.UseSession("");
  auto get = harness_.Call("GET", kDriverPath + "submitEvent");
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(get.body, "");
  harness_.SignIn(session_);
  // The time-out is a string where a number is expected, so decoding fails and the answer has no
  // body.
  auto bad = harness_.Call("POST", kDriverPath + "submitCommand", "{\"timeout\":\"1\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "");
  ASSERT_TRUE(Engine({{"action", "fail"},
                      {"object", kDriver},
                      {"oid", kOid + "154"},
                      {"code", 53},
                      {"message", "driver busy"}}));
  auto failed = harness_.Call("POST", kDriverPath + "submitEvent", R"({"xmldoc":"<nds/>"})");
  // The engine's code 53 is answered as status 403, while the body keeps the original code.
  EXPECT_EQ(failed.status, 403);
  EXPECT_EQ(nlohmann::json::parse(failed.body).value("code", 0), 53) << failed.body;
  EXPECT_NE(Log().find("driver busy"), std::string::npos);
  // Of the three calls only the last got as far as an extended request.
  EXPECT_TRUE(Received("extended").size() == 1u);
}

// Each attribute is queried by its own command, class by class in the order of the body. The
// failure of "a2" is reported in that attribute's own error while the call still answers 200 and
// goes on with "b1".
TEST_F(CommandsTest, QueriesOneAttributeAfterAnother) {
  Answer(R"(attr-name="a1")", "<v>11</v>");
  Answer(R"(attr-name="a2")", std::nullopt, 32, "no such object in the application");
  Answer(R"(attr-name="b1")", "<v>21</v>");
  // The fragment is matched against the XML sent, so the quote of b"2 has to be written as the
  // document escapes it.
  Answer(R"(attr-name="b&#34;2")", "");
  auto a = harness_.Call(
      "POST", kDriverPath + "queryValues",
      R"({"timeout":-1,"serverDN":"cn=srv,o=org","associationId":"a&b<c","queryClasses":[)"
      R"({"className":"C1","attrList":["a1","a2"]},{"className":"C2","attrList":["b1","b\"2"]}]})");
  EXPECT_EQ(a.status, 200);
  // The end of each attribute that succeeded: its error object, then the brace that closes the
  // attribute.
  const std::string ok = R"("error":{"code":0,"message":""}})";
  EXPECT_EQ(
      a.body,
      R"({"queryClasses":[{"className":"C1","attrList":[{"attrName":"a1","attrValue":"\u003cv\u003e11\u003c/v\u003e",)" +
          ok +
          R"(,{"attrName":"a2","attrValue":"","error":{"code":32,"message":"no such object in the application"}}]},)"
          R"({"className":"C2","attrList":[{"attrName":"b1","attrValue":"\u003cv\u003e21\u003c/v\u003e",)" +
          ok + R"(,{"attrName":"b\"2","attrValue":"",)" + ok + "]}]}\n");
  // Two classes with two attributes each make four commands, the failed one included.
  auto sent = Sent("153");
  ASSERT_EQ(sent.size(), 4u);
  // The association a&b<c after escaping; unescaped it would break the document.
  const std::string association = "a&amp;b&lt;c";
  const std::vector<std::string> docs = {Doc("C1", association, "a1"), Doc("C1", association, "a2"),
                                         Doc("C2", association, "b1"), Doc("C2", association, "b&#34;2")};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i]["texts"], nlohmann::json({kDriver, kTypedServer, docs[i]})) << i;
    EXPECT_EQ(sent[i]["numbers"], nlohmann::json::array()) << i;
  }
}

// The three attributes cover three outcomes: an answer whose values are masked one by one, one
// that is passed on as it is, and one that is withheld whole.
TEST_F(CommandsTest, QueryAnswersOfSuppressedAttributesAreMasked) {
  Answer("Login Secret",
         R"(<nds><output><instance><attr attr-name="Feldane:Login Secret"><value>s1</value><value>s2</value>)"
         R"(</attr></instance></output></nds>)");
  Answer("Plain", "xx<nds/>");
  Answer("Login Configuration", "secret-text");
  auto a = harness_.Call(
      "POST", kDriverPath + "queryValues",
      R"({"queryClasses":[{"className":"U","attrList":["Feldane:Login Secret","Plain","Feldane:Login Configuration"]}]})");
  EXPECT_EQ(a.status, 200);
  auto body = nlohmann::json::parse(a.body);
  auto attrs = body["queryClasses"][0]["attrList"];
  // Both values are replaced and the markup around them stays, so the client can still see how
  // many there were.
  EXPECT_EQ(attrs[0]["attrValue"],
            R"(<nds><output><instance><attr attr-name="Feldane:Login Secret"><value>Suppressed</value>)"
            R"(<value>Suppressed</value></attr></instance></output></nds>)");
  // This attribute is not suppressed, so its answer comes back unchanged, even with text in front
  // of the root element.
  EXPECT_EQ(attrs[1]["attrValue"], "xx<nds/>");
  // An answer that cannot be masked is withheld, and its record leaves it out.
  EXPECT_EQ(attrs[2]["attrValue"], "Suppressed");
  EXPECT_NE(Log().find("could not be masked"), std::string::npos);
  EXPECT_EQ(Log().find("secret-text"), std::string::npos);
}

// Attribute names have to be compared without regard to case, both for deciding that an answer
// needs masking and for finding the values in it. Otherwise a client could read "Velkor-Hidden" by
// asking for "VELKOR-HIDDEN".
TEST_F(CommandsTest, SuppressedAttributesAreMaskedUnderAnySpelling) {
  // The client asks in its own spelling, and the engine answers in the schema's.
  Answer("feldane:LOGIN secret",
         R"(<nds><output><instance><attr attr-name="Feldane:Login Secret"><value>s1</value>)"
         R"(</attr></instance></output></nds>)");
  Answer("VELKOR-HIDDEN", R"(<nds><output><instance><attr attr-name="Velkor-Hidden"><value>h1</value>)"
                          R"(</attr></instance></output></nds>)");
  auto a = harness_.Call(
      "POST", kDriverPath + "queryValues",
      R"({"queryClasses":[{"className":"U","attrList":["feldane:LOGIN secret","VELKOR-HIDDEN"]}]})");
  EXPECT_EQ(a.status, 200);
  auto attrs = nlohmann::json::parse(a.body)["queryClasses"][0]["attrList"];
  ASSERT_EQ(attrs.size(), 2u) << a.body;
  EXPECT_EQ(attrs[0]["attrValue"],
            R"(<nds><output><instance><attr attr-name="Feldane:Login Secret"><value>Suppressed</value>)"
            R"(</attr></instance></output></nds>)");
  EXPECT_EQ(attrs[1]["attrValue"],
            R"(<nds><output><instance><attr attr-name="Velkor-Hidden"><value>Suppressed</value>)"
            R"(</attr></instance></output></nds>)");
}

// Empty lists are answered as null, not as []: no classes give a null "queryClasses", and a class
// without attributes keeps its name with a null "attrList". Neither sends a command, and a body
// that is not an object is refused with 400.
TEST_F(CommandsTest, EmptyQueries) {
  auto none = harness_.Call("POST", kDriverPath + "queryValues", R"({"queryClasses":[]})");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"queryClasses\":null}\n");
  auto bare = harness_.Call("POST", kDriverPath + "queryValues", R"({"queryClasses":[{"className":"C"}]})");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, "{\"queryClasses\":[{\"className\":\"C\",\"attrList\":null}]}\n");
  EXPECT_TRUE(Sent("153").empty());
  auto bad = harness_.Call("POST", kDriverPath + "queryValues", "[1]");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "");
}

TEST_F(CommandsTest, SessionsWithoutSupervisorSendNothing) {
  // Entry rights of 0 give the user nothing on the driver; the value 16 set further down includes
  // Supervisor.
  ASSERT_TRUE(Engine(
      {{"action", "rights"}, {"trustee", kUser}, {"dn", kDriver}, {"rights", {{"[Entry Rights]", 0}}}}));
  harness_.SignIn(MakeSession(false));
  auto command = harness_.Call("POST", kDriverPath + "submitCommand", R"({"xmldoc":"<nds/>"})");
  EXPECT_EQ(command.status, 403);
  auto query = harness_.Call("POST", kDriverPath + "queryValues",
                             R"({"queryClasses":[{"className":"C","attrList":["a"]}]})");
  EXPECT_EQ(query.status, 403);
  // Value queries go out as commands under the same OID, so this one check covers both calls.
  EXPECT_TRUE(Sent("153").empty());
  // With the right the same requests go through.
  ASSERT_TRUE(Engine(
      {{"action", "rights"}, {"trustee", kUser}, {"dn", kDriver}, {"rights", {{"[Entry Rights]", 16}}}}));
  EXPECT_EQ(harness_.Call("POST", kDriverPath + "submitCommand", R"({"xmldoc":"<nds/>"})").status, 200);
  // One request in total: the command sent after the right was given.
  EXPECT_EQ(Sent("153").size(), 1u);
}

}  // namespace
}  // namespace quellis::trell_extensions
