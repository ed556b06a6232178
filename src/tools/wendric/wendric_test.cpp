/*
 * Runs the built password tool as a child process and compares its exit status, its output and the
 * contents of a private secret store with what is expected. The test process opens the same store
 * itself, so a password written by the child is read back through the store's own functions.
 * Prompts are driven in two ways, through a pseudo-terminal and through piped standard input,
 * because the tool's messages differ between them. The service-account test changes file owners
 * and user ids and so has to run as root. The ItemName and ParseOptions tests call those functions
 * directly and need neither child nor store.
 */
#include "tools/wendric/wendric.hpp"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The path comes from a build definition and is also the child's first argument, which is why it
// appears in the expected usage text.
const std::string kWendric = QUELLIS_WENDRIC_PROGRAM;

// Compared for exact equality in UsageErrorsStoreNothing, so the blanks before the line ends count
// as well.
std::string UsageText() {
  return "Usage:\n        " + kWendric + " [-a username] [-w password] \noptions:\n" +
         "        -a  username       Username for authentication \n" +
         "        -w  password       Password for authentication \n" + "Example: " + kWendric +
         " -a cn=admin,o=org -w password\n";
}

// Takes the item name, not the DN that was typed: cn=Admin,o=Org is reported as admin,org.
std::string Success(const std::string& name) {
  return "\nSuccessfully written the password of " + name + " to the local secret config file\n";
}

// tree_ is a member, so it exists before SetUp opens the store and is destroyed after TearDown has
// closed it. Tests may use files of the tree at any point in between.
class WendricTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(secretstore::initializeLocalSecret(), 0); }
  void TearDown() override { secretstore::shutdownLocalSecret(); }

  // Any non-zero code from the store gives nullopt, so a missing item and a failed read look
  // alike. An item with an empty value gives an empty string instead, and
  // TypedEmptyPasswordIsStoredEmpty depends on that difference.
  std::optional<std::string> Stored(const std::string& name) {
    secretstore::data out{0, nullptr};
    if (secretstore::getLocalSecret(static_cast<int>(name.size()), name.data(), &out) != 0)
      return std::nullopt;
    // The length comes from len, not from a terminating NUL. The "" stands in for a null pointer,
    // from which a string must not be built, and is right only for a len of 0.
    std::string value(out.value == nullptr ? "" : out.value, static_cast<std::size_t>(out.len));
    // The buffer belongs to the caller and is released only after it has been copied.
    std::free(out.value);
    return value;
  }

  // args is taken by value, so putting the program path in front does not alter the case tables of
  // the callers.
  ProcessResult Wendric(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), kWendric);
    return RunProgram(args, input);
  }

  SecretStoreTree tree_;
};

// The success message goes to standard error; standard output stays empty when both values are
// given as options.
TEST_F(WendricTest, StoresThePasswordUnderTheLowerCaseValueName) {
  ProcessResult r = Wendric({"-a", "cn=Admin,o=Org", "-w", "s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Success("admin,org"));
  EXPECT_EQ(Stored("admin,org"), "s");
}

// Covers the slash form, either order of options, an ignored -h value, a stray two-character word
// that is skipped, and a repeated -a, where the last one wins. The 255-character password is
// exactly at its limit. The cases share one store, but each has its own item name, so an earlier
// write cannot satisfy a later check.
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

// A word starting with '-' or '/' is not accepted as a value, so in "-a -w s" the -a has none. The
// last three cases are one character over the limits of 255, 255 and 63; the -h value is checked
// for length even though it is not used.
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
  // Checked once after the loop: the cases share the tree, so a single write by any of them would
  // have left the file.
  EXPECT_FALSE(std::filesystem::exists(tree_.StoreFile()));
}

// The words after the first would be a complete store request. Status 0 with no store file shows
// that the first word ended the run before they took effect.
TEST_F(WendricTest, HelpAndVersionWordsEndAtOnceAndSilently) {
  for (const char* word : {"--help", "-?", "--version", "-v"}) {
    ProcessResult r = Wendric({word, "-a", "cn=x", "-w", "s"});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out + r.err, "") << word;
  }
  EXPECT_FALSE(std::filesystem::exists(tree_.StoreFile()));
}

// Both spellings give the item name admin,org, so the second run overwrites the first run's item.
TEST_F(WendricTest, SameDnInOtherLetterCaseReplacesThePassword) {
  ASSERT_EQ(Wendric({"-a", "cn=Admin,o=Org", "-w", "one"}).status, 0);
  ASSERT_EQ(Wendric({"-a", "CN=ADMIN,O=ORG", "-w", "two"}).status, 0);
  EXPECT_EQ(Stored("admin,org"), "two");
}

