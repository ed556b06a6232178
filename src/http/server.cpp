#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/connection.hpp"
#include "http/tls_impl.hpp"
#include "memtrim/memtrim.hpp"
#include "text/text.hpp"

namespace quellis::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::Connection;
using detail::ServerCore;

namespace {

unsigned HardwareThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string out = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  out.push_back(':');
  out.append(std::to_string(ep.port()));
  return out;
}

// The accept errors after which accepting goes on: the process or the system is out of a
// resource for a moment, or one peer gave up during the handshake.
bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted || ec.value() == ENFILE ||
         ec == asio::error::connection_reset || ec.value() == EPROTO || ec.value() == EPERM;
}

unsigned IoThreadsOf(const ServerOptions& o) { return o.ioThreads != 0 ? o.ioThreads : HardwareThreads(); }

std::size_t PreSessionPerClientOf(const ServerOptions& o, std::size_t preSessionWorkers) {
  return o.preSessionPerClient != 0 ? o.preSessionPerClient : std::max<std::size_t>(1, preSessionWorkers / 8);
}

// The pool's threads lead the lanes too: one per lane on top of the handler threads.
detail::PoolLimits PoolLimitsOf(const ServerOptions& o) {
  detail::PoolLimits l;
  const std::size_t handlers = o.workerThreads != 0 ? o.workerThreads : std::max(16u, 4 * HardwareThreads());
  const std::size_t maxHandlers =
      o.maxWorkerThreads != 0 ? std::max<std::size_t>(o.maxWorkerThreads, handlers) : 8 * handlers;
  l.base = IoThreadsOf(o) + handlers;
  l.max = IoThreadsOf(o) + maxHandlers;
  l.preSession = o.preSessionWorkers != 0 ? std::min<std::size_t>(o.preSessionWorkers, maxHandlers)
                                          : std::max<std::size_t>(1, maxHandlers / 4);
  // A client's share bounds its running pre-session handlers too, not only its places: requests
  // that share one place (one token's first uses) wait for their turn without a thread.
  l.preSessionPerClient = PreSessionPerClientOf(o, l.preSession);
  return l;
}

// Half of the descriptors the process may open: the rest stays for directory connections, log files
// and the listener.
std::size_t DefaultMaxConnections() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return std::max<std::size_t>(16, static_cast<std::size_t>(rl.rlim_cur) / 2);
}

// Who a peer is for its shares (see ClientKey), from the address's bytes (a zone is no part of them).
detail::ClientKey ClientKeyOf(const asio::ip::address& a) {
  return a.is_v4() ? detail::ClientKeyOfV4(a.to_v4().to_bytes())
                   : detail::ClientKeyOfV6(a.to_v6().to_bytes());
}

detail::ConnectionLimits ConnectionLimitsOf(const ServerOptions& o) {
  detail::ConnectionLimits l;
  l.preSessionPerClient = PoolLimitsOf(o).preSessionPerClient;
  l.sessionTasks = o.sessionTasks;
  l.sessionTasksPerClient = o.sessionTasksPerClient;
  l.sessionBodyTotal = o.sessionBodyTotal;
  l.preSessionBodyTotal = o.preSessionBodyTotal != 0 ? o.preSessionBodyTotal : std::size_t{8} << 20;
  l.refusalReportInterval = o.refusalReportInterval;
  l.handshakeTimeout = o.handshakeTimeout;
  l.headerTimeout = o.headerTimeout;
  l.bodyTimeout = o.bodyTimeout;
  l.idleTimeout = o.idleTimeout;
  l.maxConnections = o.maxConnections != 0 ? o.maxConnections : DefaultMaxConnections();
  l.h2MaxHeaderListSize = o.h2MaxHeaderListSize;
  l.h2ResetBurst = o.h2ResetBurst;
  l.h2ResetRate = o.h2ResetRate;
  return l;
}

// Connections that must have closed since the peak before memory is given back to the system.
constexpr std::size_t kTrimAfterClosed = 256;

// How often the deadlines are looked at: a quarter of the shortest time-out, between 10 ms and 1 s.
std::chrono::milliseconds SweepPeriod(const ServerOptions& o) {
  std::chrono::milliseconds shortest(1000 * 4);
  for (auto t : {o.handshakeTimeout, o.headerTimeout, o.bodyTimeout, o.idleTimeout}) {
    if (t > t.zero()) shortest = std::min(shortest, t);
  }
  return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

}  // namespace

