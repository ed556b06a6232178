// Dialling a directory server: the client TLS context, the TCP connect and the TLS handshake.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "ldapclient/conn.hpp"
#include "ldapclient/conn_impl.hpp"
#include "ldapclient/tls_policy.hpp"
#include "namelookup/lookup.hpp"

namespace quellis::ldapclient {

using internal::Clock;
using internal::Errno;
using internal::MillisUntil;
using internal::PollFor;
using internal::SSLErrorText;

namespace {

bool IsIPAddress(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

std::expected<std::shared_ptr<SSL_CTX>, std::string> NewClientContext(
    const std::vector<std::string>& rootsPem) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected("tls: cannot create a client context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!ApplyTLSPolicy(ctx.get())) {
    ERR_clear_error();
    return std::unexpected("tls: cannot restrict the key exchange groups and signature schemes");
  }
  // The context's own store starts empty: only the roots given here are trusted.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (const auto& pem : rootsPem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
      ++count;
    }
    ERR_clear_error();
    if (count == 0) return std::unexpected("tls: no certificate found in PEM data");
  }
  return ctx;
}

namespace {

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The lookup runs on the bounded lookup threads of the dials, so that a resolver that never
// answers holds a dial no longer than its deadline, and only a few threads in all.
std::expected<std::vector<std::vector<uint8_t>>, std::string> SharedLookup(const std::string& host,
                                                                           const std::string& port,
                                                                           Clock::time_point deadline,
                                                                           const DialResolver& resolver) {
  return namelookup::DialLookup(host, port, deadline, resolver ? resolver : namelookup::SystemResolve);
}

// A port is 1 to 65535 written in decimal: anything else would reach another port (or a service name's).
bool ValidPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Connects a non-blocking TCP socket to one of the addresses of host:port before the deadline; the
// lookup of the host counts against the same deadline.
std::expected<int, std::string> Connect(const std::string& network, const std::string& address,
                                        const std::string& host, const std::string& port,
                                        Clock::time_point deadline, const DialResolver& resolver) {
  const int family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  std::string prefix = "dial " + network + " " + address + ": ";
  auto found = SharedLookup(host, port, deadline, resolver);
  if (!found) return std::unexpected(prefix + found.error());

  std::string lastError = prefix + "no address found";
  for (const auto& raw : *found) {
    if (raw.size() < sizeof(sockaddr) || raw.size() > sizeof(sockaddr_storage)) continue;
    sockaddr_storage storage{};
    std::memcpy(&storage, raw.data(), raw.size());
    const auto* sa = reinterpret_cast<const sockaddr*>(&storage);
    if (family != AF_UNSPEC && sa->sa_family != family) continue;
    FdGuard s{::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) {
      lastError = prefix + "socket: " + Errno(errno);
      continue;
    }
    if (::connect(s.fd, sa, static_cast<socklen_t>(raw.size())) != 0) {
      if (errno != EINPROGRESS) {
        lastError = prefix + "connect: " + Errno(errno);
        continue;
      }
      pollfd p{s.fd, POLLOUT, 0};
      int r = PollFor(&p, 1, MillisUntil(deadline));
      if (r == 0) return std::unexpected(prefix + "i/o timeout");
      int soError = 0;
      socklen_t len = sizeof soError;
      if (r < 0 || ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
        lastError = prefix + "connect: " + Errno(r < 0 ? errno : soError ? soError : errno);
        continue;
      }
    }
    int one = 1;
    // Requests are small and latency-bound: never hold one back to coalesce it with the next.
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s.release();
  }
  return std::unexpected(lastError);
}

// Performs the client handshake on a connected non-blocking socket before the deadline.
std::optional<std::string> Handshake(SSL* ssl, int fd, Clock::time_point deadline) {
  for (;;) {
    ERR_clear_error();
    int n = SSL_connect(ssl);
    if (n == 1) return std::nullopt;
    int savedErrno = errno;
    int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      int r = PollFor(&p, 1, MillisUntil(deadline));
      if (r == 0) return "tls: handshake i/o timeout";
      if (r < 0) return "tls: " + Errno(errno);
      continue;
    }
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
    }
    return SSLErrorText(e, savedErrno);
  }
}

}  // namespace

std::expected<ConnPtr, Error> DialTLS(const std::string& network, const std::string& address,
                                      const TLSConfig& config) {
  auto fail = [](std::string text) { return std::unexpected(NewError(ErrorNetwork, std::move(text))); };
  // A directory that accepts and then says nothing holds a login for this long at most.
  auto deadline = internal::WithinScope(internal::DeadlineAfter(
      config.dialTimeout > std::chrono::nanoseconds::zero() ? config.dialTimeout : DefaultTimeout));

  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return fail("dial " + network + " " + address + ": unknown network " + network);
  }
  std::string host, port;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find("]:");
    if (close == std::string::npos) return fail("address " + address + ": missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail("address " + address + ": missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos)
      return fail("address " + address + ": too many colons in address");
  }
  if (!ValidPort(port)) return fail("dial " + network + " " + address + ": invalid port \"" + port + "\"");
  if (!config.ctx) return fail("tls: no client context");

  auto fd = Connect(network, address, host, port, deadline, config.resolver);
  if (!fd) return fail(fd.error());
  FdGuard sock{*fd};

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(config.ctx.get()), SSL_free);
  if (!ssl) return fail("tls: cannot create a connection");
  // Whatever the shared context says, a directory connection speaks TLS 1.2, checks its peer and keeps to
  // the service's key exchange groups and signature schemes.
  SSL_set_min_proto_version(ssl.get(), TLS1_2_VERSION);
  SSL_set_max_proto_version(ssl.get(), TLS1_2_VERSION);
  SSL_set_options(ssl.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, nullptr);
  if (!ApplyTLSPolicy(ssl.get()))
    return fail("tls: cannot restrict the key exchange groups and signature schemes");
  // Take whatever the socket holds in one read, not a record header and then its body.
  SSL_set_read_ahead(ssl.get(), 1);
  std::string name = config.serverName.empty() ? host : config.serverName;
  // An empty name would switch the name check off.
  if (name.empty()) return fail("tls: no server name to verify the certificate against");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (IsIPAddress(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
      return fail("tls: invalid IP address " + name);
  } else {
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
      return fail("tls: invalid server name " + name);
    }
  }
  if (SSL_set_fd(ssl.get(), sock.fd) != 1) return fail("tls: cannot attach the socket");
  if (auto err = Handshake(ssl.get(), sock.fd, deadline)) return fail(*err);
  // From here TLS reads and writes memory, and the connection moves the bytes between it and the socket
  // outside its TLS lock (see conn_impl.hpp). The socket BIO goes; the socket stays open.
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    return fail("tls: cannot create the connection's buffers");
  }
  // An empty buffer means "wait for more", not the end of the stream.
  BIO_set_mem_eof_return(rbio, -1);
  BIO_set_mem_eof_return(wbio, -1);
  SSL_set_bio(ssl.get(), rbio, wbio);

  auto conn = std::make_shared<internal::TLSConn>(sock.release(), ssl.release(), config.requestTimeout,
                                                  config.maxMessage, config.searchLimits);
  conn->Start();
  return conn;
}

}  // namespace quellis::ldapclient
