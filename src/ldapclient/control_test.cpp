/*
 * Checks the control classes against exact bytes and exact text. Small helpers build the expected
 * TLV bytes by hand, independently of the ber encoder, so a matching mistake in encoder and
 * decoder cannot hide. Encoding tests compare Encode() with those bytes. Decoding tests run the
 * bytes through ber::Decode and then DecodeControl, and look at String(), the typed fields or the
 * error. The tests share only the constant kTrue and the helpers, so they can run in any order.
 */
#include "ldapclient/control.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace quellis::ldapclient {
namespace {

using ber::Class;
using ber::Packet;

// Short-form TLV, enough for the small controls here.
std::string TLV(int tag, const std::string& content) {
  // The length goes into a single octet, so the content must stay at or below 127 bytes; from 128
  // on the high bit would be set and BER would read the octet as the long form. Oct("cn") comes
  // out as 04 02 63 6E.
  return std::string(1, static_cast<char>(tag)) + static_cast<char>(content.size()) + content;
}
std::string Oct(const std::string& s) { return TLV(0x04, s); }
std::string Seq(const std::string& s) { return TLV(0x30, s); }
// One content octet in two's complement, so only -128 to 127 can be written: Int(100) is 02 01 64,
// while Int(200) would read back as -56.
std::string Int(int v) { return TLV(0x02, std::string(1, static_cast<char>(v))); }
// BOOLEAN true as 01 01 FF; the single content octet FF is what DER requires for true.
const std::string kTrue = TLV(0x01, "\xff");

using testsupport::Hex;

// A failed decode is reported but does not stop the test, since EXPECT_TRUE carries on and the
// packet is returned as it is. The input therefore has to be well-formed on the outside, even
// where a test wants a broken control value.
Packet Decoded(const std::string& bytes) {
  ber::DecodeResult d = ber::Decode(bytes);
  EXPECT_TRUE(d.ok()) << d.error;
  return d.packet;
}

// Pins which optional parts are left out: a false criticality, an empty ordering rule, a false
// reverse flag, an empty context id and an empty ControlString value produce no element at all. An
// empty paging cookie is different and still goes out as 04 00.
TEST(Control, EncodingsMatchTheWireForm) {
  auto sss1 = NewControlServerSideSort({NewControlServerSideSortKey("cn", "", false)}, false);
  auto sss2 = NewControlServerSideSort({NewControlServerSideSortKey("cn", "2.5.13.3", true)}, true);
  auto paging = NewControlPaging(100);
  auto pagingCookie = NewControlPaging(5);
  // The explicit length 2 is needed because the cookie starts with a NUL; built from the bare
  // literal the string would be empty.
  pagingCookie->SetCookie(std::string("\x00\x01", 2));
  auto plain = std::make_shared<ControlString>();
  plain->ControlType = "1.2.3";
  auto full = std::make_shared<ControlString>();
  full->ControlType = "1.2.3";
  full->Criticality = true;
  full->ControlValue = "v";

  // Control values are BER wrapped in an octet string, hence Oct(Seq(...)). The sort key "cn"
  // alone gives 04 08 30 06 30 04 04 02 63 6E: the value, the key list, one key, its attribute. In
  // the VLV cases the target is a choice: tag A0 holds offset and count, 81 holds the assertion
  // value. With "m" given, the offset 3 and count 4 do not appear in the bytes.
  struct Case {
    const char* name;
    std::shared_ptr<Control> control;
    std::string want;
  } cases[] = {
      {"proxied auth: critical, raw octets", NewControlProxiedAuth("dn:cn=a,o=org"),
       Seq(Oct("2.16.840.1.113730.3.4.18") + kTrue + Oct("dn:cn=a,o=org"))},
      {"sort key with attribute only", sss1, Seq(Oct("1.2.840.113556.1.4.473") + Oct(Seq(Seq(Oct("cn")))))},
      {"sort key with rule and reverse", sss2,
       Seq(Oct("1.2.840.113556.1.4.473") + kTrue +
           Oct(Seq(Seq(Oct("cn") + TLV(0x80, "2.5.13.3") + TLV(0x81, "\xff")))))},
      {"paging, empty cookie", paging, Seq(Oct("1.2.840.113556.1.4.319") + Oct(Seq(Int(100) + Oct(""))))},
      {"paging with cookie", pagingCookie,
       Seq(Oct("1.2.840.113556.1.4.319") + Oct(Seq(Int(5) + Oct(std::string("\x00\x01", 2)))))},
      {"VLV by offset", NewControlVLV(1, 2, 3, 4, "", ""),
       Seq(Oct("2.16.840.1.113730.3.4.9") + Oct(Seq(Int(1) + Int(2) + TLV(0xA0, Int(3) + Int(4)))))},
      {"VLV by assertion with context", NewControlVLV(0, 9, 3, 4, "m", "ctx"),
       Seq(Oct("2.16.840.1.113730.3.4.9") + Oct(Seq(Int(0) + Int(9) + TLV(0x81, "m") + Oct("ctx"))))},
      {"manage DSA IT critical", NewControlManageDsaIT(true), Seq(Oct("2.16.840.1.113730.3.4.2") + kTrue)},
      {"manage DSA IT", NewControlManageDsaIT(false), Seq(Oct("2.16.840.1.113730.3.4.2"))},
      {"password policy request", NewControlBeheraPasswordPolicy(), Seq(Oct("1.3.6.1.4.1.42.2.27.8.5.1"))},
      {"disable VLV count", std::make_shared<ControlDisableVLVCount>(),
       Seq(Oct("2.16.840.1.113719.1.27.101.57"))},
      {"show deleted", std::make_shared<ControlMicrosoftShowDeleted>(), Seq(Oct("1.2.840.113556.1.4.417"))},
      {"notification", std::make_shared<ControlMicrosoftNotification>(), Seq(Oct("1.2.840.113556.1.4.528"))},
      {"string, type only", plain, Seq(Oct("1.2.3"))},
      {"string, full", full, Seq(Oct("1.2.3") + kTrue + Oct("v"))},
  };
  for (const auto& c : cases) {
    auto p = c.control->Encode();
    // The assertion has to come before p is dereferenced, and it ends the whole test on failure,
    // so later cases are then not run.
    ASSERT_TRUE(p.has_value()) << c.name;
    EXPECT_EQ(Hex(p->Encode()), Hex(c.want)) << c.name;
  }
  // Response-only controls give an empty optional rather than an empty packet, which is how
  // encodeControls can tell that there is nothing to add.
  EXPECT_FALSE(ControlVLVResponse().Encode().has_value());
  EXPECT_FALSE(ControlVChuPasswordMustChange().Encode().has_value());
  EXPECT_FALSE(ControlVChuPasswordWarning().Encode().has_value());
}

// The response-only control sits between two sendable ones, so the expected bytes prove both that
// it leaves no gap and that the others keep their order.
TEST(Control, EncodeControlsWrapsInListOrderAndSkipsResponseOnly) {
  ControlList list = {NewControlManageDsaIT(false), std::make_shared<ControlVLVResponse>(),
                      NewControlProxiedAuth("dn:x")};
  Packet p = encodeControls(list);
  EXPECT_EQ(Hex(p.Encode()), Hex(TLV(0xA0, Seq(Oct("2.16.840.1.113730.3.4.2")) +
                                               Seq(Oct("2.16.840.1.113730.3.4.18") + kTrue + Oct("dn:x")))));
  // An empty list still yields the [0] element with length zero, so a caller that wants no
  // controls element in its message must not add the result.
  EXPECT_EQ(Hex(encodeControls({}).Encode()), "A0 00");
}

TEST(Control, FindControlGivesTheFirstOfAType) {
  auto first = NewControlPaging(1);
  auto second = NewControlPaging(2);
  ControlList list = {NewControlManageDsaIT(true), first, second};
  // Compares pointers, not contents: the list holds two paging controls, and the call must hand
  // back the very object that comes first.
  EXPECT_EQ(FindControl(list, ControlTypePaging), first);
  EXPECT_EQ(FindControl(list, ControlTypeVLVResponse), nullptr);
  EXPECT_EQ(FindControl({}, ControlTypePaging), nullptr);
}

TEST(Control, DecodeReadsEachKnownControl) {
  // The response code is an ENUMERATED, tag 0A. Its zero octet is built with std::string(1, '\0')
  // because a "\0" literal would turn into an empty string and give a length of 0.
  std::string vlvNoContext = Seq(Int(5) + Int(100) + TLV(0x0A, std::string(1, '\0')));
  std::string vlvContext = Seq(Int(5) + Int(100) + TLV(0x0A, "\x03") + Oct("ctx"));
  // Tag A0 wraps the warning, in which 80 is the time to expiry and 81 the remaining grace logins;
  // a bare 81 beside it is the error. These bytes are A0 03 80 01 05 81 01 02, so Expire is 5,
  // Error is 2 and Grace keeps its -1.
  std::string policy = Seq(TLV(0xA0, TLV(0x80, "\x05")) + TLV(0x81, "\x02"));
  std::string grace = Seq(TLV(0xA0, TLV(0x81, "\x07")));

  // The expected text carries several quirks. A type without an entry in ControlTypeMap prints an
  // empty name, leaving two spaces before the parenthesis. The password warning prints Expire in
  // base 2, so "5" shows as 101. MustChange is true although the value sent is "0", so the value
  // is not taken as the flag. An unknown type becomes a ControlString whose value is printed as
  // raw bytes.
  struct Case {
    const char* name;
    std::string bytes;
    std::string string;  // String() of the result
  } cases[] = {
      {"paging, empty cookie", Seq(Oct(ControlTypePaging) + Oct(Seq(Int(10) + Oct("")))),
       R"(Control Type: Paging ("1.2.840.113556.1.4.319")  Criticality: false  PagingSize: 10  Cookie: "")"},
      {"paging, cookie and criticality",
       Seq(Oct(ControlTypePaging) + TLV(0x01, std::string(1, '\0')) + Oct(Seq(Int(10) + Oct("ab\x01")))),
       R"(Control Type: Paging ("1.2.840.113556.1.4.319")  Criticality: false  PagingSize: 10  Cookie: "ab\x01")"},
      {"VLV response without context", Seq(Oct(ControlTypeVLVResponse) + Oct(vlvNoContext)),
       R"(Control Type: Virtual List View Response ("2.16.840.1.113730.3.4.10") Target Position:5  Content Count:100  Response Code:0  Context Id:)"},
      {"VLV response with context", Seq(Oct(ControlTypeVLVResponse) + Oct(vlvContext)),
       R"(Control Type: Virtual List View Response ("2.16.840.1.113730.3.4.10") Target Position:5  Content Count:100  Response Code:3  Context Id:ctx)"},
      {"password policy, expiry and error", Seq(Oct(ControlTypeBeheraPasswordPolicy) + Oct(policy)),
       R"(Control Type: Password Policy - Behera Draft ("1.3.6.1.4.1.42.2.27.8.5.1")  Criticality: false  Expire: 5  Grace: -1  Error: 2, ErrorString: Password must be changed)"},
      {"password policy, grace", Seq(Oct(ControlTypeBeheraPasswordPolicy) + Oct(grace)),
       R"(Control Type: Password Policy - Behera Draft ("1.3.6.1.4.1.42.2.27.8.5.1")  Criticality: false  Expire: -1  Grace: 7  Error: -1, ErrorString: )"},
      {"must change", Seq(Oct(ControlTypeVChuPasswordMustChange) + Oct("0")),
       R"(Control Type:  ("2.16.840.1.113730.3.4.4")  Criticality: false  MustChange: true)"},
      {"password warning in binary", Seq(Oct(ControlTypeVChuPasswordWarning) + Oct("5")),
       R"(Control Type:  ("2.16.840.1.113730.3.4.5")  Criticality: false  Expire: 101)"},
      {"manage DSA IT keeps criticality", Seq(Oct(ControlTypeManageDsaIT) + kTrue),
       R"(Control Type: Manage DSA IT ("2.16.840.1.113730.3.4.2")  Criticality: true)"},
      {"notification", Seq(Oct(ControlTypeMicrosoftNotification)),
       R"(Control Type: Change Notification - Microsoft ("1.2.840.113556.1.4.528"))"},
      {"show deleted", Seq(Oct(ControlTypeMicrosoftShowDeleted)),
       R"(Control Type: Show Deleted Objects - Microsoft ("1.2.840.113556.1.4.417"))"},
      {"unknown with value", Seq(Oct("1.2.3.4") + Oct("some value")),
       R"(Control Type:  ("1.2.3.4")  Criticality: false  Control Value: some value)"},
      {"unknown, critical with value", Seq(Oct("1.2.3.4") + kTrue + Oct("v")),
       R"(Control Type:  ("1.2.3.4")  Criticality: true  Control Value: v)"},
      {"server-side sort response is a string control",
       Seq(Oct("1.2.840.113556.1.4.474") + Oct(Seq(TLV(0x0A, std::string(1, '\0'))))),
       std::string(R"(Control Type:  ("1.2.840.113556.1.4.474")  Criticality: false  Control Value: )") +
           Seq(TLV(0x0A, std::string(1, '\0')))},
  };
  for (auto& c : cases) {
    // DecodeControl takes a non-const reference because it writes descriptions into the element,
    // so the packet must be a named variable.
    Packet p = Decoded(c.bytes);
    auto control = DecodeControl(p);
    // The streamed message is evaluated only when the assertion fails, which is also the only time
    // control.error() may be read.
    ASSERT_TRUE(control.has_value()) << c.name << ": " << control.error().Text();
    EXPECT_EQ((*control)->String(), c.string) << c.name;
  }
}

// Checks the concrete class behind the base pointer: the cast gives null if DecodeControl fell
// back to another control type, and the assertion stops the test before the pointer is used.
TEST(Control, DecodedValuesAreTyped) {
  Packet p = Decoded(Seq(Oct(ControlTypePaging) + Oct(Seq(Int(10) + Oct("")))));
  auto paging = std::dynamic_pointer_cast<ControlPaging>(*DecodeControl(p));
  ASSERT_TRUE(paging);
  EXPECT_EQ(paging->PagingSize, 10u);
  EXPECT_TRUE(paging->Cookie.empty());
  // These descriptions are a side effect of DecodeControl on the packet passed in, so they can
  // only be checked after the call.
  EXPECT_EQ(p.children[0].description, "Control Type (Paging)");
  EXPECT_EQ(p.children[1].description, "Control Value (Paging)");

  Packet v = Decoded(Seq(Oct(ControlTypeVLVResponse) + Oct(Seq(Int(5) + Int(100) + TLV(0x0A, "\x03")))));
  auto vlv = std::dynamic_pointer_cast<ControlVLVResponse>(*DecodeControl(v));
  ASSERT_TRUE(vlv);
  EXPECT_EQ(vlv->TargetPosition, 5);
  EXPECT_EQ(vlv->ContentCount, 100);
  EXPECT_EQ(vlv->ResponseCode, 3);
  EXPECT_EQ(vlv->ContextID, "");

  // The warning value is decimal text in the octet string, not a BER integer: the four characters
  // "3600" become the number 3600.
  Packet w = Decoded(Seq(Oct(ControlTypeVChuPasswordWarning) + Oct("3600")));
  auto warning = std::dynamic_pointer_cast<ControlVChuPasswordWarning>(*DecodeControl(w));
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->Expire, 3600);
}

