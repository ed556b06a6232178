#pragma once
// Reader of the INI-style configuration file: "key = value" lines, "#" and ";" comments, "[...]"
// section lines ignored, a UTF-8 byte-order mark skipped, quoted values with the escapes \" \n \\,
// and "#import "<path>"" lines that read another file in place (relative to the importing file).
#include <expected>
#include <string>
#include <vector>

namespace quellis::config {

struct FileEntry {
  std::string key;
  std::string value;
  std::string file;  // the file the line came from
  int line = 0;      // 1-based
};

struct FileError {
  enum class Kind {
    Unreadable,  // the top file cannot be read
    Invalid,     // a line that cannot be read, an unreadable import, an import loop
  };
  Kind kind;
  std::string message;
};

// Every setting line of `path` and the files it imports, in reading order (a later line for the
// same key overrides an earlier one when applied).
std::expected<std::vector<FileEntry>, FileError> ReadConfigFile(const std::string& path);

// `value` quoted and escaped so that ReadConfigFile gives it back unchanged.
std::string QuoteConfigValue(std::string_view value);

}  // namespace quellis::config
