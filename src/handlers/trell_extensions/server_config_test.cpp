// The text work of the configuration resources that needs no directory: stored documents read as far
// as they are whole, the escaping of global configuration values, the collapse of filled-in
// references, the driver context and the provisioning request documents.
#include "handlers/trell_extensions/server_config.hpp"

#include <gtest/gtest.h>

#include "handlers/trell_extensions/driver_config.hpp"
#include "handlers/trell_extensions/gcv.hpp"
#include "handlers/trell_extensions/health.hpp"
#include "support/xml_faults.hpp"
#include "utils/base64.hpp"

namespace quellis::trell_extensions {
namespace {

// Every four characters give up to three bytes, and line breaks between groups are skipped.
// Padding ends the reading: in the last but one case the group behind "PA==" is ignored.
TEST(ConfigText, Base64IsReadAsFarAsItIsWhole) {
  struct Case {
    std::string text, bytes;
  } cases[] = {
      {"PGE+", "<a>"},          {"PGE+\r\nPGI+", "<a><b>"},
      {"PGE+PA==", "<a><"},     {"PGE+PGI=", "<a><b"},
      {"PGE+P!Ei", "<a>"},  // a fault keeps the groups before it
      {"PGE+PG", "<a>"},    // an unfinished group is dropped
      {"PGE+PA==PGI+", "<a><"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64Lenient(c.text), c.bytes) << c.text;
}

// After an escaped opening, the first ">" before the next real "<" is escaped, once per stretch.
// In the second case the stretch runs up to the closing tag, so the ">" behind a changes and the
// one behind c stays. In the last case two openings share the single ">" that follows them.
TEST(ConfigText, GCVEscapingClosesEscapedOpenings) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<v>&lt;x>y</v>", "<v>&lt;x&gt;y</v>"},
      {"<v>&lt;a>b&lt;c>d</v>", "<v>&lt;a&gt;b&lt;c>d</v>"},  // the second opening lies before the same "<"
      {"<v>&lt;a>b</v><w>&lt;c>d</w>", "<v>&lt;a&gt;b</v><w>&lt;c&gt;d</w>"},
      {"<v>&lt;x</v>", "<v>&lt;x</v>"},  // the ">" behind the next "<" is not touched
      {"<v>&lt;x>y", "<v>&lt;x>y"},      // nothing behind: nothing replaced
      {"<v>&lt;a &lt;b>c</v>", "<v>&lt;a &lt;b&gt;c</v>"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeGCVText(c.in), c.out) << c.in;
}

// A definition is collapsed because of its gcv-ref attribute; the one without it comes back
// unchanged, along with the declaration, the comment and the bytes of its text, whatever encoding
// is declared. When copies are nested, the outer one becomes the reference and the inner one
// disappears with its content.
TEST(ConfigText, CollapseTurnsCopiesBackIntoReferences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(<c><definition name="x" gcv-ref="x" gcv-driver-param-name="" type="string"><value>v</value></definition></c>)",
       R"(<c><gcv-ref name="x"/></c>)"},
      {R"(<c><a/><definition gcv-ref="x" gcv-driver-param-name="p"><value>v</value></definition><b/></c>)",
       R"(<c><a/><gcv-ref driver-param-name="p" name="x"/><b/></c>)"},
      {R"(<?xml version="1.0" encoding="ISO-8859-1"?><!--k--><c><definition name="y"><value>é</value></definition></c>)",
       R"(<?xml version="1.0" encoding="ISO-8859-1"?><!--k--><c><definition name="y"><value>é</value></definition></c>)"},
      {R"(<c><definition gcv-ref="o"><definition gcv-ref="i"/></definition></c>)",
       R"(<c><gcv-ref name="o"/></c>)"},
  };
  for (const auto& c : cases) {
    auto out = fixupGcvReferences(c.in);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, c.out);
  }
  EXPECT_FALSE(fixupGcvReferences("<c><a></c>"));
  // Two root elements are refused as well, though each is well formed by itself.
  EXPECT_FALSE(fixupGcvReferences("<c/><d/>"));
}

// The configuration documents' reader refuses what is not one well-formed document, naming the fault and
// its offset, instead of storing it changed (text outside the root dropped, "&y;" turned into
// "&amp;y;").
TEST(ConfigText, DocumentsThatAreNotWellFormedAreRefused) {
  const std::string document = R"(<c><definition name="x"><value>v@FAULT@</value></definition></c>)";
  // The document has to read without a fault first; otherwise the refusals below could come from
  // the document and prove nothing about the faults.
  ASSERT_TRUE(fixupGcvReferences(testsupport::Unspoiled(document)));
  for (const auto& fault : testsupport::XmlFaults()) {
    auto out = fixupGcvReferences(testsupport::Spoil(document, fault));
    // Reading the value in the message is valid here, since the message is built when the
    // assertion fails, that is, when there is a value.
    ASSERT_FALSE(out) << fault.name << " gave " << *out;
    EXPECT_NE(out.error().find(" at offset "), std::string::npos) << fault.name << ": " << out.error();
  }
  auto junk = fixupGcvReferences("junk<a/>");
  ASSERT_FALSE(junk);
  // Offsets count from 0, and the stray text starts at the first byte.
  EXPECT_EQ(junk.error(), "Character data outside the root element at offset 0");
}

