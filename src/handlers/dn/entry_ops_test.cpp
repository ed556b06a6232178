// The entry of a password change read from the request path.
#include "handlers/dn/entry_ops.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/request.hpp"

namespace quellis::dn {
namespace {

TEST(GetResourceFromURL, TextBetweenPrefixAndSuffix) {
  struct Case {
    std::string target;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/Quellis/v1/t1/o=org/cn=u1/passwordModify", "o=org/cn=u1"},
      // the path is read decoded
      {"/Quellis/v1/t1/o=org%2Fcn=u%201/passwordModify", "o=org/cn=u 1"},
      // nothing between them, or the suffix ahead of the prefix's end
      {"/Quellis/v1/t1/passwordModify", ""},
      {"/Quellis/v1/t1passwordModify", ""},
      {"/passwordModify/Quellis/v1/t1/o=org", ""},
      // either missing
      {"/Quellis/v1/t2/o=org/passwordModify", ""},
      {"/Quellis/v1/t1/o=org/compare", ""},
      // first places count
      {"/Quellis/v1/t1/o=org/passwordModify/cn=x/passwordModify", "o=org"},
  };
  for (const auto& c : cases) {
    http::Request request;
    ASSERT_TRUE(request.SetTarget(c.target)) << c.target;
    EXPECT_EQ(GetResourceFromURL(request, "/passwordModify", "/Quellis/v1/t1"), c.want) << c.target;
  }
}

}  // namespace
}  // namespace quellis::dn
