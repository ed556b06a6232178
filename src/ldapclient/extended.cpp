/*
 * Builds extended requests, exchanges them over a connection and takes the replies apart. A
 * request from NewExtendedRequest goes through PerformExtended or Conn::SendRequest, which return
 * the reply only after CheckExtendedResponse accepted it. ResponseValue then extracts the value,
 * and VisitResponseValue splits it by calling ReadValueElement from one element to the next.
 * WalkResponseValue runs that visit twice, so that the byte budget is charged before any string is
 * built. Failures travel as returned Error values.
 */
#include "ldapclient/extended.hpp"

#include <utility>

#include "json/budget.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/descriptions.hpp"

namespace quellis::ldapclient {

namespace {

Error TooShort() { return NewError(ErrorUnexpectedResponse, "ldap: response value too short"); }

}  // namespace

ber::Packet NewExtendedRequest(std::string_view oid, std::vector<ber::Packet> fields) {
  ber::Packet op =
      ber::Packet::Make(ber::Class::Application, true, ApplicationExtendedRequest, "Extended Request");
  op.Append(ber::Packet::OctetString(oid, "Extended Request Name", ber::Class::Context, 0));
  // A primitive element with children carries their encodings as its content: the flat value.
  ber::Packet& value = op.Append(ber::Packet::Make(ber::Class::Context, false, 1, "Extended Request Value"));
  value.children = std::move(fields);
  return op;
}

ber::Packet TextField(std::string_view text) { return ber::Packet::OctetString(text); }

ber::Packet IntegerField(int64_t v) { return ber::Packet::Integer(v); }

ber::Packet IntegerUnderTag4(int64_t v) { return ber::Packet::OctetString(ber::EncodeInteger(v)); }

std::optional<Error> CheckExtendedResponse(const ber::Packet& message) {
  // Element 0 is the message ID and element 1 the operation; this check must come before
  // children[1] is touched.
  if (message.children.size() < 2) return NewError(ErrorNetwork, "Invalid packet format");
  uint32_t tag = message.children[1].tag;
  if (tag != ApplicationExtendedResponse) {
    return NewError(ErrorUnexpectedResponse, "Unexpected Response: " + std::to_string(tag));
  }
  // Comes after the tag check, since a reply of another kind may carry result code 0 and would
  // otherwise pass as success.
  return GetLDAPError(&message);
}

std::optional<std::string> ResponseValue(const ber::Packet& message) {
  if (message.children.size() < 2) return std::nullopt;
  const ber::Packet& op = message.children[1];
  std::optional<std::string> value;
  // After resultCode, matchedDN and diagnosticMessage: [3] referral, [10] name, [11] value.
  for (size_t i = 3; i < op.children.size(); ++i) {
    const ber::Packet& e = op.children[i];
    // A later match overwrites an earlier one, so the last wins. Empty content gives an empty
    // string, which callers can tell from no value at all.
    if (e.cls == ber::Class::Context && e.tag == 11) value = e.Content();
  }
  return value;
}

std::expected<ValueElement, Error> ReadValueElement(std::string_view bytes, size_t pos) {
  // The first test keeps the unsigned subtraction from wrapping; the second guarantees a tag and a
  // length octet.
  if (pos > bytes.size() || bytes.size() - pos < 2) return std::unexpected(TooShort());
  // The cast matters where char is signed: 0x81 would turn negative and widen to a huge length.
  auto l0 = static_cast<uint8_t>(bytes[pos + 1]);
  size_t start = pos + 2;
  uint64_t len = l0;
  if (l0 >= 0x80) {
    // The server gives short elements a one-octet length; a long one gets the BER long form, which
    // read as one octet would point into the middle of the element.
    size_t n = l0 & 0x7F;
    // n == 0 is BER's indefinite length, which is refused. At most four octets keep len within 32
    // bits.
    if (n == 0 || n > 4 || bytes.size() - start < n) return std::unexpected(TooShort());
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(bytes[start + i]);
    start += n;
  }
  // Compared with what is left instead of adding len to start, so the test cannot overflow.
  if (len > bytes.size() - start) return std::unexpected(TooShort());
  // The content is a view into the caller's bytes and lives no longer than they do. next lies at
  // least two past pos, so a loop over elements always advances: for 04 01 41 at pos 0, start is
  // 2, len 1 and next 3.
  return ValueElement{bytes.substr(start, static_cast<size_t>(len)), start + static_cast<size_t>(len)};
}

std::optional<Error> VisitResponseValue(std::string_view value,
                                        const std::function<void(std::string_view content)>& visit) {
  ber::Header seq;
  std::string headerError;
  size_t hl = ber::ParseHeader(value, seq, headerError);
  if (hl == 0 || seq.contentLength > value.size() - hl) return TooShort();
  // Octets after the announced length are left out and not reported. An announced length of 0
  // gives no visits and no error.
  std::string_view content = value.substr(hl, static_cast<size_t>(seq.contentLength));
  size_t pos = 0;
  while (pos < content.size()) {
    auto element = ReadValueElement(content, pos);
    // Elements before the bad one have already been visited, so a visitor must not treat its calls
    // as proof that the whole value reads.
    if (!element) return std::move(element.error());
    visit(element->content);
    pos = element->next;
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, Error> WalkResponseValue(std::string_view value) {
  // Counted first: a value of a million empty elements would otherwise become a million strings.
  uint64_t count = 0;
  uint64_t bytes = 0;
  if (auto err = VisitResponseValue(value, [&](std::string_view content) {
        ++count;
        bytes += content.size();
      })) {
    return std::unexpected(std::move(*err));
  }
  // Must stay ahead of the reserve below. Two elements "A" and "B" cost 2 * sizeof(std::string) +
  // 2, so empty elements are paid for too.
  if (auto err = ChargeReply("the response value", TextListCost(count, bytes))) {
    return std::unexpected(std::move(*err));
  }
  // The second pass reads the same bytes that the first one accepted, which is why its result can
  // be dropped.
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  (void)VisitResponseValue(value, [&](std::string_view content) { out.emplace_back(content); });
  return out;
}

Error OverBudget(std::string_view operation) {
  const json::AnswerBudget* budget = json::CurrentAnswerBudget();
  // Without a current budget the text shows 0 instead of reading through a null pointer.
  return NewError(ErrorUnexpectedResponse,
                  "ldap: " + std::string(operation) + ": the reply would take more than the " +
                      std::to_string(budget ? budget->Limit() : 0) + " bytes one request may use");
}

std::optional<Error> ChargeReply(std::string_view operation, uint64_t bytes) {
  if (json::ChargeAnswer(bytes)) return std::nullopt;
  return OverBudget(operation);
}

std::expected<uint64_t, Error> BigEndianInteger(std::string_view content) {
  // Eight octets fill the uint64_t; a ninth would shift the first one out unnoticed.
  if (content.size() > 8) {
    return std::unexpected(NewError(ErrorUnexpectedResponse, "ldap: integer in response value too long"));
  }
  uint64_t v = 0;
  // unsigned char keeps 0xFF at 255 instead of -1. For 01 00, v goes 0, 1, 256; empty content
  // leaves 0.
  for (unsigned char c : content) v = (v << 8) | c;
  return v;
}

std::vector<std::string> TaggedValues(const ber::Packet& message) {
  std::vector<std::string> values;
  if (message.children.size() < 2) return values;
  // Looks at every child and ignores the class, unlike ResponseValue, which skips the first three
  // and wants a context tag.
  for (const ber::Packet& e : message.children[1].children) {
    if (e.tag == 11) values.push_back(e.Content());
  }
  return values;
}

std::expected<ber::Packet, Error> PerformExtended(Conn& conn, ber::Packet op, const ControlList* controls) {
  auto message = conn.Exchange(std::move(op), controls);
  if (!message) return message;
  if (auto err = CheckExtendedResponse(*message)) return std::unexpected(std::move(*err));
  return message;
}

std::expected<ber::Packet, Error> Conn::SendRequest(ber::Packet encodedData) {
  // The null controls pointer sends the message without a Controls element; otherwise the steps
  // are those of PerformExtended.
  auto message = Exchange(std::move(encodedData), nullptr);
  if (!message) return message;
  if (auto err = CheckExtendedResponse(*message)) return std::unexpected(std::move(*err));
  return message;
}

}  // namespace quellis::ldapclient
