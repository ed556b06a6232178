// The facade against the fake directory server: what it logs, and that the server receives the
// request as the caller made it.
#include "ldap/facade.hpp"

#include <gtest/gtest.h>

#include "ldap/ldap_testing.hpp"

namespace quellis::ldap {
namespace {

using testing::LogCapture;
using testing::Peers;
using testing::TempDir;

// Runs facade calls against the fake directory server and checks two sides of each: the record in
// the captured log, where passwords must be masked, and the raw bytes the server received, where
// they must be real. The base fixture clears the server's script and requests and dials a new
// connection before each test, so request counts start at zero. A typical test sets a scripted
// reply if it needs one, makes the call, reads the record by its message text and then waits for
// the bytes through `Received`. The `MaskPassword` tests call the masking functions directly and
// need no server.
class FacadeTest : public testing::FakeDirTest {
 protected:
  // The raw bytes of every request the server received.
  std::string Received(size_t count) {
    auto requests = Peers::Get().Fake().WaitForRequests(count);
    // `EXPECT` is used because an `ASSERT` macro cannot appear in a function that returns a value.
    // If the wait fails the text stays empty, so a caller's search for a value in it fails too.
    EXPECT_TRUE(requests) << requests.error();
    std::string all;
    if (requests) {
      for (const auto& r : *requests) all += r.raw;
    }
    return all;
  }

  LDAP facade_;
};

TEST_F(FacadeTest, ModifyLogsTheMaskedPasswordAndSendsTheRealOne) {
  LogCapture log;
  auto request = ldapclient::NewModifyRequest("ou=people,o=org", {});
  request.Replace("userPassword", {"s3cret-Value"});
  request.Add("description", {"kept"});
  // Deletes two values under another letter case of the same attribute. The record expected below
  // shows a single mask for them, so the log does not tell how many values were given.
  request.Delete("USERPASSWORD", {"old-Secret1", "old-Secret2"});
  ASSERT_TRUE(Peers::Get().Fake().Script(testpeers::Rule().Op("modify").Then(testpeers::Reply::Result(0))));
  // Calls through the interface, as a user of `LDAPInter` would, to reach the override in `LDAP`.
  LDAPInter& facade = facade_;
  EXPECT_TRUE(facade.Modify(*conn_, request, "modifyRDN"));

  auto records = log.WithMessage("ldap modify request");
  ASSERT_EQ(records.size(), 1u) << log.Text();
  EXPECT_EQ(records[0]["level"], "info");
  // The whole record is compared as text. That is stable because nlohmann::json writes object keys
  // in sorted order. The operation numbers are LDAP's own: 0 add, 1 delete, 2 replace.
  // "description" shows that other attributes keep their values.
  EXPECT_EQ(records[0]["ModifyRequest"].dump(),
            R"({"Changes":[{"Modification":{"Type":"userPassword","Vals":["********"]},"Operation":2},)"
            R"({"Modification":{"Type":"description","Vals":["kept"]},"Operation":0},)"
            R"({"Modification":{"Type":"USERPASSWORD","Vals":["********"]},"Operation":1}],)"
            R"("Controls":null,"DN":"ou=people,o=org"})");
  // Searches the complete log, not just the one record, so a password written under a different
  // message would be found as well.
  EXPECT_EQ(log.Text().find("s3cret-Value"), std::string::npos);
  EXPECT_EQ(log.Text().find("old-Secret"), std::string::npos);
  // The caller's request is unchanged, and the server got the real values.
  EXPECT_EQ(request.Changes[0].Modification.Vals[0], "s3cret-Value");
  std::string raw = Received(1);
  EXPECT_NE(raw.find("s3cret-Value"), std::string::npos);
  EXPECT_NE(raw.find("old-Secret2"), std::string::npos);
}

TEST_F(FacadeTest, AddAndCompareMaskPasswords) {
  LogCapture log;
  auto add = ldapclient::NewAddRequest("cn=new,ou=people,o=org", {});
  add.Attribute("objectClass", {"person"});
  add.Attribute("UserPassword", {"add-Secret"});
  EXPECT_TRUE(facade_.Add(*conn_, add, "addRDN"));
  auto compare =
      ldapclient::NewCompareRequest("cn=new,ou=people,o=org", "userPASSWORD", "cmp-Secret", std::nullopt);
  // Result code 6 is LDAP's compareTrue, which `Compare` gives back as true. Without an error
  // there is a value to read, while `value()` on an error would throw and fail the test.
  ASSERT_TRUE(Peers::Get().Fake().Script(testpeers::Rule().Op("compare").Then(testpeers::Reply::Result(6))));
  EXPECT_TRUE(facade_.Compare(*conn_, compare, "compare").value());
  auto plain = ldapclient::NewCompareRequest("cn=new,ou=people,o=org", "objectClass", "person", std::nullopt);
  EXPECT_TRUE(facade_.Compare(*conn_, plain, "compare").value());

  auto adds = log.WithMessage("ldap add request");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0]["AddRequest"]["Attributes"].dump(),
            R"([{"Type":"objectClass","Vals":["person"]},{"Type":"UserPassword","Vals":["********"]}])");
  auto compares = log.WithMessage("ldap compare request");
  ASSERT_EQ(compares.size(), 2u);
  EXPECT_EQ(compares[0]["CompareRequest"]["Values"], "********");
  EXPECT_EQ(compares[1]["CompareRequest"]["Values"], "person");
  // "Secret" is part of both "add-Secret" and "cmp-Secret", so one search covers the two
  // passwords.
  EXPECT_EQ(log.Text().find("Secret"), std::string::npos);
  // Three requests are awaited: the add and the two compares.
  std::string raw = Received(3);
  EXPECT_NE(raw.find("add-Secret"), std::string::npos);
  EXPECT_NE(raw.find("cmp-Secret"), std::string::npos);
}

