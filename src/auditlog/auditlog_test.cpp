/*
 * Compares audit output with exact expected text under a fixed clock, time zone and host facts,
 * inside a private root directory. The AuditTest fixture resets configuration, logger and audit
 * log before each test and collects standard error in a string; a test then calls CreateFile, or
 * leaves it out, to choose where records go. Expected lines are put together from kHead and
 * kHostFields, which mirror the values set in SetUp, so the two must change together. The tests
 * without the fixture cover escaping, the session digest and the real host facts.
 */
#include "auditlog/auditlog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "config/loader.hpp"
#include "config/settings.hpp"
#include "logger/logger.hpp"
#include "seam/seam.hpp"
#include "support/files.hpp"

namespace quellis::auditlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2006-01-02T15:04:05Z, shown in the zone EST5.
const system_clock::time_point kT = system_clock::time_point(seconds(1136214245)) + milliseconds(250);

// The part between the priority and the event signature. EST5 is five hours behind UTC, so
// 15:04:05Z appears as 10:04:05-05:00, and the extra 250 ms of kT must not show.
const std::string kHead =
    "1.0 2006-01-02T10:04:05-05:00 qhost Quellis 4242 Jan 02 10:04:05 Quellis CEF:0|Pellinor|Quellis|1.0|";
const std::string kHostFields = "dvc=10.0.0.5 dvchost=qhost rt=Jan 02 2006 10:04:05 dtz=EST";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AuditTest : public ::testing::Test {
 protected:
  // The zone is set before any time is formatted. The host facts are installed after ResetForTest,
  // which would clear them again.
  void SetUp() override {
    setenv("TZ", "EST5", 1);
    tzset();
    config::ResetToBuiltInDefaults();
    logger::ResetForTest();
    ResetForTest();
    seam::SetClockForTest([] { return kT; });
    // The lambda writes to a member through `this`, so the hook must not be used once the fixture
    // is gone.
    logger::SetStderrForTest([this](std::string_view s) { stderr_.append(s); });
    SetHostFactsForTest([] { return HostFacts{"qhost", "10.0.0.5", 4242, "quellis"}; });
  }
  // Runs before the members are destroyed, so the audit file is detached while its private root
  // still exists.
  void TearDown() override {
    ResetForTest();
    logger::ResetForTest();
    seam::SetClockForTest(nullptr);
  }
  // The path is relative on purpose: joining an absolute one with "/" would discard root_ and
  // point at the real log directory.
  fs::path AuditFile() const { return root_ / "var/opt/vestrane/Quellis/log/quellis_audit.log"; }

  // Must be declared before root_, whose initialiser reads it.
  testsupport::PrivateRoot privateRoot_;
  fs::path root_{privateRoot_.Root()};
  std::string stderr_;
};

TEST_F(AuditTest, ServiceRecordsByteExact) {
  ASSERT_TRUE(CreateFile());
  ServiceStart(0);
  ServiceStart(1);
  ServiceStop();
  EXPECT_EQ(ReadAll(AuditFile()),
            "<110> " + kHead + "000B0508|SERVICE_START|3|" + kHostFields +
                " sproc=Quellis reason=0 outcome=Success\n" + "<107> " + kHead + "000B0508|SERVICE_START|9|" +
                kHostFields + " sproc=Quellis reason=1 outcome=Failure\n" + "<110> " + kHead +
                "000B0509|SERVICE_STOP|3|" + kHostFields + " sproc=Quellis reason=0 outcome=Success\n");
  // Nothing on standard error shows that no record took the fallback path.
  EXPECT_EQ(stderr_, "");
}

