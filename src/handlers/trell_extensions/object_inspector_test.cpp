// The driver filter document as the object inspector reads and writes it.
#include "handlers/trell_extensions/object_inspector.hpp"

#include <gtest/gtest.h>

#include "support/xml_faults.hpp"

namespace quellis::trell_extensions {
namespace {

std::vector<std::string> ClassNames(const Filter& f) {
  std::vector<std::string> out;
  for (const auto& c : f.classes) out.push_back(c.className);
  return out;
}

TEST(DriverFilterTest, BrokenTextsKeepTheClassesCompletedBeforeTheFault) {
  const std::string a = R"(<filter-class class-name="A"><filter-attr attr-name="x"/></filter-class>)";
  struct Case {
    std::string name, text;
    bool isFilter;
    std::vector<std::string> classes;
  } cases[] = {
      {"empty", "", false, {}},
      {"another root", R"(<other><filter-class class-name="A"/></other>)", false, {}},
      {"complete",
       "<filter>" + a + R"(<filter-class class-name="B"></filter-class></filter>)",
       true,
       {"A", "B"}},
      {"cut inside the second class",
       "<filter>" + a + R"(<filter-class class-name="B"><filter-attr)",
       true,
       {"A"}},
      {"cut inside the second class's attribute",
       "<filter>" + a + R"(<filter-class class-name="B"><filter-attr attr-name="y">text)",
       true,
       {"A"}},
      {"malformed second class", "<filter>" + a + R"(<filter-class class-name="B" x=>)", true, {"A"}},
      {"cut after a complete class", "<filter>" + a, true, {"A"}},
      {"cut inside the next start tag", "<filter>" + a + "<filter-cl", true, {"A"}},
      {"cut after a self-closed class", R"(<filter><filter-class class-name="A"/>)", true, {"A"}},
      {"cut inside a quoted value", R"(<filter><filter-class class-name="A>B)", true, {}},
      {"wrong end tag inside the class",
       R"(<filter><filter-class class-name="A"><filter-attr attr-name="x"></filter-class>)",
       true,
       {}},
      {"a tab that separated a name",
       "<filter><filter-class\tclass-name=\"A\"></filter-class></filter>",
       true,
       {}},
      {"line feeds and tabs",
       "<filter>\n\t<filter-class class-name=\"A\">\n\tx</filter-class>\n</filter>",
       true,
       {"A"}},
  };
  for (const auto& c : cases) {
    const Filter f = ReadDriverFilter(c.text);
    EXPECT_EQ(f.isFilter, c.isFilter) << c.name;
    EXPECT_EQ(ClassNames(f), c.classes) << c.name;
  }
}

// A fault inside the last class ends the reading there, so that class is dropped; a fault in front of the
// root leaves no filter, one after its end leaves it whole.
TEST(DriverFilterTest, EveryFaultEndsTheReadingWhereItStands) {
  const std::string document =
      R"(<filter><filter-class class-name="A"/><filter-class class-name="B">@FAULT@</filter-class></filter>)";
  EXPECT_EQ(ClassNames(ReadDriverFilter(testsupport::Unspoiled(document))),
            (std::vector<std::string>{"A", "B"}));
  for (const auto& fault : testsupport::XmlFaults()) {
    const Filter f = ReadDriverFilter(testsupport::Spoil(document, fault));
    if (!fault.inside.empty()) {
      EXPECT_EQ(ClassNames(f), std::vector<std::string>{"A"}) << fault.name;
    } else if (!fault.before.empty()) {
      EXPECT_FALSE(f.isFilter) << fault.name;
    } else {
      EXPECT_EQ(ClassNames(f), (std::vector<std::string>{"A", "B"})) << fault.name;
    }
  }
}

// The filter is read byte for byte like every other document: a class name in a filter declared
// ISO-8859-1 keeps its byte, so it still matches the schema's name.
TEST(DriverFilterTest, ADeclaredEncodingIsNotConverted) {
  const Filter f = ReadDriverFilter(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><filter><filter-class "
      "class-name=\"Caf\xE9\"/></filter>");
  EXPECT_EQ(ClassNames(f), std::vector<std::string>{"Caf\xE9"});
}

TEST(DriverFilterTest, WrittenWithEveryKnownAttributeInOrderAndEscaped) {
  const Filter f = ReadDriverFilter(
      R"(<filter>root text<filter-class subscriber="sync" class-name="A&amp;B" extra="x">c&lt;d)"
      R"(<filter-attr hidden="h" attr-name="a&quot;b" unknown="u">t</filter-attr><other/>)"
      R"(</filter-class></filter>)");
  EXPECT_EQ(WriteDriverFilter(f),
            R"(<filter><filter-class class-name="A&amp;B" publisher="" publisher-create-homedir="")"
            R"( publisher-track-template-member="" subscriber="sync">c&lt;d)"
            R"(<filter-attr attr-name="a&quot;b" publisher="" subscriber="" merge-authority="")"
            R"( publisher-optimize-modify="" hidden="h">t</filter-attr></filter-class></filter>)");
  EXPECT_EQ(WriteDriverFilter(Filter{}), "<filter></filter>");
}

}  // namespace
}  // namespace quellis::trell_extensions
