#pragma once
// Texts that are not one well-formed XML document, for the tests of every reader of documents: each
// fault spoils a well-formed document at a mark inside it, in front of it or after its end, so one table
// serves readers of documents of any shape.
#include <string>
#include <string_view>
#include <vector>

namespace quellis::testsupport {

struct XmlFault {
  std::string name;
  std::string before;  // put in front of the document
  std::string inside;  // put at the document's mark
  std::string after;   // put after the document's end
};

// Where `inside` goes: a document given to Spoil holds it once, in the content of an element.
inline constexpr std::string_view kXmlFaultMark = "@FAULT@";

// Elements nested far past any reader's limit (the depth that once ended the process).
inline std::string DeeplyNested(size_t depth, std::string_view name = "x") {
  std::string out;
  out.reserve(depth * (2 * name.size() + 5));
  for (size_t i = 0; i < depth; ++i) out.append("<").append(name).append(">");
  for (size_t i = 0; i < depth; ++i) out.append("</").append(name).append(">");
  return out;
}

inline std::vector<XmlFault> XmlFaults() {
  return {
      {"duplicate attribute", "", R"(<x a="1" a="2"/>)", ""},
      {"control character", "", "a\x01", ""},
      {"NUL byte", "", std::string("a\0b", 3), ""},
      {"control character as a reference", "", "&#1;", ""},
      {"NUL as a hexadecimal reference", "", "&#x0;", ""},
      {"reference to U+FFFE", "", "&#xFFFE;", ""},
      {"reference past U+10FFFF", "", "&#x110000;", ""},
      {"U+FFFF in UTF-8", "", "\xEF\xBF\xBF", ""},
      {"undeclared entity", "", "&y;", ""},
      {"entity declared in a DOCTYPE", R"(<!DOCTYPE r [<!ENTITY y "z">]>)", "&y;", ""},
      {"stray > in a DOCTYPE's internal subset", "<!DOCTYPE r [ > ]>", "", ""},
      {"words in a DOCTYPE's internal subset", "<!DOCTYPE r [ hello world ]>", "", ""},
      {"element in a DOCTYPE's internal subset", "<!DOCTYPE r [ <r/> ]>", "", ""},
      {"unknown declaration in a DOCTYPE", "<!DOCTYPE r [ <!ELEMENTS r ANY> ]>", "", ""},
      {"bare percent sign in a DOCTYPE", R"(<!DOCTYPE r [ % <!ENTITY y "z"> ]>)", "", ""},
      {"text after a DOCTYPE's internal subset", "<!DOCTYPE r [ ] junk>", "", ""},
      {"bare ampersand", "", "a & b", ""},
      {"reference without its semicolon", "", "&amp", ""},
      {"less-than in an attribute value", "", R"(<x a="<"/>)", ""},
      {"CDATA end in text", "", "a ]]> b", ""},
      {"double hyphen in a comment", "", "<!-- a -- b -->", ""},
      {"declaration inside the document", "", R"(<?xml version="1.0"?>)", ""},
      {"unclosed element", "", "<x>", ""},
      {"end tag of no open element", "", "</x>", ""},
      {"attributes without space between", "", R"(<x a="1"b="2"/>)", ""},
      {"unquoted attribute value", "", "<x a=1/>", ""},
      {"DOCTYPE inside the root", "", "<!DOCTYPE x>", ""},
      {"50,000 nested elements", "", DeeplyNested(50000), ""},
      {"text before the root", "junk", "", ""},
      {"comment before a declaration", R"(<!-- c --><?xml version="1.0"?>)", "", ""},
      {"text after the root", "", "", "junk"},
      {"second root element", "", "", "<b/>"},
      {"CDATA after the root", "", "", "<![CDATA[x]]>"},
  };
}

// `document` with `fault` put in: `document` holds kXmlFaultMark once.
inline std::string Spoil(std::string_view document, const XmlFault& fault) {
  const size_t mark = document.find(kXmlFaultMark);
  std::string out = fault.before;
  out.append(document.substr(0, mark)).append(fault.inside);
  out.append(document.substr(mark + kXmlFaultMark.size())).append(fault.after);
  return out;
}

// `document` without its mark: the well-formed document that the faults spoil.
inline std::string Unspoiled(std::string_view document) { return Spoil(document, XmlFault{}); }

}  // namespace quellis::testsupport
