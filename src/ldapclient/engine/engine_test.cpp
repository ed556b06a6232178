// Readers of the engine's response values and the request encodings, without a server.
#include "ldapclient/engine/engine.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ldapclient/engine/extended_modify.hpp"
#include "ldapclient/engine/version.hpp"
#include "support/hex.hpp"

namespace quellis::ldapclient::engine {
namespace {

using testsupport::Hex;
using testsupport::Unhex;

// A response value as the engine writes it: SEQUENCE with a four-octet length around `content`.
std::string Value(const std::string& content) {
  std::string v = Unhex("30 84");
  for (int shift = 24; shift >= 0; shift -= 8)
    v.push_back(static_cast<char>((content.size() >> shift) & 0xFF));
  return v + content;
}

TEST(IntegerList, ReadsEveryElement) {
  struct Case {
    std::string value;
    std::vector<int64_t> numbers;
  } cases[] = {
      {Unhex("30 84 00 00 00 06 02 01 05 02 01 FF"), {5, 255}},
      {Unhex("30 84 00 00 00 02 02 00"), {0}},  // empty content
      {Unhex("30 84 00 00 00 00"), {}},
      {Unhex("30 84 00 00 00 0A 04 08 80 00 00 00 00 00 00 01"), {INT64_MIN + 1}},  // tag not looked at
      {Unhex("30 84 00 00 00 05 02 81 02 01 00"), {256}},  // long-form element length
      {Unhex("30 06 02 01 07 02 01 08"), {7, 8}},          // short-form SEQUENCE length
  };
  for (const auto& c : cases) {
    auto numbers = getChunkedResultHandles(c.value);
    ASSERT_TRUE(numbers.has_value()) << Hex(c.value) << ": " << numbers.error().Text();
    EXPECT_EQ(*numbers, c.numbers) << Hex(c.value);
  }
}

TEST(IntegerList, ReadsTheWholeAnnouncedLengthUpToTheLongestForm) {
  // 100 elements: a contents length of 300 (00 00 01 2C), read to octet 306 and not cut at 6 + 0x2C; no
  // reply holds that many numbers, so the list is refused once it passes the longest form.
  std::string content;
  for (int i = 0; i < 100; ++i) content += Unhex("02 01") + std::string(1, static_cast<char>(i));
  auto refused = getChunkedResultHandles(Value(content));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().ResultCode, ErrorUnexpectedResponse);
  // Four numbers of eight octets (a contents length of 40): read whole.
  content.clear();
  for (int i = 1; i <= 4; ++i)
    content += Unhex("02 08 00 00 00 00 00 00 01") + std::string(1, static_cast<char>(i));
  auto numbers = getChunkedResultHandles(Value(content));
  ASSERT_TRUE(numbers.has_value()) << numbers.error().Text();
  EXPECT_EQ(*numbers, (std::vector<int64_t>{257, 258, 259, 260}));
}

TEST(IntegerList, DecodingErrors) {
  for (std::string hex : {
           "30 84 00 00 00",                                      // shorter than its header
           "30 84 00 00 00 0B 02 09 01 02 03 04 05 06 07 08 09",  // nine content octets
           "30 84 00 00 00 05 02 01 05 02",                       // an element's length octet beyond V
           "30 84 00 00 00 06 02 01 05 02 03 01",                 // an element's content beyond V
           "30 84 00 00 01 2C 02 01 05",                          // the SEQUENCE's length beyond V
           "30 84 00 00 00 03 02 85 01",                          // a length of five octets
       }) {
    auto numbers = getChunkedResultHandles(Unhex(hex));
    ASSERT_FALSE(numbers.has_value()) << hex;
    EXPECT_EQ(numbers.error().ResultCode, ldapclient::ErrorUnexpectedResponse);
    EXPECT_NE(numbers.error().Err.find("could not be decoded"), std::string::npos);
  }
}

TEST(Readers, FirstElementAndChunkText) {
  struct Case {
    std::string hex;
    std::optional<std::string> text;
    std::optional<uint8_t> octet;
  } cases[] = {
      {"30 84 00 00 00 05 04 03 61 62 63", "abc", 'a'},
      {"30 84 00 00 00 05 04 01 61 62 63", "abc", 'a'},  // whatever follows the first element too
      {"30 84 00 00 00 03 04 81 00", "", std::nullopt},  // nine octets, empty piece
      {"30 84 00 00 00 02 04 00", "", std::nullopt},     // eight octets
      {"30 84 00 00 00 04 04 81 01 7A", "z", 'z'},
      {"30 84 00 00 00 01 04", std::nullopt, std::nullopt},
      {"30 84 00 00", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string v = Unhex(c.hex);
    auto text = FirstElementText(v);
    EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.text) << c.hex;
    auto chunk = ChunkText(v);
    EXPECT_EQ(chunk ? std::optional<std::string>(*chunk) : std::nullopt, c.text) << c.hex;
    EXPECT_EQ(FirstElementOctet(v), c.octet) << c.hex;
  }
  // A piece of 128 octets or more has a long-form length: read whole, without its length octets.
  std::string piece(300, 'x');
  std::string v = Value(Unhex("04 82 01 2C") + piece);
  EXPECT_EQ(ChunkText(v).value(), piece);
}

TEST(Readers, Int64FromByteSlice) {
  EXPECT_EQ(readInt64FromByteSlice(Unhex("FF")), 255);
  EXPECT_EQ(readInt64FromByteSlice(""), 0);
  EXPECT_EQ(readInt64FromByteSlice(Unhex("01 00")), 256);
  EXPECT_EQ(readInt64FromByteSlice(Unhex("FF FF FF FF FF FF FF FF")), -1);
  EXPECT_EQ(readInt64FromByteSlice(Unhex("00 FF FF FF FF FF FF FF")), INT64_C(72057594037927935));
}

TEST(Version, TextsAndErrors) {
  struct Case {
    std::string afterHeader;  // the octets from 8 on
    std::string text;         // empty: an error
  } cases[] = {
      {"30 21 04 50", "3.0.33.69"},
      {"00 40 00 05 20", "4.0.0.82"},  // not four octets: no edition suffix
      {"40 00 05 21", "4.0.0.82 AE"},
      {"41 02 05 22", "4.1.2.82 SE"},
      {"50 00 05 23", "5.0.0.82 BE"},
      {"40 00 05 20", "4.0.0.82 UE"},
      {"40 00 05 2F", "4.0.0.82 UE"},
      {"00 00 00 00 05", "0.0.0.0"},  // leading zero octets
      {"7F FF FF FF", "7.15.255.4095 UE"},
  };
  for (const auto& c : cases) {
    std::string octets = Unhex(c.afterHeader);
    std::string v = Value(Unhex("04") + std::string(1, static_cast<char>(octets.size())) + octets);
    auto text = VersionFromValue(v);
    ASSERT_TRUE(text.has_value()) << c.afterHeader << ": " << text.error().Text();
    EXPECT_EQ(*text, c.text) << c.afterHeader;
  }
  // A value that is no usable number is a reply that does not decode (205), never a plain error that
  // would read as a broken connection.
  auto syntax = VersionFromValue(Unhex("30 84 00 00 00 02 04 00"));
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().ResultCode, ldapclient::ErrorUnexpectedResponse);
  EXPECT_EQ(syntax.error().Err, "ldap: HandleVersion: the engine's version number \"\" has no octets");
  auto range = VersionFromValue(Unhex("30 84 00 00 00 06 04 04 80 00 00 00"));
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().ResultCode, ldapclient::ErrorUnexpectedResponse);
  EXPECT_EQ(range.error().Err,
            "ldap: HandleVersion: the engine's version number \"80000000\" is out of range");
  auto shortValue = VersionFromValue(Unhex("30 84 00 00 00 00 04"));
  ASSERT_FALSE(shortValue.has_value());
  EXPECT_EQ(shortValue.error().ResultCode, ldapclient::ErrorUnexpectedResponse);
}

