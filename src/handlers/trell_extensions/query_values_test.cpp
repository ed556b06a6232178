// The query document, the masking of suppressed answers and the command dispatcher, without a server.
#include "handlers/trell_extensions/query_values.hpp"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "handlers/trell_extensions/commands.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "support/xml_faults.hpp"

namespace quellis::trell_extensions {
namespace {

TEST(QueryDocumentTest, EscapedTextsReadBackUnchanged) {
  EXPECT_EQ(
      QueryDocument("C", "id", "a"),
      R"(<skarn dtdversion="2.0"><input><query class-name="C" scope="entry"><association>id</association>)"
      R"(<read-attr attr-name="a"></read-attr></query></input></skarn>)");
  const std::string className = "C'\"x";
  // The association mixes markup characters with a tab and a CR LF pair. A reader that follows the
  // XML rules would turn a raw CR LF into a single LF, so the text survives only if both are
  // written as references.
  const std::string association = "a&b<c>\td\r\n";
  const std::string attr = "say \"hi\" & <go>";
  const std::string doc = QueryDocument(className, association, attr);
  // This needs its own check: the reader below is told not to convert white space, so a raw tab or
  // line end would come back unchanged and the comparisons would still pass.
  EXPECT_EQ(doc.find_first_of("\t\r\n"), std::string::npos) << doc;
  pugi::xml_document parsed;
  // With line-end and attribute white-space conversion off, what comes back is the document's text
  // with its references resolved and nothing else altered.
  ASSERT_TRUE(
      parsed.load_string(doc.c_str(), pugi::parse_default & ~pugi::parse_eol & ~pugi::parse_wconv_attribute))
      << doc;
  auto query = parsed.child("skarn").child("input").child("query");
  EXPECT_EQ(std::string(query.attribute("class-name").value()), className);
  EXPECT_EQ(std::string(query.attribute("scope").value()), "entry");
  EXPECT_EQ(std::string(query.child("association").text().get()), association);
  EXPECT_EQ(std::string(query.child("read-attr").attribute("attr-name").value()), attr);
}

TEST(MaskingTest, SuppressedAnswers) {
  const std::string name = "Feldane:Login Secret";
  const std::string two =
      R"(<nds><output><instance><attr attr-name="Feldane:Login Secret"><value>s1</value><value>s2</value>)"
      R"(</attr></instance></output></nds>)";
  // `want` alone cannot tell a masked document from a withheld one, so `failedClosed` is checked
  // beside it. A value with child elements, such as s<b>1</b>, becomes one plain text. The
  // attribute name must match in full: with "Feldane:Login Secrets" there is nothing to mask, and
  // the whole answer is withheld.
  struct Case {
    std::string label;
    std::string answer;
    std::string want;
    bool failedClosed;
  } cases[] = {
      {"both values masked, no indentation", two,
       R"(<nds><output><instance><attr attr-name="Feldane:Login Secret"><value>Suppressed</value>)"
       R"(<value>Suppressed</value></attr></instance></output></nds>)",
       false},
      {"text before the document dropped",
       "xx<output><instance><attr attr-name=\"Feldane:Login Secret\">"
       "<value>s<b>1</b></value></attr></instance></output>",
       R"(<output><instance><attr attr-name="Feldane:Login Secret"><value>Suppressed</value></attr></instance></output>)",
       false},
      {"output at any depth and other attributes kept",
       R"(<a><b><output><instance><attr attr-name="x"><value>v</value></attr>)"
       R"(<attr attr-name="Feldane:Login Secret"><value>s</value></attr></instance></output></b></a>)",
       R"(<a><b><output><instance><attr attr-name="x"><value>v</value></attr>)"
       R"(<attr attr-name="Feldane:Login Secret"><value>Suppressed</value></attr></instance></output></b></a>)",
       false},
      {"an empty answer stays empty", "", "", false},
      {"no document", "s1 s2", "Suppressed", true},
      {"a document without the structure",
       R"(<nds><output><attr attr-name="Feldane:Login Secret"><value>s1</value></attr></output></nds>)",
       "Suppressed", true},
      {"the name in another letter case",
       R"(<nds><output><instance><attr attr-name="feldane:LOGIN secret"><value>s1</value></attr></instance></output></nds>)",
       R"(<nds><output><instance><attr attr-name="feldane:LOGIN secret"><value>Suppressed</value></attr></instance></output></nds>)",
       false},
      {"another attribute's values only",
       R"(<nds><output><instance><attr attr-name="Feldane:Login Secrets"><value>s1</value></attr></instance></output></nds>)",
       "Suppressed", true},
      {"a document that breaks before any match",
       R"(<nds><output><instance><attr attr-name="Feldane:Login Secret"></nds><value>s1</value>)",
       "Suppressed", true},
      // Masked as far as it read and written back closed, it would read as the whole answer.
      {"a document that breaks after a match",
       R"(<nds><output><instance><attr attr-name="Feldane:Login Secret"><value>s1</value><value>s2)",
       "Suppressed", true},
  };
  for (const auto& c : cases) {
    // Starts as false, so the rows that expect true show that the call itself set it.
    bool failed = false;
    EXPECT_EQ(MaskSuppressedValues(name, c.answer, &failed), c.want) << c.label;
    EXPECT_EQ(failed, c.failedClosed) << c.label;
  }
}

// An answer that does not read whole is withheld, wherever its fault stands: neither what the reader
// would have rewritten nor a part that reads as the whole reaches the client.
TEST(MaskingTest, AnswersThatAreNotWellFormedAreWithheld) {
  const std::string name = "Feldane:Login Secret";
  // The marker stands in the second value, after a first one that is complete. A masker that kept
  // what it had read up to the fault would return the first value masked and look successful.
  const std::string document =
      R"(<nds><output><instance><attr attr-name="Feldane:Login Secret"><value>s1</value></attr>)"
      R"(<attr attr-name="Feldane:Login Secret"><value>s2@FAULT@</value></attr></instance></output></nds>)";
  const std::string masked =
      R"(<nds><output><instance><attr attr-name="Feldane:Login Secret"><value>Suppressed</value></attr>)"
      R"(<attr attr-name="Feldane:Login Secret"><value>Suppressed</value></attr></instance></output></nds>)";
  // The document without a fault has to be masked normally, which ties the refusals below to the
  // faults. Passing nullptr shows that the flag is optional.
  EXPECT_EQ(MaskSuppressedValues(name, testsupport::Unspoiled(document), nullptr), masked);
  for (const auto& fault : testsupport::XmlFaults()) {
    // Text in front of the first "<" is dropped before reading, so the rest reads.
    const bool textInFront = !fault.before.empty() && fault.before.find('<') == std::string::npos &&
                             fault.inside.empty() && fault.after.empty();
    bool failed = false;
    // A fault that is only plain text in front of the document is the one kind that still gives
    // the masked answer. With markup in front, or with anything inside or after, the answer must
    // be withheld.
    EXPECT_EQ(MaskSuppressedValues(name, testsupport::Spoil(document, fault), &failed),
              textInFront ? masked : "Suppressed")
        << fault.name;
    EXPECT_EQ(failed, !textInFront) << fault.name;
  }
}

TEST(MaskingTest, OnlySuppressedAttributesAreMasked) {
  // The leading xx shows that the text was not touched: masking would have dropped it, found no
  // value in <nds/> and answered "Suppressed".
  EXPECT_EQ(CheckContentSuppressed("no-such-tree", "Given Name", "xx<nds/>"), "xx<nds/>");
  // Under the same tree key this name is suppressed, and text without any "<" is withheld whole.
  EXPECT_EQ(CheckContentSuppressed("no-such-tree", "Feldane:Login Secret", "xx"), "Suppressed");
  // The client chooses the name's spelling; the engine may answer under another one.
  EXPECT_EQ(
      CheckContentSuppressed(
          "no-such-tree", "FELDANE:login SECRET",
          R"(<nds><output><instance><attr attr-name="Feldane:Login Secret"><value>s1</value></attr>)"
          R"(</instance></output></nds>)"),
      R"(<nds><output><instance><attr attr-name="Feldane:Login Secret"><value>Suppressed</value></attr>)"
      R"(</instance></output></nds>)");
}

TEST(CommandDispatcherTest, APathWithATrailingSlashIsRefusedBeforeAnything) {
  auto handler = CommandEventHandler();
  // The second target has one letter more than the command's name. Both have to miss the route, so
  // the ending is matched exactly and neither a trailing slash nor a longer last segment is
  // tolerated.
  for (const char* target : {"/TrellAPI/v1/t/driver/o=system/cn=Drv/submitEvent/",
                             "/TrellAPI/v1/t/driver/o=system/cn=Drv/submitEvents"}) {
    http::Request request;
    request.SetMethod("POST");
    ASSERT_TRUE(request.SetTarget(target));
    http::Response response;
    // The handler is called directly with a request that carries no session, so the 400 with an
    // empty body has to come from the route match alone.
    handler(request, response);
    EXPECT_EQ(response.Status(), 400) << target;
    EXPECT_EQ(response.Body(), "") << target;
  }
}

TEST(CommandDispatcherTest, CommandDocumentsLoseLineFeedsAndTabsOnly) {
  // Carriage returns stay. In a, CR, LF, tab, b the LF and the tab go, which leaves a, CR, b; the
  // tab inside <x> goes as well, so that element ends up empty.
  EXPECT_EQ(RemoveLineFeedsAndTabs("a\r\n\tb\n\n<x>\t</x>\r"), "a\rb<x></x>\r");
}

}  // namespace
}  // namespace quellis::trell_extensions
