#pragma once
// One LDAP v3 connection over TLS, shared by many concurrent requesters. Each request gets its own
// message ID; responses are routed back to the request that owns the ID. A connection never
// reconnects: once it has failed or been closed every later request fails at once.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ber/ber.hpp"
#include "ldapclient/control.hpp"
#include "ldapclient/error.hpp"
#include "ldapclient/passwd.hpp"
#include "ldapclient/search.hpp"
#include "ldapclient/update.hpp"

namespace quellis::ldapclient {

// Dial time-out for connect and TLS handshake together, when the settings give none.
inline constexpr std::chrono::nanoseconds DefaultTimeout = std::chrono::seconds(60);
// How long a request waits for its next reply message, when the settings give no other value.
inline constexpr std::chrono::nanoseconds DefaultRequestTimeout = std::chrono::seconds(60);

// Largest reply message a connection takes from the server, when the settings give no other value.
inline constexpr uint64_t DefaultMaxMessage = uint64_t{64} << 20;

// Decoded bytes of directory replies that the whole process holds at once, when the settings give no
// other value (see SetDecodeBudget).
inline constexpr uint64_t DefaultDecodeBudget = uint64_t{512} << 20;
// Sets the process-wide budget of replies being decoded (0: DefaultDecodeBudget): what decoding a reply
// allocates is held from its decode until its requester takes the next reply or ends its request; a
// requester that finds the budget taken waits for room until its reply deadline, then fails, and a reply
// larger than the whole budget fails at once (the connection goes on).
void SetDecodeBudget(uint64_t bytes);

// Looks up a host and port for a TCP connection: the socket addresses (each a sockaddr's bytes), or the
// text of the failure. It may block: the dial runs it on the service's bounded lookup threads and goes on
// without it at its deadline.
using DialResolver = std::function<std::expected<std::vector<std::vector<uint8_t>>, std::string>(
    const std::string& host, const std::string& port)>;

// Client settings of a directory connection: TLS 1.2 only, the server's certificate verified against
// `ctx`'s trust store and its name (or IP address) against the dialled host; and how long it waits for
// the server.
struct TLSConfig {
  // Client context carrying the trust roots. Built once and shared by every connection.
  std::shared_ptr<SSL_CTX> ctx;
  // Name to verify and to send as SNI; empty: the host part of the dialled address.
  std::string serverName;
  // Bound on the TCP connect and the TLS handshake together; 0: DefaultTimeout.
  std::chrono::nanoseconds dialTimeout = DefaultTimeout;
  // Longest wait of a request for its next reply message, and of a write for the server to take some of
  // it; 0: no limit. A search whose messages keep coming is cut only at searchLimits.timeout.
  std::chrono::nanoseconds requestTimeout = DefaultRequestTimeout;
  // Largest reply message taken from the server (a longer one ends the connection); 0: DefaultMaxMessage.
  // A message's decoded form is bounded by its size as well (see conn_impl.hpp).
  uint64_t maxMessage = DefaultMaxMessage;
  // The name lookup of the dial, which counts against dialTimeout; empty: the system's resolver.
  DialResolver resolver{};
  // What a search on the connection may keep and how long it may take (see SearchBound).
  SearchLimits searchLimits{};
};

// While one lives, every wait of the calling thread on a directory server (a dial, a reply, room for a
// write) ends at its deadline at the latest, whatever the connection's own time-outs: a piece of work made
// of several exchanges (a login) then has one deadline for the whole. Scopes nest; the earlier deadline
// holds.
class ScopedDeadline {
 public:
  explicit ScopedDeadline(std::chrono::steady_clock::time_point deadline);
  ~ScopedDeadline();
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;

 private:
  std::chrono::steady_clock::time_point previous_;
};

// While one lives, the calling thread's directory work ends once `gone` answers true (the HTTP client the
// work is for has gone): a wait for a reply looks at it at least every kStopCheck and a search before
// each message, and they then fail with `Error` 88 "ldap: the client of the request has gone". Scopes
// nest; either one stops the work.
class ScopedStop {
 public:
  static constexpr std::chrono::milliseconds kStopCheck{200};
  explicit ScopedStop(std::function<bool()> gone);
  ~ScopedStop();
  ScopedStop(const ScopedStop&) = delete;
  ScopedStop& operator=(const ScopedStop&) = delete;

 private:
  std::function<bool()> gone_;
  const ScopedStop* previous_;
  friend bool StopRequested();
  friend bool StopWatched();
};
// Whether a ScopedStop of the calling thread says its work should end.
bool StopRequested();
// Whether the calling thread has a ScopedStop at all.
bool StopWatched();
// The error of work ended by a ScopedStop.
Error ClientGoneError();

// Whether the calling thread's ScopedDeadline has passed: work that only computes, with no wait where
// the deadline would end it, asks now and then.
bool ScopedDeadlinePassed();

// A client context that trusts exactly the PEM certificates in `rootsPem` (none: trusts nothing).
std::expected<std::shared_ptr<SSL_CTX>, std::string> NewClientContext(
    const std::vector<std::string>& rootsPem);

// Writes one diagnostic line to standard error, prefixed with the local date and time
// ("2006/01/02 15:04:05 message").
void LogDiagnostic(std::string_view message);

// What a requester receives: a response message or an error.
struct PacketResponse {
  std::optional<ber::Packet> Packet;
  std::optional<Error> Err;
  // The response message, or the delivered error ("ldap: could not retrieve response" when neither).
  std::expected<ber::Packet, Error> ReadPacket();
};

class Conn;

// One open request. The connection parks at most two responses with it; further responses (and every
// message behind them on the connection) wait until the requester takes them or releases the request.
// A request released before its final response (a stopped search) drops the rest of its answer silently.
class MessageContext {
 public:
  virtual ~MessageContext() = default;
  virtual int64_t id() const = 0;
  // The next response; none once the response queue is closed. When none comes within the
  // connection's request time-out: the error `Error` 85 "ldap: connection timed out" (the request stays
  // open until it is released; what comes for it after that is dropped).
  virtual std::optional<PacketResponse> Receive() = 0;
};

// Records of the standard operations.
struct SimpleBindRequest {
  std::string Username;
  std::string Password;
  ControlList Controls;
  bool AllowEmptyPassword = false;
};
struct SimpleBindResult {
  ControlList Controls;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;

