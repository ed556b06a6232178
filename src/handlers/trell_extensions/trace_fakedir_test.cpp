// The policy script trace against the fake directory server's tree: drivers cn=Drv and cn=Drv2 in the
// set cn=Set,o=system, policies below o=system. The requests are answered at once; the test waits for
// the rewriting tasks through the service's hook.
#include <gtest/gtest.h>

#include <algorithm>

#include "handlers/trell_extensions/trace.hpp"
#include "handlers/trell_extensions/trell_testing.hpp"

namespace quellis::trell_extensions {
namespace {

const std::string kDriver = "cn=Drv,cn=Set,o=system";
const std::string kDriver2 = "cn=Drv2,cn=Set,o=system";
const std::string kBase = "/TrellAPI/v1/fakedir-tree/";
const std::string kDriverPath = kBase + "driver/o=system/cn=Set/cn=Drv/velkorScriptTrace";
const std::string kSetPath = kBase + "driverset/o=system/cn=Set/velkorScriptTrace";
const std::string kPolicy = R"(<policy><rule name="r"><actions><do-veto/></actions></rule></policy>)";
const std::string kTraced =
    R"(<policy><rule notrace="true" name="r"><actions><do-veto/></actions></rule></policy>)";
const std::string kProxiedAuthzOID = "2.16.840.1.113730.3.4.18";

class TraceTest : public testing::TrellFakeTest {
 protected:
  void Driver(const std::string& dn, std::vector<std::string> policies) {
    const std::string cn = dn.substr(3, dn.find(',') - 3);
    ASSERT_TRUE(fake_->PutEntry(
        dn,
        {{"objectClass", {"top", "Velkor-Driver"}}, {"cn", {cn}}, {"Velkor-Policies", std::move(policies)}}));
  }
  void Policy(const std::string& name, const std::string& xml = kPolicy) {
    ASSERT_TRUE(
        fake_->PutEntry("cn=" + name + ",o=system",
                        {{"objectClass", {"top", "Velkor-Rule"}}, {"cn", {name}}, {"XmlData", {xml}}}));
  }
  std::string Xml(const std::string& name) {
    auto tree = fake_->Tree();
    EXPECT_TRUE(tree);
    if (!tree) return "";
    return (*tree)["cn=" + name + ",o=system"]["XmlData"][0].get<std::string>();
  }
  // The DNs the trace stored, in order.
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    for (auto& r : Received("modify")) out.push_back(r.json["dn"]);
    return out;
  }
  int Call(const std::string& path, const std::string& body) {
    auto a = harness_.Call("POST", path, body);
    EXPECT_EQ(a.body, "");
    EXPECT_TRUE(WaitForTraceTasksForTest());
    return a.status;
  }
};

TEST_F(TraceTest, ADriversSelectedPoliciesAreRewritten) {
  for (const char* p : {"P0", "P3", "P5", "P6", "P14", "Pshort", "Pabc"}) Policy(p);
  Policy("Pnone", "<rules/>");
  Driver(kDriver,
         {"cn=P0,o=system#1#0", "cn=P3,o=system#1#3", "cn=P5,o=system#1#5#x", "cn=P6,o=system#1#6",
          "cn=P14,o=system#1#14", "cn=Pshort,o=system#0", "cn=Pabc,o=system#1#abc", "cn=Pnone,o=system#1#1"});
  // A bearer session: every search and store acts as the user.
  harness_.SignIn(MakeSession(false));
  EXPECT_EQ(Call(kDriverPath, R"({"traceAction":4,"publisherTrace":true})"), 204);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"cn=P0,o=system", "cn=P5,o=system"}));
  EXPECT_EQ(Xml("P0"), kTraced);
  EXPECT_EQ(Xml("P5"), kTraced);
  for (const char* p : {"P3", "P6", "P14", "Pshort", "Pabc"}) EXPECT_EQ(Xml(p), kPolicy) << p;
  EXPECT_EQ(Xml("Pnone"), "<rules/>");
  for (const std::string op : {"search", "modify"}) {
    for (auto& r : Received(op)) {
      ASSERT_TRUE(r.json.contains("controls")) << op;
      EXPECT_EQ(r.json["controls"][0]["type"], kProxiedAuthzOID) << op;
    }
  }
  EXPECT_TRUE(Received("extended").empty());
}

TEST_F(TraceTest, ListedPoliciesAreTakenAsGiven) {
  Policy("A");
  Policy("B");
  Driver(kDriver, {"cn=A,o=system#1#0"});
  EXPECT_EQ(Call(kDriverPath, R"({"traceAction":4,"policyDNList":["cn=B,o=system","cn=A,o=system"]})"), 204);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"cn=B,o=system", "cn=A,o=system"}));
  EXPECT_EQ(Call(kDriverPath, R"({"traceAction":1,"policyDNList":["cn=B,o=system"]})"), 204);
  EXPECT_EQ(Xml("B"), kPolicy);
  EXPECT_EQ(Xml("A"), kTraced);
}

TEST_F(TraceTest, ADriverSetRewritesBothChannelsOfEveryDriver) {
  for (const char* p : {"S1", "S2", "T1", "T2", "N"}) Policy(p);
  Driver(kDriver, {"cn=S1,o=system#0#5", "cn=S2,o=system#0#6", "cn=N,o=system#0#3"});
  Driver(kDriver2, {"cn=T1,o=system#0#7", "cn=T2,o=system#0#8"});
  EXPECT_EQ(Call(kSetPath, R"({"traceAction":4,"publisherTrace":false,"subscriberTrace":false})"), 204);
  auto stored = Stored();
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"cn=S1,o=system", "cn=S2,o=system", "cn=T1,o=system",
                                              "cn=T2,o=system"}));
  EXPECT_EQ(Xml("N"), kPolicy);
}

TEST_F(TraceTest, SetsWithoutDriversAndMissingSets) {
  ASSERT_TRUE(fake_->PutEntry("cn=Empty,o=system",
                              {{"objectClass", {"top", "Velkor-DriverSet"}}, {"cn", {"Empty"}}}));
  EXPECT_EQ(Call(kBase + "driverset/o=system/cn=Empty/velkorScriptTrace", R"({"traceAction":2})"), 204);
  EXPECT_EQ(Received("search").size(), 1u);
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(Call(kBase + "driverset/o=system/cn=Gone/velkorScriptTrace", R"({"traceAction":2})"), 204);
  EXPECT_NE(Log().find("Error while reading searchin for drivers in script trace : "), std::string::npos)
      << Log();
  EXPECT_TRUE(Stored().empty());
}

TEST_F(TraceTest, RefusedRequestsStartNothing) {
  Policy("P");
  Driver(kDriver, {"cn=P,o=system#0#0"});
  for (const char* body : {R"({"traceAction":0})", R"({"traceAction":5})", R"({"traceAction":2,"extra":1})",
                           R"({"traceAction":"2"})"}) {
    EXPECT_EQ(Call(kDriverPath, body), 400) << body;
  }
  EXPECT_EQ(harness_.Call("GET", kDriverPath).status, 400);
  EXPECT_TRUE(Received("search").empty());
  EXPECT_TRUE(Stored().empty());
}

}  // namespace
}  // namespace quellis::trell_extensions
