#include "xmldoc/xmldoc.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "support/xml_faults.hpp"

namespace quellis::xmldoc {
namespace {

// Documents in the writer's forms come back byte for byte.
TEST(DocumentTest, WriteOfParseGivesTheDocumentBack) {
  const std::string cases[] = {
      // A stored job: declaration, comment, PI, CDATA and white-space text between the elements.
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- stored job -->\n<job-aggregation>\n\t<?editor "
      "hint?>\n"
      "\t<job-definition disabled=\"false\" name=\"n\">\n\t\t<description><![CDATA[a < b && "
      "c]]></description>\n"
      "\t\t<value/>\n\t</job-definition>\n</job-aggregation>\n",
      // Text escapes & < > and CR only; quotes and apostrophes pass.
      "<a>x &amp; y &lt; z &gt; w&#xD; \"q\" 'p'</a>",
      // Attribute values escape & < \" TAB LF CR; > and ' pass.
      "<a v=\"&amp;&lt;&quot;&#x9;&#xA;&#xD;>'\"/>",
      // A byte of a document declared ISO-8859-1 is kept as it is.
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a b=\"caf\xE9\">caf\xE9</a>",
      // Mixed content and PIs without a value.
      "<a>one<b/>two<?p?><!--c-->three</a>",
  };
  for (const auto& text : cases) {
    auto doc = Document::Parse(text);
    ASSERT_TRUE(doc) << doc.error() << " in " << text;
    EXPECT_EQ(doc->Write(), text);
  }
}

TEST(DocumentTest, WritesOtherFormsInTheWritersForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a><value></value></a>", "<a><value/></a>"},
      {"<a b='x\"y'>&apos;&quot;&#65;</a>", "<a b=\"x&quot;y\">'\"A</a>"},
      {"<a>\r\n</a>", "<a>\n</a>"},
  };
  for (const auto& [in, out] : cases) {
    auto doc = Document::Parse(in);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->Write(), out) << in;
  }
}

// The query form: start and end tags for childless elements, and tab, line feed and carriage return
// as references in text too, so stripping those bytes afterwards cannot change a value.
TEST(DocumentTest, WritesTheQueryForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a><value/></a>", "<a><value></value></a>"},
      {"<a b=\"&#x9;\"><v>x&#x9;y&#xA;z&#xD;</v></a>", "<a b=\"&#x9;\"><v>x&#x9;y&#xA;z&#xD;</v></a>"},
      {"<a>&lt;&amp;&gt;\"'</a>", "<a>&lt;&amp;&gt;\"'</a>"},
  };
  for (const auto& [in, out] : cases) {
    auto doc = Document::Parse(in);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->Write(Profile::Query), out) << in;
  }
}

// The end-tag form: the Job escapes (text keeps tab and line feed) with a start and an end tag for
// every childless element, for a whole document and for one element written on its own.
TEST(DocumentTest, WritesTheEndTagForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a><value/><b x=\"1\"/></a>", "<a><value></value><b x=\"1\"></b></a>"},
      {"<a b=\"&amp;&lt;&gt;&quot;&#x9;&#xA;&#xD;\">\n\tx&amp;&lt;&gt;&#xD;\"'</a>",
       "<a b=\"&amp;&lt;>&quot;&#x9;&#xA;&#xD;\">\n\tx&amp;&lt;&gt;&#xD;\"'</a>"},
      {"<a><!--c--><?p i?><![CDATA[<x>]]></a>", "<a><!--c--><?p i?><![CDATA[<x>]]></a>"},
  };
  for (const auto& [in, out] : cases) {
    auto doc = Document::Parse(in);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->Write(Profile::EndTags), out) << in;
  }
  auto doc = Document::Parse("<?xml version=\"1.0\"?><q><x><skarn><i a=\"&#x9;\"/>\n</skarn></x></q>");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(WriteElement(doc->Root().Child("x").Child("skarn"), Profile::EndTags),
            "<skarn><i a=\"&#x9;\"></i>\n</skarn>");
}

