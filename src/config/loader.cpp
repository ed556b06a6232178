/*
 * Fills the process-wide settings from the environment, the command line and the configuration
 * file, and re-reads the file later on. ReadEnvironment has to run before Load, because Load
 * overwrites its values and falls back on the path it stored. Load parses all words before it sets
 * anything, applies them, then applies the file except for options given on the command line.
 * Reload repeats the file step under the same mutex, using the path, switches and option names
 * that Load kept. IntervalReloader calls Reload from a thread of its own until it is destroyed.
 */
#include "config/loader.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>

#include "config/config_file.hpp"
#include "config/settings.hpp"
#include "text/text.hpp"

namespace quellis::config {
namespace {

namespace fs = std::filesystem;

// Guards the path below, which ReadEnvironment writes and Load reads through
// ConfigFileFromEnvironment.
std::mutex gEnvPathMu;
std::string gEnvConfigPath;

// The loader's own options and the version switch, beside the table's options.
enum class Kind { Bool, Duration, String };
struct OwnOption {
  std::string_view name;
  Kind kind;
  std::string_view message;
};
// Looked up only when the settings table has no option of that name. Their values stay in the
// Loader and are not part of a dump.
constexpr OwnOption kOwnOptions[] = {
    {"allowMissingConfig", Kind::Bool, "Go on without the configuration file when it cannot be read"},
    {"allowUnknownFlags", Kind::Bool,
     "Go on when the configuration file names an option that does not exist"},
    {"config", Kind::String,
     "Path of the configuration file; a relative path is taken from the program's directory unless it "
     "begins with \"./\""},
    {"configUpdateInterval", Kind::Duration,
     "Interval between two re-reads of the configuration file; 0 turns them off"},
    {"dumpflags", Kind::Bool,
     "Print every option with its value in the configuration file's syntax and exit"},
    {"version", Kind::Bool, "Print version"},
};

const OwnOption* FindOwn(std::string_view name) {
  for (const auto& o : kOwnOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Takes exactly these spellings; others, such as "yes" or "tRUE", give nullopt and not false.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Whether an option of this kind takes `value`.
bool Acceptable(Kind kind, std::string_view value) {
  switch (kind) {
    case Kind::Bool:
      return ParseBool(value).has_value();
    case Kind::Duration:
      return ParseDuration(value).has_value();
    case Kind::String:
      return true;
  }
  return false;
}

// For messages and usage text. It escapes quotes and backslashes but leaves a line feed as it is,
// so Dump uses QuoteConfigValue instead.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string LowerAscii(std::string s) { return text::AsciiLower(s); }

}  // namespace

void ReadEnvironment(std::ostream& err) {
  ReadEnvironment(
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        // A variable that is set but empty is passed on as an empty string and replaces the
        // built-in value; only an absent one is skipped.
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      err);
}

// Asks `lookup` for every row in table order and stores what it finds. Values are not checked
// here; Load refuses a bad whole number once the other sources have had their chance to override
// it.
void ReadEnvironment(const EnvLookup& lookup, std::ostream& err) {
  std::string configPath;
  for (const Row& row : Rows()) {
    std::optional<std::string> value = lookup(std::string(row.env));
    if (!value) continue;
    if (row.secret) {
      err << "Setting " << row.env << " from Environment\n";
    } else {
      err << "Setting " << row.env << " from Environment to " << *value << "\n";
    }
    // A kNone row has no setting to store into; its value is the configuration file's path.
    if (row.id == Id::kNone) {
      configPath = std::move(*value);
    } else {
      Set(row.id, std::move(*value));
    }
  }
  {
    std::lock_guard lock(gEnvPathMu);
    // Assigned even when no path was found, so a second call forgets the path of the first.
    gEnvConfigPath = std::move(configPath);
  }
  // Must follow the loop, since the default depends on whether a certificate path was given.
  ApplyCertificateFileDefault();
}

std::string ConfigFileFromEnvironment() {
  std::lock_guard lock(gEnvPathMu);
  return gEnvConfigPath;
}

// Reads an optional sign and then number-and-unit pairs, adding them up in nanoseconds. "1m30s"
// gives 60000000000 + 30000000000. Returns nullopt for empty text, a missing number or unit, an
// unknown unit or a total beyond 64 bits.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  static const std::pair<std::string_view, __int128> kUnits[] = {
      {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // micro sign
      {"\xCE\xBCs", 1000},                                          // Greek mu
      {"ms", 1000000},     {"s", 1000000000}, {"m", 60LL * 1000000000}, {"h", 3600LL * 1000000000},
  };
  __int128 total = 0;
  // The sum is kept in 128 bits and compared with the 64-bit limit, so an overflow is noticed
  // before the value is narrowed.
  const __int128 limit = std::numeric_limits<int64_t>::max();
  while (!s.empty()) {
    __int128 whole = 0, frac = 0, scale = 1;
    size_t i = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      // Stops long digit runs early and keeps the product with the largest unit well inside 128
      // bits.
      if (whole > limit) return std::nullopt;
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits past the eighteenth decimal place are read but ignored, which keeps `frac` and
        // `scale` bounded.
        if (scale < 1000000000000000000LL) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    // The unit runs up to the next digit or dot, so in "1m30s" the first one is "m". It is then
    // compared as a whole, which keeps "ms" apart from "m".
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    const __int128* factor = nullptr;
    for (const auto& [name, f] : kUnits) {
      if (name == unit) factor = &f;
    }
    if (factor == nullptr) return std::nullopt;
    // "1.5h" has whole 1, frac 5 and scale 10: 3600000000000 + 5 * 3600000000000 / 10 =
    // 5400000000000.
    total += whole * *factor + frac * *factor / scale;
    if (total > limit) return std::nullopt;
    s.remove_prefix(u);
  }
  const auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

struct Loader::FileValues {
  std::vector<std::pair<Id, std::string>> values;  // file order; later ones override
  bool skipped = false;                            // unreadable, allowMissingConfig given
};

Loader::Loader() : Loader(Streams{&std::cout, &std::cerr}) {}
Loader::Loader(Streams streams) : streams_(streams) {}

std::optional<int> Loader::Load(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return Load(args);
}

// Returns nullopt when the start should go on, and otherwise an exit status: 0 after help or a
// dump, 1 for a bad file or environment value, 2 for a bad command line. The mutex is held
// throughout, so a Reload cannot run in between.
std::optional<int> Loader::Load(std::span<const std::string> args) {
  std::lock_guard lock(mu_);
  std::ostream& err = *streams_.err;
  program_ = args.empty() ? std::string("quellis") : args[0];

  // Values are collected first and set after the last word has been parsed, so a bad command line
  // leaves the settings untouched.
  std::vector<std::pair<const Row*, std::string>> tableValues;
  std::map<std::string, std::string, std::less<>> own;
  auto fail = [&](const std::string& msg) {
    err << msg << "\n";
    PrintUsage(err);
    return 2;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first word that is not an option ends them
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Row* row = FindOption(name);
    const OwnOption* ownOpt = row == nullptr ? FindOwn(name) : nullptr;
    if (row == nullptr && ownOpt == nullptr) {
      // Help is recognised only after both lookups fail, so an option of that name would take
      // precedence.
      if (name == "h" || name == "help") {
        PrintUsage(err);
        return 0;
      }
      return fail("flag provided but not defined: -" + name);
    }
    const Kind kind = row != nullptr ? Kind::String : ownOpt->kind;
    // A switch without "=" means true and does not take the next word: in "-version rest", "rest"
    // is a plain word.
    if (kind == Kind::Bool && !value) value = "true";
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken as it stands, even if it starts with a dash, so "-scope -x" sets the scope to "-x".
      value = args[++i];
    }
    if (!Acceptable(kind, *value)) {
      return fail("invalid value " + Quoted(*value) + " for flag -" + name + ": parse error");
    }
    if (const auto why = row != nullptr ? WholeRefusal(*row, *value) : std::nullopt) {
      return fail("invalid value " + Quoted(*value) + " for flag -" + name + ": " + *why);
    }
    if (row != nullptr) {
      tableValues.emplace_back(row, *value);
    } else {
      own[name] = *value;
    }
  }

  for (auto& [row, value] : tableValues) {
    // Set in the order given, so the last of several equal options wins. The name is remembered to
    // keep the file from overriding it, now and at each re-read.
    Set(row->id, value);
    setOnCommandLine_.insert(std::string(row->option));
  }
  auto ownBool = [&](std::string_view name) {
    auto it = own.find(name);
    return it != own.end() && ParseBool(it->second).value_or(false);
  };
  version_ = ownBool("version");
  allowMissing_ = ownBool("allowMissingConfig");
  allowUnknown_ = ownBool("allowUnknownFlags");
  dump_ = ownBool("dumpflags");
  if (auto it = own.find("configUpdateInterval"); it != own.end()) {
    interval_ = ParseDuration(it->second).value_or(std::chrono::nanoseconds(0));
  }

  std::string path;
  if (auto it = own.find("config"); it != own.end()) {
    path = it->second;
  } else {
    path = ConfigFileFromEnvironment();
  }
  // With the program "/opt/bin/quellis", "a.conf" becomes "/opt/bin/a.conf", while "./a.conf"
  // stays relative to the current directory.
  if (!path.empty() && fs::path(path).is_relative() && !path.starts_with("./")) {
    fs::path dir = fs::path(program_).parent_path();
    if (dir.empty()) dir = ".";
    path = (dir / path).string();
  }
  path_ = path;

  if (!path_.empty()) {
    auto file = ReadFile();
    if (!file) {
      err << file.error() << "\n";
      return 1;
    }
    for (auto& [id, value] : file->values) {
      if (!setOnCommandLine_.contains(RowOf(id).option)) Set(id, value);
    }
  }
  // The command line and the file were checked as they were read; what is left is the environment's.
  for (const Row& row : Rows()) {
    // A bad environment value that the command line or the file has replaced is no longer there,
    // so it does not stop the start.
    if (row.id == Id::kNone) continue;
    const std::string value = Get(row.id);
    if (const auto why = WholeRefusal(row, value)) {
      err << "invalid value " << Quoted(value) << " for environment variable " << row.env << ": " << *why
          << "\n";
      return 1;
    }
  }
  if (dump_) {
    Dump(*streams_.out);
    return 0;
  }
  return std::nullopt;
}

// Reads and checks the whole file without touching a setting, so the caller can apply all of it or
// nothing. Expects the caller to hold the mutex, as it uses the path and the allow switches.
std::expected<Loader::FileValues, std::string> Loader::ReadFile() const {
  FileValues out;
  auto entries = ReadConfigFile(path_);
  if (!entries) {
    // Covers the top file alone; an import that cannot be read is reported as Invalid and still
    // fails.
    if (entries.error().kind == FileError::Kind::Unreadable && allowMissing_) {
      out.skipped = true;
      return out;
    }
    return std::unexpected(entries.error().message);
  }
  for (FileEntry& e : *entries) {
    const std::string where =
        " at line " + std::to_string(e.line) + " of the configuration file \"" + e.file + "\"";
    if (const Row* row = FindOption(e.key)) {
      if (const auto why = WholeRefusal(*row, e.value)) {
        return std::unexpected("invalid value " + Quoted(e.value) + " for option " + e.key + where + ": " +
                               *why);
      }
      out.values.emplace_back(row->id, std::move(e.value));
      continue;
    }
    if (const OwnOption* o = FindOwn(e.key)) {
      // The loader's own switches steer how the file is read, so only the command line sets them;
      // in the file they are checked and otherwise left alone.
      if (!Acceptable(o->kind, e.value)) {
        return std::unexpected("invalid value " + Quoted(e.value) + " for option " + e.key + where);
      }
      continue;
    }
    if (!allowUnknown_) return std::unexpected("unknown option " + Quoted(e.key) + where);
  }
  return out;
}

bool Loader::VersionRequested() const {
  std::lock_guard lock(mu_);
  return version_;
}

std::chrono::nanoseconds Loader::UpdateInterval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

std::string Loader::ConfigPath() const {
  std::lock_guard lock(mu_);
  return path_;
}

// Applies the settings that differ and returns their option names in file order. An error is
// logged and returned before anything is set. A setting that has left the file keeps its last
// value, as only keys in the file are looked at.
std::expected<std::vector<std::string>, std::string> Loader::Reload() {
  std::lock_guard lock(mu_);
  std::vector<std::string> changed;
  if (path_.empty()) return changed;
  auto file = ReadFile();
  if (!file) {
    *streams_.err << "configuration re-read changed nothing: " << file.error() << "\n";
    return std::unexpected(file.error());
  }
  // The last line for a key is the one that counts.
  std::vector<std::pair<Id, std::string>> last;
  for (auto& [id, value] : file->values) {
    // Folding repeated keys first avoids setting a value that a later line replaces, and reporting
    // one option twice.
    auto it = std::find_if(last.begin(), last.end(), [&](const auto& p) { return p.first == id; });
    if (it != last.end()) {
      it->second = std::move(value);
    } else {
      last.emplace_back(id, std::move(value));
    }
  }
  std::string line;
  for (auto& [id, value] : last) {
    const Row& row = RowOf(id);
    // A value read once at start-up would show here as changed without having any effect, so it is
    // left alone; so is one from the command line.
    if (row.readOnce || setOnCommandLine_.contains(row.option)) continue;
    // Start-up keeps the service account's DN in lower case (its secret-store item is named after
    // the lower-cased DN); a re-read must not bring the file's capitals back.
    if (id == Id::LDAPBind) value = LowerAscii(std::move(value));
    // Unchanged values are neither set nor listed, so an interval re-read of an unchanged file
    // writes nothing.
    if (Get(id) == value) continue;
    line += line.empty() ? "" : ", ";
    line += row.option;
    line += row.secret ? " (value hidden)" : " = " + Quoted(value);
    Set(id, std::move(value));
    changed.emplace_back(row.option);
  }
  if (!changed.empty()) {
    *streams_.err << "configuration re-read from \"" << path_ << "\" changed: " << line << "\n";
  }
  return changed;
}

// Takes no lock itself: Load calls it with the mutex already held.
void Loader::PrintUsage(std::ostream& os) const {
  struct Item {
    std::string_view name;
    std::string_view type;
    std::string_view message;
    std::string def;
  };
  std::vector<Item> items;
  for (const Row& r : Rows()) {
    // Rows without an option can be set from the environment only, so they do not belong in the
    // usage text.
    if (!r.option.empty()) items.push_back({r.option, "string", r.message, std::string(r.builtIn)});
  }
  for (const auto& o : kOwnOptions) {
    items.push_back({o.name, o.kind == Kind::Bool ? "" : (o.kind == Kind::Duration ? "duration" : "string"),
                     o.message, ""});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  os << "Usage of " << (program_.empty() ? std::string("quellis") : program_) << ":\n";
  for (const Item& it : items) {
    os << "  -" << it.name;
    if (!it.type.empty()) os << " " << it.type;
    os << "\n    \t" << it.message;
    if (!it.def.empty()) os << " (default " << Quoted(it.def) << ")";
    os << "\n";
  }
}

void Loader::Dump(std::ostream& os) const {
  std::vector<const Row*> rows;
  for (const Row& r : Rows()) {
    if (!r.option.empty()) rows.push_back(&r);
  }
  // Sorts by bytes, so names with capitals come first.
  std::sort(rows.begin(), rows.end(), [](const Row* a, const Row* b) { return a->option < b->option; });
  for (const Row* r : rows) {
    // Passwords are never printed; their rows come out empty.
    os << r->option << " = " << QuoteConfigValue(r->secret ? std::string() : Get(r->id)) << "\n";
  }
}

// The thread keeps a reference to `loader`, which must therefore outlive this object.
IntervalReloader::IntervalReloader(Loader& loader, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) return;  // 0 turns interval re-reads off
  thread_ = std::jthread([this, &loader, interval](std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(mu_);
        // The condition is always false, so the wait ends after the interval or at once when a
        // stop is requested. The destructor need not sit out a long interval.
        cv_.wait_for(lock, stop, interval, [] { return false; });
      }
      // Without this check a stop during the wait would be followed by one more re-read.
      if (stop.stop_requested()) break;
      (void)loader.Reload();
    }
  });
}

IntervalReloader::~IntervalReloader() {
  // With an interval of zero or less no thread was started, and there is nothing to join.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // Joined here, before the mutex and condition variable that the thread uses are destroyed. A
  // re-read in progress is allowed to finish first.
  thread_.join();
}

}  // namespace quellis::config
