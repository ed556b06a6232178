#pragma once
// Where the settings' values come from: the environment (read once at process start), the command
// line and the configuration file (read by start-up), and the re-reads of the configuration file
// (on a hang-up signal and on the configUpdateInterval). Precedence per option: command line, then
// configuration file, then environment, then built-in default.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quellis::config {

// Looks an environment variable up: nullopt when it does not exist (set-but-empty gives "").
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// For every row in table order whose environment variable exists (also when empty): writes
// "Setting <VAR> from Environment to <value>" to `err` (password rows: only the variable's name) and
// stores the value; CONFIGFILE names the configuration file. Then CertificateFile gets its default
// when it is still empty.
void ReadEnvironment(std::ostream& err);
void ReadEnvironment(const EnvLookup& lookup, std::ostream& err);
// The path that CONFIGFILE gave ("" when unset).
std::string ConfigFileFromEnvironment();

// A duration in the usual "300ms", "1.5h", "1h2m3s" form; nullopt when it is not one.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Reads the command line and the configuration file once at start-up and re-reads the file later.
// One Loader per process, owned by start-up; Reload may be called from any thread.
class Loader {
 public:
  struct Streams {
    std::ostream* out;  // dumpflags output
    std::ostream* err;  // usage, messages
  };
  Loader();
  explicit Loader(Streams streams);

  // Reads the command line (`args[0]` is the program's path) and then the configuration file.
  // nullopt: start-up goes on. A value: the process must end with that status: 0 after -h/-help
  // (usage) or -dumpflags, 1 for a configuration-file error, 2 for a bad command line (usage).
  std::optional<int> Load(std::span<const std::string> args);
  std::optional<int> Load(int argc, char** argv);

  bool VersionRequested() const;
  // configUpdateInterval; zero (or negative) means no interval re-read.
  std::chrono::nanoseconds UpdateInterval() const;
  // The configuration file's resolved path, "" when none is configured.
  std::string ConfigPath() const;

  // Re-reads the configuration file (hang-up signal, interval). Options set on the command line and
  // settings read once at start-up stay as they are; every other key whose value differs takes the
  // file's value. A file with an error changes nothing. Gives the names of the changed options (in
  // file order) and writes one line listing them to the error stream when any changed.
  std::expected<std::vector<std::string>, std::string> Reload();

  // The option listing.
  void PrintUsage(std::ostream& os) const;

 private:
  struct FileValues;
  std::expected<FileValues, std::string> ReadFile() const;
  void Dump(std::ostream& os) const;

  Streams streams_;
  mutable std::mutex mu_;  // serialises loads and re-reads
  std::string program_;
  std::set<std::string, std::less<>> setOnCommandLine_;
  bool version_ = false;
  bool allowMissing_ = false;
  bool allowUnknown_ = false;
  bool dump_ = false;
  std::chrono::nanoseconds interval_{0};
  std::string path_;
};

// Calls loader.Reload() every `interval` on its own thread until destroyed (which stops and joins).
// An interval of zero or less starts nothing.
class IntervalReloader {
 public:
  IntervalReloader(Loader& loader, std::chrono::nanoseconds interval);
  ~IntervalReloader();
  IntervalReloader(const IntervalReloader&) = delete;
  IntervalReloader& operator=(const IntervalReloader&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace quellis::config
