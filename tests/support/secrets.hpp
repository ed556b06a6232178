#pragma once
// Secrets in the local secret store, as Tolbrin and Wendric store them, for tests that run the service's
// own reads of the store. The store must be set up first (a SecretStoreTree and
// secretstore::initializeLocalSecret).
#include <string>

namespace quellis::testsupport {

// Stores `value` under `name`; a failure fails the calling test.
void PutSecret(const std::string& name, const std::string& value);

}  // namespace quellis::testsupport
