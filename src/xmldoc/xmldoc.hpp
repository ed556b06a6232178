#pragma once
// XML documents read from the directory or the engine and written back. Reading is strict: one root
// element, no text outside it, well-formed throughout, elements nested no deeper than kMaxDepth. A
// declared encoding is not acted on: the bytes are taken as they are, so a document declared ISO-8859-1
// keeps its bytes through a read and a write; a character it names by reference (&#233;, &#x20AC;) is
// written back as a reference, never as UTF-8 bytes that the declared encoding would misread.
// Every token (declaration, comments, processing instructions, CDATA sections, white space) is kept in
// document order, so writing what was read gives the document back in the writer's forms.
//
// Elements are handles into their document and are valid while it lives. Lookups walk the element
// tree by fixed names; nothing here evaluates a path built from request or document text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pugi {
struct xml_node_struct;
class xml_document;
}  // namespace pugi

namespace quellis::xmldoc {

// One character that a document form escapes, and what stands for it.
struct Escape {
  char c;
  std::string_view entity;
};
// Appends `text` to `out` with each character listed in `escapes` replaced by its entity; every other
// byte is copied as it is. Each writer passes the table of its own form, so the forms stay byte-exact.
void AppendEscaped(std::string& out, std::string_view text, std::span<const Escape> escapes);

// The message of a value that the document's declared encoding cannot carry.
inline constexpr std::string_view kCannotEncode = "value cannot be written in the document's encoding";

// The message of a document that parses but holds no element.
inline constexpr std::string_view kNoElement = "error reading xml";

// The deepest nesting of elements that a document may have; the root is at depth 1. Job definitions,
// driver configurations, policies and the engine's replies nest a few dozen levels at most; 256 (also
// the default limit of the common XML libraries) leaves them ample room while bounding the cost of every
// walk and of the indented forms, which write one tab per level on each line.
inline constexpr size_t kMaxDepth = 256;

// Why and where a text is not one well-formed document.
struct Fault {
  std::string message;
  // The first byte that the document cannot have: the text before it reads as far as it goes.
  size_t offset = 0;
};

// The reader's message for a text that holds no element at all.
inline constexpr std::string_view kNoDocumentElement = "No document element found";

// The first fault of `text` read as one XML document, strictly; none when it is well-formed. Refused:
// anything that is not well-formed XML 1.0 (mismatched or unclosed tags, a second root, character data
// or CDATA outside the root element, an "xml" declaration anywhere but at the start), duplicate
// attributes, "<" in attribute values, "]]>" in text, "--" in comments, control characters other than
// tab, line feed and carriage return (also as character references, with every other reference to a
// code point outside the XML range), the UTF-8 forms of U+FFFE and U+FFFF, entity references other than
// the five predefined ones (even when a DOCTYPE declares them: they are never expanded, so a read and a
// write would change the text), and elements nested deeper than kMaxDepth. Bytes from 0x80 up are
// otherwise taken as they stand, whatever encoding the document declares. Linear in the text's size.
std::optional<Fault> FirstFault(std::string_view text);

// Reads `text` strictly into `doc` with the parser `options`, the bytes taken as they stand. The fault
// when it is not one well-formed document; `doc` then holds no more than what the text before the fault
// gave, which is never the document: a reader reports the fault rather than use a part as the whole.
std::optional<Fault> ReadStrict(pugi::xml_document& doc, std::string_view text, unsigned options);

class Element {
 public:
  Element() = default;

  // False for the handle of a lookup that found nothing.
  explicit operator bool() const { return node_ != nullptr; }
  std::string_view Name() const;

  // The attribute's value; none when the element has no such attribute.
  std::optional<std::string_view> Attribute(std::string_view name) const;
  // Sets an existing attribute's value, or adds the attribute after the others. The value is UTF-8
  // text, written in the document's declared encoding (kept as it is in UTF-8, one byte per character
  // in ISO-8859-1); false, with nothing changed, when that encoding cannot carry it (kCannotEncode).
  bool SetAttribute(std::string_view name, std::string_view value);

  // The leading character data: the text and CDATA pieces right after the start tag, joined, up to the
  // first child element, comment or other token.
  std::string Text() const;
  // Replaces the leading character data with one text piece (none for an empty text); the text is
  // written in the document's encoding as SetAttribute writes a value, and false when it cannot be.
  bool SetText(std::string_view text);
  // The same for text taken from this document (Text(), Attribute()), already in its bytes: set as it
  // is.
  void SetDocumentText(std::string_view text);

