/*
 * Exercises the log's formats, level filtering, set-up and rotation against real files under a
 * private root, with the clock and standard error replaced so whole lines can be compared exactly.
 * The fixture resets process-wide state around each of its tests, then feeds records through the
 * public calls and reads the files back. Rotation tests reuse that fixture but drive RotatingFile
 * directly, with a clock that decides the backup names. The expected texts depend on the zone set
 * in SetUp and on the fixed instant kT, so a change to either shifts them.
 */
#include "logger/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/settings.hpp"
#include "json/writer.hpp"
#include "seam/seam.hpp"
#include "support/files.hpp"

namespace quellis::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2006-01-02T15:04:05.123456789Z
const system_clock::time_point kT = system_clock::time_point(seconds(1136214245)) + nanoseconds(123456789);

// A missing file reads as an empty string, which lets a test count zero records when nothing was
// ever written.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final line end adds no empty element, so the size equals the number of records.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Holds the replaced clock and error sink for one test. Both hooks capture this object, so they
// must be gone before it is destroyed.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In a POSIX zone text a positive number lies west of Greenwich: EST5 is UTC-5, so 15:04 UTC
    // prints as 10:04. The fixed zone keeps results independent of the machine's.
    setenv("TZ", "EST5", 1);
    tzset();
    config::ResetToBuiltInDefaults();
    // Comes before the sink is installed, because the reset puts the real standard error back and
    // would undo it.
    ResetForTest();
    // Reads now_ on each call, so a test can move time simply by assigning to it.
    seam::SetClockForTest([this] { return now_; });
    SetStderrForTest([this](std::string_view s) { stderr_.append(s); });
  }
  // Runs while the members still exist, so no hook is left pointing at a destroyed fixture.
  void TearDown() override {
    ResetForTest();
    seam::SetClockForTest(nullptr);
  }
  fs::path LogDir() const { return root_ / "var/opt/vestrane/Quellis/log"; }

  // Must be declared before root_, which is initialised from it.
  testsupport::PrivateRoot privateRoot_;
  fs::path root_{privateRoot_.Root()};
  system_clock::time_point now_ = kT;
  std::string stderr_;
};

// Covers one instant in three zones, including a half-hour offset and UTC, which is written as Z
// in the RFC 3339 forms.
TEST_F(LoggerTest, TimeFormats) {
  EXPECT_EQ(FormatRfc850(kT), "Monday, 02-Jan-06 10:04:05 EST");
  EXPECT_EQ(FormatRfc3339(kT), "2006-01-02T10:04:05-05:00");
  EXPECT_EQ(FormatRfc3339Nano(kT), "2006-01-02T10:04:05.123456789-05:00");
  // The fractions add up to exactly one second (123456789 + 876543211), so the seconds carry to 06
  // and the fraction disappears altogether.
  EXPECT_EQ(FormatRfc3339Nano(kT + nanoseconds(876543211)), "2006-01-02T10:04:06-05:00");
  // Leaves 100000000 nanoseconds, written as .1 once the trailing zeros are dropped.
  EXPECT_EQ(FormatRfc3339Nano(kT - nanoseconds(23456789)), "2006-01-02T10:04:05.1-05:00");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(FormatRfc850(kT), "Monday, 02-Jan-06 15:04:05 UTC");
  EXPECT_EQ(FormatRfc3339Nano(kT - nanoseconds(3456789)), "2006-01-02T15:04:05.12Z");
  setenv("TZ", "IST-5:30", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339(kT), "2006-01-02T20:34:05+05:30");
}

// Top-level keys are sorted by byte, so "Zeta" precedes the lower-case keys, and the nested map is
// sorted as well. The RawJson value keeps "z" before "a". The second "treeName" replaces the
// first, and the caller's "msg" moves to "fields.msg", sorting under that new name.
TEST_F(LoggerTest, RecordKeysInByteOrderWithRecordsInDeclaredOrder) {
  RawJson rec;
  json::Writer(rec.text).BeginObject().StringField("z", "first").IntField("a", 2).EndObject();
  const std::string line = FormatRecord(Level::Error, "bind <failed> & more",
                                        {{"treeName", "t1"},
                                         {"Zeta", 1.5},
                                         {"errorMessage", "e"},
                                         {"map", nlohmann::json{{"y", 1}, {"b", {true, nullptr}}}},
                                         {"msg", "clash"},
                                         {"rec", std::move(rec)},
                                         {"treeName", "t2"}},
                                        kT);
  EXPECT_EQ(
      line,
      "{\"Zeta\":1.5,\"errorMessage\":\"e\",\"fields.msg\":\"clash\",\"level\":\"error\","
      "\"map\":{\"b\":[true,null],\"y\":1},\"msg\":\"bind \\u003cfailed\\u003e \\u0026 more\","
      "\"rec\":{\"z\":\"first\",\"a\":2},\"time\":\"Monday, 02-Jan-06 10:04:05 EST\",\"treeName\":\"t2\"}\n");
  EXPECT_EQ(FormatRecord(Level::Warning, "", {}, kT),
            "{\"level\":\"warning\",\"msg\":\"\",\"time\":\"Monday, 02-Jan-06 10:04:05 EST\"}\n");
}

