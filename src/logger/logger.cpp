/*
 * Records take one of two paths: application records pass through Emit to the rotating file that
 * SetupLogging installs, and client messages go through WriteClientMessage to the file that
 * InitLogger prepares. Each path has its own level threshold, and all of it lives in one shared
 * State. Until SetupLogging has run, application records go to standard error as text lines;
 * client messages have no such fallback and fail. Writers copy the file pointer under the lock and
 * write after releasing it.
 */
#include "logger/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "config/settings.hpp"
#include "json/budget.hpp"
#include "json/writer.hpp"
#include "seam/seam.hpp"

namespace quellis::logger {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

constexpr int kAppLogBackups = 10;
// Used by SetupLogging when the configured size comes out negative.
constexpr int64_t kFallbackMegabytes = 50;

// The files are held by shared_ptr so that one can be replaced or reset while another thread is
// still writing to it: the writer's own copy keeps the file alive until it is done.
struct State {
  std::mutex mu;  // guards everything below but the two levels
  std::shared_ptr<RotatingFile> appFile;
  std::shared_ptr<RotatingFile> msgFile;
  // Empty means the real behaviour: the process exits, and text goes to descriptor 2.
  std::function<void(int)> exitFn;
  std::function<void(std::string_view)> stderrSink;
  std::atomic<int> appLevel{static_cast<int>(Level::Info)};
  std::atomic<int> msgLevel{static_cast<int>(Level::Debug)};
  std::mutex stderrMu;  // one line at a time on standard error
};

State& S() {
  static State* state = new State();  // never destroyed: records may be written during exit
  return *state;
}

// A level equal to the threshold passes. Relaxed order is enough because no other data is
// published through the level; a change may just reach other threads a little later.
bool Passes(Level level, const std::atomic<int>& threshold) {
  return static_cast<int>(level) <= threshold.load(std::memory_order_relaxed);
}

std::tm LocalTime(TimePoint t) {
  // Rounds down rather than towards zero, in step with FormatRfc3339Nano: half a second before the
  // epoch becomes second -1 with a fraction of .5, never a negative fraction.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

void AppendStrftime(std::string& out, const char* format, const std::tm& tm) {
  char buf[128];
  // strftime returns 0 when the result does not fit, and then nothing is appended.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  out.append(buf, n);
}

// "Z" for UTC, else "+hh:mm" / "-hh:mm".
void AppendOffset(std::string& out, const std::tm& tm) {
  long off = tm.tm_gmtoff;
  // Holds for any zone whose offset is zero at that moment, not just for UTC by name.
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is written first and the rest is computed from the positive offset, so hours and
  // minutes cannot each bring a minus. For -12600 seconds this gives "-", then 3 hours and 30
  // minutes: "-03:30".
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld", off / 3600, (off / 60) % 60);
  out.append(buf);
}

// Case matters: "Level" is a free field name, while "level" would put the same key twice into one
// record and is renamed to "fields.level".
bool IsFixedKey(std::string_view k) { return k == "level" || k == "msg" || k == "time"; }

// The fields in byte order of their keys, later duplicates winning, clashing keys renamed.
std::vector<std::pair<std::string, const FieldValue*>> SortedFields(const Fields& fields) {
  // The pointers refer to values inside the caller's fields, so the result must not outlive them.
  std::vector<std::pair<std::string, const FieldValue*>> out;
  out.reserve(fields.size());
  for (const Field& f : fields) {
    // Renaming comes before sorting, so "fields.time" is placed under f. It can then also meet a
    // field that was given that very name, and the later of the two wins.
    out.emplace_back(IsFixedKey(f.key) ? "fields." + f.key : f.key, &f.value);
  }
  // Stability makes the last duplicate win: a=1, b=2, a=3 sorts to a=1, a=3, b=2, and the loop
  // below replaces a=1 with a=3. An unstable sort could leave either value.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, const FieldValue*>> unique;
  unique.reserve(out.size());
  for (auto& e : out) {
    if (!unique.empty() && unique.back().first == e.first) {
      unique.back() = std::move(e);
    } else {
      unique.push_back(std::move(e));
    }
  }
  return unique;
}

// An empty text is quoted so that the line shows key="" rather than nothing after the equals sign.
// Spaces, equals signs and bytes outside ASCII also call for quotes.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// Escapes line breaks and other control characters, so a value cannot split a record into two
// lines or imitate the end of its own quotes.
void AppendTextValue(std::string& out, std::string_view s) {
  if (!NeedsQuoting(s)) {
    out.append(s);
    return;
  }
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        // The loop variable is unsigned, so bytes from 0x80 up are not taken for control
        // characters and UTF-8 text goes out unchanged. An escape byte becomes the four characters
        // \x1b, which fit the buffer with their terminator.
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void Emit(Level level, std::string_view message, const Fields& fields) {
  State& s = S();
  // Comes first, so a filtered record costs neither a clock reading nor any formatting.
  if (!Passes(level, s.appLevel)) return;
  const TimePoint t = Now();
  std::shared_ptr<RotatingFile> file;
  {
    std::lock_guard lock(s.mu);
    // Only the pointer is copied under the lock. Holding it longer would make other threads wait
    // for the disk, and the WriteToStderr calls below would lock the same mutex again.
    file = s.appFile;
  }
  if (!file) {
    WriteToStderr(FormatTextLine(level, message, fields, t));
    return;
  }
  // A failed write is noted on standard error, but the record itself is not repeated there and the
  // caller is not told.
  if (auto r = file->Write(FormatRecord(level, message, fields, t)); !r) {
    WriteToStderr("application log record not written: " + r.error().message + "\n");
  }
}

// Keeps the trailing slash: "/var/log/a.log" gives "/var/log/" and "/a.log" gives "/". A bare file
// name gives an empty string.
std::string ParentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

// Ignores the case of ASCII letters but does not trim, so " info" is unknown. "warn" and "warning"
// give the same level, which LevelName writes as "warning".
std::optional<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warning;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  // Reached only by a number cast to Level that matches none of its names.
  return "unknown";
}

void FieldValue::AppendJson(std::string& out) const {
  if (const auto* raw = std::get_if<RawJson>(&value_)) {
    // Goes in unchecked, so the text has to be one complete JSON value; anything else would break
    // the whole record.
    out.append(raw->text);
  } else {
    json::AppendValue(out, std::get<nlohmann::json>(value_));
  }
}

// A string is written without JSON quotes, so abc stays abc. Other values are taken as JSON text
// first and then quoted if needed: raw {"a":1} comes out as "{\"a\":1}", while a plain 12 needs no
// quotes.
void FieldValue::AppendText(std::string& out) const {
  if (const auto* raw = std::get_if<RawJson>(&value_)) {
    AppendTextValue(out, raw->text);
    return;
  }
  const auto& v = std::get<nlohmann::json>(value_);
  if (v.is_string()) {
    AppendTextValue(out, v.get_ref<const std::string&>());
  } else {
    AppendTextValue(out, json::Serialize(v));
  }
}

std::string FormatRfc850(TimePoint t) {
  std::string out;
  AppendStrftime(out, "%A, %d-%b-%y %H:%M:%S %Z", LocalTime(t));
  return out;
}

std::string FormatRfc3339(TimePoint t) {
  const std::tm tm = LocalTime(t);
  std::string out;
  AppendStrftime(out, "%Y-%m-%dT%H:%M:%S", tm);
  AppendOffset(out, tm);
  return out;
}

std::string FormatRfc3339Nano(TimePoint t) {
  const std::tm tm = LocalTime(t);
  std::string out;
  AppendStrftime(out, "%Y-%m-%dT%H:%M:%S", tm);
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  // A whole second gets no fraction at all. Otherwise trailing zeros are cut, so 250 milliseconds
  // print as .25; since the count is above zero, the trimming always stops at a digit.
  if (nanos > 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string_view frac = buf;
    while (frac.back() == '0') frac.remove_suffix(1);
    out.append(frac);
  }
  AppendOffset(out, tm);
  return out;
}

// Builds one JSON object on one line, with keys in byte order throughout. SortedFields has already
// sorted the fields, so the fixed keys only need merging in.
std::string FormatRecord(Level level, std::string_view message, const Fields& fields, TimePoint t) {
  // A log record is no part of the answer of the request that writes it.
  json::ScopedAnswerBudget noBudget(nullptr);
  std::string out;
  out.reserve(128 + message.size());
  const auto sorted = SortedFields(fields);
  // The three fixed keys merge into the byte order of the field keys.
  const std::pair<std::string_view, int> fixed[] = {{"level", 0}, {"msg", 1}, {"time", 2}};
  // Index of the next fixed key to write. With fields "id" and "url" the order becomes id, level,
  // msg, time, url: nothing precedes "id", and all three are written before "url".
  size_t fi = 0;
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, k);
    out.push_back(':');
  };
  auto emitFixed = [&](int which) {
    key(fixed[which].first);
    if (which == 0) json::AppendString(out, LevelName(level));
    if (which == 1) json::AppendString(out, message);
    if (which == 2) json::AppendString(out, FormatRfc850(t));
  };
  out.push_back('{');
  // A field key never equals a fixed one here, because SortedFields has renamed such keys, so no
  // key is written twice.
  for (const auto& [k, v] : sorted) {
    while (fi < 3 && fixed[fi].first < k) emitFixed(static_cast<int>(fi++));
    key(k);
    v->AppendJson(out);
  }
  while (fi < 3) emitFixed(static_cast<int>(fi++));
  out.append("}\n");
  return out;
}

