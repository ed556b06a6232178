/*
 * Turns a tree of Packet nodes into BER octets and back, and reads one whole element off a stream.
 * To encode, ContentLength sizes a subtree from its children and EncodeTo then writes identifier,
 * length and content in order. To decode, ParseHeader reads the header, and DecodeAt slices out
 * the content and calls itself for each child. The length helpers and the Append helpers have to
 * agree octet for octet, because a parent's length is written before its children.
 */
#include "ber/ber.hpp"

#include <algorithm>
#include <ostream>
#include <sstream>

namespace quellis::ber {

namespace {

// Deep enough for any directory message or search filter; stops a hostile input from exhausting the
// stack with thousands of nested headers.
constexpr int kMaxDepth = 256;

// Counts the octets AppendLength will write: 1 below 128, else one count octet plus the
// significant bytes, so 200 gives 2 and 256 gives 3.
size_t LengthOfLength(uint64_t n) {
  if (n < 0x80) return 1;
  size_t bytes = 0;
  for (uint64_t v = n; v; v >>= 8) ++bytes;
  return 1 + bytes;
}

size_t IdentifierLength(uint32_t tag) {
  if (tag < 31) return 1;
  size_t n = 1;
  for (uint32_t v = tag; v; v >>= 7) ++n;
  return n;
}

void AppendIdentifier(std::string& out, Class cls, bool constructed, uint32_t tag) {
  uint8_t first = static_cast<uint8_t>(cls) | (constructed ? 0x20 : 0x00);
  if (tag < 31) {
    out.push_back(static_cast<char>(first | tag));
    return;
  }
  out.push_back(static_cast<char>(first | 0x1F));
  char buf[5];
  int n = 0;
  // Groups of 7 bits are collected lowest first and written highest first, with the top bit set on
  // all but the last. Tag 300 is stored as 2C, 02 and goes out as 82 2C; 32 bits need at most five
  // groups.
  for (uint32_t v = tag; v; v >>= 7) buf[n++] = static_cast<char>(v & 0x7F);
  while (n-- > 0) out.push_back(static_cast<char>(buf[n] | (n ? 0x80 : 0x00)));
}

void AppendLength(std::string& out, uint64_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return;
  }
  char buf[8];
  int k = 0;
  for (uint64_t v = n; v; v >>= 8) buf[k++] = static_cast<char>(v & 0xFF);
  out.push_back(static_cast<char>(0x80 | k));
  while (k-- > 0) out.push_back(buf[k]);
}

DecodeResult DecodeAt(std::string_view bytes, int depth) {
  DecodeResult r;
  if (depth > kMaxDepth) {
    r.error = "ber: elements nested too deeply";
    return r;
  }
  Header h;
  size_t hl = ParseHeader(bytes, h, r.error);
  // A header size of 0 has two meanings, so the error text is tested first: a malformed header
  // keeps its own message, and 0 without one means the input ended early.
  if (!r.error.empty()) return r;
  if (hl == 0) {
    r.error = "ber: unexpected end of data in element header";
    return r;
  }
  if (h.contentLength > bytes.size() - hl) {
    r.error = "ber: element length " + std::to_string(h.contentLength) + " exceeds the " +
              std::to_string(bytes.size() - hl) + " octets available";
    return r;
  }
  // Children are decoded from this slice alone, which makes a child that claims more than its
  // parent holds fail the length check above.
  std::string_view content = bytes.substr(hl, static_cast<size_t>(h.contentLength));
  Packet& p = r.packet;
  p.cls = h.cls;
  p.constructed = h.constructed;
  p.tag = h.tag;
  if (h.constructed) {
    // The children are counted from their headers first, so that the vector is allocated once
    // rather than moved as it grows; a header that does not read ends the count, and the decode
    // below reports it.
    size_t count = 0;
    for (std::string_view rest = content; !rest.empty(); ++count) {
      Header ch;
      std::string ignored;
      const size_t chl = ParseHeader(rest, ch, ignored);
      if (chl == 0 || ch.contentLength > rest.size() - chl) break;
      rest.remove_prefix(chl + static_cast<size_t>(ch.contentLength));
    }
    p.children.reserve(count);
    // Each decoded child takes at least its two header octets, so the loop moves forward and ends.
    // The first child that fails ends the whole decode with its error.
    while (!content.empty()) {
      DecodeResult c = DecodeAt(content, depth + 1);
      if (!c.ok()) {
        r.error = std::move(c.error);
        return r;
      }
      content.remove_prefix(c.consumed);
      p.children.push_back(std::move(c.packet));
    }
  } else {
    p.data.assign(content);
    // Only universal tags say what the content means. A context-class integer keeps an empty value
    // here, and Int() reads it from data on demand.
    if (h.cls == Class::Universal) {
      switch (h.tag) {
        case TagInteger:
        case TagEnumerated: {
          int64_t v = 0;
          // Nine octets would not fit int64_t and are refused; empty content passes and gives 0.
          if (content.size() > 8) {
            r.error = "ber: integer too large";
            return r;
          }
          ParseInteger(content, v);
          p.value = v;
          break;
        }
        case TagBoolean:
          // A nonzero octet anywhere means true, so 01 counts as well as the FF that
          // Packet::Boolean writes; empty content is false.
          p.value = std::any_of(content.begin(), content.end(), [](char c) { return c != 0; });
          break;
        default:
          break;
      }
    }
  }
  r.consumed = hl + static_cast<size_t>(h.contentLength);
  return r;
}

const char* ClassName(Class c) {
  switch (c) {
    case Class::Universal:
      return "Universal";
    case Class::Application:
      return "Application";
    case Class::Context:
      return "Context";
    case Class::Private:
      return "Private";
  }
  return "?";
}

std::string TagName(const Packet& p) {
  if (p.cls != Class::Universal)
    return "0x" + [&] {
      std::ostringstream s;
      s << std::hex << std::uppercase << p.tag;
      return s.str();
    }();
  switch (p.tag) {
    case TagEOC:
      return "EOC";
    case TagBoolean:
      return "Boolean";
    case TagInteger:
      return "Integer";
    case TagBitString:
      return "Bit String";
    case TagOctetString:
      return "Octet String";
    case TagNull:
      return "NULL";
    case TagObjectIdentifier:
      return "Object Identifier";
    case TagEnumerated:
      return "Enumerated";
    case TagSequence:
      return "Sequence and Sequence of";
    case TagSet:
      return "Set and Set OF";
    default:
      return "Tag " + std::to_string(p.tag);
  }
}

void Quote(std::ostream& os, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  os << '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      os << '\\' << c;
    } else if (c >= 0x20 && c < 0x7F) {
      os << c;
    } else {
      os << "\\x" << hex[c >> 4] << hex[c & 0xF];
    }
  }
  os << '"';
}

}  // namespace

