// The export item of one stored form description, written straight from the stored text.
//
// An export reads thousands of stored descriptions in one request. Building a value tree of each,
// decoding the tree into the record and writing the record again costs several times the search
// itself, although nearly every stored text is exactly what WriteJson wrote: keys in declared order and
// spelling, strings and maps in the writer's form. Such a text is read once, front to back, and each
// value is written to the answer as it is read. Whatever this reader does not know for sure to come out
// the same (another key order or spelling, a repeated key, a float, a map whose keys are not in byte
// order, text that is no JSON at all) makes it give up, and the caller takes the record's way, which
// stays the one definition of the item.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "handlers/rbs/rbs.hpp"
#include "json/writer.hpp"
#include "text/text.hpp"

namespace quellis::rbs {

namespace {

// Deeper values than this are left to the record's way (which has its own limit).
constexpr int kMaxDepth = 64;
// Longer texts are left to the record's way too: only there can a text of many tiny values be refused
// for the size of its value tree (from about 350 KiB on).
constexpr size_t kMaxTextBytes = size_t{256} << 10;
// Longer integers may not come back in the same form (unsigned, or read as floats).
constexpr size_t kMaxIntegerDigits = 18;

// What a field of the record is, and so how its value is read and what it writes when left out.
enum class Kind {
  String,      // a string; left out or null: ""
  Bool,        // a boolean; left out or null: false
  Any,         // any JSON value, written in the writer's form; left out or null: null
  Object,      // a JSON object; left out or null: null
  ObjectList,  // a list of JSON objects or nulls; left out or null: null
  Record,      // a nested record; left out or null: the record with every field left out
  RecordList,  // a list of nested records (null elements: empty records); left out or null: null
};

// What an export does with a field's value besides writing it.
enum class Export {
  Write,           // written as read
  Empty,           // read, written as its empty value ("rbsCollectionDN")
  Drop,            // read, not written ("roleName")
  OmitEmptyValue,  // written unless it is the empty string ("formIcon")
};

struct FieldSpec;
struct RecordSpec {
  const FieldSpec* fields;
  size_t count;
};
struct FieldSpec {
  std::string_view key;
  Kind kind;
  const RecordSpec* record = nullptr;  // Record and RecordList
  Export exported = Export::Write;
};

constexpr FieldSpec kLocalizationFields[] = {{"language", Kind::String}, {"translationText", Kind::String}};
constexpr RecordSpec kLocalization{kLocalizationFields, std::size(kLocalizationFields)};

constexpr FieldSpec kFormFieldFields[] = {{"deleteVal", Kind::Bool},
                                          {"displayFlag", Kind::Bool},
                                          {"field", Kind::String},
                                          {"hasVal", Kind::Bool},
                                          {"isMand", Kind::Bool},
                                          {"isOther", Kind::Bool},
                                          {"isSingleValued", Kind::Bool},
                                          {"modifyVal", Kind::Bool},
                                          {"state", Kind::Bool},
                                          {"type", Kind::String},
                                          {"value", Kind::Any},
                                          {"isReadOnly", Kind::Bool},
                                          {"preDefinedValues", Kind::ObjectList},
                                          {"cssStyleProperties", Kind::Object},
                                          {"regexExpression", Kind::String},
                                          {"regexExpressionErrorMessage", Kind::String},
                                          {"displayFieldName", Kind::String},
                                          {"localization", Kind::RecordList, &kLocalization},
                                          {"inputFieldSize", Kind::String},
                                          {"lowerbound", Kind::String},
                                          {"upperbound", Kind::String}};
constexpr RecordSpec kFormField{kFormFieldFields, std::size(kFormFieldFields)};

constexpr FieldSpec kSelectedClassFields[] = {{"name", Kind::String}, {"dispName", Kind::String}};
constexpr RecordSpec kSelectedClass{kSelectedClassFields, std::size(kSelectedClassFields)};

constexpr FieldSpec kFormFields[] = {{"formName", Kind::String},
                                     {"taskType", Kind::String},
                                     {"description", Kind::String},
                                     {"version", Kind::String},
                                     {"rbsCollectionDN", Kind::String, nullptr, Export::Empty},
                                     {"roleName", Kind::String, nullptr, Export::Drop},
                                     {"moduleName", Kind::String},
                                     {"formIcon", Kind::String, nullptr, Export::OmitEmptyValue},
                                     {"formAttributes", Kind::RecordList, &kFormField},
                                     {"selectedClassObject", Kind::Record, &kSelectedClass},
                                     {"auxClassStrings", Kind::ObjectList}};
constexpr RecordSpec kForm{kFormFields, std::size(kFormFields)};

// A byte that the writer copies as it is inside a string.
constexpr bool PlainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Reads one stored text and writes the export item. Every Read* returns false where it gives up; what
// it wrote by then is cut off by the caller.
class ItemWriter {
 public:
  ItemWriter(std::string_view text, std::string& out)
      : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  bool Item() {
    SkipSpace();
    // A stored text that is null, or no object, is left to the record's way.
    if (!Take('{')) return false;
    return ReadRecordBody(kForm, 1);
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Take(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool TakeWord(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }
  // The next value is the literal null (consumed).
  bool TakeNull() {
    SkipSpace();
    return TakeWord("null");
  }
  char Peek() {
    SkipSpace();
    return p_ == end_ ? '\0' : *p_;
  }

  // Four hex digits of a \u escape.
  bool ReadHex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // The string whose opening quote was just taken, decoded into `s`, as strict as the parser is.
  bool DecodeString(std::string& s) {
    s.clear();
    while (true) {
      const char* start = p_;
      while (p_ != end_ && PlainByte(static_cast<unsigned char>(*p_))) ++p_;
      s.append(start, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '<' || c == '>' || c == '&') {
        s.push_back(static_cast<char>(c));
        ++p_;
      } else if (c >= 0x80) {
        const size_t n = text::Utf8SequenceLength(std::string_view(p_, static_cast<size_t>(end_ - p_)));
        if (n == 0) return false;
        s.append(p_, n);
        p_ += n;
      } else if (c == '\\') {
        if (++p_ == end_) return false;
        const char e = *p_++;
        switch (e) {
          case '"':
          case '\\':
          case '/':
            s.push_back(e);
            break;
          case 'b':
            s.push_back('\b');
            break;
          case 'f':
            s.push_back('\f');
            break;
          case 'n':
            s.push_back('\n');
            break;
          case 'r':
            s.push_back('\r');
            break;
          case 't':
            s.push_back('\t');
            break;
          case 'u': {
            uint32_t cp = 0;
            if (!ReadHex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              uint32_t low = 0;
              if (!TakeWord("\\u") || !ReadHex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            text::AppendUtf8(s, cp);
            break;
          }
          default:
            return false;
        }
      } else {
        return false;  // a control character
      }
    }
  }

  // A string value (the opening quote not yet taken) written in the writer's form. The usual string
  // holds only bytes that the writer copies: those are copied without decoding.
  bool CopyString() {
    if (!Take('"')) return false;
    const char* start = p_;
    while (p_ != end_ && PlainByte(static_cast<unsigned char>(*p_))) ++p_;
    if (p_ != end_ && *p_ == '"') {
      out_.push_back('"');
      out_.append(start, p_);
      out_.push_back('"');
      ++p_;
      return true;
    }
    p_ = start;
    if (!DecodeString(scratch_)) return false;
    json::AppendString(out_, scratch_);
    return true;
  }

  // A string value read and dropped; `empty` tells whether it was "".
  bool SkipString(bool& empty) {
    if (!Take('"')) return false;
    const char* start = p_;
    if (!DecodeString(scratch_)) return false;
    empty = p_ - start == 1;
    return true;
  }

  // An integer that reads back as the same text; anything else (a fraction, an exponent, "-0", a
  // long one) gives up.
  bool CopyInteger() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const size_t n = static_cast<size_t>(p_ - digits);
    if (n == 0 || n > kMaxIntegerDigits || (n > 1 && *digits == '0')) return false;
    if (*digits == '0' && digits != start) return false;  // "-0"
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out_.append(start, p_);
    return true;
  }

  // Any JSON value in the writer's form: maps only when their keys already stand in byte order.
  bool CopyValue(int depth) {
    if (depth > kMaxDepth) return false;
    switch (Peek()) {
      case '"':
        return CopyString();
      case '{':
        return CopyObject(depth);
      case '[': {
        ++p_;
        out_.push_back('[');
        if (Take(']')) {
          out_.push_back(']');
          return true;
        }
        bool first = true;
        do {
          if (!first) out_.push_back(',');
          first = false;
          if (!CopyValue(depth + 1)) return false;
        } while (Take(','));
        if (!Take(']')) return false;
        out_.push_back(']');
        return true;
      }
      case 't':
        if (!TakeWord("true")) return false;
        out_.append("true");
        return true;
      case 'f':
        if (!TakeWord("false")) return false;
        out_.append("false");
        return true;
      case 'n':
        if (!TakeWord("null")) return false;
        out_.append("null");
        return true;
      default:
        if (p_ == end_ || !(*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) return false;
        return CopyInteger();
    }
  }

  // A JSON object (at '{') whose keys stand in strictly rising byte order, so that a map of them is
  // written in the same order and none is lost as a repeat.
  bool CopyObject(int depth) {
    if (!Take('{')) return false;
    out_.push_back('{');
    if (Take('}')) {
      out_.push_back('}');
      return true;
    }
    std::string previous, key;
    bool first = true;
    do {
      if (!Take('"') || !DecodeString(key)) return false;
      if (!first && !(previous < key)) return false;
      if (!first) out_.push_back(',');
      json::AppendString(out_, key);
      if (!Take(':')) return false;
      out_.push_back(':');
      if (!CopyValue(depth + 1)) return false;
      previous.swap(key);
      first = false;
    } while (Take(','));
    if (!Take('}')) return false;
    out_.push_back('}');
    return true;
  }

  // A list whose elements are objects or null (Kind::ObjectList), or records (Kind::RecordList).
  bool CopyList(const FieldSpec& f, int depth) {
    if (depth > kMaxDepth || !Take('[')) return false;
    out_.push_back('[');
    if (Take(']')) {
      out_.push_back(']');
      return true;
    }
    bool first = true;
    do {
      if (!first) out_.push_back(',');
      first = false;
      if (TakeNull()) {
        if (f.kind == Kind::ObjectList) {
          out_.append("null");
        } else {
          WriteEmptyRecord(*f.record);
        }
        continue;
      }
      if (Peek() != '{') return false;
      if (f.kind == Kind::ObjectList) {
        if (!CopyObject(depth + 1)) return false;
      } else {
        ++p_;
        if (!ReadRecordBody(*f.record, depth + 1)) return false;
      }
    } while (Take(','));
    if (!Take(']')) return false;
    out_.push_back(']');
    return true;
  }

  void WriteEmptyValue(const FieldSpec& f) {
    switch (f.kind) {
      case Kind::String:
        out_.append("\"\"");
        return;
      case Kind::Bool:
        out_.append("false");
        return;
      case Kind::Record:
        WriteEmptyRecord(*f.record);
        return;
      default:
        out_.append("null");
    }
  }

  void WriteEmptyRecord(const RecordSpec& r) {
    out_.push_back('{');
    for (size_t i = 0; i < r.count; ++i) {
      if (i > 0) out_.push_back(',');
      WriteKey(r.fields[i].key);
      WriteEmptyValue(r.fields[i]);
    }
    out_.push_back('}');
  }

  void WriteKey(std::string_view key) {
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
  }

  // One field's value, read and written (its key written first unless the export leaves it out).
  bool ReadField(const FieldSpec& f, bool& first, int depth) {
    if (f.exported == Export::Drop || f.exported == Export::OmitEmptyValue) {
      if (TakeNull()) return true;
      const char* start = p_;
      bool empty = false;
      if (!SkipString(empty)) return false;
      if (f.exported == Export::Drop || empty) return true;
      p_ = start;
    }
    if (!first) out_.push_back(',');
    first = false;
    WriteKey(f.key);
    if (f.exported == Export::Empty) {
      bool empty = false;
      if (!TakeNull() && !SkipString(empty)) return false;
      out_.append("\"\"");
      return true;
    }
    if (TakeNull()) {
      WriteEmptyValue(f);
      return true;
    }
    switch (f.kind) {
      case Kind::String:
        return CopyString();
      case Kind::Bool:
        if (Peek() == 't' && TakeWord("true")) {
          out_.append("true");
          return true;
        }
        if (Peek() == 'f' && TakeWord("false")) {
          out_.append("false");
          return true;
        }
        return false;
      case Kind::Any:
        return CopyValue(depth + 1);
      case Kind::Object:
        return Peek() == '{' && CopyObject(depth + 1);
      case Kind::ObjectList:
      case Kind::RecordList:
        return CopyList(f, depth + 1);
      case Kind::Record:
        return Take('{') && ReadRecordBody(*f.record, depth + 1);
    }
    return false;
  }

  // A record whose '{' was just taken: its keys must be the record's own, in declared order, each at
  // most once; left-out fields are written with their empty values.
  bool ReadRecordBody(const RecordSpec& r, int depth) {
    if (depth > kMaxDepth) return false;
    out_.push_back('{');
    bool pending = !Take('}');
    bool closed = !pending;
    if (pending && (!Take('"') || !DecodeString(key_))) return false;
    bool first = true;
    for (size_t i = 0; i < r.count; ++i) {
      const FieldSpec& f = r.fields[i];
      if (pending && key_ == f.key) {
        if (!Take(':') || !ReadField(f, first, depth)) return false;
        pending = Take(',');
        if (pending) {
          if (!Take('"') || !DecodeString(key_)) return false;
        } else {
          if (!Take('}')) return false;
          closed = true;
        }
        continue;
      }
      if (f.exported == Export::Drop || f.exported == Export::OmitEmptyValue) continue;
      if (!first) out_.push_back(',');
      first = false;
      WriteKey(f.key);
      WriteEmptyValue(f);
    }
    // A key left over is unknown, repeated or out of order.
    if (pending || !closed) return false;
    out_.push_back('}');
    return true;
  }

  const char* p_;
  const char* end_;
  std::string& out_;
  std::string scratch_;
  std::string key_;
};

}  // namespace

bool AppendExportItem(std::string_view stored, std::string& out) {
  if (stored.size() > kMaxTextBytes) return false;
  const size_t mark = out.size();
  if (ItemWriter(stored, out).Item()) return true;
  out.resize(mark);
  return false;
}

}  // namespace quellis::rbs
