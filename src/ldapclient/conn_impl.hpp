#pragma once
// The TLS connection behind `Conn`. Internal to the module; tests reach it through this header.
//
// How the work is split, and why
// ------------------------------
// OpenSSL forbids using one SSL object from two threads at once, but a connection must read responses
// while requesters write. After the handshake the SSL object reads and writes two memory BIOs, and every
// SSL_* and BIO_* call on them is made under `sslMutex_`, which is held only while TLS encrypts or
// decrypts: the reading role reads the socket (non-blocking) outside it and hands the ciphertext to
// rbio_, a writer encrypts into wbio_ and sends what it takes out of it outside the lock. So a reader
// never waits for a writer's system call, nor a writer for a reader's; threads wait for readiness with
// poll() outside every lock.
//
// There is no dispatcher thread: IDs come from an atomic counter, the table of open requests is split in
// kTableShards shards with a lock each, and each requester does its own bookkeeping, which saves two
// thread hand-offs per request. The reading role only frames messages and reads their IDs; a requester
// decodes the messages it takes, so that the elements of a response are allocated and freed by one
// thread (freeing another thread's memory makes glibc take that thread's arena lock).
//
// Roles, and the fields each may touch (files: conn_write.cpp, conn_read.cpp, conn_close.cpp,
// conn_request.cpp):
//
//   role                 who                              fields
//   -------------------  -------------------------------  ----------------------------------------------
//   requester            any thread calling sendMessage,  nextID_, ended_ (atomics); shards_ (each
//                        Receive, finishMessage           TableShard::mu); queued_, queuedRequests_,
//                                                         writing_ (queueMutex_); its RequestContext
//                                                         (mu_, ready_, sleepers_); waiters_, leading_
//   writer               the requester (or reading role)  wire_, socketClosed_ (writeMutex_); SSL_write,
//                        that found writing_ false        wbio_, sslFatal_ (sslMutex_); send() and, on a
//                                                         stalled write, shutdown() on fd_; closeErr_
//                                                         (closeErrMutex_); tlsOutputWaits_
//   reading role         whoever holds roleMutex_: the    buf_, bufStart_, bufEnd_, net_, inbound_,
//                        reader thread or the leader      drained_, failed_, failure_; read() on fd_;
//                                                         SSL_read, rbio_, wbio_ pending (sslMutex_);
//                                                         shard lookups (TableShard::mu); RequestContext
//                                                         Offer (mu_); tlsOutputWaits_
//   reader thread        reader_ (a std::jthread)         readerReads_; closeErr_ (closeErrMutex_)
//   closer               Close, from any thread, the      closing_, closeWake_; ended_, then every shard
//                        reader, or a requester that      (TableShard::mu); closeErr_ (closeErrMutex_);
//                        took a broken message; Finalize  the socket, wire_ and socketClosed_
//                        runs once                        (writeMutex_ then sslMutex_)
//
// Lock order (a lock may be taken while holding one above it, never the other way round):
//
//   roleMutex_  ->  writeMutex_ -> queueMutex_ | sslMutex_ | closeErrMutex_
//   roleMutex_  ->  TableShard::mu | sslMutex_ | RequestContext::mu_ | closeErrMutex_
//   leadMutex_  (alone)
//
// The reading role takes writeMutex_ (through Post) only to send what TLS wrote on its own while reading.
// A shard's lock and RequestContext::mu_ are never held together: a request found in the table is copied
// out and offered its response after the shard lock is released. A shard's nodes are made and freed
// outside its lock.
//
// Writing. A requester queues its whole encoded message and, unless another thread is writing, writes
// the queue itself. Messages queued while a write is under way go out together in the next write: whole
// messages only, so they never interleave on the wire. Requests are pipelined. A failed write ends every
// request it carried.
//
// Reading. Whoever holds the reading role reads large chunks, decrypts them, cuts them into messages and
// hands each to the request that owns its ID, in arrival order; the consecutive messages of one request
// are parked under one lock with one wake-up. A request parks at most kParkedResponses; when a further
// response arrives for a request whose parked responses have not been taken, delivery waits, and
// everything behind waits with it, while reading goes on up to kInboundCapacity undelivered messages.
// A response for an ID with no open request (never sent, or the unsolicited ID 0) is decoded, labelled,
// dumped to standard output and dropped. A request released before its final response (a search its
// consumer stopped) stays in the table until that final response comes: the rest of its answer is
// dropped silently (undecoded), and the connection goes on. A broken message ends the connection with
// the decoder's error, whether the reading role finds it (framing, message ID) or the requester that
// decodes it (anything inside).
//
// Who reads. A requester that starts waiting while no other requester waits takes the reading role
// itself (it "leads"): it polls the socket and moves messages for every request until its own response
// is there, as a single-threaded client would, so a lone request costs no thread hand-off. Requesters
// that wait while another leads sleep on their request, and the reader thread reads for them. The reader
// thread always watches the socket for the server going away; it reads when requesters wait without a
// leader, when a leader leaves work behind (a stalled request at the head, a failure) and to end the
// connection on a read failure. Nobody spins: a thread that has nothing to do sleeps.
//
// Deadlines. A directory that stops answering must not hold a requester for ever: each wait of a
// requester for its next response, leading or asleep, ends at the connection's request time-out, counted
// afresh for every response, so a long answer whose messages keep coming is never cut. The requester then
// gets `Error` 85 and releases its request like a stopped search: the request stays in the table, what
// comes for it is dropped silently, its final response lets it go, and the connection serves the next
// requests as before. A writer that the server takes nothing from for as long cannot undo the part of a
// record it has sent: it ends the connection by shutting the socket down, and the reader closes it as on
// a read failure, with the write's error as the reason.
//
// The cross-thread handshakes
// ---------------------------
// 1. Waiter, leader and reader thread (TLSConn::Await, TLSConn::ReaderLoop). All on seq_cst atomics:
//    a waiter increments waiters_ and then reads leading_ and readerReads_; a leader clears leading_ and
//    then reads waiters_; the reader thread clears readerReads_ and then reads waiters_ and leading_.
//    So either the leader sees the new waiter when it leaves (and wakes the reader thread), or the waiter
//    sees that nobody leads; and either the reader thread sees the waiter before it stops reading, or the
//    waiter sees that it has stopped (and wakes it through readerWake_). No waiter sleeps unread.
// 2. Reader and a request that holds up delivery (RequestContext::ArmReaderWake, Receive, Release). The
//    reader arms the wake under the request's mu_ only while the request is still full; the requester
//    that takes a parked response or releases the request does so under the same mu_ and signals
//    readerWake_ when the wake is armed. The leader's own poll waker (SetPollWaker) works the same way
//    for responses placed while it polls.
// 3. Close and a leader (TLSConn::Await, TLSConn::Finalize). The socket must not be closed (and its
//    number reused) while a leader polls or reads it. Close sets closing_ and signals closeWake_, which
//    every leader polls; the leader clears leading_ and then, seeing closing_, notifies leadCv_ under
//    leadMutex_; Finalize waits on leadCv_ until leading_ is clear. Both sides are seq_cst, so either the
//    leader sees closing_ or Finalize sees leading_ clear.
// 4. A requester going to sleep and the thread that gives it something (RequestContext::AwaitReady,
//    SetReadyLocked). The requester sleeps on ready_ itself with a futex: it increments sleepers_ and then
//    reads ready_; the other side stores ready_ and then reads sleepers_ (all seq_cst), and wakes the word
//    after releasing mu_. Either the requester sees ready_ set, or the waker sees it asleep; a wake that
//    comes between the two finds ready_ changed and the futex wait returns at once.
// 5. TLS output of the reading role and the writer (TLSConn::ReadAvailable, TakeQueue). The reading role
//    sets tlsOutputWaits_ under sslMutex_ and then posts an empty message; a writer clears it under
//    sslMutex_ before it takes wbio_, and TakeQueue looks at it under queueMutex_ before it gives up
//    writing. So either the current writer sends those bytes or the post finds no writer and writes them.
//
// Close may come from the owner, from any other thread, several at once, from the reader itself when
// the socket fails, or from a requester that took a broken message. It marks the connection closing,
// wakes every poll() through an eventfd, joins the reader (unless it is the reader) and then, exactly
// once, ends every open request and closes the socket. Later calls return once that is done; the
// destructor joins what is left.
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
#include <utility>
#include <vector>

