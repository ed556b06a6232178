// The HPACK guard against nghttp2's own decoder: a header block with a string literal beyond what the
// decoder takes comes out decodable, with the same table effect as the original, whatever the
// frames and however the bytes arrive.
#include "http/hpack_guard.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <array>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quellis::http::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An HPACK integer: `prefix` bits in the first byte, which also carries `flags`.
void PutInt(Bytes& out, std::uint8_t flags, int prefix, std::uint64_t n) {
  const std::uint64_t max = (1u << prefix) - 1;
  if (n < max) {
    out.push_back(static_cast<std::uint8_t>(flags | n));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(flags | max));
  for (n -= max; n >= 128; n >>= 7) out.push_back(static_cast<std::uint8_t>(0x80 | (n & 0x7F)));
  out.push_back(static_cast<std::uint8_t>(n));
}

void PutString(Bytes& out, const std::string& s, bool huffman = false) {
  PutInt(out, huffman ? 0x80 : 0x00, 7, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// A literal field with a new name; `kind` 0x40 (incremental indexing), 0x00 (without) or 0x10 (never).
Bytes Literal(std::uint8_t kind, const std::string& name, const std::string& value,
              bool huffmanValue = false) {
  Bytes b{kind};
  PutString(b, name);
  PutString(b, value, huffmanValue);
  return b;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void PutFrameHead(Bytes& out, std::size_t length, std::uint8_t type, std::uint8_t flags,
                  std::int32_t stream) {
  out.push_back(static_cast<std::uint8_t>(length >> 16));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.push_back(type);
  out.push_back(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(stream >> shift));
}

struct Framing {
  std::size_t frame = 16384;  // block bytes per frame
  bool padded = false;
  bool priority = false;
};

// A HEADERS frame and its CONTINUATION frames carrying `block`.
Bytes Frames(const Bytes& block, std::int32_t stream, const Framing& f) {
  Bytes out;
  std::size_t at = 0;
  bool first = true;
  do {
    const std::size_t n = std::min(f.frame, block.size() - at);
    const bool last = at + n == block.size();
    std::uint8_t flags = last ? 0x4 : 0;
    std::size_t extra = 0;
    if (first) {
      flags |= 0x1;  // END_STREAM
      if (f.padded) flags |= 0x8, extra += 1 + 3;
      if (f.priority) flags |= 0x20, extra += 5;
    }
    PutFrameHead(out, n + extra, first ? 0x1 : 0x9, flags, stream);
    if (first && f.padded) out.push_back(3);
    if (first && f.priority) out.insert(out.end(), {0, 0, 0, 0, 16});
    out.insert(out.end(), block.begin() + static_cast<std::ptrdiff_t>(at),
               block.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (first && f.padded) out.insert(out.end(), 3, 0);
    at += n;
    first = false;
  } while (at < block.size());
  return out;
}

// The block fragments of the HEADERS and CONTINUATION frames in `bytes` (after the preface), one
// block per END_HEADERS.
std::vector<Bytes> Blocks(const Bytes& bytes) {
  std::vector<Bytes> blocks(1);
  std::size_t at = 24;
  while (at + 9 <= bytes.size()) {
    const std::size_t length =
        (std::size_t{bytes[at]} << 16) | (std::size_t{bytes[at + 1]} << 8) | bytes[at + 2];
    const std::uint8_t type = bytes[at + 3];
    const std::uint8_t flags = bytes[at + 4];
    std::size_t start = at + 9;
    std::size_t end = start + length;
    if (type == 0x1 || type == 0x9) {
      if (type == 0x1 && (flags & 0x8) != 0) end -= bytes[start++];
      if (type == 0x1 && (flags & 0x20) != 0) start += 5;
      blocks.back().insert(blocks.back().end(), bytes.begin() + static_cast<std::ptrdiff_t>(start),
                           bytes.begin() + static_cast<std::ptrdiff_t>(end));
      if ((flags & 0x4) != 0) blocks.emplace_back();
    }
    at += 9 + length;
  }
  blocks.pop_back();
  return blocks;
}

// Runs the guard over `input` cut into pieces of the given sizes (repeated); gives what it let
// through.
Bytes Guarded(HpackGuard& guard, Bytes input, const std::vector<std::size_t>& pieces) {
  Bytes out;
  std::size_t at = 0;
  for (std::size_t i = 0; at < input.size(); ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], input.size() - at);
    Bytes piece(input.begin() + static_cast<std::ptrdiff_t>(at),
                input.begin() + static_cast<std::ptrdiff_t>(at + n));
    auto given = guard.Filter(piece);
    out.insert(out.end(), given.begin(), given.end());
    at += n;
  }
  return out;
}

struct Decoded {
  bool ok = false;
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t dynamicEntries = 0;
};

// Decodes blocks in order with one nghttp2 decoder, as the session would.
Decoded Decode(const std::vector<Bytes>& blocks) {
  Decoded d;
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return d;
  for (const Bytes& block : blocks) {
    const std::uint8_t* in = block.data();
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
      if (used < 0) {
        nghttp2_hd_inflate_del(inflater);
        return d;
      }
      in += used;
      left -= static_cast<std::size_t>(used);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
        d.fields.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                              std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      }
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) break;
      if (left == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0) break;
    }
    nghttp2_hd_inflate_end_headers(inflater);
  }
  d.dynamicEntries = nghttp2_hd_inflate_get_num_table_entries(inflater) - 61;
  d.ok = true;
  nghttp2_hd_inflate_del(inflater);
  return d;
}

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

