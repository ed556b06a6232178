// The object inspector against the fake directory server: driver cn=Drv of the set cn=Set,o=system,
// objects below o=system, and object classes in cn=schema (a chain below "Top", auxiliary classes and
// one class with a native name).
#include <gtest/gtest.h>

#include "handlers/trell_extensions/object_inspector.hpp"
#include "handlers/trell_extensions/trell_testing.hpp"
#include "ldapclient/update.hpp"
#include "utils/base64.hpp"

namespace quellis::trell_extensions {
namespace {

const std::string kDriver = "cn=Drv,cn=Set,o=system";
// The path names the driver from the root down, the reverse of the DN order; it must stay the same
// driver as kDriver, whose entry the tests write.
const std::string kPath = "/TrellAPI/v1/fakedir-tree/driver/o=system/cn=Set/cn=Drv/objectInspectorDriverInfo";
const std::string kObject = "cn=alice,o=system";

// A filter class with one plain attribute, as the answer writes it.
std::string Written(const std::string& className) {
  // The stored filters leave out several attributes that the writer always puts out, hence the
  // empty ones here. Answers are compared as whole strings, so order and spacing must match
  // WriteDriverFilter exactly.
  return R"(<filter-class class-name=")" + className +
         R"(" publisher="sync" publisher-create-homedir="" publisher-track-template-member="" subscriber="sync">)"
         R"(<filter-attr attr-name="a" publisher="sync" subscriber="ignore" merge-authority="")"
         R"( publisher-optimize-modify="" hidden=""></filter-attr></filter-class>)";
}

class ObjectInspectorTest : public testing::TrellTreeTest {
 protected:
  void SetUp() override {
    // Comes first, since the steps below already use the connection and the fake server.
    TrellTreeTest::SetUp();
    auto request = ldapclient::NewModifyRequest("cn=schema", {});
    request.Add(
        "objectClasses",
        {"( 2.5.6.0 NAME 'Top' ABSTRACT MUST objectClass )", "( 2.5.6.6 NAME 'person' SUP Top STRUCTURAL )",
         "( 2.5.6.7 NAME 'organizationalPerson' SUP person STRUCTURAL )",
         "( 2.16.840.1.113730.3.2.2 NAME 'inetOrgPerson' SUP organizationalPerson STRUCTURAL "
         "X-SKARN_NAME 'User' )",
         "( 2.5.6.4 NAME 'organization' SUP Top STRUCTURAL )",
         "( 1.3.6.1.4.1.32473.9.1 NAME 'velkorAux' AUXILIARY )",
         "( 1.3.6.1.4.1.32473.9.2 NAME 'velkorAux2' AUXILIARY )"});
    ASSERT_TRUE(conn_->Modify(request));
    // Runs after the modify, so that the cache is filled when the test's classes are already in
    // the schema.
    schemacache::InitializeObjectClassesSchema(std::string(testing::kTree), conn_);
    Object(kObject, {"Top", "inetOrgPerson", "organizationalPerson", "person", "velkorAux"});
    // Drops the requests recorded during the setup; RefusedRequests relies on this when it expects
    // an empty list.
    ASSERT_TRUE(fake_->ClearRequests());
  }
  static void Object(const std::string& dn, std::vector<std::string> classes) {
    // A failed assertion in a helper leaves only the helper; the test is marked as failed but runs
    // on.
    ASSERT_TRUE(fake_->PutEntry(dn, {{"objectClass", classes}}));
  }
  static void DriverFilter(const std::string& xml) {
    testpeers::Attributes attrs = {{"objectClass", {"top", "Velkor-Driver"}}, {"cn", {"Drv"}}};
    // An empty argument means no filter attribute at all, not one with an empty value.
    if (!xml.empty()) attrs.push_back({"Velkor-DriverFilter", {xml}});
    ASSERT_TRUE(fake_->PutEntry(kDriver, attrs));
  }
  testsupport::Answer Inspect(const std::string& objectDN) {
    // The extra member shows that unknown fields of the body are accepted. The DN is pasted in
    // unescaped, so it must not hold quotes or backslashes.
    return harness_.Call("POST", kPath, R"({"objectDN":")" + objectDN + R"(","other":1})");
  }
  static std::string FilterOf(const testsupport::Answer& a) {
    auto decoded = utils::Base64Decode(nlohmann::json::parse(a.body).value("driverFilter", ""));
    // The fallback text matches no expected filter, so a bad encoding shows up as a failed
    // comparison instead of a read from an empty result.
    return decoded ? std::string(decoded->begin(), decoded->end()) : "undecodable";
  }
};