#include "ldapclient/conn.hpp"

namespace quellis::ldapclient::internal {

// --- Tuning: every constant of the connection's machinery ---------------------------------------------

// Responses the reader may park with a request that has not taken them yet; the next one waits, and every
// message behind it. Two: enough for a search's entry and the result that follows it.
inline constexpr size_t kParkedResponses = 2;
// Most undelivered messages the reading role holds before it stops reading.
inline constexpr size_t kInboundCapacity = 10;
// Buffer room offered to one SSL_read, and bytes read in one round before messages are handed over.
inline constexpr size_t kReadChunk = 16 * 1024;
inline constexpr size_t kReadRound = 64 * 1024;
// A buffer grown past this by an unusually large message is given back once it is empty.
inline constexpr size_t kBufferKeep = 4 * kReadRound;
// Shards of the table of open requests (each with its own lock).
inline constexpr size_t kTableShards = 16;
// A message's decoded form may take this many times its size, plus kDecodedFloor, before it is refused: a
// message of many tiny elements (ten million empty values) would otherwise cost a hundred times its size.
inline constexpr uint64_t kDecodedPerByte = 16;
inline constexpr uint64_t kDecodedFloor = uint64_t{8} << 20;
// Unclaimed messages (an unknown ID, a notice) are dumped to standard output up to this many bytes of
// dump per connection, each cut to kDumpEach; later ones are counted only.
inline constexpr size_t kDumpBudget = 64 * 1024;
inline constexpr size_t kDumpEach = 4 * 1024;
// Plaintext encrypted per round of a write (the TLS lock is released between rounds).
inline constexpr size_t kWriteChunk = 64 * 1024;

// --- Helpers shared by the connection's files ------------------------------------------------------

std::string Errno(int err);
// The text of the OpenSSL error after a failed call, for the plain errors of a failing connection.
std::string SSLErrorText(int sslError, int savedErrno);
// poll() that goes on after EINTR.
int PollFor(pollfd* fds, nfds_t n, int timeoutMs);

using Clock = std::chrono::steady_clock;
// When a wait gives up; Deadline::max() for none.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
// The deadline `timeout` from now; none for 0 (or less).
Deadline DeadlineAfter(std::chrono::nanoseconds timeout);
// The earlier of `deadline` and the calling thread's ScopedDeadline.
Deadline WithinScope(Deadline deadline);
// Milliseconds a poll() may wait before `deadline` (rounded up, so that it never wakes early); -1 for
// no deadline, 0 once it has passed.
int MillisUntil(Deadline deadline);
// What decoding `message` allocates (each element's record and the blocks of its content and children),
// found by walking the element headers without decoding; the decoder's error when that is more than
// kDecodedPerByte times its size plus kDecodedFloor.
std::expected<uint64_t, std::string> DecodedCost(std::string_view message);
std::optional<std::string> DecodedFormTooLarge(std::string_view message);

// The process-wide budget of replies being decoded (SetDecodeBudget): a requester holds its reply's
// decoded cost from the decode until it asks for the next reply or releases its request. One that finds
// the budget taken waits for room until its reply deadline; a reply larger than the whole budget is
// refused at once.
class DecodeBudget {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();
    void Release();