Packet Packet::Make(Class cls, bool constructed, uint32_t tag, std::string desc) {
  Packet p;
  p.cls = cls;
  p.constructed = constructed;
  p.tag = tag;
  p.description = std::move(desc);
  return p;
}

Packet Packet::Sequence(std::string desc) {
  return Make(Class::Universal, true, TagSequence, std::move(desc));
}

// Fills both value and data. Dump prints value while the encoder sends data, so code that changes
// one later has to change the other.
Packet Packet::Integer(int64_t v, std::string desc, Class cls, uint32_t tag) {
  Packet p = Make(cls, false, tag, std::move(desc));
  p.value = v;
  p.data = EncodeInteger(v);
  return p;
}

Packet Packet::Enumerated(int64_t v, std::string desc) {
  return Integer(v, std::move(desc), Class::Universal, TagEnumerated);
}

Packet Packet::Boolean(bool v, std::string desc, Class cls, uint32_t tag) {
  Packet p = Make(cls, false, tag, std::move(desc));
  p.value = v;
  p.data.assign(1, v ? '\xFF' : '\x00');
  return p;
}

Packet Packet::OctetString(std::string_view bytes, std::string desc, Class cls, uint32_t tag) {
  Packet p = Make(cls, false, tag, std::move(desc));
  p.data.assign(bytes);
  return p;
}

