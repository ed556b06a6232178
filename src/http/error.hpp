#pragma once
// The error value of the HTTPS server module: a message meant for a log record.
#include <string>

namespace quellis::http {

struct Error {
  std::string message;
};

}  // namespace quellis::http