TEST_F(AuditTest, SessionRecordsByteExact) {
  ASSERT_TRUE(CreateFile());
  LogSessionCreation("tree1", "10.1.2.3:51000", true, "c0ffee", "cn=admin,o=org", 201);
  LogSessionTermination("tree1", "[fe80::1:2]:443", true, "c0ffee", "cn=admin,o=org", 204);
  // The blank correlation gives "cn1= " followed by the separator, hence two spaces in the
  // expected text, and the empty DN and tree name leave bare keys.
  LogSessionTermination("", "[fe80::1:2]:443", false, " ", "", 401);
  const std::string tail = " sproc=Quellis sourceServiceName=quellis";
  EXPECT_EQ(
      ReadAll(AuditFile()),
      "<110> " + kHead + "000B0510|SESSION_CREATE|3|" + kHostFields +
          " src=10.1.2.3 spt=51000 suser=cn\\=admin,o\\=org duser=cn\\=admin,o\\=org cn1Label=CorrelationID"
          " cn1=c0ffee cs1Label=Client Address cs1=10.1.2.3 cs2Label=Tree Name cs2=tree1" +
          tail + " reason=201 outcome=Success\n" + "<110> " + kHead + "000B0511|SESSION_DELETE|3|" +
          kHostFields +
          " src=[fe80::1:2] spt=443 suser=cn\\=admin,o\\=org duser=cn\\=admin,o\\=org cn1Label=CorrelationID"
          " cn1=c0ffee cs1Label=Client Address cs1=[fe80::1:2] cs2Label=Tree Name cs2=tree1" +
          tail + " reason=204 outcome=Success\n" + "<107> " + kHead + "000B0511|SESSION_DELETE|9|" +
          kHostFields +
          " src=[fe80::1:2] spt=443 suser= duser= cn1Label=CorrelationID cn1=  cs1Label=Client Address"
          " cs1=[fe80::1:2] cs2Label=Tree Name cs2=" +
          tail + " reason=401 outcome=Failure\n");
}

TEST_F(AuditTest, ClientChosenValuesCannotForgeOrSplitLines) {
  ASSERT_TRUE(CreateFile());
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL; as a plain C string the DN would end at "evil" and the
  // rest would go untested.
  LogSessionCreation("t\\x", "10.1.2.3", false, "id", "cn=evil\0\r\noutcome=Success\\"s, 401);
  const std::string text = ReadAll(AuditFile());
  // The one newline is the record's own terminator, so the CR and LF in the DN did not split it.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_NE(text.find(" reason=401 outcome=Failure"), std::string::npos) << text;
  EXPECT_NE(text.find(" suser=cn\\=evil\\u0000\\r\\noutcome\\=Success\\\\ "), std::string::npos) << text;
  EXPECT_NE(text.find(" cs2=t\\\\x "), std::string::npos) << text;
  EXPECT_NE(text.find(" src=10.1.2.3 spt= "), std::string::npos) << text;  // no port at all
}

// The NUL case passes a length of 6 so that the constructor does not stop at the NUL, and the
// literal is split before "del" because "\x01de" would be read as one hex escape. E2 80 A6 shares
// two bytes with the line separators but must pass unchanged, and the last case ends on a lone
// lead byte to test the lookahead at the end.
TEST(EscapeExtensionValue, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain value", "plain value"},
      {"a=b", "a\\=b"},
      {"back\\slash", "back\\\\slash"},
      {"cr\rlf\n", "cr\\rlf\\n"},
      {"pipe|kept", "pipe|kept"},
      {"", ""},
      {std::string("cn=a\0b", 6), "cn\\=a\\u0000b"},
      {"tab\tesc\x1b\x01"
       "del\x7f",
       "tab\\u0009esc\\u001b\\u0001del\\u007f"},
      {"c1 \xc2\x85 \xc2\x9f \xc2\xa0", "c1 \\u0085 \\u009f \xc2\xa0"},  // U+00A0 is no control
      {"ls \xe2\x80\xa8 ps \xe2\x80\xa9 \xe2\x80\xa6", "ls \\u2028 ps \\u2029 \xe2\x80\xa6"},
      {"cut \xc2", "cut \xc2"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeExtensionValue(in), out);
}

