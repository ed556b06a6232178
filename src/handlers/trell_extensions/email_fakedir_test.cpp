// The notification collection, its templates and the SMTP settings against the fake directory server,
// and the mail server login test against the SMTP peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "handlers/trell_extensions/email.hpp"
#include "handlers/trell_extensions/tables.hpp"
#include "handlers/trell_extensions/trell_testing.hpp"
#include "ldapclient/update.hpp"
#include "peers/smtp_peer.hpp"

namespace quellis::trell_extensions {
namespace {

// Drives the template, SMTP settings and login test routes through the HTTP harness and judges
// them by the answer, by the tree left in the fake directory and by the requests that directory
// recorded. EmailTest seeds "cn=Security" and the collection's class before each test and deletes
// the entries afterwards. The derived fixture adds one SMTP peer for its whole suite, reset before
// each test. Request counts are meaningful only from the last ClearRequests on, so a test clears
// the record before the call it wants to count.
const std::string kC = "cn=Default Notification Collection,cn=Security";
const std::string kBase = "/TrellAPI/v1/fakedir-tree/";
// The handler compares the DN exactly, so this spelling is the one it accepts; the refusal test
// below sends other spellings of it.
const std::string kTemplatesBody = R"({"objectDN":"cn=Default Notification Collection,cn=Security"})";

// Builds the expected error body for a byte-for-byte comparison: nlohmann sorts object keys, so
// "code" comes before "message", and the answer ends in a newline. CodeBody(80, "x") gives
// {"code":80,"message":"x"} and the newline.
std::string CodeBody(int code, const std::string& message) {
  return nlohmann::json{{"code", code}, {"message", message}}.dump() + "\n";
}

class EmailTest : public testing::TrellFakeTest {
 protected:
  void SetUp() override {
    TrellFakeTest::SetUp();
    // Only the parent is put in place. The collection itself stays missing, so that each test
    // decides whether the handler has to create it.
    ASSERT_TRUE(
        fake_->PutEntry("cn=Security", {{"objectClass", {"top", "container"}}, {"cn", {"Security"}}}));
    AddCollectionClass();
  }
  void TearDown() override {
    // Children go before their parent, since LDAP deletes leaf entries only: the four templates,
    // the collection, then "cn=Security". Results are dropped because a test may have removed an
    // entry or never created it. The last name is spelled as a std::string because the braced list
    // needs a single element type.
    for (const std::string& dn :
         {"cn=Password Expiration Notification," + kC, "cn=Password Reset Fail," + kC,
          "cn=Password Set Fail," + kC, "cn=Password Sync Fail," + kC, kC, std::string("cn=Security")}) {
      (void)fake_->DeleteEntry(dn);
    }
    TrellFakeTest::TearDown();
  }
  // The class in cn=schema and in the tree's object-class cache, as a first login fills it.
  void AddCollectionClass() {
    // The result is dropped: TearDown leaves the schema alone, so a later test may find this value
    // already there, and that must not fail its set-up.
    auto modify = ldapclient::NewModifyRequest("cn=schema", {});
    modify.Add("objectClasses",
               {"( 2.16.840.1.113719.1.8.6.1.1 NAME 'notfTemplateCollection' SUP top STRUCTURAL "
                "MAY ( notfSMTPEmailHost $ notfSMTPEmailFrom ) )"});
    (void)conn_->Modify(modify);
    // Runs after the modify, so that the cache is filled from a schema that already holds the
    // class.
    schemacache::InitializeObjectClassesSchema(std::string(testing::kTree), conn_);
    // Forgets the set-up traffic; otherwise the modify above would show up in a test's own counts.
    ASSERT_TRUE(fake_->ClearRequests());
  }
  // Reads the whole tree as an object keyed by DN. A failed read is recorded with EXPECT, as
  // ASSERT cannot be used in a function that returns a value, and gives an empty object, so
  // callers then see every entry as missing.
  nlohmann::json Tree() {
    auto tree = fake_->Tree();
    EXPECT_TRUE(tree) << tree.error();
    return tree ? *tree : nlohmann::json::object();
  }
  // Fetches the tree anew on each call, and the DN must match the stored key exactly.
  bool Exists(const std::string& dn) { return Tree().contains(dn); }
  // Puts the collection directly, without its templates. The settings test calls this once per
  // case on the same DN and relies on the new attributes taking the place of the old ones.
  void PutCollection(testpeers::Attributes extra = {}) {
    testpeers::Attributes attrs{{"objectClass", {"top", "notfTemplateCollection"}}};
    attrs.insert(attrs.end(), extra.begin(), extra.end());
    ASSERT_TRUE(fake_->PutEntry(kC, attrs));
  }
  // Names of the default templates present in the directory, in the map's order. An entry whose
  // name is not in the default map is not reported.
  std::vector<std::string> Templates() {
    std::vector<std::string> out;
    for (const auto& [name, doc] : DefaultEmailTemplatesMap()) {
      if (Exists("cn=" + name + "," + kC)) out.push_back(name);
    }
    return out;
  }
};

TEST_F(EmailTest, TemplatesCreateTheCollectionAndFourTemplatesOnceAndAnswerWithoutContentType) {
  auto a = harness_.Call("POST", kBase + "emailTemplates", kTemplatesBody);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.Header("Content-Type"), "");
  auto tree = Tree();
  ASSERT_TRUE(tree.contains(kC)) << tree.dump();
  EXPECT_EQ(tree[kC]["objectClass"], nlohmann::json({"notfTemplateCollection"}));
  // The order and text of both values are part of the check, since the arrays are compared whole.
  EXPECT_EQ(tree[kC]["ACL"], nlohmann::json({"1#subtree#[Public]#[Entry Rights]",
                                             "3#subtree#[Public]#[All Attributes Rights]"}));
  const std::string sync = "cn=Password Sync Fail," + kC;
  ASSERT_TRUE(tree.contains(sync));
  EXPECT_EQ(tree[sync]["objectClass"], nlohmann::json({"notfMergeTemplate"}));
  EXPECT_EQ(tree[sync]["notfMergeTemplateSubject"],
            nlohmann::json({"Notice of Password Synchronization Failure"}));
  // The expected document comes from the map the handler's defaults are kept in, so this shows
  // that the text is stored unchanged, not that the text is right.
  EXPECT_EQ(tree[sync]["notfMergeTemplateData"],
            nlohmann::json({DefaultEmailTemplatesMap().at("Password Sync Fail")}));
  EXPECT_EQ(Templates().size(), 4u);
  // One add for the collection and four for its templates.
  EXPECT_EQ(Received("add").size(), 5u);

