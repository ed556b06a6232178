#pragma once
// Helpers for the http module's tests: test certificates made with the openssl tool (in a shared
// TempDir), and a small blocking TLS client for byte-exact HTTP/1.1 talk.
// Everything talks to 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "http/server.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace quellis::http::testing {

// Like every program of the project, the tests ignore SIGPIPE: a client writing to a connection the
// server has just closed gets an error, not a signal.
inline const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

using testsupport::CommandResult;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::ShellQuote;
using testsupport::TempDir;

struct CertPair {
  std::string chainPem;
  std::string keyPem;
};

// A self-signed certificate for localhost/127.0.0.1 with a fresh key: "rsa" or "ecdsa" (P-256).
// Files <name>.crt and <name>.key stay in `dir`.
inline CertPair MakeCert(const TempDir& dir, const std::string& name, const std::string& kind) {
  std::string keyOpt = kind == "rsa" ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
  std::string cmd = "openssl req -x509 " + keyOpt + " -nodes -days 2 -subj /CN=localhost" +
                    " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + (dir / (name + ".key")) +
                    " -out " + (dir / (name + ".crt"));
  CommandResult r = RunCommand(cmd);
  if (r.status != 0) return {};
  return CertPair{ReadFile(dir / (name + ".crt")), ReadFile(dir / (name + ".key"))};
}

// A one-shot gate a handler waits on (for at most 20 s, so a failing test cannot hang).
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls `condition` until it holds or 20 s passed.
inline bool Eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A blocking TLS 1.2 client on 127.0.0.1 (reads time out after 10 s).
class TlsClient {
 public:
  // `from`: the loopback address the connection comes from (another client to the server).
  static std::unique_ptr<TlsClient> Connect(std::uint16_t port, const std::string& alpn = "http/1.1",
                                            const char* from = nullptr) {
    auto c = std::unique_ptr<TlsClient>(new TlsClient());
    c->fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(c->fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return nullptr;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
    timeval tv{10, 0};
    ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(c->ctx_, TLS1_2_VERSION);
    std::string wire(1, static_cast<char>(alpn.size()));
    wire += alpn;
    SSL_CTX_set_alpn_protos(c->ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    c->ssl_ = SSL_new(c->ctx_);
    SSL_set_fd(c->ssl_, c->fd_);
    if (SSL_connect(c->ssl_) != 1) return nullptr;
    return c;
  }
  ~TlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool Write(std::string_view data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }
  // Reads until `needle` appears in the received bytes (kept in Buffered()); false on end or timeout.
  bool ReadUntil(std::string_view needle) {
    while (buffer_.find(needle) == std::string::npos) {
      if (!ReadMore()) return false;
    }
    return true;
  }
  // Reads until the peer closes; true when it did (false on a time-out).
  bool ReadToEnd() {
    while (ReadMore()) {
    }
    return eof_;
  }
  bool ReadAtLeast(std::size_t bytes) {
    while (buffer_.size() < bytes) {
      if (!ReadMore()) return false;
    }
    return true;
  }
  std::string& Buffered() { return buffer_; }
  // Closes cleanly (close_notify, then FIN), as a client that stops waiting does.
  void Close() {
    SSL_shutdown(ssl_);
    ::close(fd_);
    fd_ = -1;
  }
  // Closes with a TCP reset, as a crashed or killed client would.
  void Abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  TlsClient() = default;
  bool ReadMore() {
    char buf[16384];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) {
      int err = SSL_get_error(ssl_, n);
      eof_ = err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0) || err == SSL_ERROR_SSL;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  bool eof_ = false;
};

// One HTTP/1.1 answer parsed from the front of `buffer` (Content-Length or chunked body); the bytes
// used are removed. nullopt when the buffer does not hold a whole answer.
struct ParsedResponse {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
};
inline std::optional<ParsedResponse> TakeResponse(std::string& buffer) {
  std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  ParsedResponse r;
  r.head = buffer.substr(0, end + 2);
  r.status = std::atoi(r.head.c_str() + 9);
  std::size_t pos = end + 4;
  std::string lower = r.head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    while (true) {
      std::size_t lineEnd = buffer.find("\r\n", pos);
      if (lineEnd == std::string::npos) return std::nullopt;
      std::size_t size = std::stoul(buffer.substr(pos, lineEnd - pos), nullptr, 16);
      if (buffer.size() < lineEnd + 2 + size + 2) return std::nullopt;
      r.body.append(buffer, lineEnd + 2, size);
      pos = lineEnd + 2 + size + 2;
      if (size == 0) break;
    }
  } else if (auto cl = lower.find("content-length: "); cl != std::string::npos) {
    std::size_t size = std::stoul(lower.substr(cl + 16));
    if (buffer.size() < pos + size) return std::nullopt;
    r.body = buffer.substr(pos, size);
    pos += size;
  }
  buffer.erase(0, pos);
  return r;
}

// The HTTP/2 test client script. CTest gives the source tree in QUELLIS_SOURCE_DIR; without it the
// path comes from this file's own name, which a compiler cache may have made relative to the build
// directory.
inline std::string H2ClientScript() {
  if (const char* src = std::getenv("QUELLIS_SOURCE_DIR"); src != nullptr && *src != '\0') {
    return (std::filesystem::path(src) / "src" / "http" / "testdata" / "h2client.py").string();
  }
  return (std::filesystem::path(__FILE__).parent_path() / "testdata" / "h2client.py").string();
}

// A server on 127.0.0.1 with a free port, stopped at the end of the test.
struct RunningServer {
  RunningServer(const CertPair& cert, Handler handler, ServerOptions options = {}) {
    auto tls = TlsContext::Create(cert.chainPem, cert.keyPem);
    if (!tls) return;
    server = std::make_unique<Server>(*tls, std::move(handler), std::move(options));
    if (!server->Listen("127.0.0.1:0") || !server->Start()) {
      server.reset();
      return;
    }
    port = server->Port();
  }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }
  std::string Connect() const { return "127.0.0.1:" + std::to_string(port); }

  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
};

// Reads until one whole HTTP/1.1 answer arrived and takes it from the client's buffer.
inline std::optional<ParsedResponse> NextResponse(TlsClient& c) {
  while (true) {
    if (auto r = TakeResponse(c.Buffered())) return r;
    if (!c.ReadAtLeast(c.Buffered().size() + 1)) return std::nullopt;
  }
}

}  // namespace quellis::http::testing
