#include "xmldoc/xmldoc.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <span>
#include <tuple>

#include "text/text.hpp"

namespace quellis::xmldoc {

struct Access {
  static pugi::xml_node Node(const Element& e) { return pugi::xml_node(e.node_); }
  static Element Of(pugi::xml_node n) { return Element(n.internal_object()); }
};

namespace {

using pugi::xml_node;

// Every token kept; declared encodings not acted on (the bytes pass as UTF-8 would); the white space
// between top-level tokens kept as nodes, so a write gives it back.
constexpr unsigned kParseOptions = pugi::parse_full | pugi::parse_ws_pcdata | pugi::parse_fragment;

bool IsCharData(const xml_node& n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

bool IsWhiteSpace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The job writer's forms: text escapes & < > and CR; attribute values & < " TAB LF CR.
constexpr Escape kTextEscapes[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'\r', "&#xD;"}};
constexpr Escape kAttributeEscapes[] = {{'&', "&amp;"},  {'<', "&lt;"},   {'"', "&quot;"},
                                        {'\t', "&#x9;"}, {'\n', "&#xA;"}, {'\r', "&#xD;"}};

// The query writer's forms: line feeds, carriage returns and tabs become references in text as in
// attribute values, so a later removal of line feed and tab runs leaves the values whole.
constexpr Escape kQueryTextEscapes[] = {{'&', "&amp;"},  {'<', "&lt;"},   {'>', "&gt;"},
                                        {'\t', "&#x9;"}, {'\n', "&#xA;"}, {'\r', "&#xD;"}};

// One profile's forms.
struct Forms {
  std::span<const Escape> text = kTextEscapes;
  bool emptyElementTag = true;  // a childless element as <a/> rather than <a></a>
  bool strip = false;           // line feeds and tabs taken out (the template form)
  bool clean = false;           // text characters outside the XML range written as U+FFFD
  // Characters that text and attribute values write as character references (see Document).
  const std::set<uint32_t>* referenced = nullptr;
};

// The length of the UTF-8 sequence at `i` when its lead and continuation bytes form a whole one, with
// its code point in `cp` (not checked further); 0 otherwise.
size_t Utf8Sequence(std::string_view text, size_t i, uint32_t& cp) {
  const auto b = static_cast<unsigned char>(text[i]);
  size_t len = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07;
  }
  if (len == 0 || i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

// Whether a whole sequence of `len` bytes for `cp` is the shortest form of an XML character (not
// overlong, no surrogate, at most U+10FFFF, neither U+FFFE nor U+FFFF).
bool NamesXmlCharacter(size_t len, uint32_t cp) {
  return !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
         !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
}

// The encoding that the declaration of the node's document names ("" without one).
std::string_view DeclaredEncoding(const xml_node& n) {
  const xml_node first = n.root().first_child();
  return first.type() == pugi::node_declaration ? first.attribute("encoding").value() : "";
}

bool IsLatin1(std::string_view encoding) {
  static constexpr std::string_view kNames[] = {"ISO-8859-1", "ISO_8859-1", "ISO_8859-1:1987",
                                                "ISO-IR-100", "latin1",     "l1",
                                                "IBM819",     "CP819",      "csISOLatin1"};
  return std::ranges::any_of(kNames, [&](std::string_view n) { return text::EqualFoldAscii(encoding, n); });
}

// A value the service sets (UTF-8 text) in the bytes of the node's document: as it is for a UTF-8
// document (or one that declares no encoding); one byte per character for an ISO-8859-1 one. None when
// the document's encoding cannot carry it (a character past U+00FF in ISO-8859-1, any character past
// U+007F in an encoding not known here, or text that is not UTF-8): its bytes would be read back as
// other characters.
std::optional<std::string> InDocumentEncoding(const xml_node& n, std::string_view value) {
  const std::string_view encoding = DeclaredEncoding(n);
  if (encoding.empty() || text::EqualFoldAscii(encoding, "UTF-8")) return std::string(value);
  const bool latin1 = IsLatin1(encoding);
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    const auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {
      out += value[i++];
      continue;
    }
    uint32_t cp = 0;
    const size_t len = Utf8Sequence(value, i, cp);
    if (len == 0 || !latin1 || cp > 0xFF) return std::nullopt;
    out += static_cast<char>(cp);  // two-byte sequences only: cp is at least 0x80
    i += len;
  }
  return out;
}

// `text` escaped by `escapes`, each character of `referenced` (held in UTF-8) written as a
// hexadecimal character reference.
void AppendCharacters(std::string& out, std::string_view text, std::span<const Escape> escapes,
                      const std::set<uint32_t>* referenced) {
  if (referenced == nullptr || referenced->empty()) return AppendEscaped(out, text, escapes);
  size_t from = 0;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t len = static_cast<unsigned char>(text[i]) < 0x80 ? 0 : Utf8Sequence(text, i, cp);
    if (len == 0 || !NamesXmlCharacter(len, cp) || !referenced->contains(cp)) {
      i += std::max<size_t>(len, 1);
      continue;
    }
    AppendEscaped(out, text.substr(from, i - from), escapes);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string digits;
    for (uint32_t v = cp; v != 0; v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
    out.append("&#x").append(digits).append(";");
    i += len;
    from = i;
  }
  AppendEscaped(out, text.substr(from), escapes);
}

Forms FormsOf(Profile profile) {
  switch (profile) {
    case Profile::Query:
      return {.text = kQueryTextEscapes, .emptyElementTag = false};
    case Profile::EndTags:
      return {.emptyElementTag = false};
    case Profile::Indented:
      return {.clean = true};
    case Profile::Template:
      return {.strip = true, .clean = true};
    case Profile::Job:
      break;
  }
  return {};
}

void WriteAttributes(std::string& out, const xml_node& n, const std::set<uint32_t>* referenced) {
  for (const auto& a : n.attributes()) {
    out += ' ';
    out += a.name();
    out += "=\"";
    AppendCharacters(out, a.value(), kAttributeEscapes, referenced);
    out += '"';
  }
}

// Line feeds and tabs taken out of `v` when `strip` is set (the template form); `v` itself otherwise.
std::string_view Flat(std::string_view v, bool strip, std::string& scratch) {
  if (!strip || v.find_first_of("\n\t") == std::string_view::npos) return v;
  scratch.clear();
  for (char c : v) {
    if (c != '\n' && c != '\t') scratch += c;
  }
  return scratch;
}

// Whether a node is there once line feeds and tabs are gone: text that loses every character is gone
// too (reading the text again would make no node of it); every other node stays.
bool Present(const xml_node& n, bool strip) {
  if (!strip || n.type() != pugi::node_pcdata) return true;
  return std::string_view(n.value()).find_first_not_of("\n\t") != std::string_view::npos;
}

// The template form takes line feeds and tabs out of a comment, CDATA section or processing instruction
// only where what is left still reads as that one node: when the removal would make its closing
// sequence (or, in a comment, "--" or a "-" before the end), the node is written as it was read, so
// that no removal can end it early and turn what followed into markup.
std::string_view FlatNode(std::string_view v, bool strip, std::string& scratch, std::string_view closer) {
  const std::string_view flat = Flat(v, strip, scratch);
  const bool breaks = flat.find(closer) != std::string_view::npos || (closer == "--" && flat.ends_with('-'));
  return breaks ? v : flat;
}

bool IsBlankText(const xml_node& n, bool strip) {
  std::string scratch;
  return n.type() == pugi::node_pcdata && IsWhiteSpace(Flat(n.value(), strip, scratch));
}

bool HasPresentChild(const xml_node& n, bool strip) {
  for (const auto& c : n.children()) {
    if (Present(c, strip)) return true;
  }
  return false;
}

// `text` with every byte sequence that is no XML character (controls other than tab, line feed and
// carriage return, broken UTF-8, surrogates, U+FFFE and U+FFFF) replaced by U+FFFD.
std::string XmlCharacters(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
        out += kReplacement;
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = Utf8Sequence(text, i, cp);
    // A whole sequence naming no XML character (overlong, a surrogate, past U+10FFFF, U+FFFE, U+FFFF)
    // is one replacement; a broken one is one per byte.
    if (len != 0) {
      const bool allowed = NamesXmlCharacter(len, cp);
      if (allowed) {
        out.append(text.substr(i, len));
      } else {
        out += kReplacement;
      }
      i += len;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

// `clean` matters only for documents built here from outside values: a parsed document holds no
// character outside the XML range (the strict reader refuses control characters, references to
// characters outside it and the UTF-8 forms of U+FFFE and U+FFFF). It may hold bytes that form no UTF-8,
// taken as they stand for documents in other encodings; no caller writes such a document in a clean
// form (discovery drops them before it reads).
//
// Writes what comes before a node's children: all of a node that has none, the start tag of an element
// (or its empty-element tag). True when the children and the end follow.
bool Open(std::string& out, const xml_node& n, const Forms& f) {
  const bool strip = f.strip;
  std::string scratch;
  switch (n.type()) {
    case pugi::node_document:
      return true;
    case pugi::node_element:
      out += '<';
      out += n.name();
      WriteAttributes(out, n, f.referenced);
      if (!HasPresentChild(n, strip) && f.emptyElementTag) {
        out += "/>";
        return false;
      }
      out += '>';
      return true;
    case pugi::node_pcdata:
      if (f.clean) {
        AppendCharacters(out, XmlCharacters(Flat(n.value(), strip, scratch)), f.text, f.referenced);
      } else {
        AppendCharacters(out, Flat(n.value(), strip, scratch), f.text, f.referenced);
      }
      break;
    case pugi::node_cdata:
      out += "<![CDATA[";
      out += FlatNode(n.value(), strip, scratch, "]]>");
      out += "]]>";
      break;
    case pugi::node_comment:
      out += "<!--";
      out += FlatNode(n.value(), strip, scratch, "--");
      out += "-->";
      break;
    case pugi::node_pi: {
      out += "<?";
      out += n.name();
      const std::string_view value = FlatNode(n.value(), strip, scratch, "?>");
      if (!value.empty()) {
        out += ' ';
        out += value;
      }
      out += "?>";
      break;
    }
    case pugi::node_declaration:
      out += "<?";
      out += n.name();
      WriteAttributes(out, n, nullptr);
      out += "?>";
      break;
    case pugi::node_doctype:
      out += "<!DOCTYPE ";
      out += n.value();
      out += '>';
      break;
    case pugi::node_null:
      break;
  }
  return false;
}

// The end of a node that Open left open.
void Close(std::string& out, const xml_node& n) {
  if (n.type() != pugi::node_element) return;
  out += "</";
  out += n.name();
  out += '>';
}

// A node and everything below it, in document order. The walk follows the tree's own links instead of
// recursing, so no nesting can exhaust the stack.
void WriteNode(std::string& out, const xml_node& top, const Forms& f) {
  if (!Open(out, top, f)) return;
  for (xml_node n = top.first_child(); n;) {
    if (Open(out, n, f)) {
      if (n.first_child()) {
        n = n.first_child();
        continue;
      }
      Close(out, n);
    }
    while (!n.next_sibling()) {
      n = n.parent();
      if (n == top) break;
      Close(out, n);
    }
    n = n == top ? xml_node() : n.next_sibling();
  }
  Close(out, top);
}

bool IsBlankText(const xml_node& n) { return IsBlankText(n, false); }

// The characters from U+0080 up that a text names by character reference. Read as UTF-8 like every
// other character, they cannot be written back as such into a document declared in another encoding:
// a reader that honours the declaration would take those bytes for other characters.
std::set<uint32_t> ReferencedCharacters(std::string_view text) {
  std::set<uint32_t> out;
  for (size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 2)) {
    size_t p = at + 2;
    const bool hex = p < text.size() && text[p] == 'x';
    if (hex) ++p;
    uint32_t cp = 0;
    for (; p < text.size() && cp <= 0x10FFFF; ++p) {
      const char c = text[p];
      if (c >= '0' && c <= '9') {
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(c - '0');
      } else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        cp = cp * 16 + static_cast<uint32_t>((c | 0x20) - 'a' + 10);
      } else {
        break;
      }
    }
    if (cp >= 0x80 && cp <= 0x10FFFF && p < text.size() && text[p] == ';') out.insert(cp);
  }
  return out;
}

void Indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth), '\t'); }