// The configuration file is removed after SetUp has opened the store in this process, so it is the
// child that finds it missing. The code -5 becomes 251 because only the low 8 bits of an exit
// status survive: 256 - 5 = 251.
TEST_F(WendricTest, StoreFailureIsReportedWithItsCode) {
  std::filesystem::remove(tree_.ConfigFile());
  ProcessResult r = Wendric({"-a", "cn=Admin,o=Org", "-w", "s"});
  EXPECT_EQ(r.status, 251);  // -5
  EXPECT_EQ(r.err,
            "\nCannot open Sorbel cfg file\nget_file_path failed\nCannot put data into Local Secret. Error "
            "code = -5\n");
}

// Runs in a child as the service account: its own store holds `password` under `name`.
[[noreturn]] void ReadAsAccount(uid_t account, gid_t keyGroup, const std::string& name,
                                const std::string& password) {
  // Groups and gid are changed before the uid, since after setuid the process is no longer root
  // and may not change them. Each step has its own exit code: 2 for the ids, 3 for opening the
  // store, 4 for the read, 5 for a different password. _Exit skips the exit handlers and static
  // destructors inherited from the test process.
  const gid_t groups[] = {keyGroup};
  if (::setgroups(1, groups) != 0 || ::setgid(account) != 0 || ::setuid(account) != 0) std::_Exit(2);
  if (secretstore::initializeLocalSecret() != 0) std::_Exit(3);
  secretstore::data out{0, nullptr};
  if (secretstore::getLocalSecret(static_cast<int>(name.size()), name.data(), &out) != 0) std::_Exit(4);
  const bool same = std::string(out.value, static_cast<std::size_t>(out.len)) == password;
  std::_Exit(same ? 0 : 5);
}

// The README's set-up of the machine key for a service account, step by step in its order: the key's
// directory given to the key's group, the key made by root, the account's store directory, then the
// account's own run. The account's run before the key exists fails, naming the lock it cannot make.
TEST_F(WendricTest, MachineKeySetUpForAServiceAccountWorksInTheReadmeOrder) {
  namespace fs = std::filesystem;
  constexpr uid_t kAccount = 4321;  // the service account (no entry in the password file is needed)
  constexpr gid_t kKeyGroup = 4322;
  // The key's group is the command's one supplementary group. It is the account's only way into
  // the key directory, which belongs to root with mode 0750.
  const std::string asAccount = "setpriv --reuid=" + std::to_string(kAccount) +
                                " --regid=" + std::to_string(kAccount) +
                                " --groups=" + std::to_string(kKeyGroup) + " ";
  const std::string serviceDn = "cn=Service,o=Org";
  // Standard error is merged into the output because the tool reports both success and failure
  // there.
  const auto accountRun = [&] {
    return testsupport::RunCommand(asAccount + testsupport::ShellQuote(kWendric) + " -a " + serviceDn +
                                   " -w service-pw 2>&1");
  };
  // The private tree stands for "/": passable by every account.
  ASSERT_EQ(::chmod(tree_.Root().c_str(), 0755), 0);
  const std::string keyDir = fs::path(tree_.MachineKeyFile()).parent_path().string();
  // The account's store directory lies beside the test user's own and is named by the uid, here
  // 4321.
  const std::string accountDir =
      fs::path(tree_.StoreDir()).parent_path().string() + "/" + std::to_string(kAccount);

  // install -d -m 0750 -g quellis-key /etc/opt/vestrane/tessel
  fs::create_directories(keyDir);
  ASSERT_EQ(::chown(keyDir.c_str(), 0, kKeyGroup), 0);
  ASSERT_EQ(::chmod(keyDir.c_str(), 0750), 0);
  // (out of order: the account cannot make the key, nor its lock)
  fs::create_directories(accountDir);
  ASSERT_EQ(::chown(accountDir.c_str(), kAccount, kAccount), 0);
  ASSERT_EQ(::chmod(accountDir.c_str(), 0700), 0);
  // The account's own directory exists by now, so the obstacle is the key directory: its group may
  // read and enter it but not write, and the lock file cannot be created.
  auto early = accountRun();
  EXPECT_NE(early.status, 0);
  EXPECT_THAT(early.output, HasSubstr("Machine key lock " + tree_.MachineKeyFile() +
                                      ".lock cannot be taken: Permission denied"));
  EXPECT_FALSE(fs::exists(tree_.MachineKeyFile()));
  // Undoes the out-of-order step, so that the rest starts from the state the README expects.
  fs::remove_all(accountDir);

  // Wendric -a cn=machine-key -w unused   (root's first store write makes the key)
  ProcessResult root = Wendric({"-a", "cn=machine-key", "-w", "unused"});
  ASSERT_EQ(root.status, 0) << root.err;
  struct stat key {};
  ASSERT_EQ(::stat(tree_.MachineKeyFile().c_str(), &key), 0);
  // The directory has no setgid bit, so on Linux a new file would by default get the group of the
  // process that made it. The check therefore shows that making the key also hands it to the
  // directory's group.
  EXPECT_EQ(key.st_gid, kKeyGroup);
  // The mask removes the file type but keeps the setuid, setgid and sticky bits, so none of these
  // may be set either.
  EXPECT_EQ(key.st_mode & 07777, 0640u);
  // chgrp quellis-key …/machine.key && chmod 0640 …/machine.key   (no change for a key made here)
  ASSERT_EQ(::chown(tree_.MachineKeyFile().c_str(), static_cast<uid_t>(-1), kKeyGroup), 0);
  ASSERT_EQ(::chmod(tree_.MachineKeyFile().c_str(), 0640), 0);
  const std::string keyBefore = testsupport::ReadFile(tree_.MachineKeyFile());
  // install -d -o quellis -m 0700 "$D/$(id -u quellis)"
  fs::create_directories(accountDir);
  // A gid of -1 leaves the group unchanged.
  ASSERT_EQ(::chown(accountDir.c_str(), kAccount, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chmod(accountDir.c_str(), 0700), 0);
  // runuser -u quellis -- Wendric -a "$SERVICE_DN"
  auto run = accountRun();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, Success("service,org"));
  EXPECT_EQ(testsupport::ReadFile(tree_.MachineKeyFile()), keyBefore);  // the account only read it
  // The account has a store of its own, which Stored would not read. The death test does the
  // reading in a child, so giving up root there leaves this process as it was.
  EXPECT_EXIT(ReadAsAccount(kAccount, kKeyGroup, "service,org", "service-pw"), ::testing::ExitedWithCode(0),
              "");
}

