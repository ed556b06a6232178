#include "utils/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace quellis::utils {
namespace {

TEST(GenerateRandomString, DrawsFromTheAlphabet) {
  auto s = GenerateRandomString(24);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->size(), 24u);
  for (char c : *s) EXPECT_NE(RandomStringAlphabet.find(c), std::string_view::npos) << c;
  EXPECT_NE(*s, *GenerateRandomString(24));
  EXPECT_EQ(GenerateRandomString(0).value(), "");
}

// Every character is equally likely. Taking bytes modulo 63 would make "0".."3" come up 5/4 as often
// as the rest; over 630000 characters that is a surplus of about 2500 per character, where chance
// alone moves a count by about 100.
TEST(GenerateRandomString, HasNoModuloBias) {
  constexpr size_t kN = 630000;
  auto s = GenerateRandomString(kN);
  ASSERT_TRUE(s.has_value());
  std::array<size_t, 256> counts{};
  for (unsigned char c : *s) ++counts[c];
  const double expected = static_cast<double>(kN) / 63;
  for (char c : RandomStringAlphabet) {
    EXPECT_NEAR(static_cast<double>(counts[static_cast<unsigned char>(c)]), expected, 900) << c;
  }
}

TEST(GenerateRandomBytes, GivesTheRequestedLength) {
  auto b = GenerateRandomBytes(32);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), 32u);
  EXPECT_NE(*b, GenerateRandomBytes(32).value());
}

}  // namespace
}  // namespace quellis::utils
