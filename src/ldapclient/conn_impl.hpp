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
//   requests) live under one small mutex, `tableMutex_`, and each requester does its own bookkeeping.
//   This saves two thread hand-offs per request, which dominate the cost of a small request on a busy
//   connection. IDs still come from one counter: 1, 2, 3, ... never reused.
//
// * A requester queues its whole encoded message and, unless another thread is writing, writes the
//   queue itself under `writeMutex_`. Messages queued while a write is under way go out together in the
//   next TLS write: whole messages only, so they never interleave on the wire, and one write (and one
//   wake-up of the server) for several requests under load. Requests are pipelined: nobody waits for an
//   earlier response. A failed write ends every request it carried.
//
// * Whoever holds the reading role (`roleMutex_`) reads large chunks, cuts them into messages with
//   ber::ParseHeader and hands each to the request that owns its ID, in arrival order; it owns the buffer
//   and the undelivered messages, and never sleeps while holding the role. A response is parked with
//   its request; a request holds at most two parked responses, enough for an entry and the result that
//   follows it, so that a small search never waits for the requester's thread to wake up. When a further
//   response arrives for a request whose parked responses have not been taken, delivery waits, and
//   everything behind waits with it: a requester that stops taking responses without releasing its
//   request holds up the connection. Meanwhile reading goes on, up to 10 undelivered messages.
//   A response for an ID with no open request (released, never sent, or the unsolicited ID 0) is
//   labelled, dumped to standard output and dropped; one for a request released after the response
//   was matched to it is dropped. Messages that are handed over are not labelled: nothing reads the
//   labels but the dump.
//
// * Waking a sleeping thread costs about as much as a round trip to a nearby server, so a response should
//   reach its requester without one. A requester that starts waiting while no other requester waits
//   takes the reading role itself (it "leads"): it polls the socket and moves messages for every
//   request until its own response is there, as a single-threaded client would. Requesters that wait
//   while another leads sleep, and the reader thread reads for them. The reader thread always watches
//   the socket for the server going away; it reads when requesters wait without a leader, when a leader
//   leaves work behind (a stalled request at the head, a failure: the leader wakes it) and to end the
//   connection on a read failure. A notice the server sends to an idle connection is read with the next
//   request, or when the server closes the connection after it.
//
// * The server mostly answers in the order it was asked. When a response is handed over, the requesters
//   of the next three open requests are told theirs is near: a sleeping one wakes up and waits on the
//   processor (briefly, yielding it now and then), so that the wake-up is paid while the server is still
//   working rather than after the response has come. The reader spins briefly for a requester that is
//   about to take a parked response.
//
// * Close may come from the owner, from any other thread, several at once, or from the reader itself
//   when the socket fails. It marks the connection closing, wakes every poll() through an eventfd,
//   joins the reader (unless it is the reader) and then, exactly once, ends every open request and
//   closes the socket. Later calls return once that is done; the destructor joins what is left.
#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ldapclient/conn.hpp"

namespace quellis::ldapclient::internal {

class TLSConn;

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

  RequestContext(int64_t id, std::shared_ptr<Waker> readerWake, std::weak_ptr<TLSConn> conn)
      : id_(id), readerWake_(std::move(readerWake)), conn_(std::move(conn)) {}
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
  // Something to take, or the queue is closed.
  bool IsReady() const { return ready_.load(std::memory_order_acquire); }
  // Leader side: `waker` is signalled when a response is placed or the queue closes while the requester
  // polls the socket; false (and nothing registered) when that has already happened. Null unregisters.
  bool SetPollWaker(Waker* waker);
  // Sleeps until there is something to take or the queue is closed.
  void AwaitReady();
  // Reader side: this request's response is probably next; a sleeping requester wakes up to wait for it
  // on the processor. Once per request.
  void ExpectSoon();
  // The requester stops listening: anything parked or offered later is dropped.
  void Release();
  // Closes the response queue; `last`, when given, is delivered before the end of the queue.
  void Terminate(std::optional<Error> last);

 private:
  void WakeReaderLocked(std::unique_lock<std::mutex>& lk);
  void SignalLeaderLocked();

  const int64_t id_;
  const std::shared_ptr<Waker> readerWake_;
  const std::weak_ptr<TLSConn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PacketResponse> parked_;  // taken in order; at most kParkedResponses
  std::optional<Error> last_;
  bool closed_ = false;
  bool released_ = false;
  bool readerWaiting_ = false;
  Waker* pollWaker_ = nullptr;  // the requester leads and polls the socket
  enum class Soon { No, Expected, Used };
  std::atomic<Soon> soon_{Soon::No};
  int receivers_ = 0;
  int taken_ = 0;                     // responses the requester has taken (its own thread only)
  std::atomic<bool> ready_{false};    // something to take, or the queue is closed
  std::atomic<bool> blocked_{false};  // a parked response stops the next one
};

class TLSConn final : public Conn {
 public:
  // Takes ownership of the connected socket and the SSL object (handshake done).
  TLSConn(int fd, SSL* ssl);
  ~TLSConn() override;

  void Start();

