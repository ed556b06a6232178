// The policy script trace against slapd with the engine's objects in the test schema: a driver set in
// the sandbox with two drivers, and a session bound as the service account acting for a user, so that
// every read and store of the trace is the user's own.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "auth/session.hpp"
#include "handlers/trell_extensions/trace.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/search.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "support/handler_harness.hpp"
#include "support/slapd_suite.hpp"
#include "text/text.hpp"

namespace quellis::trell_extensions {
namespace {

const std::string kPolicy = R"(<policy><rule name="r"><actions><do-veto/></actions></rule></policy>)";
const std::string kTraced =
    R"(<policy><rule notrace="true" name="r"><actions><do-veto/></actions></rule></policy>)";

class TraceSlapdTest : public testsupport::SlapdSuite {
 protected:
  void SetUp() override {
    SlapdSuite::SetUp();
    logger::SetStderrForTest([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += line;
    });
  }
  static void Add(ldapclient::Conn& conn, const std::string& dn,
                  std::vector<std::pair<std::string, std::vector<std::string>>> attrs) {
    auto request = ldapclient::NewAddRequest(dn, {});
    for (auto& [name, values] : attrs) request.Attribute(name, values);
    auto added = conn.Add(request);
    ASSERT_TRUE(added) << dn << ": " << added.error().Text();
  }
  // The entry's first values of `names`, read as the directory's administrator.
  static std::map<std::string, std::string> Read(ldapclient::Conn& conn, const std::string& dn,
                                                 const std::vector<std::string>& names) {
    auto request = ldapclient::NewSearchRequest(dn, 0, 0, ldapclient::SearchBound::BaseRead(), 0, false,
                                                "(objectClass=*)", names, {});
    auto [result, err] = conn.Search(request);
    std::map<std::string, std::string> out;
    EXPECT_FALSE(err) << dn;
    if (err || result.Entries.empty()) return out;
    for (const auto& a : result.Entries[0].Attributes) {
      if (!a.Values.empty()) out[a.Name] = a.Values[0];
    }
    return out;
  }
  std::string Log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  std::mutex logMu_;
  std::string log_;
};

TEST_F(TraceSlapdTest, ASetTraceRewritesAsTheUser) {
  const auto& info = slapd_->Info();
  auto admin = Dial(info.adminDn, info.adminPassword);
  ASSERT_TRUE(admin);
  const std::string set = "cn=Set," + info.sandboxDn;
  const std::string mine = "cn=Mine," + info.sandboxDn;
  const std::string hidden = "cn=Hidden," + info.restrictedDn;
  Add(*admin, set, {{"objectClass", {"Velkor-DriverSet"}}, {"cn", {"Set"}}});
  Add(*admin, mine, {{"objectClass", {"Velkor-Rule"}}, {"cn", {"Mine"}}, {"XmlData", {kPolicy}}});
  Add(*admin, hidden, {{"objectClass", {"Velkor-Rule"}}, {"cn", {"Hidden"}}, {"XmlData", {kPolicy}}});
  Add(*admin, "cn=Drv," + set,
      {{"objectClass", {"Velkor-Driver"}},
       {"cn", {"Drv"}},
       {"Velkor-Policies", {mine + "#0#6", hidden + "#0#5"}}});
  Add(*admin, "cn=Drv2," + set, {{"objectClass", {"Velkor-Driver"}}, {"cn", {"Drv2"}}});

  auto service = Dial(info.serviceDn, info.servicePassword);
  ASSERT_TRUE(service);
  auth::Session session;
  session.DN = info.users[0].dn;
  session.Conn = service;
  session.SimpleLogIn = false;
  session.LDAPServer = info.address;
  session.TreeName = "t1";
  session.TrellInstalled = true;
  testsupport::HandlerHarness harness;
  harness.SignIn(session);
  // The set's path below the tree root: o=org/ou=sandbox/cn=Set.
  auto a = harness.Call("POST", "/TrellAPI/v1/t1/driverset/o=org/ou=sandbox/cn=Set/velkorScriptTrace",
                        R"({"traceAction":4})");
  EXPECT_EQ(a.status, 204);
  ASSERT_TRUE(WaitForTraceTasksForTest());

  auto stored = Read(*admin, mine, {"XmlData", "modifiersName"});
  EXPECT_EQ(stored["XmlData"], kTraced);
  EXPECT_EQ(text::AsciiLower(stored["modifiersName"]), text::AsciiLower(info.users[0].dn));
  // The user may not read the restricted branch, so its policy stays as it was.
  EXPECT_EQ(Read(*admin, hidden, {"XmlData"})["XmlData"], kPolicy);
  EXPECT_NE(Log().find("Error while reading policies data to update script trace : "), std::string::npos)
      << Log();
}

}  // namespace
}  // namespace quellis::trell_extensions
