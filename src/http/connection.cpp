#include "http/connection.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>

namespace quellis::http::detail {

namespace {
// How long a closing connection waits for its peer before the socket is closed regardless.
constexpr auto kLinger = std::chrono::seconds(1);
// A write buffer bigger than this is given back after use rather than kept for the next answer.
constexpr std::size_t kKeepWriteBuffer = 256 * 1024;
// Most bytes written at once (see Connection::WriteAtOnce), and at most this share of the socket's
// send buffer: well inside an empty buffer, so the write cannot wait for the peer.
constexpr std::size_t kWriteAtOnce = 16 * 1024;
constexpr std::size_t kWriteAtOnceShare = 4;
// What a closing connection reads at a time of what its peer still sends (and throws away).
constexpr std::size_t kDrainBuffer = 4096;
}  // namespace

// What a refusal record calls the requests refused.
constexpr std::string_view kPreSessionRequests = "pre-session requests";
constexpr std::string_view kSessionRequests = "requests with a session";

// ---------------------------------------------------------------------------------------------
// ClientKey

std::string ClientKey::Text() const {
  char text[INET6_ADDRSTRLEN];
  const bool v4 = std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                  bytes[10] == 0xFF && bytes[11] == 0xFF;
  if (v4) return ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text) ? text : "?";
  return ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text) ? std::string(text) + "/64" : "?";
}

std::size_t ClientKeyHash::operator()(const ClientKey& k) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, k.bytes.data(), 8);
  std::memcpy(&b, k.bytes.data() + 8, 8);
  return std::hash<std::uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
}

ClientKey ClientKeyOfV4(const std::array<std::uint8_t, 4>& v4) {
  ClientKey key;
  key.bytes[10] = key.bytes[11] = 0xFF;
  std::memcpy(key.bytes.data() + 12, v4.data(), 4);
  return key;
}

