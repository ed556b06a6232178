// LDAP search (RFC 4511 4.5), streamed and collected.
#include "ldapclient/search.hpp"

#include <algorithm>
#include <limits>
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

int SearchBound::Ask() const {
  if (kind_ != Kind::BaseRead && kind_ != Kind::UpTo) return 0;
  return static_cast<int>(
      std::min<uint64_t>(entries_, static_cast<uint64_t>(std::numeric_limits<int>::max())));
}

SearchRequest NewSearchRequest(std::string baseDN, int scope, int derefAliases, SearchBound bound,
                               int timeLimit, bool typesOnly, std::string filter,
                               std::vector<std::string> attributes, ControlList controls) {
  return SearchRequest{.BaseDN = std::move(baseDN),
                       .Scope = scope,
                       .DerefAliases = derefAliases,
                       .SizeLimit = bound.Ask(),
                       .TimeLimit = timeLimit,
                       .TypesOnly = typesOnly,
                       .Filter = std::move(filter),
                       .Attributes = std::move(attributes),
                       .Controls = std::move(controls),
                       .Bound = bound};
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
    for (ber::Packet& v : values) {
      if (v.constructed) return Malformed("entry");
      attribute.Values.push_back(std::move(v.data));
    }
  }
  return std::nullopt;
}

// What an entry costs its keeper: its DN, each attribute's name and every value, with the strings and
// records that hold them. A value counts twice, for its text and its octets, as when the two were kept
// apart: the byte cap stops a search at the same entry as it always did.
uint64_t KeptBytes(const Entry& entry) {
  uint64_t n = sizeof(Entry) + entry.DN.size();
  for (const auto& a : entry.Attributes) {
    n += sizeof(EntryAttribute) + a.Name.size();
    for (const auto& v : a.Values) n += 2 * (sizeof(std::string) + v.size());
  }
  return n;
}

Error SizeLimitError(std::string what) {
  return NewError(LDAPResultSizeLimitExceeded, "ldap: the server sent more " + std::move(what));
}

