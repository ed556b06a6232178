// The reading role of a directory connection: reading TLS, cutting messages, handing each to its request;
// the reader thread, and the requester that leads while nobody else waits (see conn_impl.hpp).
#include <openssl/err.h>

#include <algorithm>
#include <cerrno>

#include "ldapclient/conn_impl.hpp"
#include "ldapclient/descriptions.hpp"

namespace quellis::ldapclient::internal {

namespace {
// Set on the reader thread to the connection it reads for, so that Close knows not to join itself.
thread_local const void* tReaderOf = nullptr;

// IntermediateResponse ::= [APPLICATION 25] (RFC 4511 4.13).
constexpr uint32_t kIntermediateResponseTag = 25;

}  // namespace

bool IsReaderThreadOf(const void* conn) { return tReaderOf == conn; }

struct TLSConn::ReadOutcome {
  bool got = false;      // bytes were added to the buffer
  bool drained = false;  // TLS has nothing more until the socket brings more
  std::optional<std::string> error;
};

TLSConn::ReadOutcome TLSConn::ReadAvailable() {
  ReadOutcome out;
  size_t readThisRound = 0;
  size_t fed = 0;  // ciphertext in net_ for TLS
  for (;;) {
    {
      // Only the decryption happens under the TLS lock; the socket is read outside it, so that a writer
      // never waits for a read system call, nor the reading role for a write one.
      std::lock_guard lk(sslMutex_);
      if (fed > 0 && BIO_write(rbio_, net_.data(), static_cast<int>(fed)) != static_cast<int>(fed)) {
        if (!out.got) out.error = "tls: cannot buffer the data read";
        sslFatal_ = true;
        return out;
      }
      fed = 0;
      while (readThisRound < kReadRound) {
        if (buf_.size() - bufEnd_ < kReadChunk) {
          if (bufStart_ > 0) {
            buf_.erase(0, bufStart_);
            bufEnd_ -= bufStart_;
            bufStart_ = 0;
          }
          if (buf_.size() - bufEnd_ < kReadChunk)
            buf_.resize(std::max(buf_.size() * 2, bufEnd_ + kReadChunk));
        }
        ERR_clear_error();
        int n = SSL_read(ssl_, buf_.data() + bufEnd_, static_cast<int>(buf_.size() - bufEnd_));
        if (n > 0) {
          bufEnd_ += static_cast<size_t>(n);
          readThisRound += static_cast<size_t>(n);
          out.got = true;
          continue;
        }
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ) break;
        if (e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL) sslFatal_ = true;
        // Bytes already read are handed over first; the failure shows again on the next call.
        if (!out.got) out.error = SSLErrorText(e, 0);
        return out;
      }
      // TLS may have answered something while reading (an alert refusing renegotiation): it goes out
      // with the next write, which this one starts.
      if (BIO_ctrl_pending(wbio_) > 0) tlsOutputWaits_.store(true, std::memory_order_relaxed);
      // A full round may leave records in TLS's buffer that the socket will never announce again: the
      // next round reads them before anyone waits for the socket.
      if (readThisRound >= kReadRound) {
        out.drained = false;
        break;
      }
    }
    if (out.drained) break;
    ssize_t n = ::read(fd_, net_.data(), net_.size());
    if (n > 0) {
      fed = static_cast<size_t>(n);
      // A read that did not fill the buffer emptied the socket: poll() tells when more has come.
      out.drained = fed < net_.size();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      out.drained = true;
      break;
    }
    std::string why = n == 0 ? "EOF" : Errno(errno);
    {
      std::lock_guard lk(sslMutex_);
      sslFatal_ = true;
    }
    if (!out.got) out.error = std::move(why);
    break;
  }
  if (tlsOutputWaits_.load(std::memory_order_relaxed)) Post(std::string(), nullptr);
  return out;
}

void TLSConn::ReadFailed(const std::string& text) {
  if (IsClosing()) return;
  std::lock_guard lk(closeErrMutex_);
  // A writer that ended a stalled connection has said why already; the read then only finds the end.
  if (!closeErr_) closeErr_ = PlainError("unable to read LDAP response packet: " + text);
}

void TLSConn::MessageBroken(const std::string& text) {
  ReadFailed(text);
  Close();
}

void TLSConn::ReaderMain(std::stop_token) {
  // Close ends the loop through closeWake_, which the reader polls; the stop token is not needed.
  tReaderOf = this;
  try {
    ReaderLoop();
  } catch (const std::exception& e) {
    LogDiagnostic(std::string("ldap: recovered panic in reader: ") + e.what());
  } catch (...) {
    LogDiagnostic("ldap: recovered panic in reader: unknown failure");
  }
  Close();
}

void TLSConn::Fail(std::optional<std::string> why) {
  failed_ = true;
  failure_ = std::move(why);
}

