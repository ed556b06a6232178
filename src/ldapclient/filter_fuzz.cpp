// libFuzzer target: the filter compiler must never crash or throw on any text, every failure must be
// a 201, and every compiled filter must encode to one element that decodes back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ber/ber.hpp"
#include "ldapclient/filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  quellis::ldapclient::FilterResult r = quellis::ldapclient::CompileFilter(in);
  if (!r.ok()) {
    if (r.Err->ResultCode != quellis::ldapclient::ErrorFilterCompile) std::abort();
    return 0;
  }
  std::string bytes = r.Packet.Encode();
  quellis::ber::DecodeResult d = quellis::ber::Decode(bytes);
  if (!d.ok() || d.consumed != bytes.size()) std::abort();
  return 0;
}
