#pragma once
// Clearing a secret held in a plain string once it has served: its bytes are overwritten in place
// (including a short string's storage inside the object, up to its capacity) before the string is
// emptied.
#include <openssl/crypto.h>

#include <string>

namespace quellis::wipe {

inline void WipeString(std::string& secret) {
  // Up to its capacity: a short string moved from keeps its bytes inside the object, and one that
  // shrank keeps its longer past behind its end.
  secret.resize(secret.capacity());
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace quellis::wipe