ClientKey ClientKeyOfV6(const std::array<std::uint8_t, 16>& v6) {
  ClientKey key;
  const bool mapped = std::all_of(v6.begin(), v6.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      v6[10] == 0xFF && v6[11] == 0xFF;
  // An IPv4-mapped address is its IPv4 address whole; any other IPv6 address its /64 network.
  std::memcpy(key.bytes.data(), v6.data(), mapped ? 16 : 8);
  return key;
}

std::optional<ClientKey> ClientKeyOfHost(std::string_view host) {
  // A zone ("fe80::1%eth0") names the interface, not the address: the address is the part before it.
  if (auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  const std::string text(host);
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return ClientKeyOfV4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return std::nullopt;
  return ClientKeyOfV6(v6);
}

// ---------------------------------------------------------------------------------------------
// ServerCore

void ServerCore::Log(std::string_view text) const {
  if (errorLog) {
    errorLog(text);
  } else {
    std::cerr << text << '\n';
  }
}

std::uint64_t ServerCore::BodyLimitFor(const Request& request) const {
  return bodyLimit ? bodyLimit(request) : kDefaultBodyLimit;
}

void ServerCore::Register(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  connections.emplace(c.get(), c);
  connectionCount.fetch_add(1);
  connectionPeak = std::max(connectionPeak, connections.size());
}

void ServerCore::Unregister(Connection* c) {
  std::lock_guard lock(mu);
  if (connections.erase(c) != 0) connectionCount.fetch_sub(1);
  cv.notify_all();
}

namespace {
// Gives back places and body bytes that `key` holds in `map`; an entry that holds nothing goes.
template <class Map, class Key>
void GiveBack(Map& map, const Key& key, std::size_t places, std::size_t bytes) {
  auto it = map.find(key);
  if (it == map.end()) return;
  it->second.places -= places;
  it->second.bodyBytes -= bytes;
  if (it->second.Empty()) map.erase(it);
}
}  // namespace

void ServerCore::Admit(Exchange& ex) const {
  Admission admission = classify ? classify(ex.request) : Admission{};
  ex.preSession = admission.work == WorkClass::PreSession;
  ex.preSessionKey = ex.preSession ? std::move(admission.sharedKey) : std::string();
  ex.sessionKey = ex.preSession ? std::string() : std::move(admission.session);
  ex.bodyLimit = BodyLimitFor(ex.request);
  ex.headerAt = std::chrono::steady_clock::now();
}

bool ServerCore::TakePreSessionSlot(const ClientKey& client, const std::string& key) {
  std::lock_guard lock(clientsMu_);
  if (!key.empty()) {
    if (auto place = sharedPlaces_.find({client, key}); place != sharedPlaces_.end()) {
      if (place->second >= kSharedPlaceRequests) return false;
      ++place->second;
      return true;
    }
  }
  Held& held = preSessionByClient_[client];
  if (held.places >= limits.preSessionPerClient) {
    if (held.Empty()) preSessionByClient_.erase(client);
    return false;
  }
  ++held.places;
  if (!key.empty()) sharedPlaces_.emplace(SharedPlace{client, key}, 1);
  return true;
}

void ServerCore::ReleasePreSessionSlot(const ClientKey& client, const std::string& key) {
  std::lock_guard lock(clientsMu_);
  if (!key.empty()) {
    auto place = sharedPlaces_.find({client, key});
    if (place != sharedPlaces_.end() && --place->second != 0) return;
    if (place != sharedPlaces_.end()) sharedPlaces_.erase(place);
  }
  GiveBack(preSessionByClient_, client, 1, 0);
}

bool ServerCore::TakeSessionPlace(const ClientKey& client, const std::string& session) {
  std::lock_guard lock(clientsMu_);
  Held& byClient = sessionByClient_[client];
  Held* bySession = session.empty() ? nullptr : &sessionBySession_[session];
  const bool clientFull =
      limits.sessionTasksPerClient != 0 && byClient.places >= limits.sessionTasksPerClient;
  const bool sessionFull =
      bySession != nullptr && limits.sessionTasks != 0 && bySession->places >= limits.sessionTasks;
  if (clientFull || sessionFull) {
    if (byClient.Empty()) sessionByClient_.erase(client);
    if (bySession != nullptr && bySession->Empty()) sessionBySession_.erase(session);
    return false;
  }
  ++byClient.places;
  if (bySession != nullptr) ++bySession->places;
  return true;
}

void ServerCore::ReleaseSessionPlace(const ClientKey& client, const std::string& session) {
  std::lock_guard lock(clientsMu_);
  GiveBack(sessionByClient_, client, 1, 0);
  if (!session.empty()) GiveBack(sessionBySession_, session, 1, 0);
}

std::optional<std::string> ServerCore::ChargePreSessionBody(const ClientKey& client, std::size_t held,
                                                            std::size_t bytes, std::uint64_t limit) {
  const std::size_t total = limits.preSessionBodyTotal;
  // One client holds a small part of the total, at least one body; a body beyond the small ones
  // leaves a reserve to them, so that logins still come in while large bodies fill the rest.
  const std::size_t clientPart = static_cast<std::size_t>(std::max<std::uint64_t>(total / 256, limit));
  const std::size_t room = held + bytes > kSmallBody ? total - total / 8 : total;
  std::lock_guard lock(clientsMu_);
  if (bytes > room || preSessionBodyBytes_ > room - bytes) {
    return "the pre-session request bodies of all clients at their most";
  }
  Held& c = preSessionByClient_[client];
  if (bytes > clientPart || c.bodyBytes > clientPart - bytes) {
    if (c.Empty()) preSessionByClient_.erase(client);
    return "its part of the pre-session request bodies in use";
  }
  c.bodyBytes += bytes;
  preSessionBodyBytes_ += bytes;
  return std::nullopt;
}

void ServerCore::RefundPreSessionBody(const ClientKey& client, std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(clientsMu_);
  preSessionBodyBytes_ -= bytes;
  GiveBack(preSessionByClient_, client, 0, bytes);
}

std::optional<std::string> ServerCore::ChargeSessionBody(const ClientKey& client, const std::string& session,
                                                         std::size_t bytes, std::uint64_t limit) {
  // Without a bound the bytes are still counted, so that what is given back matches.
  const std::size_t most =
      limits.sessionBodyTotal == 0
          ? std::numeric_limits<std::size_t>::max()
          : static_cast<std::size_t>(std::max<std::uint64_t>(limits.sessionBodyTotal, limit));
  auto full = [&](const Held& h) { return bytes > most || h.bodyBytes > most - bytes; };
  std::lock_guard lock(clientsMu_);
  // Both are held by the request's place, so neither entry is new here.
  Held& byClient = sessionByClient_[client];
  if (full(byClient)) return "the request bodies of its sessions at their most";
  if (!session.empty()) {
    Held& bySession = sessionBySession_[session];
    if (full(bySession)) return "the request bodies of one session at their most";
    bySession.bodyBytes += bytes;
  }
  byClient.bodyBytes += bytes;
  return std::nullopt;
}

void ServerCore::RefundSessionBody(const ClientKey& client, const std::string& session, std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(clientsMu_);
  GiveBack(sessionByClient_, client, 0, bytes);
  if (!session.empty()) GiveBack(sessionBySession_, session, 0, bytes);
}

void ServerCore::ReportRefusal(const ClientKey& client, std::string_view what, std::string_view reason,
                               std::chrono::steady_clock::time_point now) {
  const std::size_t n = refusals_.Note(client.Text(), now);
  if (n == 0) return;
  std::string line =
      "http: " + std::string(what) + " of " + client.Text() + " refused (" + std::string(reason) + "): 503";
  if (n > 1) line += " for " + std::to_string(n) + " since the last record";
  Log(line);
}

void ServerCore::FlushRefusals(std::chrono::steady_clock::time_point now) {
  for (const auto& [client, more] : refusals_.Due(now)) {
    Log("http: requests of " + client + " refused: 503 for " + std::to_string(more) +
        " more since the last record");
  }
}

// ---------------------------------------------------------------------------------------------
// Exchange

Exchange::Exchange(std::shared_ptr<Connection> connection) : conn(std::move(connection)) {
  response.AttachSink(this);
  request.Header().Reserve(12);
  response.Header().Reserve(6);
}

Exchange::~Exchange() {
  // A request dropped before its handler ran (its stream or connection ended) gives back its place.
  if (slotHeld || bodyCharged != 0) conn->EndAdmission(*this);
}

Exchange::Progress Exchange::Take() {
  std::lock_guard lock(mu_);
  for (std::string& piece : queued_) pieces.push_back(std::move(piece));
  queued_.clear();
  return Progress{committed_, finished_, failed_};
}

void Exchange::Release(std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mu_);
  queuedBytes_ = bytes > queuedBytes_ ? 0 : queuedBytes_ - bytes;
  cv_.notify_all();
}

void Exchange::MarkGone() {
  std::lock_guard lock(mu_);
  gone_ = true;
  queued_.clear();
  queuedBytes_ = 0;
  cv_.notify_all();
}

void Exchange::ClearWake() {
  std::lock_guard lock(mu_);
  wakePosted_ = false;
}

bool Exchange::Gone() {
  std::lock_guard lock(mu_);
  return gone_;
}

void Exchange::PostWakeLocked(std::unique_lock<std::mutex>& lock) {
  bool post = !wakePosted_;
  wakePosted_ = true;
  lock.unlock();
  if (post) conn->PostExchange(shared_from_this());
}

bool Exchange::FlushResponse(Response& r) {
  std::unique_lock lock(mu_);
  if (!committed_ && !gone_) {
    headStatus_ = r.Status();
    headHeaders_ = r.Header();
    committed_ = true;
    r.MarkCommitted();
  }
  auto room = [&] { return gone_ || queuedBytes_ < kStreamHighWater; };
  if (!room()) {
    // The lane this handler may lead must go on writing, or the room would never come.
    lock.unlock();
    blocking::WillBlock();
    lock.lock();
    cv_.wait(lock, room);
  }
  if (gone_) {
    r.Body().clear();
    return false;
  }
  if (!r.Body().empty()) {
    queuedBytes_ += r.Body().size();
    queued_.push_back(std::move(r.Body()));
    r.Body() = std::string();
  }
  PostWakeLocked(lock);
  return true;
}

void Exchange::Finish(bool failed) {
  std::unique_lock lock(mu_);
  if (failed) {
    failed_ = true;
  } else if (committed_ && !gone_ && !response.Body().empty()) {
    queuedBytes_ += response.Body().size();
    queued_.push_back(std::move(response.Body()));
  }
  finished_ = true;
  // The I/O side must always see the end, even when a wake-up is already on its way: it may have
  // taken the pieces before `finished_` was set.
  wakePosted_ = true;
  lock.unlock();
  conn->PostExchange(shared_from_this());
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(ServerCore& core, Lane& lane, TcpSocket socket, std::string peer, ClientKey client)
    : core_(core),
      lane_(lane),
      strand_(InlineOrIo(socket.get_executor())),
      stream_(std::move(socket), *core.ssl),
      peer_(std::move(peer)),
      client_(client),
      lingerTimer_(stream_.get_executor()) {}

Connection::~Connection() = default;

void Connection::Start() {
  SetDeadline(core_.limits.handshakeTimeout);
  asio::post(strand_, [self = shared_from_this()] {
    if (self->state_ != State::Handshake) return;
    self->stream_.async_handshake(
        asio::ssl::stream_base::server,
        asio::bind_executor(self->strand_,
                            [self](const boost::system::error_code& ec) { self->OnHandshake(ec); }));
  });
}

void Connection::Shutdown() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->state_ == State::Handshake) {
      self->CloseNow();
    } else if (self->state_ == State::Open) {
      self->proto_->OnShutdown();
      self->Flush();
    }
  });
}

