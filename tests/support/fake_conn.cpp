/*
 * Imitates an LDAP connection in memory. sendMessage picks the script for a request, runs it at
 * once and puts its replies in a FakeContext, from which the client takes them one by one with
 * Receive. A rule must be added before the request it should answer. One mutex guards the
 * connection's rules, counters and records, and each context has its own for its queue. The free
 * functions at the end build the replies.
 */
#include "support/fake_conn.hpp"

#include "support/hex.hpp"

namespace quellis::testsupport {

FakeContext::FakeContext(int64_t id, std::vector<ldapclient::PacketResponse> responses)
    : id_(id), queue_(std::make_move_iterator(responses.begin()), std::make_move_iterator(responses.end())) {}

std::optional<ldapclient::PacketResponse> FakeContext::Receive() {
  std::lock_guard lock(mu_);
  // An empty queue gives nullopt at once instead of blocking, so a client sees the end of the
  // replies without waiting.
  if (queue_.empty()) return std::nullopt;
  ldapclient::PacketResponse r = std::move(queue_.front());
  queue_.pop_front();
  ++taken_;
  return r;
}

int FakeContext::taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

size_t FakeContext::left() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

FakeConn::FakeConn(Script fallback) : fallback_(std::move(fallback)) {}

FakeConn& FakeConn::OnOp(uint32_t opTag, Script script) {
  return On([opTag](const ber::Packet& envelope) { return OpOf(envelope) == opTag; }, std::move(script));
}

FakeConn& FakeConn::On(Matcher matcher, Script script) {
  std::lock_guard lock(mu_);
  // The first match wins, so narrow rules must be added before broad ones: after OnOp(3, a), a
  // later OnOp(3, b) is never reached.
  rules_.push_back(Rule{std::move(matcher), std::move(script)});
  return *this;
}

FakeConn& FakeConn::Failing(bool failing) {
  std::lock_guard lock(mu_);
  failing_ = failing;
  return *this;
}

void FakeConn::Close() {
  std::lock_guard lock(mu_);
  // Counted rather than flagged, so a test can tell one Close from two.
  ++closes_;
}

bool FakeConn::IsClosing() const {
  std::lock_guard lock(mu_);
  return closes_ > 0;
}

int64_t FakeConn::nextMessageID() {
  std::lock_guard lock(mu_);
  return nextID_++;
}

std::expected<std::shared_ptr<ldapclient::MessageContext>, ldapclient::Error> FakeConn::sendMessage(
    ber::Packet packet) {
  Script script;
  {
    std::lock_guard lock(mu_);
    if (closes_ > 0 || failing_) {
      return std::unexpected(ldapclient::NewError(ldapclient::ErrorNetwork, "ldap: connection closed"));
    }
    // Matchers run with mu_ held, and the mutex is not recursive: a matcher that calls back into
    // this FakeConn would deadlock.
    for (const auto& rule : rules_) {
      if (rule.matcher(packet)) {
        // Copied, because once the lock is released another thread may add a rule and move the
        // vector's elements.
        script = rule.script;
        break;
      }
    }
    // An empty Script counts as none, so a rule added with one also ends up at the fallback.
    if (!script) script = fallback_;
  }
  // The script runs outside the lock: it may block, or look at what was sent.
  auto responses = script ? script(packet) : Replies{};
  auto ctx = std::make_shared<FakeContext>(IdOf(packet), std::move(responses));
  // Envelope and context are added under one lock, so Sent()[i] and Contexts()[i] belong to the
  // same request even with several senders. This happens after the script has returned, so a
  // script that calls Sent() does not find its own request there.
  std::lock_guard lock(mu_);
  sent_.push_back(std::move(packet));
  contexts_.push_back(ctx);
  return ctx;
}

void FakeConn::finishMessage(const std::shared_ptr<ldapclient::MessageContext>&) {
  std::lock_guard lock(mu_);
  ++finished_;
}

std::vector<ber::Packet> FakeConn::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<std::shared_ptr<FakeContext>> FakeConn::Contexts() const {
  std::lock_guard lock(mu_);
  return contexts_;
}

std::string FakeConn::SentHex(size_t i) const {
  std::lock_guard lock(mu_);
  // at() throws std::out_of_range when fewer than i + 1 requests were recorded.
  return Hex(sent_.at(i).Encode());
}

std::vector<ber::Packet> FakeConn::SentOps(uint32_t opTag) const {
  std::lock_guard lock(mu_);
  std::vector<ber::Packet> out;
  for (const auto& p : sent_) {
    if (OpOf(p) == opTag) out.push_back(p);
  }
  return out;
}

int FakeConn::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

int FakeConn::Closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

int64_t IdOf(const ber::Packet& envelope) { return envelope.children.at(0).Int(); }

uint32_t OpOf(const ber::Packet& envelope) {
  // An envelope without an operation gives UINT32_MAX, so OnOp and SentOps pass over it for
  // ordinary tags instead of failing.
  return envelope.children.size() > 1 ? envelope.children[1].tag : UINT32_MAX;
}

ber::Packet Result(uint32_t tag, int64_t code, std::string matched, std::string diag) {
  ber::Packet op = ber::Packet::Make(ber::Class::Application, true, tag);
  // The order is fixed by LDAPResult: code, matched DN, diagnostic text. The two strings are
  // written even when empty, since the fields are mandatory.
  op.Append(ber::Packet::Enumerated(code));
  op.Append(ber::Packet::OctetString(matched));
  op.Append(ber::Packet::OctetString(diag));
  return op;
}

ber::Packet Entry(const std::string& dn,
                  const std::vector<std::pair<std::string, std::vector<std::string>>>& attributes) {
  ber::Packet entry =
      ber::Packet::Make(ber::Class::Application, true, ldapclient::ApplicationSearchResultEntry);
  entry.Append(ber::Packet::OctetString(dn));
  // Append returns a reference to the child inside its parent, and the list is filled through it.
  // No sibling may be added to entry meanwhile, as that could move the child. The pair {"cn",
  // {"a", "b"}} becomes a SEQUENCE of "cn" and a SET of "a" and "b"; without values the SET stays,
  // empty.
  ber::Packet& list = entry.Append(ber::Packet::Sequence());
  for (const auto& [name, values] : attributes) {
    ber::Packet& a = list.Append(ber::Packet::Sequence());
    a.Append(ber::Packet::OctetString(name));
    ber::Packet& set = a.Append(ber::Packet::Make(ber::Class::Universal, true, ber::TagSet));
    for (const auto& v : values) set.Append(ber::Packet::OctetString(v));
  }
  return entry;
}

ldapclient::PacketResponse Reply(int64_t id, ber::Packet op, std::optional<ber::Packet> controls) {
  ber::Packet msg = ber::Packet::Sequence();
  msg.Append(ber::Packet::Integer(id));
  msg.Append(std::move(op));
  if (controls) msg.Append(std::move(*controls));
  auto decoded = ber::Decode(msg.Encode());
  return ldapclient::PacketResponse{.Packet = std::move(decoded.packet), .Err = std::nullopt};
}

ldapclient::PacketResponse ReplyBytes(const std::string& bytes) {
  return ldapclient::PacketResponse{.Packet = ber::Decode(bytes).packet, .Err = std::nullopt};
}

ldapclient::PacketResponse Failure(ldapclient::Error err) {
  return ldapclient::PacketResponse{.Packet = std::nullopt, .Err = std::move(err)};
}

ber::Packet ControlsElement(std::vector<ber::Packet> controls) {
  ber::Packet c = ber::Packet::Make(ber::Class::Context, true, 0);
  c.children = std::move(controls);
  return c;
}

ber::Packet RawControl(std::string oid, std::optional<std::string> value) {
  ber::Packet c = ber::Packet::Sequence();
  c.Append(ber::Packet::OctetString(oid));
  // nullopt leaves the element out, while "" adds an OCTET STRING of length zero.
  if (value) c.Append(ber::Packet::OctetString(*value));
  return c;
}

FakeConn::Script ResultAnswer(uint32_t tag, int64_t code, std::string matched, std::string diag) {
  // Captures by copy, because the script runs after this function has returned. The reply is built
  // per request with that request's ID, so one script can answer many: a request with ID 7 gets a
  // reply with ID 7.
  return [=](const ber::Packet& envelope) {
    return FakeConn::Replies{Reply(IdOf(envelope), Result(tag, code, matched, diag))};
  };
}

}  // namespace quellis::testsupport