   private:
    friend class DecodeBudget;
    explicit Hold(uint64_t bytes) : bytes_(bytes) {}
    uint64_t bytes_ = 0;
  };
  static std::expected<Hold, std::string> Take(uint64_t bytes, Deadline until);
  // Bytes held now (for tests).
  static uint64_t Held();
};
// Decodes one message whose size is already bounded, with its decoded form bounded by that size.
ber::DecodeResult DecodeBounded(std::string_view message);
// Writes `text` to stdout as one block, so that concurrent dumps do not interleave.
void WriteStdout(const std::string& text);

class Waker;
// Records the waker the calling thread polls with while it leads (null when it stops), so that a response
// it places for its own request does not signal it.
void SetCurrentLeadWaker(Waker* waker);
// Whether the calling thread is the reader thread of `conn` (which must not join itself).
bool IsReaderThreadOf(const void* conn);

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

class RequestContext;

// A message cut from the stream, not yet handed over. Only its framing and its message ID have been read:
// the requester that takes it decodes it, so that the elements are allocated and freed by one thread.
struct Inbound {
  int64_t id;
  bool final;         // ends its request's answer (not an entry, a reference or an intermediate response)
  std::string bytes;  // the whole message
  std::shared_ptr<RequestContext> ctx;  // set once the message has been matched to its request
};