void Connection::Abort() {
  asio::post(strand_, [self = shared_from_this()] { self->CloseNow(); });
}

void Connection::PostCheckDeadline() {
  asio::post(strand_, [self = shared_from_this()] { self->CheckDeadline(); });
}

void Connection::CheckDeadline() {
  if (!DeadlinePassed(std::chrono::steady_clock::now())) return;  // moved meanwhile
  if (state_ == State::Handshake || (state_ == State::Open && timedOut_)) {
    // A handshake that did not end, or a peer that did not take the last bytes in time.
    CloseNow();
    return;
  }
  if (state_ != State::Open) return;  // closing: the linger timer ends it
  deadline_.store((std::chrono::steady_clock::now() + kLinger).time_since_epoch().count(),
                  std::memory_order_relaxed);
  timedOut_ = true;
  proto_->OnTimeout();
  Flush();
}

void Connection::PostExchange(std::shared_ptr<Exchange> ex) {
  bool post;
  {
    std::lock_guard lock(doneMu_);
    done_.push_back(std::move(ex));
    post = !drainPosted_;
    drainPosted_ = true;
  }
  // One turn of the strand for every answer completed meanwhile, and one write for all of them. When
  // the connection is idle the turn runs right here, on the worker.
  if (post) asio::dispatch(strand_, [self = shared_from_this()] { self->DrainExchanges(); });
}