Bytes Connection(const std::vector<Bytes>& frames) {
  Bytes out(kPreface.begin(), kPreface.end());
  PutFrameHead(out, 0, 0x4, 0, 0);  // SETTINGS
  for (const Bytes& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

bool Has(const Decoded& d, const std::string& name, const std::string& value) {
  for (const auto& [n, v] : d.fields) {
    if (n == name && v == value) return true;
  }
  return false;
}

TEST(HpackGuard, LiteralsBeyondTheDecodersLimitDecodeWithTheSameTableEffect) {
  const std::string big(70000, 'v');
  const std::string bigName(66000, 'n');
  // The first block leaves one entry in the table; the second carries the oversized field and then
  // a field the decoder must still read right.
  const Bytes keep = Literal(0x40, "x-keep", "1");
  const Bytes after = Literal(0x00, "x-after", "yes");
  Bytes staticNameHuffman{0x44};  // incremental indexing, name ":path" from the static table
  PutString(staticNameHuffman, big, true);
  Bytes longIndexNeverIndexed{0x1F, 0x05};  // never indexed, name index 15 + 5
  PutString(longIndexNeverIndexed, big);
  struct Case {
    const char* what;
    Bytes field;
    Framing framing;
    std::size_t entriesAfter;  // dynamic table entries after both blocks
  };
  const std::vector<Case> cases = {
      {"value, incremental indexing", Literal(0x40, "x-big", big), {}, 0},
      {"value, without indexing", Literal(0x00, "x-big", big), {}, 1},
      {"value, never indexed, padded and prioritised", Literal(0x10, "x-big", big), {16384, true, true}, 1},
      {"value in frames of 1000 bytes", Literal(0x40, "x-big", big), {1000}, 0},
      {"Huffman-coded value of a static name", staticNameHuffman, {}, 0},
      {"value after a long name index", longIndexNeverIndexed, {}, 1},
      {"name, incremental indexing", Literal(0x40, bigName, "v"), {}, 0},
      {"name and value, without indexing", Literal(0x00, bigName, big), {777}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes input =
        Connection({Frames(keep, 1, {}), Frames(Join({c.field, after}), 3, c.framing), Frames(keep, 5, {})});
    HpackGuard whole;
    const Bytes out = Guarded(whole, input, {input.size()});
    ASSERT_EQ(out.size(), input.size());
    EXPECT_FALSE(whole.Oversized(1));
    EXPECT_TRUE(whole.Oversized(3));
    const std::vector<Bytes> blocks = Blocks(out);
    ASSERT_EQ(blocks.size(), 3u);
    Decoded d = Decode({blocks[0], blocks[1]});
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(Has(d, "x-keep", "1"));
    EXPECT_TRUE(Has(d, "x-after", "yes"));
    // What RFC 7541 asks of the original: an entry larger than the table empties it.
    EXPECT_EQ(d.dynamicEntries, c.entriesAfter);
    // The next block decodes against that table.
    Decoded all = Decode(blocks);
    ASSERT_TRUE(all.ok);
    EXPECT_EQ(all.fields.back(), (std::pair<std::string, std::string>("x-keep", "1")));

    // However the bytes arrive, the same bytes come out.
    for (const std::vector<std::size_t>& pieces :
         std::vector<std::vector<std::size_t>>{{1}, {2, 3, 5}, {4093}, {16384 + 9, 7}}) {
      HpackGuard cut;
      EXPECT_EQ(Guarded(cut, input, pieces), out) << pieces.front();
      EXPECT_TRUE(cut.Oversized(3));
    }
  }
}

TEST(HpackGuard, WhatTheDecoderTakesPassesUnchanged) {
  const Bytes field = Literal(0x40, "x-big", std::string(HpackGuard::kMaxLiteral, 'v'));
  Bytes huffmanFlagged{0x40};
  PutString(huffmanFlagged, "x-name");
  PutString(huffmanFlagged, std::string(HpackGuard::kMaxLiteral, 'h'), true);
  for (const Bytes& f : {field, huffmanFlagged}) {
    const Bytes input = Connection({Frames(Join({Literal(0x40, "x-keep", "1"), f}), 1, {5000})});
    std::mt19937 random(7);
    std::vector<std::size_t> pieces;
    for (int i = 0; i < 50; ++i) pieces.push_back(1 + random() % 300);
    HpackGuard guard;
    EXPECT_EQ(Guarded(guard, input, pieces), input);
    EXPECT_FALSE(guard.Oversized(1));
  }
}

TEST(HpackGuard, TheStreamIsForgottenWhenItEnds) {
  HpackGuard guard;
  Bytes input = Connection({Frames(Literal(0x00, "x-big", std::string(70000, 'v')), 1, {})});
  (void)Guarded(guard, input, {input.size()});
  EXPECT_TRUE(guard.Oversized(1));
  guard.Forget(1);
  EXPECT_FALSE(guard.Oversized(1));
}

// A header block cut into frames at chosen places: the HEADERS frame carries the first
// `cuts[0]` bytes (padded with `padding` bytes), each CONTINUATION the next cut, the last the rest.
Bytes FramesCutAt(const Bytes& block, std::int32_t stream, std::size_t padding,
                  const std::vector<std::size_t>& cuts) {
  Bytes out;
  std::size_t at = 0;
  for (std::size_t i = 0; i == 0 || at < block.size(); ++i) {
    const std::size_t n = i < cuts.size() ? std::min(cuts[i], block.size() - at) : block.size() - at;
    const bool first = i == 0;
    const bool last = at + n == block.size();
    std::uint8_t flags = last ? 0x4 : 0;
    if (first) flags |= 0x1 | (padding != 0 ? 0x8 : 0);
    PutFrameHead(out, n + (first && padding != 0 ? 1 + padding : 0), first ? 0x1 : 0x9, flags, stream);
    if (first && padding != 0) out.push_back(static_cast<std::uint8_t>(padding));
    out.insert(out.end(), block.begin() + static_cast<std::ptrdiff_t>(at),
               block.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (first && padding != 0) out.insert(out.end(), padding, 0);
    at += n;
  }
  return out;
}

// Random connections against nghttp2's decoder: header blocks of small fields and literals beyond
// the decoder's limit (as name or value, with any indexing), in frames of random sizes with up to
// 255 bytes of padding, arriving in random pieces. Whatever the layout, the guarded bytes decode,
// keep every small field in order, have the original's table effect, and do not depend on how the
// bytes arrived.
TEST(HpackGuard, RandomLayoutsDecodeAlike) {
  std::mt19937 random(20261218);
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return lo + static_cast<std::size_t>(random() % (hi - lo + 1));
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::vector<Bytes> frames;
    std::vector<std::string> smallFields;  // "name=value" in order
    std::vector<std::size_t> table;        // sizes of the dynamic table's entries, newest last
    std::vector<bool> oversized;
    const int blocks = static_cast<int>(pick(1, 3));
    for (int b = 0; b < blocks; ++b) {
      Bytes block{0x82};  // ":method: GET" from the static table
      bool big = false;
      for (int f = static_cast<int>(pick(1, 5)); f > 0; --f) {
        const std::uint8_t kind = std::array<std::uint8_t, 3>{0x40, 0x00, 0x10}[pick(0, 2)];
        std::string name = "x-small-" + std::to_string(smallFields.size());
        std::string value(pick(0, 40), 'v');
        const bool tooLong = pick(0, 2) == 0;
        if (tooLong) {
          name = "x-big";
          (pick(0, 1) == 0 ? value : name) = std::string(pick(HpackGuard::kMaxLiteral + 1, 70000), 'w');
          big = true;
        } else {
          smallFields.push_back(name + "=" + value);
        }
        const Bytes field = Literal(kind, name, value);
        block.insert(block.end(), field.begin(), field.end());
        if (kind == 0x40) {
          const std::size_t size = name.size() + value.size() + 32;
          if (size > 4096) {
            table.clear();
          } else {
            table.push_back(size);
            std::size_t total = 0;
            for (std::size_t e : table) total += e;
            while (total > 4096) {
              total -= table.front();
              table.erase(table.begin());
            }
          }
        }
      }
      std::vector<std::size_t> cuts;
      for (std::size_t at = 0; at < block.size();) {
        // Often a few bytes only, so that lengths are cut between frames.
        const std::size_t n = pick(0, 3) == 0 ? pick(1, 3) : pick(1, 20000);
        cuts.push_back(n);
        at += n;
      }
      frames.push_back(FramesCutAt(block, 1 + 2 * b, pick(0, 1) == 0 ? 0 : pick(1, 255), cuts));
      oversized.push_back(big);
    }
    const Bytes input = Connection(frames);
    HpackGuard whole;
    const Bytes out = Guarded(whole, input, {input.size()});
    ASSERT_EQ(out.size(), input.size());
    const std::vector<Bytes> blocksOut = Blocks(out);
    ASSERT_EQ(blocksOut.size(), frames.size());
    const Decoded d = Decode(blocksOut);
    ASSERT_TRUE(d.ok);
    std::vector<std::string> seen;
    for (const auto& [n, v] : d.fields) {
      if (n.starts_with("x-small-")) seen.push_back(n + "=" + v);
    }
    EXPECT_TRUE(seen == smallFields) << seen.size() << " of " << smallFields.size();
    EXPECT_EQ(d.dynamicEntries, table.size());
    for (std::size_t b = 0; b < oversized.size(); ++b) {
      EXPECT_EQ(whole.Oversized(static_cast<std::int32_t>(1 + 2 * b)), oversized[b]) << b;
    }
    for (int cut = 0; cut < 4; ++cut) {
      std::vector<std::size_t> pieces;
      for (int i = 0; i < 40; ++i) pieces.push_back(pick(0, 2) == 0 ? pick(1, 4) : pick(1, 3000));
      HpackGuard guard;
      EXPECT_TRUE(Guarded(guard, input, pieces) == out) << cut;
    }
  }
}

// The longest layout of a cut length: its first bytes at the end of a HEADERS frame padded with 255
// bytes, the rest in a CONTINUATION that arrives later, once byte by byte.
TEST(HpackGuard, ALengthCutAcrossTheLongestPaddingIsHeldWhole) {
  const Bytes field = Literal(0x00, "x-big", std::string(70000, 'v'));
  // 0x00, the name's length and 5 bytes, then the value's length (0x7F and two more bytes): cut
  // after its first two bytes.
  const std::size_t cut = 1 + 1 + 5 + 2;
  const Bytes input = Connection({FramesCutAt(field, 1, 255, {cut})});
  HpackGuard whole;
  const Bytes out = Guarded(whole, input, {input.size()});
  ASSERT_TRUE(Decode(Blocks(out)).ok);
  const std::size_t lastLengthByte = 24 + 9 + 9 + 1 + cut + 255 + 9;
  for (const std::vector<std::size_t>& pieces :
       std::vector<std::vector<std::size_t>>{{lastLengthByte - 1, 1}, {24 + 9 + 9 + 1 + cut - 1, 1}, {1}}) {
    HpackGuard guard;
    EXPECT_TRUE(Guarded(guard, input, pieces) == out) << pieces.front();
    EXPECT_TRUE(guard.Oversized(1));
  }
}

// Filler fields fill any number of bytes exactly, ending open (a value follows) or closed.
TEST(HpackGuard, FillersFillEveryLengthExactly) {
  for (bool open : {false, true}) {
    for (std::uint64_t total = open ? 3 : 4; total < 40000; ++total) {
      std::uint64_t left = total;
      bool endedOpen = false;
      for (int fields = 0; left > 0; ++fields) {
        ASSERT_LT(fields, 10) << total;
        const std::uint32_t n = HpackGuard::NextFillerName(left, open);
        ASSERT_GE(n, 1u) << total;
        const bool closed = !(open && HpackGuard::FieldBytes(n, false) == left);
        ASSERT_LE(HpackGuard::FieldBytes(n, closed), left) << total;
        left -= HpackGuard::FieldBytes(n, closed);
        endedOpen = !closed;
        ASSERT_TRUE(left == 0 || left >= (open ? 3u : 4u)) << total << " " << left;
      }
      EXPECT_EQ(endedOpen, open) << total;
    }
  }
}

}  // namespace
}  // namespace quellis::http::detail