// Without SetupLogging, events go to the captured standard error as text. Fields are sorted by key
// there too (b, a, c comes out as a, b, c). A value is quoted when it is empty or holds spaces,
// quotes or line ends, while "plain" and "x" stay bare.
TEST_F(LoggerTest, TextLinesBeforeSetup) {
  LogEventInfo("starting up", {{"b", "two words"}, {"a", 7}, {"c", "plain"}});
  LogEventError("", {{"errorMessage", "Invaid size"}});
  LogEventInfo("x", {{"q", "say \"hi\"\n"}});
  EXPECT_EQ(stderr_,
            "time=\"2006-01-02T10:04:05-05:00\" level=info msg=\"starting up\" a=7 b=\"two words\" c=plain\n"
            "time=\"2006-01-02T10:04:05-05:00\" level=error msg=\"\" errorMessage=\"Invaid size\"\n"
            "time=\"2006-01-02T10:04:05-05:00\" level=info msg=x q=\"say \\\"hi\\\"\\n\"\n");
}

// Each case sets up the log again, sends one info and one error event, and counts what reached the
// file.
TEST_F(LoggerTest, LevelFiltering) {
  struct Case {
    std::string logLevel;
    bool infoWritten;
    Level want;
    int extraErrors;  // records of the set-up itself
  };
  // Empty text gives level error, while unknown text gives info plus one error record from the
  // set-up. At fatal, the ordinary error event is filtered out as well.
  const Case cases[] = {{"", false, Level::Error, 0},
                        {"info", true, Level::Info, 0},
                        {"WARN", false, Level::Warning, 0},
                        {"bogus", true, Level::Info, 1},
                        {"fatal", false, Level::Fatal, 0}};
  for (const auto& c : cases) {
    // Removes the previous case's records so the counts belong to this case alone. SetupLogging
    // must then make the directory again.
    fs::remove_all(LogDir());
    config::Set(config::Id::LogLevel, c.logLevel);
    auto setup = SetupLogging();
    ASSERT_TRUE(setup.has_value());
    EXPECT_EQ(setup->level, c.want) << c.logLevel;
    LogEventInfo("an info");
    LogEventError("an error");
    const auto lines = Lines(ReadAll(LogDir() / "quellis.log"));
    int infos = 0, errors = 0;
    for (const auto& l : lines) {
      auto v = nlohmann::json::parse(l);
      if (v["level"] == "info") ++infos;
      if (v["level"] == "error") ++errors;
      // The set-up's complaint about "bogus" is expected in the log file itself, not on standard
      // error.
      if (v["level"] == "error" && v["msg"] != "an error") {
        EXPECT_EQ(v["msg"], "not a valid log level: \"bogus\"");
      }
    }
    EXPECT_EQ(infos, c.infoWritten ? 1 : 0) << c.logLevel;
    // For "bogus" this is 1 + 1 = 2: the test's own event and the complaint. At fatal it is 0.
    EXPECT_EQ(errors, c.want == Level::Fatal ? 0 : 1 + c.extraErrors) << c.logLevel;
  }
}

