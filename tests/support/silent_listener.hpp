#pragma once
// A peer that accepts and then never speaks: a TCP listener on 127.0.0.1 whose connections the kernel
// completes in its listen queue and nobody ever reads or answers.
#include <cstdint>
#include <string>

namespace quellis::testsupport {

// A listening TCP socket on 127.0.0.1 at a free port (written to `port`); -1 when none could be made.
int ListenOnLoopback(int backlog, uint16_t& port);

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // "127.0.0.1:<port>"; empty when no listener could be made.
  const std::string& Address() const { return address_; }
  // Stops listening (connections still queued are reset by the kernel).
  void Close();

 private:
  int fd_ = -1;
  std::string address_;
};

}  // namespace quellis::testsupport
