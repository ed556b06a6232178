// The version table of the driver set cn=Set,o=system against the fake directory server's engine model.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/trell_testing.hpp"
#include "handlers/trell_extensions/vdt.hpp"

namespace quellis::trell_extensions {
namespace {

using testing::Typed;

const std::string kSet = "cn=Set,o=system";
const std::string kServer = "cn=srv,o=system", kServer2 = "cn=srv2,o=system";
// The path names the set from the top down, o=system before cn=Set, the reverse of the DN in kSet.
const std::string kPath = "/TrellAPI/v1/fakedir-tree/driverset/o=system/cn=Set/VDT";
const std::string kReadOid = "2.16.840.1.113719.1.14.100.129";
const std::string kVersionOid = "2.16.840.1.113719.1.14.100.125";

// Servers and Address rewrite entries of the fake directory before a call, and Reads shows what
// the engine was asked during it. The helpers that assert return void because a fatal assertion
// requires it; it leaves the helper only, not the test.
class VDTTest : public testing::TrellTreeTest {
 protected:
  static void Servers(std::vector<std::string> servers) {
    testpeers::Attributes attrs = {{"objectClass", {"top", "Velkor-DriverSet"}}, {"cn", {"Set"}}};
    // An empty list leaves the attribute out altogether, which is the case of a set that has no
    // server list.
    if (!servers.empty()) attrs.push_back({"Velkor-ServerList", servers});
    ASSERT_TRUE(fake_->PutEntry(kSet, attrs));
  }
  static void Address(std::vector<std::string> dsaName, std::vector<std::string> addresses) {
    // Without a dsaName the root entry is written with a class only, so the name is absent rather
    // than empty. The entry of kServer is written in either case.
    ASSERT_TRUE(fake_->PutEntry("", dsaName.empty() ? testpeers::Attributes{{"objectClass", {"top"}}}
                                                    : testpeers::Attributes{{"dsaName", dsaName}}));
    ASSERT_TRUE(fake_->PutEntry(
        kServer, {{"objectClass", {"top", "corvelServer"}}, {"cn", {"srv"}}, {"networkAddress", addresses}}));
  }
  // Keeps the order in which the requests arrived, which the tests rely on when they index into
  // it.
  std::vector<nlohmann::json> Reads() {
    std::vector<nlohmann::json> out;
    for (auto& r : Received(kReadOid)) out.push_back(r.json["engine"]);
    return out;
  }
};

// Covers full, partial and missing values in one table, then checks the number and order of the
// engine requests behind it.
TEST_F(VDTTest, EveryDriverOnEveryServerOfTheSet) {
  Servers({kServer, kServer2});
  ASSERT_TRUE(fake_->PutEntry("cn=Drv,cn=Set,o=system", {{"objectClass", {"top", "Velkor-Driver"}},
                                                         {"cn", {"Drv"}},
                                                         {"Velkor-JavaModule", {"com.example.Shim"}}}));
  // Has both module attributes, to show that the later one is used.
  ASSERT_TRUE(fake_->PutEntry("cn=Drv2,cn=Set,o=system", {{"objectClass", {"top", "Velkor-Driver"}},
                                                          {"cn", {"Drv2"}},
                                                          {"Velkor-JavaModule", {"com.example.Old"}},
                                                          {"Velkor-NativeModule", {"native.so"}}}));
  // Has neither a name nor a module, so its row must show empty texts rather than be left out.
  ASSERT_TRUE(fake_->PutEntry("cn=Drv3,cn=Set,o=system", {{"objectClass", {"top", "Velkor-Driver"}}}));
  Address({kServer}, {"ldap://192.0.2.9:389", "ldaps://192.0.2.10:636"});
  Values("cn=Drv,cn=Set,o=system", "Velkor-DriverId", {"5"});
  Values("cn=Drv,cn=Set,o=system", "Velkor-DriverVersion", {"4.1"});
  // The second server has an id but no version, so the row must come out as "6" and an empty text.
  Values("cn=Drv,cn=Set,o=system", "Velkor-DriverId", {"6"}, false, kServer2);
  // Two values make the reader return a list, shown as "[a b]".
  Values(kSet, "Velkor-LastLogTime", {"a", "b"});
  ASSERT_TRUE(Engine({{"action", "server_version"}, {"server", Typed(kServer)}, {"number", 0x48000001}}));
  // Makes the version request for the second server fail; its row must stay in the table with an
  // empty version.
  ASSERT_TRUE(Engine({{"action", "server_version"}, {"server", Typed(kServer2)}, {"code", 2}}));
  // Forgets the requests made so far, so the counts below cover this one GET.
  ASSERT_TRUE(fake_->ClearRequests());

  auto a = harness_.Call("GET", kPath);
  EXPECT_EQ(a.status, 200);
  // Compared as parsed JSON, where key order plays no part but the order of rows does; the start
  // of the raw text is checked separately for the keys.
  EXPECT_EQ(nlohmann::json::parse(a.body), nlohmann::json::parse(R"({
    "servers": [
      {"serverDN": "cn=srv,o=system", "version": "4.8.0.0 AE", "lastLogTime": "[a b]"},
      {"serverDN": "cn=srv2,o=system", "version": "", "lastLogTime": ""}],
    "driverResponses": [
      {"driverDN": "cn=Drv,cn=Set,o=system", "cn": "Drv", "driverModule": "com.example.Shim", "attributes": [
        {"serverDN": "cn=srv,o=system", "driverId": "5", "driverVersion": "4.1"},
        {"serverDN": "cn=srv2,o=system", "driverId": "6", "driverVersion": ""}]},
      {"driverDN": "cn=Drv2,cn=Set,o=system", "cn": "Drv2", "driverModule": "native.so", "attributes": [
        {"serverDN": "cn=srv,o=system", "driverId": "", "driverVersion": ""},
        {"serverDN": "cn=srv2,o=system", "driverId": "", "driverVersion": ""}]},
      {"driverDN": "cn=Drv3,cn=Set,o=system", "cn": "", "driverModule": "", "attributes": [
        {"serverDN": "cn=srv,o=system", "driverId": "", "driverVersion": ""},
        {"serverDN": "cn=srv2,o=system", "driverId": "", "driverVersion": ""}]}],
    "defaultServerIP": "192.0.2.10"})"));
  // Keys in the record's order.
  EXPECT_EQ(a.body.rfind(R"({"servers":[{"serverDN":"cn=srv,o=system","version":"4.8.0.0 AE",)", 0), 0u);

  auto reads = Reads();
  // Three drivers on two servers make six reads, and the set's log time adds one per server.
  ASSERT_EQ(reads.size(), 8u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(reads[i]["names"], nlohmann::json({"Velkor-DriverId", "Velkor-DriverVersion"})) << i;
    // The servers are the inner loop, so even positions belong to the first and odd ones to the
    // second: read 3 is the second driver on the second server.
    EXPECT_EQ(reads[i]["server"], Typed(i % 2 ? kServer2 : kServer)) << i;
  }
  // The reads on the set itself come last, after those of all the drivers.
  for (size_t i = 6; i < 8; ++i) {
    EXPECT_EQ(reads[i]["names"], nlohmann::json({"Velkor-LastLogTime"})) << i;
    EXPECT_EQ(reads[i]["object"], Typed(kSet)) << i;
  }
  auto versions = Received(kVersionOid);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[1].json["engine"]["texts"], nlohmann::json({Typed(kServer2)}));
  EXPECT_NE(Log().find("Error while reading Trell version attribute: "), std::string::npos);
}

// Puts no drivers of its own; the two in the answer come with the fixture. The body is compared as
// raw text, closing newline included.
TEST_F(VDTTest, ASetWithoutServersListsItsDriversWithoutValues) {
  Servers({});
  Address({}, {});
  ASSERT_TRUE(fake_->ClearRequests());
  auto a = harness_.Call("GET", kPath);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"servers":[],"driverResponses":[)"
            R"({"driverDN":"cn=Drv,cn=Set,o=system","cn":"Drv","driverModule":"","attributes":[]},)"
            R"({"driverDN":"cn=Drv2,cn=Set,o=system","cn":"Drv2","driverModule":"","attributes":[]}],)"
            R"("defaultServerIP":""})"
            "\n");
  // No server means no value reads and no version requests either.
  EXPECT_TRUE(Reads().empty());
  EXPECT_TRUE(Received(kVersionOid).empty());
  // The address is looked up even without servers in the set, and its absence does not fail the
  // request.
  EXPECT_NE(Log().find("dsaName not present in ldap"), std::string::npos);
}

