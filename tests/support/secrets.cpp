/*
 * Hands a name and value to the local secret store by pointer and length; a nonzero return fails
 * the test, showing the name but not the value.
 */
#include "support/secrets.hpp"

#include <gtest/gtest.h>

#include "localsecret/local_secret_access.hpp"

namespace quellis::testsupport {

void PutSecret(const std::string& name, const std::string& value) {
  ASSERT_EQ(localsecret::callPutLocalSecret(static_cast<int>(name.size()), name.data(),
                                            static_cast<int>(value.size()), value.data()),
            0)
      << name;
}

}  // namespace quellis::testsupport
