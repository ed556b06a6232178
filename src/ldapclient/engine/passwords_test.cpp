// Driver passwords, named passwords and password checks against the fake directory server: the exact
// request values and how each reply is read.
#include "ldapclient/engine/passwords.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldapclient/engine/engine_testing.hpp"

namespace quellis::ldapclient::engine {
namespace {

using testing::IntegersValue;
using testing::Oid;
using testing::Value;
using testpeers::Reply;
using testsupport::Hex;
using testsupport::Unhex;
using PasswordOps = testing::EngineTest;

// Only the bytes sent matter here, so each call's result is discarded. Fields are OCTET STRINGs
// written back to back: 04 01 64 is the one-octet text "d". The rows pin down which empty fields
// vanish and which still take a place, since the value carries no field names.
TEST_F(PasswordOps, RequestValues) {
  // In the first row the empty description is sent as 04 00 between the key 6B and the password
  // 70, while the empty server DN leaves nothing. The clear rows with OID 144 leave out an empty
  // description altogether, so the same struct encodes differently by OID.
  ExpectSent({
      {"named password set, empty description",
       [](Conn& c) {
         (void)HandleNamedPassword(c, NewNamedPasswordRequest("d", "k", "", "p", Oid(143), ""));
       },
       Oid(143), "04 01 64 04 01 6B 04 00 04 01 70"},
      {"named password clear",
       [](Conn& c) { (void)HandleNamedPassword(c, NewGetNamedPasswordRequest("d", "k", Oid(144), "")); },
       Oid(144), "04 01 64 04 01 6B"},
      {"named password clear, a description",
       [](Conn& c) {
         (void)HandleNamedPassword(c, NewNamedPasswordRequest("d", "k", "x", "", Oid(144), "s"));
       },
       Oid(144), "04 01 64 04 01 6B 04 01 78 04 01 73"},
      {"named password list",
       [](Conn& c) { (void)HandleNamedPassword(c, NewNamedPasswordAllRequest("d", Oid(146), "s")); },
       Oid(146), "04 01 64 04 01 73"},
      {"password, empty DN and password",
       [](Conn& c) { (void)HandlePasswordRequest(c, NewPasswordRequest("", "", "", Oid(67))); }, Oid(67),
       "04 00"},
      {"password on a server",
       [](Conn& c) { (void)HandlePasswordRequest(c, NewPasswordRequest("d", "p", "s", Oid(135))); }, Oid(135),
       "04 01 64 04 01 70 04 01 73"},
      {"password clear",
       [](Conn& c) { (void)HandlePasswordRequest(c, NewClearPasswordRequest("d", "s", Oid(136))); }, Oid(136),
       "04 01 64 04 01 73"},
      {"password state, empty DN",
       [](Conn& c) { (void)HandlePasswordStateRequest(c, NewPasswordStateRequest("", "", Oid(45))); },
       Oid(45), "04 00"},
      {"object password check",
       [](Conn& c) {
         (void)HandleCheckObjectPasswordRequest(c, NewCheckObjectPasswordRequest("d", "o", Oid(37)));
       },
       Oid(37), "04 00 04 01 6F 04 01 64 02 01 00 02 01 00"},
      {"object password check on a server",
       [](Conn& c) {
         (void)HandleCheckObjectPasswordRequest(
             c, NewCheckObjectPasswordRequestV2("s", "d", "o", 2, 1, "cn=c", Oid(177)));
       },
       Oid(177), "04 01 73 04 01 6F 04 01 64 02 01 02 02 01 01 04 04 63 6E 3D 63"},
  });
}

// The flags are added up in one octet: 05 is 1 + 4, so the driver object and remote loader
// passwords are set and the application password is not, giving {1, 0, 1}. The third row holds an
// element of length zero, so there is no flag octet and the fields stay at -1, just as with no
// value at all.
TEST_F(PasswordOps, PasswordState) {
  struct Case {
    std::optional<std::string> value;
    std::vector<int64_t> state;
  } cases[] = {
      {Value(Unhex("04 01 05")), {1, 0, 1}},
      {Value(Unhex("04 01 02")), {0, 1, 0}},
      {Unhex("30 84 00 00 00 02 04 00"), {-1, -1, -1}},
      {std::nullopt, {-1, -1, -1}},
  };
  for (const auto& c : cases) {
    Reply reply = Reply::Extended(0);
    // A reply without a value and a reply with an empty element are different cases, so the value
    // is attached only when the row has one.
    if (c.value) reply.Value(*c.value);
    Answer(Oid(45), reply);
    auto r = HandlePasswordStateRequest(*conn_, NewPasswordStateRequest("d", "", Oid(45)));
    const std::string label = c.value ? Hex(*c.value) : "no value";
    ASSERT_TRUE(r) << label << ": " << r.error().Text();
    EXPECT_EQ(
        (std::vector<int64_t>{r->DriverObjectPassword, r->ApplicationPassword, r->RemoteLoaderPassword}),
        c.state)
        << label;
  }
}

// An entry of the named-password list is written like the list itself: Value() around its elements.
std::string Entry(const std::string& elements) { return Value(elements); }

// The length comes from `testing::Length` and not from a single octet, because the 200-octet key
// below is past 127, the largest length the short form can hold.
std::string Text(const std::string& s) { return "\x04" + testing::Length(s.size()) + s; }

TEST_F(PasswordOps, NamedPasswords) {
  using Keys = std::vector<std::pair<std::string, std::string>>;
  // Twenty entries push the list past what one length octet can count. An entry is 6 octets of
  // header, 6 or 7 of key and 13 of description, so ten of 25 and ten of 26 make 510.
  std::string longList;
  Keys longKeys;
  for (int i = 0; i < 20; ++i) {
    std::string key = "key" + std::to_string(i);
    longList += Entry(Text(key) + Text("description"));
    longKeys.emplace_back(key, "description");
  }
  // In the first row the outer length 0x18 is 24: an entry of 6 + 4 octets and one of 6 + 8. The
  // three failing rows each break a different bound: an entry header cut off after four octets, an
  // element claiming 5 octets where 2 are left, and an outer header cut off after three.
  struct Case {
    std::string name;
    std::string oid;
    std::optional<std::string> value;
    std::optional<Keys> keys;  // none: the decoding error
  } cases[] = {
      {"list", Oid(146),
       Unhex("30 84 00 00 00 18 30 84 00 00 00 04 04 02 6B 31 30 84 00 00 00 08 04 02 6B 32 04 02 64 32"),
       Keys{{"k1", ""}, {"k2", "d2"}}},
      {"a list over 255 octets", Oid(146), Value(longList), longKeys},
      {"a key of 200 octets", Oid(81), Value(Entry(Text(std::string(200, 'k')) + Text("d"))),
       Keys{{std::string(200, 'k'), "d"}}},
      {"no value", Oid(146), std::nullopt, Keys{}},
      {"an entry header past the value", Oid(146), Unhex("30 84 00 00 00 08 30 84 00 00"), std::nullopt},
      {"an element past the value", Oid(146), Unhex("30 84 00 00 00 0A 30 84 00 00 00 04 04 05 6B 31"),
       std::nullopt},
      {"a list shorter than its header", Oid(146), Unhex("30 84 00"), std::nullopt},
  };
  for (const auto& c : cases) {
    Reply reply = Reply::Extended(0);
    if (c.value) reply.Value(*c.value);
    Answer(c.oid, reply);
    auto r = HandleNamedPassword(*conn_, NewNamedPasswordAllRequest("d", c.oid, ""));
    // An expected failure ends the iteration here, since `r` then holds no list to read.
    if (!c.keys) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().ResultCode, ldapclient::ErrorUnexpectedResponse) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    Keys got;
    for (const auto& e : *r) {
      got.emplace_back(e.Key, e.Desc);
      // Joining the three strings checks in one step that each is empty: a list element carries
      // only the key and description, not the DN of the request.
      EXPECT_EQ(e.Dn + e.Password + e.ServerDn, "") << c.name;
    }
    EXPECT_EQ(got, *c.keys) << c.name;
  }