// The text behind the closing parenthesis is the context proper, and what stands before
// useMutualAuth inside it becomes the loader parameters. Key and keystore may be quoted or bare,
// also with a blank behind the equals sign. Without a closing parenthesis the whole text stays the
// context.
TEST(ConfigText, DriverContextSplits) {
  struct Case {
    std::string context;
    DriverContext want;
  } cases[] = {
      {"REMOTE(a=1 b=2 useMutualAuth=true key='k1' keystore='/k/s')ctx",
       {"ctx", "a=1 b=2", true, "k1", "/k/s"}},
      {"x)y", {")y", "", false, "", ""}},
      {"plain", {"plain", "", false, "", ""}},
      {"REMOTE(useMutualAuth=true key= k1 keystore=/k/s)c", {"c", "", true, "k1", "/k/s"}},
      {"REMOTE(h=1 useMutualAuth=false keystore='/s')", {"", "h=1", true, "", "/s"}},
      {"REMOTE(h=1 port=8090)ctx", {"ctx", "h=1 port=8090", false, "", ""}},
      {"REMOTE(h=1", {"REMOTE(h=1", "", false, "", ""}},
  };
  for (const auto& c : cases) {
    const DriverContext got = SplitDriverContext(c.context);
    EXPECT_EQ(got.authContext, c.want.authContext) << c.context;
    EXPECT_EQ(got.remoteLoaderParams, c.want.remoteLoaderParams) << c.context;
    EXPECT_EQ(got.useMutualAuth, c.want.useMutualAuth) << c.context;
    EXPECT_EQ(got.keyAlias, c.want.keyAlias) << c.context;
    EXPECT_EQ(got.keystoreFile, c.want.keystoreFile) << c.context;
  }
}

TEST(ConfigText, OnlyTabsLineFeedsAndPrintableBytesStay) {
  // The length 13 is given because a plain literal would end at the first zero byte. Seven bytes
  // go (two carriage returns, two zeros, 0x7f and the two bytes of the accented letter) and six
  // stay.
  EXPECT_EQ(PrintableText(std::string("a\r\r\0\0b\tc\nd\x7f\xc3\xa9", 13)), "ab\tc\nd");
}

// The first list holds the required names, the second the others, both in document order. Field
// names match in any letter case, so "a" finds "A". A later field with required="true" does not
// make b required, c's control has no such attribute, d has no field, and the item without a name
// is left out.
TEST(ConfigText, ProvisioningParameters) {
  const std::string doc =
      R"(<r><data-item name="a"/><data-item name="b"/><data-item/><data-item name="c"/><data-item name="d"/>)"
      R"(<form><content><field name="A"><control required="TRUE"/></field><field name="b"/>)"
      R"(<field name="b"><control required="false"/></field><field name="b"><control required="true"/></field>)"
      R"(<field name="c"><control/></field></content></form></r>)";
  auto parameters = queryParameters(doc);
  ASSERT_TRUE(parameters) << parameters.error();
  EXPECT_EQ(parameters->first, std::vector<std::string>({"a"}));
  EXPECT_EQ(parameters->second, std::vector<std::string>({"b", "c", "d"}));
  EXPECT_EQ(isPRParameterRequired("a", doc), true);
  // A document that does not read is its fault, never a request without parameters.
  EXPECT_FALSE(isPRParameterRequired("a", "<r><form>"));
  auto broken = queryParameters("<r><data-item name=\"a\"/>");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find(" at offset "), std::string::npos);
  // An empty text is a valid document without parameters, unlike the truncated one above.
  auto empty = queryParameters("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty() && empty->second.empty());
}

TEST(ConfigText, ApplicationAddress) {
  auto shim = [](const std::string& options, bool underConfig = true) {
    const std::string body = "<driver-options>" + options + "</driver-options>";
    // The leading "xx" stands for bytes before the first "<", which have to be skipped for the
    // document to read.
    return utils::Base64Encode("xx<driver-config-doc>" +
                               (underConfig ? "<driver-config>" + body + "</driver-config>" : body) +
                               "</driver-config-doc>");
  };
  auto def = [](const std::string& name, const std::string& value) {
    return "<definition name=\"" + name + "\"><value>" + value + "</value></definition>";
  };
  struct Case {
    std::string text, url;
  } cases[] = {
      {shim(def("Host", "h") + def("Port", "8180") + def("ApplicationContext", "ctx")), "http://h:8180/ctx"},
      {shim(def("Host", "https://h") + def("Port", "8443")), "https://h:8443"},
      {shim(def("Host", "h")), "http://h"},
      {shim(def("Host", "h") + def("Port", "1"), false), "http://h:1"},
      {shim("<group>" + def("Host", "deep") + "</group>" + def("ApplicationContext", "c")), "http://deep/c"},
      {shim(def("host", "h") + def("Port", "1")), ""},
      {shim(def("Port", "1")), ""},
      {utils::Base64Encode("no markup"), ""},
  };
  // An error would not compare equal to the empty string, so these cases also show that a missing
  // address is a success.
  for (const auto& c : cases) EXPECT_EQ(PravaneURL(c.text), c.url) << c.text;
  // A configuration that does not read is its fault, never an application without an address.
  EXPECT_FALSE(PravaneURL(utils::Base64Encode("<a><b></a>")));
  // XML does not predefine the entity nbsp, so this document fails to read although its Host is
  // there.
  EXPECT_FALSE(PravaneURL(shim(def("Host", "h&nbsp;"))));
}

}  // namespace
}  // namespace quellis::trell_extensions