// Whether an element is written with each child on a line of its own: it has children other than
// character data and no text that is not blank (indentation would change such text).
bool IndentsChildren(const xml_node& n, bool strip) {
  if (n.type() != pugi::node_element) return false;
  bool elements = false;
  for (const auto& c : n.children()) {
    if (!Present(c, strip)) continue;
    if (IsCharData(c) && !IsBlankText(c, strip)) return false;
    if (!IsCharData(c)) elements = true;
  }
  return elements;
}

// `n` or the first sibling after it that takes a line in the indented form.
xml_node Shown(xml_node n, bool strip) {
  while (n && (!Present(n, strip) || IsBlankText(n, strip))) n = n.next_sibling();
  return n;
}

// The indented form of a node at `depth` (its start tag already indented by the caller). Nested
// elements are followed through the tree's links rather than by recursion, as in WriteNode.
void WriteIndented(std::string& out, const xml_node& top, int depth, const Forms& f) {
  const bool strip = f.strip;
  if (!IndentsChildren(top, strip)) {
    WriteNode(out, top, f);
    return;
  }
  // `open` is the innermost element written with its children on their lines, at `depth`; `next` is
  // its next child to write.
  xml_node open = top;
  Open(out, open, f);
  xml_node next = Shown(open.first_child(), strip);
  while (true) {
    if (next) {
      out += '\n';
      Indent(out, depth + 1);
      if (IndentsChildren(next, strip)) {
        Open(out, next, f);
        open = next;
        ++depth;
        next = Shown(open.first_child(), strip);
      } else {
        WriteNode(out, next, f);
        next = Shown(next.next_sibling(), strip);
      }
      continue;
    }
    out += '\n';
    Indent(out, depth);
    Close(out, open);
    if (open == top) return;
    next = Shown(open.next_sibling(), strip);
    open = open.parent();
    --depth;
  }
}