// Every token right below an element, in order, with attributes in document order.
TEST(DocumentTest, ListsTokensAndAttributes) {
  auto doc = Document::Parse("<a k=\"1\" p:q=\"&lt;\">t<![CDATA[c]]><!--m--><?tg in st?><b/>\n</a>");
  ASSERT_TRUE(doc) << doc.error();
  using P = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(doc->Root().Attributes(), (std::vector<P>{{"k", "1"}, {"p:q", "<"}}));
  std::vector<std::string> seen;
  for (const auto& t : doc->Root().Tokens()) {
    using K = Element::Token::Kind;
    const char* kind = t.kind == K::Element   ? "E"
                       : t.kind == K::Text    ? "T"
                       : t.kind == K::Comment ? "C"
                                              : "P";
    seen.push_back(std::string(kind) + ":" + std::string(t.kind == K::Element ? t.element.Name() : t.name) +
                   ":" + std::string(t.text));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"T::t", "T::c", "C::m", "P:tg:in st", "E:b:", "T::\n"}));
}

TEST(DocumentTest, RefusesWhatIsNotOneWellFormedElement) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a/><b/>", ""},
      {"<a><b></a>", ""},
      {"<a>", ""},
      {"x<a/>", ""},
      {"<a/>y", ""},
      {"<a/><![CDATA[y]]>", ""},
      {"", std::string(kNoElement)},
      {"<!-- only a comment -->", std::string(kNoElement)},
  };
  for (const auto& [text, message] : cases) {
    auto doc = Document::Parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_FALSE(doc.error().empty()) << text;
    if (!message.empty()) {
      EXPECT_EQ(doc.error(), message) << text;
    }
  }
}

// The definitions are found below a first element of any name, in document order.
TEST(DocumentTest, FindsDefinitionsBelowAnyRoot) {
  const std::string text =
      "<other><job-definition><configuration-values><definitions>"
      "<definition name=\"1\" type=\"dn-ref\"/><definition name=\"2\" type=\"password-ref\"/>"
      "<definition name=\"3\" type=\"dn-ref\"/><definition name=\"4\"/>"
      "</definitions></configuration-values></job-definition>"
      "<x><job-definition><configuration-values><definitions><definition name=\"5\" type=\"dn-ref\"/>"
      "</definitions></configuration-values></job-definition></x></other>";
  auto doc = Document::Parse(text);
  ASSERT_TRUE(doc) << doc.error();
  auto names = [](const std::vector<Element>& found) {
    std::string out;
    for (const auto& e : found) out += std::string(e.Attribute("name").value_or("?"));
    return out;
  };
  EXPECT_EQ(names(FindDefinitions(doc->Root(), "dn-ref")), "135");
  EXPECT_EQ(names(FindDefinitions(doc->Root(), "password-ref")), "2");
  EXPECT_EQ(names(FindDefinitions(doc->Root())), "12345");
}

TEST(DocumentTest, EditsTextAttributesAndChildren) {
  auto doc = Document::Parse(
      "<d a=\"1\">lead<![CDATA[ing]]><!--c-->tail<value>v</value><pwd-value>s</pwd-value>"
      "<x><pwd-value>t</pwd-value></x></d>");
  ASSERT_TRUE(doc) << doc.error();
  Element d = doc->Root();
  EXPECT_EQ(d.Text(), "leading");
  d.SetText("new");
  d.SetAttribute("a", "2");
  d.SetAttribute("b", "3");
  d.Child("value").SetText("");
  d.AppendChild("value");
  EXPECT_EQ(RemoveAll(d, "pwd-value"), 2u);
  EXPECT_EQ(doc->Write(), "<d a=\"2\" b=\"3\">new<!--c-->tail<value/><x/><value/></d>");
}

// A built document, indented: text inline, empty elements short, characters outside XML replaced.
TEST(DocumentTest, WritesABuiltDocumentIndented) {
  auto doc = Document::Create("root");
  auto list = doc.Root().AppendChild("list");
  list.AppendChild("item").SetText("a<b & \"c\"\r\t");
  list.AppendChild("empty");
  const std::string outside = std::string("x\x01y\xC3(z\xEF\xBF\xBE") + "\xED\xA0\x80\xE2\x82\xAC";
  doc.Root().AppendChild("bytes").SetText(outside);
  EXPECT_EQ(doc.Write(Profile::Indented),
            "<root>\n\t<list>\n\t\t<item>a&lt;b &amp; \"c\"&#xD;\t</item>\n\t\t<empty/>\n\t</list>\n"
            "\t<bytes>x\xEF\xBF\xBDy\xEF\xBF\xBD(z\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x82\xAC"
            "</bytes>\n</root>\n");
}