TEST_F(FacadeTest, PasswordModifyLogsOnlyWhetherPasswordsWereGiven) {
  LogCapture log;
  auto control = std::make_shared<ldapclient::ControlString>();
  control->ControlType = "1.2.3";
  auto request =
      ldapclient::NewPasswordModifyRequest("cn=a,o=org", "", "new-Secret", ldapclient::ControlList{control});
  auto [result, err] = facade_.PasswordModifyExtendedUsingConnection(*conn_, request, "changePassword");
  EXPECT_FALSE(err) << err->Text();
  auto records = log.WithMessage("ldap password modify extended request");
  ASSERT_EQ(records.size(), 1u);
  // The empty old password stays empty and the new one becomes a mask, which is how the record
  // tells "not given" from "given". `Controls` is null although the request carries a control of
  // type 1.2.3.
  EXPECT_EQ(records[0]["PasswordModifyExtendedRequest"].dump(),
            R"({"Controls":null,"NewPassword":"********","OldPassword":"","UserIdentity":"cn=a,o=org"})");
  EXPECT_NE(Received(1).find("new-Secret"), std::string::npos);
}

// Both calls log under the same message, but `Search` stores the request under "SearchRequest" and
// `SearchUsingConnection` under "searchRequest". JSON keys are case-sensitive, so whoever reads
// the log must know which call wrote the record.
TEST_F(FacadeTest, SearchFieldNamesDependOnTheOperation) {
  LogCapture log;
  auto request = ldapclient::NewSearchRequest(
      "o=org", ldapclient::ScopeBaseObject, ldapclient::NeverDerefAliases,
      ldapclient::SearchBound::BaseRead(), 0, false, "(objectClass=*)", {"o"}, {});
  auto [r1, e1] = facade_.Search(*conn_, request, "getRdn");
  ASSERT_FALSE(e1) << e1->Text();
  EXPECT_EQ(r1.Entries.size(), 1u);
  auto [r2, e2] = facade_.SearchUsingConnection(*conn_, request, "getRdn");
  ASSERT_FALSE(e2) << e2->Text();

  auto records = log.WithMessage("ldap search request");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].contains("SearchRequest"));
  EXPECT_FALSE(records[0].contains("searchRequest"));
  EXPECT_TRUE(records[1].contains("searchRequest"));
  // `SizeLimit` 1 comes from `SearchBound::BaseRead()`, and the 0 after it in the call is the time
  // limit. The raw strings use the delimiter `j` because the filter text contains `)"`, which
  // would end a plain raw string early.
  EXPECT_EQ(
      records[1]["searchRequest"].dump(),
      R"j({"Attributes":["o"],"BaseDN":"o=org","Controls":null,"DerefAliases":0,"Filter":"(objectClass=*)",)j"
      R"j("Scope":0,"SizeLimit":1,"TimeLimit":0,"TypesOnly":false})j");
}

