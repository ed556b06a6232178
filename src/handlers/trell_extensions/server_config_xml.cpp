/*
 * Reads XML text into a pugixml document, writes it back as text and cleans up character data
 * taken from it. A caller goes on only when Read returns an empty string, then works on the nodes
 * below Root and hands the same document to Write. The functions share no state.
 */
#include "handlers/trell_extensions/server_config_xml.hpp"

#include "xmldoc/xmldoc.hpp"

namespace quellis::trell_extensions::config_xml {

namespace {

// Everything kept, nothing converted: no end-of-line or attribute white-space normalisation, and
// character data made of white space only stays where it stood.
constexpr unsigned kReadOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_declaration |
                                  pugi::parse_doctype | pugi::parse_pi | pugi::parse_comments |
                                  pugi::parse_ws_pcdata;

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

std::string Read(pugi::xml_document& doc, std::string_view text) {
  if (auto fault = xmldoc::ReadStrict(doc, text, kReadOptions)) {
    return fault->message + " at offset " + std::to_string(fault->offset);
  }
  return "";
}

std::string Write(const pugi::xml_document& doc) {
  StringWriter w;
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  // w.out is a member, so a plain return would copy the text; the move hands over its buffer.
  return std::move(w.out);
}

pugi::xml_node Root(const pugi::xml_document& doc) { return doc.document_element(); }

std::string LeadingText(pugi::xml_node node) {
  std::string out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    // Text and CDATA both count and are joined, and a comment ends the run:
    // "a<![CDATA[b]]><!--x-->c" gives "ab".
    if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) break;
    out += c.value();
  }
  return out;
}

std::string WithoutLineFeedsAndTabs(std::string_view text) {
  std::string out(text);
  std::erase_if(out, [](char c) { return c == '\n' || c == '\t'; });
  return out;
}

std::string Trim(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  // b and e close in on each other, so text made of white space only ends with b equal to e and
  // gives an empty string.
  size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace quellis::trell_extensions::config_xml
