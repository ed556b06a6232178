#pragma once
// An in-memory Conn for the operation tests: it records every message envelope sent and answers each
// with the responses a test scripts for it; after the last scripted response the request's response
// queue is closed.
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
#include "ldapclient/hex_testing.hpp"

namespace quellis::ldapclient::testing {

class FakeContext final : public MessageContext {
 public:
  FakeContext(int64_t id, std::vector<PacketResponse> responses)
      : id_(id), queue_(responses.begin(), responses.end()) {}
  int64_t id() const override { return id_; }
  std::optional<PacketResponse> Receive() override {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    PacketResponse r = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
    return r;
  }
  int taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }
  size_t left() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  const int64_t id_;
  mutable std::mutex mu_;
  std::deque<PacketResponse> queue_;
  int taken_ = 0;
};

class FakeConn final : public Conn {
 public:
  // The responses for one sent envelope (its message ID is envelope.children[0]).
  using Script = std::function<std::vector<PacketResponse>(const ber::Packet& envelope)>;

  explicit FakeConn(Script script = {}) : script_(std::move(script)) {}

  void Close() override { closing_ = true; }
  bool IsClosing() const override { return closing_; }
  int64_t nextMessageID() override { return nextID_++; }
  std::expected<std::shared_ptr<MessageContext>, Error> sendMessage(ber::Packet packet) override {
    if (closing_) return std::unexpected(NewError(ErrorNetwork, "ldap: connection closed"));
    auto responses = script_ ? script_(packet) : std::vector<PacketResponse>{};
    auto ctx = std::make_shared<FakeContext>(packet.children.at(0).Int(), std::move(responses));
    sent.push_back(std::move(packet));
    contexts.push_back(ctx);
    return ctx;
  }
  void finishMessage(const std::shared_ptr<MessageContext>&) override { ++finished; }

  // The first sent message, encoded.
  std::string SentHex(size_t i = 0) const { return Hex(sent.at(i).Encode()); }

  std::vector<ber::Packet> sent;
  std::vector<std::shared_ptr<FakeContext>> contexts;
  int finished = 0;

 private:
  Script script_;
  int64_t nextID_ = 1;
  bool closing_ = false;
};

// --- Reply builders ------------------------------------------------------------------------------

// An LDAPResult protocol operation with the given application tag.
inline ber::Packet Result(uint32_t tag, int64_t code, std::string matched = "", std::string diag = "") {
  ber::Packet op = ber::Packet::Make(ber::Class::Application, true, tag);
  op.Append(ber::Packet::Enumerated(code));
  op.Append(ber::Packet::OctetString(matched));
  op.Append(ber::Packet::OctetString(diag));
  return op;
}

// A message {id, op[, controls]} as the reader hands it over: decoded from its own encoding.
inline PacketResponse Reply(int64_t id, ber::Packet op, std::optional<ber::Packet> controls = std::nullopt) {
  ber::Packet msg = ber::Packet::Sequence();
  msg.Append(ber::Packet::Integer(id));
  msg.Append(std::move(op));
  if (controls) msg.Append(std::move(*controls));
  auto decoded = ber::Decode(msg.Encode());
  return PacketResponse{.Packet = std::move(decoded.packet), .Err = std::nullopt};
}

inline PacketResponse ReplyBytes(const std::string& bytes) {
  return PacketResponse{.Packet = ber::Decode(bytes).packet, .Err = std::nullopt};
}

inline PacketResponse Failure(Error err) {
  return PacketResponse{.Packet = std::nullopt, .Err = std::move(err)};
}

// A [0] Controls element holding raw Control SEQUENCEs.
inline ber::Packet ControlsElement(std::vector<ber::Packet> controls) {
  ber::Packet c = ber::Packet::Make(ber::Class::Context, true, 0);
  c.children = std::move(controls);
  return c;
}

inline ber::Packet RawControl(std::string oid, std::optional<std::string> value) {
  ber::Packet c = ber::Packet::Sequence();
  c.Append(ber::Packet::OctetString(oid));
  if (value) c.Append(ber::Packet::OctetString(*value));
  return c;
}

inline int64_t IdOf(const ber::Packet& envelope) { return envelope.children.at(0).Int(); }

}  // namespace quellis::ldapclient::testing