void Connection::DrainExchanges() {
  {
    std::lock_guard lock(doneMu_);
    draining_.swap(done_);
    drainPosted_ = false;
  }
  for (auto& ex : draining_) {
    ex->ClearWake();
    if (state_ != State::Open) {
      ex->MarkGone();
    } else {
      proto_->OnExchange(ex);
    }
  }
  draining_.clear();
  if (state_ != State::Open) return;
  Flush();
  Read();
}

void Connection::OnHandshake(const boost::system::error_code& ec) {
  if (state_ != State::Handshake) return;
  if (ec) {
    CloseNow();
    return;
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(stream_.native_handle(), &alpn, &alpnLen);
  bool h2 = alpnLen == 2 && alpn[0] == 'h' && alpn[1] == '2';
  proto_ = h2 ? MakeHttp2(*this) : MakeHttp1(*this);
  int sendBuffer = 0;
  socklen_t size = sizeof sendBuffer;
  if (::getsockopt(stream_.next_layer().native_handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size) == 0 &&
      sendBuffer > 0) {
    writeAtOnceLimit_ = std::min(kWriteAtOnce, static_cast<std::size_t>(sendBuffer) / kWriteAtOnceShare);
  }
  state_ = State::Open;
  proto_->Begin();
  if (core_.stopping.load()) proto_->OnShutdown();
  Flush();
  Read();
}

void Connection::Read() {
  if (state_ != State::Open || reading_ || !proto_->WantRead()) return;
  reading_ = true;
  stream_.async_read_some(
      proto_->ReadBuffer(),
      asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                               std::size_t n) { self->OnRead(ec, n); }));
}

void Connection::OnRead(const boost::system::error_code& ec, std::size_t bytes) {
  reading_ = false;
  if (state_ == State::Closing) {
    ShutdownTls();
    return;
  }
  if (state_ != State::Open) return;
  if (ec) {
    // A clean end (close_notify or a bare FIN) lets an answer in progress finish; anything else
    // means the peer is gone.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      proto_->OnEof();
      if (state_ == State::Open) Flush();
    } else {
      CloseNow();
    }
    return;
  }
  proto_->OnData(bytes);
  if (state_ != State::Open) return;
  Flush();
  Read();
}