// In each case the outer sequence is valid BER, so the refusal has to come from DecodeControl. The
// broken bytes sit inside the value: 30 05 02 announces five content bytes and has one, 30 09
// announces nine and has none, and TLV(0x81, "") is an integer without the content octet it needs.
// A paging control with no value at all fails with the same message as an undecodable one.
TEST(Control, DecodeRefusesMalformedControls) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string errorPrefix;
  } cases[] = {
      {"no children", Seq(""), "at least one child is required for control type"},
      {"four children", Seq(Oct("1.2.3") + kTrue + Oct("a") + Oct("b")),
       "more than 3 children is invalid for controls"},
      {"paging value is no BER", Seq(Oct(ControlTypePaging) + Oct("\x30\x05\x02")),
       "failed to decode data bytes: "},
      {"VLV response value is no BER", Seq(Oct(ControlTypeVLVResponse) + Oct("\xff")),
       "failed to decode data bytes: "},
      {"password policy value is no BER", Seq(Oct(ControlTypeBeheraPasswordPolicy) + Oct("\x30\x09")),
       "failed to decode data bytes: "},
      {"password policy error not an integer",
       Seq(Oct(ControlTypeBeheraPasswordPolicy) + Oct(Seq(TLV(0x81, "")))), "failed to decode data bytes: "},
      {"warning not a number", Seq(Oct(ControlTypeVChuPasswordWarning) + Oct("soon")),
       "failed to parse value as int: "},
      {"paging without value", Seq(Oct(ControlTypePaging)), "failed to decode data bytes: "},
  };
  for (auto& c : cases) {
    Packet p = Decoded(c.bytes);
    auto control = DecodeControl(p);
    ASSERT_FALSE(control.has_value()) << c.name;
    EXPECT_TRUE(control.error().plain) << c.name;
    // Only the prefix is compared, since the text after it is the detail of the particular
    // decoding or parsing failure.
    EXPECT_EQ(control.error().Text().substr(0, c.errorPrefix.size()), c.errorPrefix) << c.name;
  }
}