TEST(DocumentTest, FindsEveryElementOfAName) {
  auto doc =
      Document::Parse("<capability><a><capability name=\"1\"/></a><capability name=\"2\"/></capability>");
  ASSERT_TRUE(doc);
  const auto found = FindAll(doc->Root(), "capability");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], doc->Root());
  EXPECT_EQ(found[1].Attribute("name"), "1");
  EXPECT_EQ(found[2].Attribute("name"), "2");
  EXPECT_TRUE(FindAll(doc->Root(), "none").empty());
}

TEST(DocumentTest, IndentedFormPutsEachElementOnItsLine) {
  const std::pair<std::string, std::string> cases[] = {
      // Blank text between elements gives way; text-only elements keep their text on their line.
      {"<?xml version=\"1.0\"?><a x=\"1\">  <b>t &amp; u</b><c/> <d><e/></d></a>",
       "<?xml version=\"1.0\"?>\n<a x=\"1\">\n\t<b>t &amp; u</b>\n\t<c/>\n\t<d>\n\t\t<e/>\n\t</d>\n</a>\n"},
      // Mixed content is written as it stands; comments and PIs take lines of their own.
      {"<a><b>x<c/>y</b><!--k--><?p v?></a>", "<a>\n\t<b>x<c/>y</b>\n\t<!--k-->\n\t<?p v?>\n</a>\n"},
  };
  for (const auto& [in, out] : cases) {
    auto doc = Document::Parse(in);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->Write(Profile::Indented), out) << in;
  }
  auto doc = Document::Parse("<r><jobs><a><b/></a></jobs><x><jobs/></x></r>");
  ASSERT_TRUE(doc) << doc.error();
  const auto jobs = FindAll(doc->Root(), "jobs");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(WriteElement(jobs[0].Child("a")), "<a><b/></a>");
  EXPECT_EQ(WriteElement(jobs[0].Child("a"), Profile::Indented), "<a>\n\t<b/>\n</a>\n");
  EXPECT_EQ(FindAll(doc->Root(), "r").size(), 1u);
}

// The template form is the indented form of the element's text read again without its line feeds and
// tabs.
TEST(DocumentTest, TemplateFormReadsLikeTheTextWithoutLineFeedsAndTabs) {
  const std::string cases[] = {
      "<t a=\"x&#9;y&#10;\">\n\t<b>\n</b>\n\t<c>one\ttwo</c>\n<![CDATA[\n]]><d>\n<e/>\n</d></t>",
      "<t><!--a\tb\n--><?pi x\ty?><?q \n?><u>  \n  </u><v>\r\n</v><w>x<y/>\n</w></t>",
      "<t>\n\t<j><k>\t</k><l>a&amp;\nb</l></j>\n</t>",
  };
  for (const auto& text : cases) {
    auto doc = Document::Parse(text);
    ASSERT_TRUE(doc) << doc.error();
    std::string flat = WriteElement(doc->Root());
    std::erase_if(flat, [](char c) { return c == '\n' || c == '\t'; });
    auto again = Document::Parse(flat);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(WriteElement(doc->Root(), Profile::Template), WriteElement(again->Root(), Profile::Indented))
        << text;
  }
}

// A line feed or tab whose removal would end a comment, CDATA section or processing instruction early
// stays, so what the template form writes holds the nodes that were read and nothing more.
TEST(DocumentTest, TemplateFormNeverTurnsTextIntoMarkup) {
  const std::pair<std::string, std::string> cases[] = {
      {"<t><?pi a ?\n><y/> ?></t>", "<t>\n\t<?pi a ?\n><y/> ?>\n</t>\n"},
      {"<t><![CDATA[ ]\n]><injected/> ]]></t>", "<t><![CDATA[ ]\n]><injected/> ]]></t>\n"},
      {"<t><!-- a -\n- b --></t>", "<t>\n\t<!-- a -\n- b -->\n</t>\n"},
      {"<t><!-- a -\n--></t>", "<t>\n\t<!-- a -\n-->\n</t>\n"},
      // Where the removal leaves the node whole, it still happens.
      {"<t><!-- a\n- b --><?pi a\t?><![CDATA[x\ny]]></t>", "<t><!-- a- b --><?pi a?><![CDATA[xy]]></t>\n"},
  };
  for (const auto& [in, out] : cases) {
    auto doc = Document::Parse(in);
    ASSERT_TRUE(doc) << doc.error() << " in " << in;
    const std::string written = WriteElement(doc->Root(), Profile::Template);
    EXPECT_EQ(written, out) << in;
    auto again = Document::Parse(written);
    ASSERT_TRUE(again) << again.error() << " in " << written;
    EXPECT_TRUE(FindAll(again->Root(), "y").empty() && FindAll(again->Root(), "injected").empty()) << written;
  }
}

