// The default templates' subjects, read from their documents.
#include "handlers/trell_extensions/email.hpp"

#include <gtest/gtest.h>

#include "handlers/trell_extensions/tables.hpp"

namespace quellis::trell_extensions {
namespace {

TEST(EmailTemplatesTest, EachDefaultDocumentParsesAndItsTitleIsTheSubject) {
  const std::map<std::string, std::string> subjects = {
      {"Password Expiration Notification", "Password Expiration Notification"},
      {"Password Reset Fail", "Notice of Password Reset Failure"},
      {"Password Set Fail", "Notice of Password Set Failure"},
      {"Password Sync Fail", "Notice of Password Synchronization Failure"},
  };
  // Equal sizes, together with the lookup by name in the loop, mean that both maps hold the same
  // names; a template added to the table needs a line here too.
  ASSERT_EQ(DefaultEmailTemplatesMap().size(), subjects.size());
  for (const auto& [name, document] : DefaultEmailTemplatesMap()) {
    SCOPED_TRACE(name);
    auto subject = TemplateSubject(document);
    ASSERT_TRUE(subject) << subject.error();
    // The outer check covers parsing, this one that a title was found.
    ASSERT_TRUE(*subject);
    EXPECT_EQ(**subject, subjects.at(name));
  }
}

// In the first case the entity and the CDATA section are joined to "A & B", and reading stops at
// the b element, so "x" and " C" are left out. The second passes over a title in the body and
// finds one below a nested head. The last two, a mismatched end tag and a second root element,
// must be refused as a whole.
TEST(EmailTemplatesTest, TheSubjectIsTheTitlesLeadingTextBelowAHead) {
  struct Case {
    std::string document;
    bool parses;
    std::optional<std::string> subject;
  } cases[] = {
      {"<html><head><title>A &amp; <![CDATA[B]]><b>x</b> C</title></head></html>", true, "A & B"},
      {"<html><body><title>not here</title></body><x><head><title>deep</title></head></x></html>", true,
       "deep"},
      {"<html><head/></html>", true, std::nullopt},
      {"<html><head><title>open</head></html>", false, std::nullopt},
      {"<html/><html/>", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto subject = TemplateSubject(c.document);
    ASSERT_EQ(subject.has_value(), c.parses);
    // A refused document has no subject to read, so the value is compared only after a successful
    // parse.
    if (c.parses) {
      EXPECT_EQ(*subject, c.subject);
    }
  }
}

}  // namespace
}  // namespace quellis::trell_extensions
