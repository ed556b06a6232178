#pragma once
// Inside the http module only: keeps one request header field that nghttp2's HPACK decoder cannot
// take from ending the whole HTTP/2 connection.
//
// nghttp2 refuses every HPACK string literal longer than 65536 bytes as it stands on the wire
// (NGHTTP2_HD_MAX_NV) as a compression error, and a compression error ends the connection: a
// decoder that skipped part of a header block no longer knows what its table holds. Yet such a
// field is only a header beyond our advertised list size, which deserves 431 on its stream. So the
// guard reads the client's bytes before nghttp2 does, follows the frames and the header blocks'
// field representations (not their contents), and rewrites such a literal in place, keeping every
// frame's length:
// - the string becomes 4097 plain bytes: too large for the 4096-byte table, as the original was, so
//   a literal with indexing empties the table just as the original would have (RFC 7541 4.4) and
//   both sides' tables stay alike;
// - the rest of the original's bytes become filler fields without indexing (a name of "x"s, an
//   empty value); after a name, the last filler takes the original's value as its own.
// The stream is noted (Oversized), and the codec answers it 431 once its block is complete.
//
//   HpackGuard guard;
//   auto bytes = guard.Filter(std::span(buffer, received));  // valid until the next Filter
//   nghttp2_session_mem_recv(session, bytes.data(), bytes.size());
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quellis::http::detail {

class HpackGuard {
 public:
  // The longest string literal nghttp2 decodes (NGHTTP2_HD_MAX_NV).
  static constexpr std::uint64_t kMaxLiteral = 65536;

  // Takes the next bytes received (and may rewrite them in place); gives what nghttp2 should read
  // now: `in` itself, or a buffer of the guard's own. A few bytes of a string length cut by the end
  // of `in` are held back until the rest arrives.
  std::span<const std::uint8_t> Filter(std::span<std::uint8_t> in);

  // Whether a field of the stream's request header was rewritten.
  bool Oversized(std::int32_t stream) const noexcept;
  // The stream is gone.
  void Forget(std::int32_t stream) noexcept;

  // The filler plan, public for the tests: how many "x"s the next filler field's name gets when
  // `left` bytes remain to be filled, the last filler `open` (no value of its own) or closed (an
  // empty value). Such a field takes FieldBytes(name, open) bytes; `left` must be at least 4
  // (closed) or 3 (open).
  static std::uint32_t NextFillerName(std::uint64_t left, bool open) noexcept;
  static std::uint64_t FieldBytes(std::uint64_t name, bool closed) noexcept;

 private:
  enum class Part : std::uint8_t { Preface, FrameHead, PadLength, Priority, Block, Padding, Skip };
  enum class Rep : std::uint8_t { Start, SkipInt, LengthStart, LengthMore, Content };
  enum class Emit : std::uint8_t { Length, Content, EmptyValue, FieldHead, FieldName, FieldEnd, Done };

  // Produces the replacement of a rewritten literal, byte by byte.
  struct Rewrite {
    Emit phase = Emit::Done;
    bool name = false;          // the literal was a field name: a value string follows it
    std::uint64_t left = 0;     // bytes still to produce after the current field
    std::uint32_t count = 0;    // bytes left in the phase (Content, FieldName)
    std::uint8_t head[5] = {};  // the bytes of a length or a field's start
    std::uint8_t headLen = 0;
    std::uint8_t headPos = 0;
    bool closed = false;  // the current filler ends with an empty value
    void Start(std::uint64_t total, bool nameLiteral);
    std::uint8_t Next();
    bool Active() const noexcept { return phase != Emit::Done; }

   private:
    void PlanField();
  };

  // Everything the scan knows, copied whole to restart from the first byte of a held-back length.
  struct State {
    Part part = Part::Preface;
    std::uint32_t left = 24;  // bytes left in the part (the client preface first)
    std::uint8_t head[9] = {};
    std::uint8_t headFill = 0;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t padding = 0;
    std::uint32_t payloadLeft = 0;  // of a HEADERS frame, while its pad length and priority are read
    std::int32_t blockStream = 0;
    Rep rep = Rep::Start;
    Rep afterInt = Rep::Start;
    bool nameNext = false;  // the string being read is a field name
    std::uint64_t length = 0;
    std::uint32_t shift = 0;
    std::uint64_t contentLeft = 0;
    std::uint8_t intBytes = 0;  // bytes of the string length read so far
    bool unbounded = false;     // a length too long to rewrite: left to nghttp2 as it is
    Rewrite rewrite;
  };

  static constexpr std::uint8_t kMaxLengthBytes = 8;
  // Bytes of a cut string length held back at most: its own bytes, and between them the rest of a
  // HEADERS frame's padding (up to 255 bytes) and the heads of the CONTINUATION frames that carry
  // the next ones. A client that cuts a length into more bytes is left to nghttp2.
  static constexpr std::size_t kMaxHeld = kMaxLengthBytes + 255 + 9 * (kMaxLengthBytes - 1);

  // Scans (and rewrites) data[0..size) from `state_`.
  void Scan(std::uint8_t* data, std::size_t size);
  void OnFrameHead();
  void StartBlock();
  void AfterBlock();
  void EndOfFrame();
  void EndOfString();
  void OnBlockByte(std::uint8_t* data, std::size_t at);
  void OnLengthDone(std::uint8_t* data);

  State state_;
  // Where the string length being read started (its first byte) and the state just before it.
  State mark_;
  std::size_t markAt_ = 0;
  bool marked_ = false;
  std::size_t lengthAt_[kMaxLengthBytes] = {};
  std::vector<std::uint8_t> held_;  // bytes held back
  std::vector<std::uint8_t> work_;  // held bytes with the next input behind them, as given out
  std::vector<std::int32_t> oversized_;
};

}  // namespace quellis::http::detail