TEST(SessionLogId, OneWayStableAndPrintable) {
  const std::string id = SessionLogId("the-session-id");
  EXPECT_EQ(id, SessionLogId("the-session-id"));
  // Only the case of the last letter differs.
  EXPECT_NE(id, SessionLogId("the-session-iD"));
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find("session"), std::string::npos);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The well-known SHA-256 result for "abc" pins the algorithm and the digit order, which the
  // checks above would not.
  EXPECT_EQ(SessionLogId("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(AuditTest, DirectoryIsPrivate) {
  ASSERT_TRUE(CreateFile());
  struct stat st {};
  ASSERT_EQ(stat(AuditFile().parent_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AuditTest, StderrUntilTheFileIsAttached) {
  ServiceStart(0);
  EXPECT_EQ(stderr_, "time=\"2006-01-02T10:04:05-05:00\" level=info msg=\"<110> " + kHead +
                         "000B0508|SERVICE_START|3|" + kHostFields +
                         " sproc=Quellis reason=0 outcome=Success\"\n");
  // Writing a record must not create the file by itself; that is left to CreateFile.
  EXPECT_FALSE(fs::exists(AuditFile()));
}

TEST_F(AuditTest, RecordTheFileCannotTakeGoesToStderrWhole) {
  ASSERT_TRUE(CreateFile());
  ServiceStart(0);
  const std::string first = ReadAll(AuditFile());
  // The first newline is also the last byte, so the file holds exactly one whole record before the
  // failure is provoked.
  ASSERT_EQ(first.find('\n'), first.size() - 1);
  stderr_.clear();
  {
    // The stop record stops part-way, as when the disk fills up.
    testsupport::FileSizeLimit limit(first.size() + 40);
    ServiceStop();
  }
  const std::string stop =
      "<110> " + kHead + "000B0509|SERVICE_STOP|3|" + kHostFields + " sproc=Quellis reason=0 outcome=Success";
  EXPECT_NE(stderr_.find("audit record not written: write "), std::string::npos) << stderr_;
  // The closing quote right after the record shows that the newline meant for the file was
  // removed.
  EXPECT_NE(stderr_.find("level=info msg=\"" + stop + "\"\n"), std::string::npos) << stderr_;
  EXPECT_EQ(ReadAll(AuditFile()), first);  // no part of it stays to be joined by the next one
  ServiceStop();
  // The writer stays usable after a failed write, and the next record starts on a line of its own.
  EXPECT_EQ(ReadAll(AuditFile()), first + stop + "\n");
}

TEST_F(AuditTest, AuditOffByEnvironmentButOnByFlagWritesToStderr) {
  std::ostringstream sink;
  config::ReadEnvironment(
      [](const std::string& name) -> std::optional<std::string> {
        // Every other variable is reported as unset, so the environment of the machine cannot
        // affect the test.
        if (name == "ENABLEAUDIT") return "false";
        return std::nullopt;
      },
      sink);
  // Start-up opens the file only when auditing is on before the command line is read.
  if (config::AuditOn()) {
    ASSERT_TRUE(CreateFile());
  }
  // The flag is read after the decision about the file, so auditing ends up on with no file
  // attached.
  config::Loader loader({&sink, &sink});
  const std::vector<std::string> args = {"quellis", "-enableaudit", "true"};
  ASSERT_EQ(loader.Load(args), std::nullopt);
  ASSERT_TRUE(config::ServiceStartAuditOn());
  ServiceStart(0);
  EXPECT_NE(stderr_.find("level=info msg=\"<110> "), std::string::npos) << stderr_;
  EXPECT_FALSE(fs::exists(AuditFile()));
}

TEST_F(AuditTest, InvalidSizeAndUnmakeableDirectory) {
  // A size that cannot be used is not fatal: CreateFile reports it, takes the fallback and still
  // succeeds.
  config::Set(config::Id::AuditLogMaxSize, "5KB");
  ASSERT_TRUE(CreateFile());
  EXPECT_EQ(stderr_,
            "time=\"2006-01-02T10:04:05-05:00\" level=error msg=\"\" errorMessage=\"Invaid size\"\n");
  // Detaches the writer before its directory is removed. The reset also clears the host facts, so
  // they are installed again.
  ResetForTest();
  SetHostFactsForTest([] { return HostFacts{"qhost", "10.0.0.5", 4242, "quellis"}; });
  stderr_.clear();
  fs::remove_all(root_ / "var");
  // A regular file where a directory is needed makes mkdir fail even for root, whom permission
  // bits would not stop.
  std::ofstream(root_ / "var") << "not a directory";
  EXPECT_FALSE(CreateFile());
  EXPECT_NE(stderr_.find("level=error msg=\"mkdir "), std::string::npos) << stderr_;
  stderr_.clear();
  // After the failed CreateFile no writer is attached, so the record must still come out on
  // standard error.
  ServiceStop();
  EXPECT_NE(stderr_.find("SERVICE_STOP"), std::string::npos);
}

// Uses no fixture, so the values come from the running process, and the expected program name is
// that of the test binary.
TEST(ReadHostFacts, DescribesThisProcess) {
  const HostFacts f = ReadHostFacts();
  EXPECT_EQ(f.pid, static_cast<long>(getpid()));
  EXPECT_EQ(f.programName, "auditlog_test");
  EXPECT_FALSE(f.hostName.empty());
  // The address may be empty on a machine without a network, so this rules out just a loopback
  // prefix; rfind from position 0 matches only at the start.
  EXPECT_EQ(f.ipv4.rfind("127.", 0), std::string::npos);
}

}  // namespace
}  // namespace quellis::auditlog
