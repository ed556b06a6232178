/*
 * Builds one text line for an audit event and appends it to a shared rotating file, or sends it to
 * standard error while no file is attached. The public record functions pick an event constant and
 * pass it to ServiceRecord or SessionRecord, which take one Context snapshot, build the header,
 * append the key=value fields and hand the line to Emit. The file pointer and the host-facts
 * override sit in one State under a mutex that is held just to copy or replace them, so host
 * lookups and file writes run outside it. CreateFile must succeed before lines reach the file, and
 * calling it again replaces the writer.
 */
#include "auditlog/auditlog.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>

#include "config/settings.hpp"
#include "logger/logger.hpp"
#include "logger/rotating_file.hpp"

extern char* program_invocation_name;  // glibc: argv[0]

namespace quellis::auditlog {
namespace {

constexpr int kBackups = 180;
constexpr int64_t kFallbackMegabytes = 50;

struct State {
  std::mutex mu;
  // Shared ownership lets an Emit that has already copied the pointer finish its write while
  // CreateFile or ResetForTest replaces it.
  std::shared_ptr<logger::RotatingFile> file;
  std::function<HostFacts()> facts;
};

State& S() {
  static State* state = new State();  // never destroyed: the stop record may be written during exit
  return *state;
}

// The override is called after the lock is released, because the mutex is not recursive and an
// override that called back into this module would deadlock. Without one the host is read again
// for each record, so a changed address shows in the next line.
HostFacts Facts() {
  std::function<HostFacts()> fn;
  {
    std::lock_guard lock(S().mu);
    fn = S().facts;
  }
  return fn ? fn() : ReadHostFacts();
}

std::string Strftime(const char* format, const std::tm& tm) {
  char buf[128];
  // strftime returns 0 when the text does not fit, and the buffer is then unspecified; using the
  // returned length gives an empty string instead.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Both parts go into the header unescaped, so a new event must not contain "|" or a backslash.
struct Event {
  std::string_view signature;
  std::string_view name;
};
constexpr Event kServiceStart{"000B0508", "SERVICE_START"};
constexpr Event kServiceStop{"000B0509", "SERVICE_STOP"};
constexpr Event kSessionCreate{"000B0510", "SESSION_CREATE"};
constexpr Event kSessionDelete{"000B0511", "SESSION_DELETE"};

// Everything a line needs of "now" and of the host, read once per record.
struct Context {
  HostFacts facts;
  std::string rfc3339;  // header time
  std::string stamp;    // "Jan 02 15:04:05"
  std::string rt;       // "Jan 02 2006 15:04:05"
  std::string zone;     // "MST"
};

// A single clock reading feeds all the time strings, so the header time, stamp and rt of one
// record cannot fall in different seconds.
Context MakeContext() {
  Context c;
  c.facts = Facts();
  const auto now = logger::Now();
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  c.rfc3339 = logger::FormatRfc3339(now);
  c.stamp = Strftime("%b %d %H:%M:%S", tm);
  c.rt = Strftime("%b %d %Y %H:%M:%S", tm);
  c.zone = Strftime("%Z", tm);
  return c;
}

// The leading syslog priority is facility times 8 plus severity: 110 is 13*8+6 and 107 is 13*8+3,
// so success changes the severity alone. The text ends in "|", and the first extension field must
// follow it directly.
std::string Header(const Context& c, bool success, const Event& event) {
  std::string line;
  line.reserve(512);
  line += success ? "<110> " : "<107> ";
  line += "1.0 ";
  line += c.rfc3339;
  line += ' ';
  line += c.facts.hostName;
  line += " Quellis ";
  line += std::to_string(c.facts.pid);
  line += ' ';
  line += c.stamp;
  line += " Quellis CEF:0|Pellinor|Quellis|1.0|";
  line += event.signature;
  line += '|';
  line += event.name;
  line += '|';
  line += success ? "3" : "9";
  line += '|';
  return line;
}

// Only the value is escaped, so keys must be fixed text. An empty value still writes "key=", which
// keeps the set of fields the same in every record of a kind.
void AppendField(std::string& line, std::string_view key, std::string_view value, bool first = false) {
  if (!first) line += ' ';
  line += key;
  line += '=';
  line += EscapeExtensionValue(value);
}

// Has to come right after Header, since dvc is written without a leading space.
void AppendHostFields(std::string& line, const Context& c) {
  AppendField(line, "dvc", c.facts.ipv4, true);
  AppendField(line, "dvchost", c.facts.hostName);
  AppendField(line, "rt", c.rt);
  AppendField(line, "dtz", c.zone);
}

// Expects a line without its newline: the newline belongs to the file form, while the standard
// error form wraps the bare text.
void Emit(std::string line) {
  std::shared_ptr<logger::RotatingFile> file;
  {
    std::lock_guard lock(S().mu);
    file = S().file;
  }
  if (!file) {
    logger::WriteTextToStderr(logger::Level::Info, line);
    return;
  }
  line.push_back('\n');
  if (auto r = file->Write(line); !r) {
    // The journal keeps what the file cannot (a full disk): the record goes to standard error in
    // the form it takes before the file is opened.
    logger::WriteToStderr("audit record not written: " + r.error().message + "\n");
    // Takes off the newline added for the file, which would otherwise become part of the wrapped
    // message.
    line.pop_back();
    logger::WriteTextToStderr(logger::Level::Info, line);
  }
}

// The reason is derived from success, so ServiceStart(2) is recorded as reason=1, not 2.
void ServiceRecord(const Event& event, bool success) {
  const Context c = MakeContext();
  std::string line = Header(c, success, event);
  AppendHostFields(line, c);
  AppendField(line, "sproc", "Quellis");
  AppendField(line, "reason", success ? "0" : "1");
  AppendField(line, "outcome", success ? "Success" : "Failure");
  Emit(std::move(line));
}

// Priority, severity and outcome follow `success` alone; httpStatus is copied into the reason and
// never decides the result.
void SessionRecord(const Event& event, std::string_view treeName, std::string_view remoteAddr, bool success,
                   std::string_view correlation, std::string_view dn, int httpStatus) {
  const Context c = MakeContext();
  // The port follows the last colon; an IPv6 address keeps its brackets. An address without a
  // port is all address.
  std::string_view src = remoteAddr, spt;
  if (const size_t colon = remoteAddr.rfind(':'); colon != std::string_view::npos) {
    src = remoteAddr.substr(0, colon);
    spt = remoteAddr.substr(colon + 1);
  }
  std::string line = Header(c, success, event);
  AppendHostFields(line, c);
  AppendField(line, "src", src);
  AppendField(line, "spt", spt);
  AppendField(line, "suser", dn);
  AppendField(line, "duser", dn);
  AppendField(line, "cn1Label", "CorrelationID");
  AppendField(line, "cn1", correlation);
  AppendField(line, "cs1Label", "Client Address");
  AppendField(line, "cs1", src);
  AppendField(line, "cs2Label", "Tree Name");
  AppendField(line, "cs2", treeName);
  AppendField(line, "sproc", "Quellis");
  AppendField(line, "sourceServiceName", c.facts.programName);
  AppendField(line, "reason", std::to_string(httpStatus));
  AppendField(line, "outcome", success ? "Success" : "Failure");
  Emit(std::move(line));
}

}  // namespace

std::expected<void, std::string> CreateFile() {
  const std::string path = config::AuditLogFile();
  const size_t slash = path.rfind('/');
  // The trailing slash is kept: "/a/b.log" gives "/a/", and a bare file name gives an empty
  // directory.
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // This comes before any change to the shared state, so on failure a writer attached earlier
  // stays in use.
  if (auto r = logger::MakeDirectories(dir, 0700); !r) {
    logger::LogEventError(r.error());
    return std::unexpected(r.error());
  }
  int64_t megabytes = config::GetFileSize(config::AuditLogMaxSize());
  if (megabytes < 0) {
    logger::LogEventError("", {{"errorMessage", "Invaid size"}});
    megabytes = kFallbackMegabytes;
  }
  // The writer gets the same clock that stamps the records, so a clock replaced in a test governs
  // both.
  auto file = std::make_shared<logger::RotatingFile>(
      logger::RotatingFile::Options{path, megabytes, kBackups, [] { return logger::Now(); }});
  std::lock_guard lock(S().mu);
  S().file = std::move(file);
  return {};
}

void ServiceStart(int outcome) { ServiceRecord(kServiceStart, outcome == 0); }

void ServiceStop() { ServiceRecord(kServiceStop, true); }

void LogSessionCreation(std::string_view treeName, std::string_view remoteAddr, bool success,
                        std::string_view correlation, std::string_view dn, int httpStatus) {
  SessionRecord(kSessionCreate, treeName, remoteAddr, success, correlation, dn, httpStatus);
}

void LogSessionTermination(std::string_view treeName, std::string_view remoteAddr, bool success,
                           std::string_view correlation, std::string_view dn, int httpStatus) {
  SessionRecord(kSessionDelete, treeName, remoteAddr, success, correlation, dn, httpStatus);
}

std::string SessionLogId(std::string_view sessionId) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // On failure the result is empty, so the raw id is never handed back in place of the digest.
  if (EVP_Digest(sessionId.data(), sessionId.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xba becomes "ba", and the 32 digest bytes become 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// Works in one pass over the bytes and recognises the multi-byte controls by their UTF-8 lead
// byte. Whatever matches no case is copied unchanged, including "|", which separates header fields
// but not extension fields, and malformed UTF-8.
std::string EscapeExtensionValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escapeCode = [&](std::string& out, unsigned code) {
    out += "\\u";
    // Shifts of 12, 8, 4 and 0 always give four digits: 0x7f becomes 0, 0, 7, f.
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
  };
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char ch = value[i];
    // char may be signed, and a byte from 0x80 up would then be negative and pass the test for
    // being below 0x20.
    const auto byte = static_cast<unsigned char>(ch);
    // Past the end this yields 0, which lies in none of the ranges tested, so a sequence cut short
    // is copied as it stands.
    const auto next = [&](size_t k) {
      return i + k < value.size() ? static_cast<unsigned char>(value[i + k]) : 0;
    };
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '=':
        out += "\\=";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          escapeCode(out, byte);
        } else if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
          // C1 controls, U+0080..U+009F in UTF-8.
          escapeCode(out, next(1));
          ++i;
        } else if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
          // Line and paragraph separators: some readers split lines there.
          escapeCode(out, 0x2000u | (next(2) - 0x80u));
          // For E2 80 A8 the code is 0x2000 | (0xA8 - 0x80) = 0x2028. Both continuation bytes are
          // consumed here.
          i += 2;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

HostFacts ReadHostFacts() {
  HostFacts f;
  // The zeroed last byte is never offered to gethostname, so a truncated name is still terminated.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) f.hostName = host;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // An interface may have no address at all, and the family must be known before the cast
      // below is valid.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if ((a->ifa_flags & IFF_LOOPBACK) != 0 || (ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
        f.ipv4 = text;
        break;
      }
    }
    ::freeifaddrs(list);
  }
  f.pid = static_cast<long>(::getpid());
  // A string_view must not be built from a null pointer.
  std::string_view name = program_invocation_name != nullptr ? program_invocation_name : "";
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  f.programName = std::string(name);
  return f;
}

// An empty function switches back to ReadHostFacts.
void SetHostFactsForTest(std::function<HostFacts()> facts) {
  std::lock_guard lock(S().mu);
  S().facts = std::move(facts);
}

void ResetForTest() {
  std::lock_guard lock(S().mu);
  S().file.reset();
  S().facts = nullptr;
}

}  // namespace quellis::auditlog
