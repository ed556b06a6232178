#pragma once
// The application log and the client-message log.
//
// The application log starts on standard error as plain text lines at level info; SetupLogging
// points it at its JSON-lines file (rotated, 10 kept) with the level from LogLevel (default error).
// Records: {"level","msg","time" (RFC 850, local)} plus the event fields, keys in byte order.
//
// The client-message log holds the messages the web console posts: {"@Time" (RFC 3339 with
// nanoseconds, local), "@session_id", "level", "msg"}, rotated at 1 MB with 3 kept.
//
// A record that cannot be written never fails the caller's operation: the failure is reported on
// standard error. Every write is serialised, so records never interleave.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "logger/rotating_file.hpp"

namespace quellis::logger {

// From the most to the least severe; a record is written when its level is at or above the log's.
enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warn"/"warning", "info", "debug", "trace", in any letter case.
std::optional<Level> ParseLevel(std::string_view text);
// The name written in records ("warning" for Warning).
std::string_view LevelName(Level level);

// A value that already is JSON text, for records with a declared field order (json::Writer).
struct RawJson {
  std::string text;
};

// The value of one event field: anything nlohmann::json takes (text, number, list, map), or a
// record serialized in its declared order.
class FieldValue {
 public:
  template <class T>
  requires std::constructible_from<nlohmann::json, T> FieldValue(T&& v)
      : value_(nlohmann::json(std::forward<T>(v))) {}  // NOLINT: implicit by design
  FieldValue(RawJson raw) : value_(std::move(raw)) {}  // NOLINT

  void AppendJson(std::string& out) const;
  // The value in a plain-text line: a text as it is, anything else as its JSON text.
  void AppendText(std::string& out) const;

 private:
  std::variant<nlohmann::json, RawJson> value_;
};

struct Field {
  std::string key;
  FieldValue value;
};
// Event data: a map from key to value (a later duplicate key wins). A key equal to "level", "msg"
// or "time" is written as "fields.<key>" so that it cannot hide the record's own value.
using Fields = std::vector<Field>;

// Whether the application log writes records of `level` now: callers whose fields cost something to
// build (a request written as JSON) ask first.
bool Logs(Level level);

// Application-log event functions.
void LogEventInfo(std::string_view message, const Fields& fields = {});
// `error` is the error's text, empty when there is none (the record's "msg" is then empty).
void LogEventError(std::string_view error, const Fields& fields = {});
// Writes a fatal record and ends the process with status 1.
void LogEventFatal(std::string_view error, const Fields& fields = {});

// What the "HTTP Request" record says of one request.
struct HttpRequestInfo {
  std::string method;
  std::string proto;       // "HTTP/1.1", "HTTP/2.0"
  std::string host;        // the Host header
  std::string remoteAddr;  // client address and port
  std::string requestUri;  // the request target; anything from "?" on is left out
};
// Info record "HTTP Request" with the field "HttpRequest".
void LogHTTPRequest(const HttpRequestInfo& request);

struct LogSetup {
  int64_t rotationMegabytes;
  Level level;
};
// Points the application log at its file: makes the directory (0700), takes the rotation size
// from QUELLISLogMaxSize (an invalid size: error record "Invaid size", 50), attaches the rotating
// writer (10 kept) and sets the level from LogLevel (empty: error; a text naming no level: an error
// record and info). When the directory cannot be made the log stays on standard error at info and
// the reason is the result.
std::expected<LogSetup, std::string> SetupLogging();

// Prepares the client-message log: its directory (0700), its level from LogLevel (empty: debug; a
// text naming no level is the error) and its rotating writer (made once, kept for later messages).
std::expected<void, std::string> InitLogger();
// The level a posted level text chooses: "info", "warn"/"warning", "debug", "error" in any letter
// case; nullopt for anything else.
std::optional<Level> ClientMessageLevel(std::string_view levelText);
// Writes one client-message record when `level` passes the log's level (InitLogger first). A
// record that the writer refuses (larger than the rotation size) or cannot write is the error,
// also reported on standard error.
std::expected<void, WriteError> WriteClientMessage(std::string_view sessionLogId, Level level,
                                                   std::string_view message);

// Record and time formats (exposed for the audit log and for tests).
std::string FormatRfc850(std::chrono::system_clock::time_point t);   // Monday, 02-Jan-06 15:04:05 MST
std::string FormatRfc3339(std::chrono::system_clock::time_point t);  // 2006-01-02T15:04:05-07:00 or Z
std::string FormatRfc3339Nano(
    std::chrono::system_clock::time_point t);  // trailing zeros of the fraction dropped
std::string FormatRecord(Level level, std::string_view message, const Fields& fields,
                         std::chrono::system_clock::time_point t);  // one JSON line
std::string FormatTextLine(Level level, std::string_view message, const Fields& fields,
                           std::chrono::system_clock::time_point t);  // time="..." level=... msg="..." k=v

// Writes a line to standard error, whole.
void WriteToStderr(std::string_view text);
// A plain-text line at `level` on standard error, whatever the application log's state.
void WriteTextToStderr(Level level, std::string_view message, const Fields& fields = {});
// The clock of every record: the service's one clock (seam::Now).
std::chrono::system_clock::time_point Now();

// Test hooks. Each replaces a process-wide behaviour until reset; ResetForTest puts back the state
// of process start (standard error, level info, no files, real exit, real stderr). The clock is
// seam's (seam::SetClockForTest).
void SetExitForTest(std::function<void(int)> exitFn);
void SetStderrForTest(std::function<void(std::string_view)> sink);
void ResetForTest();

}  // namespace quellis::logger
