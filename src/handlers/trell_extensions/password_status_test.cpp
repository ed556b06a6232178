// The rules behind the password and migration resources that need no directory: which engine versions
// check passwords, how the migration moves an association's state, how a settings document is read.
#include "handlers/trell_extensions/password_status.hpp"

#include <gtest/gtest.h>

#include "handlers/trell_extensions/migrate_directory.hpp"
#include "handlers/trell_extensions/password_sync.hpp"

namespace quellis::trell_extensions {
namespace {

TEST(VersionChecksPasswords, ComparesTheFirstThreePartsAsNumbers) {
  struct Case {
    std::string version;
    bool checks;
  } cases[] = {{"4.0.2.7 UE", true}, {"4.10.0.1", true}, {"5.0.0", true},  {"4.0.1.99 AE", false},
               {"3.10.0.0", false},  {"", false},        {"4.1", false},   {"4.x.9.0", false},
               {"4.0.2 UE", true},   {"10.0.0.0", true}, {"4..2.0", false}};
  for (const auto& c : cases) EXPECT_EQ(VersionChecksPasswords(c.version), c.checks) << c.version;
}

// A state has to be a number from end to end: "17" moves to "4" like any other, while "4 " with a
// trailing blank and the empty string give no state at all.
TEST(MigratedState, KeepsZeroMovesFourToThreeAndOthersToFour) {
  struct Case {
    std::string state;
    std::optional<std::string> next;
  } cases[] = {{"0", "0"},  {"4", "3"},          {"1", "4"},         {"3", "4"},
               {"17", "4"}, {"x", std::nullopt}, {"", std::nullopt}, {"4 ", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(MigratedState(c.state), c.next) << c.state;
}

TEST(ReadPasswordSyncDocument, MatchesNamesByTheCallersRule) {
  const std::string doc =
      "<configuration-values><definitions display-name=\"PASSWORD synchronization\">"
      "<definition name=\"Enable-Password-Publish\"><value>a</value><value>b</value></definition>"
      "<group><definition name=\"enable-password-publish\"><value>c<x/>d</value></definition></group>"
      "<definition name=\"enable-password-subscribe\"/></definitions></configuration-values>";
  auto ignoring = ReadPasswordSyncDocument(doc, DefinitionMatch::IgnoreCase);
  ASSERT_TRUE(ignoring && *ignoring);
  EXPECT_EQ((*ignoring)->publish, "c");  // the later definition wins; text up to the first child
  // The subscribe definition has no value element, so the setting stays unset instead of becoming
  // an empty string.
  EXPECT_EQ((*ignoring)->subscribe, std::nullopt);
  // The mixed-case definition is not matched here, so "c" comes from the nested lower-case one
  // alone.
  auto exact = ReadPasswordSyncDocument(doc, DefinitionMatch::Exact);
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->publish, "c");

  // With a single definition nothing overrides it, which shows that the case-ignoring rule takes
  // the first of several values.
  auto first = ReadPasswordSyncDocument(
      "<configuration-values><definitions display-name=\"Password Synchronization\">"
      "<definition name=\"Enable-Password-Publish\"><value>a</value><value>b</value></definition>"
      "</definitions></configuration-values>",
      DefinitionMatch::IgnoreCase);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->publish, "a");

  auto other = ReadPasswordSyncDocument(
      "<configuration-values><definitions display-name=\"Other\"/></configuration-values>",
      DefinitionMatch::IgnoreCase);
  // A different display name is a successful read without settings, whereas the unclosed document
  // below is an error.
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_FALSE(ReadPasswordSyncDocument("<configuration-values>", DefinitionMatch::Exact));
}

}  // namespace
}  // namespace quellis::trell_extensions
