// The one strict reader of every XML document that reaches the service: a single pass over the text that
// finds the first place where it stops being one well-formed document, ahead of pugixml, which builds
// the tree but reads far more than XML allows (duplicate attributes, undeclared entities kept as text,
// control characters, text outside the root, any depth).
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <vector>

#include "xmldoc/xmldoc.hpp"

namespace quellis::xmldoc {

namespace {

// pugixml's texts where it reports the same fault, so the messages stay the ones callers have seen.
constexpr std::string_view kMismatch = "Start-end tags mismatch";
constexpr std::string_view kBadStartTag = "Error parsing start element tag";
constexpr std::string_view kBadEndTag = "Error parsing end element tag";
constexpr std::string_view kBadAttribute = "Error parsing element attribute";
constexpr std::string_view kBadComment = "Error parsing comment";
constexpr std::string_view kBadCdata = "Error parsing CDATA section";
constexpr std::string_view kBadPi = "Error parsing document declaration/processing instruction";
constexpr std::string_view kBadDoctype = "Error parsing document type declaration";
constexpr std::string_view kUnknownTag = "Could not determine tag type";
// Faults pugixml lets through.
constexpr std::string_view kOutsideRoot = "Character data outside the root element";
constexpr std::string_view kSecondRoot = "More than one root element";
constexpr std::string_view kDuplicateAttribute = "Duplicate attribute";
constexpr std::string_view kBadCharacter = "Invalid character";
constexpr std::string_view kBadCharacterReference = "Invalid character reference";
constexpr std::string_view kUndefinedEntity = "Undefined entity reference";
constexpr std::string_view kBadReference = "Error parsing entity reference";
constexpr std::string_view kCdataEndInText = "Error parsing PCDATA section";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsNameStart(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool IsNameChar(char ch) { return IsNameStart(ch) || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.'; }

bool IsXmlCodePoint(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The first byte that no XML text may hold anywhere: a control character other than tab, line feed and
// carriage return, or the UTF-8 form of U+FFFE or U+FFFF; the size when there is none.
size_t FirstBadCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return i;
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      return i;
    }
  }
  return text.size();
}

// Reads the text from the start; every step either moves on or records the fault and answers false.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::optional<Fault> Run() {
    if (At("\xEF\xBB\xBF")) p_ = 3;
    if (At("<?xml") && (p_ + 5 >= t_.size() || IsSpace(t_[p_ + 5]) || t_[p_ + 5] == '?')) {
      if (!Declaration()) return fault_;
    }
    bool doctype = false, root = false;
    while (p_ < t_.size()) {
      const char c = t_[p_];
      bool ok = true;
      if (IsSpace(c)) {
        ++p_;
      } else if (At("<!--")) {
        ok = Comment();
      } else if (At("<?")) {
        ok = Instruction();
      } else if (At("<!DOCTYPE")) {
        ok = doctype || root ? Fail(p_, kBadDoctype) : Doctype();
        doctype = true;
      } else if (At("<![CDATA[") || c != '<') {
        ok = Fail(p_, kOutsideRoot);
      } else if (At("</")) {
        ok = Fail(p_, kMismatch);
      } else if (p_ + 1 < t_.size() && IsNameStart(t_[p_ + 1])) {
        ok = root ? Fail(p_, kSecondRoot) : Element();
        root = true;
      } else {
        ok = Fail(p_, p_ + 1 < t_.size() && t_[p_ + 1] == '!' ? kUnknownTag : kBadStartTag);
      }
      if (!ok) return fault_;
    }
    if (!root) Fail(t_.size(), kNoDocumentElement);
    return fault_;
  }

 private:
  bool At(std::string_view s) const { return t_.substr(p_).starts_with(s); }
  bool More() const { return p_ < t_.size(); }

  bool Fail(size_t at, std::string_view message) {
    fault_ = Fault{std::string(message), at};
    return false;
  }

  void SkipSpace() {
    while (More() && IsSpace(t_[p_])) ++p_;
  }

  bool Name(std::string_view& name, std::string_view message) {
    const size_t start = p_;
    if (!More() || !IsNameStart(t_[p_])) return Fail(p_, message);
    while (More() && IsNameChar(t_[p_])) ++p_;
    name = t_.substr(start, p_ - start);
    return true;
  }

  // Text up to `closer`, which ends the construct that began at `p_`; false (at the end of the text)
  // when it never comes.
  bool SkipPast(std::string_view closer, std::string_view message) {
    const size_t at = t_.find(closer, p_);
    if (at == std::string_view::npos) return Fail(t_.size(), message);
    p_ = at + closer.size();
    return true;
  }

