// Job discovery and creation against the fake directory server's engine model: the driver
// cn=Drv,cn=Set,o=system, its set put here on the servers cn=srv and cn=srv2 of o=system.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "handlers/trell_extensions/trell_testing.hpp"
#include "support/xml_faults.hpp"

namespace quellis::trell_extensions {
namespace {

using testing::Typed;

// The driver's DN is the set's DN with one part in front, and must stay so: for a driver,
// discovery reads the server list from the entry that GetParentDN names, which is the entry PutSet
// writes.
const std::string kDriver = "cn=Drv,cn=Set,o=system";
const std::string kSet = "cn=Set,o=system";
const std::string kS1 = "cn=srv,o=system";
const std::string kS2 = "cn=srv2,o=system";
const std::string kBase = "/TrellAPI/v1/fakedir-tree/";
// Sent appends the last part: "158" selects the discover requests, "124" the chunk requests.
const std::string kOid = "2.16.840.1.113719.1.14.100.";
// The line feed belongs to the expected text, since DiscoveredJobTemplates puts one between the
// declaration and a template that does not already start with the declaration.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// One template: its type, class and containment; `extra` goes inside the job definition.
std::string Template(const std::string& type, const std::string& javaClass, const std::string& containment,
                     const std::string& extra = "") {
  // Nothing is escaped here and no white space stands between the elements. Arguments therefore go
  // in as raw markup or raw bytes, which the entity and UTF-8 tests rely on, and the indentation
  // in the answer can come only from the writer.
  return R"(<job-aggregation><job-definition type=")" + type + R"("><java-class>)" + javaClass +
         "</java-class><containment>" + containment + "</containment>" + extra +
         "</job-definition></job-aggregation>";
}
// The same template as discovery answers it.
std::string Listed(const std::string& type, const std::string& javaClass, const std::string& containment,
                   const std::string& extra = "") {
  // `extra` goes in as it stands between two finished lines, so the caller must give it its own
  // two tabs and closing line feed, as in "\t\t<description>ab</description>\n".
  return kDeclaration + "<job-aggregation>\n\t<job-definition type=\"" + type + "\">\n\t\t<java-class>" +
         javaClass + "</java-class>\n\t\t<containment>" + containment + "</containment>\n" + extra +
         "\t</job-definition>\n</job-aggregation>\n";
}

class JobsDiscoverTest : public testing::TrellFakeTest {
 protected:
  void SetUp() override {
    TrellFakeTest::SetUp();
    ASSERT_TRUE(Engine({{"action", "job_tree"}}));
    PutSet({kS1, kS2});
    // Comes last, so that a test counts only the requests that it causes itself.
    ASSERT_TRUE(fake_->ClearRequests());
  }
  // An empty list leaves Velkor-ServerList out of the entry altogether; the handler then has no
  // server to ask and answers a null list. The function returns void because ASSERT_TRUE needs
  // that, and a failed assertion leaves only this function, not the calling test.
  static void PutSet(const std::vector<std::string>& servers) {
    testpeers::Attributes attributes = {{"objectClass", {"top", "Velkor-DriverSet"}}, {"cn", {"Set"}}};
    if (!servers.empty()) attributes.push_back({"Velkor-ServerList", servers});
    ASSERT_TRUE(fake_->PutEntry(kSet, attributes));
  }
  // What .158 answers on `server` for `container`: the text under a handle of the server's own.
  // What .158 answers on `server` for `container`: the text (followed by `blanks` spaces) under a handle
  // of the server's own.
  static void Offer(const std::string& server, const std::string& text,
                    const std::string& container = kDriver, int failChunk = 0, size_t blanks = 0) {
    // Separate handles keep the texts of the two servers apart. A second offer for the same server
    // uses the same handle again, whatever its container.
    const int handle = server == kS1 ? 11 : 12;
    // The text travels as hex because a JSON string cannot carry bytes that are not UTF-8, and
    // some cases offer such bytes on purpose.
    ASSERT_TRUE(Engine({{"action", "text"},
                        {"handle", handle},
                        {"hex", ToHex(text)},
                        {"fill", " "},
                        {"count", blanks},
                        {"fail_chunk", failChunk}}));
    // The second number is the size the handler is told to fetch, so it has to count the blanks as
    // well as the text. The server is given in its typed form, the form in which the discover
    // request names it.
    ASSERT_TRUE(Engine({{"action", "job_discover"},
                        {"container", container},
                        {"server", Typed(server)},
                        {"numbers", {handle, static_cast<int64_t>(text.size() + blanks)}}}));
  }
  // The loop variable is unsigned so that bytes from 0x80 up give an index within the digits: 0xc3
  // becomes "c3", where a negative char would index before the array.
  static std::string ToHex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
  // A record without "engine" still adds an empty object, so the size of the result is the number
  // of requests received.
  std::vector<nlohmann::json> Sent(const std::string& suffix) {
    std::vector<nlohmann::json> out;
    for (auto& r : Received(kOid + suffix)) out.push_back(r.json.value("engine", nlohmann::json::object()));
    return out;
  }
  // Takes the body as raw text, so that a test can also send keys the handler does not accept.
  testsupport::Answer Discover(const std::string& body) {
    return harness_.Call("POST", kBase + "discoverJobs", body);
  }
  static std::string Jobs(const std::vector<std::string>& templates) {
    std::string out = "<jobs>";
    for (const auto& t : templates) out += t;
    return out + "</jobs>";
  }
};

TEST_F(JobsDiscoverTest, EachServerIsAskedAndEachTemplateListedOnce) {
  // Asked for a driver, the first server yields two templates: com.a.Job and the script. The
  // containment of com.b.Job names the driver set, so it is passed over.
  Offer(kS1, Jobs({Template("java", "com.a.Job", "Velkor-Driver"), Template("script", "x", "velkor-driver"),
                   Template("java", "com.b.Job", "Velkor-DriverSet")}));
  // One list serves all replies, and a java class is compared with its case folded: COM.A.JOB
  // becomes com.a.job, which the first server already gave. A script template has no such key, so
  // the same script is listed twice and the answer holds three templates.
  Offer(kS2,
        Jobs({Template("JAVA", "COM.A.JOB", "Velkor-Driver"), Template("script", "x", "velkor-driver")}));
  auto a = Discover(R"({"containerDN":")" + kDriver + R"("})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(
      nlohmann::json::parse(a.body),
      nlohmann::json({{"jobsList",
                       {Listed("java", "com.a.Job", "Velkor-Driver"), Listed("script", "x", "velkor-driver"),
                        Listed("script", "x", "velkor-driver")}}}));
  EXPECT_TRUE(
      a.body.starts_with(R"({"jobsList":["\u003c?xml version=\"1.0\" encoding=\"UTF-8\"?\u003e\n)"
                         R"(\u003cjob-aggregation\u003e\n\t\u003cjob-definition type=\"java\"\u003e)"))
      << a.body;
  auto asked = Sent("158");
  // Asserted rather than expected, since the lines below index both elements.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["texts"], nlohmann::json({kDriver, Typed(kS1)}));
  EXPECT_EQ(asked[1]["texts"], nlohmann::json({kDriver, Typed(kS2)}));
  EXPECT_EQ(asked[0]["numbers"], nlohmann::json({0, 0}));

  // The set as container takes the set's templates.
  Offer(kS1,
        Jobs({Template("java", "com.a.Job", "Velkor-Driver"),
              Template("java", "com.b.Job", "VELKOR-DRIVERSET")}),
        kSet);
  // An empty reply holds no "<" and so offers no template; it is not an error like XML that does
  // not read.
  Offer(kS2, "", kSet);
  auto set = Discover(R"({"containerDN":")" + kSet + R"("})");
  ASSERT_EQ(set.status, 200) << set.body;
  // Containment is compared without regard to case but answered with the case it was offered in.
  EXPECT_EQ(nlohmann::json::parse(set.body),
            nlohmann::json({{"jobsList", {Listed("java", "com.b.Job", "VELKOR-DRIVERSET")}}}));
}

TEST_F(JobsDiscoverTest, RepliesAreCleanedAndFetchedInChunks) {
  struct Case {
    std::string name;
    std::string reply;  // of the first server; the second offers nothing
    int failChunk;
    size_t blanks;  // spaces after the reply
    std::vector<std::string> listed;
    // Left empty, the chunk requests of that case are not compared.
    std::vector<int64_t> amounts;  // of the chunk requests
  };
  const std::string one = Template("java", "com.a.Job", "Velkor-Driver");
  // Pads the reply to 64513 octets, one more than the first chunk asks for, so that a second
  // request for a single octet must follow.
  const size_t toChunk = 64513 - Jobs({one}).size();
  // The second case announces 64513 + 64512 = 129025 octets, which would take three chunks. The
  // second fails, so the third is not requested; the template lies wholly in the first, and only
  // blanks are lost. In the control byte case the tab must survive, as it parts the element name
  // from its attribute. In the UTF-8 case \xff, the encoded surrogate \xed\xa0\x80 and the cut-off
  // \xe2\x82 go, while \xc3\xa9 stays.
  const std::vector<Case> cases = {
      {"64513 octets", Jobs({one}), 0, toChunk, {Listed("java", "com.a.Job", "Velkor-Driver")}, {64512, 1}},
      {"a failed chunk keeps what arrived",
       Jobs({one}),
       2,
       toChunk + 64512,
       {Listed("java", "com.a.Job", "Velkor-Driver")},
       {64512, 64512}},
      {"control bytes and carriage returns go, tabs and line feeds stay",
       "\x01\x02<jobs>\r<job-aggregation><job-definition\ttype=\"java\"\n><java-class>com.\x03\x1f"
       "a</java-class><containment>Velkor-Driver</containment><description>a\rb</description>"
       "</job-definition></job-aggregation></jobs>",
       0,
       0,
       {Listed("java", "com.a", "Velkor-Driver", "\t\t<description>ab</description>\n")},
       {}},
      {"invalid UTF-8 is dropped",
       "<jobs>" + Template("java", "c\xff\xc3\xa9\xed\xa0\x80\xe2\x82", "Velkor-Driver") + "</jobs>",
       0,
       0,
       {Listed("java", "c\xc3\xa9", "Velkor-Driver")},
       {}},
      {"text before the XML",
       "garbage <jobs>" + one + "</jobs>",
       0,
       0,
       {Listed("java", "com.a.Job", "Velkor-Driver")},
       {}},
      {"templates anywhere below",
       "<x><y><jobs>" + one + "</jobs></y><job-aggregation/></x>",
       0,
       0,
       {Listed("java", "com.a.Job", "Velkor-Driver")},
       {}},
      {"no XML", "no templates", 0, 0, {}, {}},
      {"no containment", "<jobs><job-aggregation><job-definition/></job-aggregation></jobs>", 0, 0, {}, {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    Offer(kS1, c.reply, kDriver, c.failChunk, c.blanks);
    // Runs after Offer and before Discover, so that the chunk amounts read below belong to this
    // case alone.
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = Discover(R"({"containerDN":")" + kDriver + R"("})");
    ASSERT_EQ(a.status, 200) << a.body;
    // A default-constructed json is null, which is what the handler writes for no templates
    // instead of an empty array.
    EXPECT_EQ(nlohmann::json::parse(a.body)["jobsList"],
              c.listed.empty() ? nlohmann::json() : nlohmann::json(c.listed));
    if (!c.amounts.empty()) {
      std::vector<int64_t> amounts;
      for (const auto& chunk : Sent("124")) amounts.push_back(chunk["numbers"][1].get<int64_t>());
      EXPECT_EQ(amounts, c.amounts);
    }
  }
}

// A reply whose XML does not read is an error naming its server, never a list without that server's
// templates; the other server's templates are not answered either.
TEST_F(JobsDiscoverTest, AReplyThatDoesNotReadIsAnError) {
  const std::string one = Template("java", "com.a.Job", "Velkor-Driver");
  // XML itself defines only five named entities and nbsp is not among them, so without a
  // declaration this template does not read.
  const std::string two = Template("script", "x", "Velkor-Driver", "<description>&nbsp;</description>");
  struct Case {
    std::string name, reply, fault;
  } cases[] = {
      {"one template among others that does not read", Jobs({one, two}), "Undefined entity reference"},
      {"XML that breaks off", "<jobs>" + one, "Start-end tags mismatch"},
      {"a reference the reader would change", "<jobs>" + one + "&y;</jobs>", "Undefined entity reference"},
      {"elements nested past the limit",
       Jobs({Template("java", "com.b.Job", "Velkor-Driver", testsupport::DeeplyNested(300))}),
       "Elements nested deeper than 256 levels"},
  };
  // The first server's reply is good in every case, so the error must carry index 1 and name kS2.
  // The whole body is compared, which shows that com.c.Job is not answered beside the error. The
  // reader's wording is part of that comparison.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    Offer(kS1, Jobs({Template("java", "com.c.Job", "Velkor-Driver")}));
    Offer(kS2, c.reply);
    auto a = Discover(R"({"containerDN":")" + kDriver + R"("})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(nlohmann::json::parse(a.body),
              nlohmann::json(
                  {{"code", 80}, {"message", "The job templates of " + kS2 + " do not read: " + c.fault}}));
  }
}

TEST_F(JobsDiscoverTest, Refusals) {
  struct Case {
    std::string name;
    // A function rather than a finished step, so that it runs in the loop, after the state is
    // reset, and not while the table is built.
    std::function<void()> setup;
    std::string body;
    int status;
    std::string answer;
    // Zero where the handler answers before it reaches the engine. The last case expects 2: the
    // first server's template was already fetched, yet the refusal of the second is the whole
    // answer.
    size_t asked;  // discover requests made
  };
  const std::vector<Case> cases = {
      {"another container", [] {}, R"({"containerDN":"cn=srv,o=system"})", 400, "", 0},
      {"empty container", [] {}, R"({"containerDN":""})", 400, "", 0},
      {"unknown key", [] {}, R"({"containerDN":"cn=Drv,cn=Set,o=system","x":1})", 400, "", 0},
      {"a set without servers", [] { PutSet({}); }, R"({"containerDN":"cn=Drv,cn=Set,o=system"})", 200,
       R"({"jobsList":null})", 0},
      {"the second server refuses",
       [] {
         Offer(kS1, "<jobs>" + Template("java", "a", "Velkor-Driver") + "</jobs>");
         ASSERT_TRUE(Engine({{"action", "job_discover"},
                             {"container", kDriver},
                             {"server", Typed(kS2)},
                             {"code", 53},
                             {"message", "busy"}}));
       },
       R"({"containerDN":"cn=Drv,cn=Set,o=system"})", 403, R"({"code":53,"message":"busy"})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    // Puts the servers back before the case's own setup, because an earlier case may have left the
    // set without them.
    PutSet({kS1, kS2});
    c.setup();
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = Discover(c.body);
    EXPECT_EQ(a.status, c.status);
    // A JSON answer ends with a line feed, while a refusal without text has no body at all.
    EXPECT_EQ(a.body, c.answer.empty() ? "" : c.answer + "\n");
    EXPECT_EQ(Sent("158").size(), c.asked);
  }
  // Comes from the first two cases: a DN that is neither driver nor set, and an empty one. The
  // unknown key fails in decoding, which logs another text.
  EXPECT_NE(Log().find("invalid container"), std::string::npos);
}

// --- Creation ----------------------------------------------------------------------------------------

const std::string kValidJob =
    "<job-aggregation><!-- marker-create --><job-definition><configuration-values><definitions/>"
    "</configuration-values></job-definition></job-aggregation>";

// The job must reach the directory in one add, with its XML unchanged down to the comment inside
// it.
TEST_F(JobsDiscoverTest, CreateAddsTheJobAsGiven) {
  const std::string job = "cn=J3,cn=Drv,cn=Set,o=system";
  auto a = harness_.Call(
      "POST", kBase + "createJob",
      nlohmann::json({{"jobDN", job}, {"xmlData", kValidJob}, {"serverDNList", {kS1, kS2}}}).dump());
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, R"({"code":0,"message":"Job created successfully"})"
                    "\n");
  auto adds = Received("add");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].json["dn"], job);
  // Parsed from text because nlohmann turns a braced list of pairs that begin with strings into an
  // object, whereas the recorded attributes are an array of arrays whose order counts. The
  // explicit array calls below serve the same end.
  nlohmann::json attributes =
      nlohmann::json::parse(R"([["objectClass",["Velkor-Job"]],)"
                            R"(["Velkor-ServerList",["cn=srv,o=system","cn=srv2,o=system"]]])");
  attributes.push_back(nlohmann::json::array({"XmlData", nlohmann::json::array({kValidJob})}));
  EXPECT_EQ(adds[0].json["attributes"], attributes);
  EXPECT_NE(Log().find("Job created successfully"), std::string::npos);
  // The marker sits in a comment of the job's XML, so finding it here would mean that the XML had
  // been written to the log.
  EXPECT_EQ(Log().find("marker-create"), std::string::npos);
}

TEST_F(JobsDiscoverTest, CreateRefusals) {
  // The unit really exists, so its case tests a parent of the wrong class and not a missing one.
  ASSERT_TRUE(fake_->PutEntry("ou=Unit,o=system",
                              {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"Unit"}}}));
  // Can build only the three known keys; the case with an unknown key therefore writes its body by
  // hand.
  const auto body = [](const std::string& job, const std::string& xml, const nlohmann::json& servers) {
    return nlohmann::json({{"jobDN", job}, {"xmlData", xml}, {"serverDNList", servers}}).dump();
  };
  const std::string job = "cn=J3,cn=Drv,cn=Set,o=system";
  struct Case {
    std::string name;
    std::string body;
    std::string message;  // "" for 400 with no body
  };
  // Most rows spoil one thing in an otherwise acceptable request. One valid server does not save a
  // list that also names a driver, and the row with another root keeps the inner elements of
  // kValidJob, so only the root's name can be the reason.
  const std::vector<Case> cases = {
      {"under an ou", body("cn=J3,ou=Unit,o=system", kValidJob, {kS1}), "Invalid container type"},
      {"no servers", body(job, kValidJob, nlohmann::json::array()), "Server list cannot be empty"},
      {"not a server", body(job, kValidJob, {kS1, kDriver}), "Invalid serverDN in list"},
      {"empty definition", body(job, "", {kS1}), "Invalid Job XML"},
      {"another root",
       body(job,
            "<jobs><job-definition><configuration-values><definitions/></configuration-values></"
            "job-definition></jobs>",
            {kS1}),
       "Invalid Job XML"},
      {"no definitions", body(job, "<job-aggregation><job-definition/></job-aggregation>", {kS1}),
       "Invalid Job XML"},
      {"a clear password",
       body(job,
            "<job-aggregation><job-definition><configuration-values><definitions><definition "
            "type=\"password-ref\">"
            "<pwd-value>p</pwd-value></definition></definitions></configuration-values></job-definition>"
            "</job-aggregation>",
            {kS1}),
       "Invalid Job XML"},
      {"unknown key", R"({"jobDN":"cn=J3,cn=Drv,cn=Set,o=system","xmlData":"x","serverDNList":[],"more":1})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the checks for adds and searches see this request only.
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("POST", kBase + "createJob", c.body);
    EXPECT_EQ(a.status, 400);
    // Compared as text, so the order of the keys and the closing line feed count too.
    EXPECT_EQ(a.body,
              c.message.empty() ? "" : nlohmann::json({{"code", 80}, {"message", c.message}}).dump() + "\n");
    EXPECT_TRUE(Received("add").empty());
    // The container must be refused before the server list is looked at, so no search may have the
    // server as its base.
    if (c.name == "under an ou") {
      for (const auto& s : Received("search")) EXPECT_NE(s.json["base"], kS1);
    }
  }
}

}  // namespace
}  // namespace quellis::trell_extensions
