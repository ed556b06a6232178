/*
 * Checks the PKI field kinds and the helpers that decode certificate requests, without an HTTP
 * request or a directory connection. The payload tests go through Roundtrip, which decodes a JSON
 * text into a Sample and encodes the same record again, so one expected string covers both
 * directions. The remaining tests call the address, subject and PEM helpers directly with literal
 * input.
 */
#include "handlers/ldap_extensions/pki_frame.hpp"

#include <gtest/gtest.h>

#include "handlers/ldap_extensions/decode_csr.hpp"

namespace quellis::ldap_extensions {
namespace {

// Holds one variable for each field kind, and a second Integer to cover `alwaysSent`.
struct Sample {
  std::string name;
  std::optional<int64_t> size;
  std::optional<int64_t> flags;
  float period = 0;
  int16_t flag = 0;
  std::vector<int64_t> sizes;
  std::vector<std::string> points;
  std::vector<SubjectAltName> alt;

  // The record points into this object, so the Sample must stay alive and in place while the
  // record is used.
  PkiRecord Fields() {
    return {PkiField::Text("name", &name),
            PkiField::Integer("size", &size),
            PkiField::Integer("flags", &flags, /*alwaysSent=*/true),
            PkiField::Single("period", &period),
            PkiField::Short("flag", &flag),
            PkiField::IntegerList("sizes", &sizes),
            PkiField::TextList("points", &points),
            PkiField::RecordList<SubjectAltName>("alt", &alt, SubjectAltNameFields)};
  }
};

std::expected<std::string, std::string> Roundtrip(const std::string& body, frame::Keys keys) {
  Sample s;
  const PkiRecord record = s.Fields();
  std::vector<frame::Field> table;
  for (const auto& f : record) table.push_back(f.Decoder());
  // nlohmann's parse throws on malformed text, so the bodies must be valid JSON; only faults of
  // kind, range or key come back as the error.
  auto decoded = frame::DecodeValue(nlohmann::json::parse(body), table, keys);
  if (!decoded) return std::unexpected(decoded.error().message);
  return Payload(record);
}

TEST(PkiPayload, KeepsRecordOrderAndLeavesOutWhatItsKindLeavesOut) {
  struct Case {
    std::string body;
    std::string payload;
  };
  // The first case shows that "NAME" fills `name` even with strict keys, that a sent 0 survives in
  // an Integer, and that output follows the record rather than the body. The last uses 2^53 + 1,
  // which a double cannot hold, so it fails if integers ever pass through one.
  const Case cases[] = {
      {R"({"alt":[{"value":"v","type":0}],"size":0,"NAME":"n","flag":3})",
       R"({"name":"n","size":0,"flags":null,"flag":3,"alt":[{"type":0,"value":"v"}]})"},
      {R"({"name":"","size":null,"flags":7,"period":0,"flag":0,"sizes":[],"points":null,"alt":[]})",
       R"({"flags":7})"},
      {R"({"period":0.1,"sizes":[2048,4096],"points":["a"],"alt":[{}]})",
       R"({"flags":null,"period":0.1,"sizes":[2048,4096],"points":["a"],"alt":[{}]})"},
      {R"({"size":9007199254740993})", R"({"size":9007199254740993,"flags":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Roundtrip(c.body, frame::Keys::Strict), c.payload) << c.body;
}

TEST(PkiPayload, RefusesWrongKindsAndUnknownKeysWhenStrict) {
  // 1e3 is a whole number in value, but its exponent makes it a floating-point JSON number, so it
  // is refused. The last body puts the unknown key inside a list item.
  for (const char* body : {R"({"size":2048.5})", R"({"size":"2048"})", R"({"size":1e3})", R"({"flag":40000})",
                           R"({"period":"1"})", R"({"period":1e39})", R"({"sizes":2048})",
                           R"({"sizes":[1.5]})", R"({"x":1})", R"({"alt":[{"type":1,"x":1}]})"}) {
    EXPECT_FALSE(Roundtrip(body, frame::Keys::Strict)) << body;
  }
  // Lenient keys reach into nested records too: the item's unknown key is dropped and an empty
  // object remains.
  EXPECT_EQ(Roundtrip(R"({"x":1,"alt":[{"x":2}]})", frame::Keys::Lenient), R"({"flags":null,"alt":[{}]})");
}

TEST(PkiPayload, SingleTextIsTheShortestSinglePrecisionText) {
  // 16777217 is 2^24 + 1, which a float cannot hold, so the literal is already 16777216 before the
  // call.
  const std::pair<float, const char*> cases[] = {{0.1f, "0.1"},   {2.5f, "2.5"},
                                                 {365, "365"},    {16777217.0f, "16777216"},
                                                 {1e-7f, "1e-7"}, {-0.3f, "-0.3"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(SingleText(v), text);
}

TEST(DecodeCsrPieces, IpAddressText) {
  // Lengths are given explicitly because the bytes contain zeros. The IPv4-mapped address prints
  // in dotted form, a single zero group is not shortened to "::", and of two zero runs the longer
  // one is.
  const std::pair<std::string, const char*> cases[] = {
      {std::string("\x0a\x00\x00\x01", 4), "10.0.0.1"},
      {std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\xa8\x01\x02", 16), "192.168.1.2"},
      {std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16), "2001:db8::1"},
      {std::string("\x20\x01\x0d\xb8\0\0\0\x01\0\x01\0\x01\0\x01\0\x01", 16), "2001:db8:0:1:1:1:1:1"},
      {std::string("\x20\x01\0\0\0\0\0\x01\0\0\0\0\0\0\0\x01", 16), "2001:0:0:1::1"},
      {std::string(16, '\0'), "::"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(IpText(bytes), text);
}

TEST(DecodeCsrPieces, SubjectOrderGroupsAndEscapes) {
  csr::CertificateRequest r;
  // The literal after \x01 is split because "a" is a hex digit and would join the escape; "t" is
  // not, so the last value needs no split.
  r.subject = {{"2.5.4.6", "US", ""},
               {"1.2.3.4", "a",
                std::string("\x0c\x01"
                            "a",
                            3)},
               {"2.5.4.11", "a", ""},
               {"2.5.4.3", "#x, y ", ""},
               {"2.5.4.11", "b;<>\"+\\", ""},
               {"2.5.4.12", "t", std::string("\x13\x01t", 3)}};
  // The two OU values end up in one group although CN stands between them in the input. Types
  // without a short name come last, as # and the hex of their encoded bytes: 13 01 74 gives
  // #130174.
  EXPECT_EQ(SubjectDN(r), R"(CN=\#x\, y\ ,OU=a+OU=b\;\<\>\"\+\\,C=US,2.5.4.12=#130174,1.2.3.4=#0c0161)");
}

TEST(DecodeCsrPieces, FirstPemBlockSkipsWhatIsNoBlock) {
  EXPECT_EQ(FirstPemBlock("x\n-----BEGIN A-----\nYWJj\nZA==\n-----END A-----\n"), "abcd");
  // The first block's content is not base64, so the search moves on to the second, which also has
  // CRLF line ends and no final line break.
  EXPECT_EQ(
      FirstPemBlock("-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\r\nYQ==\r\n-----END B-----"),
      "a");
  EXPECT_FALSE(FirstPemBlock("no block here"));
  EXPECT_FALSE(FirstPemBlock("-----BEGIN A-----\nYQ==\n-----END B-----\n"));
  // A BEGIN marker counts only at the start of a line.
  EXPECT_FALSE(FirstPemBlock("x-----BEGIN A-----\nYQ==\n-----END A-----\n"));
}

TEST(DecodeCsrPieces, FirstPemBlockAfterBeginLinesThatNeverEnd) {
  std::string unfinished;
  // With this many openings, a search that scanned to the end of the text for each one would do
  // work growing with the square of their number.
  for (int i = 0; i < 200000; ++i) unfinished += "-----BEGIN -----\n";  // 3.4 MB
  struct Case {
    std::string name, text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"nothing but BEGIN lines", unfinished, std::nullopt},
      {"a block after them", unfinished + "-----BEGIN A-----\nYQ==\n-----END A-----\n", "a"},
      // The last BEGIN line before an END opens the block; its earlier ones hold it and are no base64.
      {"ended by the last of them", unfinished + "YWI=\n-----END -----\n", "ab"},
      {"an END of another label inside", "-----BEGIN A-----\nYQ==\n-----END B-----\nYQ==\n-----END A-----\n",
       std::nullopt},
      {"a BEGIN inside, then a block",
       "-----BEGIN A-----\n-----BEGIN B-----\nYQ==\n-----END A-----\n"
       "-----BEGIN C-----\nYg==\n-----END C-----\n",
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstPemBlock(c.text), c.bytes);
  }
}

}  // namespace
}  // namespace quellis::ldap_extensions