  // Any other OID: the request's names with the first-element text as the password.
  Answer(Oid(143), Reply::Extended(0).Value(Value(Text("secret"))));
  // The request sends the password "p" and the reply carries "secret", so the checks below can
  // tell which of the two ends up in the result.
  auto one = HandleNamedPassword(*conn_, NewNamedPasswordRequest("d", "k", "x", "p", Oid(143), "s"));
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Dn, "d");
  EXPECT_EQ((*one)[0].Key, "k");
  EXPECT_EQ((*one)[0].Desc, "x");
  EXPECT_EQ((*one)[0].Password, "secret");
  // No value is a success with an empty list, not an error, so callers have to check the size
  // before they take the first element.
  Answer(Oid(145), Reply::Extended(0));
  auto none = HandleNamedPassword(*conn_, NewNamedPasswordAllRequest("d", Oid(145), ""));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  // These 7 octets are well-formed BER in short form, yet they are refused: outside the list OIDs,
  // the reader needs at least 8 octets, as many as a six-octet SEQUENCE header and a two-octet
  // element header take.
  Answer(Oid(144), Reply::Extended(0).Value(Unhex("30 05 04 03 61 62 63")));
  auto tooShort = HandleNamedPassword(*conn_, NewGetNamedPasswordRequest("d", "k", Oid(144), ""));
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().ResultCode, ldapclient::ErrorUnexpectedResponse);
}

// Two or four integers give three zeros and no error, which a caller cannot tell from a reply of
// three real zeros. The last row differs: its INTEGER has 9 octets, more than an int64_t can hold,
// and that is a decoding error.
TEST_F(PasswordOps, ObjectPasswordCheck) {
  struct Case {
    std::string value;
    std::optional<std::vector<int64_t>> result;  // none: the decoding error
  } cases[] = {
      {IntegersValue({1, 4, 30}), std::vector<int64_t>{1, 4, 30}},
      {IntegersValue({1, 4}), std::vector<int64_t>{0, 0, 0}},
      {IntegersValue({1, 4, 30, 2}), std::vector<int64_t>{0, 0, 0}},
      {Unhex("30 84 00 00 00 0B 02 09 01 02 03 04 05 06 07 08 09"), std::nullopt},
  };
  for (const auto& c : cases) {
    Answer(Oid(37), Reply::Extended(0).Value(c.value));
    auto r = HandleCheckObjectPasswordRequest(*conn_, NewCheckObjectPasswordRequest("d", "o", Oid(37)));
    if (!c.result) {
      ASSERT_FALSE(r) << Hex(c.value);
      EXPECT_EQ(r.error().ResultCode, ldapclient::ErrorUnexpectedResponse);
      continue;
    }
    ASSERT_TRUE(r) << Hex(c.value) << ": " << r.error().Text();
    EXPECT_EQ((std::vector<int64_t>{r->ResultCode, r->DataHandle, r->DataSize}), *c.result) << Hex(c.value);
  }
}

}  // namespace
}  // namespace quellis::ldapclient::engine