// Without a stored filter the handler still writes a filter document, so driverFilter is a string
// and not null.
TEST_F(ObjectInspectorTest, ADriverWithoutFilterAnswersAnEmptyFilter) {
  DriverFilter("");
  Values(kDriver, "Velkor-State", {"2"});
  auto a = Inspect(kObject);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"driverFilter":"PGZpbHRlcj48L2ZpbHRlcj4=","driverDN":"cn=Drv,cn=Set,o=system",)"
                    R"("driverSetDN":"cn=Set,o=system",)"
                    R"("ServerSpecificDriverState":[{"serverDN":"cn=srv,o=system","driverState":"2"}]})"
                    "\n");
}

TEST_F(ObjectInspectorTest, FilterClassesThatApplyToTheObject) {
  std::string filter = "<filter>";
  // Each name covers one way to match or miss: User is a native name, velkorAux2 is an auxiliary
  // class that no object lists, Unknown is not in the schema, and organization lies outside the
  // chain of the person classes. Top is kept only for the object whose main class is Top itself.
  for (const std::string name : {"User", "Top", "velkorAux2", "person", "Unknown", "velkorAux",
                                 "organization", "organizationalPerson"}) {
    filter += R"(<filter-class class-name=")" + name +
              R"(" publisher="sync" subscriber="sync"><filter-attr attr-name="a" publisher="sync" )"
              R"(subscriber="ignore"/></filter-class>)";
  }
  DriverFilter(filter + "</filter>");
  struct Case {
    std::string name;
    std::vector<std::string> classes;
    std::vector<std::string> retained;
  } cases[] = {
      {"main class, superiors and a listed auxiliary class",
       {"Top", "inetOrgPerson", "organizationalPerson", "person", "velkorAux"},
       {"User", "person", "velkorAux", "organizationalPerson"}},
      {"main class first", {"person", "Top"}, {"person"}},
      {"Top itself", {"Top"}, {"Top"}},
      {"an unknown class", {"Top", "Unknown"}, {}},
  };
  // The driver's filter stays the same while the object's entry is rewritten for each case. The
  // classes come back in the order of the filter, not in that of the object's values: velkorAux
  // stands before organizationalPerson.
  for (const auto& c : cases) {
    Object("cn=obj,o=system", c.classes);
    auto a = Inspect("cn=obj,o=system");
    EXPECT_EQ(a.status, 200) << c.name;
    std::string expected = "<filter>";
    for (const auto& r : c.retained) expected += Written(r);
    EXPECT_EQ(FilterOf(a), expected + "</filter>") << c.name;
  }
}