// Calls `f` for `root` and every element below it, in document order.
template <class F>
void EachElement(const xml_node& root, F&& f) {
  f(root);
  for (xml_node n = root.first_child(); n;) {
    if (n.type() == pugi::node_element) f(n);
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling() && n != root) n = n.parent();
    if (!n || n == root) break;
    n = n.next_sibling();
  }
}

}  // namespace

// --- Element ---------------------------------------------------------------------------------------

std::string_view Element::Name() const { return Access::Node(*this).name(); }

std::optional<std::string_view> Element::Attribute(std::string_view name) const {
  for (const auto& a : Access::Node(*this).attributes()) {
    if (name == a.name()) return std::string_view(a.value());
  }
  return std::nullopt;
}

bool Element::SetAttribute(std::string_view name, std::string_view value) {
  xml_node n = Access::Node(*this);
  const std::optional<std::string> bytes = InDocumentEncoding(n, value);
  if (!bytes) return false;
  for (auto a : n.attributes()) {
    if (name == a.name()) {
      a.set_value(bytes->data(), bytes->size());
      return true;
    }
  }
  n.append_attribute(std::string(name).c_str()).set_value(bytes->data(), bytes->size());
  return true;
}

std::string Element::Text() const {
  std::string text;
  for (xml_node c = Access::Node(*this).first_child(); c && IsCharData(c); c = c.next_sibling()) {
    text += c.value();
  }
  return text;
}