class RequestContext final : public MessageContext {
 public:
  RequestContext(int64_t id, std::shared_ptr<Waker> readerWake, std::weak_ptr<TLSConn> conn)
      : id_(id), readerWake_(std::move(readerWake)), conn_(std::move(conn)) {}
  int64_t id() const override { return id_; }
  std::optional<PacketResponse> Receive() override;

  struct OfferOutcome {
    size_t consumed = 0;        // messages placed or dropped, from the first on
    bool finalDropped = false;  // the final response of a released request was among the dropped
  };
  // Reader side: parks the run of this request's messages [first, first + n), in order, under one lock
  // and with one wake-up. Messages for a request that its requester released (or whose queue is closed)
  // are dropped. Stops early when kParkedResponses are parked.
  OfferOutcome Offer(std::deque<Inbound>::iterator first, size_t n);
  // Reader side, after Offer stopped early: asks to be woken through the reader's Waker once a parked
  // response is taken or the request ends; false when that has already happened (the reader should not
  // sleep).
  bool ArmReaderWake();
  // Something to take, or the queue is closed.
  bool IsReady() const { return ready_.load(std::memory_order_acquire) != 0; }
  // Leader side: `waker` is signalled when a response is placed or the queue closes while the requester
  // polls the socket; false (and nothing registered) when that has already happened. Null unregisters.
  bool SetPollWaker(Waker* waker);
  // Sleeps until there is something to take or the queue is closed (true), or until `deadline` (false).
  bool AwaitReady(Deadline deadline);
  // The requester stops listening: anything parked or offered later is dropped. True when the final
  // response has not been offered yet, so more of the answer may still come.
  bool Release();
  // Closes the response queue; `last`, when given, is delivered before the end of the queue.
  void Terminate(std::optional<Error> last);

 private:
  void WakeReaderLocked(std::unique_lock<std::mutex>& lk);
  void SignalLeaderLocked();
  // Under mu_: there is something to take (or the queue closed). True when requesters sleep: the caller
  // wakes them with WakeSleepers once it has released mu_.
  bool SetReadyLocked();
  void WakeSleepers();
  bool HasSomethingLocked() const { return parkedCount_ > 0 || last_.has_value() || closed_; }

  const int64_t id_;
  const std::shared_ptr<Waker> readerWake_;
  const std::weak_ptr<TLSConn> conn_;
  std::mutex mu_;
  // Parked messages, taken in order: a ring of kParkedResponses.
  std::array<std::string, kParkedResponses> parked_;
  size_t parkedFirst_ = 0;
  size_t parkedCount_ = 0;
  std::optional<Error> last_;
  bool closed_ = false;
  bool released_ = false;
  bool finalOffered_ = false;  // the response that ends the answer has come
  bool readerWaiting_ = false;
  DecodeBudget::Hold decoded_;  // the last reply taken, while its requester works on it
  Waker* pollWaker_ = nullptr;  // the requester leads and polls the socket
  // Something to take, or the queue is closed (1, else 0). Set under mu_; requesters sleep on this word
  // itself (a futex) so that a wake-up costs one system call and the woken thread takes no lock first.
  std::atomic<uint32_t> ready_{0};
  std::atomic<uint32_t> sleepers_{0};  // requesters asleep on ready_ (handshake 4)
};

