#include "http/hpack_guard.hpp"

#include <algorithm>

namespace quellis::http::detail {

namespace {

constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kContinuation = 0x9;
constexpr std::uint8_t kEndHeaders = 0x4;
constexpr std::uint8_t kPadded = 0x8;
constexpr std::uint8_t kPriority = 0x20;

// The rewritten string's length: one byte more than the decoder's table may hold (our
// SETTINGS_HEADER_TABLE_SIZE is the default 4096, and a client may only lower it), so that adding it
// empties the table as adding the original would have.
constexpr std::uint32_t kReplacement = 4097;
// The longest filler name: well below what the decoder takes, so a filler is never refused itself.
constexpr std::uint32_t kMaxFiller = 16000;
// Streams noted at most: far more than can be open at once.
constexpr std::size_t kMaxNoted = 512;

// Bytes of an HPACK integer with a 7-bit prefix.
std::uint64_t IntBytes7(std::uint64_t n) {
  if (n < 127) return 1;
  std::uint64_t bytes = 2;
  for (n -= 127; n >= 128; n >>= 7) ++bytes;
  return bytes;
}

// Writes an HPACK integer with a 7-bit prefix (the prefix's other bit clear); gives its length.
std::uint8_t PutInt7(std::uint64_t n, std::uint8_t* out) {
  if (n < 127) {
    out[0] = static_cast<std::uint8_t>(n);
    return 1;
  }
  std::uint8_t len = 0;
  out[len++] = 127;
  for (n -= 127; n >= 128; n >>= 7) out[len++] = static_cast<std::uint8_t>(0x80 | (n & 0x7F));
  out[len++] = static_cast<std::uint8_t>(n);
  return len;
}

}  // namespace

std::uint64_t HpackGuard::FieldBytes(std::uint64_t name, bool closed) noexcept {
  // 0x00 (a literal without indexing, with a new name), the name's length and bytes, and for a
  // closed field an empty value.
  return 1 + IntBytes7(name) + name + (closed ? 1 : 0);
}

std::uint32_t HpackGuard::NextFillerName(std::uint64_t left, bool open) noexcept {
  // One field that fills exactly what is left: the last one, open after a name.
  for (std::uint64_t intBytes = 1; intBytes <= 3; ++intBytes) {
    const std::uint64_t fixed = 1 + intBytes + (open ? 0 : 1);
    if (left <= fixed) break;
    const std::uint64_t n = left - fixed;
    if (n <= kMaxFiller && IntBytes7(n) == intBytes) return static_cast<std::uint32_t>(n);
  }
  // Else a closed one that leaves enough for the end (an open field takes 3 bytes at least, a
  // closed one 4).
  const std::uint64_t keep = open ? 3 : 4;
  std::uint64_t n = std::min<std::uint64_t>(kMaxFiller, left > keep + 3 ? left - keep - 3 : 1);
  while (n > 1 && FieldBytes(n, true) + keep > left) --n;
  return static_cast<std::uint32_t>(n);
}

void HpackGuard::Rewrite::Start(std::uint64_t total, bool nameLiteral) {
  name = nameLiteral;
  headLen = PutInt7(kReplacement, head);
  headPos = 0;
  phase = Emit::Length;
  left = total - headLen - kReplacement - (name ? 1 : 0);
}

void HpackGuard::Rewrite::PlanField() {
  if (left == 0) {
    phase = Emit::Done;
    return;
  }
  const std::uint32_t n = NextFillerName(left, name);
  closed = !(name && FieldBytes(n, false) == left);
  head[0] = 0x00;
  headLen = static_cast<std::uint8_t>(1 + PutInt7(n, head + 1));
  headPos = 0;
  count = n;
  left -= FieldBytes(n, closed);
  phase = Emit::FieldHead;
}

std::uint8_t HpackGuard::Rewrite::Next() {
  std::uint8_t b = 0;
  switch (phase) {
    case Emit::Length:
      b = head[headPos++];
      if (headPos == headLen) {
        phase = Emit::Content;
        count = kReplacement;
      }
      return b;
    case Emit::Content:
      // A value starts with "/", which keeps it a valid ":path" too; a name is all "x"s.
      b = name ? 'x' : (count == kReplacement ? '/' : 'a');
      if (--count == 0) {
        if (name) {
          phase = Emit::EmptyValue;
        } else {
          PlanField();
        }
      }
      return b;
    case Emit::EmptyValue:
      PlanField();
      return 0x00;
    case Emit::FieldHead:
      b = head[headPos++];
      if (headPos == headLen) phase = Emit::FieldName;
      return b;
    case Emit::FieldName:
      if (--count == 0) {
        if (closed) {
          phase = Emit::FieldEnd;
        } else {
          phase = Emit::Done;
        }
      }
      return 'x';
    case Emit::FieldEnd:
      PlanField();
      return 0x00;
    case Emit::Done:
      break;
  }
  return 0x00;
}

bool HpackGuard::Oversized(std::int32_t stream) const noexcept {
  return std::find(oversized_.begin(), oversized_.end(), stream) != oversized_.end();
}

void HpackGuard::Forget(std::int32_t stream) noexcept { std::erase(oversized_, stream); }

std::span<const std::uint8_t> HpackGuard::Filter(std::span<std::uint8_t> in) {
  std::uint8_t* data = in.data();
  std::size_t size = in.size();
  std::vector<std::uint8_t> joined;
  if (!held_.empty()) {
    joined.swap(held_);
    joined.insert(joined.end(), in.begin(), in.end());
    data = joined.data();
    size = joined.size();
  }
  marked_ = false;
  Scan(data, size);
  std::size_t give = size;
  if (state_.rep == Rep::LengthMore && state_.unbounded) {
    // Never rewritten: nothing to hold back.
  } else if (state_.rep == Rep::LengthMore && marked_) {
    if (size - markAt_ <= kMaxHeld) {
      // Read again from its first byte once the rest has come: only then is it known whether the
      // bytes already read must change.
      held_.assign(data + markAt_, data + size);
      give = markAt_;
      state_ = mark_;
    } else {
      state_.unbounded = true;
    }
  } else if (state_.rep == Rep::LengthMore) {
    // Its first bytes went out before: it can no longer be rewritten.
    state_.unbounded = true;
  }
  if (data == joined.data()) {
    // The joined bytes must outlive this call: they become the buffer the caller reads.
    work_.swap(joined);
    return {work_.data(), give};
  }
  if (!work_.empty() || work_.capacity() != 0) std::vector<std::uint8_t>().swap(work_);
  return {data, give};
}

void HpackGuard::Scan(std::uint8_t* data, std::size_t size) {
  State& s = state_;
  std::size_t i = 0;
  while (i < size) {
    switch (s.part) {
      case Part::Preface:
      case Part::Skip:
      case Part::Padding:
      case Part::Priority: {
        const std::size_t n = std::min<std::size_t>(s.left, size - i);
        i += n;
        s.left -= static_cast<std::uint32_t>(n);
        if (s.left != 0) break;
        if (s.part == Part::Priority) {
          StartBlock();
        } else if (s.part == Part::Preface) {
          s.part = Part::FrameHead;
          s.headFill = 0;
        } else {
          EndOfFrame();
        }
        break;
      }
      case Part::FrameHead:
        s.head[s.headFill++] = data[i++];
        if (s.headFill == 9) OnFrameHead();
        break;
      case Part::PadLength:
        s.padding = data[i++];
        if ((s.flags & kPriority) != 0) {
          s.part = Part::Priority;
          s.left = 5;
        } else {
          StartBlock();
        }
        break;
      case Part::Block: {
        if (s.rewrite.Active()) {
          data[i++] = s.rewrite.Next();
          --s.left;
          if (!s.rewrite.Active()) {
            // After a name, the original value string follows: the last filler's value.
            s.rep = s.rewrite.name ? Rep::LengthStart : Rep::Start;
            s.nameNext = false;
          }
        } else if (s.rep == Rep::Content) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
              {s.contentLeft, static_cast<std::uint64_t>(s.left), static_cast<std::uint64_t>(size - i)}));
          i += n;
          s.left -= static_cast<std::uint32_t>(n);
          s.contentLeft -= n;
          if (s.contentLeft == 0) EndOfString();
        } else {
          OnBlockByte(data, i);
          ++i;
          --s.left;
        }
        if (s.left == 0) AfterBlock();
        break;
      }
    }
  }
}