// In a document declared in another encoding than UTF-8, a character named by reference is written as a
// reference; bytes that stood as they are stay so. A UTF-8 document writes the character itself.
TEST(DocumentTest, ReferencesStayReferencesInOtherEncodings) {
  const std::pair<std::string, std::string> cases[] = {
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a b=\"&#233;\">caf&#xe9; \xE9 "
       "&#x20AC;<!--&#1;--></a>",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a b=\"&#xE9;\">caf&#xE9; \xE9 "
       "&#x20AC;<!--&#1;--></a>"},
      {"<?xml version='1.0' encoding='us-ascii'?><a>&#8364;&amp;&#65;</a>",
       "<?xml version=\"1.0\" encoding=\"us-ascii\"?><a>&#x20AC;&amp;A</a>"},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><a>&#233;&#x20AC;</a>",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><a>\xC3\xA9\xE2\x82\xAC</a>"},
      {"<a>&#233;</a>", "<a>\xC3\xA9</a>"},
  };
  for (const auto& [in, out] : cases) {
    auto doc = Document::Parse(in);
    ASSERT_TRUE(doc) << doc.error() << " in " << in;
    EXPECT_EQ(doc->Write(), out) << in;
  }
  auto doc = Document::Parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a><b>&#x20AC;</b></a>");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->Write(Profile::Indented),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a>\n\t<b>&#x20AC;</b>\n</a>\n");
}

// Values the service sets are UTF-8 text: written in the bytes of the document's declared encoding,
// or refused (nothing changed) where that encoding has no byte for a character.
TEST(DocumentTest, ValuesSetAreWrittenInTheDocumentsEncoding) {
  const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
  struct Case {
    std::string document, value;
    bool set;
    std::string written;  // the document afterwards
  };
  const Case cases[] = {
      {latin1 + "<a b=\"\xE9\">\xE9</a>", "caf\xC3\xA9 \xC3\xBF", true,
       latin1 + "<a b=\"caf\xE9 \xFF\">caf\xE9 \xFF</a>"},
      {"<?xml version='1.0' encoding='latin1'?><a b=''/>", "\xC3\xA9", true,
       "<?xml version=\"1.0\" encoding=\"latin1\"?><a b=\"\xE9\">\xE9</a>"},
      {latin1 + "<a b=\"\xE9\">\xE9</a>", "\xE2\x82\xAC", false, latin1 + "<a b=\"\xE9\">\xE9</a>"},
      {latin1 + "<a b=\"\xE9\">\xE9</a>", "caf\xE9", false, latin1 + "<a b=\"\xE9\">\xE9</a>"},
      {"<?xml version='1.0' encoding='us-ascii'?><a b=''/>", "caf\xC3\xA9", false,
       "<?xml version=\"1.0\" encoding=\"us-ascii\"?><a b=\"\"/>"},
      {"<?xml version='1.0' encoding='us-ascii'?><a b=''/>", "cafe", true,
       "<?xml version=\"1.0\" encoding=\"us-ascii\"?><a b=\"cafe\">cafe</a>"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a b=\"\"/>", "\xE2\x82\xAC", true,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a b=\"\xE2\x82\xAC\">\xE2\x82\xAC</a>"},
      {"<a b=\"\"/>", "\xC3\xA9", true, "<a b=\"\xC3\xA9\">\xC3\xA9</a>"},
  };
  for (const auto& c : cases) {
    auto doc = Document::Parse(c.document);
    ASSERT_TRUE(doc) << doc.error() << " in " << c.document;
    EXPECT_EQ(doc->Root().SetAttribute("b", c.value), c.set) << c.document;
    EXPECT_EQ(doc->Root().SetText(c.value), c.set) << c.document;
    EXPECT_EQ(doc->Write(), c.written) << c.document;
  }
  // A value set into a new child of such a document too.
  auto doc = Document::Parse(latin1 + "<a/>");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->Root().AppendChild("c").SetText("\xC3\xA9"));
  EXPECT_EQ(doc->Write(), latin1 + "<a><c>\xE9</c></a>");
}