bool TLSConn::CutMessages() {
  bool cut = false;
  while (inbound_.size() < kInboundCapacity) {
    std::string_view avail(buf_.data() + bufStart_, bufEnd_ - bufStart_);
    ber::Header h;
    std::string headerError;
    size_t hl = ber::ParseHeader(avail, h, headerError);
    if (!headerError.empty()) {
      Fail(headerError);
      return cut;
    }
    if (hl == 0) break;
    if (h.contentLength > maxMessage_) {
      Fail("ber: element length " + std::to_string(h.contentLength) + " exceeds the limit of " +
           std::to_string(maxMessage_));
      return cut;
    }
    size_t total = hl + static_cast<size_t>(h.contentLength);
    if (avail.size() < total) break;
    std::string_view message = avail.substr(0, total);
    bufStart_ += total;
    cut = true;

    // Only the message ID and the kind of the second element are read here; the requester decodes the
    // rest. A message of another shape is decoded whole, as it was always treated.
    std::string_view content = message.substr(hl);
    ber::Header idHeader;
    std::string idError;
    size_t idl = h.constructed ? ber::ParseHeader(content, idHeader, idError) : 0;
    if (idl == 0 || !idError.empty() || idHeader.cls != ber::Class::Universal || idHeader.constructed ||
        idHeader.tag != ber::TagInteger || idHeader.contentLength > 8 ||
        idHeader.contentLength > content.size() - idl) {
      ber::DecodeResult d = DecodeBounded(message);
      if (!d.ok()) {
        Fail(d.error);
        return cut;
      }
      if (d.packet.children.empty()) continue;
      LogDiagnostic("ldap: recovered panic in reader: the message ID is not an integer");
      Fail(std::nullopt);  // ends the connection without a read error
      return cut;
    }
    int64_t id = 0;
    ber::ParseInteger(content.substr(idl, static_cast<size_t>(idHeader.contentLength)), id);
    std::string_view rest = content.substr(idl + static_cast<size_t>(idHeader.contentLength));
    // Entries, references and intermediate responses are followed by more of the same answer.
    ber::Header opHeader;
    std::string opError;
    bool final = true;
    if (ber::ParseHeader(rest, opHeader, opError) != 0 && opError.empty()) {
      final = opHeader.tag != ApplicationSearchResultEntry &&
              opHeader.tag != ApplicationSearchResultReference && opHeader.tag != kIntermediateResponseTag;
    }
    inbound_.push_back(Inbound{id, final, std::string(message), nullptr});
  }
  if (bufStart_ == bufEnd_) {
    bufStart_ = bufEnd_ = 0;
    // Give back the memory of an unusually large message.
    if (buf_.size() > kBufferKeep) {
      buf_.clear();
      buf_.shrink_to_fit();
    }
  }
  return cut;
}

void TLSConn::DumpUnclaimed(const std::string& bytes) {
  // A server can send any number of messages nobody asked for: past the connection's budget they are
  // dropped unread, and one line says so.
  if (dumped_ >= kDumpBudget) {
    if (unshown_++ == 0) LogDiagnostic("ldap: further unclaimed messages on this connection are not shown");
    return;
  }
  ber::DecodeResult d = DecodeBounded(bytes);
  if (!d.ok()) {
    Fail(d.error);
    return;
  }
  addLDAPDescriptions(d.packet);
  std::string text = ber::DumpString(d.packet);
  if (text.size() > kDumpEach) {
    const size_t whole = text.size();
    text.resize(kDumpEach);
    text += "\n... (" + std::to_string(whole - kDumpEach) + " more bytes of this dump not shown)\n";
  }
  dumped_ += text.size();
  WriteStdout(text);
}

bool TLSConn::Deliver() {
  bool moved = false;
  while (!failed_ && !inbound_.empty()) {
    Inbound& m = inbound_.front();
    if (!m.ctx) {
      {
        TableShard& shard = ShardOf(m.id);
        std::lock_guard lk(shard.mu);
        auto it = shard.table.find(m.id);
        if (it != shard.table.end()) m.ctx = it->second;
      }
      if (!m.ctx) {
        // Nobody waits for it (a notice of disconnection, or an ID never sent).
        DumpUnclaimed(m.bytes);
        inbound_.pop_front();
        moved = true;
        continue;
      }
      // The rest of the same answer, up to its final response, goes to the same request.
      for (size_t k = 1;
           k < inbound_.size() && !inbound_[k - 1].final && inbound_[k].id == m.id && !inbound_[k].ctx; ++k) {
        inbound_[k].ctx = m.ctx;
      }
    }
    size_t run = 1;
    while (run < inbound_.size() && inbound_[run].ctx == m.ctx) ++run;
    std::shared_ptr<RequestContext> ctx = m.ctx;
    RequestContext::OfferOutcome out = ctx->Offer(inbound_.begin(), run);
    // The rest of the answer of a request its requester released; its final response lets it go.
    if (out.finalDropped) Forget(ctx);
    inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(out.consumed));
    if (out.consumed > 0) moved = true;
    if (out.consumed < run) break;
  }
  return moved;
}

