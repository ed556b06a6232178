// The fake directory server (tests/peers/fakedir/fakedir.py) for tests: LDAPS on 127.0.0.1 whose
// replies a test scripts, and which records every request it receives.
//
//   auto fake = quellis::testpeers::FakeDirPeer::Start();
//   ASSERT_TRUE(fake) << fake.error();
//   using quellis::testpeers::Reply, quellis::testpeers::Rule;
//   ASSERT_TRUE((*fake)->Script(Rule().Op("extended").Oid("2.16.840.1.113719.1.27.100.3")
//                                   .Then(Reply::Extended(0).Value(std::string("\x30\x84\0\0\0\0", 6)))));
//   ... dial (*fake)->Address() trusting (*fake)->CaFile() ...
//   auto requests = (*fake)->WaitForRequests(2);
//
// Rules are taken in the order they were scripted: a request takes the first rule that matches it;
// a request that no rule takes gets the default answer of the in-memory tree (binds succeed).
// tests/peers/README.md documents the JSON behind Rule and Reply.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peers/peer_process.hpp"

namespace quellis::testpeers {

// Attribute list of an entry: names with their values (byte strings), in order.
using Attributes = std::vector<std::pair<std::string, std::vector<std::string>>>;

// How a connection ends after the replies of a rule (or of a push).
enum class CloseMode { kNone, kGraceful, kAbort };

// One reply message. Unless set otherwise it carries the message ID of the request it answers
// (0 when it is pushed without a request).
class Reply {
 public:
  // An LDAPResult; its operation tag is the response tag of the request's kind (search: 5, ...).
  static Reply Result(int64_t code = 0, std::string matchedDn = {}, std::string message = {});
  // An ExtendedResponse (tag 24); name and value are left out when not given.
  static Reply Extended(int64_t code = 0);
  static Reply Entry(std::string dn, const Attributes& attributes);
  static Reply Reference(std::vector<std::string> uris);
  // These bytes exactly, as one whole message or any fragment (no message ID is added).
  static Reply Raw(std::string_view bytes);
  // The answer the in-memory tree would give (to combine with a delay, a hold or another ID).
  static Reply Default();

  Reply& MatchedDn(std::string dn);
  Reply& Message(std::string message);
  Reply& Name(std::string oid);          // responseName [10]
  Reply& Value(std::string_view bytes);  // responseValue [11]
  Reply& Referral(std::vector<std::string> uris);
  Reply& OpTag(int tag);         // another protocol tag, e.g. 7 (a modify response) to an extended request
  Reply& MessageId(int64_t id);  // 0 for an unsolicited notice, or an ID nobody asked for
  Reply& Delay(std::chrono::milliseconds delay);
  // Held back until the connection has received this many requests in all (then sent after the
  // replies of the request that made the count): answers go out of order.
  Reply& HoldUntil(int requestsOnConnection);
  // Hostile shapes: the message sent `times` times (with Delay, one per delay: a dribble); a diagnostic
  // message of `size` "E"; an engine chunk value of `size` octets; an entry's attribute x of `count`
  // empty values, or of `count` values of `size` (below 128) octets each.
  Reply& Repeat(int64_t times);
  Reply& MessageFill(int64_t size);
  Reply& PieceFill(int64_t size);
  Reply& EmptyValues(int64_t count);
  Reply& ShortValues(int64_t count, int size);
  Reply& Control(std::string oid, bool critical, std::optional<std::string> value = std::nullopt);

  const nlohmann::json& Json() const { return json_; }

 private:
  explicit Reply(nlohmann::json json) : json_(std::move(json)) {}
  nlohmann::json json_;
};

// Which requests a rule takes and what it does with them. A rule without conditions takes the
// next request of any kind; without replies it answers nothing.
class Rule {
 public:
  Rule();

  Rule& Op(std::string op);    // bind, search, modify, add, delete, moddn, compare, abandon, extended,
                               // unbind, unknown (another tag) or undecodable
  Rule& Tag(int opTag);        // protocol tag of the request
  Rule& Oid(std::string oid);  // request name of an extended request
  Rule& Dn(std::string dn);    // the request's DN (a search's base), compared without letter case
  Rule& OnConnection(int connection);
  Rule& Times(int times);  // how many requests it takes; 0: every matching one, for ever
  Rule& Then(const Reply& reply);
  Rule& Close(CloseMode mode);  // after the replies (with none: the request is left unanswered)