bool Element::SetText(std::string_view text) {
  const std::optional<std::string> bytes = InDocumentEncoding(Access::Node(*this), text);
  if (!bytes) return false;
  SetDocumentText(*bytes);
  return true;
}

void Element::SetDocumentText(std::string_view text) {
  xml_node n = Access::Node(*this);
  while (n.first_child() && IsCharData(n.first_child())) n.remove_child(n.first_child());
  if (text.empty()) return;
  n.prepend_child(pugi::node_pcdata).set_value(text.data(), text.size());
}

std::vector<std::pair<std::string_view, std::string_view>> Element::Attributes() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const auto& a : Access::Node(*this).attributes()) out.emplace_back(a.name(), a.value());
  return out;
}

std::vector<Element::Token> Element::Tokens() const {
  std::vector<Token> out;
  for (const auto& c : Access::Node(*this).children()) {
    switch (c.type()) {
      case pugi::node_element:
        out.push_back({Token::Kind::Element, Access::Of(c), {}, {}});
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        out.push_back({Token::Kind::Text, {}, {}, c.value()});
        break;
      case pugi::node_comment:
        out.push_back({Token::Kind::Comment, {}, {}, c.value()});
        break;
      case pugi::node_pi:
        out.push_back({Token::Kind::ProcessingInstruction, {}, c.name(), c.value()});
        break;
      default:
        break;
    }
  }
  return out;
}