void HpackGuard::OnFrameHead() {
  State& s = state_;
  const std::uint32_t length = (std::uint32_t{s.head[0]} << 16) | (std::uint32_t{s.head[1]} << 8) | s.head[2];
  s.type = s.head[3];
  s.flags = s.head[4];
  s.padding = 0;
  if (s.type == kHeaders) {
    // A new header block: whatever the last one left open, nghttp2 has refused by now.
    s.blockStream = static_cast<std::int32_t>(((std::uint32_t{s.head[5]} & 0x7F) << 24) |
                                              (std::uint32_t{s.head[6]} << 16) |
                                              (std::uint32_t{s.head[7]} << 8) | s.head[8]);
    s.rep = Rep::Start;
    s.nameNext = false;
    s.rewrite.phase = Emit::Done;
    const std::uint32_t own = ((s.flags & kPadded) != 0 ? 1 : 0) + ((s.flags & kPriority) != 0 ? 5 : 0);
    if (length < own) {
      // Malformed: nghttp2 ends the connection for it.
      s.part = Part::Skip;
      s.left = length;
      if (s.left == 0) EndOfFrame();
      return;
    }
    s.payloadLeft = length - own;
    if ((s.flags & kPadded) != 0) {
      s.part = Part::PadLength;
    } else if ((s.flags & kPriority) != 0) {
      s.part = Part::Priority;
      s.left = 5;
    } else {
      StartBlock();
    }
    return;
  }
  if (s.type == kContinuation) {
    s.payloadLeft = length;
    StartBlock();
    return;
  }
  s.part = Part::Skip;
  s.left = length;
  if (s.left == 0) EndOfFrame();
}