TLSConn::PumpState TLSConn::Pump(bool socketReady, const RequestContext* self) {
  if (socketReady) drained_ = false;
  PumpState st;
  for (;;) {
    if (failed_ || IsClosing()) {
      st.failed = failed_;
      break;
    }
    bool progress = CutMessages();
    if (Deliver()) progress = true;
    if (failed_) continue;
    if (self && self->IsReady()) break;
    if (progress) continue;
    st.wantBytes = inbound_.size() < kInboundCapacity;
    if (!inbound_.empty()) st.head = inbound_.front().ctx;
    if (st.wantBytes && !drained_) {
      ReadOutcome r = ReadAvailable();
      if (r.error) {
        Fail(std::move(r.error));
        continue;
      }
      drained_ = r.drained;
      if (r.got) continue;
    }
    break;
  }
  st.leftover = failed_ || !inbound_.empty() || !drained_;
  return st;
}

void TLSConn::ReaderLoop() {
  bool socketReady = false;
  for (;;) {
    PumpState st;
    {
      std::lock_guard role(roleMutex_);
      st = Pump(socketReady, nullptr);
      if (st.failed) {
        if (failure_) ReadFailed(*failure_);
        return;
      }
    }
    if (IsClosing()) return;
    socketReady = false;
    // Delivery waits for the requester at the head to take a parked response (handshake 2).
    if (st.head && !st.head->ArmReaderWake()) continue;

    // Read for requesters that wait while nobody leads; otherwise only watch for the server going away
    // (a leader, or the next requester to wait, reads the rest). Handshake 1.
    short socketEvents = POLLRDHUP;
    if (st.wantBytes) {
      readerReads_.store(false, std::memory_order_seq_cst);
      if (st.head ||
          (waiters_.load(std::memory_order_seq_cst) > 0 && !leading_.load(std::memory_order_seq_cst))) {
        readerReads_.store(true, std::memory_order_relaxed);
        socketEvents = POLLIN;
      }
    }
    // Sleep until the server sends more, the requester at the head takes its response, a requester needs
    // the reader to read, or Close.
    pollfd fds[3] = {{readerWake_->fd(), POLLIN, 0}, {closeWake_.fd(), POLLIN, 0}, {fd_, socketEvents, 0}};
    PollFor(fds, st.wantBytes ? 3 : 2, -1);
    readerReads_.store(true, std::memory_order_relaxed);
    if (fds[0].revents) readerWake_->Drain();
    if (st.wantBytes && fds[2].revents) socketReady = true;
  }
}

void TLSConn::Await(RequestContext& waiting, Deadline deadline) {
  // Lead only when nobody else waits: then no other requester needs the reader thread, and this one
  // takes its response off the socket without a thread hand-off.
  if (waiters_.load(std::memory_order_seq_cst) == 0 && !leading_.exchange(true, std::memory_order_seq_cst)) {
    // Close waits for the leader to leave before it closes the socket; once it has begun, nobody leads.
    bool leftover = !closing_.load(std::memory_order_seq_cst) && Lead(waiting, deadline);
    LeaderLeft();
    // Requesters that came while this one led wait for the reader thread, as does unfinished work.
    if (leftover || waiters_.load(std::memory_order_seq_cst) > 0) readerWake_->Signal();
    if (waiting.IsReady() || MillisUntil(deadline) == 0) return;
  }
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  // Handshake 1: either the leader sees this waiter when it leaves, or this sees that nobody leads; and
  // either the reader sees this waiter before it stops reading, or this sees that it has stopped.
  if (!leading_.load(std::memory_order_seq_cst) && !readerReads_.load(std::memory_order_seq_cst)) {
    readerWake_->Signal();
  }
  waiting.AwaitReady(deadline);
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
}

bool TLSConn::Lead(RequestContext& waiting, Deadline deadline) {
  // One eventfd per thread that ever leads, kept for the thread's life.
  thread_local Waker waker;
  bool leftover = false;
  if (!waiting.SetPollWaker(&waker)) return false;
  SetCurrentLeadWaker(&waker);
  bool socketReady = false;
  for (;;) {
    PumpState st;
    {
      std::lock_guard role(roleMutex_);
      st = Pump(socketReady, &waiting);
    }
    socketReady = false;
    leftover = st.leftover;
    // A stalled head or a failure is the reader thread's to wait for or to act on.
    if (st.failed || st.head || !st.wantBytes || waiting.IsReady() || IsClosing()) break;
    // Past the deadline the requester gives up; what it leaves unread is the next reader's.
    int waitMs = MillisUntil(deadline);
    if (waitMs == 0) break;
    pollfd fds[3] = {{fd_, POLLIN, 0}, {closeWake_.fd(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    PollFor(fds, 3, waitMs);
    if (fds[2].revents) waker.Drain();
    if (fds[0].revents) socketReady = true;
  }
  waiting.SetPollWaker(nullptr);
  SetCurrentLeadWaker(nullptr);
  return leftover;
}

}  // namespace quellis::ldapclient::internal
