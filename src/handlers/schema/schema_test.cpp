/*
 * Checks how class records become descriptions, which JSON bodies decoding refuses and which
 * records count as writable, and then how the syntax listing logs numbers it cannot read. The
 * first tests are tables: a JSON body goes through the decoder, and where a record comes out it
 * goes on to the writer or to IsWritable, so such a row exercises both steps. The last test sends
 * requests through the handler harness over a fake connection and captures the log, with the
 * process state reset before and after.
 */
#include "handlers/schema/schema.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ldapclient/descriptions.hpp"
#include "logger/logger.hpp"
#include "support/fake_conn.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace quellis::schema {
namespace {

using nlohmann::json;

constexpr std::string_view kPrefix = "/Quellis/v1/corp";

// A refused body marks the test as failed and gives an empty record, so the remaining rows still
// run.
ObjectClassRequest ClassOf(const json& body) {
  auto decoded = DecodeObjectClass(body);
  EXPECT_TRUE(decoded.has_value()) << body.dump();
  return decoded.value_or(ObjectClassRequest{});
}

TEST(GetFormattedObjectClass, RecordsToDescriptions) {
  // In a json initializer, a brace list whose items are pairs led by a text becomes an object, and
  // another list an array: {"a", "b"} is two texts, {{"a", "b"}} an object with one key. In the
  // ACL row, read and compare together give 3 and browse gives 1, and the trustee link, written
  // from the root down, comes out as cn=admin,o=org.
  const struct {
    json body;
    std::string description;
  } cases[] = {
      {{{"oid", "1.2.3"},
        {"name", {"x"}},
        {"kind", "STRUCTURAL"},
        {"must", {"cn"}},
        {"may", {"a", "b"}},
        {"extensions",
         {{"X-SKARN_NAMING", {"cn"}}, {"X-SKARN_CONTAINMENT", {"o", "ou"}}, {"X-SKARN_NOT_CONTAINER", "1"}}}},
       "( 1.2.3 NAME 'x' SUP Top STRUCTURAL MUST cn MAY ( a $ b ) X-SKARN_NAMING 'cn' X-SKARN_CONTAINMENT ( "
       "'o' "
       "'ou' ) X-SKARN_NOT_CONTAINER '1' )"},
      // Links and bare names read the same; two superiors, no kind; a flag other than "1" writes nothing.
      {{{"oid", "1.2.4"},
        {"name", {"/Quellis%2Fv1%2Fcorp%2Fschema%2FobjectClasses%2Fa", "b"}},
        {"sup", {"/Quellis%2Fv1%2Fcorp%2Fschema%2FobjectClasses%2Ftop", "person"}},
        {"must", {"/Quellis%2Fv1%2Fcorp%2Fschema%2Fattributes%2Fcn", "sn"}},
        {"extensions", {{"X-SKARN_NOT_CONTAINER", "true"}, {"X-SKARN_NONREMOVABLE", "0"}}}},
       "( 1.2.4 NAME ( 'a' 'b' ) SUP ( top $ person ) MUST ( cn $ sn ) )"},
      // Display names as they stand; every flag, in its order.
      {{{"oid", "1.2.5"},
        {"sup", {"top"}},
        {"extensions",
         {{"X-SKARN_NAME", {"Display Name"}},
          {"X-SKARN_AMBIGUOUS_CONTAINMENT", "1"},
          {"X-SKARN_AMBIGUOUS_NAMING", "1"},
          {"X-SKARN_SPARSE_REQUIRED", "1"},
          {"X-SKARN_SPARSE_OPERATIONAL", "1"},
          {"X-SKARN_NONREMOVABLE", "1"},
          {"X-SKARN_NOT_CONTAINER", "1"}}}},
       "( 1.2.5 SUP top X-SKARN_NAME 'Display Name' X-SKARN_NOT_CONTAINER '1' X-SKARN_NONREMOVABLE '1' "
       "X-SKARN_SPARSE_OPERATIONAL '1' X-SKARN_SPARSE_REQUIRED '1' X-SKARN_AMBIGUOUS_NAMING '1' "
       "X-SKARN_AMBIGUOUS_CONTAINMENT '1' )"},
      // ACL templates through FormACL: the privileges as received, the trustee link read back to a DN.
      {{{"oid", "1.2.6"},
        {"extensions",
         {{"X-SKARN_ACL_TEMPLATES",
           {{{"privileges", {{"read", true}, {"compare", true}}},
             {"scope", "entry"},
             {"trusteeDN", "/Quellis%2Fv1%2Fcorp%2Fo=org%2Fcn=admin"},
             {"attribute", "cn"}},
            {{"privileges", {{"browse", true}}},
             {"scope", "subtree"},
             {"trusteeDN", "[Public]"},
             {"attribute", "[Entry Rights]"}}}}}}},
       "( 1.2.6 SUP Top X-SKARN_ACL_TEMPLATES ( '3#entry#cn=admin,o=org#cn' '1#subtree#[Public]#[Entry "
       "Rights]' ) )"},
  };
  for (const auto& c : cases) {
    const ObjectClassRequest request = ClassOf(c.body);
    // The handlers write a class only after this check, so each row with an expected text must
    // pass it too.
    EXPECT_TRUE(IsWritable(kPrefix, request)) << c.body.dump();
    EXPECT_EQ(getFormattedObjectClass(kPrefix, request), c.description);
  }
}

TEST(DecodeRecords, RefusesValuesOfTheWrongKind) {
  // The empty array is spelled json::array() because empty braces would give null. The other
  // bodies put a number where a text belongs, a lone text where a list belongs, a text or a
  // fraction where a whole number belongs, and a list where an object belongs.
  const json attributes[] = {
      json::array(),         {{"oid", 1}},     {{"name", "x"}},           {{"upperlimit", "64"}},
      {{"upperlimit", 6.5}}, {{"flags", {1}}}, {{"extensions", {"X-A"}}},
  };
  for (const auto& body : attributes) EXPECT_FALSE(DecodeAttribute(body).has_value()) << body.dump();
  // A JSON true is no text, so it cannot stand for a flag, and a wrong scope inside one template
  // refuses the whole class.
  const json classes[] = {
      json::array(),
      {{"name", "x"}},
      {{"sup", {1}}},
      {{"extensions", {{"X-SKARN_NOT_CONTAINER", true}}}},
      {{"extensions", {{"X-SKARN_ACL_TEMPLATES", {{{"scope", 1}}}}}}},
  };
  for (const auto& body : classes) EXPECT_FALSE(DecodeObjectClass(body).has_value()) << body.dump();

  // Keys match whatever their case, and "other" is passed over.
  const auto a =
      DecodeAttribute({{"OID", "1.2"}, {"lowerLimit", 3}, {"extensions", {{"X-N", 2.5}}}, {"other", 1}});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Oid, "1.2");
  EXPECT_EQ(a->Lowerlimit, 3);
  // The number stays a JSON number, neither rounded nor turned into text.
  EXPECT_EQ(a->Extensions.at("X-N"), 2.5);
}