// Covers the three starting points: a stored "false" that is overwritten, a missing flag that is
// set, and a flag on an ordinary attribute that passes through, even with a value that is neither
// true nor false.
TEST_F(ObjectInspectorTest, SecretAttributesAreMarkedHidden) {
  DriverFilter(R"(<filter><filter-class class-name="person">)"
               R"(<filter-attr attr-name="Feldane:Login Secret" hidden="false"/>)"
               R"(<filter-attr attr-name="Velkor-Hidden"/>)"
               R"(<filter-attr attr-name="sn" hidden="keep"/></filter-class></filter>)");
  auto shown = FilterOf(Inspect(kObject));
  EXPECT_NE(shown.find(R"(attr-name="Feldane:Login Secret" publisher="" subscriber="" merge-authority="")"
                       R"( publisher-optimize-modify="" hidden="true")"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find(R"(attr-name="Velkor-Hidden" publisher="" subscriber="" merge-authority="")"
                       R"( publisher-optimize-modify="" hidden="true")"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find(R"( hidden="keep")"), std::string::npos) << shown;
}

// A stored filter that does not read is answered as an error naming it, not as the classes before the
// fault.
TEST_F(ObjectInspectorTest, ABrokenFilterIsAnError) {
  DriverFilter(
      R"(<filter><filter-class class-name="person" publisher="sync" subscriber="sync">)"
      R"(<filter-attr attr-name="a" publisher="sync" subscriber="ignore"/></filter-class>)"
      R"(&nbsp;<filter-class class-name="User"><filter-attr attr-name="b"/></filter-class></filter>)");
  auto a = Inspect(kObject);
  EXPECT_EQ(a.status, 400);
  // The offset counts bytes from zero up to the ampersand: 8 for the root tag, 69 for the start
  // tag of the first class, 65 for its attribute element and 15 for its end tag make 157.
  EXPECT_EQ(nlohmann::json::parse(a.body),
            nlohmann::json({{"code", 80},
                            {"message",
                             "The driver filter of cn=Drv,cn=Set,o=system does not read: Undefined "
                             "entity reference at offset 157"}}));
}

// The failed read of the object's classes shows only in the log; the client gets status 200 and a
// filter without classes, although the driver has one.
TEST_F(ObjectInspectorTest, AMissingObjectGivesAnEmptyFilter) {
  DriverFilter(R"(<filter><filter-class class-name="person"/></filter>)");
  auto a = Inspect("cn=nobody,o=system");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(FilterOf(a), "<filter></filter>");
  EXPECT_NE(Log().find("error retrieving filter classes:LDAP Result Code 32"), std::string::npos);
}

TEST_F(ObjectInspectorTest, DriverStatePerServer) {
  DriverFilter("");
  struct Case {
    std::vector<std::string> servers;
    std::string states;
  } cases[] = {
      {{"cn=srv,o=system", "cn=srv2,o=system"}, R"([{"serverDN":"cn=srv,o=system","driverState":"2"}])"},
      {{}, "null"},
  };
  Values(kDriver, "Velkor-State", {"2"});
  Values(kDriver, "Velkor-State", {"0"}, false, "cn=srv2,o=system");
  // The failure strikes the read for cn=srv2, so the state "0" stored there must not appear and
  // the answer lists cn=srv alone.
  ASSERT_TRUE(Engine({{"action", "fail"},
                      {"object", ".cn=Drv.cn=Set.o=system.T=fakedir-tree."},
                      {"name", nullptr},
                      {"after", 1}}));
  for (const auto& c : cases) {
    testpeers::Attributes set = {{"objectClass", {"top", "Velkor-DriverSet"}}};
    // Without servers the attribute is left out of the set's entry, which leads to null instead of
    // an empty array.
    if (!c.servers.empty()) set.push_back({"Velkor-ServerList", c.servers});
    ASSERT_TRUE(fake_->PutEntry("cn=Set,o=system", set));
    auto a = Inspect(kObject);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(nlohmann::json::parse(a.body)["ServerSpecificDriverState"], nlohmann::json::parse(c.states));
  }
}

TEST_F(ObjectInspectorTest, RefusedRequests) {
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"POST", kPath, "not json"},
      {"GET", kPath, ""},
  };
  for (const auto& c : cases) {
    auto a = harness_.Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(a.body, "");
  }
  // Neither a bad body nor a wrong method may cost a directory request; the list covers both calls
  // of the loop.
  auto all = fake_->Requests();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

}  // namespace
}  // namespace quellis::trell_extensions