// An empty answer brings the DN prompt back, hence two steps for it. The password must be missing
// from the transcript because echo is off while it is typed.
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

// With -w given, the tool holds the password while it waits for the DN. Both the soft and the hard
// limit must be 0, so that a crash cannot write the password to a core file.
TEST_F(WendricTest, RunWritesNoCoreDump) {
  auto r = RunOnPty({kWendric, "-w", "s"}, {PtyStep{"User FDN:", "cn=Core,o=Org\n"}}, "limits");
  EXPECT_TRUE(r.scriptCompleted) << r.transcript;
  ASSERT_EQ(r.procFiles.size(), 1u);
  EXPECT_THAT(r.procFiles[0], ContainsRegex("Max core file size +0 +0 "));
}

// An empty line is a valid password, unlike an empty DN, which is asked for again. Only the end of
// input counts as no password.
TEST_F(WendricTest, TypedEmptyPasswordIsStoredEmpty) {
  auto r = RunOnPty({kWendric, "-a", "cn=Empty,o=Org"}, {PtyStep{"Password: ", "\n", true}});
  EXPECT_TRUE(r.scriptCompleted) << r.transcript;
  EXPECT_EQ(r.status, 0) << r.transcript;
  EXPECT_EQ(Stored("empty,org"), "");
}

// Echo cannot be switched off on a pipe; the tool says so and still reads the password. The two
// prompts go to different streams: "User FDN:" to standard error, "Password: " to standard output.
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

// In the last case each of the two empty lines causes another prompt and the third prompt meets
// the end of input, so the text appears three times.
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

// The refused answers are one character over the prompt limits, 101 against 100 for the password
// and 255 against 254 for the DN. The DN limit is one lower here than for -a. The usage text is
// searched for, not compared, because the prompts come before it on standard error.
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
  // With a CR LF ending the line has 102 bytes, yet the password is 100 long and accepted: the CR
  // is not counted against the limit.
  EXPECT_EQ(Wendric({"-a", "cn=y,o=Org"}, std::string(100, 'q') + "\r\n").status, 0);
  EXPECT_EQ(Stored("y,org"), std::string(100, 'q'));
  EXPECT_EQ(Wendric({"-w", "t"}, std::string(254, 'e') + "\r\n").status, 0);
  EXPECT_EQ(Stored(std::string(254, 'e')), "t");
}

// Blanks inside a value are kept, while those before a type vanish with it. Only ASCII letters
// change case, so the two bytes of the UTF-8 capital in the sixth case stay as they are.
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

// The argv pointers lead into the strings of words, so overwriting the argument shows up in
// words[4]. Its length stays 6 and every byte becomes NUL. The DN is left as typed, because
// parsing does not form the item name.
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
