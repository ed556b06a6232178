#include "xmldoc/xmldoc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(ConfigCheckTest, FirstResultDecides) {
  const std::pair<std::string, bool> cases[] = {
      {"<check-config-results><result code=\"1\" level=\"error\">bad</result></check-config-results>", true},
      {"<check-config-results><result level=\"Success\"/></check-config-results>", true},
      {"<check-config-results><result/></check-config-results>", true},
      {"<check-config-results><result level=\"success\"/><result level=\"error\"/></check-config-results>",
       false},
      {"<check-config-results></check-config-results>", false},
      {"<other><result level=\"error\"/></other>", false},
      {"not xml", false},
      {"", false},
      // Line feeds and tabs inside the tags go before the text is read.
      {"<check-config-results>\n\t<result\n level=\"error\"\t/></check-config-results>", true},
      {"<check-config-results><result level=\"succ\n\t\tess\"/></check-config-results>", false},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(hasConfigError(text), error) << text;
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