  const nlohmann::json& Json() const { return json_; }

 private:
  nlohmann::json json_;
};

// One request as the fake server received it.
struct ReceivedRequest {
  int index = 0;       // order over all connections, from 0
  int connection = 0;  // connection number, from 1
  int seq = 0;         // order on its connection, from 1
  std::optional<int64_t> messageId;
  std::optional<int> opTag;
  std::string op;           // as in Rule::Op
  std::string raw;          // the bytes exactly as received
  std::string decodeError;  // empty when it decoded
  nlohmann::json json;      // every recorded field (dn, base, filter, oid, value_hex, controls, ...)
};

struct FakeDirOptions {
  // All three or none; without them a test CA and certificates are made for this peer.
  std::string certFile;
  std::string keyFile;
  std::string caFile;
  std::chrono::milliseconds startTimeout = std::chrono::seconds(60);
};

class FakeDirPeer {
 public:
  static std::expected<std::unique_ptr<FakeDirPeer>, std::string> Start(const FakeDirOptions& options = {});

  // Stops the server by its pid with TERM and removes its temp folder.
  ~FakeDirPeer();
  FakeDirPeer(const FakeDirPeer&) = delete;
  FakeDirPeer& operator=(const FakeDirPeer&) = delete;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  std::string Address() const { return host_ + ":" + std::to_string(port_); }
  int ControlPort() const { return controlPort_; }
  pid_t Pid() const { return process_.Pid(); }
  const std::string& CaFile() const { return caFile_; }
  const std::string& OtherHost() const { return otherHost_; }
  const nlohmann::json& Json() const { return json_; }

  // Appends rules to the script.
  std::expected<void, std::string> Script(const Rule& rule);
  std::expected<void, std::string> Script(const std::vector<Rule>& rules);
  // Rules written as JSON (one rule object or a list; README.md lists the fields).
  std::expected<void, std::string> ScriptJson(const nlohmann::json& rules);
  std::expected<void, std::string> ClearScript();
  // Rules not yet used up.
  std::expected<int, std::string> PendingRules();

  std::expected<std::vector<ReceivedRequest>, std::string> Requests(size_t since = 0);
  // All requests once at least count were received; an error when the time-out passes first.
  std::expected<std::vector<ReceivedRequest>, std::string> WaitForRequests(
      size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::expected<void, std::string> ClearRequests();

  // Pushes replies without a request (message ID 0 unless set) to a connection: the given one, or
  // the latest open one. Returns the connections served.
  std::expected<std::vector<int>, std::string> Send(const std::vector<Reply>& replies,
                                                    std::optional<int> connection = std::nullopt,
                                                    CloseMode close = CloseMode::kNone);
  // Closes one connection, or every open one.
  std::expected<std::vector<int>, std::string> CloseConnections(std::optional<int> connection = std::nullopt,
                                                                CloseMode mode = CloseMode::kGraceful);
  // [{"id", "open", "requests", "bound_dn", "tls_error"}] of every connection so far.
  std::expected<nlohmann::json, std::string> Connections();

  // The in-memory tree.
  std::expected<void, std::string> PutEntry(const std::string& dn, const Attributes& attributes);
  std::expected<bool, std::string> DeleteEntry(const std::string& dn);
  std::expected<nlohmann::json, std::string> Tree();  // {dn: {attribute: [values]}}
  std::expected<void, std::string> ClearTree();

  // New connections get the certificate for OtherHost() (true) or for localhost (false).
  std::expected<void, std::string> UseOtherHostCertificate(bool other);

  // Any control command ({"cmd": ...}); the answer when it says "ok", else its error.
  std::expected<nlohmann::json, std::string> Command(
      nlohmann::json command, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  FakeDirPeer() = default;

  std::string tempDir_;
  PeerProcess process_;
  nlohmann::json json_;
  std::string host_;
  int port_ = 0;
  int controlPort_ = 0;
  std::string caFile_;
  std::string otherHost_;
  ControlConnection control_{"fakedir"};
};

}  // namespace quellis::testpeers