  // A reference, at its "&": one of the five predefined entities or a character reference to an XML
  // character. Anything else would come back changed from a write, or hold a character that a document
  // cannot.
  bool Reference() {
    const size_t start = p_++;
    if (At("#")) {
      ++p_;
      const bool hex = At("x");
      if (hex) ++p_;
      uint32_t cp = 0;
      size_t digits = 0;
      for (; More(); ++p_, ++digits) {
        const char c = t_[p_];
        uint32_t d;
        if (c >= '0' && c <= '9') {
          d = static_cast<uint32_t>(c - '0');
        } else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
          d = static_cast<uint32_t>((c | 0x20) - 'a' + 10);
        } else {
          break;
        }
        // Past U+10FFFF the value stays out of range however many digits follow.
        cp = cp > 0x10FFFF ? cp : cp * (hex ? 16 : 10) + d;
      }
      if (digits == 0 || !At(";")) return Fail(start, kBadReference);
      if (!IsXmlCodePoint(cp)) return Fail(start, kBadCharacterReference);
      ++p_;
      return true;
    }
    std::string_view name;
    if (!Name(name, kBadReference)) return Fail(start, kBadReference);
    if (!At(";")) return Fail(start, kBadReference);
    if (name != "lt" && name != "gt" && name != "amp" && name != "quot" && name != "apos") {
      return Fail(start, kUndefinedEntity);
    }
    ++p_;
    return true;
  }

  // At "<!--": no "--" inside, and no "-" right before the end.
  bool Comment() {
    p_ += 4;
    const size_t dashes = t_.find("--", p_);
    if (dashes == std::string_view::npos) return Fail(t_.size(), kBadComment);
    if (dashes + 2 >= t_.size() || t_[dashes + 2] != '>') return Fail(dashes, kBadComment);
    p_ = dashes + 3;
    return true;
  }

  // At "<?": a processing instruction, whose target is not "xml" in any letter case (the declaration
  // stands only at the start).
  bool Instruction() {
    const size_t start = p_;
    p_ += 2;
    std::string_view target;
    if (!Name(target, kBadPi)) return false;
    if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
        (target[2] | 0x20) == 'l') {
      return Fail(start, kBadPi);
    }
    if (At("?>")) {
      p_ += 2;
      return true;
    }
    if (!More() || !IsSpace(t_[p_])) return Fail(p_, kBadPi);
    return SkipPast("?>", kBadPi);
  }

  // One pseudo-attribute of the declaration, after its white space: `name`="value", the value checked.
  template <class Valid>
  bool Pseudo(std::string_view name, Valid valid) {
    if (!At(name)) return Fail(p_, kBadPi);
    p_ += name.size();
    SkipSpace();
    if (!At("=")) return Fail(p_, kBadPi);
    ++p_;
    SkipSpace();
    if (!More() || (t_[p_] != '"' && t_[p_] != '\'')) return Fail(p_, kBadPi);
    const char quote = t_[p_++];
    const size_t end = t_.find(quote, p_);
    if (end == std::string_view::npos) return Fail(t_.size(), kBadPi);
    if (!valid(t_.substr(p_, end - p_))) return Fail(p_, kBadPi);
    p_ = end + 1;
    return true;
  }

  // At "<?xml": version, then encoding and standalone when given, in that order.
  bool Declaration() {
    p_ += 5;
    const auto version = [](std::string_view v) {
      return v.size() > 2 && v.starts_with("1.") &&
             v.substr(2).find_first_not_of("0123456789") == std::string_view::npos;
    };
    const auto encoding = [](std::string_view v) {
      if (v.empty() || !((v[0] | 0x20) >= 'a' && (v[0] | 0x20) <= 'z')) return false;
      for (char c : v) {
        if (!((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && !(c >= '0' && c <= '9') && c != '.' && c != '_' &&
            c != '-') {
          return false;
        }
      }
      return true;
    };
    const auto standalone = [](std::string_view v) { return v == "yes" || v == "no"; };
    const size_t before = p_;
    SkipSpace();
    if (p_ == before || !Pseudo("version", version)) return Fail(p_, kBadPi);
    for (const auto& [name, valid] :
         {std::pair<std::string_view, bool (*)(std::string_view)>{"encoding", encoding},
          std::pair<std::string_view, bool (*)(std::string_view)>{"standalone", standalone}}) {
      const size_t mark = p_;
      SkipSpace();
      if (p_ > mark && At(name)) {
        if (!Pseudo(name, valid)) return false;
      } else {
        p_ = mark;
      }
    }
    SkipSpace();
    if (!At("?>")) return Fail(p_, kBadPi);
    p_ += 2;
    return true;
  }

  // At "<!DOCTYPE": the name, an external identifier and an internal subset, in the order and with
  // the white space XML asks for ("<!DOCTYPE" S Name (S ExternalID)? S? ("[" intSubset "]" S?)? ">").
  // None of the subset's declarations is acted on, but the declaration must hold only what XML allows
  // there, or a text that is not XML would read and be written back as one that no longer reads.
  bool Doctype() {
    p_ += 9;
    const size_t before = p_;
    SkipSpace();
    std::string_view name;
    if (p_ == before || !Name(name, kBadDoctype)) return Fail(p_, kBadDoctype);
    const size_t afterName = p_;
    SkipSpace();
    if (p_ > afterName && (Keyword("SYSTEM") || Keyword("PUBLIC"))) {
      const bool isPublic = At("PUBLIC");
      p_ += 6;
      if (!SpaceThenLiteral(isPublic)) return false;
      if (isPublic && !SpaceThenLiteral(false)) return false;
      SkipSpace();
    }
    if (At("[")) {
      ++p_;
      if (!InternalSubset()) return false;
      SkipSpace();
    }
    if (!At(">")) return Fail(More() ? p_ : t_.size(), kBadDoctype);
    ++p_;
    return true;
  }

  // At `word` followed by white space.
  bool Keyword(std::string_view word) const {
    return At(word) && p_ + word.size() < t_.size() && IsSpace(t_[p_ + word.size()]);
  }

  // White space, then a quoted literal; a public identifier holds only the characters XML allows in
  // one.
  bool SpaceThenLiteral(bool publicId) {
    const size_t before = p_;
    SkipSpace();
    if (p_ == before || !More() || (t_[p_] != '"' && t_[p_] != '\'')) return Fail(p_, kBadDoctype);
    const size_t open = p_;
    if (!Literal()) return false;
    if (publicId) {
      static constexpr std::string_view kPubidPunctuation = " \r\n-'()+,./:=?;!*#@$_%";
      for (size_t i = open + 1; i + 1 < p_; ++i) {
        const char c = t_[i];
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && kPubidPunctuation.find(c) == std::string_view::npos) return Fail(i, kBadDoctype);
      }
    }
    return true;
  }

  // At a quote: the literal up to the same quote.
  bool Literal() {
    const char quote = t_[p_++];
    const size_t end = t_.find(quote, p_);
    if (end == std::string_view::npos) return Fail(t_.size(), kBadDoctype);
    p_ = end + 1;
    return true;
  }

  // After "[": markup declarations (up to their ">" outside quoted literals), parameter-entity
  // references, comments, processing instructions and white space, up to and with the "]".
  bool InternalSubset() {
    static constexpr std::string_view kDeclarations[] = {"<!ELEMENT", "<!ATTLIST", "<!ENTITY", "<!NOTATION"};
    while (true) {
      SkipSpace();
      if (!More()) return Fail(t_.size(), kBadDoctype);
      bool ok = true;
      if (At("]")) {
        ++p_;
        return true;
      }
      if (At("<!--")) {
        ok = Comment();
      } else if (At("<?")) {
        ok = Instruction();
      } else if (At("%")) {
        const size_t start = p_++;
        std::string_view entity;
        if (!Name(entity, kBadDoctype) || !At(";")) return Fail(start, kBadDoctype);
        ++p_;
      } else {
        const auto* keyword = std::find_if(std::begin(kDeclarations), std::end(kDeclarations),
                                           [this](std::string_view k) { return At(k); });
        if (keyword == std::end(kDeclarations)) return Fail(p_, kBadDoctype);
        ok = MarkupDeclaration(keyword->size());
      }
      if (!ok) return false;
    }
  }

  // At "<!" and a declaration keyword of `keywordSize` bytes: white space, then anything but "<" up to
  // the first ">" outside quoted literals.
  bool MarkupDeclaration(size_t keywordSize) {
    const size_t start = p_;
    p_ += keywordSize;
    if (!More() || !IsSpace(t_[p_])) return Fail(start, kBadDoctype);
    while (More()) {
      const char c = t_[p_];
      if (c == '>') {
        ++p_;
        return true;
      }
      if (c == '<') return Fail(p_, kBadDoctype);
      if (c == '"' || c == '\'') {
        if (!Literal()) return false;
      } else {
        ++p_;
      }
    }
    return Fail(t_.size(), kBadDoctype);
  }

  // At "<" and a name: the start tag, its attributes each named once, their values free of "<" and
  // holding only allowed references. `empty` tells an empty-element tag.
  bool StartTag(std::string_view& name, bool& empty) {
    ++p_;
    if (!Name(name, kBadStartTag)) return false;
    seen_.clear();
    while (true) {
      const size_t before = p_;
      SkipSpace();
      if (!More()) return Fail(t_.size(), kBadStartTag);
      if (t_[p_] == '>' || At("/>")) {
        empty = t_[p_] == '/';
        p_ += empty ? 2 : 1;
        return true;
      }
      if (p_ == before) return Fail(p_, kBadStartTag);
      const size_t at = p_;
      std::string_view attribute;
      if (!Name(attribute, kBadAttribute)) return false;
      if (!seen_.insert(attribute).second) return Fail(at, kDuplicateAttribute);
      SkipSpace();
      if (!At("=")) return Fail(p_, kBadAttribute);
      ++p_;
      SkipSpace();
      if (!More() || (t_[p_] != '"' && t_[p_] != '\'')) return Fail(p_, kBadAttribute);
      const char quote = t_[p_++];
      const char stops[] = {quote, '<', '&', '\0'};
      while (true) {
        p_ = t_.find_first_of(stops, p_);
        if (p_ == std::string_view::npos) return Fail(t_.size(), kBadAttribute);
        if (t_[p_] == quote) break;
        if (t_[p_] == '<') return Fail(p_, kBadAttribute);
        if (!Reference()) return false;
      }
      ++p_;
    }
  }

  // At "</": the end tag of the innermost open element.
  bool EndTag() {
    const size_t start = p_;
    p_ += 2;
    std::string_view name;
    if (!Name(name, kBadEndTag)) return false;
    if (name != open_.back()) return Fail(start, kMismatch);
    SkipSpace();
    if (!At(">")) return Fail(p_, kBadEndTag);
    ++p_;
    open_.pop_back();
    return true;
  }

  // Character data up to the next markup or reference: it may not hold "]]>".
  bool Text() {
    const size_t end = std::min(t_.find_first_of("<&", p_), t_.size());
    const size_t cdataEnd = t_.substr(0, end).find("]]>", p_);
    if (cdataEnd != std::string_view::npos) return Fail(cdataEnd, kCdataEndInText);
    p_ = end;
    return true;
  }

  // At the root's "<": the whole element, one token at a time, with the open elements on a stack
  // rather than in nested calls.
  bool Element() {
    open_.clear();
    do {
      if (!More()) return Fail(t_.size(), kMismatch);
      bool ok = true;
      if (At("</")) {
        ok = EndTag();
      } else if (At("<!--")) {
        ok = Comment();
      } else if (At("<![CDATA[")) {
        p_ += 9;
        ok = SkipPast("]]>", kBadCdata);
      } else if (At("<?")) {
        ok = Instruction();
      } else if (At("<!")) {
        ok = Fail(p_, kUnknownTag);
      } else if (At("<")) {
        if (open_.size() >= kMaxDepth) {
          return Fail(p_, "Elements nested deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        std::string_view name;
        bool empty = false;
        ok = StartTag(name, empty);
        if (ok && !empty) open_.push_back(name);
        if (ok && empty && open_.empty()) return true;
      } else if (At("&")) {
        ok = Reference();
      } else {
        ok = Text();
      }
      if (!ok) return false;
    } while (!open_.empty());
    return true;
  }

  bool Fail(size_t at, const std::string& message) { return Fail(at, std::string_view(message)); }

  std::string_view t_;
  size_t p_ = 0;
  std::optional<Fault> fault_;
  std::vector<std::string_view> open_;  // the open elements' names, innermost last
  std::set<std::string_view> seen_;     // the attribute names of the start tag being read
};

}  // namespace

std::optional<Fault> FirstFault(std::string_view text) {
  // A character that no document may hold ends the text for the structural reading: a fault that the
  // reading finds before it comes first, otherwise the character is the fault.
  const size_t bad = FirstBadCharacter(text);
  std::optional<Fault> fault = Scanner(text.substr(0, bad)).Run();
  if (bad < text.size() && (!fault || fault->offset >= bad)) return Fault{std::string(kBadCharacter), bad};
  return fault;
}

std::optional<Fault> ReadStrict(pugi::xml_document& doc, std::string_view text, unsigned options) {
  std::optional<Fault> fault = FirstFault(text);
  // After a fault only the text before it is handed over, so what the tree holds is what read well.
  const std::string_view readable = fault ? text.substr(0, fault->offset) : text;
  const pugi::xml_parse_result result =
      doc.load_buffer(readable.data(), readable.size(), options, pugi::encoding_utf8);
  if (fault) return fault;
  if (!result) return Fault{result.description(), static_cast<size_t>(result.offset)};
  return std::nullopt;
}

}  // namespace quellis::xmldoc
