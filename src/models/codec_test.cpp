/*
 * Exercises the codec in both directions against a small schema installed once under the key "t1",
 * which the tests then only read. Table-driven tests push JSON text through FormComplexAttributes
 * and stored strings through ParseComplexAttributes, comparing exact values, messages or JSON
 * text. Later tests work on whole entries: an access-control round trip, entries built from
 * attribute maps and from search results, and a page written directly that must match the same
 * page built item by item. The last test uses the key "t0", for which no tables exist, to pin the
 * behaviour without a schema.
 */
#include "models/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "models/entry.hpp"
#include "schemacache/schema_cache.hpp"

namespace quellis::models {
namespace {

using Json = nlohmann::json;
using Values = std::vector<std::string>;

// The tree "t1": attribute -> (server syntax, single-valued). Names without a row are unknown
// attributes: plain strings of unknown cardinality.
void InstallTree() {
  // Names are stored here in upper case while the tests ask for "member" or "qtLevel", so lookups
  // must ignore case. QTLEVEL and QTCOUNT share syntax 8 but differ in cardinality, which lets one
  // conversion be checked both as a lone value and as an array. "description" and "sn" are
  // deliberately without a row.
  const schemacache::TestAttribute rows[] = {
      {"MEMBER", 1, false},          {"MANAGER", 1, true},
      {"QTENABLED", 7, true},        {"QTLEVEL", 8, true},
      {"QTCOUNT", 8, false},         {"QTBLOB", 9, false},
      {"USERCERTIFICATE", 9, false}, {"QTMAIL", 14, false},
      {"QTPATH", 15, false},         {"ACL", 17, false},
      {"QTSTAMP", 19, false},        {"QTCLASS", 20, false},
      {"QTBACKLINK", 23, false},     {"QTTYPEDNAME", 25, false},
      {"QTHOLD", 26, false},         {"CN", 0, false},
      {"QTSINGLE", 0, true},
  };
  // The key doubles as the tree name, which is why expected links begin with
  // "/Quellis%2Fv1%2Ft1%2F". A test that passes another key sees none of these rows.
  schemacache::InstallSchemaTablesForTest("t1", rows);
}

// The schema is installed before the first test of the suite runs, not once per test. The tests
// may run in any order or singly because none of them changes it.
class Codec : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InstallTree(); }
};

// The view must be built with an explicit length when the bytes hold a NUL: "\x00\xFF\x10\x80"
// taken as a plain literal would end before its first byte.
std::string Bytes(std::string_view s) { return std::string(s); }

