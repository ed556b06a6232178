// The life of a directory connection: start, Close from any thread (several at once, or the reader
// itself), and the one Finalize that ends the open requests and closes the socket.
#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ldapclient/conn_impl.hpp"

namespace quellis::ldapclient::internal {

TLSConn::TLSConn(int fd, SSL* ssl, std::chrono::nanoseconds requestTimeout, uint64_t maxMessage,
                 SearchLimits searchLimits)
    : fd_(fd),
      ssl_(ssl),
      requestTimeout_(requestTimeout),
      maxMessage_(maxMessage > 0 ? maxMessage : DefaultMaxMessage),
      searchLimits_(searchLimits),
      rbio_(SSL_get_rbio(ssl)),
      wbio_(SSL_get_wbio(ssl)) {}

TLSConn::~TLSConn() {
  Close();
  {
    std::lock_guard jl(joinMutex_);
    if (reader_.joinable()) reader_.join();
  }
  SSL_free(ssl_);
}

void TLSConn::Start() {
  self_ = std::static_pointer_cast<TLSConn>(shared_from_this());
  reader_ = std::jthread([this](std::stop_token stop) { ReaderMain(std::move(stop)); });
}

void TLSConn::BeginClose() {
  bool expected = false;
  if (closing_.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) closeWake_.Signal();
}

void TLSConn::Close() {
  BeginClose();
  if (!IsReaderThreadOf(this)) {
    std::lock_guard jl(joinMutex_);
    if (reader_.joinable()) {
      reader_.request_stop();
      reader_.join();
    }
  }
  std::call_once(finalized_, [this] { Finalize(); });
}

void TLSConn::LeaderLeft() {
  leading_.store(false, std::memory_order_seq_cst);
  // Handshake 3: a Close that has begun may be waiting for this leader to leave.
  if (closing_.load(std::memory_order_seq_cst)) {
    { std::lock_guard lk(leadMutex_); }
    leadCv_.notify_all();
  }
}

void TLSConn::Finalize() {
  std::vector<std::shared_ptr<RequestContext>> open;
  std::optional<Error> err;
  {
    std::lock_guard lk(closeErrMutex_);
    err = closeErr_;
  }
  // ended_ first: a requester that adds a request to a shard already emptied sees it and fails.
  ended_.store(true, std::memory_order_release);
  for (TableShard& shard : shards_) {
    Table taken;
    {
      std::lock_guard lk(shard.mu);
      taken.swap(shard.table);
    }
    for (auto& [id, ctx] : taken) open.push_back(std::move(ctx));
  }
  // In the order of their message IDs, as they were sent.
  std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });
  for (auto& ctx : open) ctx->Terminate(err);

  // A leader polls and reads the socket: it sees Close through closeWake_ and leaves promptly, and the
  // socket must not be closed (and its number reused) under it.
  {
    std::unique_lock lk(leadMutex_);
    leadCv_.wait(lk, [this] { return !leading_.load(std::memory_order_seq_cst); });
  }

  std::lock_guard wl(writeMutex_);
  bool fatal;
  {
    std::lock_guard lk(sslMutex_);
    fatal = sslFatal_;
  }
  // Messages posted before Close still go out, as far as the socket takes them without waiting.
  std::string batch;
  std::vector<std::shared_ptr<RequestContext>> requests;
  if (!fatal && !err && TakeQueue(batch, requests)) WriteLocked(batch);
  bool notify = false;
  {
    std::lock_guard lk(sslMutex_);
    if (!sslFatal_ && !err) {
      // Best effort: tell a server that is still there that we are done, as far as the socket takes it
      // without waiting (Close has begun, so SendLocked does not wait).
      ERR_clear_error();
      SSL_shutdown(ssl_);
      wire_.resize(BIO_ctrl_pending(wbio_));
      if (!wire_.empty()) BIO_read(wbio_, wire_.data(), static_cast<int>(wire_.size()));
      notify = !wire_.empty();
    }
  }
  if (notify) SendLocked(wire_);
  std::lock_guard lk(sslMutex_);
  if (::close(fd_) != 0) LogDiagnostic(Errno(errno));
  socketClosed_ = true;
  socketCloses_.fetch_add(1);
}

}  // namespace quellis::ldapclient::internal