Element Element::Child(std::string_view name) const {
  for (const auto& c : Access::Node(*this).children()) {
    if (c.type() == pugi::node_element && name == c.name()) return Access::Of(c);
  }
  return Element();
}

std::vector<Element> Element::Children(std::string_view name) const {
  std::vector<Element> out;
  for (const auto& c : Access::Node(*this).children()) {
    if (c.type() == pugi::node_element && name == c.name()) out.push_back(Access::Of(c));
  }
  return out;
}

Element Element::AppendChild(std::string_view name) {
  return Access::Of(Access::Node(*this).append_child(std::string(name).c_str()));
}

void Element::Remove() {
  xml_node n = Access::Node(*this);
  if (n.parent()) n.parent().remove_child(n);
  node_ = nullptr;
}

void Element::SortAttributes() {
  xml_node n = Access::Node(*this);
  struct Named {
    std::string prefix, local, name, value;
  };
  std::vector<Named> attributes;
  for (const auto& a : n.attributes()) {
    const std::string_view name = a.name();
    const size_t colon = name.find(':');
    const std::string_view prefix = colon == std::string_view::npos ? "" : name.substr(0, colon);
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    attributes.push_back({std::string(prefix), std::string(local), std::string(name), a.value()});
  }
  std::stable_sort(attributes.begin(), attributes.end(), [](const Named& a, const Named& b) {
    return std::tie(a.prefix, a.local) < std::tie(b.prefix, b.local);
  });
  while (n.first_attribute()) n.remove_attribute(n.first_attribute());
  for (const auto& a : attributes) n.append_attribute(a.name.c_str()).set_value(a.value.c_str());
}

// --- Document --------------------------------------------------------------------------------------

