#include "tools/wendric/wendric.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "secretstore/local_secret.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace quellis::wendric {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ProcessResult;
using testsupport::PtyStep;
using testsupport::RunOnPty;
using testsupport::RunProgram;
using testsupport::SecretStoreTree;

const std::string kWendric = QUELLIS_WENDRIC_PROGRAM;

std::string UsageText() {
  return "Usage:\n        " + kWendric + " [-a username] [-w password] \noptions:\n" +
         "        -a  username       Username for authentication \n" +
         "        -w  password       Password for authentication \n" + "Example: " + kWendric +
         " -a cn=admin,o=org -w password\n";
}

std::string Success(const std::string& name) {
  return "\nSuccessfully written the password of " + name + " to the local secret config file\n";
}

class WendricTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(secretstore::initializeLocalSecret(), 0); }
  void TearDown() override { secretstore::shutdownLocalSecret(); }

  std::optional<std::string> Stored(const std::string& name) {
    secretstore::data out{0, nullptr};
    if (secretstore::getLocalSecret(static_cast<int>(name.size()), name.data(), &out) != 0)
      return std::nullopt;
    std::string value(out.value == nullptr ? "" : out.value, static_cast<std::size_t>(out.len));
    std::free(out.value);
    return value;
  }

  ProcessResult Wendric(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), kWendric);
    return RunProgram(args, input);
  }

  SecretStoreTree tree_;
};

TEST_F(WendricTest, StoresThePasswordUnderTheLowerCaseValueName) {
  ProcessResult r = Wendric({"-a", "cn=Admin,o=Org", "-w", "s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Success("admin,org"));
  EXPECT_EQ(Stored("admin,org"), "s");
}

TEST_F(WendricTest, OptionForms) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    std::string value;
  };
  const Case cases[] = {
      {{"/a", "cn=Slash,o=Org", "/w", "p1"}, "slash,org", "p1"},
      {{"-w", "p2", "-a", "Admin.Sys.Org"}, "admin.sys.org", "p2"},
      {{"-h", "extra", "-a", ".CN=Typed.O=Org.", "-w", "p3"}, ".typed.org.", "p3"},
      {{"ab", "-a", "cn=Skip,o=Org", "-w", "p4"}, "skip,org", "p4"},
      {{"-a", "cn=First,o=Org", "-a", "cn=Later,o=Org", "-w", "p5"}, "later,org", "p5"},
      {{"-a", std::string(252, 'x'), "-w", std::string(255, 'y')},
       std::string(252, 'x'),
       std::string(255, 'y')},
  };
  for (const auto& c : cases) {
    ProcessResult r = Wendric(c.args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.err, Success(c.name));
    EXPECT_EQ(Stored(c.name), c.value);
  }
}

TEST_F(WendricTest, UsageErrorsStoreNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"abc"},
      {"-aw"},
      {"-a"},
      {"-w", "s", "-a"},
      {"-a", "-w", "s"},
      {"-a", "/cn=x", "-w", "s"},
      {"-F", "value", "-a", "cn=x", "-w", "s"},
      {"-m", "-a", "cn=x", "-w", "s"},
      {"-z", "-a", "cn=x", "-w", "s"},
      {"-:", "-a", "cn=x", "-w", "s"},
      {"-a", std::string(256, 'x'), "-w", "s"},
      {"-a", "cn=x", "-w", std::string(256, 'y')},
      {"-a", "cn=x", "-w", "s", "-h", std::string(64, 'h')},
  };
  for (const auto& args : cases) {
    ProcessResult r = Wendric(args);
    EXPECT_EQ(r.status, 255) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, UsageText()) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(tree_.StoreFile()));
}

TEST_F(WendricTest, HelpAndVersionWordsEndAtOnceAndSilently) {
  for (const char* word : {"--help", "-?", "--version", "-v"}) {
    ProcessResult r = Wendric({word, "-a", "cn=x", "-w", "s"});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out + r.err, "") << word;
  }
  EXPECT_FALSE(std::filesystem::exists(tree_.StoreFile()));
}

TEST_F(WendricTest, SameDnInOtherLetterCaseReplacesThePassword) {
  ASSERT_EQ(Wendric({"-a", "cn=Admin,o=Org", "-w", "one"}).status, 0);
  ASSERT_EQ(Wendric({"-a", "CN=ADMIN,O=ORG", "-w", "two"}).status, 0);
  EXPECT_EQ(Stored("admin,org"), "two");
}

TEST_F(WendricTest, StoreFailureIsReportedWithItsCode) {
  std::filesystem::remove(tree_.ConfigFile());
  ProcessResult r = Wendric({"-a", "cn=Admin,o=Org", "-w", "s"});
  EXPECT_EQ(r.status, 251);  // -5
  EXPECT_EQ(r.err,
            "\nCannot open Sorbel cfg file\nget_file_path failed\nCannot put data into Local Secret. Error "
            "code = -5\n");
}