// Checks a parent directory as well as the log directory, since set-up creates the missing levels
// with the same private permission.
TEST_F(LoggerTest, SetupMakesPrivateDirectoryAndWritesJson) {
  auto setup = SetupLogging();
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->rotationMegabytes, 50);
  for (fs::path d : {root_ / "var", LogDir()}) {
    struct stat st {};
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  LogEventError("", {{"errorMessage", "boom"}, {"ldapServer", "h:636"}});
  EXPECT_EQ(ReadAll(LogDir() / "quellis.log"),
            "{\"errorMessage\":\"boom\",\"ldapServer\":\"h:636\",\"level\":\"error\",\"msg\":\"\","
            "\"time\":\"Monday, 02-Jan-06 10:04:05 EST\"}\n");
  struct stat st {};
  ASSERT_EQ(stat((LogDir() / "quellis.log").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  // Once the file is attached, records go there alone and are not repeated on standard error.
  EXPECT_EQ(stderr_, "");
}

// An unusable size still lets the set-up succeed with 50. Its error record is expected on standard
// error, so it has to be reported before the file takes over.
TEST_F(LoggerTest, InvalidSizeFallsBackToFifty) {
  for (std::string size : {"10KB", "-5MB", "M"}) {
    stderr_.clear();
    config::Set(config::Id::QUELLISLogMaxSize, size);
    auto setup = SetupLogging();
    ASSERT_TRUE(setup.has_value());
    EXPECT_EQ(setup->rotationMegabytes, 50) << size;
    EXPECT_EQ(stderr_,
              "time=\"2006-01-02T10:04:05-05:00\" level=error msg=\"\" errorMessage=\"Invaid size\"\n");
    // Puts the log back on standard error; otherwise the next round's size error would land in the
    // file attached by this round. The reset also drops the sink, so the hooks are installed
    // again.
    ResetForTest();
    seam::SetClockForTest([this] { return now_; });
    SetStderrForTest([this](std::string_view s) { stderr_.append(s); });
  }
  // The unit is accepted in lower case and after a space: 2 gb is 2 * 1024 = 2048 megabytes.
  config::Set(config::Id::QUELLISLogMaxSize, "2 gb");
  EXPECT_EQ(SetupLogging()->rotationMegabytes, 2048);
}

// The info event after the failed set-up shows that the default error level was not applied
// either.
TEST_F(LoggerTest, DirectoryFailureKeepsStderrAtInfo) {
  fs::create_directories(root_ / "var/opt/vestrane");
  // The unnamed stream closes at the end of the statement, so the blocking file is in place before
  // set-up tries to make a directory below it.
  std::ofstream(root_ / "var/opt/vestrane/Quellis") << "a file where a directory belongs";
  auto setup = SetupLogging();
  ASSERT_FALSE(setup.has_value());
  EXPECT_NE(stderr_.find("level=error msg=\"mkdir "), std::string::npos) << stderr_;
  stderr_.clear();
  LogEventInfo("still here");
  EXPECT_EQ(stderr_, "time=\"2006-01-02T10:04:05-05:00\" level=info msg=\"still here\"\n");
}

// The request's fields keep their declared order inside a record whose own keys are sorted, and
// the query is cut from the target.
TEST_F(LoggerTest, HttpRequestRecord) {
  // Needed because the default level, error, would drop this info record.
  config::Set(config::Id::LogLevel, "info");
  ASSERT_TRUE(SetupLogging());
  LogHTTPRequest(
      {"GET", "HTTP/1.1", "localhost:8000", "[::1]:51000", "/Quellis/v1/t/dn/o=org?scope=one&x=<y>"});
  EXPECT_EQ(ReadAll(LogDir() / "quellis.log"),
            "{\"HttpRequest\":{\"Method\":\"GET\",\"Proto\":\"HTTP/1.1\",\"Host\":\"localhost:8000\","
            "\"RemoteAddr\":\"[::1]:51000\",\"RequestURI\":\"/Quellis/v1/t/dn/o=org\"},\"level\":\"info\","
            "\"msg\":\"HTTP Request\",\"time\":\"Monday, 02-Jan-06 10:04:05 EST\"}\n");
}

// The replaced exit returns, so the test can go on to read the record. The starting status of -1
// tells "never called" apart from a real status.
TEST_F(LoggerTest, FatalWritesThenEnds) {
  ASSERT_TRUE(SetupLogging());
  int status = -1;
  SetExitForTest([&](int s) { status = s; });
  LogEventFatal("Unable to get treename: timeout");
  EXPECT_EQ(status, 1);
  auto v = nlohmann::json::parse(ReadAll(LogDir() / "quellis.log"));
  EXPECT_EQ(v["level"], "fatal");
  EXPECT_EQ(v["msg"], "Unable to get treename: timeout");
}

// Follows one client log through three LogLevel values. While the setting is empty this log admits
// debug records, although the application log would stop at error.
TEST_F(LoggerTest, ClientMessageRecords) {
  ASSERT_TRUE(InitLogger());
  ASSERT_TRUE(WriteClientMessage("4f2a", Level::Warning, "m <b>"));
  // Takes away the whole fraction, so the second record's time has none.
  now_ = kT - nanoseconds(123456789);
  ASSERT_TRUE(WriteClientMessage("4f2a", Level::Debug, "d"));
  EXPECT_EQ(
      ReadAll(LogDir() / "logger.log"),
      "{\"@Time\":\"2006-01-02T10:04:05.123456789-05:00\",\"@session_id\":\"4f2a\",\"level\":\"warning\","
      "\"msg\":\"m \\u003cb\\u003e\"}\n"
      "{\"@Time\":\"2006-01-02T10:04:05-05:00\",\"@session_id\":\"4f2a\",\"level\":\"debug\",\"msg\":\"d\"}"
      "\n");

  config::Set(config::Id::LogLevel, "Error");  // taken at each message
  ASSERT_TRUE(InitLogger());
  // A filtered message counts as success, so only the unchanged line count of 2 shows that it was
  // dropped.
  ASSERT_TRUE(WriteClientMessage("4f2a", Level::Info, "filtered"));
  EXPECT_EQ(Lines(ReadAll(LogDir() / "logger.log")).size(), 2u);

  config::Set(config::Id::LogLevel, "loud");
  auto bad = InitLogger();
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("loud"), std::string::npos);
}

// "fatal", "panic" and "trace" are level names to ParseLevel, yet a posted message may not choose
// them.
TEST(ClientMessageLevel, Table) {
  const std::pair<std::string, std::optional<Level>> cases[] = {
      {"info", Level::Info},     {"WARN", Level::Warning}, {"warning", Level::Warning},
      {"Debug", Level::Debug},   {"error", Level::Error},  {"fatal", std::nullopt},
      {"panic", std::nullopt},   {"trace", std::nullopt},  {"", std::nullopt},
      {"verbose", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ClientMessageLevel(text), want) << text;
}

// The writer refuses the record before it opens the file, so the refusal leaves no content behind,
// and later records that fit are still accepted.
TEST_F(LoggerTest, OversizedClientRecordIsRefusedAndReported) {
  ASSERT_TRUE(InitLogger());
  const std::string huge(1024 * 1024,
                         'x');  // a full megabyte message: the record is larger than the file may be
  auto r = WriteClientMessage("id", Level::Info, huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WriteError::Kind::TooLarge);
  EXPECT_NE(stderr_.find("client-message log record not written: write length"), std::string::npos);
  EXPECT_FALSE(fs::exists(LogDir() / "logger.log") && fs::file_size(LogDir() / "logger.log") > 0);
  // The keys, time and session id take fewer than 100 bytes, so they fit in the 200 left free
  // here.
  const std::string fits(1024 * 1024 - 200, 'y');
  EXPECT_TRUE(WriteClientMessage("id", Level::Info, fits));
}

// Adds helpers for tests that own a writer and look at the directory it leaves behind.
class RotationTest : public LoggerTest {
 protected:
  // Advances the clock by one second per backup so every rotation gets its own name.
  RotatingFile Make(int backups) {
    // Must return the new object directly, since RotatingFile can be neither copied nor moved. The
    // clock steps before it answers, so the first backup is stamped 15-04-06.
    return RotatingFile(
        {(LogDir() / "logger.log").string(), 1, backups, [this] { return now_ += seconds(1); }});
  }
  // Lists everything except the current file, so an unexpected leftover would show up too.
  // Directory order is unspecified, hence the sort. The directory must already exist.
  std::vector<std::string> Backups() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(LogDir())) {
      if (e.path().filename() != "logger.log") out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Backup names use UTC even though the zone is EST5, and cut the fraction to milliseconds:
// .123456789 becomes .123.
TEST_F(RotationTest, BackupNamesAndKeptCount) {
  EXPECT_EQ(RotatingFile::BackupName("/x/y/quellis_audit.log", kT),
            "/x/y/quellis_audit-2006-01-02T15-04-05.123.log");
  EXPECT_EQ(RotatingFile::BackupName("plain", kT), "plain-2006-01-02T15-04-05.123");

  RotatingFile file = Make(3);
  const std::string record(400 * 1024, 'r');  // two fit in one megabyte, a third does not
  for (int i = 0; i < 12; ++i) {
    std::string rec = record;
    rec[0] = static_cast<char>('a' + i);
    ASSERT_TRUE(file.Write(rec)) << i;
  }
  // 12 records in pairs: 6 files, the current one and 5 rotated, of which 3 are kept.
  const auto backups = Backups();
  // The five rotations are stamped 06 to 10, and keeping three removes 06 and 07.
  EXPECT_EQ(backups, (std::vector<std::string>{"logger-2006-01-02T15-04-08.123.log",
                                               "logger-2006-01-02T15-04-09.123.log",
                                               "logger-2006-01-02T15-04-10.123.log"}));
  const std::string current = ReadAll(LogDir() / "logger.log");
  ASSERT_EQ(current.size(), 2 * record.size());
  // The last pair is records 10 and 11, so the current file starts with 'a' + 10 = 'k'. The newest
  // backup holds records 8 and 9 and starts with 'i'.
  EXPECT_EQ(current[0], 'k');
  EXPECT_EQ(ReadAll(LogDir() / backups.back())[0], 'i');
}

// A writer must take the size and permission of a file it did not create from the disk. Each of
// the two writers here starts with no knowledge of the file.
TEST_F(RotationTest, ExistingFileAndPermissionsCarryOver) {
  fs::create_directories(LogDir());
  const fs::path path = LogDir() / "logger.log";
  std::ofstream(path) << std::string(1024 * 1024 - 10, 'o');
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  {
    RotatingFile file = Make(3);
    ASSERT_TRUE(file.Write("short\n"));  // fits: appended
    // Six bytes go into the ten that were free, leaving four for the next writer.
    EXPECT_EQ(fs::file_size(path), 1024u * 1024 - 4);
    EXPECT_TRUE(Backups().empty());
  }
  RotatingFile file = Make(3);
  ASSERT_TRUE(file.Write("longer than four\n"));  // no room in the existing file: moved aside first
  EXPECT_EQ(ReadAll(path), "longer than four\n");
  EXPECT_EQ(Backups().size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With a clock that stands still, each rotation must find a free name by stepping one millisecond
// on. Four records of 700 KB cause three rotations, and a kept count of 0 deletes none.
TEST_F(RotationTest, SameMillisecondRotationsKeepEveryBackup) {
  RotatingFile file({(LogDir() / "logger.log").string(), 1, 0, [] { return kT; }});
  const std::string record(700 * 1024, 'z');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(file.Write(record));
  EXPECT_EQ(Backups(), (std::vector<std::string>{"logger-2006-01-02T15-04-05.123.log",
                                                 "logger-2006-01-02T15-04-05.124.log",
                                                 "logger-2006-01-02T15-04-05.125.log"}));
}

// The first record takes 601 bytes, so only 399 of the second's 601 fit below the limit of 1000.
// The file must return to exactly 601 bytes, and the retry must follow without a stray line end.
TEST_F(RotationTest, RecordCutShortByAFullDiskIsTakenBack) {
  RotatingFile file = Make(3);
  const std::string first = std::string(600, 'a') + "\n";
  const std::string second = std::string(600, 'b') + "\n";
  ASSERT_TRUE(file.Write(first));
  // Declared outside the block so that the result outlives the limit, which has to be lifted
  // before the retry.
  std::expected<void, WriteError> cut;
  {
    // The second record stops part-way, as when the disk fills up.
    testsupport::FileSizeLimit limit(1000);
    cut = file.Write(second);
  }
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, WriteError::Kind::Io);
  EXPECT_EQ(ReadAll(LogDir() / "logger.log"), first);
  ASSERT_TRUE(file.Write(second));
  EXPECT_EQ(ReadAll(LogDir() / "logger.log"), first + second);
}

// Eight threads writing 200 records each must give 1600 parseable lines. Together they stay under
// one megabyte, so no rotation at 50 spreads them over two files.
TEST_F(LoggerTest, ConcurrentRecordsStayWhole) {
  ASSERT_TRUE(SetupLogging());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LogEventError("e", {{"thread", t}, {"pad", std::string(500, 'p')}});
    });
  }
  // Destroying each jthread joins it, so all the records are written before the file is read.
  threads.clear();
  const auto lines = Lines(ReadAll(LogDir() / "quellis.log"));
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) ASSERT_TRUE(nlohmann::json::accept(l)) << l;
}

}  // namespace
}  // namespace quellis::logger