TEST_F(FacadeTest, SearchLogsAMaskedFilterAndSendsTheRealOne) {
  LogCapture log;
  auto request = ldapclient::NewSearchRequest(
      "o=org", ldapclient::ScopeBaseObject, ldapclient::NeverDerefAliases,
      ldapclient::SearchBound::BaseRead(), 0, false, "(&(o=org)(userPassword=s3cret))", {"o"}, {});
  // The outcome of the search is ignored, since only the record and the sent bytes matter here.
  auto [result, err] = facade_.Search(*conn_, request, "getRdn");
  (void)result;
  (void)err;
  auto records = log.WithMessage("ldap search request");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["SearchRequest"]["Filter"], "(&(o=org)(userPassword=********))");
  // Masking must work on a copy: the caller's filter still has the real value after the call.
  EXPECT_EQ(request.Filter, "(&(o=org)(userPassword=s3cret))");
  EXPECT_NE(Received(1).find("s3cret"), std::string::npos);
}

// The password attribute is one attribute under every name the directory accepts for it: its
// descriptor in any letter case and its OID, each with or without options.
TEST_F(FacadeTest, EverySpellingOfThePasswordAttributeIsMaskedInTheLog) {
  const std::string spellings[] = {"userPassword",        "USERPASSWORD", "userPassword;x-opt",
                                   "UserPassword;binary", "2.5.4.35",     "2.5.4.35;x-opt"};
  for (const auto& name : spellings) {
    // The server's requests are cleared in every round, so the wait for four requests at the end
    // counts this spelling's modify, add, compare and search only.
    ASSERT_TRUE(Peers::Get().Fake().ClearRequests());
    ASSERT_TRUE(Peers::Get().Fake().Script(testpeers::Rule().Op("modify").Then(testpeers::Reply::Result(0))));
    ASSERT_TRUE(
        Peers::Get().Fake().Script(testpeers::Rule().Op("compare").Then(testpeers::Reply::Result(6))));
    // A new capture for each spelling keeps the record counts at one per message.
    LogCapture log;
    auto modify = ldapclient::NewModifyRequest("ou=people,o=org", {});
    modify.Replace(name, {"mod-S3cret"});
    EXPECT_TRUE(facade_.Modify(*conn_, modify, "modifyRDN")) << name;
    // `name` is a reference into the array, so the pointer difference is its index and the rounds
    // add cn=new0 to cn=new5. With a copy instead of a reference the subtraction would be
    // meaningless.
    auto add =
        ldapclient::NewAddRequest("cn=new" + std::to_string(&name - spellings) + ",ou=people,o=org", {});
    add.Attribute("objectClass", {"person"});
    add.Attribute(name, {"add-S3cret"});
    EXPECT_TRUE(facade_.Add(*conn_, add, "addRDN")) << name;
    auto compare = ldapclient::NewCompareRequest("ou=people,o=org", name, "cmp-S3cret", std::nullopt);
    EXPECT_TRUE(facade_.Compare(*conn_, compare, "compare")) << name;
    // The filter has an equality item, whose value must be masked, and a presence item `=*`, which
    // holds no value and must stay as it is.
    auto search =
        ldapclient::NewSearchRequest("o=org", ldapclient::ScopeBaseObject, ldapclient::NeverDerefAliases,
                                     ldapclient::SearchBound::BaseRead(), 0, false,
                                     "(|(" + name + "=flt-S3cret)(" + name + "=*))", {"o"}, {});
    (void)facade_.Search(*conn_, search, "getRdn");

    auto modifies = log.WithMessage("ldap modify request");
    ASSERT_EQ(modifies.size(), 1u) << name;
    EXPECT_EQ(modifies[0]["ModifyRequest"]["Changes"][0]["Modification"]["Type"], name);
    EXPECT_EQ(modifies[0]["ModifyRequest"]["Changes"][0]["Modification"]["Vals"],
              nlohmann::json({"********"}));
    auto adds = log.WithMessage("ldap add request");
    ASSERT_EQ(adds.size(), 1u) << name;
    // Index 1 is the password attribute, because `objectClass` was added first.
    EXPECT_EQ(adds[0]["AddRequest"]["Attributes"][1]["Vals"], nlohmann::json({"********"})) << name;
    auto compares = log.WithMessage("ldap compare request");
    ASSERT_EQ(compares.size(), 1u) << name;
    EXPECT_EQ(compares[0]["CompareRequest"]["Values"], "********") << name;
    auto searches = log.WithMessage("ldap search request");
    ASSERT_EQ(searches.size(), 1u) << name;
    EXPECT_EQ(searches[0]["SearchRequest"]["Filter"], "(|(" + name + "=********)(" + name + "=*))");
    // "S3cret" occurs in all four values, so this one search covers modify, add, compare and
    // filter.
    EXPECT_EQ(log.Text().find("S3cret"), std::string::npos) << name << ": " << log.Text();
    // The server got every value as the caller gave it.
    const std::string raw = Received(4);
    for (const char* value : {"mod-S3cret", "add-S3cret", "cmp-S3cret", "flt-S3cret"}) {
      EXPECT_NE(raw.find(value), std::string::npos) << name << ": " << value;
    }
  }
}

