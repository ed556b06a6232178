#include "json/decode.hpp"

#include <openssl/crypto.h>

#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "memtrim/memtrim.hpp"
#include "text/text.hpp"
#include "wipe/wipe_string.hpp"

namespace quellis::json {
namespace {

// Names the key and the kind expected, never the value found: a refused value may be a secret.
DecodeError TypeError(std::string_view key, std::string_view type) {
  std::string msg = "json: cannot unmarshal into field ";
  msg += key;
  msg += " of type ";
  msg += type;
  return DecodeError{std::move(msg)};
}

// The field's value when present and not null.
const nlohmann::json* Present(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = FindKey(object, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// A byte iterator over the body that notes how far the parser has read, so that a fault the first
// pass finds (too deep, too large) can be placed in the body.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char** reached) : p_(p), reached_(reached) {}
  const char& operator*() const {
    *reached_ = p_;
    return *p_;
  }
  CountingIterator& operator++() {
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++p_;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_;
  const char** reached_;
};

// The library's parser over the body, as its sax_parse builds it. The lexer keeps the text of the
// token being read (decoded, and as read for error messages) in two buffers that grow as a token
// does and are freed with the parser; the library gives no way to choose their allocator, so for a
// body with secrets they are reached directly (the explicit-instantiation rule below lets a member
// pointer name a private member), made as large as the body before the first string is read, so
// that they never grow and leave a copy behind, and wiped before the parser frees them.
using Adapter = decltype(nlohmann::detail::input_adapter(std::declval<CountingIterator>(),
                                                         std::declval<CountingIterator>()));
using LibraryParser = nlohmann::detail::parser<nlohmann::json, Adapter>;
using LibraryLexer = nlohmann::detail::lexer<nlohmann::json, Adapter>;

template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type Get(Tag) { return Member; }
};
struct LexerOfParser {
  using type = LibraryLexer LibraryParser::*;
  friend type Get(LexerOfParser);
};
struct TokenBuffer {
  using type = nlohmann::json::string_t LibraryLexer::*;
  friend type Get(TokenBuffer);
};
struct TokenText {
  using type = std::vector<char> LibraryLexer::*;
  friend type Get(TokenText);
};
template struct Expose<LexerOfParser, &LibraryParser::m_lexer>;
template struct Expose<TokenBuffer, &LibraryLexer::token_buffer>;
template struct Expose<TokenText, &LibraryLexer::token_string>;

template <class Buffer>
void WipeWhole(Buffer& buffer) {
  // Up to its capacity: what is past the end of the last token may be an earlier, longer one.
  buffer.resize(buffer.capacity());
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
  buffer.clear();
}

// Runs the parser over `text` with `handler` (only the first value is read); `reached` follows how
// far it read.
template <class Handler>
bool SaxParse(std::string_view text, const char** reached, Handler* handler, Buffers buffers) {
  LibraryParser parser(nlohmann::detail::input_adapter(CountingIterator(text.data(), reached),
                                                       CountingIterator(text.data() + text.size(), reached)),
                       nullptr, /*allow_exceptions_=*/true, /*skip_comments=*/false);
  if (buffers == Buffers::Plain) return parser.sax_parse(handler, /*strict=*/false);
  // The parser has read its first token ("{" of the objects that carry secrets); every later token
  // fits what the body's size reserves.
  LibraryLexer& lexer = parser.*Get(LexerOfParser{});
  nlohmann::json::string_t& decoded = lexer.*Get(TokenBuffer{});
  std::vector<char>& read = lexer.*Get(TokenText{});
  decoded.reserve(text.size() + 1);
  read.reserve(text.size() + 1);
  const bool whole = parser.sax_parse(handler, /*strict=*/false);
  WipeWhole(decoded);
  WipeWhole(read);
  return whole;
}

// Heap bytes of a value tree, as libstdc++ and glibc lay it out on 64-bit hosts: each value is
// 16 bytes in its array, an object member a map node of 96 bytes with its key, an array's vector 32,
// an object's map 64, a string 48 and, when longer than 15 bytes, a block of its own.
constexpr size_t kValueBytes = 16;
constexpr size_t kMemberBytes = 96;
constexpr size_t kArrayBytes = 32;
constexpr size_t kObjectBytes = 64;
constexpr size_t kStringBytes = 48;
size_t LongTextBytes(size_t length) { return length > 15 ? (length + 24 + 15) / 16 * 16 : 0; }

// Follows a body's values against a shape, event by event: which to build, which to skip (members
// that match no field, at any depth below them) and which to refuse at their first byte.
class ShapeWalk {
 public:
  enum class Verdict { Keep, Skip, Refuse };
  enum class Token { Null, Bool, Integer, Float, String, Object, Array };

  explicit ShapeWalk(const Shape* root) : root_(root) {}

  // A value starts; for Object and Array a container opens.
  Verdict Value(Token t) {
    const bool opens = t == Token::Object || t == Token::Array;
    if (skipping_ > 0) {
      if (opens) ++skipping_;
      return Verdict::Skip;
    }
    if (levels_.empty()) return Root(t);
    const Level& at = levels_.back();
    if (at.object && at.shape != nullptr) {
      const Shape::Member* m = std::exchange(pending_, nullptr);
      if (m == nullptr) {
        if (opens) skipping_ = 1;
        return Verdict::Skip;
      }
      return Member(*m, t);
    }
    if (!at.object && at.elements == Shape::Kind::StringList) {
      return t == Token::String || t == Token::Null ? Verdict::Keep : Refuse(*at.fault);
    }
    if (!at.object && at.elements == Shape::Kind::RecordList) {
      if (t == Token::Null) return Verdict::Keep;
      return t == Token::Object ? Open(t, at.record) : Refuse(std::string(kObjectExpected));
    }
    return Open(t, nullptr);
  }

  Verdict Key(std::string_view key) {
    if (skipping_ > 0) return Verdict::Skip;
    const Level& at = levels_.back();
    if (at.shape == nullptr) return Verdict::Keep;
    pending_ = nullptr;
    for (const auto& m : at.shape->members) {
      if (m.key == key) {
        pending_ = &m;
        break;
      }
      if (pending_ == nullptr && text::EqualFoldAscii(m.key, key)) pending_ = &m;
    }
    if (pending_ != nullptr) return Verdict::Keep;
    return at.shape->strict ? Refuse(at.shape->unknownFault) : Verdict::Skip;
  }

  // A container closes.
  Verdict End() {
    if (skipping_ > 0) {
      --skipping_;
      return Verdict::Skip;
    }
    levels_.pop_back();
    return Verdict::Keep;
  }

  const std::string& Fault() const { return fault_; }

 private:
  struct Level {
    bool object = false;
    const Shape* shape = nullptr;  // an object's fields, or the records of a RecordList
    Shape::Kind elements = Shape::Kind::Any;
    const Shape* record = nullptr;
    const std::string* fault = nullptr;
  };

  Verdict Refuse(std::string fault) {
    fault_ = std::move(fault);
    return Verdict::Refuse;
  }
  // The body's first value: a record of the shape's members, or a list of them.
  Verdict Root(Token t) {
    if (root_ == nullptr || !root_->list) return Open(t, t == Token::Object ? root_ : nullptr);
    if (t == Token::Object) return Refuse(std::string(kArrayExpected));
    if (t == Token::Array) levels_.push_back({false, nullptr, Shape::Kind::RecordList, root_});
    return Verdict::Keep;
  }
  // A kept value; a container is followed with the shape of its members, if any.
  Verdict Open(Token t, const Shape* shape) {
    if (t == Token::Object) levels_.push_back({true, shape});
    if (t == Token::Array) levels_.push_back({false});
    return Verdict::Keep;
  }
  Verdict Member(const Shape::Member& m, Token t) {
    using Kind = Shape::Kind;
    if (t == Token::Null || m.kind == Kind::Any) return Open(t, nullptr);
    switch (m.kind) {
      case Kind::String:
        if (t == Token::String) return Verdict::Keep;
        break;
      case Kind::Bool:
        if (t == Token::Bool) return Verdict::Keep;
        break;
      case Kind::WholeNumber:
        if (t == Token::Integer) return Verdict::Keep;
        break;
      case Kind::Number:
        if (t == Token::Integer || t == Token::Float) return Verdict::Keep;
        break;
      case Kind::Record:
        if (t == Token::Object) return Open(t, m.record.get());
        break;
      case Kind::StringList:
      case Kind::RecordList:
        if (t == Token::Array) {
          levels_.push_back({false, nullptr, m.kind, m.record.get(), &m.fault});
          return Verdict::Keep;
        }
        break;
      case Kind::Any:
        break;
    }
    return Refuse(m.fault);
  }

  const Shape* root_;
  std::vector<Level> levels_;
  const Shape::Member* pending_ = nullptr;
  std::size_t skipping_ = 0;
  std::string fault_;
};
using Verdict = ShapeWalk::Verdict;
using Token = ShapeWalk::Token;

// SAX handler of the first pass: nothing is built; it follows the depth and the heap bytes the
// tree would take, and keeps the position of a syntax error.
struct FirstPass {
  size_t budget = 0;
  size_t depth = 0;
  size_t treeBytes = 0;
  bool tooDeep = false;
  bool tooLarge = false;
  std::optional<size_t> errorAt;
  // Whether each open container is an object: a value there is a member, whose node was counted
  // with its key.
  std::vector<bool> inObject;
  // The element count of every array in the order they open, so that the second pass gives each
  // its exact size at once: grown by doubling, an array would take up to three times its elements
  // while it moves.
  std::vector<uint32_t> arraySizes;
  std::vector<size_t> openArrays;
  // With a shape: what is skipped is neither counted nor built, and a refusal ends the pass.
  ShapeWalk* walk = nullptr;
  std::optional<std::string> refused;

  Verdict Check(Token t) {
    if (walk == nullptr) return Verdict::Keep;
    const Verdict v = walk->Value(t);
    if (v == Verdict::Refuse) refused = walk->Fault();
    return v;
  }
  bool Scalar(Token t, size_t bytes) {
    const Verdict v = Check(t);
    return v == Verdict::Keep ? Add(bytes) : v == Verdict::Skip;
  }
  bool OpenChecked(Token t) {
    const Verdict v = Check(t);
    if (v == Verdict::Refuse) return false;
    if (v == Verdict::Keep) return Open(t == Token::Object);
    if (++depth > kMaxNestingDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  }
  bool CloseChecked() {
    if (walk != nullptr && walk->End() == Verdict::Skip) {
      --depth;
      return true;
    }
    return Close();
  }

  bool Add(size_t bytes) {
    treeBytes += bytes;
    if (!inObject.empty() && !inObject.back()) {
      treeBytes += kValueBytes;
      ++arraySizes[openArrays.back()];
    }
    if (treeBytes > budget) {
      tooLarge = true;
      return false;
    }
    return true;
  }
  bool Open(bool object) {
    if (++depth > kMaxNestingDepth) {
      tooDeep = true;
      return false;
    }
    if (!Add(object ? kObjectBytes : kArrayBytes)) return false;
    inObject.push_back(object);
    if (!object) {
      openArrays.push_back(arraySizes.size());
      arraySizes.push_back(0);
    }
    return true;
  }
  bool Close() {
    --depth;
    if (!inObject.back()) openArrays.pop_back();
    inObject.pop_back();
    return true;
  }
  bool null() { return Scalar(Token::Null, 0); }
  bool boolean(bool) { return Scalar(Token::Bool, 0); }
  bool number_integer(nlohmann::json::number_integer_t) { return Scalar(Token::Integer, 0); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return Scalar(Token::Integer, 0); }
  bool number_float(nlohmann::json::number_float_t, const nlohmann::json::string_t&) {
    return Scalar(Token::Float, 0);
  }
  bool string(nlohmann::json::string_t& v) {
    return Scalar(Token::String, kStringBytes + LongTextBytes(v.size()));
  }
  bool binary(nlohmann::json::binary_t&) { return Scalar(Token::Null, 0); }
  bool start_object(size_t) { return OpenChecked(Token::Object); }
  bool key(nlohmann::json::string_t& k) {
    if (walk != nullptr) {
      const Verdict v = walk->Key(k);
      if (v == Verdict::Refuse) refused = walk->Fault();
      if (v != Verdict::Keep) return v == Verdict::Skip;
    }
    treeBytes += kMemberBytes + LongTextBytes(k.size());
    return true;
  }
  bool end_object() { return CloseChecked(); }
  bool start_array(size_t) { return OpenChecked(Token::Array); }
  bool end_array() { return CloseChecked(); }
  // The library's own message quotes the text read last (a password, say): only the position is kept.
  bool parse_error(size_t position, const std::string&, const nlohmann::json::exception&) {
    errorAt = position;
    return false;
  }
};

// Builds the value tree of a body the first pass accepted. Writing a member again replaces it, so
// the last of duplicate keys wins.
struct TreeBuilder {
  const std::vector<uint32_t>* arraySizes = nullptr;  // from the first pass
  // Strings are copied out of the parser's buffer instead of taking it over, so that the buffer
  // keeps its size (and is wiped whole) and each copy is as long as its text.
  bool copyStrings = false;
  // With a shape: the values the first pass skipped are not built.
  ShapeWalk* walk = nullptr;
  bool Skipped(Token t) { return walk != nullptr && walk->Value(t) != Verdict::Keep; }
  size_t nextArray = 0;
  nlohmann::json root;
  std::vector<nlohmann::json*> open;
  nlohmann::json* member = nullptr;
  size_t errorAt = 0;
  // The member of the top object being read, and whether its value is whole yet: a syntax fault
  // inside it leaves the member out of a prefix.
  std::string topKey;
  bool topWhole = true;

  void Completed() {
    if (open.size() == 1) topWhole = true;
  }

  nlohmann::json* Put(nlohmann::json&& v) {
    if (open.empty()) {
      root = std::move(v);
      return &root;
    }
    nlohmann::json* parent = open.back();
    if (parent->is_array()) {
      auto& array = parent->get_ref<nlohmann::json::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *member = std::move(v);
    return member;
  }
  bool Scalar(nlohmann::json&& v) {
    Put(std::move(v));
    Completed();
    return true;
  }
  bool null() { return Skipped(Token::Null) || Scalar(nullptr); }
  bool boolean(bool v) { return Skipped(Token::Bool) || Scalar(v); }
  bool number_integer(nlohmann::json::number_integer_t v) { return Skipped(Token::Integer) || Scalar(v); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return Skipped(Token::Integer) || Scalar(v); }
  bool number_float(nlohmann::json::number_float_t v, const nlohmann::json::string_t&) {
    return Skipped(Token::Float) || Scalar(v);
  }
  bool string(nlohmann::json::string_t& v) {
    if (Skipped(Token::String)) return true;
    return Scalar(copyStrings ? nlohmann::json(std::string(v)) : nlohmann::json(std::move(v)));
  }
  bool binary(nlohmann::json::binary_t&) { return Skipped(Token::Null) || Scalar(nullptr); }
  bool start_object(size_t) {
    if (Skipped(Token::Object)) return true;
    open.push_back(Put(nlohmann::json::object()));
    return true;
  }
  bool key(nlohmann::json::string_t& k) {
    if (walk != nullptr && walk->Key(k) != Verdict::Keep) return true;
    if (open.size() == 1) {
      topKey = k;
      topWhole = false;
    }
    if (!copyStrings) {
      member = &(*open.back())[std::move(k)];
      return true;
    }
    auto [it, added] = open.back()->get_ref<nlohmann::json::object_t&>().try_emplace(std::string(k));
    // The last of duplicate keys wins: in a body with secrets, the value it replaces (a password given
    // twice) is wiped before it is freed.
    if (!added) WipeStrings(it->second);
    member = &it->second;
    return true;
  }
  bool end_object() {
    if (walk != nullptr && walk->End() == Verdict::Skip) return true;
    open.pop_back();
    Completed();
    return true;
  }
  bool start_array(size_t) {
    if (Skipped(Token::Array)) return true;
    nlohmann::json* array = Put(nlohmann::json::array());
    if (nextArray < arraySizes->size()) {
      array->get_ref<nlohmann::json::array_t&>().reserve((*arraySizes)[nextArray++]);
    }
    open.push_back(array);
    return true;
  }
  bool end_array() {
    if (walk != nullptr && walk->End() == Verdict::Skip) return true;
    open.pop_back();
    Completed();
    return true;
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::json::exception&) {
    errorAt = position;
    return false;
  }
};

// Destroys a tree from its leaves up, one value at a time. The library's own destructor first moves
// the children of every array and object into a vector of its own (to avoid deep recursion), which
// for a large tree briefly takes as much again as the tree.
void Dismantle(nlohmann::json& root) {
  const auto openContainer = [](const nlohmann::json& v) { return v.is_structured() && !v.empty(); };
  std::vector<nlohmann::json*> path{&root};  // at most kMaxNestingDepth + 1 deep
  while (!path.empty()) {
    nlohmann::json* v = path.back();
    if (v->is_array()) {
      auto& array = v->get_ref<nlohmann::json::array_t&>();
      if (array.empty()) {
        path.pop_back();
      } else if (openContainer(array.back())) {
        path.push_back(&array.back());
      } else {
        array.pop_back();
      }
    } else if (v->is_object()) {
      auto& object = v->get_ref<nlohmann::json::object_t&>();
      if (object.empty()) {
        path.pop_back();
      } else if (auto last = std::prev(object.end()); openContainer(last->second)) {
        path.push_back(&last->second);
      } else {
        object.erase(last);
      }
    } else {
      path.pop_back();
    }
  }
  root = nlohmann::json();
}

// The first pass over a body: nothing when it passed, else the refusal.
std::optional<DecodeError> CheckBody(std::string_view text, FirstPass& check, Buffers buffers) {
  // First pass: syntax, depth and the size the tree would have, so that a body nested past the
  // limit, or one whose tree would be many times its size ("[[],[],..." costs 16 times its bytes),
  // is refused before any tree exists.
  const char* reached = text.data();
  check.budget = kMaxTreeBytesPerBodyByte * text.size() + kTreeBytesAlwaysAllowed;
  SaxParse(text, &reached, &check, buffers);
  // Counted from 1, as the library counts the position of a syntax error.
  const std::string at = " at byte " + std::to_string(reached - text.data() + 1);
  if (check.tooDeep) return DecodeError{"json: nesting deeper than " + std::to_string(kMaxNestingDepth) + at};
  if (check.tooLarge) {
    return DecodeError{"json: value tree over " + std::to_string(kMaxTreeBytesPerBodyByte) +
                       " times the body size" + at};
  }
  if (check.refused) return DecodeError{std::move(*check.refused)};
  if (check.errorAt) return DecodeError{"json: syntax error at byte " + std::to_string(*check.errorAt)};
  return std::nullopt;
}

Parsed ParseBody(std::string_view text, Buffers buffers, const Shape* shape) {
  FirstPass check;
  std::optional<ShapeWalk> firstWalk;
  if (shape != nullptr) check.walk = &firstWalk.emplace(shape);
  if (auto refused = CheckBody(text, check, buffers)) return std::unexpected(std::move(*refused));
  TreeBuilder builder;
  std::optional<ShapeWalk> secondWalk;
  if (shape != nullptr) builder.walk = &secondWalk.emplace(shape);
  builder.arraySizes = &check.arraySizes;
  builder.copyStrings = buffers == Buffers::Wiped;
  const char* reached = text.data();
  if (!SaxParse(text, &reached, &builder, buffers)) {
    // The first pass accepted the same text; kept so that a surprise is still an error, not a throw.
    return std::unexpected(DecodeError{"json: syntax error at byte " + std::to_string(builder.errorAt)});
  }
  return Parsed(std::move(builder.root), text.size() >= kLargeBody);
}

// Whether the first value of `text` starts as something other than an object or null. Only the
// first byte after blanks (and a byte order mark, which the parser skips too) is looked at: a body
// that is refused here is never parsed, however large.
bool StartsOtherThanObject(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos) return false;
  const char c = text[first];
  return c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f';
}

}  // namespace

Prefix ParsePrefix(std::string_view text, Expect expect) {
  if (expect == Expect::ObjectOrNull && StartsOtherThanObject(text)) {
    return {nlohmann::json(), DecodeError{std::string(kObjectExpected)}};
  }
  FirstPass check;
  std::optional<DecodeError> refused = CheckBody(text, check, Buffers::Plain);
  // Over a limit nothing is built; a syntax fault comes after everything the first pass measured.
  if (check.tooDeep || check.tooLarge) return {nlohmann::json(), std::move(refused)};
  TreeBuilder builder;
  builder.arraySizes = &check.arraySizes;
  const bool whole = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                               nlohmann::json::input_format_t::json, /*strict=*/false);
  if (whole) return {std::move(builder.root), std::nullopt};
  if (!refused) refused = DecodeError{"json: syntax error at byte " + std::to_string(builder.errorAt)};
  if (!builder.root.is_object()) return {nlohmann::json(), std::move(refused)};
  if (!builder.topWhole) builder.root.erase(builder.topKey);
  return {std::move(builder.root), std::move(refused)};
}

Parsed Parse(std::string_view text, Expect expect, Buffers buffers, const Shape* shape) {
  if (expect == Expect::ObjectOrNull && StartsOtherThanObject(text)) {
    return std::unexpected(DecodeError{std::string(kObjectExpected)});
  }
  Parsed parsed = ParseBody(text, buffers, shape);
  // A refused large body has had its first pass, whose memory is given back as a tree's would be.
  if (!parsed && text.size() >= kLargeBody) ReleaseFreeMemory();
  return parsed;
}

Parsed& Parsed::operator=(Parsed&& other) noexcept {
  if (this != &other) {
    Release();
    result_ = std::move(other.result_);
    large_ = std::exchange(other.large_, false);
  }
  return *this;
}

Parsed::~Parsed() { Release(); }

void Parsed::Release() {
  if (!large_) return;
  large_ = false;
  if (result_) Dismantle(*result_);
  ReleaseFreeMemory();
}

void ReleaseFreeMemory() { memtrim::Hint(); }

void WipeStrings(nlohmann::json& value) {
  // Bodies may nest deeply; an explicit stack keeps the walk off the thread's own.
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      wipe::WipeString(v->get_ref<std::string&>());
    } else if (v->is_structured()) {
      for (auto& item : *v) pending.push_back(&item);
    }
  }
}

