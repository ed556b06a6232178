// The notification collection and its templates created in a real directory (tests/peers slapd, whose
// schema holds the collection's classes and whose cn=Security is a database of its own): what the
// directory itself answers to the adds, the second time with "entry already exists".
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "handlers/trell_extensions/email.hpp"
#include "handlers/trell_extensions/tables.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "schemacache/engine_schema.hpp"
#include "support/slapd_suite.hpp"

namespace quellis::trell_extensions {
namespace {

const std::string kC = "cn=Default Notification Collection,cn=Security";

class EmailSlapdTest : public testsupport::SlapdSuite {
 protected:
  void SetUp() override {
    SlapdSuite::SetUp();
    session_.Conn = UserConn();
    ASSERT_TRUE(session_.Conn);
    session_.DN = slapd_->Info().users.at(0).dn;
    session_.SimpleLogIn = true;
    session_.TreeName = "quellis-test";
    session_.LDAPServer = slapd_->Info().address;
    schemacache::InitializeObjectClassesSchema(session_.TreeName, session_.Conn);
  }
  void TearDown() override {
    if (session_.Conn) session_.Conn->Close();
    SlapdSuite::TearDown();
  }
  // Entry DN (lower case) -> its attributes, of the collection and everything below it.
  std::map<std::string, ldapclient::Entry> Stored() {
    auto [result, err] = session_.Conn->Search(ldapclient::NewSearchRequest(
        kC, ldapclient::ScopeWholeSubtree, 0, ldapclient::SearchBound::Collected(), 0, false,
        "(objectClass=*)", {}, {}));
    std::map<std::string, ldapclient::Entry> out;
    if (err) return out;
    for (auto& e : result.Entries) out[e.DN] = e;
    return out;
  }

  auth::Session session_;
};

TEST_F(EmailSlapdTest, TheCollectionAndItsTemplatesAreCreatedOnceAndMissingTemplatesAgain) {
  auto first = CreateDefaultNotificationCollectionObjects(session_);
  ASSERT_FALSE(first) << first->Text();
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[kC].GetAttributeValues("ACL"),
            (std::vector<std::string>{"1#subtree#[Public]#[Entry Rights]",
                                      "3#subtree#[Public]#[All Attributes Rights]"}));
  const std::string sync = "cn=Password Sync Fail," + kC;
  EXPECT_EQ(stored[sync].GetAttributeValue("notfMergeTemplateSubject"),
            "Notice of Password Synchronization Failure");
  EXPECT_EQ(stored[sync].GetAttributeValue("notfMergeTemplateData"),
            DefaultEmailTemplatesMap().at("Password Sync Fail"));

  // The directory answers each add "entry already exists"; an edited template stays as it is.
  auto edit = ldapclient::NewModifyRequest(sync, {});
  edit.Replace("notfMergeTemplateSubject", {"edited"});
  ASSERT_TRUE(session_.Conn->Modify(edit));
  auto second = CreateDefaultNotificationCollectionObjects(session_);
  ASSERT_FALSE(second) << second->Text();
  EXPECT_EQ(Stored()[sync].GetAttributeValue("notfMergeTemplateSubject"), "edited");

  // A removed template comes back.
  ASSERT_TRUE(session_.Conn->Del(ldapclient::NewDelRequest("cn=Password Set Fail," + kC, {})));
  auto third = CreateDefaultNotificationCollectionObjects(session_);
  ASSERT_FALSE(third) << third->Text();
  EXPECT_EQ(Stored().size(), 5u);
}

}  // namespace
}  // namespace quellis::trell_extensions
