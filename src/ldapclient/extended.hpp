#pragma once
// The wire habits of the directory server's own extended operations, shared by every operation built on
// them:
// - the request is [APPLICATION 23] {[0] OID, [1] value}; the value is always present and holds the
//   operation's fields as whole elements one after the other, with no SEQUENCE around them;
// - some integer fields travel under the OCTET STRING tag (IntegerUnderTag4);
// - the reply's value (context tag 11) is a SEQUENCE whose elements are read in order (WalkResponseValue).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ber/ber.hpp"
#include "ldapclient/control.hpp"
#include "ldapclient/error.hpp"

namespace quellis::ldapclient {

class Conn;

// An ExtendedRequest for `oid` whose request value holds `fields` one after the other (none: an empty
// value).
ber::Packet NewExtendedRequest(std::string_view oid, std::vector<ber::Packet> fields = {});

// Field builders: an OCTET STRING of text; an INTEGER; an integer's minimal two's-complement content
// under the OCTET STRING tag (300 -> 04 02 01 2C).
ber::Packet TextField(std::string_view text);
ber::Packet IntegerField(int64_t v);
ber::Packet IntegerUnderTag4(int64_t v);

// The response check of an extended operation: fewer than two elements gives `Error` 200 "Invalid packet
// format"; a protocol operation other than ExtendedResponse gives `Error` 205 "Unexpected Response: %d";
// then the result code (GetLDAPError).
std::optional<Error> CheckExtendedResponse(const ber::Packet& message);

// The exchange of an operation of the directory server: sends `op` (with `controls` when given: an
// empty list gives an empty Controls element, so callers that attach only non-empty lists pass null),
// waits for the reply, releases the request, and returns the reply message once CheckExtendedResponse
// passed it. The connection's own errors come back unchanged.
std::expected<ber::Packet, Error> PerformExtended(Conn& conn, ber::Packet op, const ControlList* controls);

// The raw content of the response value (context tag 11) of an ExtendedResponse message; none when the
// reply carries no value.
std::optional<std::string> ResponseValue(const ber::Packet& message);

// The contents of every element of the message's ExtendedResponse whose tag number is 11, of any class,
// in reply order (the server sends at most one; the readers that take the first, the last or all of
// them decide for themselves).
std::vector<std::string> TaggedValues(const ber::Packet& message);

// The contents of the elements inside a response value V, in order: V is a SEQUENCE (the server writes
// its length in the four-octet long form) whose elements each have a one-octet length; longer elements
// in the BER long form are read too. A value too short for what it announces gives `Error` 205; nothing
// past its end is read.
// What the elements are taken into is counted against the calling request's byte budget before any
// is built (ChargeReply).
std::expected<std::vector<std::string>, Error> WalkResponseValue(std::string_view value);
// Calls `visit` with the content of each element of V in order, as WalkResponseValue reads them,
// building nothing: the error of WalkResponseValue for a value that does not read.
std::optional<Error> VisitResponseValue(std::string_view value,
                                        const std::function<void(std::string_view content)>& visit);

// Error 205 for a reply that reading would turn into more than the calling request's byte budget
// leaves, named after `operation`.
Error OverBudget(std::string_view operation);
// Counts `bytes` that reading a reply keeps against the calling request's byte budget
// (json::ChargeAnswer): OverBudget(operation) when they do not fit.
std::optional<Error> ChargeReply(std::string_view operation, uint64_t bytes);
// What a list of `count` texts of `bytes` octets together costs to keep.
inline uint64_t TextListCost(uint64_t count, uint64_t bytes) { return count * sizeof(std::string) + bytes; }

// One element inside a response value: its content and where the element after it starts.
struct ValueElement {
  std::string_view content;
  size_t next = 0;
};
// Reads the element that starts at `pos` of `bytes` the way WalkResponseValue reads each of its
// elements: the tag octet is not looked at; the length is one octet, or the BER long form 0x81 to 0x84.
// A header or content that runs past the end of `bytes` gives `Error` 205; nothing past it is read.
std::expected<ValueElement, Error> ReadValueElement(std::string_view bytes, size_t pos);

// The content octets of an integer element (at most eight) as an unsigned big-endian number, without
// sign extension. More than eight octets: `Error` 205.
std::expected<uint64_t, Error> BigEndianInteger(std::string_view content);

}  // namespace quellis::ldapclient