const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& map = object.get_ref<const nlohmann::json::object_t&>();
  if (auto it = map.find(key); it != map.end()) return &it->second;
  for (const auto& [k, v] : map) {
    if (text::EqualFoldAscii(k, key)) return &v;
  }
  return nullptr;
}

std::expected<void, DecodeError> ReadString(const nlohmann::json& object, std::string_view key,
                                            std::string& out) {
  const nlohmann::json* v = Present(object, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return std::unexpected(TypeError(key, "string"));
  out = v->get_ref<const std::string&>();
  return {};
}

std::expected<void, DecodeError> ReadBool(const nlohmann::json& object, std::string_view key, bool& out) {
  const nlohmann::json* v = Present(object, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return std::unexpected(TypeError(key, "bool"));
  out = v->get<bool>();
  return {};
}

std::expected<void, DecodeError> ReadInt(const nlohmann::json& object, std::string_view key, int64_t& out) {
  const nlohmann::json* v = Present(object, key);
  if (v == nullptr) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return std::unexpected(TypeError(key, "int64"));
}

std::expected<void, DecodeError> ReadInt(const nlohmann::json& object, std::string_view key, int& out) {
  int64_t wide = 0;
  const nlohmann::json* v = Present(object, key);
  if (v == nullptr) return {};
  auto r = ReadInt(object, key, wide);
  if (!r || wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return std::unexpected(TypeError(key, "int"));
  }
  out = static_cast<int>(wide);
  return {};
}

std::optional<uint32_t> AsUint32(const nlohmann::json& value) {
  if (value.is_number_unsigned() && value.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    return static_cast<uint32_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const int64_t n = value.get<int64_t>();
    if (n >= 0 && n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

std::expected<void, DecodeError> ReadUint32(const nlohmann::json& object, std::string_view key,
                                            uint32_t& out) {
  const nlohmann::json* v = Present(object, key);
  if (v == nullptr) return {};
  auto n = AsUint32(*v);
  if (!n) return std::unexpected(TypeError(key, "uint32"));
  out = *n;
  return {};
}

bool IntegerPartAtLeastOne(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>() >= 1;
  if (value.is_number_integer()) return value.get<int64_t>() >= 1;
  // A float's integer part is 1 or more exactly when the float itself is (NaN never reaches here:
  // JSON has no such number).
  if (value.is_number_float()) return value.get<double>() >= 1.0;
  return false;
}

std::expected<void, DecodeError> ReadDouble(const nlohmann::json& object, std::string_view key, double& out) {
  const nlohmann::json* v = Present(object, key);
  if (v == nullptr) return {};
  if (!v->is_number()) return std::unexpected(TypeError(key, "float64"));
  out = v->get<double>();
  return {};
}

std::optional<std::vector<std::string>> AsStringList(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> values;
  values.reserve(value.size());
  for (const auto& e : value) {
    if (e.is_null()) {
      values.emplace_back();
    } else if (e.is_string()) {
      values.push_back(e.get<std::string>());
    } else {
      return std::nullopt;
    }
  }
  return values;
}

std::expected<void, DecodeError> ReadStringList(const nlohmann::json& object, std::string_view key,
                                                std::vector<std::string>& out) {
  const nlohmann::json* v = Present(object, key);
  if (v == nullptr) return {};
  auto values = AsStringList(*v);
  if (!values) return std::unexpected(TypeError(key, v->is_array() ? "string" : "[]string"));
  out = std::move(*values);
  return {};
}

}  // namespace quellis::json
