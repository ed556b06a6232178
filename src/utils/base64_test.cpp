/*
 * Checks the encoders against fixed texts, the decoder against accepted and refused inputs, and
 * then both together over every byte value. A refused text is expected as an empty optional, which
 * is not the same as the empty string that "" decodes to.
 */
#include "utils/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quellis::utils {
namespace {

TEST(Base64, EncodesWithPaddingInBothAlphabets) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  // The length is given because the string starts with a zero byte, which would otherwise end it
  // at once.
  EXPECT_EQ(Base64Encode(std::string("\x00\xFF\x10\x80", 4)), "AP8QgA==");
  // These bytes split into the values 62, 63, 62, 63, the two places where the alphabets differ.
  EXPECT_EQ(Base64Encode("\xFB\xFF\xBF"), "+/+/");
  EXPECT_EQ(Base64UrlEncode("\xFB\xFF\xBF"), "-_-_");
  EXPECT_EQ(Base64UrlEncode("\xFB\xFF"), "-_8=");
  std::string out = "x";
  AppendBase64(out, "foo");
  EXPECT_EQ(out, "xZm9v");
}

TEST(Base64, DecodesStrictlySkippingOnlyLineBreaks) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"AP8QgA==", std::string("\x00\xFF\x10\x80", 4)},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"Zm\n8=", "fo"},
      {"Zg", std::nullopt},         // padding missing
      {"Zg=", std::nullopt},        // padding short
      {"Z===", std::nullopt},       // too much padding
      {"Zg==Zg==", std::nullopt},   // data after the padding
      {"Zm=v", std::nullopt},       // padding inside a group
      {"Zm9v YmFy", std::nullopt},  // blanks are not line breaks
      {"Zm9v\tYmFy", std::nullopt},
      {"-_-_", std::nullopt},  // the URL-safe alphabet is not the standard one
      {"not base64!", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
}

TEST(Base64, RoundTripsEveryByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // The lengths run from 256 down to 251, so groups end with no, one and two "=", and the bytes
  // shift through the places of a group.
  for (size_t n = 0; n <= 5; ++n) {
    const std::string part = bytes.substr(n);
    EXPECT_EQ(Base64Decode(Base64Encode(part)), part);
  }
}

}  // namespace
}  // namespace quellis::utils