  // Called by a requester with nothing to take: returns once `waiting` has something to take (or its
  // queue is closed), having led or followed.
  void Await(RequestContext& waiting);

  void Close() override;
  bool IsClosing() const override { return closing_.load(std::memory_order_acquire); }
  int64_t nextMessageID() override;
  std::expected<std::shared_ptr<MessageContext>, Error> sendMessage(ber::Packet packet) override;
  void finishMessage(const std::shared_ptr<MessageContext>& ctx) override;

  // How many times the socket was closed (for tests: exactly once after any number of Close calls).
  int socketCloseCount() const { return socketCloses_.load(); }

  // Most undelivered messages the reader holds.
  static constexpr size_t kInboundCapacity = 10;
  // How many requests ahead of a delivered response get ready for theirs: enough to hide a wake-up behind
  // the server's time per request.
  static constexpr size_t kExpectAhead = 3;

 private:
  struct ReadOutcome;
  struct Inbound {
    int64_t id;
    ber::Packet packet;
    std::shared_ptr<RequestContext> ctx;  // set once the response has been matched to its request
    // The open requests with the next higher IDs, whose responses probably come next.
    std::array<std::shared_ptr<RequestContext>, kExpectAhead> next;
  };
  // What the holder of the reading role found when nothing more could move.
  struct PumpState {
    bool failed = false;                   // the connection must end (see failure_)
    std::shared_ptr<RequestContext> head;  // the oldest message waits for this request to take one
    bool wantBytes = false;                // there is room for more messages: wait for the socket
    short socketEvents = POLLIN;           // what the socket must become for TLS to go on
    bool leftover = false;                 // work remains that the reader thread must pick up
  };
  void ReaderMain();
  void ReaderLoop();
  // Requires roleMutex_. Cuts whole messages out of the buffer, hands them over in arrival order and
  // reads from TLS while there is room, until nothing moves without waiting or `self` has a response.
  PumpState Pump(bool socketReady, const RequestContext* self);
  // Requires roleMutex_. The connection must end; `why` is the read error to report, if any.
  void Fail(std::optional<std::string> why);
  bool CutMessages();
  bool DeliverFront();
  ReadOutcome ReadAvailable();
  void LockRole();
  // Reads for everyone until `waiting` has something to take, a stalled request at the head or a
  // failure needs the reader thread, or Close; true when work is left for the reader thread.
  bool Lead(RequestContext& waiting);
  void ReadFailed(const std::string& text);
  // Queues a whole message for the socket and writes the queue unless another thread is doing so.
  void Post(std::string bytes, const std::shared_ptr<RequestContext>& ctx);
  // Takes everything queued; false (and no writer any more) when nothing is.
  bool TakeQueue(std::string& batch, std::vector<std::shared_ptr<RequestContext>>& requests);
  // Requires writeMutex_. Writes whole messages in one TLS write.
  std::optional<std::string> WriteLocked(const std::string& bytes);
  void BeginClose();
  void Finalize();

  const int fd_;
  SSL* const ssl_;
  std::weak_ptr<TLSConn> self_;  // for requests, whose requesters may lead
  const std::shared_ptr<Waker> readerWake_ = std::make_shared<Waker>();
  Waker closeWake_;  // signalled once by Close, never drained

  std::atomic<bool> closing_{false};

  std::mutex sslMutex_;        // every SSL_* call on ssl_
  std::mutex writeMutex_;      // one whole message at a time; guards the socket's life against writers
  bool sslFatal_ = false;      // under sslMutex_: no close_notify after a fatal error
  bool socketClosed_ = false;  // under writeMutex_ and sslMutex_

  // Messages waiting to be written: requesters that come while another writes leave theirs here, and
  // the writer sends them together in one TLS write.
  std::mutex queueMutex_;
  std::string queued_;
  std::vector<std::shared_ptr<RequestContext>> queuedRequests_;
  bool writing_ = false;

  std::mutex tableMutex_;
  int64_t nextID_ = 1;
  bool ended_ = false;  // open requests have been ended; no new ones, no more IDs
  std::map<int64_t, std::shared_ptr<RequestContext>> table_;  // ordered: the next request is at hand
  std::optional<Error> closeErr_;  // set by the reader on a read failure while not closing

  // The reading role: whoever holds roleMutex_ owns everything below it up to the next blank line.
  std::mutex roleMutex_;
  std::string buf_;
  size_t bufStart_ = 0;
  size_t bufEnd_ = 0;
  std::deque<Inbound> inbound_;  // cut out, not yet handed over; at most kInboundCapacity
  bool drained_ = false;         // the last read emptied TLS: wait for the socket before reading again
  bool failed_ = false;          // the connection must end; failure_ says why (none: no error to report)
  std::optional<std::string> failure_;

  std::atomic<bool> leading_{false};     // a requester leads
  std::atomic<int> waiters_{0};          // requesters that wait without leading
  std::atomic<bool> readerReads_{true};  // the reader thread is awake or watches the socket for data

  std::mutex joinMutex_;
  std::thread reader_;
  std::once_flag finalized_;
  std::atomic<int> socketCloses_{0};
};

}  // namespace quellis::ldapclient::internal
