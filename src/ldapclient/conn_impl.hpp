#pragma once
// The TLS connection behind `Conn`. Internal to the module; tests reach it through this header.
//
// How the work is split, and why:
//
// * OpenSSL forbids using one SSL object from two threads at once, but a connection must read responses
//   while requesters write. The socket is non-blocking and every SSL_read/SSL_write call is made under
//   `sslMutex_`; threads wait for readiness with poll() outside that lock, so a reader waiting for data
//   never holds up a writer. SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER lets a write that would block be retried.
//
// * There is no dispatcher thread. The things a dispatcher owns (the ID counter and the table of open
//   requests) live under one small mutex, `tableMutex_`, and each requester does its own bookkeeping and
//   writes its own message. This saves two thread hand-offs per request, which dominate the cost of a
//   small request on a busy connection. IDs still come from one counter: 1, 2, 3, ... never reused.
//
// * A requester writes its whole message under `writeMutex_` (one TLS write per message), so messages
//   never interleave on the wire and requests are pipelined: nobody waits for an earlier response.
//
// * One reader thread reads large chunks, cuts them into messages with ber::ParseHeader and hands each
//   to the request that owns its ID, in arrival order. The reader parks a response with its request
//   and moves on; a request holds at most two parked responses, enough for an entry and the result
//   that follows it, so that a small search never makes the reader wait for the requester's thread to
//   wake up. When a further response arrives for a request whose parked responses have not been taken,
//   the reader waits, and everything behind waits with it: a requester that stops taking responses
//   without releasing its request holds up the connection. While it waits the reader keeps reading,
//   but holds at most 10 undelivered messages.
//   A response for an ID with no open request (released, never sent, or the unsolicited ID 0) is
//   labelled, dumped to standard output and dropped; one for a request released after the response
//   was matched to it is dropped. Messages that are handed over are not labelled: nothing reads the
//   labels but the dump.
//
// * Waking a sleeping thread is costly, so a requester waiting for a response spins briefly before it
//   sleeps, and the reader spins briefly for a requester that is about to take a parked response. Two
//   requesters of the process at most keep waiting busily (yielding the processor) for about a nearby
//   server's round trip; the others sleep early and leave the processors to the reader and the server.
//
// * Close may come from the owner, from any other thread, several at once, or from the reader itself
//   when the socket fails. It marks the connection closing, wakes every poll() through an eventfd,
//   joins the reader (unless it is the reader) and then, exactly once, ends every open request and
//   closes the socket. Later calls return once that is done; the destructor joins what is left.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "ldapclient/conn.hpp"

namespace quellis::ldapclient::internal {

// An eventfd that wakes a poll(); readable until drained.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void Signal();
  void Drain();

 private:
  int fd_;
};

class RequestContext final : public MessageContext {
 public:
  // Responses the reader may park with a request that has not taken them yet; the next one waits, and
  // every message behind it.
  static constexpr size_t kParkedResponses = 2;

  RequestContext(int64_t id, std::shared_ptr<Waker> readerWake)
      : id_(id), readerWake_(std::move(readerWake)) {}
  int64_t id() const override { return id_; }
  std::optional<PacketResponse> Receive() override;

  enum class OfferResult { Placed, Dropped, Busy };
  // Reader side: parks a response for the requester. Busy when the previous one has not been taken.
  OfferResult Offer(PacketResponse& response);
  // Reader side, after Busy: spins up to `limit` for the parked response to be taken; true once it is.
  bool SpinUntilTaken(std::chrono::nanoseconds limit) const;
  // Reader side, after Busy: asks to be woken through the reader's Waker once the parked response is taken
  // or the request ends; false when that has already happened (the reader should not sleep).
  bool ArmReaderWake();
  // The requester stops listening: anything parked or offered later is dropped.
  void Release();
  // Closes the response queue; `last`, when given, is delivered before the end of the queue.
  void Terminate(std::optional<Error> last);

 private:
  void WakeReaderLocked(std::unique_lock<std::mutex>& lk);

  const int64_t id_;
  const std::shared_ptr<Waker> readerWake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PacketResponse> parked_;  // taken in order; at most kParkedResponses
  std::optional<Error> last_;
  bool closed_ = false;
  bool released_ = false;
  bool readerWaiting_ = false;
  int receivers_ = 0;
  std::atomic<bool> ready_{false};    // something to take, or the queue is closed
  std::atomic<bool> blocked_{false};  // a parked response stops the next one
};

class TLSConn final : public Conn {
 public:
  // Takes ownership of the connected socket and the SSL object (handshake done).
  TLSConn(int fd, SSL* ssl);
  ~TLSConn() override;

  void Start();

  void Close() override;
  bool IsClosing() const override { return closing_.load(std::memory_order_acquire); }
  int64_t nextMessageID() override;
  std::expected<std::shared_ptr<MessageContext>, Error> sendMessage(ber::Packet packet) override;
  void finishMessage(const std::shared_ptr<MessageContext>& ctx) override;

  // How many times the socket was closed (for tests: exactly once after any number of Close calls).
  int socketCloseCount() const { return socketCloses_.load(); }

  // Most undelivered messages the reader holds.
  static constexpr size_t kInboundCapacity = 10;

 private:
  struct ReadOutcome;
  struct Inbound;
  void ReaderMain();
  void ReaderLoop();
  ReadOutcome ReadAvailable();
  void ReadFailed(const std::string& text);
  std::optional<std::string> WriteMessage(const std::string& bytes);
  void BeginClose();
  void Finalize();

  const int fd_;
  SSL* const ssl_;
  const std::shared_ptr<Waker> readerWake_ = std::make_shared<Waker>();
  Waker closeWake_;  // signalled once by Close, never drained

  std::atomic<bool> closing_{false};

  std::mutex sslMutex_;        // every SSL_* call on ssl_
  std::mutex writeMutex_;      // one whole message at a time; guards the socket's life against writers
  bool sslFatal_ = false;      // under sslMutex_: no close_notify after a fatal error
  bool socketClosed_ = false;  // under writeMutex_ and sslMutex_

  std::mutex tableMutex_;
  int64_t nextID_ = 1;
  bool ended_ = false;  // open requests have been ended; no new ones, no more IDs
  std::unordered_map<int64_t, std::shared_ptr<RequestContext>> table_;
  std::optional<Error> closeErr_;  // set by the reader on a read failure while not closing

  // Reader buffer (reader thread only).
  std::string buf_;
  size_t bufStart_ = 0;
  size_t bufEnd_ = 0;

  std::mutex joinMutex_;
  std::thread reader_;
  std::once_flag finalized_;
  std::atomic<int> socketCloses_{0};
};

}  // namespace quellis::ldapclient::internal
