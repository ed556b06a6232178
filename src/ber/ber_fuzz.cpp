// libFuzzer target: the decoder must never read past its input or crash, and whatever it accepts
// must re-encode to a prefix-consistent element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ber/ber.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  quellis::ber::DecodeResult r = quellis::ber::Decode(in);
  if (r.ok()) {
    std::string again = r.packet.Encode();
    quellis::ber::DecodeResult r2 = quellis::ber::Decode(again);
    if (!r2.ok() || r2.consumed != again.size()) std::abort();
    (void)quellis::ber::DumpString(r.packet);
  }
  return 0;
}
