#pragma once
// Captures of the application log for tests.
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"

namespace quellis::testsupport {

// The application log's records while it lives: the log is pointed at a JSON-lines file (level info)
// under QUELLIS_ROOT (a private one when the variable is not set yet). At the end the log goes back to
// its state of process start.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record written so far.
  std::vector<nlohmann::json> Records() const;
  // The records with this message.
  std::vector<nlohmann::json> WithMessage(std::string_view msg) const;
  // The file's text.
  std::string Text() const;

 private:
  std::unique_ptr<PrivateRoot> ownRoot_;
  std::string file_;
};

// The lines the log writes to standard error (where it writes until it is pointed at its file), while
// it lives. At the end the log goes back to its state of process start.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::vector<std::string> Lines() const;
  // Every line, one after the other.
  std::string Text() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quellis::testsupport