struct Server::Impl {
  Impl(const TlsContext& tls, Handler handler, ServerOptions options)
      : core(PoolLimitsOf(options), ConnectionLimitsOf(options), IoThreadsOf(options)),
        sweepPeriod(SweepPeriod(options)) {
    core.handler = std::move(handler);
    core.bodyLimit = std::move(options.bodyLimit);
    core.classify = std::move(options.classify);
    core.errorLog = std::move(options.errorLog);
    core.tlsKeepAlive = tls.Internal();
    core.ssl = &tls.Internal()->context;
    for (auto& lane : core.lanes) guards.emplace_back(lane->Io().get_executor());
    acceptor.emplace(core.lanes.front()->Io());
    retryTimer.emplace(core.lanes.front()->Io());
    sweepTimer.emplace(core.lanes.front()->Io());
  }

  // Connections whose deadline passed act on it in their own strand.
  void Sweep() {
    sweepTimer->expires_after(sweepPeriod);
    sweepTimer->async_wait([this](const boost::system::error_code& ec) {
      if (ec || core.stopping.load()) return;
      auto now = std::chrono::steady_clock::now();
      std::vector<std::shared_ptr<Connection>> due;
      {
        std::lock_guard lock(core.mu);
        for (auto& [ptr, weak] : core.connections) {
          if (ptr->DeadlinePassed(now)) {
            if (auto c = weak.lock()) due.push_back(std::move(c));
          }
        }
      }
      for (auto& c : due) c->PostCheckDeadline();
      core.FlushRefusals(now);
      GiveBackAfterBurst();
      Sweep();
    });
  }

  // Once many of the connections open at the peak have closed, the memory they held goes back to the
  // system: freed memory scattered among live blocks stays with the process otherwise, and a burst
  // of thousands of connections would leave the service at its peak size for good. The trim itself
  // holds the allocator for a while: it runs later, once quiet, at most every so often (memtrim).
  void GiveBackAfterBurst() {
    {
      std::lock_guard lock(core.mu);
      const std::size_t open = core.connections.size();
      if (core.connectionPeak < open + kTrimAfterClosed) return;
      core.connectionPeak = open;
    }
    memtrim::Hint();
  }

  void Accept() {
    detail::Lane& target = *core.lanes[nextLane++ % core.lanes.size()];
    acceptor->async_accept(target.Io(),
                           [this, &target](const boost::system::error_code& ec, detail::TcpSocket socket) {
                             OnAcceptDone(target, ec, std::move(socket));
                           });
  }

  void OnAcceptDone(detail::Lane& lane, const boost::system::error_code& ec, detail::TcpSocket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || core.stopping.load()) return;
      if (IsTemporaryAcceptError(ec)) {
        core.Log("http: accept error: " + ec.message() + "; retrying");
        retryTimer->expires_after(std::chrono::milliseconds(100));
        retryTimer->async_wait([this](const boost::system::error_code& e) {
          if (!e && !core.stopping.load()) Accept();
        });
        return;
      }
      EndServing(Error{"accept: " + ec.message()});
      return;
    }
    OnAccepted(lane, std::move(socket));
    Accept();
  }

  void OnAccepted(detail::Lane& lane, detail::TcpSocket socket) {
    boost::system::error_code ec;
    if (core.connectionCount.load(std::memory_order_relaxed) >= core.limits.maxConnections) {
      // Full: this one is closed at once, and the open ones go on undisturbed.
      socket.close(ec);
      return;
    }
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;  // already gone
    socket.set_option(tcp::no_delay(true), ec);
    // Keep-alive probes find peers that vanished without a word, so their connections end too.
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    int idle = 15;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    auto conn = std::make_shared<Connection>(core, lane, std::move(socket), EndpointText(peer),
                                             ClientKeyOf(peer.address()));
    core.Register(conn);
    if (core.stopping.load()) {
      conn->Abort();
      return;
    }
    conn->Start();
  }

  void EndServing(std::optional<Error> error) {
    std::lock_guard lock(endMu);
    if (ended) return;
    ended = true;
    endError = std::move(error);
    endCv.notify_all();
  }

  ServerCore core;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retryTimer;
  std::optional<asio::steady_timer> sweepTimer;
  std::chrono::milliseconds sweepPeriod;
  std::size_t nextLane = 0;
  std::uint16_t port = 0;
  bool listening = false;
  bool started = false;
  bool stopped = false;
  std::mutex stopMu;

  std::mutex endMu;
  std::condition_variable endCv;
  bool ended = false;
  std::optional<Error> endError;
};

Server::Server(const TlsContext& tls, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(tls, std::move(handler), std::move(options))) {}

Server::~Server() { Stop(std::chrono::milliseconds(0)); }