  // The first child element of that name.
  Element Child(std::string_view name) const;
  // The child elements of that name, in document order.
  std::vector<Element> Children(std::string_view name) const;
  // A new empty child element after the last child.
  Element AppendChild(std::string_view name);
  // Takes the element (with everything below it) out of its parent.
  void Remove();
  // Orders the attributes by name: namespace prefix first, then local name, both in byte order (an
  // unprefixed name has the empty prefix). Equal names keep their order.
  void SortAttributes();

  // The attributes as (name, value), in document order.
  std::vector<std::pair<std::string_view, std::string_view>> Attributes() const;

  // One token right below an element. Text is a text or CDATA piece (white space included); a
  // processing instruction has its target as `name` and its instruction as `text`.
  struct Token;
  std::vector<Token> Tokens() const;

  bool operator==(const Element& other) const { return node_ == other.node_; }

 private:
  friend class Document;
  friend struct Access;
  explicit Element(pugi::xml_node_struct* node) : node_(node) {}
  pugi::xml_node_struct* node_ = nullptr;
};

struct Element::Token {
  enum class Kind { Element, Text, Comment, ProcessingInstruction };
  Kind kind;
  Element element;        // Kind::Element
  std::string_view name;  // Kind::ProcessingInstruction: the target
  std::string_view text;  // text, comment, instruction
};

// How a document is written. Every profile keeps the tokens in order and writes double-quoted
// attributes.
enum class Profile {
  // Text escapes "&", "<", ">" and carriage return; attribute values "&", "<", the double quote, tab,
  // line feed and carriage return.
  Job,
  // The Job forms, with every element on a line of its own, indented by one tab per level, and a line
  // feed after each top-level token. An element whose children are only character data keeps them on
  // its line; one that mixes non-blank text with elements is written as it stands; white space
  // between elements gives way to the indentation. A text character outside the XML character range
  // (possible only in a document built here from outside values) is written as U+FFFD.
  Indented,
  // The Indented form of what the element's Job form would read back as once every line feed and tab
  // were taken out of it: they go from character data, comments and processing instructions (attribute
  // values keep theirs, which the Job form escapes), and text left empty goes with them. A comment,
  // CDATA section or processing instruction that the removal would end early (a "--", "]]>" or "?>"
  // made of what was around a line feed) keeps its line feeds and tabs, so what is written holds the
  // same nodes as what was read. For elements (WriteElement) only.
  Template,
  // As Job, but text also escapes tab and line feed, and a childless element is written as a start
  // and an end tag: documents whose line feeds and tabs are stripped after writing.
  Query,
  // The Job forms with a childless element written as a start and an end tag (the engine's query
  // documents as the console sends them).
  EndTags,
};

class Document {
 public:
  // Reads `text` strictly. Failure: the parser's message, or kNoElement for a document without an
  // element.
  static std::expected<Document, std::string> Parse(std::string_view text);
  // A new document holding one empty root element.
  static Document Create(std::string_view rootName);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // The first element among the top-level tokens.
  Element Root() const;
  // The whole document as text.
  std::string Write(Profile profile = Profile::Job) const;

 private:
  Document();
  std::unique_ptr<pugi::xml_document> doc_;
  // In a document declared in an encoding other than UTF-8: the characters from U+0080 up that it
  // named by character reference, which every form writes as references again.
  std::set<uint32_t> referenced_;
};

// The job definitions' `definition` elements: below the root and every element under it, the path
// job-definition/configuration-values/definitions/definition, in document order, each once. With a
// `type`, only definitions whose "type" attribute is exactly that.
std::vector<Element> FindDefinitions(Element root, std::optional<std::string_view> type = std::nullopt);

// `root` and every element below it that has that name, in document order.
std::vector<Element> FindAll(Element root, std::string_view name);

// The element and everything below it written as a document of its own.
std::string WriteElement(Element element, Profile profile = Profile::Job);

// Takes every element of that name below `root` out of the document (with what is inside it); the number
// taken out.
size_t RemoveAll(Element root, std::string_view name);

// Whether an engine's configuration-check text reports an error: true exactly when its root is
// "check-config-results" and its first "result" child has a "level" other than exactly "success" once
// line feeds and tabs are taken out of it; another root or no "result" is no error, nor is an empty text
// (only line feeds and tabs, or nothing: the check's reply carried no text). A text that does not read
// strictly gives no verdict but its fault: it is not a clean check.
std::expected<bool, Fault> hasConfigError(std::string_view text);

}  // namespace quellis::xmldoc
