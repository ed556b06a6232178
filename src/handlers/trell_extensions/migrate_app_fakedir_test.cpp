// Migration from the application: the query documents, and the migrate requests the engine model of
// the fake directory server receives for driver cn=Drv,cn=Set,o=system on server cn=srv,o=system.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/migrate_app.hpp"
#include "handlers/trell_extensions/trell_testing.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::trell_extensions {
namespace {

using testing::kUser;

const std::string kDriver = "cn=Drv,cn=Set,o=system";
const std::string kTypedS1 = ".cn=srv.o=system.T=fakedir-tree.";
const std::string kPath = "/TrellAPI/v1/fakedir-tree/driver/o=system/cn=Set/cn=Drv/migrateFromApp";
const std::string kMigrateOid = "2.16.840.1.113719.1.14.100.155";
// Expected byte for byte: with neither path nor instance, dest-dn is present but empty, and
// search-class has a closing tag of its own.
constexpr std::string_view kUserQuery =
    R"(<?xml version="1.0" encoding="UTF-8"?><query class-name="User" dest-dn="" scope="subordinate">)"
    R"(<search-class class-name="User"></search-class></query>)";
constexpr std::string_view kMigrated = "{\"code\":0,\"message\":\"Migrated successfully\"}\n";

// Each query is parsed again and compared with what went in, which shows that escaping and the
// removal of line feeds and tabs lose nothing. Scopes 0, 1 and 5 give "subtree", 2 gives
// "subordinate"; with both a path and an instance, the path is used.
TEST(GenerateXMLQuery, DocumentsParseBackToTheRequest) {
  // Holds characters that XML has to escape in attributes or text, so a value pasted in raw would
  // break the parse below.
  const std::string odd = "a<b & \"c\" 'd'";
  struct Case {
    std::string name;
    int64_t scope;
    std::string path, className;
    std::vector<MigrateQueryAttrRequest> attrs;
    std::string hollin;
    std::string destDN, scopeText;
  } cases[] = {
      {"scope 0", 0, "", "User", {}, "", "", "subtree"},
      {"scope 1", 1, "", "User", {}, "", "", "subtree"},
      {"scope 5", 5, "", "User", {}, "", "", "subtree"},
      {"scope 2", 2, "", "User", {}, "", "", "subordinate"},
      {"path wins", 2, "ou=a,o=b", "User", {}, "ou=h", "ou=a,o=b", "subordinate"},
      {"instance without a path", 1, "", "User", {}, "ou=h", "ou=h", "subtree"},
      {"line feed in a value", 2, "", "User", {{"sn", "a\nb"}}, "", "", "subordinate"},
      {"markup characters", 2, odd, odd, {{odd, odd}, {"cn", "\t\r\n"}}, "", odd, "subordinate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = generateXMLQuery(c.scope, c.path, c.className, c.attrs, c.hollin);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(R"(<?xml version="1.0" encoding="UTF-8"?><query )")) << *text;
    // Raw line feeds and tabs must be gone even where a value has them, as in "\t\r\n"; further
    // down the same value has to come back whole.
    EXPECT_EQ(text->find('\n'), std::string::npos) << *text;
    EXPECT_EQ(text->find('\t'), std::string::npos) << *text;
    auto doc = xmldoc::Document::Parse(*text);
    ASSERT_TRUE(doc) << doc.error() << "\n" << *text;
    auto root = doc->Root();
    EXPECT_EQ(root.Name(), "query");
    EXPECT_EQ(root.Attribute("class-name"), c.className);
    EXPECT_EQ(root.Attribute("dest-dn"), c.destDN);
    EXPECT_EQ(root.Attribute("scope"), c.scopeText);
    auto classes = root.Children("search-class");
    ASSERT_EQ(classes.size(), 1u);
    EXPECT_EQ(classes[0].Attribute("class-name"), c.className);
    auto attrs = root.Children("search-attr");
    ASSERT_EQ(attrs.size(), c.attrs.size());
    for (size_t i = 0; i < attrs.size(); ++i) {
      EXPECT_EQ(attrs[i].Attribute("attr-name"), c.attrs[i].attrName);
      ASSERT_EQ(attrs[i].Children("value").size(), 1u);
      EXPECT_EQ(attrs[i].Child("value").Text(), c.attrs[i].attrValue);
    }
  }
  // Parsing back accepts any spelling of the reference, so the written form is pinned here.
  auto lf = generateXMLQuery(2, "", "User", {{"sn", "a\nb"}}, "");
  ASSERT_TRUE(lf);
  EXPECT_NE(lf->find(R"(<search-attr attr-name="sn"><value>a&#xA;b</value></search-attr>)"),
            std::string::npos)
      << *lf;
}

class MigrateFromAppTest : public testing::TrellFakeTest {
 protected:
  // A request without an engine part becomes an empty object instead of being dropped, so the
  // counts stay true.
  std::vector<nlohmann::json> Sent() {
    std::vector<nlohmann::json> out;
    for (auto& r : Received(kMigrateOid)) out.push_back(r.json.value("engine", nlohmann::json::object()));
    return out;
  }
};

TEST_F(MigrateFromAppTest, EachClassGoesToTheEngineOnTheNamedServer) {
  // The answer does not wait for the engine, whether it answers late or never.
  for (const std::string mode : {"now", "late", "never"}) {
    SCOPED_TRACE(mode);
    // Cleared for each mode, so that the counts of three and two below hold in every round.
    ASSERT_TRUE(fake_->ClearRequests());
    ASSERT_TRUE(Engine({{"action", "migrate_send"}, {"mode", mode}}));
    // The second class has no path, and "serverdn" differs in letter case from the field's name;
    // both are accepted, and the key still sets the server.
    auto a = harness_.Call(
        "POST", kPath,
        R"({"queryClasses":[{"scope":2,"path":"","className":"User"},{"scope":0,"className":"Group"}],)"
        R"("hollinInstance":"","serverdn":"cn=srv,o=system"})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kMigrated);
    // The driver test's search, then the two migrates, which the answer did not wait for.
    ASSERT_TRUE(fake_->WaitForRequests(3));
    auto migrates = Sent();
    ASSERT_EQ(migrates.size(), 2u);
    // The engine gets the driver's DN, the server in its typed dotted form and the query, in that
    // order.
    EXPECT_EQ(migrates[0]["texts"], nlohmann::json({kDriver, kTypedS1, std::string(kUserQuery)}));
    EXPECT_NE(migrates[1]["texts"][2].get<std::string>().find(R"(class-name="Group")"), std::string::npos);
    EXPECT_FALSE(Received(kMigrateOid)[0].json.contains("controls"));
  }
}

// An unknown key or a wrong type refuses the whole body, and a path to a set or to no entry is no
// driver: 400 with an empty body. A list without classes is a success that sends nothing.
TEST_F(MigrateFromAppTest, RefusalsAndEmptyLists) {
  struct Case {
    std::string name, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"no classes", kPath, R"({"queryClasses":[],"ServerDN":"cn=srv,o=system"})", 200,
       std::string(kMigrated)},
      {"unknown key", kPath, R"({"queryClasses":[{"scope":2,"className":"User"}],"x":1})", 400, ""},
      {"unknown key in a class", kPath, R"({"queryClasses":[{"scope":2,"className":"User","x":1}]})", 400,
       ""},
      {"scope as text", kPath, R"({"queryClasses":[{"scope":"2","className":"User"}]})", 400, ""},
      {"not a driver", "/TrellAPI/v1/fakedir-tree/driver/o=system/cn=Set/migrateFromApp",
       R"({"queryClasses":[{"scope":2,"className":"User"}]})", 400, ""},
      {"missing driver", "/TrellAPI/v1/fakedir-tree/driver/o=system/cn=Nope/migrateFromApp",
       R"({"queryClasses":[{"scope":2,"className":"User"}]})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = harness_.Call("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  // The same body would be accepted with POST, so the refusal comes from the method.
  EXPECT_EQ(harness_.Call("GET", kPath, R"({"queryClasses":[]})").status, 400);
  // The record was not cleared between the cases, so this covers every one of them.
  EXPECT_TRUE(Sent().empty());
}

TEST_F(MigrateFromAppTest, WithoutSupervisorNothingIsSent) {
  session_ = MakeSession(false);
  harness_.SignIn(session_);
  // Zero entry rights on the driver take from this user what the handler asks for. The rights are
  // checked before the first class is sent, so no migrate request may have gone out.
  ASSERT_TRUE(Engine(
      {{"action", "rights"}, {"trustee", kUser}, {"dn", kDriver}, {"rights", {{"[Entry Rights]", 0}}}}));
  auto a = harness_.Call("POST", kPath,
                         R"({"queryClasses":[{"scope":2,"className":"User"}],"ServerDN":"cn=srv,o=system"})");
  EXPECT_EQ(a.status, 403);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace quellis::trell_extensions