TEST_F(WendricTest, PromptsOnTheTerminalRepeatingAnEmptyDn) {
  auto r = RunOnPty({kWendric}, {PtyStep{"User FDN:", "\n"}, PtyStep{"User FDN:", "cn=Pty,o=Org\n"},
                                 PtyStep{"Password: ", "pty-secret\n", true}});
  EXPECT_TRUE(r.scriptCompleted) << r.transcript;
  EXPECT_TRUE(r.echoWasOff);
  EXPECT_EQ(r.status, 0) << r.transcript;
  EXPECT_THAT(r.transcript, Not(HasSubstr("pty-secret")));
  EXPECT_THAT(r.transcript, HasSubstr("pty,org to the local secret config file"));
  EXPECT_EQ(Stored("pty,org"), "pty-secret");
}

TEST_F(WendricTest, RunWritesNoCoreDump) {
  auto r = RunOnPty({kWendric, "-w", "s"}, {PtyStep{"User FDN:", "cn=Core,o=Org\n"}}, "limits");
  EXPECT_TRUE(r.scriptCompleted) << r.transcript;
  ASSERT_EQ(r.procFiles.size(), 1u);
  EXPECT_THAT(r.procFiles[0], ContainsRegex("Max core file size +0 +0 "));
}

TEST_F(WendricTest, TypedEmptyPasswordIsStoredEmpty) {
  auto r = RunOnPty({kWendric, "-a", "cn=Empty,o=Org"}, {PtyStep{"Password: ", "\n", true}});
  EXPECT_TRUE(r.scriptCompleted) << r.transcript;
  EXPECT_EQ(r.status, 0) << r.transcript;
  EXPECT_EQ(Stored("empty,org"), "");
}

TEST_F(WendricTest, WithoutTerminalThePromptsReadStandardInput) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
    std::string name;
    std::string password;
  };
  const Case cases[] = {
      {{"-a", "cn=Pipe,o=Org"},
       "pipe-secret\n",
       "Failed to change tty settings\n",
       "pipe,org",
       "pipe-secret"},
      // Lines ended the Windows way: the CR belongs to the line end at both prompts.
      {{},
       "cn=Crlf,o=Org\r\ncrlf-secret\r\n",
       "User FDN:Failed to change tty settings\n",
       "crlf,org",
       "crlf-secret"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Wendric(c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Password: ");
    EXPECT_EQ(r.err, c.err + Success(c.name));
    EXPECT_EQ(Stored(c.name), c.password) << c.name;
  }
}

TEST_F(WendricTest, NothingIsStoredWhenInputEnds) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  const Case cases[] = {
      {{"-a", "cn=x,o=Org"}, "", "Failed to change tty settings\nNULL password\n"},
      {{"-w", "s"}, "", "User FDN:"},
      {{"-w", "s"}, "\n\n", "User FDN:User FDN:User FDN:"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Wendric(c.args, c.input);
    EXPECT_EQ(r.status, 255) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(tree_.StoreFile()));
}

TEST_F(WendricTest, OverLongPromptAnswersAreRefused) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-a", "cn=x,o=Org"}, std::string(101, 'p') + "\n"},
      {{"-w", "s"}, std::string(255, 'd') + "\n"},
  };
  for (const auto& [args, input] : cases) {
    ProcessResult r = Wendric(args, input);
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.err, HasSubstr(UsageText()));
  }
  EXPECT_FALSE(std::filesystem::exists(tree_.StoreFile()));
  // At the limits the answers are taken.
  EXPECT_EQ(Wendric({"-a", "cn=x,o=Org"}, std::string(100, 'p') + "\n").status, 0);
  EXPECT_EQ(Stored("x,org"), std::string(100, 'p'));
  EXPECT_EQ(Wendric({"-w", "s"}, std::string(254, 'd') + "\n").status, 0);
  EXPECT_EQ(Stored(std::string(254, 'd')), "s");
  EXPECT_EQ(Wendric({"-a", "cn=y,o=Org"}, std::string(100, 'q') + "\r\n").status, 0);
  EXPECT_EQ(Stored("y,org"), std::string(100, 'q'));
  EXPECT_EQ(Wendric({"-w", "t"}, std::string(254, 'e') + "\r\n").status, 0);
  EXPECT_EQ(Stored(std::string(254, 'e')), "t");
}

TEST(ItemName, KeepsValuesAndSeparatorsInLowerCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"cn=Admin,ou=Sys,o=Org", "admin,sys,org"},
      {"Admin.Sys.Org", "admin.sys.org"},
      {".CN=Admin.O=Org.", ".admin.org."},
      {"cn=John Smith, o=Org", "john smith,org"},  // the space goes with the dropped type
      {"cn=a b+c,o=Org", "a b+c,org"},
      {"cn=\xc3\x84rger,o=Org", "\xc3\x84rger,org"},
      {"", ""},
  };
  for (const auto& [dn, name] : cases) EXPECT_EQ(ItemName(dn), name) << dn;
}

TEST(ParseOptions, PasswordArgumentIsOverwrittenOnceRead) {
  std::vector<std::string> words = {"Wendric", "-a", "cn=x", "-w", "s3cret"};
  std::vector<char*> argv = testsupport::Argv(words);
  Options options = ParseOptions(static_cast<int>(words.size()), argv.data());
  ASSERT_FALSE(options.usageError);
  ASSERT_TRUE(options.password.has_value());
  EXPECT_EQ(std::string(options.password->begin(), options.password->end()), "s3cret");
  EXPECT_EQ(words[4], std::string(6, '\0'));
  EXPECT_EQ(options.user, "cn=x");
}

}  // namespace
}  // namespace quellis::wendric