TEST(Encoding, ExtendedModifyRequest) {
  auto bare = NewExtendedModifyRequest("", "", {});
  // [APPLICATION 23] { [0] OID, [1] { 04 00, 04 00, 30 00 } }
  EXPECT_EQ(Hex(EncodeExtendedModify(bare).Encode()),
            "77 28 80 1E " + Hex(ExtendedModifyOID) + " 81 06 04 00 04 00 30 00");
  auto r = NewExtendedModifyRequest("o", "s", {});
  r.Replace("cn", {"a", "b"});
  r.Delete("sn", {});
  EXPECT_EQ(Hex(EncodeExtendedModify(r).Encode()),
            "77 4A 80 1E " + Hex(ExtendedModifyOID) +
                " 81 28 04 01 6F 04 01 73 30 20"
                " 30 11 0A 01 02 30 0C 04 02 63 6E 31 06 04 01 61 04 01 62"
                " 30 0B 0A 01 01 30 06 04 02 73 6E 31 00");
}

TEST(Encoding, ListFields) {
  EXPECT_EQ(Hex(TextListField({"a", "bc"}).Encode()), "31 07 04 01 61 04 02 62 63");
  EXPECT_EQ(Hex(IntegerListField({1, 300, -1}).Encode()), "31 0A 02 01 01 02 02 01 2C 02 01 FF");
}

TEST(EngineResultBudget, ResultsHeldAtOnceShareOneBudget) {
  struct Restore {
    ~Restore() { SetEngineResultBudget(0); }
  } restore;
  constexpr int64_t kMiB = int64_t{1} << 20;
  SetEngineResultBudget(3 * kMiB);
  auto fetch = [](int64_t total) {
    return FetchChunks(
        total, kMiB, FetchBounds{},
        [](int64_t amount) -> std::expected<std::string, Error> {
          return std::string(static_cast<size_t>(amount), 'r');
        },
        false);
  };
  std::optional<ChunkedFetch> first = fetch(2 * kMiB);
  ASSERT_FALSE(first->refused);
  EXPECT_EQ(first->data.size(), static_cast<size_t>(2 * kMiB));
  // While the first is held, a second of the same size finds no room and keeps nothing.
  ChunkedFetch second = fetch(2 * kMiB);
  ASSERT_TRUE(second.refused);
  EXPECT_NE(second.refused->Text().find("engine results held at once"), std::string::npos)
      << second.refused->Text();
  EXPECT_EQ(second.refused->ResultCode, ErrorUnexpectedResponse);
  second = {};
  // Once the first is gone, its share is free again.
  first.reset();
  EXPECT_EQ(EngineResultsHeld(), 0u);
  ChunkedFetch third = fetch(2 * kMiB);
  EXPECT_FALSE(third.refused);
  EXPECT_EQ(third.data.size(), static_cast<size_t>(2 * kMiB));
}

}  // namespace
}  // namespace quellis::ldapclient::engine