TEST(Control, StringFormsOfSentControls) {
  auto paging = NewControlPaging(10);
  // The cookie holds the single byte 01 after "ab", while the raw string expected below has the
  // four characters \x01: String() escapes what cannot be printed.
  paging->SetCookie("ab\x01");
  ControlString s;
  s.ControlType = "1.2.3";
  s.Criticality = true;
  s.ControlValue = "v";
  ControlVChuPasswordWarning negative;
  negative.Expire = -5;
  // An empty ordering rule leaves its place in the sort key text, so the second key prints as {sn
  // false} with two spaces. The negative warning shows the sign in front of the base 2 digits: -5
  // becomes -101.
  struct Case {
    std::string got, want;
  } cases[] = {
      {s.String(), R"(Control Type:  ("1.2.3")  Criticality: true  Control Value: v)"},
      {paging->String(),
       R"(Control Type: Paging ("1.2.840.113556.1.4.319")  Criticality: false  PagingSize: 10  Cookie: "ab\x01")"},
      {NewControlServerSideSort({NewControlServerSideSortKey("cn", "2.5.13.3", true),
                                 NewControlServerSideSortKey("sn", "", false)},
                                true)
           ->String(),
       R"(Control Type: Server Side Sort ("1.2.840.113556.1.4.473")  Criticality: true  SortKeyList: [{cn 2.5.13.3 true} {sn  false}])"},
      {NewControlVLV(1, 2, 3, 4, "", "ctx")->String(),
       R"(Control Type: Virtual List View ("2.16.840.1.113730.3.4.9")  Criticality: false  Before Count: 1 After Count: 2 Target Offset: 3  Content Count: 4  Assertion Value:   Context ID: ctx)"},
      {NewControlBeheraPasswordPolicy()->String(),
       R"(Control Type: Password Policy - Behera Draft ("1.3.6.1.4.1.42.2.27.8.5.1")  Criticality: false  Expire: -1  Grace: -1  Error: -1, ErrorString: )"},
      {negative.String(), R"(Control Type:  ("2.16.840.1.113730.3.4.5")  Criticality: false  Expire: -101)"},
      {NewControlProxiedAuth("dn:cn=a")->String(),
       R"(Control Type: Proxied Authorization Control ("2.16.840.1.113730.3.4.18"), authzid: dn:cn=a)"},
      {ControlDisableVLVCount().String(),
       R"(Control Type: Disable VLV page count ("2.16.840.1.113719.1.27.101.57"))"},
      {NewControlManageDsaIT(false)->String(),
       R"(Control Type: Manage DSA IT ("2.16.840.1.113730.3.4.2")  Criticality: false)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Control, Tables) {
  // The header declares twelve control OIDs but only ten have names; the two VChu password types
  // are the ones that print without a name. A new entry in the table means changing this count.
  EXPECT_EQ(ControlTypeMap().size(), 10u);
  EXPECT_EQ(ControlTypeName("1.2.3"), "");
  EXPECT_EQ(BeheraPasswordPolicyErrorMap().size(), 9u);
  EXPECT_EQ(BeheraPasswordPolicyErrorMap().at(BeheraPasswordInHistory),
            "New password is in list of old passwords");
  auto p = NewControlBeheraPasswordPolicy();
  // -1 stands for "not given" in the numeric fields. Zero could not serve, because error 0 is
  // BeheraPasswordExpired.
  EXPECT_EQ(p->Expire, -1);
  EXPECT_EQ(p->Grace, -1);
  EXPECT_EQ(p->Error, -1);
  EXPECT_EQ(p->ErrorString, "");
}

}  // namespace
}  // namespace quellis::ldapclient
