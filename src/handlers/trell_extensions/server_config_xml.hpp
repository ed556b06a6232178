#pragma once
// How the configuration resources read and write XML documents (shim configuration, global
// configuration values, provisioning requests): read by the one strict reader (xmldoc::ReadStrict), the
// bytes taken as they stand whatever encoding the document declares; declarations, comments and other
// top-level nodes kept; written back as compact as read. Included by the resources' own .cpp files only.
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace quellis::trell_extensions::config_xml {

// Reads `text` into `doc`; "" on success, else the reader's text (with the offset of the fault). A text
// that is not one well-formed document is refused whole, text outside its root element included.
std::string Read(pugi::xml_document& doc, std::string_view text);

// The document as text: no indentation added, empty elements as empty-element tags, no declaration
// added that the document did not have.
std::string Write(const pugi::xml_document& doc);

// The document's first element (empty when it has none).
pugi::xml_node Root(const pugi::xml_document& doc);

// The character data at the start of an element, up to its first child that is not character data.
std::string LeadingText(pugi::xml_node node);

// `text` without its line feeds and tabs: the clean-up of values read from documents whose line feeds
// and tabs do not count, done after reading, never on the markup before it (taken out of a comment
// first, they can make "--" of it).
std::string WithoutLineFeedsAndTabs(std::string_view text);

// `text` without white space at both ends.
std::string Trim(std::string_view text);

}  // namespace quellis::trell_extensions::config_xml
