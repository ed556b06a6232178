// The entitlement records' JSON forms and the readers of entitlement definitions, without a directory.
#include <gtest/gtest.h>

#include "handlers/entitlement/entitlements.hpp"
#include "handlers/entitlement/lists_internal.hpp"
#include "json/decode.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::entitlement {
namespace {

// WriteJson is picked by the record's type, and the text comes back as written, so comparisons
// cover key order and omitted keys as well as values.
template <class T>
std::string Json(const T& record) {
  json::Writer w;
  WriteJson(w, record);
  return w.Take();
}

// Decodes `text` into a fresh record with strict keys.
template <class T>
std::expected<T, std::string> Decode(const std::string& text) {
  T record;
  auto parsed = json::Parse(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  // The fields refer to members of `record`, so decoding fills it in place. On failure only the
  // message is returned, and a record that may be partly filled is dropped.
  if (auto ok = frame::DecodeValue(*parsed, Fields(record), frame::Keys::Strict); !ok) {
    return std::unexpected(ok.error().message);
  }
  return record;
}

// Gives each member listed a non-empty value or a true flag, so no omission rule hides its key.
// The GUID is built with an explicit length of 3 because it holds a zero byte, where a plain
// literal would end. The tree and the mappings are listed out of their output order, so the
// expected text shows that the order comes from the writer and the containers, not from this
// initializer.
SPEntitlement Full() {
  SPEntitlement r{
      .entitlementDN = "cn=E,cn=D",
      .name = "n",
      .value = "v",
      .uniqueID = "ED",
      .type = "UserAgentQuery",
      .multi = "true",
      .packedValues = "PP",
      .description = "d",
      .isCached = true,
      .driverGUID = std::string("\xff\x00g", 3),
      .queryApp = "<q/>",
      .driverDN = "cn=D",
      .pMappings = {{"Value", {"", "src-dn"}}, {"DisplayName", {"cn", "attr"}}},
      .interpretiveVariables = nlohmann::json{{"Child", {{{"Data", "t"}}, {{"Inst", "i"}, {"Target", "p"}}}},
                                              {"Tag", "iv"},
                                              {"Space", ""},
                                              {"Attr", {{{"Space", "x"}, {"Key", "k"}, {"Value", "1"}}}}},
      .isDriverRunning = true,
      .conflictResolution = "union",
      .parameterFormat = "f",
      .cachedExternalQuery = "<items/>",
      .groupEntitlements = {{"gn", "gv", "gd"}},
      .queryResponses = {{"qn", "qd", "qu"}}};
  return r;
}

// Every key in its declared place; strings, flags, maps and lists left out when empty, except
// "groupEntitlements" (null); a GUID's bytes that are not UTF-8 as U+FFFD; the tree in its own key order.
TEST(RecordsTest, EntitlementKeysInOrderWithTheirOmissionRules) {
  // Of all the keys, the default record keeps just the one written as null, so a new member that
  // is written while empty would break this line.
  EXPECT_EQ(Json(SPEntitlement{}), R"({"groupEntitlements":null})");
  EXPECT_EQ(
      Json(Full()),
      R"({"entitlementDN":"cn=E,cn=D","name":"n","value":"v","uniqueID":"ED","type":"UserAgentQuery",)"
      R"("multi":"true","packedValues":"PP","description":"d","isCached":true,"driverGUID":"\ufffd\u0000g",)"
      R"("queryApp":"\u003cq/\u003e","driverDN":"cn=D","pMappings":{"DisplayName":{"AttributeValue":"cn",)"
      R"("AttributeType":"attr"},"Value":{"AttributeValue":"","AttributeType":"src-dn"}},)"
      R"("interpretiveVariables":{"Space":"","Tag":"iv","Attr":[{"Space":"x","Key":"k","Value":"1"}],)"
      R"("Child":[{"Data":"t"},{"Target":"p","Inst":"i"}]},"isDriverRunning":true,)"
      R"("conflictResolution":"union","parameterFormat":"f","cachedExternalQuery":"\u003citems/\u003e",)"
      R"("groupEntitlements":[{"name":"gn","value":"gv","description":"gd"}],)"
      R"("queryResponses":[{"name":"qn","description":"qd","uniqueID":"qu"}]})");
  // An element without attributes or children, present though empty.
  SPEntitlement bare;
  // The optional holds a tree here, so its key is written, and "Attr" and "Child" appear as null
  // instead of being left out. In the default record above the optional is empty and the whole key
  // is missing.
  bare.interpretiveVariables =
      nlohmann::json{{"Space", ""}, {"Tag", "iv"}, {"Attr", nullptr}, {"Child", nullptr}};
  EXPECT_EQ(
      Json(bare),
      R"({"interpretiveVariables":{"Space":"","Tag":"iv","Attr":null,"Child":null},"groupEntitlements":null})");
}

TEST(RecordsTest, PageAndDriverRecords) {
  // The two page lists vanish when empty, but "driverEntitlements" stays, with its three strings
  // written even though they are empty. An entitlement's own empty strings are left out, so the
  // two kinds of record follow different rules.
  EXPECT_EQ(Json(EntitlementsPageData{}),
            R"({"driverEntitlements":{"driverDN":"","value":"","description":""}})");
  EntitlementsPageData page;
  page.driversList = {{"cn=D", "AD", 2}};
  // The applied entry holds one default entitlement, which shows that a nested record keeps its
  // own omission rules: it shrinks to the null group list.
  page.appliedEntitlements = {{"cn=D", "D.S", "x", {SPEntitlement{}}}};
  EXPECT_EQ(Json(page), R"({"driversList":[{"driverDN":"cn=D","driverDescription":"AD","state":2}],)"
                        R"("appliedEntitlements":[{"driverDN":"cn=D","value":"D.S","description":"x",)"
                        R"("entitlementsList":[{"groupEntitlements":null}]}],)"
                        R"("driverEntitlements":{"driverDN":"","value":"","description":""}})");
}

// What the writers produce reads back to the same record, with strict keys; the tree's shape is checked
// down to its leaves.
TEST(RecordsTest, DecodersReadWhatTheWritersWrite) {
  // Takes the fullest and the emptiest record, so both written and omitted keys make the round
  // trip. Records are compared through their JSON text, so a member that the writer leaves out
  // would not be noticed here.
  for (const auto& record : {Full(), SPEntitlement{}}) {
    auto back = Decode<SPEntitlement>(Json(record));
    ASSERT_TRUE(back) << back.error();
    // The GUID's broken byte comes back as U+FFFD, as it was written.
    SPEntitlement want = record;
    // The bytes FF 00 67 become EF BF BD 00 67: U+FFFD takes three bytes in UTF-8, so the length
    // grows from 3 to 5, and the zero byte survives in the middle.
    if (!want.driverGUID.empty()) want.driverGUID = std::string("\xEF\xBF\xBD\x00g", 5);
    EXPECT_EQ(Json(*back), Json(want));
  }
  EntitlementsPageData page;
  page.driversList = {{"cn=D", "AD", 3}};
  page.appliedEntitlements = {{"cn=D", "D.S", "x", {Full()}}};
  page.driverEntitlements = {"cn=D", "", "", {SPEntitlement{}}};
  auto back = Decode<EntitlementsPageData>(Json(page));
  ASSERT_TRUE(back) << back.error();
  // The broken GUID byte was written as \ufffd and reads back as the character itself.
  std::string want = Json(page);
  // The escape is six characters long, which is the count replaced. One replacement is enough
  // because the page holds a single Full() record, and the other entitlement has no GUID. After
  // decoding, the character is valid UTF-8 and is written as itself, no longer as an escape.
  want.replace(want.find("\\ufffd"), 6, "\xEF\xBF\xBD");
  EXPECT_EQ(Json(*back), want);

  // Each text has one defect, placed inside an entitlement within the page, so the refusal has to
  // travel up from the nested decoder. Strictness thus covers mapping tokens, tree elements, text
  // nodes and attributes too, not just the top-level keys.
  const std::pair<std::string, std::string> refused[] = {
      {"unknown key of an entitlement", R"({"appliedEntitlements":[{"entitlementsList":[{"other":1}]}]})"},
      {"unknown key of a token",
       R"({"driverEntitlements":{"entitlementsList":[{"pMappings":{"V":{"x":""}}}]}})"},
      {"token not an object",
       R"({"driverEntitlements":{"entitlementsList":[{"pMappings":{"V":"src-dn"}}]}})"},
      {"unknown key of an element", R"({"driverEntitlements":{"entitlementsList":[{"interpretiveVariables":)"
                                    R"({"Tag":"iv","Child":[{"Tag":"x","Name":"y"}]}}]}})"},
      {"unknown key of text", R"({"driverEntitlements":{"entitlementsList":[{"interpretiveVariables":)"
                              R"({"Tag":"iv","Child":[{"Data":"t","Inst":"y"}]}}]}})"},
      {"attribute not an object", R"({"driverEntitlements":{"entitlementsList":[{"interpretiveVariables":)"
                                  R"({"Tag":"iv","Attr":["k"]}}]}})"},
      {"tree not an object",
       R"({"driverEntitlements":{"entitlementsList":[{"interpretiveVariables":"x"}]}})"},
      {"flag as text", R"({"driverEntitlements":{"entitlementsList":[{"isCached":"true"}]}})"},
  };
  for (const auto& [name, text] : refused) EXPECT_FALSE(Decode<EntitlementsPageData>(text)) << name;
  // Null leaves the tree absent.
  auto nulled = Decode<SPEntitlement>(R"({"interpretiveVariables":null,"groupEntitlements":null})");
  // Null is accepted for the tree, while the text "x" in the table above is refused, so absence
  // and a wrong type stay apart.
  ASSERT_TRUE(nulled) << nulled.error();
  EXPECT_FALSE(nulled->interpretiveVariables);
}

// Just the first component counts. "a,cn=b" gives nothing because "a" has no "=", and the later cn
// is not searched. "cn=Drv" shows that no comma is needed to end the value, and "cn=,o=org" that
// an empty value is a valid outcome.
TEST(ListReadersTest, NamingValueOfADN) {
  const std::pair<std::string, std::string> cases[] = {
      {"cn=AD,cn=Drivers,o=org", "AD"},
      {"cn=Active Directory,o=org", "Active Directory"},
      {"cn=Drv", "Drv"},
      {"Drv", ""},
      {"a,cn=b", ""},
      {"", ""},
      {"cn=,o=org", ""},
  };
  for (const auto& [dn, want] : cases) EXPECT_EQ(NamingValue(dn), want) << dn;
}

// The value kinds of a definition and what each carries.
TEST(ListReadersTest, DefinitionKindsByTheirValues) {
  // `display` is compared with the record's name: "display-name" wins, and "name" steps in when it
  // is missing or empty. `mappings` stands for three tokens or none, `variables` for whether a
  // tree is present.
  struct Case {
    std::string name, xml, type, multi, display;
    bool mappings, variables;
  } cases[] = {
      {"query-app, multi-valued missing",
       "<entitlement display-name=\"D\" name=\"n\"><values><query-app><query-xml><skarn/></query-xml>"
       "<result-set/></query-app></values></entitlement>",
       "UserAgentQuery", "true", "D", true, false},
      {"query-app without result-set", "<entitlement><values><query-app/></values></entitlement>",
       "UserAgentQuery", "true", "", false, false},
      {"values, multi-valued false",
       "<entitlement name=\"n\"><values multi-valued=\"false\"><value>a</value>"
       "</values></entitlement>",
       "InputValues", "false", "n", false, false},
      {"values, multi-valued empty", "<entitlement><values multi-valued=\"\"/></entitlement>", "InputValues",
       "true", "", false, false},
      {"no values, variables ignored on values",
       "<entitlement><values/><interpretive-variables/></entitlement>", "InputValues", "true", "", false,
       false},
      {"no values", "<entitlement><interpretive-variables/></entitlement>", "NoValues", "false", "", false,
       true},
      {"no values, no variables", "<entitlement/>", "NoValues", "false", "", false, false},
      {"definition found below the root", "<doc><entitlement display-name=\"\" name=\"n\"/></doc>",
       "NoValues", "false", "n", false, false},
      {"no entitlement element", "<doc/>", "NoValues", "false", "", false, false},
  };
  for (const auto& c : cases) {
    SPEntitlement r;
    // Comparing with true asks for two things at once: that the text read without a fault and that
    // it was not empty. Even "<doc/>", which has no entitlement element, gives true and the
    // NoValues defaults. The record is new in each round, so nothing carries over from the case
    // before.
    ASSERT_EQ(lists::ReadDefinition(c.xml, r), true) << c.name;
    EXPECT_EQ(r.type, c.type) << c.name;
    EXPECT_EQ(r.multi, c.multi) << c.name;
    EXPECT_EQ(r.name, c.display) << c.name;
    // An empty result-set still yields all three tokens, whereas a missing one leaves the map
    // empty.
    EXPECT_EQ(r.pMappings.size(), c.mappings ? 3u : 0u) << c.name;
    EXPECT_EQ(r.interpretiveVariables.has_value(), c.variables) << c.name;
  }
  SPEntitlement r;
  // Empty text is a normal answer of false, not a fault.
  EXPECT_EQ(lists::ReadDefinition("", r), false);
  // A definition that does not read is its fault, never an empty record.
  for (const char* xml : {"<a>", "<entitlement display-name=\"x\">&nbsp;</entitlement>"}) {
    const auto read = lists::ReadDefinition(xml, r);
    // The test asks whether a value is held, not what it is, so a reader that answered false for
    // broken XML would fail here. The first text lacks its end tag; the second uses an entity that
    // XML does not predefine.
    ASSERT_FALSE(read) << xml;
    EXPECT_FALSE(read.error().empty()) << xml;
  }
}

// The query document is the skarn element alone, written with end tags and canonical attribute values.
TEST(ListReadersTest, QueryAppIsTheSkarnElementWithEndTags) {
  SPEntitlement r;
  ASSERT_TRUE(lists::ReadDefinition(
      "<?xml version=\"1.0\"?><entitlement><values><query-app><query-xml><!--q--><skarn a=\"&#10;&amp;\">"
      "<input><q x='\"'/>t&amp;</input></skarn></query-xml></query-app></values></entitlement>",
      r));
  // The comment before the element and the query-xml wrapper are gone. The line feed is written in
  // hexadecimal, the single-quoted attribute turns to double quotes with its inner quote escaped,
  // and the self-closed q gets an end tag.
  EXPECT_EQ(r.queryApp, "<skarn a=\"&#xA;&amp;\"><input><q x=\"&quot;\"></q>t&amp;</input></skarn>");
}

// The token of a result-set child: src-dn before association before attr.
TEST(ListReadersTest, TokenTypesInTheirOrder) {
  // The children stand in reverse order of precedence, so the first case shows that the kind of
  // token decides, not its position. An attr token without a name keeps its type with an empty
  // value, while an unknown token leaves both empty.
  const std::pair<std::string, TokenQueryResult> cases[] = {
      {"<c><token-attr attr-name=\"cn\"/><token-association/><token-src-dn/></c>", {"", "src-dn"}},
      {"<c><token-attr attr-name=\"cn\"/><token-association/></c>", {"", "association"}},
      {"<c><token-attr attr-name=\"cn\"/></c>", {"cn", "attr"}},
      {"<c><token-attr/></c>", {"", "attr"}},
      {"<c><token-other/></c>", {"", ""}},
  };
  for (const auto& [xml, want] : cases) {
    auto doc = xmldoc::Document::Parse(xml);
    ASSERT_TRUE(doc);
    const auto got = lists::getTokenType(doc->Root());
    EXPECT_EQ(got.AttributeValue, want.AttributeValue) << xml;
    EXPECT_EQ(got.AttributeType, want.AttributeType) << xml;
  }
  auto doc = xmldoc::Document::Parse(
      "<result-set><ent-value><token-src-dn/></ent-value><display-name><token-attr attr-name=\"n\"/>"
      "</display-name></result-set>");
  ASSERT_TRUE(doc);
  // The set has no description child, yet at() finds the key, since it would throw for a missing
  // one; the token behind it is empty. The ent-value child is filed under "Value".
  const auto map = lists::setupResultSetMappings(doc->Root());
  EXPECT_EQ(map.at("DisplayName").AttributeValue, "n");
  EXPECT_EQ(map.at("Description").AttributeType, "");
  EXPECT_EQ(map.at("Value").AttributeType, "src-dn");
}

}  // namespace
}  // namespace quellis::entitlement
