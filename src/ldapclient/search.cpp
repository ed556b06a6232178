// LDAP search (RFC 4511 4.5), streamed and collected.
#include "ldapclient/search.hpp"

#include <utility>

#include "blocking/blocking.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/descriptions.hpp"
#include "ldapclient/filter.hpp"

namespace quellis::ldapclient {

const std::map<int, std::string>& ScopeMap() {
  static const auto* m = new std::map<int, std::string>{{ScopeBaseObject, "Base Object"},
                                                        {ScopeSingleLevel, "Single Level"},
                                                        {ScopeWholeSubtree, "Whole Subtree"}};
  return *m;
}

const std::map<int, std::string>& DerefMap() {
  static const auto* m = new std::map<int, std::string>{{NeverDerefAliases, "NeverDerefAliases"},
                                                        {DerefInSearching, "DerefInSearching"},
                                                        {DerefFindingBaseObj, "DerefFindingBaseObj"},
                                                        {DerefAlways, "DerefAlways"}};
  return *m;
}

SearchRequest NewSearchRequest(std::string baseDN, int scope, int derefAliases, int sizeLimit, int timeLimit,
                               bool typesOnly, std::string filter, std::vector<std::string> attributes,
                               ControlList controls) {
  return SearchRequest{.BaseDN = std::move(baseDN),
                       .Scope = scope,
                       .DerefAliases = derefAliases,
                       .SizeLimit = sizeLimit,
                       .TimeLimit = timeLimit,
                       .TypesOnly = typesOnly,
                       .Filter = std::move(filter),
                       .Attributes = std::move(attributes),
                       .Controls = std::move(controls)};
}

const std::vector<std::string>& Entry::GetAttributeValues(std::string_view attribute) const {
  static const std::vector<std::string> kNone;
  for (const auto& a : Attributes) {
    if (a.Name == attribute) return a.Values;
  }
  return kNone;
}

std::string Entry::GetAttributeValue(std::string_view attribute) const {
  const auto& values = GetAttributeValues(attribute);
  return values.empty() ? std::string() : values.front();
}

std::vector<std::string> AllValues(const SearchResult& result) {
  std::vector<std::string> values;
  for (const auto& entry : result.Entries) {
    for (const auto& attribute : entry.Attributes) {
      values.insert(values.end(), attribute.Values.begin(), attribute.Values.end());
    }
  }
  return values;
}

// --- SearchChannel -------------------------------------------------------------------------------

std::optional<SearchResult> SearchChannel::Receive() {
  std::unique_lock lock(mu_);
  if (!stopped_ && !closed_ && items_.empty()) {
    lock.unlock();
    blocking::WillBlock();
    lock.lock();
  }
  cv_.wait(lock, [&] { return stopped_ || closed_ || !items_.empty(); });
  if (stopped_ || items_.empty()) return std::nullopt;
  SearchResult r = std::move(items_.front());
  items_.pop_front();
  ++received_;
  cv_.notify_all();
  return r;
}

void SearchChannel::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  items_.clear();
  cv_.notify_all();
}

bool SearchChannel::Send(SearchResult result) {
  std::unique_lock lock(mu_);
  if (stopped_ || closed_) return false;
  items_.push_back(std::move(result));
  uint64_t mine = ++sent_;
  cv_.notify_all();
  if (!stopped_ && received_ + capacity_ < mine) {
    lock.unlock();
    blocking::WillBlock();
    lock.lock();
  }
  cv_.wait(lock, [&] { return stopped_ || received_ + capacity_ >= mine; });
  return !stopped_;
}

void SearchChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool SearchChannel::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// --- the search -------------------------------------------------------------------------------------

