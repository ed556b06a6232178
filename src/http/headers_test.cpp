/*
 * Checks that adding, reading, replacing and removing fields treat differently cased names as one.
 */
#include "http/headers.hpp"

#include <gtest/gtest.h>

namespace quellis::http {
namespace {

TEST(Headers, NamesIgnoreLetterCase) {
  Headers h;
  h.Add("Content-Type", "application/json");
  h.Add("X-Multi", "a");
  h.Add("x-multi", "b");
  EXPECT_EQ(h.Get("content-type"), "application/json");
  EXPECT_EQ(h.Values("X-MULTI"), (std::vector<std::string_view>{"a", "b"}));
  // Collapses the two fields into one, so once Content-Type is removed the size is 1.
  h.Set("X-MULTI", "c");
  EXPECT_EQ(h.Values("x-multi"), (std::vector<std::string_view>{"c"}));
  h.Remove("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Size(), 1u);
}

}  // namespace
}  // namespace quellis::http
