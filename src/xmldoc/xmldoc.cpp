#include "xmldoc/xmldoc.hpp"

#include <pugixml.hpp>
#include <set>

namespace quellis::xmldoc {

struct Access {
  static pugi::xml_node Node(const Element& e) { return pugi::xml_node(e.node_); }
  static Element Of(pugi::xml_node n) { return Element(n.internal_object()); }
};

namespace {

using pugi::xml_node;

// Every token kept; declared encodings not acted on (the bytes pass as UTF-8 would); top-level text
// kept as nodes so the strict checks below can see it.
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
  std::span<const Escape> text;
  std::span<const Escape> attribute;
  bool emptyElementTag;  // a childless element as <a/> rather than <a></a>
};

Forms FormsOf(Profile profile) {
  if (profile == Profile::Query) return {kQueryTextEscapes, kAttributeEscapes, false};
  return {kTextEscapes, kAttributeEscapes, true};
}

void WriteAttributes(std::string& out, const xml_node& n, const Forms& f) {
  for (const auto& a : n.attributes()) {
    out += ' ';
    out += a.name();
    out += "=\"";
    AppendEscaped(out, a.value(), f.attribute);
    out += '"';
  }
}

void WriteNode(std::string& out, const xml_node& n, const Forms& f) {
  switch (n.type()) {
    case pugi::node_document:
      for (const auto& c : n.children()) WriteNode(out, c, f);
      break;
    case pugi::node_element:
      out += '<';
      out += n.name();
      WriteAttributes(out, n, f);
      if (!n.first_child() && f.emptyElementTag) {
        out += "/>";
        break;
      }
      out += '>';
      for (const auto& c : n.children()) WriteNode(out, c, f);
      out += "</";
      out += n.name();
      out += '>';
      break;
    case pugi::node_pcdata:
      AppendEscaped(out, n.value(), f.text);
      break;
    case pugi::node_cdata:
      out += "<![CDATA[";
      out += n.value();
      out += "]]>";
      break;
    case pugi::node_comment:
      out += "<!--";
      out += n.value();
      out += "-->";
      break;
    case pugi::node_pi:
      out += "<?";
      out += n.name();
      if (*n.value()) {
        out += ' ';
        out += n.value();
      }
      out += "?>";
      break;
    case pugi::node_declaration:
      out += "<?";
      out += n.name();
      WriteAttributes(out, n, f);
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

void Element::SetAttribute(std::string_view name, std::string_view value) {
  xml_node n = Access::Node(*this);
  for (auto a : n.attributes()) {
    if (name == a.name()) {
      a.set_value(value.data(), value.size());
      return;
    }
  }
  n.append_attribute(std::string(name).c_str()).set_value(value.data(), value.size());
}

std::string Element::Text() const {
  std::string text;
  for (xml_node c = Access::Node(*this).first_child(); c && IsCharData(c); c = c.next_sibling()) {
    text += c.value();
  }
  return text;
}

void Element::SetText(std::string_view text) {
  xml_node n = Access::Node(*this);
  while (n.first_child() && IsCharData(n.first_child())) n.remove_child(n.first_child());
  if (text.empty()) return;
  n.prepend_child(pugi::node_pcdata).set_value(text.data(), text.size());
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

// --- Document --------------------------------------------------------------------------------------

Document::Document() : doc_(std::make_unique<pugi::xml_document>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::expected<Document, std::string> Document::Parse(std::string_view text) {
  Document d;
  const auto result = d.doc_->load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
  if (!result) return std::unexpected(std::string(result.description()));
  // pugixml reads fragments; a document has exactly one element at the top and only white space
  // beside the other tokens there.
  size_t elements = 0;
  for (const auto& n : d.doc_->children()) {
    if (n.type() == pugi::node_element) ++elements;
    if (n.type() == pugi::node_cdata || (n.type() == pugi::node_pcdata && !IsWhiteSpace(n.value()))) {
      return std::unexpected(std::string("Character data outside the root element"));
    }
  }
  if (elements == 0) return std::unexpected(std::string(kNoElement));
  if (elements > 1) return std::unexpected(std::string("More than one root element"));
  return d;
}

Element Document::Root() const { return Access::Of(doc_->document_element()); }

std::string Document::Write(Profile profile) const {
  std::string out;
  WriteNode(out, *doc_, FormsOf(profile));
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

size_t RemoveAll(Element root, std::string_view name) {
  if (!root) return 0;
  size_t removed = 0;
  for (xml_node c = Access::Node(root).first_child(); c;) {
    const xml_node next = c.next_sibling();
    if (c.type() == pugi::node_element && name == c.name()) {
      c.parent().remove_child(c);
      ++removed;
    } else if (c.type() == pugi::node_element) {
      removed += RemoveAll(Access::Of(c), name);
    }
    c = next;
  }
  return removed;
}

bool hasConfigError(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\t') cleaned += c;
  }
  auto doc = Document::Parse(cleaned);
  if (!doc) return false;
  const Element root = doc->Root();
  if (root.Name() != "check-config-results") return false;
  const Element first = root.Child("result");
  if (!first) return false;
  return first.Attribute("level").value_or("") != "success";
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