Packet Packet::Null(std::string desc) { return Make(Class::Universal, false, TagNull, std::move(desc)); }

// The reference points into children, so another Append to the same parent may reallocate the
// vector and leave it dangling.
Packet& Packet::Append(Packet child) {
  children.push_back(std::move(child));
  return children.back();
}

int64_t Packet::Int() const {
  if (const auto* v = std::get_if<int64_t>(&value)) return *v;
  int64_t out = 0;
  ParseInteger(data, out);
  return out;
}

bool Packet::Bool() const {
  if (const auto* v = std::get_if<bool>(&value)) return *v;
  return std::any_of(data.begin(), data.end(), [](char c) { return c != 0; });
}

// Decoding never stores a string in value, so for decoded packets this is data. The reference
// lives no longer than the packet.
const std::string& Packet::Text() const {
  if (const auto* v = std::get_if<std::string>(&value)) return *v;
  return data;
}

size_t Packet::ContentLength() const {
  // Children take precedence: once there is one, data is neither counted nor sent. Nothing is
  // cached, so a tree may be changed between two encodes.
  if (children.empty()) return data.size();
  size_t n = 0;
  for (const auto& c : children) n += c.EncodedLength();
  return n;
}

size_t Packet::EncodedLength() const {
  size_t len = ContentLength();
  return IdentifierLength(tag) + LengthOfLength(len) + len;
}

std::string Packet::Content() const {
  if (children.empty()) return data;
  std::string out;
  out.reserve(ContentLength());
  for (const auto& c : children) c.EncodeTo(out);
  return out;
}

// The constructed bit comes from the flag and not from the presence of children, which lets a
// primitive element wrap encoded ones.
void Packet::EncodeTo(std::string& out) const {
  AppendIdentifier(out, cls, constructed, tag);
  if (children.empty()) {
    AppendLength(out, data.size());
    out.append(data);
    return;
  }
  AppendLength(out, ContentLength());
  for (const auto& c : children) c.EncodeTo(out);
}

std::string Packet::Encode() const {
  std::string out;
  out.reserve(EncodedLength());
  EncodeTo(out);
  return out;
}

std::string EncodeInteger(int64_t v) {
  char buf[8];
  int n = 0;
  // Emit big-endian octets, then drop leading octets that only repeat the sign.
  for (int i = 7; i >= 0; --i) buf[n++] = static_cast<char>((static_cast<uint64_t>(v) >> (i * 8)) & 0xFF);
  int start = 0;
  while (start < 7) {
    auto b = static_cast<uint8_t>(buf[start]);
    auto next = static_cast<uint8_t>(buf[start + 1]);
    // A leading 00 or FF may go only if the next octet has the same sign bit: 128 keeps 00 80,
    // since 80 alone would read as -128, and -129 keeps FF 7F.
    if ((b == 0x00 && !(next & 0x80)) || (b == 0xFF && (next & 0x80))) {
      ++start;
    } else {
      break;
    }
  }
  return std::string(buf + start, 8 - start);
}

bool ParseInteger(std::string_view content, int64_t& out) {
  if (content.empty() || content.size() > 8) {
    out = 0;
    return false;
  }
  // Starts from all ones for a negative number so that short content is sign-extended: FF 7F
  // becomes -129. Eight octets push the starting value out completely.
  uint64_t v = (static_cast<uint8_t>(content[0]) & 0x80) ? ~uint64_t{0} : 0;
  for (unsigned char c : content) v = (v << 8) | c;
  out = static_cast<int64_t>(v);
  return true;
}