std::expected<void, Error> Server::Listen(std::string_view address) {
  auto fail = [&](const std::string& what) {
    return std::unexpected(Error{"listen tcp " + std::string(address) + ": " + what});
  };
  if (impl_->listening) return fail("already listening");
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [ptr, pec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || pec != std::errc() || ptr != portText.data() + portText.size() || port > 65535) {
    return fail("invalid port");
  }

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(impl_->core.lanes.front()->Io());
    auto results = resolver.resolve(std::string(host), std::string(portText),
                                    tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || results.empty())
      return fail("lookup " + std::string(host) + ": " + (ec ? ec.message() : "no address"));
    endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
  }

  tcp::acceptor& acc = *impl_->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this host: every IPv4 address instead.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    ec.clear();
    acc.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket: " + ec.message());
  if (host.empty() && endpoint.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(endpoint, ec);
  if (ec) {
    acc.close();
    return fail("bind: " + ec.message());
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return fail("listen: " + ec.message());
  }
  impl_->port = acc.local_endpoint(ec).port();
  impl_->listening = true;
  return {};
}

std::expected<void, Error> Server::ListenFd(int fd) {
  if (impl_->listening) return std::unexpected(Error{"listen: already listening"});
  if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
    return std::unexpected(
        Error{"listen: descriptor " + std::to_string(fd) + " is not a listening TCP socket"});
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(Error{text::ErrnoText("listen: getsockname")});
  }
  boost::system::error_code ec;
  impl_->acceptor->assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return std::unexpected(Error{"listen: " + ec.message()});
  impl_->port = impl_->acceptor->local_endpoint(ec).port();
  impl_->listening = true;
  return {};
}

std::uint16_t Server::Port() const noexcept { return impl_->port; }

std::expected<void, Error> Server::Start() {
  if (!impl_->listening) return std::unexpected(Error{"http: Start before Listen"});
  if (impl_->started) return std::unexpected(Error{"http: already started"});
  impl_->started = true;
  asio::post(impl_->acceptor->get_executor(), [impl = impl_.get()] {
    impl->Accept();
    impl->Sweep();
  });
  std::vector<detail::Lane*> lanes;
  for (auto& lane : impl_->core.lanes) lanes.push_back(lane.get());
  impl_->core.watch.Start(lanes);
  for (auto* lane : lanes) lane->Start();
  return {};
}

std::expected<void, Error> Server::Wait() {
  std::unique_lock lock(impl_->endMu);
  impl_->endCv.wait(lock, [&] { return impl_->ended; });
  if (impl_->endError) return std::unexpected(*impl_->endError);
  return {};
}

void Server::Stop(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  std::lock_guard stopLock(s.stopMu);
  if (s.stopped) return;
  s.stopped = true;
  s.core.stopping.store(true);
  if (!s.started) {
    boost::system::error_code ignored;
    s.acceptor->close(ignored);
    s.core.pool.Join();
    s.EndServing(std::nullopt);
    return;
  }
  asio::post(s.acceptor->get_executor(), [&s] {
    boost::system::error_code ignored;
    s.acceptor->close(ignored);
    s.retryTimer->cancel();
    s.sweepTimer->cancel();
  });

  auto each = [&](auto&& fn) {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(s.core.mu);
      for (auto& [ptr, weak] : s.core.connections) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) fn(*c);
  };
  each([](Connection& c) { c.Shutdown(); });
  {
    std::unique_lock lock(s.core.mu);
    s.core.cv.wait_for(lock, grace, [&] { return s.core.connections.empty(); });
  }
  each([](Connection& c) { c.Abort(); });
  {
    std::unique_lock lock(s.core.mu);
    s.core.cv.wait(lock, [&] { return s.core.connections.empty(); });
  }
  // Handlers still running finish; their answers find their connections closed. The lanes' leaders
  // leave once the contexts stop, and handlers still queued there are dropped with them.
  s.guards.clear();
  for (auto& lane : s.core.lanes) lane->Io().stop();
  s.core.pool.Join();
  s.core.watch.Stop();
  s.EndServing(std::nullopt);
}

std::size_t Server::ConnectionCount() const noexcept { return impl_->core.connectionCount.load(); }

void Server::FlushRefusalsForTest(std::chrono::steady_clock::time_point now) {
  impl_->core.FlushRefusals(now);
}

std::size_t Server::WorkerThreadCount() const {
  std::size_t all = impl_->core.pool.Threads();
  std::size_t lanes = impl_->core.lanes.size();
  return all > lanes ? all - lanes : 0;
}

std::optional<int> TakeListenFd() {
  int n = sd_listen_fds(1);
  if (n != 1) return std::nullopt;
  int fd = SD_LISTEN_FDS_START;
  if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) return std::nullopt;
  return fd;
}

}  // namespace quellis::http