class TLSConn final : public Conn {
 public:
  // Takes ownership of the connected socket and the SSL object (handshake done, memory BIOs set).
  // `requestTimeout` bounds every wait for a response and for the socket to take a write (0: none).
  // `maxMessage` bounds one reply message (0: DefaultMaxMessage).
  TLSConn(int fd, SSL* ssl, std::chrono::nanoseconds requestTimeout, uint64_t maxMessage = DefaultMaxMessage,
          SearchLimits searchLimits = {});
  ~TLSConn() override;

  void Start();

  // Called by a requester with nothing to take: returns once `waiting` has something to take (or its
  // queue is closed), having led or followed, or at `deadline`.
  void Await(RequestContext& waiting, Deadline deadline);
  // The deadline of a wait for the next response that starts now.
  Deadline ReplyDeadline() const { return WithinScope(DeadlineAfter(requestTimeout_)); }

  void Close() override;
  bool IsClosing() const override { return closing_.load(std::memory_order_acquire); }
  int64_t nextMessageID() override;
  std::expected<std::shared_ptr<MessageContext>, Error> sendMessage(ber::Packet packet) override;
  void finishMessage(const std::shared_ptr<MessageContext>& ctx) override;
  SearchLimits searchLimits() const override { return searchLimits_; }

  // A requester could not decode the message it took: the connection ends as on a read failure.
  void MessageBroken(const std::string& text);

  // How many times the socket was closed (for tests: exactly once after any number of Close calls).
  int socketCloseCount() const { return socketCloses_.load(); }
  // Open requests in the table (for tests).
  size_t openRequestCount();

 private:
  struct ReadOutcome;

  // What the holder of the reading role found when nothing more could move.
  struct PumpState {
    bool failed = false;                   // the connection must end (see failure_)
    std::shared_ptr<RequestContext> head;  // the oldest message waits for this request to take one
    bool wantBytes = false;                // there is room for more messages: wait for the socket
    bool leftover = false;                 // work remains that the reader thread must pick up
  };

  // conn_read.cpp
  void ReaderMain(std::stop_token);
  void ReaderLoop();
  // Requires roleMutex_. Cuts whole messages out of the buffer, hands them over in arrival order and
  // reads from TLS while there is room, until nothing moves without waiting or `self` has a response.
  PumpState Pump(bool socketReady, const RequestContext* self);
  // Requires roleMutex_. The connection must end; `why` is the read error to report, if any.
  void Fail(std::optional<std::string> why);
  bool CutMessages();
  // Hands messages over from the front of inbound_, in arrival order, until the front one waits for its
  // requester to take a parked response; true when any moved.
  bool Deliver();
  // Decodes a message the reading role cannot hand to a requester: it is dumped to standard output.
  void DumpUnclaimed(const std::string& bytes);
  ReadOutcome ReadAvailable();
  // Reads for everyone until `waiting` has something to take, a stalled request at the head or a
  // failure needs the reader thread, Close, or `deadline`; true when work is left for the reader thread.
  bool Lead(RequestContext& waiting, Deadline deadline);
  void ReadFailed(const std::string& text);
  // Removes `ctx` from the table if it is still there.
  void Forget(const std::shared_ptr<RequestContext>& ctx);

  // conn_write.cpp
  // Queues a whole message for the socket and writes the queue unless another thread is doing so. An
  // empty message without a request only sends what TLS has to say of its own.
  void Post(std::string bytes, const std::shared_ptr<RequestContext>& ctx);
  // Takes everything queued; false (and no writer any more) when nothing is, TLS's own output included.
  bool TakeQueue(std::string& batch, std::vector<std::shared_ptr<RequestContext>>& requests);
  // Requires writeMutex_. Encrypts whole messages and sends them, with whatever TLS has to send of its
  // own, in order.
  std::optional<std::string> WriteLocked(const std::string& bytes);
  // Requires writeMutex_. Sends `wire` to the socket, waiting for room unless Close has begun. When the
  // server takes nothing for a whole request time-out the connection ends (see Deadlines above).
  std::optional<std::string> SendLocked(const std::string& wire);