// out may be partly filled when this returns 0, so its fields count only after a nonzero result.
size_t ParseHeader(std::string_view bytes, Header& out, std::string& error) {
  if (bytes.empty()) return 0;
  auto b0 = static_cast<uint8_t>(bytes[0]);
  out.cls = static_cast<Class>(b0 & 0xC0);
  out.constructed = (b0 & 0x20) != 0;
  size_t pos = 1;
  if ((b0 & 0x1F) != 0x1F) {
    out.tag = b0 & 0x1F;
  } else {
    uint32_t tag = 0;
    for (int i = 0;; ++i) {
      if (pos >= bytes.size()) return 0;
      if (i == 4) {
        error = "ber: tag number too large";
        return 0;
      }
      auto b = static_cast<uint8_t>(bytes[pos++]);
      tag = (tag << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    out.tag = tag;
  }
  if (pos >= bytes.size()) return 0;
  auto l0 = static_cast<uint8_t>(bytes[pos++]);
  if (l0 < 0x80) {
    out.contentLength = l0;
  } else if (l0 == 0x80) {
    error = "ber: indefinite length is not allowed";
    return 0;
  } else {
    size_t n = l0 & 0x7F;
    // Four octets hold lengths up to 4294967295. Forms longer than needed are accepted too: 81 05
    // reads as 5.
    if (n > 4) {
      error = "ber: length of " + std::to_string(n) + " octets is too long";
      return 0;
    }
    if (bytes.size() - pos < n) return 0;
    uint64_t len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(bytes[pos++]);
    out.contentLength = len;
  }
  out.headerLength = pos;
  return pos;
}

DecodeResult Decode(std::string_view bytes) { return DecodeAt(bytes, 0); }

ReadResult ReadElement(const ReadExactly& read, size_t maxLength) {
  ReadResult r;
  std::string& buf = r.bytes;
  // Identifier and first length octet.
  buf.resize(2);
  if (r.error = read(buf.data(), 2); !r.error.empty()) return r;
  Header h;
  std::string herr;
  size_t hl = 0;
  // The header is parsed again from its start after each added octet. Reading ahead by more could
  // swallow octets of the following element.
  while ((hl = ParseHeader(buf, h, herr)) == 0) {
    if (!herr.empty()) {
      r.error = herr;
      return r;
    }
    // Ten is the longest header ParseHeader accepts: one identifier octet, four for the tag, one
    // length octet and four more.
    if (buf.size() >= 10) {
      r.error = "ber: element header too long";
      return r;
    }
    buf.push_back('\0');
    if (r.error = read(&buf.back(), 1); !r.error.empty()) return r;
  }
  if (h.contentLength > maxLength) {
    r.error = "ber: element length " + std::to_string(h.contentLength) + " exceeds the limit of " +
              std::to_string(maxLength);
    return r;
  }
  // Grow as the content arrives instead of trusting the announced length with one allocation.
  size_t remaining = static_cast<size_t>(h.contentLength);
  while (remaining > 0) {
    size_t chunk = std::min<size_t>(remaining, 1 << 20);
    size_t old = buf.size();
    // resize may move the buffer, so the target pointer is taken after it. A failed read leaves a
    // partial element in bytes, with error set.
    buf.resize(old + chunk);
    if (r.error = read(buf.data() + old, chunk); !r.error.empty()) return r;
    remaining -= chunk;
  }
  return r;
}

void Dump(std::ostream& os, const Packet& p, int indent) {
  os << std::string(static_cast<size_t>(indent) * 2, ' ');
  os << p.description << '(' << ClassName(p.cls) << ", " << (p.constructed ? "Constructed" : "Primitive")
     << ", " << TagName(p) << ") Len=" << p.ContentLength();
  // Parents print no value of their own. A leaf without a decoded value shows its octets quoted,
  // so a NULL ends in an empty pair of quotes.
  if (p.children.empty()) {
    os << ' ';
    if (const auto* i = std::get_if<int64_t>(&p.value)) {
      os << *i;
    } else if (const auto* b = std::get_if<bool>(&p.value)) {
      os << (*b ? "true" : "false");
    } else {
      Quote(os, p.Text());
    }
  }
  os << '\n';
  for (const auto& c : p.children) Dump(os, c, indent + 1);
}

std::string DumpString(const Packet& p) {
  std::ostringstream os;
  Dump(os, p);
  return os.str();
}

}  // namespace quellis::ber