  // Shuts the connection down and returns when that is complete; any number of times, any thread.
  virtual void Close() = 0;
  virtual bool IsClosing() const = 0;

  // --- The request exchange, used by every operation ------------------------------------------
  // The next message ID (from 1); 0 once the connection has ended its open requests (closed).
  virtual int64_t nextMessageID() = 0;
  // Posts a whole message envelope; the returned context must be released with finishMessage.
  virtual std::expected<std::shared_ptr<MessageContext>, Error> sendMessage(ber::Packet packet) = 0;
  virtual void finishMessage(const std::shared_ptr<MessageContext>& ctx) = 0;
  // The bounds of every search on this connection.
  virtual SearchLimits searchLimits() const { return {}; }

  // Builds the envelope {ID, op[, controls]}, sends it, waits for one response and releases the
  // request: steps 1-5 of the exchange. `controls` is attached when given (an empty list gives an empty
  // Controls element); callers that attach only non-empty lists pass null for an empty one.
  std::expected<ber::Packet, Error> Exchange(ber::Packet op, const ControlList* controls);

  // --- Operations --------------------------------------------------------------------------------
  // Result shapes: an operation without a result gives `std::expected<void, Error>` (true on success), one
  // with a result `std::expected<T, Error>`. Only Search and PasswordModify give a pair, because they
  // return a result together with an error (the entries before a size limit, a referral's URI).
  std::expected<SimpleBindResult, Error> SimpleBind(const SimpleBindRequest& req);
  std::expected<void, Error> Bind(const std::string& username, const std::string& password);

  // Streamed search: one SearchResult per entry, per referral and for the final message's controls,
  // each waiting until `ch` takes it; `ch` is closed on every way out. A consumer that stops the
  // channel ends the search at the server's next message. No channel: `Error` 207.
  std::expected<void, Error> SearchWithChannel(const SearchRequest& searchRequest,
                                               const std::shared_ptr<SearchChannel>& ch);
  // Streamed search read on the calling thread: `deliver` receives the same results as the channel form,
  // each as soon as its message is read, and answers false to take no more (the search then ends as a
  // stopped channel ends it). Nothing is collected, so a large answer is never held whole.
  std::expected<void, Error> SearchWithCallback(const SearchRequest& searchRequest,
                                                const std::function<bool(SearchResult&&)>& deliver);
  // Collected search. The result is always there: on an error it holds what arrived before it (for
  // example the entries up to a size limit together with `Error` 4).
  std::pair<SearchResult, std::optional<Error>> Search(const SearchRequest& searchRequest);

  // Sends a complete ExtendedRequest element without controls and returns the whole reply message after
  // the extended-response check (see CheckExtendedResponse in extended.hpp).
  std::expected<ber::Packet, Error> SendRequest(ber::Packet encodedData);

  // Updates: success, else the server's `Error` or the connection's error. A reply of another
  // kind is logged and gives `Error` 205 "Unexpected Response: %d".
  std::expected<void, Error> Add(const AddRequest& req);
  std::expected<void, Error> Del(const DelRequest& req);
  std::expected<void, Error> Modify(const ModifyRequest& req);
  std::expected<void, Error> ModifyDN(const ModifyDNRequest& req);
  // Whether the entry's attribute holds the value (compareTrue); compareFalse and success give false.
  // A reply of another kind gives the plain error "unexpected Response: %d".
  std::expected<bool, Error> Compare(const CompareRequest& req);

  // RFC 3062 password modify. The result is there on success (with the generated password, if any) and
  // beside a server error (with the referral URI of a referral answer); none on other failures.
  std::pair<std::optional<PasswordModifyResult>, std::optional<Error>> PasswordModify(
      const PasswordModifyRequest& req);
};

using ConnPtr = std::shared_ptr<Conn>;

// Connects to `address` ("host:port") over TCP and performs the TLS handshake, both within the
// config's dial time-out. On failure: an `Error` 200 wrapping the dial error. The connection's
// requests wait for each reply message at most the config's request time-out: then the request fails
// with `Error` 85 "ldap: connection timed out", the rest of its answer is dropped when it comes, and
// the connection serves the next requests. A write the server takes nothing of for that long ends the
// connection (a TLS record may be cut in two): its requests fail with the plain error
// "unable to send request: i/o timeout".
std::expected<ConnPtr, Error> DialTLS(const std::string& network, const std::string& address,
                                      const TLSConfig& config);

}  // namespace quellis::ldapclient
