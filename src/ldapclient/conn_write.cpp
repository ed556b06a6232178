// The requester's side of a directory connection: IDs, the table of open requests, and writing whole
// messages to TLS (one writer at a time, queued messages together).
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "ldapclient/conn_impl.hpp"

namespace quellis::ldapclient::internal {

int64_t TLSConn::nextMessageID() {
  // No lock: every requester takes an ID per request, and Finalize sets ended_ before it returns.
  if (ended_.load(std::memory_order_acquire)) return 0;
  return nextID_.fetch_add(1, std::memory_order_relaxed);
}

std::expected<std::shared_ptr<MessageContext>, Error> TLSConn::sendMessage(ber::Packet packet) {
  if (IsClosing()) return std::unexpected(NewError(ErrorNetwork, "ldap: connection closed"));
  int64_t id = packet.children.empty() ? 0 : packet.children[0].Int();
  std::string bytes = packet.Encode();
  auto ctx = std::make_shared<RequestContext>(id, readerWake_, self_);
  // The table's node is made before the lock is taken, and a displaced one freed after it is released:
  // every requester and the reading role go through this lock, so it is held only to link and unlink.
  Table::node_type node;
  {
    Table one;
    one.emplace(id, ctx);
    node = one.extract(one.begin());
  }
  std::shared_ptr<RequestContext> replaced;
  {
    TableShard& shard = ShardOf(id);
    std::lock_guard lk(shard.mu);
    // Finalize sets ended_ before it empties the shards, each under its lock: a request added after its
    // shard was emptied sees ended_.
    if (IsClosing() || ended_.load(std::memory_order_acquire)) {
      return std::unexpected(NewError(ErrorNetwork, "ldap: connection closed"));
    }
    auto inserted = shard.table.insert(std::move(node));
    if (!inserted.inserted) {
      replaced = std::exchange(inserted.position->second, ctx);
    }
  }
  // Only a caller that reuses an ID gets here; the request it displaces would otherwise wait for ever.
  if (replaced) replaced->Terminate(std::nullopt);

  Post(std::move(bytes), ctx);
  return ctx;
}

void TLSConn::finishMessage(const std::shared_ptr<MessageContext>& ctx) {
  auto rc = std::dynamic_pointer_cast<RequestContext>(ctx);
  if (!rc) return;
  bool moreToCome = rc->Release();
  if (IsClosing()) return;
  // A request released before its final response (a stopped search) keeps its place in the table: the
  // rest of its answer is dropped silently when it comes, and the final response removes it.
  if (!moreToCome) Forget(rc);
  rc->Terminate(std::nullopt);
}

void TLSConn::Forget(const std::shared_ptr<RequestContext>& ctx) {
  Table::node_type node;  // freed after the lock is released
  TableShard& shard = ShardOf(ctx->id());
  std::lock_guard lk(shard.mu);
  auto it = shard.table.find(ctx->id());
  if (it != shard.table.end() && it->second == ctx) node = shard.table.extract(it);
}

size_t TLSConn::openRequestCount() {
  size_t n = 0;
  for (TableShard& shard : shards_) {
    std::lock_guard lk(shard.mu);
    n += shard.table.size();
  }
  return n;
}

void TLSConn::Post(std::string bytes, const std::shared_ptr<RequestContext>& ctx) {
  {
    std::lock_guard q(queueMutex_);
    if (queued_.empty()) {
      queued_ = std::move(bytes);
    } else {
      queued_ += bytes;
    }
    if (ctx) queuedRequests_.push_back(ctx);
    if (writing_) return;  // the thread that writes takes this message with the next batch
    writing_ = true;
  }
  std::string batch;
  std::vector<std::shared_ptr<RequestContext>> requests;
  for (;;) {
    std::unique_lock wl(writeMutex_);
    // Taken under the write lock, so that Close finds every message not yet written in the queue.
    if (!TakeQueue(batch, requests)) return;
    std::optional<std::string> err = WriteLocked(batch);
    wl.unlock();
    // A write cut short by Close is not reported here: Close ends the requests like every other open one.
    if (err && !IsClosing()) {
      for (const auto& rc : requests) {
        Forget(rc);
        rc->Terminate(PlainError("unable to send request: " + *err));
      }
    }
    requests.clear();
  }
}

bool TLSConn::TakeQueue(std::string& batch, std::vector<std::shared_ptr<RequestContext>>& requests) {
  std::lock_guard q(queueMutex_);
  // Handshake 5: the reading role sets tlsOutputWaits_ before it posts, so either the writer sees it here
  // or the post finds no writer and writes itself.
  if (queued_.empty() && !tlsOutputWaits_.load(std::memory_order_relaxed)) {
    writing_ = false;
    return false;
  }
  batch.swap(queued_);
  queued_.clear();
  requests.swap(queuedRequests_);
  queuedRequests_.clear();
  return true;
}

std::optional<std::string> TLSConn::WriteLocked(const std::string& bytes) {
  size_t done = 0;
  do {
    if (socketClosed_) return "use of closed network connection";
    {
      std::lock_guard lk(sslMutex_);
      tlsOutputWaits_.store(false, std::memory_order_relaxed);
      size_t n = std::min(bytes.size() - done, kWriteChunk);
      if (n > 0) {
        ERR_clear_error();
        int w = SSL_write(ssl_, bytes.data() + done, static_cast<int>(n));
        if (w <= 0) {
          int e = SSL_get_error(ssl_, w);
          if (e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL) sslFatal_ = true;
          return SSLErrorText(e, 0);
        }
        done += static_cast<size_t>(w);
      }
      // Everything TLS wrote goes out in order, its own alerts included; taken under the TLS lock, sent
      // outside it.
      wire_.resize(BIO_ctrl_pending(wbio_));
      if (!wire_.empty()) BIO_read(wbio_, wire_.data(), static_cast<int>(wire_.size()));
    }
    if (auto err = SendLocked(wire_)) return err;
  } while (done < bytes.size());
  return std::nullopt;
}

std::optional<std::string> TLSConn::SendLocked(const std::string& wire) {
  size_t sent = 0;
  while (sent < wire.size()) {
    ssize_t n = ::send(fd_, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      std::string why = Errno(errno);
      std::lock_guard lk(sslMutex_);
      sslFatal_ = true;
      return why;
    }
    // Wait for room; Close cuts the wait short, and a record cut in two ends the TLS stream.
    if (IsClosing()) {
      if (sent > 0) {
        std::lock_guard lk(sslMutex_);
        sslFatal_ = true;
      }
      return "use of closed network connection";
    }
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {closeWake_.fd(), POLLIN, 0}};
    if (PollFor(fds, 2, MillisUntil(WithinScope(DeadlineAfter(requestTimeout_)))) == 0) {
      // The server has taken nothing for a whole request time-out. What went out of a record cannot be
      // taken back, so the stream is over: the socket is shut down (it stays open until Close, under
      // this lock), and the reader, finding its end, closes the connection with this as the reason.
      const std::string why = "i/o timeout";
      {
        std::lock_guard lk(sslMutex_);
        sslFatal_ = true;
      }
      {
        std::lock_guard lk(closeErrMutex_);
        if (!IsClosing() && !closeErr_) closeErr_ = PlainError("unable to send request: " + why);
      }
      ::shutdown(fd_, SHUT_RDWR);
      return why;
    }
  }
  return std::nullopt;
}

}  // namespace quellis::ldapclient::internal