  // Again: the four adds find their templates and change nothing.
  ASSERT_TRUE(fake_->ClearRequests());
  auto again = harness_.Call("POST", kBase + "emailTemplates", kTemplatesBody);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "");
  // The collection is found and not added again, but each template add is still sent; one that
  // already exists counts as success.
  EXPECT_EQ(Received("add").size(), 4u);
}

TEST_F(EmailTest, AMissingTemplateIsAddedWithoutLookingForTheClass) {
  PutCollection();
  ASSERT_TRUE(harness_.Call("POST", kBase + "emailTemplates", kTemplatesBody).status == 200);
  // One template is taken away while the collection stays, which is the state a partly failed
  // creation leaves behind.
  ASSERT_TRUE(fake_->DeleteEntry("cn=Password Set Fail," + kC));
  // The class cache is empty now: a lookup would refuse.
  schemacache::ResetEngineSchemaForTest();
  ASSERT_TRUE(fake_->ClearRequests());
  auto a = harness_.Call("POST", kBase + "emailTemplates", kTemplatesBody);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Templates().size(), 4u);
  // Four adds although one template was missing: the handler tries them all instead of searching
  // for the gap.
  EXPECT_EQ(Received("add").size(), 4u);
}

// Refusals come in two stages: the table's requests fail on the body or method alone, while the
// later ones fail on the state of the directory and the class cache.
TEST_F(EmailTest, TemplateRequestsThatAreRefused) {
  struct Case {
    std::string name;
    std::string method, body;
    int status;
    std::string answer;
  } cases[] = {
      {"path form", "POST", R"({"objectDN":"cn=Security/cn=Default Notification Collection"})", 400,
       CodeBody(80, "invalid container name")},
      {"letter case", "POST", R"({"objectDN":"cn=default notification collection,cn=security"})", 400,
       CodeBody(80, "invalid container name")},
      {"unknown key", "POST", R"({"objectDN":"cn=Default Notification Collection,cn=Security","x":1})", 400,
       ""},
      {"method", "GET", "", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = harness_.Call(c.method, kBase + "emailTemplates", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  // Neither adds nor searches were recorded, so these four requests were refused before the
  // directory was asked anything.
  EXPECT_TRUE(Received("add").empty());
  EXPECT_TRUE(Received("search").empty());

  // The collection does not exist yet, so the class is needed now, and the emptied cache no longer
  // knows it.
  schemacache::ResetEngineSchemaForTest();
  auto noClass = harness_.Call("POST", kBase + "emailTemplates", kTemplatesBody);
  EXPECT_EQ(noClass.status, 400);
  EXPECT_EQ(noClass.body, CodeBody(80, "default template collection class not defined"));
  EXPECT_TRUE(Received("add").empty());

  // The class cache is still empty here, yet the answer names the container: the parent is checked
  // before the class.
  ASSERT_TRUE(fake_->DeleteEntry("cn=Security"));
  auto noSecurity = harness_.Call("POST", kBase + "emailTemplates", kTemplatesBody);
  EXPECT_EQ(noSecurity.status, 404);
  EXPECT_EQ(noSecurity.body, CodeBody(32, "the default security container was not found"));
}

TEST_F(EmailTest, ARefusedTemplateStopsTheRest) {
  // Templates go in name order: the expiry notice, then the reset failure (refused here).
  ASSERT_TRUE(fake_->Script(testpeers::Rule()
                                .Op("add")
                                .Dn("cn=Password Reset Fail," + kC)
                                .Then(testpeers::Reply::Result(50, "", "no"))));
  auto a = harness_.Call("POST", kBase + "emailTemplates", kTemplatesBody);
  // The directory's result 50 becomes status 403 and stays visible as the code in the body.
  EXPECT_EQ(a.status, 403);
  EXPECT_NE(a.body.find("\"code\":50"), std::string::npos) << a.body;
  // The notice added before the failure is kept, as nothing is rolled back, and the two templates
  // after the refused one are not tried.
  EXPECT_EQ(Templates(), (std::vector<std::string>{"Password Expiration Notification"}));
}

TEST_F(EmailTest, ServerOptionsAreReadFromTheCollection) {
  // No collection exists at this point, and that is no error: the answer is 200 with empty
  // strings, 0 and false. The text is compared whole, which also fixes the order of the fields.
  auto none = harness_.Call("GET", kBase + "emailServerOptions");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body,
            R"({"hostName":"","fromAddress":"","emailUserName":"","emailTimeout":0,"useTLS":false})"
            "\n");
  EXPECT_EQ(none.Header("Content-Type"), "");
  struct Case {
    std::string useTLS, timeout;
    bool tls;
    int seconds;
  } cases[] = {
      {"TRUE", "x", true, 0}, {"yes", "45", false, 45}, {"true ", "", false, 0}, {"tRuE", "-3", true, -3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.useTLS + "/" + c.timeout);
    PutCollection({{"notfSMTPEmailHost", {"mail:25"}},
                   {"notfSMTPEmailFrom", {"a@b"}},
                   {"notfSMTPEmailUserName", {"u"}},
                   {"notfSMTPTimeout", {c.timeout}},
                   {"notfSMTPUseTLS", {c.useTLS}}});
    auto a = harness_.Call("GET", kBase + "emailServerOptions");
    EXPECT_EQ(a.status, 200);
    // Parsing with exceptions off turns a malformed body into a failed comparison instead of a
    // throw. The comparison here does not depend on field order.
    EXPECT_EQ(nlohmann::json::parse(a.body, nullptr, false), nlohmann::json({{"hostName", "mail:25"},
                                                                             {"fromAddress", "a@b"},
                                                                             {"emailUserName", "u"},
                                                                             {"emailTimeout", c.seconds},
                                                                             {"useTLS", c.tls}}));
  }
}

TEST_F(EmailTest, AChangeCreatesTheCollectionAndNeverStoresThePassword) {
  // The collection is missing at first, so this one call has to create it with its templates
  // before it can modify it.
  auto a = harness_.Call("PATCH", kBase + "emailServerOptions",
                         R"([{"op":"replace","path":"notfSMTPEmailHost","value":"h:25"},)"
                         R"({"op":"replace","path":"emailPassword","value":"s3cret"}])");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  auto modifies = Received("modify");
  ASSERT_EQ(modifies.size(), 1u);
  EXPECT_EQ(modifies[0].json["dn"], kC);
  // Operation 2 is LDAP's replace. The password element leaves no trace in the list, not even an
  // empty change.
  EXPECT_EQ(modifies[0].json["changes"],
            nlohmann::json::parse(R"([{"operation":2,"type":"notfSMTPEmailHost","values":["h:25"]}])"));
  EXPECT_EQ(Tree()[kC]["notfSMTPEmailHost"], nlohmann::json({"h:25"}));
  EXPECT_EQ(Templates().size(), 4u);

  // Only the password: the collection exists, the modify carries no change.
  ASSERT_TRUE(fake_->ClearRequests());
  auto only = harness_.Call("PATCH", kBase + "emailServerOptions",
                            R"([{"op":"replace","path":"emailPassword","value":"s3cret"}])");
  EXPECT_EQ(only.status, 204);
  modifies = Received("modify");
  ASSERT_EQ(modifies.size(), 1u);
  // An empty modify is still sent and succeeds, so a change of the password alone answers 204 like
  // the others.
  EXPECT_EQ(modifies[0].json["changes"], nlohmann::json::array());

  // Refused before any change.
  ASSERT_TRUE(fake_->ClearRequests());
  auto add = harness_.Call("PATCH", kBase + "emailServerOptions",
                           R"([{"op":"Add","path":"notfSMTPEmailFrom","value":"x@y"}])");
  EXPECT_EQ(add.status, 400);
  EXPECT_EQ(add.body, CodeBody(80, "operation is not valid"));
  auto badKey = harness_.Call("PATCH", kBase + "emailServerOptions",
                              R"([{"op":"replace","path":"emailPassword","value":"s3cret","x":1}])");
  EXPECT_EQ(badKey.status, 400);
  EXPECT_EQ(badKey.body, "");
  // Covers both refusals: the unsupported operation and the unknown key.
  EXPECT_TRUE(Received("modify").empty());

  auto all = fake_->Requests();
  ASSERT_TRUE(all);
  for (const auto& r : *all) EXPECT_EQ(r.raw.find("s3cret"), std::string::npos);
  // The request with the unknown key was logged as a decode error. The next check proves that the
  // record was written, so this search has something to find if the password slipped in.
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
  EXPECT_NE(Log().find("Request Decode Error : "), std::string::npos);
}

// The login test, against the SMTP peer, whose test CA is the platform's trust here.
class EmailServerTestTest : public EmailTest {
 protected:
  // Hides the base suite's function of the same name, so that one has to be called by hand. The
  // peer is held by a raw pointer owned by the suite and deleted in TearDownTestSuite; when it
  // fails to start, the pointer stays null and each SetUp stops on it.
  static void SetUpTestSuite() {
    EmailTest::SetUpTestSuite();
    auto peer = testpeers::SmtpPeer::Start();
    ASSERT_TRUE(peer) << peer.error();
    smtp_ = peer->release();
    ::setenv("SSL_CERT_FILE", smtp_->CaFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    // Deleted once for the suite, before the base suite's own tear-down, in the reverse order of
    // the set-up.
    delete smtp_;
    smtp_ = nullptr;
    EmailTest::TearDownTestSuite();
  }
  void SetUp() override {
    EmailTest::SetUp();
    ASSERT_NE(smtp_, nullptr);
    ASSERT_TRUE(smtp_->Reset());
    // The login test needs a right on the host attribute. The value 6 lets it through; the refusal
    // test below sets 2 and expects 403.
    ASSERT_TRUE(Engine({{"action", "rights"},
                        {"trustee", std::string(testing::kUser)},
                        {"dn", kC},
                        {"rights", {{"notfSMTPEmailHost", 6}}}}));
  }
  // Both arguments are pasted into the JSON unescaped, so `extra` has to begin with a comma, as in
  // ,"useTLS":true, and `host` must hold no quote.
  testsupport::Answer Test(const std::string& host, const std::string& extra = "") {
    return harness_.Call(
        "POST", kBase + "testEmailServerOptions",
        R"({"hostName":")" + host + R"(","emailUserName":"u","emailPassword":"p")" + extra + "}");
  }
  std::vector<std::string> Commands() {
    auto c = smtp_->Commands();
    EXPECT_TRUE(c) << c.error();
    return c ? *c : std::vector<std::string>{};
  }
  // A failed read gives -1, which no real count can equal.
  int Connections() {
    auto n = smtp_->Connections();
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  }
  inline static testpeers::SmtpPeer* smtp_ = nullptr;
};

// The two prefixes tell the stages apart: kA for connecting, including TLS and timeouts, kB for
// the login that follows. The doubled colon in kB is part of the expected answer.
const std::string kA = "When connecting to the email host, the following error was returned: ";
const std::string kB = "When authenticating with the email host, the following error was returned: : ";

TEST_F(EmailServerTestTest, ALoginIsTestedWithoutMailAndEachFailureHasItsAnswer) {
  const std::string local = smtp_->Address();
  // The TLS cases use the name instead of the peer's address, because the certificate is checked
  // against the host the client asked for.
  const std::string named = "localhost:" + std::to_string(smtp_->Port());
  struct Case {
    std::string name;
    nlohmann::json peer;
    std::string host, extra;
    int status, code;
    std::string message;  // the start of the message ("" for no body)
    // An empty list means that the commands are not checked, not that none were sent. After
    // STARTTLS the client must greet again, hence the second EHLO; with a certificate for another
    // host the dialogue ends at STARTTLS, before the user name or password is sent.
    std::vector<std::string> commands;
  } cases[] = {
      {"accepted", {}, local, "", 200, 0, "", {"EHLO localhost", "AUTH LOGIN", "dQ==", "cA=="}},
      {"refused", {{"password", "x"}}, local, "", 401, 48, kB + "535 ", {}},
      {"other challenge",
       {{"challenges", {"Login:", "Password:"}}},
       local,
       "",
       401,
       48,
       kB + "unexpected server challenge: login",
       {}},
      {"STARTTLS",
       {{"starttls", true}},
       named,
       R"(,"useTLS":true)",
       200,
       0,
       "",
       {"EHLO localhost", "STARTTLS", "EHLO localhost", "AUTH LOGIN", "dQ==", "cA=="}},
      {"other host",
       {{"starttls", true}, {"cert", "otherhost"}},
       named,
       R"(,"useTLS":true)",
       400,
       80,
       kA,
       {"EHLO localhost", "STARTTLS"}},
      {"silent", {{"silent", true}}, local, R"(,"emailTimeout":1)", 500, 200, kA + "i/o timeout", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes the settings and commands of the previous case, so that {} means the peer's default
    // behaviour.
    ASSERT_TRUE(smtp_->Reset());
    ASSERT_TRUE(smtp_->Configure(c.peer));
    auto a = Test(c.host, c.extra);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("Content-Type"), "");
    if (c.code == 0) {
      EXPECT_EQ(a.body, "");
    } else {
      auto body = nlohmann::json::parse(a.body, nullptr, false);
      EXPECT_EQ(body.value("code", -1), c.code) << a.body;
      // Only the start is compared, since the rest of a message can come from the peer or the
      // system.
      EXPECT_TRUE(body.value("message", "").starts_with(c.message)) << a.body;
    }
    if (!c.commands.empty()) {
      EXPECT_EQ(Commands(), c.commands);
    }
  }
  // The password is searched for with its quotes, because the bare letter would turn up in
  // ordinary log text.
  EXPECT_EQ(Log().find("\"p\""), std::string::npos);
}

TEST_F(EmailServerTestTest, RefusalsBeforeAnyConnection) {
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  } cases[] = {
      {"no port", R"({"hostName":"127.0.0.1"})", 400,
       CodeBody(80, "address 127.0.0.1: missing port in address")},
      {"unknown key", R"({"hostName":"127.0.0.1:25","x":1})", 400, ""},
  };
  // Counts are compared with an earlier reading instead of zero, so the test does not depend on
  // what the peer's counter starts from.
  const int dialled = Connections();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = harness_.Call("POST", kBase + "testEmailServerOptions", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_EQ(Connections(), dialled);
  // A user who may not change the mail server may not probe one.
  ASSERT_TRUE(Engine({{"action", "rights"},
                      {"trustee", std::string(testing::kUser)},
                      {"dn", kC},
                      {"rights", {{"notfSMTPEmailHost", 2}}}}));
  // Read again after the rights change, so that the refusal is measured on its own. The request is
  // otherwise one that would be accepted, which leaves the missing right as the reason for 403.
  const int before = Connections();
  auto refused = Test(smtp_->Address());
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("\"code\":50"), std::string::npos) << refused.body;
  EXPECT_EQ(Connections(), before);
}

TEST_F(EmailServerTestTest, NothingListeningIsAConnectionFailure) {
  // The peer's control port speaks no SMTP; a released port has nobody at all.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes the kernel choose a free one on the loopback address, and getsockname
  // then tells which. The socket never listens and is closed before the call, so the connection is
  // refused at once.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  auto answer = Test("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  EXPECT_EQ(answer.status, 500);
  auto body = nlohmann::json::parse(answer.body, nullptr, false);
  // The code in the body is 200 although the HTTP status is 500; the silent peer above gets the
  // same pair.
  EXPECT_EQ(body.value("code", -1), 200);
  EXPECT_TRUE(body.value("message", "").starts_with(kA + "dial tcp 127.0.0.1:")) << answer.body;
}

}  // namespace
}  // namespace quellis::trell_extensions