Document::Document() : doc_(std::make_unique<pugi::xml_document>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::expected<Document, std::string> Document::Parse(std::string_view text) {
  Document d;
  if (auto fault = ReadStrict(*d.doc_, text, kParseOptions)) {
    if (fault->message == kNoDocumentElement) return std::unexpected(std::string(kNoElement));
    return std::unexpected(std::move(fault->message));
  }
  const xml_node first = d.doc_->first_child();
  const std::string_view encoding =
      first.type() == pugi::node_declaration ? first.attribute("encoding").value() : "";
  if (!encoding.empty() && !text::EqualFoldAscii(encoding, "UTF-8"))
    d.referenced_ = ReferencedCharacters(text);
  return d;
}

Element Document::Root() const { return Access::Of(doc_->document_element()); }

Document Document::Create(std::string_view rootName) {
  Document d;
  d.doc_->append_child(std::string(rootName).c_str());
  return d;
}

std::string Document::Write(Profile profile) const {
  std::string out;
  Forms forms = FormsOf(profile);
  forms.referenced = &referenced_;
  if (profile == Profile::Indented) {
    for (const auto& c : doc_->children()) {
      if (IsBlankText(c)) continue;
      WriteIndented(out, c, 0, forms);
      out += '\n';
    }
    return out;
  }
  WriteNode(out, *doc_, forms);
  return out;
}

// --- Lookups ---------------------------------------------------------------------------------------

std::vector<Element> FindDefinitions(Element root, std::optional<std::string_view> type) {
  std::vector<Element> out;
  if (!root) return out;
  std::set<pugi::xml_node_struct*> seen;
  EachElement(Access::Node(root), [&](const xml_node& e) {
    for (const auto& jd : e.children("job-definition")) {
      for (const auto& cv : jd.children("configuration-values")) {
        for (const auto& ds : cv.children("definitions")) {
          for (const auto& d : ds.children("definition")) {
            if (type && *type != d.attribute("type").value()) continue;
            if (type && !d.attribute("type")) continue;
            if (seen.insert(d.internal_object()).second) out.push_back(Access::Of(d));
          }
        }
      }
    }
  });
  return out;
}

std::vector<Element> FindAll(Element root, std::string_view name) {
  std::vector<Element> out;
  if (!root) return out;
  EachElement(Access::Node(root), [&](const xml_node& e) {
    if (name == e.name()) out.push_back(Access::Of(e));
  });
  return out;
}

std::string WriteElement(Element element, Profile profile) {
  std::string out;
  if (!element) return out;
  if (profile == Profile::Indented || profile == Profile::Template) {
    WriteIndented(out, Access::Node(element), 0, FormsOf(profile));
    out += '\n';
  } else {
    WriteNode(out, Access::Node(element), FormsOf(profile));
  }
  return out;
}

size_t RemoveAll(Element root, std::string_view name) {
  if (!root) return 0;
  const xml_node top = Access::Node(root);
  // The node after `n` in document order once `n` and what is below it are skipped; none past `top`.
  const auto after = [&top](xml_node n) {
    while (n != top && !n.next_sibling()) n = n.parent();
    return n == top ? xml_node() : n.next_sibling();
  };
  size_t removed = 0;
  for (xml_node n = top.first_child(); n;) {
    if (n.type() == pugi::node_element && name == n.name()) {
      const xml_node next = after(n);
      n.parent().remove_child(n);
      ++removed;
      n = next;
    } else {
      n = n.first_child() ? n.first_child() : after(n);
    }
  }
  return removed;
}

std::expected<bool, Fault> hasConfigError(std::string_view text) {
  // A check whose reply carried no text found nothing: no results, no configuration error.
  if (text.find_first_not_of("\n\t") == std::string_view::npos) return false;
  // Attribute values as written, line feeds and tabs included, so that they can be taken out of the
  // level after reading, never out of the markup before it.
  pugi::xml_document doc;
  if (auto fault = ReadStrict(doc, text, pugi::parse_default & ~pugi::parse_wconv_attribute)) {
    return std::unexpected(std::move(*fault));
  }
  const xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "check-config-results") return false;
  const xml_node first = root.child("result");
  if (!first) return false;
  std::string level = first.attribute("level").value();
  std::erase_if(level, [](char c) { return c == '\n' || c == '\t'; });
  return level != "success";
}

void AppendEscaped(std::string& out, std::string_view text, std::span<const Escape> escapes) {
  std::string special;
  for (const auto& e : escapes) special += e.c;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t hit = text.find_first_of(special, pos);
    if (hit == std::string_view::npos) {
      out.append(text.substr(pos));
      return;
    }
    out.append(text.substr(pos, hit - pos));
    for (const auto& e : escapes) {
      if (e.c == text[hit]) {
        out.append(e.entity);
        break;
      }
    }
    pos = hit + 1;
  }
}

}  // namespace quellis::xmldoc
