#pragma once
// BER element tree for the directory protocol: build, encode (definite minimal lengths, minimal
// two's-complement integers), decode from bytes, read one whole element from a stream, dump.
//
// Errors are returned as text beside the result (no exceptions); the module avoids <expected> so the
// decoder also builds with the fuzzing toolchain.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quellis::ber {

enum class Class : uint8_t { Universal = 0x00, Application = 0x40, Context = 0x80, Private = 0xC0 };

// Universal tag numbers used by the directory protocol.
enum Tag : uint32_t {
  TagEOC = 0,
  TagBoolean = 1,
  TagInteger = 2,
  TagBitString = 3,
  TagOctetString = 4,
  TagNull = 5,
  TagObjectIdentifier = 6,
  TagEnumerated = 10,
  TagSequence = 16,
  TagSet = 17,
};

// The decoded value of an element: none, an INTEGER/ENUMERATED, a BOOLEAN, or a text/byte string.
using Value = std::variant<std::monostate, int64_t, bool, std::string>;

// One element. A primitive element's content is `data`; an element with children (constructed, or a
// primitive one that wraps encoded elements) has as content its children's encodings one after the
// other.
struct Packet {
  Class cls = Class::Universal;
  bool constructed = false;
  uint32_t tag = 0;
  Value value;
  std::string data;
  std::vector<Packet> children;
  std::string description;

  // Builders.
  static Packet Make(Class cls, bool constructed, uint32_t tag, std::string desc = {});
  static Packet Sequence(std::string desc = {});
  static Packet Integer(int64_t v, std::string desc = {}, Class cls = Class::Universal,
                        uint32_t tag = TagInteger);
  static Packet Enumerated(int64_t v, std::string desc = {});
  static Packet Boolean(bool v, std::string desc = {}, Class cls = Class::Universal,
                        uint32_t tag = TagBoolean);
  static Packet OctetString(std::string_view bytes, std::string desc = {}, Class cls = Class::Universal,
                            uint32_t tag = TagOctetString);
  static Packet Null(std::string desc = {});

  // Appends a child and returns it.
  Packet& Append(Packet child);

  bool Is(Class c, uint32_t t) const { return cls == c && tag == t; }

  // The integer value: the decoded value when set, else the content read as two's complement.
  // 0 when the content is not a valid integer.
  int64_t Int() const;
  bool Bool() const;
  // The text of a string value, else the primitive content octets.
  const std::string& Text() const;

  // Content octets as sent: children's encodings when there are children, else `data`.
  std::string Content() const;
  size_t ContentLength() const;
  size_t EncodedLength() const;
  std::string Encode() const;
  void EncodeTo(std::string& out) const;
};

// Minimal two's-complement encoding of an integer.
std::string EncodeInteger(int64_t v);
// Reads two's-complement content of 1..8 octets; false for empty or longer content.
bool ParseInteger(std::string_view content, int64_t& out);

struct DecodeResult {
  Packet packet;
  size_t consumed = 0;  // octets of the input that the element took
  std::string error;    // empty on success
  bool ok() const { return error.empty(); }
};

// Decodes the first element of `bytes` (trailing octets are left for the caller; see `consumed`).
DecodeResult Decode(std::string_view bytes);

// Reads exactly `n` octets into `buf`; returns an error text, empty on success.
using ReadExactly = std::function<std::string(char* buf, size_t n)>;

struct ReadResult {
  std::string bytes;  // the whole element: identifier, length and content
  std::string error;
  bool ok() const { return error.empty(); }
};

// Reads one whole element (identifier, long- or short-form definite length, content) from a stream.
// Elements larger than maxLength are refused before their content is read.
ReadResult ReadElement(const ReadExactly& read, size_t maxLength = size_t{1} << 31);

// Parses an identifier and length header at the start of `bytes`. Returns the header size, or 0
// when more bytes are needed, and sets error for a malformed header.
struct Header {
  Class cls = Class::Universal;
  bool constructed = false;
  uint32_t tag = 0;
  size_t headerLength = 0;
  uint64_t contentLength = 0;
};
size_t ParseHeader(std::string_view bytes, Header& out, std::string& error);

// Indented text dump: one line per element with its description, class, kind, tag, content length and
// value.
void Dump(std::ostream& os, const Packet& p, int indent = 0);
std::string DumpString(const Packet& p);

}  // namespace quellis::ber