TEST(IsWritable, RefusesPartsThatWouldChangeTheAttributeDescription) {
  // The backslashes are doubled for C++: the second row's text is a\41b \2a, two whole escapes,
  // while a\2 ends one digit short. In the em space row the bytes E2 80 83 make one character that
  // std::isspace, which looks at single bytes, cannot be relied on to see, so IsWord needs its
  // Unicode collapse there.
  const struct {
    json body;
    bool writable;
  } cases[] = {
      {{{"oid", "1.2.3"}, {"name", {"x"}}, {"desc", "it's"}}, false},
      {{{"oid", "1.2.3"}, {"name", {"x"}}, {"desc", "a\\41b \\2a"}}, true},
      // The two escapes the reader turns into a quote and a backslash would not read back as given.
      {{{"oid", "1.2.3"}, {"name", {"x"}}, {"desc", "a\\27b"}}, false},
      {{{"oid", "1.2.3"}, {"name", {"x"}}, {"desc", "\\5C"}}, false},
      {{{"oid", "1.2.3"}, {"extensions", {{"X-A", "\\5c"}}}}, false},
      {{{"oid", "1.2.3"}, {"name", {"x"}}, {"desc", "a\\2"}}, false},
      {{{"oid", "1.2.3"}, {"name", {"x"}}, {"desc", "a\\zz"}}, false},
      {{{"oid", "1.2.3 NAME 'y'"}}, false},
      {{{"oid", ""}}, false},
      {{{"oid", "1.2.3"}, {"name", {"x' 'y"}}}, false},
      {{{"oid", "1.2.3"}, {"name", {"x\xe2\x80\x83y"}}}, false},  // an em space
      {{{"oid", "1.2.3"}, {"equality", "a)"}}, false},
      {{{"oid", "1.2.3"}, {"usage", "a{1}"}}, false},
      {{{"oid", "1.2.3"}, {"flags", {"SINGLE-VALUE", "A$B"}}}, false},
      // Flags and extension keys only of the grammar's kind; no negative bound.
      {{{"oid", "1.2.3"}, {"flags", {"COLLECTIVE", "NO-USER-MODIFICATION", "SINGLE-VALUE"}}}, true},
      {{{"oid", "1.2.3"}, {"flags", {"NAME", "member"}}}, false},
      {{{"oid", "1.2.3"}, {"flags", {"OBSOLETE"}}}, false},
      {{{"oid", "1.2.3"}, {"extensions", {{"SINGLE-VALUE", "x"}}}}, false},
      {{{"oid", "1.2.3"}, {"extensions", {{"X-", "x"}}}}, false},
      {{{"oid", "1.2.3"}, {"extensions", {{"X-SKARN_NAME", "x"}, {"X-ORIGIN", "y"}}}}, true},
      {{{"oid", "1.2.3"}, {"upperlimit", -1}}, false},
      {{{"oid", "1.2.3"}, {"extensions", {{"X-A B", "v"}}}}, false},
      {{{"oid", "1.2.3"}, {"extensions", {{"X-A", "v'"}}}}, false},
      // Values that are not written do not matter; their keys do.
      {{{"oid", "1.2.3"}, {"extensions", {{"X-A", true}, {"X-C", 2}}}}, true},
      {{{"oid", "1.2.3"}, {"extensions", {{"X-A B", true}}}}, false},
  };
  for (const auto& c : cases) {
    const auto a = DecodeAttribute(c.body);
    // Stops here if the body does not decode, so a false below comes from the check and not from
    // decoding.
    ASSERT_TRUE(a.has_value()) << c.body.dump();
    EXPECT_EQ(IsWritable(*a), c.writable) << c.body.dump();
  }
}