  // conn_close.cpp
  void BeginClose();
  void Finalize();
  // The leader is gone; tells a Close that waits for it.
  void LeaderLeft();

  const int fd_;
  SSL* const ssl_;
  const std::chrono::nanoseconds requestTimeout_;  // 0: requests wait without limit
  const uint64_t maxMessage_;                      // largest reply message taken
  const SearchLimits searchLimits_;                // what a search may keep, and for how long
  std::weak_ptr<TLSConn> self_;                    // for requests, whose requesters may lead
  const std::shared_ptr<Waker> readerWake_ = std::make_shared<Waker>();
  Waker closeWake_;  // signalled once by Close, never drained

  std::atomic<bool> closing_{false};

  // After the handshake TLS reads and writes memory: the reading role moves the socket's bytes into rbio_
  // and writers move wbio_'s bytes to the socket, both outside sslMutex_.
  BIO* const rbio_;
  BIO* const wbio_;
  std::mutex sslMutex_;        // every SSL_* and BIO_* call on ssl_, rbio_ and wbio_
  std::mutex writeMutex_;      // one whole message at a time; guards the socket's life against writers
  bool sslFatal_ = false;      // under sslMutex_: no close_notify after a fatal error
  bool socketClosed_ = false;  // under writeMutex_ and sslMutex_
  std::string wire_;           // under writeMutex_: the ciphertext being sent
  std::atomic<bool> tlsOutputWaits_{false};  // TLS wrote something while reading; a writer sends it

  // Messages waiting to be written: requesters that come while another writes leave theirs here, and
  // the writer sends them together in one TLS write.
  std::mutex queueMutex_;
  std::string queued_;
  std::vector<std::shared_ptr<RequestContext>> queuedRequests_;
  bool writing_ = false;

  // The table of open requests, in shards by message ID: every requester and the reading role look
  // requests up, add and remove them, and one lock for all of them would make them queue for it.
  using Table = std::map<int64_t, std::shared_ptr<RequestContext>>;
  struct alignas(64) TableShard {
    std::mutex mu;
    Table table;
  };
  TableShard& ShardOf(int64_t id) { return shards_[static_cast<uint64_t>(id) % kTableShards]; }
  std::array<TableShard, kTableShards> shards_;
  std::atomic<int64_t> nextID_{1};
  std::atomic<bool> ended_{false};  // open requests have been ended; no new ones, no more IDs

  std::mutex closeErrMutex_;
  // Why the connection failed, set once while not closing: by the reading role on a read failure, or by
  // a writer whose write the server stopped taking.
  std::optional<Error> closeErr_;

  // The reading role: whoever holds roleMutex_ owns everything below it up to the next blank line.
  std::mutex roleMutex_;
  std::string buf_;
  size_t bufStart_ = 0;
  size_t bufEnd_ = 0;
  std::array<char, kReadChunk> net_;  // ciphertext read from the socket, on its way into rbio_
  std::deque<Inbound> inbound_;       // cut out, not yet handed over; at most kInboundCapacity
  bool drained_ = false;              // the last read emptied TLS: wait for the socket before reading again
  bool failed_ = false;               // the connection must end; failure_ says why (none: no error to report)
  std::optional<std::string> failure_;
  size_t dumped_ = 0;   // bytes of unclaimed messages dumped so far
  size_t unshown_ = 0;  // unclaimed messages not dumped since the budget ran out

  std::atomic<bool> leading_{false};     // a requester leads
  std::atomic<int> waiters_{0};          // requesters that wait without leading
  std::atomic<bool> readerReads_{true};  // the reader thread is awake or watches the socket for data

  // Close waits here for a leader to leave (handshake 3).
  std::mutex leadMutex_;
  std::condition_variable leadCv_;

  std::mutex joinMutex_;
  std::jthread reader_;
  std::once_flag finalized_;
  std::atomic<int> socketCloses_{0};
};

}  // namespace quellis::ldapclient::internal
