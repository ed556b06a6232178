#pragma once
// For tests only: a directory connection without a server. It answers searches of cn=schema from a
// script (by the requested attribute), binds with a chosen result code, counts what it was asked, and
// after Close fails every request with the network error, as a connection whose socket died does.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ber/ber.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/descriptions.hpp"

namespace quellis::schemacache::testing {

// The answer to one search: the entry's values of the requested attribute, or an error.
struct SearchReply {
  std::vector<std::string> values;
  std::optional<ldapclient::Error> err;
  bool noEntry = false;  // answer with no entry at all
};

class FakeSchemaConn : public ldapclient::Conn {
 public:
  using Script = std::function<SearchReply(const std::string& attribute)>;

  explicit FakeSchemaConn(Script script, uint16_t bindResult = 0)
      : script_(std::move(script)), bindResult_(bindResult) {}

  void Close() override { closed_ = true; }
  bool IsClosing() const override { return closed_; }
  int64_t nextMessageID() override { return ++id_; }
  void finishMessage(const std::shared_ptr<ldapclient::MessageContext>&) override {}

  std::expected<std::shared_ptr<ldapclient::MessageContext>, ldapclient::Error> sendMessage(
      ber::Packet packet) override {
    if (closed_)
      return std::unexpected(ldapclient::NewError(ldapclient::ErrorNetwork, "ldap: connection closed"));
    const int64_t id = packet.children[0].Int();
    const ber::Packet& op = packet.children[1];
    auto ctx = std::make_shared<Context>(id);
    if (op.tag == ldapclient::ApplicationBindRequest) {
      binds_++;
      boundAs_ = op.children[1].Text();
      ctx->Push(Done(id, ldapclient::ApplicationBindResponse, bindResult_));
      return ctx;
    }
    const std::string attribute = op.children[7].children.empty() ? "" : op.children[7].children[0].Text();
    {
      std::lock_guard lock(mu_);
      requested_.push_back(attribute);
    }
    const SearchReply reply = script_(attribute);
    if (reply.err) {
      ctx->PushError(*reply.err);
      return ctx;
    }
    if (!reply.noEntry) {
      ber::Packet msg = ber::Packet::Sequence();
      msg.Append(ber::Packet::Integer(id));
      ber::Packet entry =
          ber::Packet::Make(ber::Class::Application, true, ldapclient::ApplicationSearchResultEntry);
      entry.Append(ber::Packet::OctetString("cn=schema"));
      ber::Packet& attributes = entry.Append(ber::Packet::Sequence());
      if (!reply.values.empty()) {
        ber::Packet& a = attributes.Append(ber::Packet::Sequence());
        a.Append(ber::Packet::OctetString(attribute));
        ber::Packet& set = a.Append(ber::Packet::Make(ber::Class::Universal, true, ber::TagSet));
        for (const auto& v : reply.values) set.Append(ber::Packet::OctetString(v));
      }
      msg.Append(std::move(entry));
      ctx->Push(RoundTrip(msg));
    }
    ctx->Push(Done(id, ldapclient::ApplicationSearchResultDone, 0));
    return ctx;
  }

  // The attributes asked for, in order.
  std::vector<std::string> Requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }
  int Binds() const { return binds_; }
  std::string BoundAs() const { return boundAs_; }

 private:
  class Context : public ldapclient::MessageContext {
   public:
    explicit Context(int64_t id) : id_(id) {}
    int64_t id() const override { return id_; }
    std::optional<ldapclient::PacketResponse> Receive() override {
      if (queue_.empty()) return std::nullopt;
      auto r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    void Push(ber::Packet p) { queue_.push_back(ldapclient::PacketResponse{std::move(p), std::nullopt}); }
    void PushError(ldapclient::Error e) {
      queue_.push_back(ldapclient::PacketResponse{std::nullopt, std::move(e)});
    }

   private:
    int64_t id_;
    std::deque<ldapclient::PacketResponse> queue_;
  };

  // Encoded and decoded again, so the client reads what it would read from a socket.
  static ber::Packet RoundTrip(const ber::Packet& p) { return ber::Decode(p.Encode()).packet; }

  static ber::Packet Done(int64_t id, uint32_t tag, uint16_t code) {
    ber::Packet msg = ber::Packet::Sequence();
    msg.Append(ber::Packet::Integer(id));
    ber::Packet& done = msg.Append(ber::Packet::Make(ber::Class::Application, true, tag));
    done.Append(ber::Packet::Enumerated(code));
    done.Append(ber::Packet::OctetString(""));
    done.Append(ber::Packet::OctetString(code == 0 ? "" : "refused by the fake"));
    return RoundTrip(msg);
  }

  Script script_;
  uint16_t bindResult_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> id_{0};
  std::atomic<int> binds_{0};
  std::string boundAs_;
  mutable std::mutex mu_;
  std::vector<std::string> requested_;
};

}  // namespace quellis::schemacache::testing