namespace {

// BOOLEAN with the content octet 0x01 for true, as the rest of the client's requests write it.
ber::Packet Boolean(bool v, std::string desc) {
  ber::Packet p = ber::Packet::Boolean(v, std::move(desc));
  p.data.assign(1, v ? '\x01' : '\x00');
  return p;
}

std::optional<Error> encodeSearchRequest(const SearchRequest& req, ber::Packet& op) {
  FilterResult filter = CompileFilter(req.Filter);
  if (filter.Err) return std::move(filter.Err);
  op = ber::Packet::Make(ber::Class::Application, true, ApplicationSearchRequest, "Search Request");
  op.children.reserve(8);
  op.Append(ber::Packet::OctetString(req.BaseDN, "Base DN"));
  op.Append(ber::Packet::Enumerated(req.Scope, "Scope"));
  op.Append(ber::Packet::Enumerated(req.DerefAliases, "Deref Aliases"));
  op.Append(ber::Packet::Integer(req.SizeLimit, "Size Limit"));
  op.Append(ber::Packet::Integer(req.TimeLimit, "Time Limit"));
  op.Append(Boolean(req.TypesOnly, "Types Only"));
  op.Append(std::move(filter.Packet));
  ber::Packet& attributes = op.Append(ber::Packet::Sequence("Attributes"));
  for (const auto& a : req.Attributes) attributes.Append(ber::Packet::OctetString(a, "Attribute"));
  return std::nullopt;
}

Error Malformed(const char* what) {
  return NewError(ErrorUnexpectedResponse, std::string("ldap: malformed search result ") + what);
}

// SearchResultEntry: objectName, then a SEQUENCE of {type, SET of values}.
std::optional<Error> readEntry(ber::Packet& op, Entry& entry) {
  if (op.children.empty() || op.children[0].constructed) return Malformed("entry");
  entry.DN = std::move(op.children[0].data);
  if (op.children.size() < 2) return std::nullopt;
  auto& attributes = op.children[1].children;
  entry.Attributes.reserve(attributes.size());
  for (ber::Packet& a : attributes) {
    if (a.children.empty() || a.children[0].constructed) return Malformed("entry");
    EntryAttribute& attribute = entry.Attributes.emplace_back();
    attribute.Name = std::move(a.children[0].data);
    if (a.children.size() < 2) continue;
    auto& values = a.children[1].children;
    attribute.Values.reserve(values.size());
    attribute.ByteValues.reserve(values.size());
    for (ber::Packet& v : values) {
      if (v.constructed) return Malformed("entry");
      attribute.Values.push_back(v.data);
      attribute.ByteValues.push_back(std::move(v.data));
    }
  }
  return std::nullopt;
}

// Runs one search and hands every result to `deliver`, which answers false once its consumer wants no
// more. The request is released on every way out before this returns.
template <typename Deliver>
std::optional<Error> runSearch(Conn& conn, const SearchRequest& req, Deliver&& deliver) {
  ber::Packet op;
  if (auto err = encodeSearchRequest(req, op)) return err;

  ber::Packet message = ber::Packet::Sequence("LDAP Request");
  message.children.reserve(3);
  message.Append(ber::Packet::Integer(conn.nextMessageID(), "MessageID"));
  message.Append(std::move(op));
  if (!req.Controls.empty()) message.Append(encodeControls(req.Controls));

  auto sent = conn.sendMessage(std::move(message));
  if (!sent) return std::move(sent.error());
  std::shared_ptr<MessageContext> ctx = std::move(*sent);
  struct Release {
    Conn& conn;
    const std::shared_ptr<MessageContext>& ctx;
    ~Release() { conn.finishMessage(ctx); }
  } release{conn, ctx};

  // A server that sends more entries than the request allowed is not read further: what a caller asked
  // for bounds what it keeps, whatever the server does.
  const size_t sizeLimit = req.SizeLimit > 0 ? static_cast<size_t>(req.SizeLimit) : 0;
  size_t entries = 0;
  while (true) {
    std::optional<PacketResponse> response = ctx->Receive();
    if (!response) return NewError(ErrorNetwork, "ldap: response channel closed");
    auto packet = response->ReadPacket();
    if (!packet) return std::move(packet.error());
    ber::Packet& msg = *packet;
    if (msg.children.size() < 2) return NewError(ErrorNetwork, "Invalid packet format");
    ber::Packet& reply = msg.children[1];
    switch (reply.tag) {
      case ApplicationSearchResultEntry: {
        if (sizeLimit > 0 && ++entries > sizeLimit) {
          return NewError(
              LDAPResultSizeLimitExceeded,
              "ldap: the server sent more entries than the size limit of " + std::to_string(sizeLimit));
        }
        SearchResult r;
        if (auto err = readEntry(reply, r.Entries.emplace_back())) return err;
        if (!deliver(std::move(r))) return std::nullopt;
        break;
      }
      case ApplicationSearchResultReference: {
        // Only the first URI of a reference is kept.
        if (reply.children.empty() || reply.children[0].constructed) return Malformed("reference");
        SearchResult r;
        r.Referrals.push_back(std::move(reply.children[0].data));
        if (!deliver(std::move(r))) return std::nullopt;
        break;
      }
      case ApplicationSearchResultDone: {
        if (auto err = GetLDAPError(&msg)) return err;
        if (msg.children.size() == 3) {
          SearchResult r;
          for (ber::Packet& element : msg.children[2].children) {
            auto control = DecodeControl(element);
            if (!control) return PlainError("failed to decode child control: " + control.error().Text());
            r.Controls.push_back(std::move(*control));
          }
          deliver(std::move(r));
        }
        return std::nullopt;
      }
      default:
        break;  // intermediate responses and the like are not ours to read
    }
  }
}

}  // namespace

std::expected<void, Error> Conn::SearchWithChannel(const SearchRequest& searchRequest,
                                                   const std::shared_ptr<SearchChannel>& ch) {
  if (!ch) return std::unexpected(NewError(ErrorUsage, "ldap: SearchWithChannel got nil channel"));
  struct CloseQueue {
    SearchChannel& ch;
    ~CloseQueue() { ch.Close(); }
  } closeQueue{*ch};
  auto err = runSearch(*this, searchRequest, [&](SearchResult&& r) { return ch->Send(std::move(r)); });
  if (err) return std::unexpected(std::move(*err));
  return {};
}

std::expected<void, Error> Conn::SearchWithCallback(const SearchRequest& searchRequest,
                                                    const std::function<bool(SearchResult&&)>& deliver) {
  auto err = runSearch(*this, searchRequest, [&](SearchResult&& r) { return deliver(std::move(r)); });
  if (err) return std::unexpected(std::move(*err));
  return {};
}

std::pair<SearchResult, std::optional<Error>> Conn::Search(const SearchRequest& searchRequest) {
  // Collected in the calling thread: the same results in the same order as a collector reading the
  // streamed form, without a thread per search.
  SearchResult collected;
  auto err = runSearch(*this, searchRequest, [&](SearchResult&& r) {
    for (auto& e : r.Entries) collected.Entries.push_back(std::move(e));
    for (auto& c : r.Controls) collected.Controls.push_back(std::move(c));
    for (auto& u : r.Referrals) collected.Referrals.push_back(std::move(u));
    return true;
  });
  return {std::move(collected), std::move(err)};
}

}  // namespace quellis::ldapclient
