/*
 * Exercises the configuration code from end to end: most tests write real files into a temporary
 * directory, feed a fake environment and command line to a Loader, and read the result back
 * through the settings accessors. Those settings are shared by the whole process, so tests and
 * table loops reset them before loading. Environment values are applied first, then command-line
 * values, then file values that do not collide with the command line. The reload tests keep one
 * Loader alive, rewrite its file and compare the settings, the returned list of changes and the
 * text on the error stream. A few plain tests check the parsers, the table of rows and the tree
 * flags without files.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "config/config_file.hpp"
#include "config/loader.hpp"
#include "config/settings.hpp"

namespace quellis::config {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, string streams in place of the console and an environment
// that starts out empty. The settings themselves are process-wide, so isolation comes from SetUp,
// not from the fixture object.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetToBuiltInDefaults();
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quellis-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The path taken from CONFIGFILE is kept apart from the other settings and is rewritten by
    // ReadEnvironment. Reading an empty environment therefore drops a path that an earlier test
    // left behind.
    UseEnvironment({});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates or overwrites a file below the test directory, making its parent directories as
  // needed, and returns its full path. Reload tests call it again with the same name to change a
  // live file.
  std::string Write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    // Binary mode keeps bytes such as a carriage return as written. The temporary stream closes at
    // the end of this statement, so the content is on disk before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // Reads `env` as the process environment (and nothing else).
  void UseEnvironment(std::map<std::string, std::string> env) {
    // Clears the messages of the previous call, so envErr_ holds those of the latest environment
    // alone.
    envErr_.str("");
    ReadEnvironment(
        [&env](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        envErr_);
  }

  // Runs a start-up load with the given command line words after the program name.
  std::optional<int> Load(Loader& loader, std::vector<std::string> words) {
    // The program name is a path inside the test directory because a relative -config path is
    // resolved against the program's directory. No such program has to exist.
    words.insert(words.begin(), (dir_ / "bin" / "quellis").string());
    return loader.Load(words);
  }

  fs::path dir_;
  std::ostringstream envErr_, out_, err_;
  // Holds pointers to the two members above, so whatever a Loader writes can be read back from
  // out_ and err_.
  Loader::Streams streams_{&out_, &err_};
};

// Each case turns three sources on or off for the same setting and names the one that must win.
// With all three on, the environment sets "a", the command line sets "c", and the file's "b" is
// dropped because the option was given on the command line.
TEST_F(ConfigTest, CommandLineOverFileOverEnvironmentOverDefault) {
  const std::string file = Write("q.conf", "ldapserver = b\n");
  struct Case {
    bool env, withFile, flag;
    std::string want;
  };
  const Case cases[] = {
      {true, true, true, "c"},   {true, true, false, "b"},  {true, false, false, "a"},
      {false, false, false, ""}, {false, true, false, "b"}, {true, false, true, "c"},
  };
  for (const auto& c : cases) {
    // Values set by one case would otherwise survive into the next; the case with no source at all
    // expects the empty built-in value.
    ResetToBuiltInDefaults();
    std::map<std::string, std::string> env;
    if (c.env) env["LDAPSERVER"] = "a";
    if (c.withFile) env["CONFIGFILE"] = file;
    UseEnvironment(env);
    Loader loader(streams_);
    std::vector<std::string> words;
    if (c.flag) words = {"-ldapserver", "c"};
    ASSERT_EQ(Load(loader, words), std::nullopt) << err_.str();
    EXPECT_EQ(LDAPServer(), c.want) << c.env << c.withFile << c.flag;
  }
}

TEST_F(ConfigTest, OptionSyntaxForms) {
  Loader loader(streams_);
  // Covers both spellings: "--loglevel=debug" carries its value, while "-scope" takes the
  // following word. "-version" is a switch and takes no following word, so "rest" is seen as a
  // plain word and ends the options before "-origin" is reached.
  ASSERT_EQ(Load(loader, {"--loglevel=debug", "-scope", "-x", "-SessionIdleTimeout=60", "-version", "rest",
                          "-origin", "ignored"}),
            std::nullopt);
  EXPECT_EQ(LogLevel(), "debug");
  EXPECT_EQ(Scope(), "-x");  // the next word is the value even when it starts with a dash
  EXPECT_EQ(SessionIdleTimeout(), "60");
  EXPECT_TRUE(loader.VersionRequested());
  EXPECT_EQ(Origin(), "");  // options end at the first plain word
}

TEST_F(ConfigTest, EnvironmentMessagesHidePasswords) {
  // The map is sorted by name, yet the expected messages follow the order of the settings table:
  // ReadEnvironment walks the table and asks for each name in turn.
  UseEnvironment(
      {{"LDAPSERVER", "h:636"}, {"LDAPPASSWORD", "s3cret"}, {"PFXPASSWORD", "p"}, {"ENABLEAUDIT", ""}});
  EXPECT_EQ(envErr_.str(),
            "Setting LDAPSERVER from Environment to h:636\n"
            "Setting LDAPPASSWORD from Environment\n"
            "Setting PFXPASSWORD from Environment\n"
            "Setting ENABLEAUDIT from Environment to \n");
  EXPECT_EQ(Get(Id::LDAPPassword), "s3cret");
  EXPECT_EQ(EnableAudit(), "");  // set-but-empty replaces the default
  EXPECT_FALSE(AuditOn());
}

// ReadEnvironment fills in the certificate path by itself after all variables are read, and an
// empty CERTFILE counts as not given. The two trusted-certificate defaults stay empty until their
// own functions are called.
TEST_F(ConfigTest, CertificateFileDefaultAfterEnvironment) {
  // Set in the real process environment rather than through UseEnvironment, and used as the prefix
  // of the default paths. It is removed at the end so that later tests do not see it.
  setenv("QUELLIS_ROOT", dir_.c_str(), 1);
  UseEnvironment({{"CERTFILE", ""}});
  EXPECT_EQ(CertificateFile(), dir_.string() + "/etc/opt/vestrane/Quellis/conf/ssl/private/cert.pem");
  UseEnvironment({{"CERTFILE", "/x/c.pem"}});
  EXPECT_EQ(CertificateFile(), "/x/c.pem");
  // Still empty here, although two environments have been read; the calls below are what fill it.
  EXPECT_EQ(BackendServerCertificateFile(), "");
  ApplyBackendServerCertificateFileDefault();
  ApplyBraskServerCertificateFileDefault();
  EXPECT_EQ(BackendServerCertificateFile(),
            dir_.string() + "/etc/opt/vestrane/Quellis/conf/ssl/trustedcert/");
  EXPECT_EQ(BraskServerCertificateFile(),
            dir_.string() + "/etc/opt/vestrane/Quellis/conf/ssl/trustedcert/SSCert.pem");
  unsetenv("QUELLIS_ROOT");
}

// Pins how each switch reads its text. CheckOriginOn and BraskRedirectOn refuse "TRUE", whereas
// QuorilModeOn accepts any letter case. BearerTokensAllowed holds for an empty or false value but
// not for "off", so text that is neither true nor false does not allow bearer tokens.
TEST_F(ConfigTest, SwitchRules) {
  struct Case {
    Id id;
    std::string value;
    std::function<bool()> test;
    bool want;
  };
  const Case cases[] = {
      {Id::CheckOrigin, "true", CheckOriginOn, true},
      {Id::CheckOrigin, "TRUE", CheckOriginOn, false},
      {Id::CheckOrigin, "1", CheckOriginOn, false},
      {Id::EnableAudit, "True", AuditOn, false},
      {Id::QuorilMode, "TRUE", QuorilModeOn, true},
      {Id::QuorilMode, "tRuE", QuorilModeOn, true},
      {Id::QuorilMode, "yes", QuorilModeOn, false},
      {Id::QuorilMode, "", BearerTokensAllowed, true},
      {Id::QuorilMode, "FALSE", BearerTokensAllowed, true},
      {Id::QuorilMode, "true", BearerTokensAllowed, false},
      {Id::QuorilMode, "off", BearerTokensAllowed, false},
      {Id::BraskMode, "true", BraskRedirectOn, true},
      {Id::BraskMode, "TRUE", BraskRedirectOn, false},
      {Id::EnableServiceStopAudit, "false", ServiceStopAuditOn, false},
  };
  for (const auto& c : cases) {
    ResetToBuiltInDefaults();
    Set(c.id, c.value);
    EXPECT_EQ(c.test(), c.want) << RowOf(c.id).env << "=" << c.value;
  }
  // From the built-in values the start event is audited; turning EnableAudit off alone must
  // silence it, with the event's own setting untouched.
  ResetToBuiltInDefaults();
  EXPECT_TRUE(ServiceStartAuditOn());
  Set(Id::EnableAudit, "false");
  EXPECT_FALSE(ServiceStartAuditOn());  // the master switch governs every event
}

// A cookie setting of Strict or Lax wins whatever its letter case, as "LAX" shows. Otherwise
// BraskMode decides: true gives Lax, false gives Strict and other text gives None. Hence "false"
// with "none" ends up as Strict, not None.
TEST_F(ConfigTest, SameSiteMode) {
  struct Case {
    std::string brask, cookie;
    SameSiteMode want;
  };
  const Case cases[] = {
      {"true", "", SameSiteMode::Lax},          {"TRUE", "", SameSiteMode::Lax},
      {"False", "", SameSiteMode::Strict},      {"other", "", SameSiteMode::None},
      {"true", "Strict", SameSiteMode::Strict}, {"false", "LAX", SameSiteMode::Lax},
      {"false", "none", SameSiteMode::Strict},  {"", "bogus", SameSiteMode::None},
  };
  for (const auto& c : cases) {
    Set(Id::BraskMode, c.brask);
    Set(Id::SameSiteCookie, c.cookie);
    // The mode is worked out from the two settings by this call, so it has to come after both are
    // set.
    SetSameSiteCookie();
    EXPECT_EQ(SameSiteCookieMode(), c.want) << c.brask << "/" << c.cookie;
  }
}

TEST(GetFileSize, Table) {
  // Sizes come back in megabytes: "2GB" is 2 * 1024 = 2048 and "3tb" is 3 * 1024 * 1024 = 3145728.
  // Spaces and letter case do not matter. A missing or unknown unit gives -1, while a known unit
  // behind text that is not a whole number in range gives 0. A number that fits but overflows when
  // scaled, as in the last row, is held at INT64_MAX.
  const std::pair<std::string, int64_t> cases[] = {
      {"15MB", 15},
      {"15 mb", 15},
      {"15Mb", 15},
      {" 1 5 M B ", 15},
      {"2GB", 2048},
      {"3tb", 3145728},
      {"1PB", 1073741824},
      {"15", -1},
      {"15KB", -1},
      {"M", -1},
      {"", -1},
      {"xMB", 0},
      {"MB", 0},
      {"1.5GB", 0},
      {"-1MB", -1},
      {"+7MB", 7},
      {"99999999999999999999MB", 0},
      {"9223372036854775807GB", INT64_MAX},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(GetFileSize(text), want) << '"' << text << '"';
}

TEST_F(ConfigTest, FileSyntax) {
  // One file gathers the syntax rules: a byte-order mark before the first comment, blanks around
  // keys and values, comments behind values, a carriage return before the line end and a key given
  // twice.
  const std::string file =
      Write("q.conf",
            "\xEF\xBB\xBF# comment line\n"
            "; another comment\n"
            "[section]\n"
            "\n"
            "   ldapserver   =   host:636   # trailing comment\n"
            "ldapuser = cn=admin,o=org;comment\n"
            "scope = \"with \\\"quotes\\\", a \\\\ and\\nnewline # kept ; too\"  # after\n"
            "origin = \"a\"b\"\n"
            "defaultport=\r\n"
            "brask-client-id = \"C:\\temp\"\n"
            "loglevel = info\n"
            "loglevel = debug\n");
  UseEnvironment({{"CONFIGFILE", file}});
  Loader loader(streams_);
  ASSERT_EQ(Load(loader, {}), std::nullopt) << err_.str();
  EXPECT_EQ(LDAPServer(), "host:636");
  // An unquoted value ends at the semicolon, while the "=" signs inside it are kept because the
  // first one on the line ends the key.
  EXPECT_EQ(LDAPBind(), "cn=admin,o=org");
  // Inside quotes "#" and ";" are ordinary text, and the three escapes turn into a quote, a
  // backslash and a line feed.
  EXPECT_EQ(Scope(), "with \"quotes\", a \\ and\nnewline # kept ; too");
  // The quote in the middle is not the last one on the line, so it belongs to the value.
  EXPECT_EQ(Origin(), "a\"b");
  // An empty value in the file replaces the built-in ":636"; it does not mean "keep the default".
  EXPECT_EQ(DefaultPort(), "");
  // A backslash before any letter other than "n" is no escape, so the path keeps it.
  EXPECT_EQ(ClientID(), "C:\\temp");
  EXPECT_EQ(LogLevel(), "debug");
}

TEST_F(ConfigTest, ImportsAreReadInPlaceRelativeToTheImporter) {
  Write("conf/sub/extra.conf", "loglevel = warn\nscope = from-import\n");
  // "sub/extra.conf" is found from conf/, the directory of the importing file. The import stands
  // between two settings: its scope overrides the earlier line, and reading then goes on with
  // ldapserver.
  const std::string top = Write("conf/main.conf",
                                "scope = before\n"
                                "#import \"sub/extra.conf\"\n"
                                "ldapserver = after\n");
  Loader loader(streams_);
  ASSERT_EQ(Load(loader, {"-config", top}), std::nullopt) << err_.str();
  EXPECT_EQ(LogLevel(), "warn");
  EXPECT_EQ(Scope(), "from-import");
  EXPECT_EQ(LDAPServer(), "after");
}

// Each case loads a.conf from a directory of its own and checks the status together with part of
// the message. Errors inside the file end with 1, unlike command-line errors, which end with 2.
TEST_F(ConfigTest, FileErrorsEndWithStatusOne) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // first one is the configuration file
    std::vector<std::string> flags;
    std::optional<int> want;
    std::string message;  // part of the error text
  };
  // Some rows are less plain than they look. In "escaped last quote" the final quote belongs to an
  // escape, so nothing closes the value. "refused value" shows that the loader's own options are
  // checked in the file although they take no effect there. "missing import" fails in spite of
  // -allowMissingConfig, because that switch covers the top file and not what it imports.
  const std::vector<Case> cases = {
      {"unknown key",
       {{"a.conf", "ldapserver = x\nnosuch = 1\n"}},
       {},
       1,
       "unknown option \"nosuch\" at line 2"},
      {"unknown key allowed",
       {{"a.conf", "nosuch = 1\nldapserver = x\n"}},
       {"-allowUnknownFlags"},
       std::nullopt,
       ""},
      {"no equals sign", {{"a.conf", "ldapserver\n"}}, {}, 1, "missing \"=\" at line 1"},
      {"unclosed quote", {{"a.conf", "scope = \"abc\n"}}, {}, 1, "unclosed quoted value at line 1"},
      {"escaped last quote", {{"a.conf", "scope = \"abc\\\"\n"}}, {}, 1, "unclosed quoted value"},
      {"refused value", {{"a.conf", "configUpdateInterval = soon\n"}}, {}, 1, "invalid value \"soon\""},
      {"import loop",
       {{"a.conf", "#import \"b.conf\"\n"},
        {"b.conf", "#import \"c.conf\"\n"},
        {"c.conf", "#import \"a.conf\"\n"}},
       {},
       1,
       "import loop"},
      {"self import", {{"a.conf", "scope = s\n#import \"./a.conf\"\n"}}, {}, 1, "import loop"},
      {"unquoted import", {{"a.conf", "#import b.conf\n"}}, {}, 1, "must be quoted"},
      {"missing import", {{"a.conf", "#import \"none.conf\"\n"}}, {"-allowMissingConfig"}, 1, "none.conf"},
  };
  for (const auto& c : cases) {
    ResetToBuiltInDefaults();
    const fs::path sub = dir_ / c.name;
    std::string first;
    for (const auto& [name, content] : c.files) {
      const std::string p = Write(c.name + "/" + name, content);
      // Picks the file to load by name; the others are reached through imports.
      if (name == "a.conf") first = p;
    }
    err_.str("");
    Loader loader(streams_);
    std::vector<std::string> flags = c.flags;
    flags.push_back("-config=" + first);
    EXPECT_EQ(Load(loader, flags), c.want) << c.name << ": " << err_.str();
    // An empty expected message is found at position 0, so the case that must succeed passes this
    // check as well.
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << c.name << ": " << err_.str();
  }
  // A diamond (two imports of one file) is no loop.
  Write("diamond/x.conf", "scope = x\n");
  Write("diamond/y.conf", "#import \"x.conf\"\n");
  // x.conf is read twice, once directly and once through y.conf, but the first reading has ended
  // before the second begins. Only a file that is still being read counts as a loop.
  const std::string top = Write("diamond/top.conf", "#import \"x.conf\"\n#import \"y.conf\"\n");
  Loader loader(streams_);
  EXPECT_EQ(Load(loader, {"-config", top}), std::nullopt) << err_.str();
}

// Each block uses a fresh Loader, because the allow switches and the path are kept inside it. A
// missing file and a directory both end with 1 unless -allowMissingConfig is given, and then the
// command-line values still apply.
TEST_F(ConfigTest, UnreadableFile) {
  const std::string missing = (dir_ / "missing.conf").string();
  {
    Loader loader(streams_);
    EXPECT_EQ(Load(loader, {"-config", missing}), 1);
    EXPECT_NE(err_.str().find("cannot read the configuration file"), std::string::npos);
  }
  {
    Loader loader(streams_);
    EXPECT_EQ(Load(loader, {"-config", dir_.string()}), 1);  // a directory is no file
  }
  {
    Loader loader(streams_);
    EXPECT_EQ(Load(loader, {"-allowMissingConfig", "-config", missing, "-scope", "s"}), std::nullopt);
    EXPECT_EQ(Scope(), "s");
  }
  {
    Loader loader(streams_);  // no path configured at all is no error
    EXPECT_EQ(Load(loader, {}), std::nullopt);
    EXPECT_EQ(loader.ConfigPath(), "");
  }
}

// A plain relative path is taken from the program's directory, here bin/, and one that begins with
// "./" from the current directory.
TEST_F(ConfigTest, RelativeConfigPath) {
  Write("bin/rel.conf", "scope = next-to-program\n");
  Loader loader(streams_);
  ASSERT_EQ(Load(loader, {"-config", "rel.conf"}), std::nullopt) << err_.str();
  EXPECT_EQ(loader.ConfigPath(), (dir_ / "bin" / "rel.conf").string());
  EXPECT_EQ(Scope(), "next-to-program");

  Write("cwd.conf", "scope = from-cwd\n");
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  Loader cwdLoader(streams_);
  // EXPECT rather than ASSERT, so that a failure still goes on to restore the current directory.
  // TearDown deletes the directory that is current at this point.
  EXPECT_EQ(Load(cwdLoader, {"-config", "./cwd.conf"}), std::nullopt) << err_.str();
  fs::current_path(old);
  EXPECT_EQ(Scope(), "from-cwd");
}

TEST_F(ConfigTest, BadCommandLine) {
  // In order: an unknown name, a missing value, a switch with a value that is no boolean, a
  // duration without a unit, a third dash and an empty name.
  const std::vector<std::vector<std::string>> bad = {
      {"-nosuch", "1"}, {"-ldapserver"}, {"-version=maybe"}, {"-configUpdateInterval", "10"},
      {"---x"},         {"-=x"},
  };
  for (const auto& words : bad) {
    err_.str("");
    Loader loader(streams_);
    // Every syntax error gives status 2 and is followed by the usage text, which is checked for
    // its exact layout of name, type, tab and message.
    EXPECT_EQ(Load(loader, words), 2) << words[0];
    EXPECT_NE(err_.str().find("Usage of "), std::string::npos);
    EXPECT_NE(err_.str().find("  -ldapserver string\n    \tLDAP Server address ex: \"<host>:389\"\n"),
              std::string::npos);
  }
  // Asking for help prints the same usage text to the error stream but ends with 0. A built-in
  // value appears as a default; a switch shows neither type nor default.
  for (std::string help : {"-h", "--help"}) {
    err_.str("");
    Loader loader(streams_);
    EXPECT_EQ(Load(loader, {help}), 0);
    EXPECT_NE(
        err_.str().find("  -check-origin string\n    \tvalue to allow origin comparison should be true/false "
                        "value (default \"true\")\n"),
        std::string::npos)
        << err_.str();
    EXPECT_NE(err_.str().find("  -version\n    \tPrint version\n"), std::string::npos);
  }
}

TEST_F(ConfigTest, DumpflagsPrintsTheFileSyntaxAndEnds) {
  UseEnvironment({{"LDAPPASSWORD", "hidden"}});
  Loader loader(streams_);
  // Status 0 tells the caller to exit successfully, whereas nullopt would mean that the start goes
  // on.
  ASSERT_EQ(Load(loader, {"-dumpflags", "-scope", "a \"b\"", "-ldapserver=h:1"}), 0);
  const std::string dump = out_.str();
  EXPECT_NE(dump.find("scope = \"a \\\"b\\\"\"\n"), std::string::npos) << dump;
  // The password was set from the environment, yet its row is printed with an empty value, so the
  // key stays in the dump without the text.
  EXPECT_NE(dump.find("ldappassword = \"\"\n"), std::string::npos);
  EXPECT_EQ(dump.find("hidden"), std::string::npos);
  // Capitals sort before small letters in byte order, so "S" comes ahead of "b".
  EXPECT_LT(dump.find("SchemaCacheUpdateFreq ="), dump.find("bcert ="));  // byte order of names
  // The dump reads back as a configuration file with the same values.
  const std::string file = Write("dump.conf", dump);
  // Without the reset the checks below could pass on values left from the first load instead of
  // those read from the dump.
  ResetToBuiltInDefaults();
  Loader again(streams_);
  ASSERT_EQ(Load(again, {"-config", file}), std::nullopt) << err_.str();
  EXPECT_EQ(Scope(), "a \"b\"");
  EXPECT_EQ(LDAPServer(), "h:1");
  EXPECT_EQ(CheckOrigin(), "true");
}

TEST(ParseDuration, Table) {
  using std::chrono::nanoseconds;
  // Results are in nanoseconds. "1m30s" adds 60 and 30 seconds, and "1.5h" is 1.5 * 3600 seconds.
  // A number needs a unit unless the text is exactly "0", a unit needs a number before it, and a
  // total beyond 64 bits, as with "99999999999h", is refused.
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"10s", 10'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"300ms", 300'000'000},
      {"2us", 2000},
      {"\xC2\xB5s", std::nullopt},
      {"1\xC2\xB5s", 1000},
      {"-1s", -1'000'000'000},
      {".5s", 500'000'000},
      {"10", std::nullopt},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"1d", std::nullopt},
      {"99999999999h", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseDuration(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) {
      EXPECT_EQ(got->count(), *want) << text;
    }
  }
}

// Adds a Loader that outlives the first load, as a re-read depends on the path, the switches and
// the command-line names it remembered.
class ReloadTest : public ConfigTest {
 protected:
  // Writes live.conf and loads it with the given flags. The flags must be options, since a plain
  // word would end the options before -config is seen.
  void Start(const std::string& content, std::vector<std::string> flags = {}) {
    file_ = Write("live.conf", content);
    flags.push_back("-config=" + file_);
    ASSERT_EQ(Load(loader_, flags), std::nullopt) << err_.str();
  }
  std::string file_;
  // Built after the base fixture, so streams_ already points at the streams when it is passed in.
  Loader loader_{streams_};
};

TEST_F(ReloadTest, PerUseSettingsChangeStartupOnesDoNot) {
  Start("loglevel = info\nlisten = :9000\nquellislogmaxsize = 5MB\nscope = s1\nldapserver = file\n",
        {"-ldapserver", "cli"});
  // Changes every setting of the first file except scope, which is left out, and adds a password.
  // Only two of these may take effect.
  Write("live.conf",
        "loglevel = debug\nlisten = :9999\nquellislogmaxsize = 9MB\nldapserver = file2\n"
        "ldappassword = pw\n");
  // Drops earlier output, so the comparison below sees the text of this one re-read.
  err_.str("");
  auto changed = loader_.Reload();
  ASSERT_TRUE(changed.has_value());
  // Names come in the order of the file and leave out values that were skipped.
  EXPECT_EQ(*changed, (std::vector<std::string>{"loglevel", "ldappassword"}));
  EXPECT_EQ(LogLevel(), "debug");         // read at each use: changed
  EXPECT_EQ(ListenAddress(), ":9000");    // read once at start-up: kept
  EXPECT_EQ(QUELLISLogMaxSize(), "5MB");  // read once at start-up: kept
  EXPECT_EQ(LDAPServer(), "cli");         // set on the command line: kept
  EXPECT_EQ(Scope(), "s1");               // left the file: keeps its last value
  EXPECT_EQ(Get(Id::LDAPPassword), "pw");
  EXPECT_EQ(err_.str(), "configuration re-read from \"" + file_ +
                            "\" changed: loglevel = \"debug\", ldappassword (value hidden)\n");

  err_.str("");  // nothing differs: nothing is written
  ASSERT_TRUE(loader_.Reload().has_value());
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ReloadTest, ServiceAccountDnStaysLowerCase) {
  Start("ldapuser = CN=Admin,O=Org\n");
  // The file still has capitals while the setting does not. Comparing the raw text would report a
  // change at every re-read.
  Set(Id::LDAPBind, "cn=admin,o=org");  // what start-up does
  err_.str("");
  auto same = loader_.Reload();
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->empty());
  EXPECT_EQ(LDAPBind(), "cn=admin,o=org");
  EXPECT_EQ(err_.str(), "");

  Write("live.conf", "ldapuser = CN=Other,O=Org\n");
  auto changed = loader_.Reload();
  ASSERT_TRUE(changed.has_value());
  // A really different DN is reported and is stored in lower case.
  EXPECT_EQ(*changed, (std::vector<std::string>{"ldapuser"}));
  EXPECT_EQ(LDAPBind(), "cn=other,o=org");
}

// A whole-number setting takes a decimal numeral in its range from any source; other text ends the start
// with a message naming the setting, as a bad value of any other option does.
TEST_F(ConfigTest, WholeNumberSettingsRefuseOtherTextWhereverItComesFrom) {
  struct Case {
    Id id;
    std::string text;
    std::optional<uint64_t> want;  // nullopt: refused
  };
  // The accepted and refused values sit on the edges: 4294967295 fits MaxConnections and one more
  // does not, and 18446744073709551616 is one past the largest 64-bit number. Empty text, a minus
  // sign, hexadecimal, exponents, units and fractions are refused. Zero is decided per setting:
  // MaxClientTrees takes it and MaxOAuthStates does not.
  const Case cases[] = {
      {Id::MaxConnections, "0", 0},
      {Id::MaxConnections, "+7", 7},
      {Id::MaxConnections, "4294967295", 4294967295},
      {Id::MaxConnections, "4294967296", std::nullopt},
      {Id::HandshakeTimeout, "", std::nullopt},
      {Id::HandshakeTimeout, "-1", std::nullopt},
      {Id::HandshakeTimeout, "0x10", std::nullopt},
      {Id::HandshakeTimeout, "1e4", std::nullopt},
      {Id::HandshakeTimeout, "10s", std::nullopt},
      {Id::MaxOAuthStates, "1", 1},
      {Id::MaxOAuthStates, "0", std::nullopt},  // no login could wait for its provider
      {Id::MaxClientTrees, "0", 0},
      {Id::MaxClientTrees, "many", std::nullopt},
      {Id::LDAPMaxMessage, "18446744073709551615", UINT64_MAX},
      {Id::LDAPMaxMessage, "18446744073709551616", std::nullopt},
      {Id::SessionsPerClient, "1.5", std::nullopt},
  };
  enum class Source { Environment, CommandLine, File };
  for (const Case& c : cases) {
    const Row& row = RowOf(c.id);
    for (Source source : {Source::Environment, Source::CommandLine, Source::File}) {
      ResetToBuiltInDefaults();
      // For the other two sources the environment is empty, so just one source supplies the value.
      UseEnvironment(source == Source::Environment
                         ? std::map<std::string, std::string>{{std::string(row.env), c.text}}
                         : std::map<std::string, std::string>{});
      std::vector<std::string> words;
      // The "=" form is needed to pass empty text, which could not be told from a missing value by
      // eye in a list of words.
      if (source == Source::CommandLine) words = {"-" + std::string(row.option) + "=" + c.text};
      if (source == Source::File)
        words = {"-config=" + Write("w.conf", std::string(row.option) + " = " + c.text + "\n")};
      err_.str("");
      Loader loader(streams_);
      const auto status = Load(loader, words);
      const std::string what = std::string(row.option) + " \"" + c.text + "\" from source " +
                               std::to_string(static_cast<int>(source)) + ": " + err_.str();
      if (c.want) {
        EXPECT_EQ(status, std::nullopt) << what;
        EXPECT_EQ(Whole(c.id), *c.want) << what;
        continue;
      }
      // A bad flag is a usage error and ends with 2; a bad file line or environment value ends
      // with 1.
      EXPECT_EQ(status, source == Source::CommandLine ? std::optional(2) : std::optional(1)) << what;
      // The message names the setting as the user wrote it: the variable, the flag, or the option
      // with its line in the file.
      const std::string named = source == Source::Environment ? "environment variable " + std::string(row.env)
                                : source == Source::CommandLine
                                    ? "flag -" + std::string(row.option)
                                    : "option " + std::string(row.option) + " at line 1";
      EXPECT_NE(err_.str().find("invalid value \"" + c.text + "\" for " + named), std::string::npos) << what;
      EXPECT_NE(err_.str().find("a whole number from " + std::to_string(row.whole.least) + " to " +
                                std::to_string(row.whole.most) + " is expected"),
                std::string::npos)
          << what;
    }
  }
}

// What the loader never lets through (a value set around it) reads as the built-in value; every
// whole-number row's built-in value is in its own range.
TEST_F(ConfigTest, WholeNumberReaderFallsBackToTheBuiltInValue) {
  int wholeRows = 0;
  for (const Row& row : Rows()) {
    // A largest value of 0 marks a row that does not hold a whole number.
    if (row.whole.most == 0) continue;
    ++wholeRows;
    EXPECT_EQ(WholeRefusal(row, row.builtIn), std::nullopt) << row.env;
    // Set does not go through the loader's check, which is how an unusable text gets in here.
    Set(row.id, "lots");
    EXPECT_EQ(std::to_string(Whole(row.id)), row.builtIn) << row.env;
  }
  // Guards against a loop that skipped every row and so tested nothing. It is a lower bound, so
  // new rows do not break it.
  EXPECT_GE(wholeRows, 23);
  EXPECT_EQ(WholeRefusal(RowOf(Id::LogLevel), "lots"), std::nullopt);  // not a whole-number setting
}

TEST_F(ReloadTest, ReReadWithAnErrorChangesNothing) {
  Start("loglevel = info\nscope = s1\n");
  // Each text starts with a valid change to loglevel and fails later: an unknown key, a missing
  // "=", a file importing itself and a refused number. The valid line must not take effect, since
  // values are applied after the whole file has been read.
  for (const std::string bad : {"loglevel = debug\nscope = s2\nunknown = 1\n", "loglevel = debug\nscope\n",
                                "loglevel = debug\n#import \"live.conf\"\n",
                                "loglevel = debug\nscope = s2\nmaxclienttrees = many\n"}) {
    Write("live.conf", bad);
    err_.str("");
    EXPECT_FALSE(loader_.Reload().has_value()) << bad;
    EXPECT_EQ(LogLevel(), "info");
    EXPECT_EQ(Scope(), "s1");
    EXPECT_NE(err_.str().find("changed nothing"), std::string::npos);
  }
  // Without -allowMissingConfig a vanished file is an error too, and the values in force stay.
  fs::remove(file_);
  EXPECT_FALSE(loader_.Reload().has_value());
  EXPECT_EQ(LogLevel(), "info");
}

TEST_F(ReloadTest, AllowMissingConfigOnReRead) {
  // Both switches are given once at start-up and must still hold for every later re-read.
  Start("loglevel = info\n", {"-allowMissingConfig", "-allowUnknownFlags"});
  fs::remove(file_);
  // The missing file yields no values, which counts as a re-read without changes and not as a
  // failure.
  auto r = loader_.Reload();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  Write("live.conf", "loglevel = warn\nunknown = 1\n");
  ASSERT_TRUE(loader_.Reload().has_value());
  EXPECT_EQ(LogLevel(), "warn");
}

TEST_F(ReloadTest, IntervalReloaderReReadsUntilStopped) {
  Start("scope = one\n", {"-configUpdateInterval", "5ms"});
  EXPECT_EQ(loader_.UpdateInterval(), std::chrono::milliseconds(5));
  {
    IntervalReloader reloader(loader_, loader_.UpdateInterval());
    Write("live.conf", "scope = two\n");
    // Waits up to 2000 * 5 ms, about ten seconds, for a slow machine, but stops as soon as the new
    // value is seen.
    for (int i = 0; i < 2000 && Scope() != "two"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Scope(), "two");
  }
  { IntervalReloader off(loader_, std::chrono::nanoseconds(0)); }  // starts no thread, returns at once
  // The reloader above has been destroyed, which joined its thread, so nobody is left to pick up
  // this change.
  Write("live.conf", "scope = three\n");
  // Six intervals long, enough for a thread that was still running to re-read the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(Scope(), "two");  // stopped with its owner
}

TEST_F(ReloadTest, ReadersSeeWholeValuesDuringReReads) {
  // Two values of equal length with no letter in common, so a mixture of old and new text matches
  // neither.
  const std::string a(300, 'a'), b(300, 'b');
  Start("origin = " + a + "\n");
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::jthread reader([&] {
    while (!stop) {
      const std::string v = Origin();
      if (v != a && v != b) ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Starts with b, as i is 0, and then alternates, so each of the 200 re-reads really replaces
    // the value. The write is finished before Reload opens the file.
    Write("live.conf", "origin = " + (i % 2 ? a : b) + "\n");
    ASSERT_TRUE(loader_.Reload().has_value());
  }
  stop = true;
  // Joining first makes sure that the reader has made its last comparison before the count is
  // checked.
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST(TreeFlags, SetAndLookUp) {
  ResetToBuiltInDefaults();
  EXPECT_FALSE(InitializationDone().IsSet("tree"));
  // Each call of InitializationDone() reaches the same state, so a flag set through one call is
  // seen through the next; other names are unaffected.
  InitializationDone().Set("tree");
  EXPECT_TRUE(InitializationDone().IsSet("tree"));
  EXPECT_FALSE(InitializationDone().IsSet("other"));
}

TEST(Rows, TableOrderAndOptions) {
  std::vector<std::string_view> envs;
  for (const Row& r : Rows()) envs.push_back(r.env);
  // Count and positions are pinned because the table's order is also the order in which
  // environment variables are read and reported. A new row has to be reflected here.
  ASSERT_EQ(envs.size(), 70u);
  EXPECT_EQ(envs[2], "LDAPBINDUSER");
  EXPECT_EQ(envs[3], "LDAPPASSWORD");
  EXPECT_EQ(envs[6], "CERTFILE");
  EXPECT_EQ(envs[7], "KEYFILE");
  EXPECT_EQ(envs[9], "BRASKSERVERCERTFILE");
  EXPECT_EQ(envs[10], "CORSAllowOrigin");
  EXPECT_EQ(envs[17], "CONFIGFILE");
  EXPECT_EQ(envs[35], "DEFAULTPORT");
  EXPECT_EQ(envs[36], "MAXOAUTHSTATES");
  EXPECT_EQ(envs[54], "LDAPREQUESTTIMEOUT");
  EXPECT_EQ(envs[68], "SESSIONSOTHERSERVERS");
  EXPECT_EQ(envs.back(), "MAXCLIENTTREES");
  EXPECT_EQ(FindOption("SessionIdleTimeout")->env, "SESSIONIDLETIMEOUT");
  EXPECT_EQ(FindOption("sessionidletimeout"), nullptr);  // option names keep their letter case
  // Rows may have an empty option name, which usage and dump pass over, so an empty name must not
  // match one of them.
  EXPECT_EQ(FindOption(""), nullptr);
  ResetToBuiltInDefaults();
  EXPECT_EQ(Get(Id::CorsAllowOrigin), "*");
  EXPECT_EQ(MaxRequestSize(), "15MB");
  EXPECT_EQ(DefaultPort(), ":636");
  EXPECT_EQ(SessionHardTimeout(), "86400");
  EXPECT_EQ(ListenAddress(), ":8000");
  EXPECT_EQ(SchemaCacheUpdateFreq(), 900);
  EXPECT_EQ(HandshakeTimeout(), "10");
  EXPECT_EQ(HeaderTimeout(), "30");
  EXPECT_EQ(IdleTimeout(), "120");
  EXPECT_EQ(MaxConnections(), "0");
  EXPECT_EQ(H2MaxHeaderListSize(), "65536");
  EXPECT_EQ(PreSessionBodyLimit(), "65536");
  EXPECT_EQ(PreSessionBodyTotal(), "8388608");
  EXPECT_EQ(PreSessionPerClient(), "0");
  // The bounds on what a directory server may cost: built-in values, also for a text that is no number.
  Set(Id::EngineFetchLimit, "lots");
  EXPECT_EQ(LoginTimeoutSeconds().count(), 60);
  EXPECT_EQ(LDAPMaxMessageBytes(), uint64_t{64} << 20);
  EXPECT_EQ(EngineFetchLimitBytes(), uint64_t{128} << 20);
  EXPECT_EQ(EngineFetchTimeoutSeconds().count(), 300);
  EXPECT_EQ(SessionsPerClientCount(), 256u);
  EXPECT_EQ(SessionsOtherServersCount(), 128u);
  EXPECT_EQ(MaxClientTreesCount(), 16u);
}

}  // namespace
}  // namespace quellis::config