TEST(DocumentTest, SortsAttributesByPrefixThenLocalName) {
  auto doc = Document::Parse("<d type=\"t\" name=\"n\" b:a=\"1\" a:z=\"2\" display-name=\"x\" a:b=\"3\"/>");
  ASSERT_TRUE(doc) << doc.error();
  doc->Root().SortAttributes();
  EXPECT_EQ(doc->Write(), "<d display-name=\"x\" name=\"n\" type=\"t\" a:b=\"3\" a:z=\"2\" b:a=\"1\"/>");
}

TEST(ConfigCheckTest, FirstResultDecides) {
  constexpr std::optional<bool> kNoVerdict;
  const std::pair<std::string, std::optional<bool>> cases[] = {
      {"<check-config-results><result code=\"1\" level=\"error\">bad</result></check-config-results>", true},
      {"<check-config-results><result level=\"Success\"/></check-config-results>", true},
      {"<check-config-results><result/></check-config-results>", true},
      {"<check-config-results><result level=\"success\"/><result level=\"error\"/></check-config-results>",
       false},
      {"<check-config-results></check-config-results>", false},
      {"<other><result level=\"error\"/></other>", false},
      // Line feeds and tabs between the markup's parts, and inside the level.
      {"<check-config-results>\n\t<result\n level=\"error\"\t/></check-config-results>", true},
      {"<check-config-results><result level=\"succ\n\t\tess\"/></check-config-results>", false},
      // A comment that holds a line feed between two hyphens reads; taking the line feed out first
      // would make "--" of it.
      {"<check-config-results><!-- checks -\n- done --><result level=\"error\"/></check-config-results>",
       true},
      // Texts that do not read give no verdict, never a clean check.
      {"<check-config-results><result level=\"error\">\x1B[1mbad</result></check-config-results>",
       kNoVerdict},
      {"<check-config-results><result level=\"error\">&nbsp;</result></check-config-results>", kNoVerdict},
      {"<check-config-results><result level=\"success\">&nbsp;</result></check-config-results>", kNoVerdict},
      {"not xml", kNoVerdict},
      {" ", kNoVerdict},
      // A reply without text: nothing was found.
      {"", false},
      {"\n\t\n", false},
  };
  for (const auto& [text, error] : cases) {
    const auto verdict = hasConfigError(text);
    EXPECT_EQ(verdict ? std::optional<bool>(*verdict) : kNoVerdict, error) << text;
  }

  const std::string document =
      R"(<check-config-results><result level="success">@FAULT@</result></check-config-results>)";
  EXPECT_EQ(hasConfigError(testsupport::Unspoiled(document)), false);
  for (const auto& fault : testsupport::XmlFaults()) {
    const auto verdict = hasConfigError(testsupport::Spoil(document, fault));
    ASSERT_FALSE(verdict) << fault.name;
    EXPECT_FALSE(verdict.error().message.empty()) << fault.name;
  }
}

}  // namespace
}  // namespace quellis::xmldoc

namespace quellis::xmldoc {
namespace {

TEST(EscapeTest, ReplacesOnlyTheListedCharacters) {
  constexpr Escape kTable[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'\n', "&#xA;"}};
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain > \"text\"", "plain > \"text\""},
      {"a&b<c", "a&amp;b&lt;c"},
      {"&&<<", "&amp;&amp;&lt;&lt;"},
      {"line\nend\n", "line&#xA;end&#xA;"},
      {std::string("nul\0&", 5), std::string("nul\0&amp;", 9)},
  };
  for (const auto& c : cases) {
    std::string out = "kept:";
    AppendEscaped(out, c.text, kTable);
    EXPECT_EQ(out, "kept:" + c.want) << c.text;
  }
}

}  // namespace
}  // namespace quellis::xmldoc