// Calls getServerIP directly, so that the error can be told from an empty address, which the table
// shows alike.
TEST_F(VDTTest, ServerAddress) {
  struct Case {
    std::string name;
    std::vector<std::string> dsaName, addresses;
    std::string address;
  } cases[] = {
      {"an LDAP and an LDAPS URL",
       {kServer},
       {"ldap://192.0.2.9:389", "ldaps://192.0.2.10:636"},
       "192.0.2.10"},
      {"no dsaName", {}, {"ldaps://192.0.2.10:636"}, ""},
      {"no LDAPS URL", {kServer}, {"ldap://192.0.2.9:389"}, ""},
      {"a value without the colons is passed over",
       {kServer},
       {"ldaps", "ldaps://192.0.2.11", "ldaps://192.0.2.12:636"},
       "192.0.2.12"},
      {"the first LDAPS URL counts",
       {kServer},
       {"ldaps://192.0.2.10:636", "ldaps://192.0.2.11:636"},
       "192.0.2.10"},
      {"a server that cannot be read", {"cn=gone,o=system"}, {}, ""},
  };
  for (const auto& c : cases) {
    // Each case overwrites both entries, so nothing carries over from the one before.
    Address(c.dsaName, c.addresses);
    auto [address, err] = getServerIP(session_);
    EXPECT_EQ(address, c.address) << c.name;
    // Only the case whose dsaName names an entry that does not exist expects an error; the other
    // empty addresses are ordinary results.
    EXPECT_EQ(err.has_value(), c.dsaName == std::vector<std::string>{"cn=gone,o=system"}) << c.name;
  }
}

// The rows cover a string with a blank, a bare number, a list, a list that mixes types and an
// empty list, which keeps its brackets.
TEST_F(VDTTest, ValuesAsText) {
  struct Case {
    std::string json, text;
  } cases[] = {
      {R"("x y")", "x y"}, {"5", "5"}, {R"(["a","b"])", "[a b]"}, {R"([5,"b"])", "[5 b]"}, {"[]", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueText(c.json), c.text) << c.json;
}

// The path is the one the GET tests use with success, so the refusal is due to the method alone.
TEST_F(VDTTest, OtherMethodsAreRefused) {
  auto a = harness_.Call("POST", kPath);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "");
}

}  // namespace
}  // namespace quellis::trell_extensions