// Time, level and message lead the line and the sorted fields follow, for example msg="disk full"
// path=/var/log. Values are quoted as needed, but keys are written as they are.
std::string FormatTextLine(Level level, std::string_view message, const Fields& fields, TimePoint t) {
  // A log record is no part of the answer of the request that writes it.
  json::ScopedAnswerBudget noBudget(nullptr);
  std::string out = "time=\"" + FormatRfc3339(t) + "\" level=";
  out.append(LevelName(level));
  out.append(" msg=");
  AppendTextValue(out, message);
  for (const auto& [k, v] : SortedFields(fields)) {
    out.push_back(' ');
    out.append(k);
    out.push_back('=');
    v->AppendText(out);
  }
  out.push_back('\n');
  return out;
}

// Must not be called with the state mutex held, since it takes that mutex itself to copy the sink.
// The two locks are never held together.
void WriteToStderr(std::string_view text) {
  State& s = S();
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lock(s.mu);
    sink = s.stderrSink;
  }
  std::lock_guard lock(s.stderrMu);
  if (sink) {
    // Runs under the standard error lock, so a sink that logged to standard error again would
    // block itself.
    sink(text);
    return;
  }
  while (!text.empty()) {
    // write may take only part of the text, so the loop goes on with the rest. An interrupted call
    // is repeated; after any other error the remainder is dropped, as there is no further place to
    // report it.
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Applies no level threshold and ignores the application file, even when one is set up.
void WriteTextToStderr(Level level, std::string_view message, const Fields& fields) {
  WriteToStderr(FormatTextLine(level, message, fields, Now()));
}

// The records and both rotating files take their time from here, so a changed clock in the seam
// affects them alike.
TimePoint Now() { return seam::Now(); }

// Uses the same test as Emit: false means that a record of this level would be dropped now.
bool Logs(Level level) { return Passes(level, S().appLevel); }

void LogEventInfo(std::string_view message, const Fields& fields) { Emit(Level::Info, message, fields); }

void LogEventError(std::string_view error, const Fields& fields) { Emit(Level::Error, error, fields); }

void LogEventFatal(std::string_view error, const Fields& fields) {
  // The threshold may drop this record, but the exit below happens either way.
  Emit(Level::Fatal, error, fields);
  std::function<void(int)> exitFn;
  {
    std::lock_guard lock(S().mu);
    exitFn = S().exitFn;
  }
  if (exitFn) {
    // Unlike the real exit, the replacement may return, and then the caller's code goes on
    // running.
    exitFn(1);
    return;
  }
  // _Exit does not flush stdio buffers, so output still waiting in them would be lost without
  // this.
  std::fflush(nullptr);
  std::_Exit(1);  // other threads may be mid-request: no static destructors under them
}

void LogHTTPRequest(const HttpRequestInfo& request) {
  // A log record is no part of the answer of the request that writes it.
  json::ScopedAnswerBudget noBudget(nullptr);
  if (!Passes(Level::Info, S().appLevel)) return;  // the common case: no formatting at all
  std::string_view uri = request.requestUri;
  // Cuts the query string, so request parameters stay out of the log: "/a?b=c" is logged as "/a".
  // Without a question mark find returns npos and the whole text is kept.
  uri = uri.substr(0, uri.find('?'));
  RawJson rec;
  json::Writer w(rec.text);
  w.BeginObject()
      .StringField("Method", request.method)
      .StringField("Proto", request.proto)
      .StringField("Host", request.host)
      .StringField("RemoteAddr", request.remoteAddr)
      .StringField("RequestURI", uri)
      .EndObject();
  // Passing the text as RawJson nests it as an object instead of a quoted string. The capital H
  // sorts before the fixed keys, so "HttpRequest" leads the record.
  Emit(Level::Info, "HTTP Request", {{"HttpRequest", std::move(rec)}});
}

// The order matters for where problems are reported: directory and size errors are logged before
// the new file is installed, so on a first call they go to standard error, while a bad level is
// logged to the new file. If the directory cannot be made, file and level stay as they were.
std::expected<LogSetup, std::string> SetupLogging() {
  const std::string path = config::LogFile();
  // Mode 0700 keeps the log directory to its owner.
  if (auto r = MakeDirectories(ParentDir(path), 0700); !r) {
    LogEventError(r.error());
    return std::unexpected(r.error());
  }
  int64_t megabytes = config::GetFileSize(config::QUELLISLogMaxSize());
  if (megabytes < 0) {
    // Any negative count is as unusable as an unknown unit: the writer would refuse every record.
    LogEventError("", {{"errorMessage", "Invaid size"}});
    megabytes = kFallbackMegabytes;
  }
  auto file = std::make_shared<RotatingFile>(
      RotatingFile::Options{path, megabytes, kAppLogBackups, [] { return Now(); }});
  {
    std::lock_guard lock(S().mu);
    // Records already being written to an earlier file finish there; later ones go to this file.
    S().appFile = std::move(file);
  }
  // Stands when no level is configured. A level that is set but unknown gives Info instead, so a
  // typing error leads to more output, not less.
  Level level = Level::Error;
  const std::string text = config::LogLevel();
  if (!text.empty()) {
    if (auto parsed = ParseLevel(text)) {
      level = *parsed;
    } else {
      LogEventError("not a valid log level: \"" + text + "\"");
      level = Level::Info;
    }
  }
  // Stored last, so the messages above are judged by the previous threshold, which is Info on a
  // first call.
  S().appLevel = static_cast<int>(level);
  return LogSetup{megabytes, level};
}

// Reads the same level setting as SetupLogging but treats it differently: no level means Debug,
// and an unknown one is returned as an error before the level or the file is touched.
std::expected<void, std::string> InitLogger() {
  const std::string path = config::LoggerFileName();
  if (auto r = MakeDirectories(ParentDir(path), 0700); !r) return std::unexpected(r.error());
  Level level = Level::Debug;
  const std::string text = config::LogLevel();
  if (!text.empty()) {
    auto parsed = ParseLevel(text);
    if (!parsed) return std::unexpected("not a valid log level: \"" + text + "\"");
    level = *parsed;
  }
  State& s = S();
  s.msgLevel = static_cast<int>(level);
  std::lock_guard lock(s.mu);
  // A repeated call with the same path keeps the open file and only renews the level; a changed
  // path gets a new RotatingFile.
  if (!s.msgFile || s.msgFile->Path() != path) {
    s.msgFile = std::make_shared<RotatingFile>(
        RotatingFile::Options{path, config::LoggerMaxSize, config::LoggerMaxBackups, [] { return Now(); }});
  }
  return {};
}

std::optional<Level> ClientMessageLevel(std::string_view levelText) {
  auto level = ParseLevel(levelText);
  // Narrower than ParseLevel: "trace", "fatal" and "panic" are known levels but are refused here.
  // An unknown text leaves the optional empty, which equals none of the four.
  if (level == Level::Info || level == Level::Warning || level == Level::Debug || level == Level::Error)
    return level;
  return std::nullopt;
}

std::expected<void, WriteError> WriteClientMessage(std::string_view sessionLogId, Level level,
                                                   std::string_view message) {
  // A log record is no part of the answer of the request that writes it.
  json::ScopedAnswerBudget noBudget(nullptr);
  State& s = S();
  // A filtered message counts as success, so the caller cannot tell it from a written one.
  if (!Passes(level, s.msgLevel)) return {};
  std::shared_ptr<RotatingFile> file;
  {
    std::lock_guard lock(s.mu);
    file = s.msgFile;
  }
  // InitLogger has to run first. The error is returned without a note on standard error.
  if (!file)
    return std::unexpected(WriteError{WriteError::Kind::Io, "the client-message log is not prepared"});
  std::string rec;
  rec.reserve(96 + sessionLogId.size() + message.size());
  json::Writer w(rec);
  // The keys keep this order and are not sorted as in FormatRecord.
  w.BeginObject()
      .StringField("@Time", FormatRfc3339Nano(Now()))
      .StringField("@session_id", sessionLogId)
      .StringField("level", LevelName(level))
      .StringField("msg", message)
      .EndObject()
      .Finish();
  auto r = file->Write(rec);
  // A failed write is both noted on standard error and returned, so the caller can react to it.
  if (!r) WriteToStderr("client-message log record not written: " + r.error().message + "\n");
  return r;
}

// Passing an empty function brings back the real process exit.
void SetExitForTest(std::function<void(int)> exitFn) {
  std::lock_guard lock(S().mu);
  S().exitFn = std::move(exitFn);
}

void SetStderrForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(S().mu);
  S().stderrSink = std::move(sink);
}

void ResetForTest() {
  State& s = S();
  std::lock_guard lock(s.mu);
  // Drops only this reference; a thread in the middle of a write keeps its file until it is done.
  s.appFile.reset();
  s.msgFile.reset();
  s.exitFn = nullptr;
  s.stderrSink = nullptr;
  // Both levels return to the starting values set in State, so the two places have to agree.
  s.appLevel = static_cast<int>(Level::Info);
  s.msgLevel = static_cast<int>(Level::Debug);
}

}  // namespace quellis::logger
