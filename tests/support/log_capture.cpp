/*
 * Redirects the application log for a test, either to its file, which is read again at each query,
 * or to a list of lines in memory. Both classes reset the one process-wide logger when made and
 * when destroyed, so two captures alive at once would undo each other.
 */
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "config/settings.hpp"
#include "logger/logger.hpp"

namespace quellis::testsupport {

LogCapture::LogCapture() {
  if (::getenv("QUELLIS_ROOT") == nullptr) ownRoot_ = std::make_unique<PrivateRoot>();
  logger::ResetForTest();
  config::Set(config::Id::LogLevel, "info");
  auto setup = logger::SetupLogging();
  EXPECT_TRUE(setup.has_value()) << (setup ? "" : setup.error());
  file_ = config::LogFile();
}

LogCapture::~LogCapture() {
  // The reset comes before the members are destroyed, so a private root still exists at this
  // point.
  logger::ResetForTest();
  config::Set(config::Id::LogLevel, "");
}

std::vector<nlohmann::json> LogCapture::Records() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line)) {
    // A line that is not valid JSON throws here.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<nlohmann::json> LogCapture::WithMessage(std::string_view msg) const {
  std::vector<nlohmann::json> out;
  for (auto& r : Records()) {
    if (r.value("msg", "") == msg) out.push_back(r);
  }
  return out;
}

std::string LogCapture::Text() const { return ReadFile(file_); }

StderrCapture::StderrCapture() {
  logger::ResetForTest();
  // The hook captures this, so the destructor's reset has to come before lines_ and mu_ are gone.
  logger::SetStderrForTest([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

StderrCapture::~StderrCapture() { logger::ResetForTest(); }

std::vector<std::string> StderrCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string StderrCapture::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

void StderrCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace quellis::testsupport