TEST_F(Codec, FormComplexAttributesConvertsBySyntaxAndCardinality) {
  // An empty `message` marks a row that must succeed. For a refusal `out` stays empty and is not
  // compared.
  struct Case {
    const char* attribute;
    const char* value;  // JSON text
    Values out;
    std::string message;  // "" for success
  };
  // Numbers depend on how the JSON parser holds them: 18446744073709551615 still fits an unsigned
  // 64-bit integer, while 18446744073709551617 becomes a double and has lost digits. Record fields
  // drop the fraction before the range check, so 4294967295.9 gives 4294967295, the largest 32-bit
  // value, but 4294967298.9 is refused instead of wrapping to 2. A value of the wrong kind is not
  // always an error: a DN of 5 or a class name of 3 becomes "". One bad element refuses the whole
  // array, as with "AP8QgA", which lacks its padding, after a good first element.
  const Case cases[] = {
      // DN values: a link of the tree, a REST path and a DN name the same kind of entry.
      {"member",
       R"(["/Quellis%2Fv1%2Ft1%2Fo=org%2Fcn=a", "o=org/cn=b", "cn=c,o=org"])",
       {"cn=a,o=org", "cn=b,o=org", "cn=c,o=org"},
       ""},
      {"manager", "5", {""}, ""},
      // Integers and Booleans: numbers as decimal numerals, strings as they stand.
      {"qtLevel", "1000000", {"1000000"}, ""},
      {"qtLevel", R"("07")", {"07"}, ""},
      {"qtLevel", "-5", {"-5"}, ""},
      {"qtLevel", "1.5", {"1.5"}, ""},
      {"qtLevel", "1e6", {"1000000"}, ""},
      // Integers at the ends of 64 bits keep their digits; beyond them the digits are lost: refused.
      {"qtLevel", "18446744073709551615", {"18446744073709551615"}, ""},
      {"qtLevel", "-9223372036854775808", {"-9223372036854775808"}, ""},
      {"qtLevel", "99999999999999999999", {}, "number out of range for attribute"},
      {"qtLevel", "18446744073709551617", {}, "number out of range for attribute"},
      {"qtLevel", "-9223372036854775809", {}, "number out of range for attribute"},
      {"qtEnabled", "false", {"false"}, ""},
      {"qtCount", R"([null, {"b": 1, "a": [2]}])", {"null", R"({"a":[2],"b":1})"}, ""},
      // Cardinality.
      {"qtSingle", "[]", {}, "attribute is single valued"},
      {"qtLevel", "[7]", {}, "attribute is single valued"},
      {"cn", "[]", {}, ""},
      {"cn", R"("x")", {}, "attribute is not single valued"},
      {"description", R"("x")", {"x"}, ""},
      {"description", R"(["x", "y"])", {"x", "y"}, ""},
      {"qtSingle", "null", {}, "no proper syntax for attribute"},
      // Binary values are base64 with padding.
      {"qtBlob",
       R"(["AP8QgA==", "cGxh\naW4="])",
       {Bytes(std::string_view("\x00\xFF\x10\x80", 4)), "plain"},
       ""},
      {"qtBlob", R"(["cGxhaW4=", "AP8QgA"])", {}, "attribute should be in base64 format"},
      {"qtBlob", R"([12])", {}, "attribute should be in base64 format"},
      // Strings take only strings.
      {"cn", R"(["a", 5])", {}, "no proper syntax for attribute"},
      {"description", R"({"a": "b"})", {}, "no proper syntax for attribute"},
      // Records: keys in any case, unknown keys ignored, fractions dropped, wrong kinds zero.
      {"qtMail",
       R"([{"TYPE": 3, "Address": "a@b", "x": 1}, {"address": "c@d"}, "text", {"type": "3"}, {"type": 4294967295.9}])",
       {"3#a@b", "0#c@d", "0#", "0#", "4294967295#"},
       ""},
      // A number its field cannot carry is refused, not wrapped.
      {"qtMail", R"([{"type": -1}])", {}, "number out of range for attribute"},
      {"qtMail", R"([{"type": 4294967298.9}])", {}, "number out of range for attribute"},
      {"qtTypedName",
       R"([{"entryDN": "cn=x", "level": 4294967297, "interval": 1}])",
       {},
       "number out of range for attribute"},
      {"qtTypedName",
       R"([{"entryDN": "cn=x", "level": 1, "interval": -5}])",
       {},
       "number out of range for attribute"},
      {"qtStamp", R"([{"time": 1, "replicaNumber": 65536}])", {}, "number out of range for attribute"},
      // A "#" in a text field that is read back up to the next "#" is refused.
      {"qtTypedName",
       R"([{"entryDN": "cn=x#y,o=org", "level": 3, "interval": 10}])",
       {},
       R"(text of the value may not hold "#")"},
      {"acl",
       R"([{"privileges": {"read": true}, "scope": "entry#[Public]", "trusteeDN": "[Root]", "attribute": "cn"}])",
       {},
       R"(text of the value may not hold "#")"},
      {"acl",
       R"([{"privileges": {"read": true}, "scope": "entry", "trusteeDN": "[Root]", "attribute": "c#n"}])",
       {},
       R"(text of the value may not hold "#")"},
      {"qtMail", R"([{"type": 1, "address": "a#b"}])", {}, R"(text of the value may not hold "#")"},
      {"qtHold",
       R"([{"amount": 1, "entryDN": "/Quellis%2Fv1%2Ft1%2Fo=y%2Fcn=a%23b"}])",
       {},
       R"(text of the value may not hold "#")"},
      {"qtBackLink",
       R"([{"remoteID": 1, "serverDN": "cn=a#b"}])",
       {},
       R"(text of the value may not hold "#")"},
      {"qtPath",
       R"([{"nameSpaceType": 1, "volumeDN": "cn=a#b", "volumePath": "x"}])",
       {},
       R"(text of the value may not hold "#")"},
      {"qtPath",
       R"([{"nameSpaceType": 1, "volumeDN": "o=y/cn=v", "volumePath": "dir#sub"}])",
       {"cn=v,o=y#1#dir#sub"},
       ""},
      {"qtStamp", R"([{"time": 5, "replicaNumber": 65535, "eventID": 2.9}])", {"5#65535#2"}, ""},
      {"qtBackLink",
       R"([{"remoteID": 7, "serverDN": "/Quellis%2Fv1%2Ft1%2Fo=y%2Fcn=s"}])",
       {"7#cn=s,o=y"},
       ""},
      {"qtTypedName", R"([{"level": 3, "interval": 10, "entryDN": "cn=x,o=y"}])", {"cn=x,o=y#3#10"}, ""},
      {"qtHold", R"([{"amount": 9, "entryDN": "o=y/cn=h"}, 4])", {"9#cn=h,o=y", "0#"}, ""},
      // Class names: the last segment of a link, or the name.
      {"qtClass",
       R"(["/Quellis%2Fv1%2Ft1%2Fschema%2FobjectClasses%2Fperson", "top", 3])",
       {"person", "top", ""},
       ""},
  };
  for (const Case& c : cases) {
    auto got = FormComplexAttributes("t1", c.attribute, Json::parse(c.value));
    if (c.message.empty()) {
      // `got.error()` is evaluated only when the assertion fails, which is just when an error
      // exists. ASSERT also leaves the test there, so `*got` below is not reached without a value.
      ASSERT_TRUE(got.has_value()) << c.attribute << " " << c.value << ": " << got.error();
      EXPECT_EQ(*got, c.out) << c.attribute << " " << c.value;
    } else {
      // No error is streamed here, since a failure of this assertion means that `got` holds values
      // and has no error to read.
      ASSERT_FALSE(got.has_value()) << c.attribute << " " << c.value;
      EXPECT_EQ(got.error(), c.message) << c.attribute << " " << c.value;
    }
  }
}

// Values that do not convert are dropped, not reported: "x" vanishes from qtCount, and qtEnabled
// skips "yes" to reach "T". Malformed records stay in the array as zeros.
TEST_F(Codec, ParseComplexAttributesWritesJsonBySyntax) {
  struct Case {
    const char* attribute;
    Values values;
    const char* out;
  };
  // Reading is more lenient than writing: in "70000#65537#3" the replica number keeps its low 16
  // bits, 65537 - 65536 = 1, although 65536 is refused on input. "1#2" lacks its second "#", so
  // even its time becomes 0. An address ends at the next "#", so "3#a@b#x" loses "#x", whereas the
  // volume path is the last field and keeps "dir#sub" whole. A typed name is stored with its DN
  // first but written with "level" first.
  const Case cases[] = {
      {"member", {"cn=a,o=org", ""}, R"(["/Quellis%2Fv1%2Ft1%2Fo=org%2Fcn=a",""])"},
      {"manager", {"cn=m,o=org"}, R"("/Quellis%2Fv1%2Ft1%2Fo=org%2Fcn=m")"},
      {"qtLevel", {"7"}, "7"},
      {"qtCount", {"x", "-5", "+7"}, "[-5,7]"},
      // Integers beyond 64 bits keep their digits.
      {"qtCount", {"x", "99999999999999999999"}, "[99999999999999999999]"},
      {"qtCount",
       {"-0009223372036854775809", "+18446744073709551617"},
       "[-9223372036854775809,18446744073709551617]"},
      {"qtLevel", {"9223372036854775808"}, "9223372036854775808"},
      {"qtEnabled", {"yes"}, "null"},
      {"qtEnabled", {"yes", "T"}, "true"},
      {"qtSingle", {"a", "b"}, R"("a")"},
      {"description", {"<a&b>"}, R"(["\u003ca\u0026b\u003e"])"},
      {"qtBlob", {"AP8QgA=="}, R"(["AP8QgA=="])"},  // binary values arrive in base64
      {"qtMail", {"3#a@b#x", "nohash"}, R"([{"type":3,"address":"a@b"},{"type":0,"address":""}])"},
      {"qtPath",
       {"cn=v,o=y#1#dir#sub"},
       R"([{"nameSpaceType":1,"volumeDN":"/Quellis%2Fv1%2Ft1%2Fo=y%2Fcn=v","volumePath":"dir#sub"}])"},
      {"qtStamp",
       {"70000#65537#3", "1#2"},
       R"([{"time":70000,"replicaNumber":1,"eventID":3},)"
       R"({"time":0,"replicaNumber":0,"eventID":0}])"},
      {"qtBackLink", {"7#cn=s,o=y#z"}, R"([{"remoteID":7,"serverDN":"/Quellis%2Fv1%2Ft1%2Fo=y%2Fcn=s"}])"},
      {"qtTypedName",
       {"cn=x,o=y#3#10", "no separator"},
       R"([{"level":3,"interval":10,"entryDN":"/Quellis%2Fv1%2Ft1%2Fo=y%2Fcn=x"},)"
       R"({"level":0,"interval":0,"entryDN":""}])"},
      {"qtHold", {"9#"}, R"([{"amount":9,"entryDN":""}])"},
      {"qtClass", {"person", ""}, R"(["/Quellis%2Fv1%2Ft1%2Fschema%2FobjectClasses%2Fperson",""])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseComplexAttributes("t1", c.attribute, c.values), c.out) << c.attribute;
  }
}

// The two values use different privilege keys: the one for "[Entry Rights]" has "browse" and
// "entryRBS" where the one for "Member" has "compare" and "attrRBS". "[Root]" stays as it is,
// while the admin link becomes a DN.
TEST_F(Codec, AclValuesRoundTrip) {
  const Json acl = Json::parse(R"([
    {"privileges": {"compare": false, "read": true, "write": false, "self": false, "supervisor": false,
                    "inheritACL": false, "dynamic": false, "nested": false, "attrRBS": false},
     "scope": "entry", "trusteeDN": "[Root]", "attribute": "Member"},
    {"privileges": {"browse": true, "create": false, "delete": true, "rename": false, "supervisor": true,
                    "inheritACL": false, "dynamic": false, "nested": true, "entryRBS": true},
     "scope": "subtree", "trusteeDN": "/Quellis%2Fv1%2Ft1%2Fo=org%2Fcn=admin", "attribute": "[Entry Rights]"}
  ])");
  auto stored = FormComplexAttributes("t1", "ACL", acl);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  // The privileges become one decimal number with a bit for each right that is true. "read" alone
  // gives 2; the five true rights of the second value give 2147483648 + 1073741824 + 16 + 4 + 1 =
  // 3221225493, which needs all 32 bits unsigned.
  EXPECT_EQ(*stored, (Values{"2#entry#[Root]#Member", "3221225493#subtree#cn=admin,o=org#[Entry Rights]"}));
  // Comparing parsed JSON ignores key order but still demands the false privileges, so the reader
  // has to write out unset rights too.
  EXPECT_EQ(Json::parse(ParseComplexAttributes("t1", "acl", *stored)), acl);

  // Record keys in another case read the same.
  auto upper = FormComplexAttributes(
      "t1", "ACL", Json::parse(R"([{"PRIVILEGES": {"read": true}, "Scope": "entry", "TRUSTEEDN": "[Root]",
                                    "Attribute": "Member"}])"));
  // Only "read" is named here, yet the stored number is again 2: a privilege that is left out
  // counts as false.
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(*upper, Values{"2#entry#[Root]#Member"});
}

// Each call has its own writer, so the text holds one entry and nothing from an earlier call.
std::string Text(const Rdn& rdn) {
  json::Writer w;
  WriteJson(w, rdn);
  return w.Take();
}

// "entryDN" supplies the link in "dn" and also stays among the attributes, there as a plain DN
// because the schema has no row for it. The raw bytes are encoded on the way: the single byte FF
// gives "/w==".
TEST_F(Codec, GetRdnJsonTakesDnFromEntryDNAndShortensBinaryNames) {
  const std::map<std::string, Values> attributes{
      {"entryDN", {"uid=adams,o=org"}},
      {"userCertificate;binary", {Bytes(std::string_view("\x00\xFF\x10\x80", 4))}},
      {"qtBlob", {"\xFF", "plain"}},
      {"qtLevel", {"7"}},
      {"seeAlso", {}},
  };
  EXPECT_EQ(Text(GetRdnJson("t1", attributes)),
            R"({"dn":"/Quellis%2Fv1%2Ft1%2Fo=org%2Fuid=adams","attributes":{"entryDN":["uid=adams,o=org"],)"
            R"("qtBlob":["/w==","cGxhaW4="],"qtLevel":7,"userCertificate":["AP8QgA=="]}})");
  // Without an "entryDN" the "dn" key is still written, with an empty string.
  EXPECT_EQ(Text(GetRdnJson("t1", {{"cn", {"a"}}})), R"({"dn":"","attributes":{"cn":["a"]}})");
}

// Unlike GetRdnJson, the search route takes "dn" from the entry's own DN, so the differing
// "entryDN" attribute must not win.
TEST_F(Codec, SearchItemsTakeDnFromTheEntry) {
  ldapclient::SearchResult result;
  ldapclient::Entry entry;
  entry.DN = "uid=adams,ou=people,o=org";
  // The attributes are a list here, so a name can occur twice. The later "cn" replaces the earlier
  // one and their values are not merged. "mail" has no values and is left out, and the ";BINARY"
  // suffix is cut in upper case too.
  entry.Attributes = {
      {"entryDN", {"cn=other,o=org"}},
      {"userCertificate;BINARY", {"abc"}},
      {"cn", {"first"}},
      {"mail", {}},
      {"cn", {"second"}},
  };
  result.Entries = {entry};
  auto items = SearchResultToObjectType("t1", result);
  // The size is asserted first because `items[0]` on an empty result would be undefined.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Text(items[0]), R"({"dn":"/Quellis%2Fv1%2Ft1%2Fo=org%2Fou=people%2Fuid=adams","attributes":)"
                            R"({"cn":["second"],"entryDN":["cn=other,o=org"],"userCertificate":["YWJj"]}})");
}

// Two routes to the same page are compared: WriteItems straight from the entries, and
// SearchResultToObjectType followed by WriteJson. The expected text is therefore computed, not
// spelled out, so a mistake common to both routes would pass here and has to be caught by the
// tests with literal text.
TEST_F(Codec, ItemsWrittenFromEntriesAreTheObjectTypesText) {
  // Entries one after another as a page holds them: the same attributes in the same order, then other
  // lists (another order, names more, other letter case), then the first list again; of every
  // syntax, with values to drop, names that shorten to the same one, and DNs that need escaping.
  auto attribute = [](std::string name, Values values) {
    return ldapclient::EntryAttribute{std::move(name), values};
  };
  // The member DNs hold an escaped comma and a slash, which must not be mistaken for separators
  // when the DN is turned into a link. The "cn" value mixes HTML characters, quotes, a valid
  // two-byte UTF-8 character and the lone byte FF, which is not valid UTF-8.
  const std::vector<ldapclient::EntryAttribute> usual = {
      attribute("sn", {"Adams"}),
      attribute("member", {"cn=a\\,b,o=org", "cn=x/y,ou=p q,o=org", ""}),
      attribute("qtEnabled", {"maybe", "TRUE"}),
      attribute("qtCount", {"1", "x", "123456789012345678901234567890"}),
      attribute("qtBlob;binary", {std::string("\x00\xFF", 2)}),
      attribute("ACL", {"2#entry#cn=a,o=org#[Entry Rights]"}),
      attribute("qtTypedName", {"cn=t,o=org#1#30"}),
      attribute("qtHold", {"5#cn=h,o=org"}),
      attribute("qtClass", {"inetOrgPerson", ""}),
      attribute("cn", {"<b> & \"quoted\" \xC3\xBC \xFF"}),
  };
  std::vector<ldapclient::Entry> entries;
  auto add = [&](std::string dn, std::vector<ldapclient::EntryAttribute> attributes) {
    entries.push_back({std::move(dn), std::move(attributes)});
  };
  add("uid=a,o=org", usual);
  add("uid=b\\/c,ou=x\\,y,o=org", usual);
  auto reversed = usual;
  // The names now arrive in the opposite order, yet the output must still come out in byte order
  // of the names.
  std::reverse(reversed.begin(), reversed.end());
  add("uid=c,o=org", reversed);
  auto more = usual;
  more.push_back(attribute("qtBlob", {"later"}));    // replaces the earlier "qtBlob;binary"
  more.push_back(attribute("sn", {}));               // without values: the earlier "sn" stays
  more.push_back(attribute("QTLEVEL", {"x", "7"}));  // single-valued: the first that converts
  // An empty DN is included so that both routes must agree on its "dn" as well.
  add("", more);
  // Two ways of having nothing to show: a value that does not convert, and an attribute with no
  // values.
  add("uid=e,o=org", {attribute("qtEnabled", {"maybe"}), attribute("qtSingle", {})});
  // Coming after entries with other lists, this one would expose anything that WriteItems wrongly
  // carries over from one entry to the next.
  add("uid=f,o=org", usual);

  ldapclient::SearchResult result;
  result.Entries = entries;
  std::string expected = "[";
  for (const ObjectType& item : SearchResultToObjectType("t1", result)) {
    // The text starts as "[", so a length above 1 means that an item is already there and a comma
    // is due.
    if (expected.size() > 1) expected += ",";
    expected += Text(item);
  }
  expected += "]";
  json::Writer w;
  WriteItems(w, "t1", entries);
  EXPECT_EQ(w.Text(), expected);

  // An empty page is written as null unless the last argument asks for an array, which then gives
  // "[]".
  json::Writer none, noneAsArray;
  WriteItems(none, "t1", {});
  WriteItems(noneAsArray, "t1", {}, true);
  EXPECT_EQ(none.Text(), "null");
  EXPECT_EQ(noneAsArray.Text(), "[]");
}

// A result without entries still counts as one page, the current one, of size 0. The two search
// forms name their page fields differently, and only the second has "previous".
TEST_F(Codec, EmptyResultPagesHaveNoItemList) {
  const ldapclient::SearchResult empty;
  json::Writer w;
  WriteJson(w, ParseSearch("t1", empty));
  EXPECT_EQ(w.Text(), R"({"page":{"count":1,"size":0,"current":1,"next":""},"items":null})");
  json::Writer v;
  WriteJson(v, ParseVlvSearch("t1", empty));
  EXPECT_EQ(v.Text(),
            R"({"page":{"total_pages":1,"page_size":0,"current":1,"previous":"","next":""},"items":null})");
}

TEST(CodecWithoutSchema, EveryAttributeIsAStringOfUnknownCardinality) {
  // "t0" never had tables: syntax and cardinality of every name are unknown.
  ASSERT_EQ(schemacache::GetSchemaTables("t0"), nullptr);
  // With tables the same attribute accepts numbers; as an unknown attribute it takes strings
  // alone.
  EXPECT_EQ(FormComplexAttributes("t0", "qtLevel", Json(5)).error(), "no proper syntax for attribute");
  // The REST path is not turned into a DN, because nothing says that "member" holds DNs.
  EXPECT_EQ(FormComplexAttributes("t0", "member", Json("o=org/cn=a")).value(), Values{"o=org/cn=a"});
  // Two values pass although "t1" calls qtSingle single valued: without a schema both a lone
  // string and an array are accepted.
  EXPECT_EQ(FormComplexAttributes("t0", "qtSingle", Json::array({"a", "b"})).value(), (Values{"a", "b"}));
  // Unknown cardinality reads back as an array, and the numeral stays a string.
  EXPECT_EQ(ParseComplexAttributes("t0", "qtLevel", {"7"}), R"(["7"])");
  // The ";binary" suffix is cut without a schema, but base64 depends on the syntax, so "abc" stays
  // as it is where "t1" would give "YWJj".
  EXPECT_EQ(Text(GetRdnJson("t0", {{"userCertificate;binary", {"abc"}}})),
            R"({"dn":"","attributes":{"userCertificate":["abc"]}})");
}

}  // namespace
}  // namespace quellis::models
