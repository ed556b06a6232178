#pragma once
// A directory connection without a server, for every module's tests: it answers each request with the
// replies a test scripts for it (by protocol operation, by a matcher, or by one script for the rest),
// records every request envelope it was sent, counts Close and finished requests, and fails requests
// with the network error once closed or while set to fail, as a connection whose socket died does.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ber/ber.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/descriptions.hpp"

namespace quellis::testsupport {

// The scripted replies of one request; after the last one the request's response queue is closed.
class FakeContext final : public ldapclient::MessageContext {
 public:
  FakeContext(int64_t id, std::vector<ldapclient::PacketResponse> responses);
  int64_t id() const override { return id_; }
  std::optional<ldapclient::PacketResponse> Receive() override;
  // Replies taken so far, and still queued.
  int taken() const;
  size_t left() const;

 private:
  const int64_t id_;
  mutable std::mutex mu_;
  std::deque<ldapclient::PacketResponse> queue_;
  int taken_ = 0;
};

class FakeConn final : public ldapclient::Conn {
 public:
  using Replies = std::vector<ldapclient::PacketResponse>;
  // The replies to one request envelope {message ID, operation[, controls]}.
  using Script = std::function<Replies(const ber::Packet& envelope)>;
  using Matcher = std::function<bool(const ber::Packet& envelope)>;

  // `fallback` answers every request no rule took; without it such a request gets no reply.
  explicit FakeConn(Script fallback = {});

  // Rules, tried in the order added before the fallback: requests whose operation carries this
  // application tag (ldapclient::ApplicationBindRequest, ...), or that the matcher accepts.
  FakeConn& OnOp(uint32_t opTag, Script script);
  FakeConn& On(Matcher matcher, Script script);
  // While set, every request fails with the network error without being recorded (IsClosing stays
  // false: the connection looks alive until it is used).
  FakeConn& Failing(bool failing = true);

  void Close() override;
  bool IsClosing() const override;
  int64_t nextMessageID() override;
  std::expected<std::shared_ptr<ldapclient::MessageContext>, ldapclient::Error> sendMessage(
      ber::Packet packet) override;
  void finishMessage(const std::shared_ptr<ldapclient::MessageContext>&) override;

  // The envelopes sent, in order (failed sends are not among them), and their contexts.
  std::vector<ber::Packet> Sent() const;
  std::vector<std::shared_ptr<FakeContext>> Contexts() const;
  // The i-th envelope sent, encoded, as spaced hex.
  std::string SentHex(size_t i = 0) const;
  // The sent envelopes whose operation carries this application tag.
  std::vector<ber::Packet> SentOps(uint32_t opTag) const;
  int Finished() const;
  int Closes() const;

 private:
  struct Rule {
    Matcher matcher;
    Script script;
  };

  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  Script fallback_;
  bool failing_ = false;
  int closes_ = 0;
  int finished_ = 0;
  int64_t nextID_ = 1;
  std::vector<ber::Packet> sent_;
  std::vector<std::shared_ptr<FakeContext>> contexts_;
};

// --- Reply builders ------------------------------------------------------------------------------

// The message ID of an envelope.
int64_t IdOf(const ber::Packet& envelope);
// The application tag of an envelope's protocol operation.
uint32_t OpOf(const ber::Packet& envelope);

// An LDAPResult protocol operation with the given application tag.
ber::Packet Result(uint32_t tag, int64_t code, std::string matched = "", std::string diag = "");
// A SearchResultEntry operation: the DN and each attribute with its values, in the order given.
ber::Packet Entry(const std::string& dn,
                  const std::vector<std::pair<std::string, std::vector<std::string>>>& attributes);
// A message {id, op[, controls]} as the reader hands it over: decoded from its own encoding.
ldapclient::PacketResponse Reply(int64_t id, ber::Packet op,
                                 std::optional<ber::Packet> controls = std::nullopt);
// A message decoded from raw bytes.
ldapclient::PacketResponse ReplyBytes(const std::string& bytes);
// An error delivered in place of a message.
ldapclient::PacketResponse Failure(ldapclient::Error err);
// A [0] Controls element holding raw Control SEQUENCEs.
ber::Packet ControlsElement(std::vector<ber::Packet> controls);
ber::Packet RawControl(std::string oid, std::optional<std::string> value);

// A script that answers with one result message of the given tag and code.
FakeConn::Script ResultAnswer(uint32_t tag, int64_t code = 0, std::string matched = "",
                              std::string diag = "");

}  // namespace quellis::testsupport