namespace quellis::xmldoc {
namespace {

using testsupport::DeeplyNested;

// Every fault of the shared table, wherever it stands, refuses the document, and the fault is found no
// earlier than where it was put: the text before it reads.
TEST(StrictReadingTest, RefusesEveryTextThatIsNotOneWellFormedDocument) {
  const std::string document = R"(<r a="1"><s>t &amp; u</s><!-- c -->@FAULT@<s/></r>)";
  ASSERT_TRUE(Document::Parse(testsupport::Unspoiled(document)));
  const size_t mark = document.find(testsupport::kXmlFaultMark);
  const size_t length = testsupport::Unspoiled(document).size();
  for (const auto& fault : testsupport::XmlFaults()) {
    SCOPED_TRACE(fault.name);
    const std::string text = testsupport::Spoil(document, fault);
    auto doc = Document::Parse(text);
    ASSERT_FALSE(doc);
    const auto found = FirstFault(text);
    ASSERT_TRUE(found);
    EXPECT_EQ(doc.error(), found->message);
    const size_t put = !fault.after.empty()   ? fault.before.size() + length
                       : fault.inside.empty() ? 0
                                              : fault.before.size() + mark;
    EXPECT_GE(found->offset, put);
    EXPECT_LE(found->offset, text.size());
  }
}

TEST(StrictReadingTest, NamesTheFaultAndWhereItIs) {
  struct Case {
    std::string text, message;
    size_t offset;
  };
  const std::vector<Case> cases = {
      {R"(<a x="1" y="2" x="3"/>)", "Duplicate attribute", 15},
      {"<a>&y;</a>", "Undefined entity reference", 3},
      {"<!DOCTYPE a [<!ENTITY y \"z\">]><a>&y;</a>", "Undefined entity reference", 33},
      {"<a>&#1;</a>", "Invalid character reference", 3},
      {"<a>&#xD800;</a>", "Invalid character reference", 3},
      {"<a>\x01</a>", "Invalid character", 3},
      {"<a b=\"\x1F\"/>", "Invalid character", 6},
      {"<a>&</a>", "Error parsing entity reference", 3},
      {"<a>]]></a>", "Error parsing PCDATA section", 3},
      {"<a b=\"<\"/>", "Error parsing element attribute", 6},
      {"<a><!-- x -- y --></a>", "Error parsing comment", 10},
      {"junk<a/>", "Character data outside the root element", 0},
      {"<a/>junk", "Character data outside the root element", 4},
      {"<a/><b/>", "More than one root element", 4},
      {"<a><b></a>", "Start-end tags mismatch", 6},
      {"<a>", "Start-end tags mismatch", 3},
      {" <?xml version=\"1.0\"?><a/>", "Error parsing document declaration/processing instruction", 1},
      {"<!-- only a comment -->", std::string(kNoDocumentElement), 23},
      {DeeplyNested(kMaxDepth + 1), "Elements nested deeper than 256 levels", 3 * kMaxDepth},
      {"<!DOCTYPE a [ > ]><a/>", "Error parsing document type declaration", 14},
      {"<!DOCTYPE a [ hello world ]><a/>", "Error parsing document type declaration", 14},
      {"<!DOCTYPE a [ <!ENTITY y 'z'> ] x><a/>", "Error parsing document type declaration", 32},
      {"<!DOCTYPE a hello world><a/>", "Error parsing document type declaration", 12},
      {"<!DOCTYPE a SYSTEM><a/>", "Error parsing document type declaration", 12},
      {"<!DOCTYPE a SYSTEM 'a.dtd' 'b.dtd'><a/>", "Error parsing document type declaration", 27},
      {"<!DOCTYPE a PUBLIC 'p'><a/>", "Error parsing document type declaration", 22},
      {"<!DOCTYPE a PUBLIC 'p{' 's'><a/>", "Error parsing document type declaration", 21},
      {"<!DOCTYPE a SYSTEM'a.dtd'><a/>", "Error parsing document type declaration", 12},
      {"<!DOCTYPE a [] [] ><a/>", "Error parsing document type declaration", 15},
  };
  for (const auto& c : cases) {
    const auto fault = FirstFault(c.text);
    ASSERT_TRUE(fault) << c.text;
    EXPECT_EQ(fault->message, c.message) << c.text;
    EXPECT_EQ(fault->offset, c.offset) << c.text;
  }
}

// What XML allows still reads, and comes back in the writer's forms with nothing else changed.
TEST(StrictReadingTest, ReadsWhatXmlAllows) {
  const std::pair<std::string, std::string> cases[] = {
      {"<?xml version='1.0' encoding='ISO-8859-1' standalone='yes'?><a b='caf\xE9'>\xE9\xFF</a>",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?><a b=\"caf\xE9\">\xE9\xFF</a>"},
      {"\xEF\xBB\xBF<a/>", "<a/>"},
      {"<!DOCTYPE a [<!ENTITY y \"]>\">]><a/>", "<!DOCTYPE a [<!ENTITY y \"]>\">]><a/>"},
      {"<!DOCTYPE a SYSTEM \"a.dtd\" [ <!ELEMENT a ANY> <!ATTLIST a b CDATA '>'> %pe; <!-- [ --> <?p ]?>\n"
       "\t<!NOTATION n SYSTEM \"n\"> ]><a/>",
       "<!DOCTYPE a SYSTEM \"a.dtd\" [ <!ELEMENT a ANY> <!ATTLIST a b CDATA '>'> %pe; <!-- [ --> <?p ]?>\n"
       "\t<!NOTATION n SYSTEM \"n\"> ]><a/>"},
      {"<!DOCTYPE a PUBLIC \"-//Org//DTD a 1.0//EN\" 'a.dtd'><a/>",
       "<!DOCTYPE a PUBLIC \"-//Org//DTD a 1.0//EN\" 'a.dtd'><a/>"},
      {"<!DOCTYPE a\n><a/>", "<!DOCTYPE a\n><a/>"},
      {"<a b='>' c=\"'\">]] ] > -</a>", "<a b=\">\" c=\"'\">]] ] &gt; -</a>"},
      {"<a>&#x9;&#10;&#x10000;&#xFFFD;&lt;&gt;&amp;&quot;&apos;</a>",
       "<a>\t\n\xF0\x90\x80\x80\xEF\xBF\xBD&lt;&gt;&amp;\"'</a>"},
      {"<a><!-- - x- --><![CDATA[]]]]><?p --?></a >", "<a><!-- - x- --><![CDATA[]]]]><?p --?></a>"},
      {"<a:b xmlns:a='u' a:c='1'><_.-x9/></a:b>", "<a:b xmlns:a=\"u\" a:c=\"1\"><_.-x9/></a:b>"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_FALSE(FirstFault(in)) << in;
    auto doc = Document::Parse(in);
    ASSERT_TRUE(doc) << doc.error() << " in " << in;
    EXPECT_EQ(doc->Write(), out) << in;
  }
}

// The limit is a depth that reads; one level more does not, and the text before it is what a reader
// that goes as far as it can is given.
TEST(StrictReadingTest, ReadsTheDeepestAllowedDocument) {
  const std::string deepest = DeeplyNested(kMaxDepth);
  auto doc = Document::Parse(deepest);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->Write(Profile::EndTags), deepest);
  EXPECT_EQ(FindAll(doc->Root(), "x").size(), kMaxDepth);

  pugi::xml_document partial;
  const auto fault = ReadStrict(partial, "<r><a/><b/><c x='1' x='2'/><d/></r>", pugi::parse_default);
  ASSERT_TRUE(fault);
  std::string names;
  for (const auto& n : partial.document_element().children()) names += n.name();
  EXPECT_EQ(names, "abc");
}

// Documents built here follow no read limit: writing and removing walk them without recursion.
TEST(DeepDocumentTest, BuiltDocumentsAreWrittenAndPrunedAtAnyDepth) {
  constexpr size_t kDepth = 100000;
  auto doc = Document::Create("x");
  Element e = doc.Root();
  for (size_t i = 1; i < kDepth; ++i) e = e.AppendChild("x");
  e.AppendChild("leaf");
  std::string want = DeeplyNested(kDepth);
  want.insert(3 * kDepth, "<leaf/>");
  EXPECT_EQ(doc.Write(), want);
  EXPECT_EQ(FindAll(doc.Root(), "x").size(), kDepth);
  EXPECT_EQ(RemoveAll(doc.Root(), "leaf"), 1u);
  EXPECT_EQ(doc.Write(Profile::EndTags), DeeplyNested(kDepth));
}

}  // namespace
}  // namespace quellis::xmldoc
