/*
 * Builds extended requests for the engine, exchanges them over a connection, decodes the BER
 * values that come back and joins results delivered in pieces. A request record becomes a packet
 * through RequestOf, ExchangeForValues sends it and returns raw value strings, and the readers,
 * which rest on ElementHeaderAt, turn those into numbers or text. ReplyThenFetch chains two
 * exchanges, the second using a handle and size named by the first reply. FetchChunks leaves the
 * exchange to a callback and adds limits on size, time and memory. The only state shared between
 * calls here is a pair of atomic counters for the octets held by running or kept fetches.
 */
#include "ldapclient/engine/engine.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "ldapclient/descriptions.hpp"
#include "ldapclient/extended.hpp"

namespace quellis::ldapclient::engine {
namespace {

// Start of the first element's content: behind the SEQUENCE's header and the first element's header.
std::optional<size_t> FirstContentStart(std::string_view value) {
  auto seq = ElementHeaderAt(value, 0);
  if (!seq) return std::nullopt;
  // The SEQUENCE's own length is not compared with the value here. Only the two headers must lie
  // inside it, so the position returned can equal value.size() when the first element is empty and
  // last.
  auto first = ElementHeaderAt(value, seq->contentStart);
  if (!first) return std::nullopt;
  return first->contentStart;
}

// The first three integers are sent even when they are 0; only an empty ServerDN is dropped.
ber::Packet RequestOf(const ChunkedresultRequest& r) {
  std::vector<ber::Packet> fields;
  fields.push_back(ldapclient::IntegerField(r.DataHandle));
  fields.push_back(ldapclient::IntegerField(r.DataAmount));
  fields.push_back(ldapclient::IntegerField(r.Timeout));
  if (!r.ServerDN.empty()) fields.push_back(ldapclient::TextField(r.ServerDN));
  return ldapclient::NewExtendedRequest(r.ReqTypeOID, std::move(fields));
}

ber::Packet RequestOf(const PersistChunkedresultRequest& r) {
  std::vector<ber::Packet> fields;
  fields.push_back(ldapclient::IntegerField(r.DataHandle));
  fields.push_back(ldapclient::IntegerField(r.DataAmount));
  fields.push_back(ldapclient::IntegerField(r.Timeout));
  if (!r.ServerDN.empty()) fields.push_back(ldapclient::TextField(r.ServerDN));
  // A field left out gets no placeholder: with Key 0 and SubKey 5, the 5 follows directly after
  // ServerDN, or after Timeout when ServerDN is empty too. The order of these pushes is therefore
  // the order on the wire and must stay as it is.
  if (r.Key != 0) fields.push_back(ldapclient::IntegerField(r.Key));
  if (r.SubKey != 0) fields.push_back(ldapclient::IntegerField(r.SubKey));
  if (r.ChunkType != 0) fields.push_back(ldapclient::IntegerField(r.ChunkType));
  return ldapclient::NewExtendedRequest(r.ReqTypeOID, std::move(fields));
}

ber::Packet RequestOf(const PersistCloseChunkedRequest& r) {
  std::vector<ber::Packet> fields;
  fields.push_back(ldapclient::IntegerField(r.DataHandle));
  if (!r.ServerDN.empty()) fields.push_back(ldapclient::TextField(r.ServerDN));
  if (r.Key != 0) fields.push_back(ldapclient::IntegerField(r.Key));
  if (r.SubKey != 0) fields.push_back(ldapclient::IntegerField(r.SubKey));
  return ldapclient::NewExtendedRequest(r.ReqTypeOID, std::move(fields));
}

}  // namespace

ChunkedresultRequest NewChunkedresultRequest(int64_t datahandle, int64_t dataamount, int64_t timeout,
                                             std::string reqtypeoid) {
  // The empty server DN makes RequestOf leave that field out.
  return NewChunkedresultRequestV2(datahandle, dataamount, timeout, "", std::move(reqtypeoid));
}

ChunkedresultRequest NewChunkedresultRequestV2(int64_t datahandle, int64_t dataamount, int64_t timeout,
                                               std::string serverdn, std::string reqtypeoid) {
  // Designated initializers must follow the order in which the struct declares its members, so
  // reordering the fields in the header breaks this build.
  return ChunkedresultRequest{.DataHandle = datahandle,
                              .DataAmount = dataamount,
                              .Timeout = timeout,
                              .ServerDN = std::move(serverdn),
                              .ReqTypeOID = std::move(reqtypeoid)};
}

PersistChunkedresultRequest NewPersistChunkedresultRequestV2(int64_t datahandle, int64_t dataamount,
                                                             int64_t timeout, std::string serverdn,
                                                             int64_t driverid, int64_t statsoperation,
                                                             int64_t chunktype, std::string reqtypeoid) {
  // The driver id travels as Key and the statistics operation as SubKey; a 0 in either, or in the
  // chunk type, means RequestOf does not send it.
  return PersistChunkedresultRequest{.DataHandle = datahandle,
                                     .DataAmount = dataamount,
                                     .Timeout = timeout,
                                     .ServerDN = std::move(serverdn),
                                     .Key = driverid,
                                     .SubKey = statsoperation,
                                     .ChunkType = chunktype,
                                     .ReqTypeOID = std::move(reqtypeoid)};
}

PersistCloseChunkedRequest ClosePersistChunkedresultRequestV2(int64_t datahandle, std::string serverdn,
                                                              int64_t driverid, int64_t statsoperation,
                                                              std::string reqtypeoid) {
  return PersistCloseChunkedRequest{.DataHandle = datahandle,
                                    .ServerDN = std::move(serverdn),
                                    .Key = driverid,
                                    .SubKey = statsoperation,
                                    .ReqTypeOID = std::move(reqtypeoid)};
}

// Items keep the order of the vector and duplicates are kept. An empty vector gives a SET without
// elements, not an absent field.
ber::Packet TextListField(const std::vector<std::string>& items) {
  ber::Packet set = ber::Packet::Make(ber::Class::Universal, true, ber::TagSet);
  for (const auto& item : items) set.Append(ldapclient::TextField(item));
  return set;
}

void AddTextUnlessEmpty(std::vector<ber::Packet>& fields, const std::string& text) {
  if (!text.empty()) fields.push_back(ldapclient::TextField(text));
}

// The unset mark here is -1, so 0 is sent as a real value. This differs from Key, SubKey and
// ChunkType in the RequestOf overloads, where 0 means absent.
void AddIntegerUnlessUnset(std::vector<ber::Packet>& fields, int64_t v) {
  if (v != -1) fields.push_back(ldapclient::IntegerField(v));
}

ber::Packet IntegerListField(const std::vector<int64_t>& items) {
  ber::Packet set = ber::Packet::Make(ber::Class::Universal, true, ber::TagSet);
  for (int64_t item : items) set.Append(ldapclient::IntegerField(item));
  return set;
}

std::expected<std::vector<std::string>, Error> ExchangeForValues(Conn& conn, ber::Packet request) {
  auto reply = conn.SendRequest(std::move(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::vector<std::string> values;
  // An LDAP message carries its message ID as the first child and the operation as the second,
  // hence index 1.
  const ber::Packet& op = reply->children[1];
  // resultCode, matchedDN and diagnosticMessage come first; the value is context tag 11.
  for (size_t i = 3; i < op.children.size(); ++i) {
    const ber::Packet& e = op.children[i];
    // Optional elements such as a referral or the response name can also stand behind the first
    // three, so the tag is checked rather than the position.
    if (e.cls == ber::Class::Context && e.tag == 11) values.push_back(e.Content());
  }
  return values;
}

std::optional<Error> SendWithoutWaiting(Conn& conn, ber::Packet request) {
  // The envelope is built by hand because this path bypasses SendRequest, which would wait for the
  // reply. The message ID has to come before the operation.
  ber::Packet envelope = ber::Packet::Sequence("LDAP Request");
  envelope.Append(ber::Packet::Integer(conn.nextMessageID(), "MessageID"));
  envelope.Append(std::move(request));
  auto ctx = conn.sendMessage(std::move(envelope));
  if (!ctx) return std::move(ctx.error());
  // Releasing the context right after queuing is what makes this a send without waiting; the error
  // return above has no context to release.
  conn.finishMessage(*ctx);
  return std::nullopt;
}

Error ReplyValueDecodingError(std::string_view operation) {
  return ldapclient::NewError(
      ldapclient::ErrorUnexpectedResponse,
      "ldap: " + std::string(operation) + ": the engine's response value could not be decoded");
}

std::expected<uint32_t, Error> ReadNumberOfWidth(std::string_view octets, std::string_view operation,
                                                 std::string_view what) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto fail = [&](std::string_view why) {
    std::string shown;
    // Reading through unsigned char keeps octets from 0x80 up positive; with a signed char the
    // shift would give a negative index into kHex.
    for (unsigned char c : octets.substr(0, 8)) {
      shown.push_back(kHex[c >> 4]);
      shown.push_back(kHex[c & 0xF]);
    }
    if (octets.size() > 8) shown += "... (" + std::to_string(octets.size()) + " octets)";
    return std::unexpected(ldapclient::NewError(ldapclient::ErrorUnexpectedResponse,
                                                "ldap: " + std::string(operation) + ": the engine's " +
                                                    std::string(what) + " \"" + shown + "\" " +
                                                    std::string(why)));
  };
  if (octets.empty()) return fail("has no octets");
  // This limit comes before the loop because eight octets just fill the 64-bit accumulator; a
  // ninth would push the first one out unnoticed.
  if (octets.size() > 8) return fail("is wider than a 32-bit number");
  uint64_t n = 0;
  for (unsigned char c : octets) n = (n << 8) | c;
  // 7F FF FF FF is the largest number accepted, and 80 00 00 00 is refused. Eight octets 00 00 00
  // 00 00 00 01 00 pass as 256, since leading zeros add nothing.
  if (n > 2147483647) return fail("is out of range");
  return static_cast<uint32_t>(n);
}

int64_t readInt64FromByteSlice(std::string_view content) {
  uint64_t v = 0;
  // With more than eight octets only the last eight would count, so getChunkedResultHandles
  // refuses such elements before it calls this.
  for (unsigned char c : content.substr(content.size() > 8 ? content.size() - 8 : 0)) v = (v << 8) | c;
  return static_cast<int64_t>(v);
}

std::expected<std::vector<int64_t>, Error> getChunkedResultHandles(std::string_view value) {
  auto fail = [] { return std::unexpected(ReplyValueDecodingError("getChunkedResultHandles")); };
  auto seq = ElementHeaderAt(value, 0);
  // ElementHeaderAt guarantees that contentStart is at most value.size(), so the subtraction
  // cannot wrap. Comparing this way round also avoids adding an untrusted length to a position.
  if (!seq || seq->length > value.size() - seq->contentStart) return fail();
  const size_t end = seq->contentStart + static_cast<size_t>(seq->length);
  std::vector<int64_t> numbers;
  size_t pos = seq->contentStart;
  // For 30 84 00 00 00 06 02 01 05 02 01 FF, pos starts at 6 and end is 12; the elements move pos
  // to 9 and then 12. An empty SEQUENCE gives an empty list, not an error, and octets behind the
  // SEQUENCE are ignored. Each header takes at least two octets, so the loop always advances.
  while (pos < end) {
    // No reply of the engine's holds more numbers than this: a longer list is none of its.
    if (numbers.size() == kMostReplyIntegers) return fail();
    // Cutting the view at end keeps a truncated last element from borrowing header octets that lie
    // behind the SEQUENCE.
    auto element = ElementHeaderAt(value.substr(0, end), pos);
    if (!element || element->length > end - element->contentStart) return fail();
    if (element->length > 8) return fail();
    numbers.push_back(readInt64FromByteSlice(value.substr(element->contentStart, element->length)));
    pos = element->contentStart + static_cast<size_t>(element->length);
  }
  return numbers;
}

std::optional<ElementHeader> ElementHeaderAt(std::string_view value, size_t pos) {
  // The first test must stay in front: with pos beyond the end, the subtraction in the second
  // would wrap to a huge number.
  if (pos >= value.size() || value.size() - pos < 2) return std::nullopt;
  auto l0 = static_cast<uint8_t>(value[pos + 1]);
  size_t start = pos + 2;
  if (l0 < 0x80) return ElementHeader{start, l0};
  size_t n = l0 & 0x7F;
  // n is 0 for the octet 0x80, BER's indefinite length, which is not supported. The last test
  // makes sure the length octets themselves are present before they are read.
  if (n == 0 || n > 4 || value.size() - start < n) return std::nullopt;
  uint64_t len = 0;
  for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(value[start + i]);
  // For 04 82 01 00 at position 0 this gives contentStart 4 and length 256. Whether 256 octets
  // really follow is not checked, so a caller must compare the length with what is left before
  // using it.
  return ElementHeader{start + n, len};
}

// The view returned points into the caller's value and lives no longer than it does. On failure
// `next` is left untouched.
std::optional<std::string_view> ElementContentAt(std::string_view value, size_t pos, size_t* next) {
  auto header = ElementHeaderAt(value, pos);
  if (!header || header->length > value.size() - header->contentStart) return std::nullopt;
  if (next) *next = header->contentStart + static_cast<size_t>(header->length);
  return value.substr(header->contentStart, static_cast<size_t>(header->length));
}

std::expected<std::vector<int64_t>, Error> IntegerRun(const std::vector<std::string>& values,
                                                      std::string_view operation) {
  std::vector<int64_t> run;
  for (const auto& v : values) {
    auto numbers = getChunkedResultHandles(v);
    // The limit holds for the whole run, not for each value: lists of three and two numbers fail
    // together although each is readable alone. The inner error is replaced so that the message
    // names the caller's operation.
    if (!numbers || run.size() + numbers->size() > kMostReplyIntegers)
      return std::unexpected(ReplyValueDecodingError(operation));
    run.insert(run.end(), numbers->begin(), numbers->end());
  }
  return run;
}

std::optional<std::string_view> FirstElementText(std::string_view value) {
  auto start = FirstContentStart(value);
  if (!start) return std::nullopt;
  // A start equal to value.size() is valid for substr and gives an empty text, which callers can
  // tell apart from none.
  return value.substr(*start);
}

std::optional<std::string_view> ChunkText(std::string_view value) { return FirstElementText(value); }

std::optional<uint8_t> FirstElementOctet(std::string_view value) {
  auto start = FirstContentStart(value);
  // Unlike FirstElementText, this needs an octet to read, so a start at the very end gives none.
  if (!start || *start >= value.size()) return std::nullopt;
  return static_cast<uint8_t>(value[*start]);
}

std::expected<ChunkedresultResponse, Error> HandleChunkedResult(Conn& conn,
                                                                const ChunkedresultRequest& request) {
  auto values = ExchangeForValues(conn, RequestOf(request));
  if (!values) return std::unexpected(std::move(values.error()));
  ChunkedresultResponse result;
  // When a reply brings several readable values, the last one stays; an unreadable one is skipped
  // without an error.
  for (auto& v : *values) {
    auto text = ChunkText(v);
    if (!text) continue;
    // The piece is kept in the value's own string, its header cut off: a result of the engine's whole
    // size is held once, and counted against the request's budget.
    if (auto err = ldapclient::ChargeReply("HandleChunkedResult", text->size()))
      return std::unexpected(std::move(*err));
    // This relies on the text being the tail of v, as FirstElementText returns it: the difference
    // in size is then exactly the header's length. The text is a view into v and must not be used
    // after the erase.
    v.erase(0, v.size() - text->size());
    result.ResponseString = std::move(v);
  }
  return result;
}

std::expected<PersistChunkedresultResponse, Error> HandlePersistChunkedResult(
    Conn& conn, const PersistChunkedresultRequest& request) {
  auto values = ExchangeForValues(conn, RequestOf(request));
  if (!values) return std::unexpected(std::move(values.error()));
  PersistChunkedresultResponse result;
  for (const auto& v : *values) {
    if (request.ChunkType == 1) {
      // The engine reports the size as the octets from the eighth on, each counting thousands, added
      // up; a shorter value says nothing.
      if (v.size() < 8) continue;
      // The offset is fixed at six octets of SEQUENCE header plus two of element header. In 30 84
      // 00 00 00 04 04 02 01 02, the octets 01 and 02 stand at positions 8 and 9 and give 1000 +
      // 2000 = 3000. A value of exactly eight octets gives 0.
      int64_t size = 0;
      for (unsigned char c : std::string_view(v).substr(8)) size += int64_t{c} * 1000;
      result.DataSize = size;
      continue;
    }
    if (auto text = FirstElementText(v)) result.ResponseString = std::string(*text);
  }
  return result;
}

std::expected<PersistChunkedresultResponse, Error> HandleClosePersistChunkedResult(
    Conn& conn, const PersistCloseChunkedRequest& request) {
  auto values = ExchangeForValues(conn, RequestOf(request));
  if (!values) return std::unexpected(std::move(values.error()));
  PersistChunkedresultResponse result;
  for (const auto& v : *values) {
    if (auto text = FirstElementText(v)) result.ResponseString = std::string(*text);
  }
  return result;
}

std::expected<std::optional<FetchTarget>, Error> FetchWhenBothGiven(const std::vector<int64_t>& numbers) {
  // {7, 5000} leads to a fetch of 5000 octets under handle 7; {7, 0}, {7} and {7, 5000, 1} lead to
  // none.
  if (numbers.size() == 2 && numbers[0] != 0 && numbers[1] != 0) {
    return FetchTarget{.DataHandle = numbers[0], .DataSize = numbers[1]};
  }
  return std::nullopt;
}

std::expected<std::optional<ChunkedresultResponse>, Error> ReplyThenFetch(Conn& conn, ber::Packet request,
                                                                          bool readReply,
                                                                          const std::string& serverDN,
                                                                          std::string_view operation,
                                                                          FetchChoice choose) {
  auto values = ExchangeForValues(conn, std::move(request));
  if (!values) return std::unexpected(std::move(values.error()));
  // The exchange comes first, so its failure is reported even to callers that do not want the
  // reply read.
  if (!readReply) return std::nullopt;
  auto numbers = IntegerRun(*values, operation);
  if (!numbers) return std::unexpected(std::move(numbers.error()));
  std::expected<std::optional<FetchTarget>, Error> target = choose(*numbers);
  if (!target) return std::unexpected(std::move(target.error()));
  // Two layers are unwrapped here: the outer one carries an error from `choose`, the inner one
  // says whether there is anything to fetch.
  if (!*target) return std::nullopt;
  auto piece = FetchWhole(conn, **target, serverDN);
  if (!piece) return std::unexpected(std::move(piece.error()));
  return std::optional<ChunkedresultResponse>(std::move(*piece));
}

std::expected<ChunkedresultResponse, Error> FetchWhole(Conn& conn, FetchTarget target,
                                                       const std::string& serverDN) {
  return HandleChunkedResult(
      conn, NewChunkedresultRequestV2(target.DataHandle, target.DataSize, 0, serverDN, ChunkedResultOID));
}

namespace {
// The limit is read anew on each Grow, so a change applies to fetches already running; what they
// hold already is not taken back.
std::atomic<uint64_t> gEngineBudget{DefaultEngineResultBudget};
std::atomic<uint64_t> gEngineHeld{0};

// One fetch's share of the budget.
struct EngineHold {
  uint64_t bytes = 0;
  EngineHold() = default;
  EngineHold(const EngineHold&) = delete;
  EngineHold& operator=(const EngineHold&) = delete;
  ~EngineHold() { gEngineHeld.fetch_sub(bytes); }
  bool Grow(uint64_t more) {
    const uint64_t limit = gEngineBudget.load();
    uint64_t now = gEngineHeld.load();
    do {
      if (now + more > limit) return false;
    } while (!gEngineHeld.compare_exchange_weak(now, now + more));
    bytes += more;
    return true;
  }
};
}  // namespace

void SetEngineResultBudget(uint64_t bytes) {
  gEngineBudget.store(bytes > 0 ? bytes : DefaultEngineResultBudget);
}
uint64_t EngineResultsHeld() { return gEngineHeld.load(); }

ChunkedFetch FetchChunks(int64_t total, int64_t chunk, const FetchBounds& bounds,
                         const std::function<std::expected<std::string, Error>(int64_t amount)>& piece,
                         bool wholeChunks) {
  ChunkedFetch out;
  // Nothing to fetch is not an error: the record comes back empty, with no hold and no exchange.
  if (total <= 0 || chunk <= 0) return out;
  const auto tooLarge = [&] {
    return NewError(ErrorUnexpectedResponse, "ldap: the engine's result is larger than the limit of " +
                                                 std::to_string(bounds.maxTotal) + " bytes");
  };
  // Checked before anything is reserved or sent. The cast is sound because total is above 0 here.
  if (bounds.maxTotal > 0 && static_cast<uint64_t>(total) > bounds.maxTotal) {
    out.refused = tooLarge();
    return out;
  }
  auto hold = std::make_shared<EngineHold>();
  // The record shares the hold from the start, so the octets stay counted for as long as the
  // caller keeps the record, and they are given back on every return path once it goes.
  out.held = hold;
  const auto overBudget = [] {
    return NewError(ErrorUnexpectedResponse, "ldap: the engine results held at once would be more than " +
                                                 std::to_string(gEngineBudget.load()) + " bytes");
  };
  // At most 1 MiB is charged and reserved ahead, so a huge announced total cannot claim memory
  // before its octets arrive.
  if (!hold->Grow(static_cast<uint64_t>(std::min(total, kFetchReserve)))) {
    out.refused = overBudget();
    return out;
  }
  out.data.reserve(static_cast<size_t>(std::min(total, kFetchReserve)));
  // Every exchange of the fetch ends by its deadline, a piece under way included.
  ScopedDeadline whole(bounds.deadline);
  const auto late = [&] { return std::chrono::steady_clock::now() >= bounds.deadline; };
  // A total of 130000 with a chunk of 64512 asks for 64512, 64512 and 976; with wholeChunks the
  // third amount is 64512 as well. The count goes down by the chunk and not by the octets
  // received, which limits the number of exchanges whatever the pieces' sizes.
  for (int64_t remaining = total; remaining > 0; remaining -= chunk) {
    if (bounds.stopped && bounds.stopped()) {
      out.refused = NewError(LDAPResultUserCanceled, "ldap: the fetch stopped: nobody waits for its result");
      return out;
    }
    if (late()) {
      out.refused = NewError(LDAPResultTimeout, "ldap: the engine's result did not come in time");
      return out;
    }
    const int64_t amount = wholeChunks ? chunk : std::min(remaining, chunk);
    auto got = piece(amount);
    if (!got) {
      // A piece cut off by the deadline fails like any other exchange, so the clock decides
      // whether this counts as a timeout or as the piece's own error.
      if (late()) {
        out.refused = NewError(LDAPResultTimeout, "ldap: the engine's result did not come in time");
      } else {
        out.pieceError = std::move(got.error());
      }
      return out;
    }
    if (got->size() > static_cast<uint64_t>(amount)) {
      out.refused = NewError(ErrorUnexpectedResponse, "ldap: the engine sent a piece of " +
                                                          std::to_string(got->size()) + " bytes for " +
                                                          std::to_string(amount) + " asked");
      return out;
    }
    // Ending early sets neither error field, so `data` may be shorter than the announced total.
    if (got->empty()) break;
    // The check on the announced total is not enough with wholeChunks: a total of 100000 passes a
    // limit of 110000, yet two full pieces of 64512 bring 129024.
    if (bounds.maxTotal > 0 && out.data.size() + got->size() > bounds.maxTotal) {
      out.refused = tooLarge();
      return out;
    }
    // Only the part beyond the hold is charged. With 1048576 reserved, sixteen pieces of 64512 fit
    // (1032192); the seventeenth makes 1096704 and grows the hold by 48128. This has to happen
    // before the append, so that uncounted octets are never kept.
    if (out.data.size() + got->size() > hold->bytes &&
        !hold->Grow(out.data.size() + got->size() - hold->bytes)) {
      out.refused = overBudget();
      return out;
    }
    out.data += *got;
  }
  return out;
}

std::expected<std::string, Error> ReadChunkedResult(Conn& conn, int64_t dataHandle, int64_t totalSize,
                                                    const std::string& serverDN) {
  std::string out;
  // The same handle is sent each time, and the engine goes on from where the last piece ended, so
  // the requests must run one after another. An error drops the pieces read so far.
  for (int64_t left = totalSize; left > 0; left -= ChunkSize) {
    auto piece = HandleChunkedResult(conn, NewChunkedresultRequestV2(dataHandle, std::min(left, ChunkSize), 0,
                                                                     serverDN, ChunkedResultOID));
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (piece->ResponseString.empty()) break;
    out.append(piece->ResponseString);
  }
  return out;
}

std::expected<std::string, Error> ReadPersistChunkedResult(Conn& conn, const std::string& serverDN,
                                                           int64_t key, int64_t subKey) {
  auto size = HandlePersistChunkedResult(
      conn, NewPersistChunkedresultRequestV2(1, 4, 0, serverDN, key, subKey, 1, PersistChunkedResultOID));
  if (!size) return std::unexpected(std::move(size.error()));
  std::string out;
  // A reported size of 0 skips the loop, but the close below is still sent, as it is after an
  // empty piece.
  for (int64_t left = size->DataSize; left > 0; left -= ChunkSize) {
    auto piece = HandlePersistChunkedResult(
        conn, NewPersistChunkedresultRequestV2(1, std::min(left, ChunkSize), 0, serverDN, key, subKey, 2,
                                               PersistChunkedResultOID));
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (piece->ResponseString.empty()) break;
    out.append(piece->ResponseString);
  }
  // The close reply's text is not used, but its failure makes the whole read fail even though the
  // data is complete.
  auto closed = HandleClosePersistChunkedResult(
      conn, ClosePersistChunkedresultRequestV2(1, serverDN, key, subKey, PersistCloseChunkedResultOID));
  if (!closed) return std::unexpected(std::move(closed.error()));
  return out;
}

}  // namespace quellis::ldapclient::engine