void HpackGuard::StartBlock() {
  State& s = state_;
  if (s.padding > s.payloadLeft) {
    s.part = Part::Skip;  // malformed, as above
    s.left = s.payloadLeft;
    if (s.left == 0) EndOfFrame();
    return;
  }
  s.part = Part::Block;
  s.left = s.payloadLeft - s.padding;
  if (s.left == 0) AfterBlock();
}

void HpackGuard::AfterBlock() {
  State& s = state_;
  s.part = Part::Padding;
  s.left = s.padding;
  if (s.left == 0) EndOfFrame();
}

void HpackGuard::EndOfFrame() {
  State& s = state_;
  if ((s.type == kHeaders || s.type == kContinuation) && (s.flags & kEndHeaders) != 0) {
    s.rep = Rep::Start;
    s.nameNext = false;
    s.rewrite.phase = Emit::Done;
  }
  s.part = Part::FrameHead;
  s.headFill = 0;
}

void HpackGuard::EndOfString() {
  State& s = state_;
  if (s.nameNext) {
    s.nameNext = false;
    s.rep = Rep::LengthStart;
  } else {
    s.rep = Rep::Start;
  }
}

void HpackGuard::OnBlockByte(std::uint8_t* data, std::size_t at) {
  State& s = state_;
  const std::uint8_t b = data[at];
  // A literal field: its name (when new) and value strings follow, after a longer index if any.
  const auto literal = [&s](bool newName, bool longIndex) {
    s.nameNext = newName;
    s.rep = longIndex ? Rep::SkipInt : Rep::LengthStart;
    s.afterInt = Rep::LengthStart;
  };
  switch (s.rep) {
    case Rep::Start:
      if ((b & 0x80) != 0) {  // indexed field
        if ((b & 0x7F) == 0x7F) {
          s.rep = Rep::SkipInt;
          s.afterInt = Rep::Start;
        }
      } else if ((b & 0xC0) == 0x40) {  // literal with incremental indexing
        literal((b & 0x3F) == 0, (b & 0x3F) == 0x3F);
      } else if ((b & 0xE0) == 0x20) {  // dynamic table size update
        if ((b & 0x1F) == 0x1F) {
          s.rep = Rep::SkipInt;
          s.afterInt = Rep::Start;
        }
      } else {  // literal without indexing, or never indexed
        literal((b & 0x0F) == 0, (b & 0x0F) == 0x0F);
      }
      break;
    case Rep::SkipInt:
      if ((b & 0x80) == 0) s.rep = s.afterInt;
      break;
    case Rep::LengthStart:
      mark_ = s;
      markAt_ = at;
      marked_ = true;
      s.unbounded = false;
      s.intBytes = 1;
      lengthAt_[0] = at;
      if ((b & 0x7F) != 0x7F) {
        s.length = b & 0x7F;
        OnLengthDone(data);
      } else {
        s.length = 127;
        s.shift = 0;
        s.rep = Rep::LengthMore;
      }
      break;
    case Rep::LengthMore:
      if (s.intBytes < kMaxLengthBytes) {
        lengthAt_[s.intBytes] = at;
      } else {
        s.unbounded = true;
      }
      if (s.intBytes < 255) ++s.intBytes;
      if (s.shift <= 49) {
        s.length += std::uint64_t{b & 0x7Fu} << s.shift;
      } else {
        s.unbounded = true;
      }
      s.shift += 7;
      if ((b & 0x80) == 0) OnLengthDone(data);
      break;
    case Rep::Content:
      break;  // read in bulk by Scan
  }
}

void HpackGuard::OnLengthDone(std::uint8_t* data) {
  State& s = state_;
  if (s.length <= kMaxLiteral || s.unbounded) {
    s.contentLeft = s.length;
    s.rep = Rep::Content;
    if (s.contentLeft == 0) EndOfString();
    return;
  }
  if (!Oversized(s.blockStream)) {
    // A stream that nghttp2 refuses before it exists is never forgotten: the oldest notes go.
    if (oversized_.size() >= kMaxNoted) oversized_.erase(oversized_.begin());
    oversized_.push_back(s.blockStream);
  }
  // The replacement covers the length's own bytes and the string's.
  s.rewrite.Start(s.intBytes + s.length, s.nameNext);
  for (std::uint8_t k = 0; k < s.intBytes; ++k) data[lengthAt_[k]] = s.rewrite.Next();
  s.rep = Rep::Content;  // not read while the rewrite runs
  s.contentLeft = 0;
}

}  // namespace quellis::http::detail