void Connection::Flush() {
  bool wrote = false;
  while (state_ == State::Open && !writing_) {
    proto_->Produce(out_);
    if (state_ != State::Open) break;
    if (out_.empty()) {
      if (closeAfterWrites_) BeginClose();
      break;
    }
    if (!WriteAtOnce()) {
      StartWrite();
      break;
    }
    wrote = true;
    if (state_ != State::Open) break;
    proto_->OnWritten();
  }
  // As after an asynchronous write: the codec may want more input now.
  if (wrote) Read();
}

// A small answer on a socket whose earlier output the peer has all taken is written right here. On a
// worker that finished a handler this saves handing the write's end back to the I/O thread, a wake-up
// per answer; the write cannot block, since it fits many times into the empty send buffer, and TLS here
// never renegotiates, so a TLS write never waits to read. Anything else is written asynchronously.
bool Connection::WriteAtOnce() {
  std::size_t bytes = out_.size() + outBody_.size();
  if (bytes > writeAtOnceLimit_) return false;
  int unacked = 0;
  if (::ioctl(stream_.next_layer().native_handle(), SIOCOUTQ, &unacked) != 0 || unacked != 0) return false;
  boost::system::error_code ec;
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(outBody_)};
  asio::write(stream_, buffers, ec);
  out_.clear();
  std::string().swap(outBody_);
  if (ec) CloseNow();
  return true;
}

void Connection::StartWrite() {
  writing_ = true;
  writeBuf_.swap(out_);
  writeBody_.swap(outBody_);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(writeBuf_), asio::buffer(writeBody_)};
  asio::async_write(
      stream_, buffers,
      asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                               std::size_t) { self->OnWrite(ec); }));
}

void Connection::PostResume() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->state_ != State::Open) return;
    self->proto_->OnWritten();
    if (self->state_ != State::Open) return;
    self->Flush();
    self->Read();
  });
}

void Connection::OnWrite(const boost::system::error_code& ec) {
  writing_ = false;
  std::string().swap(writeBody_);
  if (writeBuf_.capacity() > kKeepWriteBuffer) {
    std::string().swap(writeBuf_);
  } else {
    writeBuf_.clear();
  }
  if (state_ != State::Open) return;
  if (ec) {
    CloseNow();
    return;
  }
  proto_->OnWritten();
  if (state_ != State::Open) return;
  Flush();
  Read();
}

bool Connection::AdmitRequest(Exchange& ex) {
  core_.Admit(ex);
  if (ex.preSession) {
    if (core_.TakePreSessionSlot(client_, ex.preSessionKey)) {
      ex.slotHeld = true;
      return true;
    }
    // This client's share of the pre-session work is in use: it waits for none of it.
    ex.shareRefused = true;
    core_.ReportRefusal(client_, kPreSessionRequests,
                        "its share of " + std::to_string(core_.limits.preSessionPerClient) + " in use");
    return false;
  }
  if (core_.TakeSessionPlace(client_, ex.sessionKey)) {
    ex.slotHeld = true;
    return true;
  }
  ex.shareRefused = true;
  core_.ReportRefusal(client_, kSessionRequests, "its session's or its address's share in use");
  return false;
}

bool Connection::ChargeBody(Exchange& ex, std::size_t bytes) {
  if (!ex.slotHeld) return true;
  auto refused = ex.preSession ? core_.ChargePreSessionBody(client_, ex.bodyCharged, bytes, ex.bodyLimit)
                               : core_.ChargeSessionBody(client_, ex.sessionKey, bytes, ex.bodyLimit);
  if (!refused) {
    ex.bodyCharged += bytes;
    return true;
  }
  ex.shareRefused = true;
  core_.ReportRefusal(client_, ex.preSession ? kPreSessionRequests : kSessionRequests, *refused);
  return false;
}

void Connection::EndAdmission(Exchange& ex) {
  if (ex.preSession) {
    core_.RefundPreSessionBody(client_, ex.bodyCharged);
    if (ex.slotHeld) core_.ReleasePreSessionSlot(client_, ex.preSessionKey);
  } else {
    core_.RefundSessionBody(client_, ex.sessionKey, ex.bodyCharged);
    if (ex.slotHeld) core_.ReleaseSessionPlace(client_, ex.sessionKey);
  }
  ex.bodyCharged = 0;
  ex.slotHeld = false;
}