TEST(IsWritable, RefusesPartsThatWouldChangeTheClassDescription) {
  // "MUST" is a well-formed word and is still refused, as a kind must come from the fixed list. A
  // may list of one empty text fails where a list left out passes.
  const struct {
    json body;
    bool writable;
  } cases[] = {
      {{{"oid", "1.2.3"}, {"name", {"x"}}, {"kind", "STRUCTURAL"}}, true},
      {{{"oid", "1.2.3"}, {"kind", "STRUCTURAL MUST cn"}}, false},
      {{{"oid", "1.2.3"}, {"kind", "MUST"}}, false},
      {{{"oid", "1.2.3"}, {"kind", "AUXILIARY"}}, true},
      {{{"oid", "1.2.3"}, {"sup", {"a $ b"}}}, false},
      {{{"oid", "1.2.3"}, {"must", {"cn)"}}}, false},
      {{{"oid", "1.2.3"}, {"may", {""}}}, false},
      {{{"oid", "1.2.3"}, {"extensions", {{"X-SKARN_NAMING", {"c'n"}}}}}, false},
      {{{"oid", "1.2.3"}, {"extensions", {{"X-SKARN_CONTAINMENT", {"o u"}}}}}, false},
      {{{"oid", "1.2.3"}, {"extensions", {{"X-SKARN_NAME", {"O'Brien"}}}}}, false},
      {{{"oid", "1.2.3"}, {"extensions", {{"X-SKARN_NAME", {"Two words"}}}}}, true},
      // A trustee whose DN holds a quote would end the template's quoted text.
      {{{"oid", "1.2.3"},
        {"extensions",
         {{"X-SKARN_ACL_TEMPLATES",
           {{{"privileges", {{"read", true}}},
             {"scope", "entry"},
             {"trusteeDN", "o=org/cn=o'neil"},
             {"attribute", "cn"}}}}}}},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWritable(kPrefix, ClassOf(c.body)), c.writable) << c.body.dump();
  }
}

// The syntax listing logs the numbers it cannot read once per listing, with their count and the first
// cut: twenty long tokens make one short record, and the listing answers the readable ones.
TEST(SyntaxListing, UnreadableNumbersAreLoggedOncePerListing) {
  testsupport::ResetProcessState();
  std::string log;
  logger::SetStderrForTest([&](std::string_view line) { log += line; });
  std::vector<std::string> values{"( 1.2.8 X-SKARN_SYNTAX '8' )"};
  // Each token is 262144 nines and a "z", about 5 MB over the twenty values, so a log that kept
  // even one of them whole would pass the limit below.
  for (int i = 0; i < 20; ++i) {
    values.push_back("( 1.2.9." + std::to_string(i) + " X-SKARN_SYNTAX '" + std::string(256 << 10, '9') +
                     "z' )");
  }
  // Answers any request with the same entry and a success result, under the request's own id so
  // that the client can match the replies.
  auto conn = std::make_shared<testsupport::FakeConn>([&](const ber::Packet& envelope) {
    const int64_t id = testsupport::IdOf(envelope);
    return testsupport::FakeConn::Replies{
        testsupport::Reply(id, testsupport::Entry("cn=schema", {{"ldapSyntaxes", values}})),
        testsupport::Reply(id, testsupport::Result(ldapclient::ApplicationSearchResultDone, 0))};
  });
  testsupport::HandlerHarness harness;
  harness.SignInOn(conn, "cn=admin,o=org");
  // Two listings show that the record is written once per listing, not once per process.
  for (int listing = 1; listing <= 2; ++listing) {
    auto a = harness.Call("GET", "/Quellis/v1/t1/schema/syntaxes");
    EXPECT_EQ(a.status, 200) << a.body.substr(0, 300);
    EXPECT_EQ(json::parse(a.body).size(), 21u);  // the unreadable numbers read as 0
    size_t records = 0;
    // The first search uses the full wording and later ones a shorter part; starting one past the
    // last hit keeps a record from being counted twice.
    for (size_t at =
             log.find("GetAllSyntaxes: 20 unreadable syntax numbers; the first: error parsing int value:");
         at != std::string::npos; at = log.find("GetAllSyntaxes: 20 unreadable", at + 1)) {
      ++records;
    }
    // The log is not emptied between listings, so both the count and the size limit grow with
    // `listing`.
    EXPECT_EQ(records, static_cast<size_t>(listing));
    EXPECT_LE(log.size(), static_cast<size_t>(listing) * 2048) << log.substr(0, 3000);
  }
  testsupport::ResetProcessState();
}

}  // namespace
}  // namespace quellis::schema