TEST(MaskPassword, FilterItemsOnUserPasswordInEveryForm) {
  struct Case {
    const char* filter;
    const char* logged;
  };
  const Case cases[] = {
      {"(userPassword=a)", "(userPassword=********)"},
      {"(|(USERPASSWORD>=a\\29b)(cn=x))", "(|(USERPASSWORD>=********)(cn=x))"},
      {"(userPassword;binary~=a)", "(userPassword;binary~=********)"},
      {"(userPassword:caseExactMatch:=a)", "(userPassword:caseExactMatch:=********)"},
      {"(!(userpassword=*ab*))", "(!(userpassword=********))"},
      {"(userPassword=*)", "(userPassword=*)"},
      {"(userPasswordHint=a)", "(userPasswordHint=a)"},
      {"(2.5.4.35=a)", "(2.5.4.35=********)"},
      {"(2.5.4.35;x-opt:caseExactMatch:=a)", "(2.5.4.35;x-opt:caseExactMatch:=********)"},
      {"(2.5.4.350=a)", "(2.5.4.350=a)"},
      {"(12.5.4.35=a)", "(12.5.4.35=a)"},
      {"(cn=userPassword=a)", "(cn=userPassword=a)"},
      {"(userPassword=a", "(userPassword=********"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPasswordInFilter(c.filter), c.logged) << c.filter;
}

// Both calls fail because the entry does not exist, yet each leaves its record. Logging therefore
// does not depend on the result.
TEST_F(FacadeTest, DeleteAndRenameAreLoggedAsGiven) {
  LogCapture log;
  EXPECT_FALSE(facade_.Delete(*conn_, ldapclient::NewDelRequest("cn=none,o=org", {}), "deleteRDN"));  // 32
  EXPECT_FALSE(facade_.ModRDN(
      *conn_, ldapclient::NewModifyDNRequest("cn=none,o=org", "cn=x", true, "", std::nullopt), "moveRDN"));
  auto deletes = log.WithMessage("ldap delete request");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["DelRequest"]["DN"], "cn=none,o=org");
  auto renames = log.WithMessage("ldap modify dn request");
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0]["ModifyDNRequest"]["NewRDN"], "cn=x");
  EXPECT_EQ(renames[0]["ModifyDNRequest"]["DeleteOldRDN"], true);
}

// A null request gives an empty optional, not a copy of an empty request.
TEST(MaskPassword, NoRequestGivesNoCopy) { EXPECT_FALSE(MaskPasswordInModifyRequest(nullptr).has_value()); }

}  // namespace
}  // namespace quellis::ldap
