// The driver filter document as the object inspector reads and writes it.
#include "handlers/trell_extensions/object_inspector.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/xml_faults.hpp"

namespace quellis::trell_extensions {
namespace {

std::vector<std::string> ClassNames(const Filter& f) {
  std::vector<std::string> out;
  for (const auto& c : f.classes) out.push_back(c.className);
  return out;
}

// A filter reads whole or not at all: a text that breaks off or turns malformed is a fault, never the
// classes before it. Line feeds and tabs go from texts and values after reading, so markup that they
// separate reads as written.
TEST(DriverFilterTest, AFilterReadsWholeOrIsAFault) {
  const std::string a = R"(<filter-class class-name="A"><filter-attr attr-name="x"/></filter-class>)";
  const std::string b = R"(<filter-class class-name="B"/>)";
  const std::optional<std::vector<std::string>> kFault;
  struct Case {
    std::string name, text;
    bool isFilter;
    std::optional<std::vector<std::string>> classes;  // none: the text does not read
  } cases[] = {
      {"empty", "", false, std::vector<std::string>{}},
      {"another root", R"(<other><filter-class class-name="A"/></other>)", false, std::vector<std::string>{}},
      {"complete", "<filter>" + a + b + "</filter>", true, std::vector<std::string>{"A", "B"}},
      {"a line feed between two hyphens of a comment",
       "<filter>" + a + "<!-- publish -\n- subscribe -->" + b + "</filter>", true,
       std::vector<std::string>{"A", "B"}},
      {"a tab that separates a name", "<filter><filter-class\tclass-name=\"A\"></filter-class></filter>",
       true, std::vector<std::string>{"A"}},
      {"line feeds and tabs in a value",
       "<filter>\n\t<filter-class class-name=\"\tA\n\">\n\tx</filter-class>\n</filter>", true,
       std::vector<std::string>{"A"}},
      {"cut inside the second class", "<filter>" + a + R"(<filter-class class-name="B"><filter-attr)", false,
       kFault},
      {"cut after a complete class", "<filter>" + a, false, kFault},
      {"malformed second class", "<filter>" + a + R"(<filter-class class-name="B" x=>)", false, kFault},
      {"a double hyphen in a comment", "<filter>" + a + "<!-- ---------- -->" + b + "</filter>", false,
       kFault},
      {"an entity that XML does not define", "<filter>" + a + "&nbsp;" + b + "</filter>", false, kFault},
  };
  for (const auto& c : cases) {
    const auto f = ReadDriverFilter(c.text);
    ASSERT_EQ(f.has_value(), c.classes.has_value()) << c.name;
    if (!f) {
      EXPECT_NE(f.error().find(" at offset "), std::string::npos) << c.name;
      continue;
    }
    EXPECT_EQ(f->isFilter, c.isFilter) << c.name;
    EXPECT_EQ(ClassNames(*f), *c.classes) << c.name;
  }
  const auto values =
      ReadDriverFilter("<filter><filter-class class-name=\"\tA\n\">\n\tx</filter-class></filter>");
  ASSERT_TRUE(values);
  EXPECT_EQ(values->classes.at(0).text, "x");
}

// Wherever a fault stands, the filter is refused.
TEST(DriverFilterTest, EveryFaultIsReported) {
  const std::string document =
      R"(<filter><filter-class class-name="A"/><filter-class class-name="B">@FAULT@</filter-class></filter>)";
  const auto whole = ReadDriverFilter(testsupport::Unspoiled(document));
  ASSERT_TRUE(whole);
  EXPECT_EQ(ClassNames(*whole), (std::vector<std::string>{"A", "B"}));
  for (const auto& fault : testsupport::XmlFaults()) {
    EXPECT_FALSE(ReadDriverFilter(testsupport::Spoil(document, fault))) << fault.name;
  }
}

// The filter is read byte for byte like every other document: a class name in a filter declared
// ISO-8859-1 keeps its byte, so it still matches the schema's name.
TEST(DriverFilterTest, ADeclaredEncodingIsNotConverted) {
  const auto f = ReadDriverFilter(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><filter><filter-class "
      "class-name=\"Caf\xE9\"/></filter>");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(ClassNames(*f), std::vector<std::string>{"Caf\xE9"});
}

TEST(DriverFilterTest, WrittenWithEveryKnownAttributeInOrderAndEscaped) {
  const auto f = ReadDriverFilter(
      R"(<filter>root text<filter-class subscriber="sync" class-name="A&amp;B" extra="x">c&lt;d)"
      R"(<filter-attr hidden="h" attr-name="a&quot;b" unknown="u">t</filter-attr><other/>)"
      R"(</filter-class></filter>)");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(WriteDriverFilter(*f),
            R"(<filter><filter-class class-name="A&amp;B" publisher="" publisher-create-homedir="")"
            R"( publisher-track-template-member="" subscriber="sync">c&lt;d)"
            R"(<filter-attr attr-name="a&quot;b" publisher="" subscriber="" merge-authority="")"
            R"( publisher-optimize-modify="" hidden="h">t</filter-attr></filter-class></filter>)");
  EXPECT_EQ(WriteDriverFilter(Filter{}), "<filter></filter>");
}

}  // namespace
}  // namespace quellis::trell_extensions
