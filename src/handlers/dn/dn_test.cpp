#include "handlers/dn/dn.hpp"

#include <gtest/gtest.h>

namespace quellis::dn {
namespace {

TEST(ExtractContainerDN, DropsTheFirstRdnAtAnUnescapedComma) {
  const struct {
    std::string_view dn, container;
  } cases[] = {
      {"cn=a,ou=b,o=c", "ou=b,o=c"},
      {"o=c", ""},
      {"", ""},
      // An escaped comma belongs to its RDN, and the escape stays.
      {"cn=a\\,b,o=c", "o=c"},
      {"cn=a,ou=x\\,y,o=c", "ou=x\\,y,o=c"},
      // An escaped backslash does not escape the comma after it.
      {"cn=a\\\\,o=c", "o=c"},
      // Empty pieces add no separator.
      {"cn=a,,o=c", "o=c"},
      {"cn=a,o=c,", "o=c"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractContainerDN(c.dn), c.container) << c.dn;
}

}  // namespace
}  // namespace quellis::dn