void Connection::Dispatch(const std::shared_ptr<Exchange>& ex) {
  ex->dispatched = true;
  auto task = [ex] {
    // A request whose connection or stream ended while it waited (a stream reset right after it
    // was opened) costs no handler run.
    const bool gone = ex->Gone();
    bool failed = false;
    if (!gone) {
      try {
        ex->conn->Core().handler(ex->request, ex->response);
      } catch (const std::exception& e) {
        failed = true;
        ex->conn->Core().Log(std::string("http: handler failed for ") + ex->conn->Peer() + ": " + e.what());
      } catch (...) {
        failed = true;
        ex->conn->Core().Log("http: handler failed for " + ex->conn->Peer());
      }
    }
    // Before the answer is handed over: a client that sends its next request as soon as it has
    // the answer finds its place free.
    ex->conn->EndAdmission(*ex);
    if (!gone) ex->Finish(failed);
  };
  if (ex->shareRefused) {
    EndAdmission(*ex);
    ex->response.SetStatus(503);
    ex->response.Header().Set("Content-Type", "text/plain; charset=utf-8");
    ex->response.Write("503 Service Unavailable");
    // Handed back in a turn of its own: the codec may be inside its input processing now.
    asio::post(strand_, [ex] { ex->Finish(false); });
    return;
  }
  if (ex->preSession) {
    core_.pool.Post(std::move(task), true, client_);
    return;
  }
  // Deferred: the lane's other ready completions (the reads of this turn) go first.
  asio::defer(lane_.Io(), [lane = &lane_, task = std::move(task)] { lane->RunHandler(task); });
}

// Orderly close: stop reading, send close_notify, half-close TCP and read what the peer still
// sends until it closes or kLinger passes. Closing at once with unread input would make the kernel
// answer with a reset, which can destroy the last answer before the peer has read it.
void Connection::BeginClose() {
  if (state_ != State::Open) return;
  state_ = State::Closing;
  lingerTimer_.expires_after(kLinger);
  lingerTimer_.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->CloseNow();
      }));
  if (reading_) {
    boost::system::error_code ignored;
    stream_.next_layer().cancel(ignored);
    return;  // OnRead continues
  }
  ShutdownTls();
}

void Connection::ShutdownTls() {
  if (state_ != State::Closing) return;
  state_ = State::ShuttingTls;
  // Marking the peer's close_notify as received makes the shutdown send ours and finish without
  // waiting for an answer.
  SSL* ssl = stream_.native_handle();
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  stream_.async_shutdown(asio::bind_executor(
      strand_, [self = shared_from_this()](const boost::system::error_code&) { self->Drain(); }));
}

void Connection::Drain() {
  if (state_ == State::Closed) return;
  if (state_ == State::ShuttingTls) {
    state_ = State::Draining;
    boost::system::error_code ignored;
    stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  if (!drainBuf_) drainBuf_.reset(new char[kDrainBuffer]);
  stream_.next_layer().async_read_some(
      asio::buffer(drainBuf_.get(), kDrainBuffer),
      asio::bind_executor(strand_,
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                            if (ec || self->state_ != State::Draining) {
                              self->CloseNow();
                            } else {
                              self->Drain();
                            }
                          }));
}

void Connection::CloseNow() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  lingerTimer_.cancel();
  boost::system::error_code ignored;
  stream_.next_layer().close(ignored);
  if (proto_) proto_->OnClosed();
  core_.Unregister(this);
}

// ---------------------------------------------------------------------------------------------
// Helpers shared by both protocols

std::string StatusLineText(int status) {
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  std::string out = std::to_string(status);
  if (boost::beast::http::int_to_status(status) != boost::beast::http::status::unknown) {
    out.push_back(' ');
    out.append(reason.data(), reason.size());
  }
  return out;
}

const std::string& HttpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedSecond = now;
  }
  return cached;
}

bool StatusHasNoBody(int status) noexcept {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

bool IsConnectionHeader(std::string_view name) noexcept {
  return EqualsIgnoreCase(name, "content-length") || EqualsIgnoreCase(name, "transfer-encoding") ||
         EqualsIgnoreCase(name, "connection") || EqualsIgnoreCase(name, "keep-alive") ||
         EqualsIgnoreCase(name, "proxy-connection") || EqualsIgnoreCase(name, "upgrade");
}

bool IsToken(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

int EffectiveStatus(int status) noexcept { return (status < 100 || status > 999) ? 500 : status; }

}  // namespace quellis::http::detail
