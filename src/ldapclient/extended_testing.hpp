#pragma once
// For tests of the directory server's own operations: elements written out by hand, and the raw parts
// of a request as the fake directory server received it.
#include <algorithm>
#include <string>
#include <string_view>

#include "ber/ber.hpp"

namespace quellis::ldapclient::testing {

// One element: tag octet, definite length (short form up to 127, else the fewest long-form octets),
// content.
inline std::string Tlv(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string len;
    for (; n > 0; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(0x80 | len.size()));
    out += len;
  }
  out += content;
  return out;
}

// A SEQUENCE whose length is written in the four-octet long form, as the server writes its values.
inline std::string Seq84(std::string_view content) {
  size_t n = content.size();
  std::string out = "\x30\x84";
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out += content;
  return out;
}

// The protocol operation and what follows it (the Controls element) of a received message, as the
// bytes that came.
struct RawRequest {
  std::string op;
  std::string controls;
};
inline RawRequest SplitRequest(std::string_view raw) {
  // The end of the element at `at` (the end of `raw` when it does not parse).
  auto end = [&](size_t at) {
    ber::Header h;
    std::string error;
    size_t hl = at < raw.size() ? ber::ParseHeader(raw.substr(at), h, error) : 0;
    return hl == 0 ? raw.size() : std::min(raw.size(), at + hl + static_cast<size_t>(h.contentLength));
  };
  ber::Header envelope;
  std::string error;
  size_t id = ber::ParseHeader(raw, envelope, error);
  size_t op = end(id);
  size_t controls = end(op);
  return RawRequest{std::string(raw.substr(op, controls - op)), std::string(raw.substr(controls))};
}

// The ExtendedRequest element of `oid` with this request value.
inline std::string ExtendedOp(std::string_view oid, std::string_view value) {
  return Tlv(0x77, Tlv(0x80, oid) + Tlv(0x81, value));
}

}  // namespace quellis::ldapclient::testing
