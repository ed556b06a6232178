/*
 * Opens a listening socket on the loopback interface and holds it without calling accept, so that
 * clients connect and then wait in vain.
 */
#include "support/silent_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quellis::testsupport {

int ListenOnLoopback(int backlog, uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port stays 0, which lets the kernel pick a free one; getsockname then reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

SilentListener::SilentListener() {
  uint16_t port = 0;
  fd_ = ListenOnLoopback(8, port);
  if (fd_ >= 0) address_ = "127.0.0.1:" + std::to_string(port);
}

SilentListener::~SilentListener() { Close(); }

void SilentListener::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as closed, so the destructor does nothing after an explicit Close.
  fd_ = -1;
}

}  // namespace quellis::testsupport