// Runs one search and hands every result to `deliver`, which answers false once its consumer wants no
// more. The request is released on every way out before this returns. `collected`: the caller keeps
// every result, so the connection's caps hold whatever the bound.
template <typename Deliver>
std::optional<Error> runSearch(Conn& conn, const SearchRequest& req, bool collected, Deliver&& deliver) {
  if (StopRequested()) return ClientGoneError();
  const SearchLimits limits = conn.searchLimits();
  // A search's own bound, the size limit it asked for, and, unless it hands every entry on, the
  // connection's caps: the smallest wins. 0 here means none.
  const bool capped = collected || req.Bound.kind() != SearchBound::Kind::Streamed;
  uint64_t maxEntries = req.Bound.Entries();
  auto tighten = [&](uint64_t n) {
    if (n > 0 && (maxEntries == 0 || n < maxEntries)) maxEntries = n;
  };
  if (req.SizeLimit > 0) tighten(static_cast<uint64_t>(req.SizeLimit));
  if (capped) tighten(std::max<uint64_t>(limits.entries, 1));
  const uint64_t maxBytes = capped ? std::max<uint64_t>(limits.bytes, 1) : 0;

  ber::Packet op;
  if (auto err = encodeSearchRequest(req, op)) return err;

  ber::Packet message = ber::Packet::Sequence("LDAP Request");
  message.children.reserve(3);
  message.Append(ber::Packet::Integer(conn.nextMessageID(), "MessageID"));
  message.Append(std::move(op));
  if (!req.Controls.empty()) message.Append(encodeControls(req.Controls));

  // The whole search, not only each reply, ends in time: a server that feeds one entry just inside each
  // reply's time-out holds it no longer than this.
  std::optional<ScopedDeadline> whole;
  if (limits.timeout > std::chrono::nanoseconds::zero()) {
    whole.emplace(std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.timeout));
  }

  auto sent = conn.sendMessage(std::move(message));
  if (!sent) return std::move(sent.error());
  std::shared_ptr<MessageContext> ctx = std::move(*sent);
  struct Release {
    Conn& conn;
    const std::shared_ptr<MessageContext>& ctx;
    ~Release() { conn.finishMessage(ctx); }
  } release{conn, ctx};

  // A server that sends more than the search may keep is not read further: what a caller asked for and
  // the connection's caps bound what it keeps, whatever the server does.
  uint64_t entries = 0;
  uint64_t bytes = 0;
  while (true) {
    if (StopRequested()) return ClientGoneError();
    std::optional<PacketResponse> response = ctx->Receive();
    if (!response) return NewError(ErrorNetwork, "ldap: response channel closed");
    auto packet = response->ReadPacket();
    if (!packet) return std::move(packet.error());
    ber::Packet& msg = *packet;
    if (msg.children.size() < 2) return NewError(ErrorNetwork, "Invalid packet format");
    ber::Packet& reply = msg.children[1];
    switch (reply.tag) {
      case ApplicationSearchResultEntry: {
        if (maxEntries > 0 && ++entries > maxEntries) {
          return SizeLimitError("entries than the size limit of " + std::to_string(maxEntries));
        }
        SearchResult r;
        if (auto err = readEntry(reply, r.Entries.emplace_back())) return err;
        if (maxBytes > 0 && (bytes += KeptBytes(r.Entries.back())) > maxBytes) {
          return SizeLimitError("than the " + std::to_string(maxBytes) + " bytes a search may keep");
        }
        if (!deliver(std::move(r))) return std::nullopt;
        break;
      }
      case ApplicationSearchResultReference: {
        // Only the first URI of a reference is kept.
        if (reply.children.empty() || reply.children[0].constructed) return Malformed("reference");
        if (maxEntries > 0 && ++entries > maxEntries) {
          return SizeLimitError("references than the size limit of " + std::to_string(maxEntries));
        }
        SearchResult r;
        r.Referrals.push_back(std::move(reply.children[0].data));
        if (maxBytes > 0 && (bytes += sizeof(std::string) + r.Referrals.back().size()) > maxBytes) {
          return SizeLimitError("than the " + std::to_string(maxBytes) + " bytes a search may keep");
        }
        if (!deliver(std::move(r))) return std::nullopt;
        break;
      }
      case ApplicationSearchResultDone: {
        if (auto err = GetLDAPError(&msg)) return err;
        if (msg.children.size() == 3) {
          SearchResult r;
          for (ber::Packet& element : msg.children[2].children) {
            auto control = DecodeControl(element);
            if (!control) {
              // A control read but refused by a bound is answered as that bound.
              if (control.error().IsLDAPError()) return std::move(control.error());
              return PlainError("failed to decode child control: " + control.error().Text());
            }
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
  auto err = runSearch(*this, searchRequest, false, [&](SearchResult&& r) { return ch->Send(std::move(r)); });
  if (err) return std::unexpected(std::move(*err));
  return {};
}

std::expected<void, Error> Conn::SearchWithCallback(const SearchRequest& searchRequest,
                                                    const std::function<bool(SearchResult&&)>& deliver) {
  auto err = runSearch(*this, searchRequest, false, [&](SearchResult&& r) { return deliver(std::move(r)); });
  if (err) return std::unexpected(std::move(*err));
  return {};
}

std::pair<SearchResult, std::optional<Error>> Conn::Search(const SearchRequest& searchRequest) {
  // Collected in the calling thread: the same results in the same order as a collector reading the
  // streamed form, without a thread per search.
  SearchResult collected;
  auto err = runSearch(*this, searchRequest, true, [&](SearchResult&& r) {
    for (auto& e : r.Entries) collected.Entries.push_back(std::move(e));
    for (auto& c : r.Controls) collected.Controls.push_back(std::move(c));
    for (auto& u : r.Referrals) collected.Referrals.push_back(std::move(u));
    return true;
  });
  return {std::move(collected), std::move(err)};
}

}  // namespace quellis::ldapclient
