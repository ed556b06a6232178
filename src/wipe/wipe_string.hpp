#pragma once
// Clearing a secret held in a plain string once it has served: its bytes are overwritten in place
// (including a short string's storage inside the object) before the string is emptied.
#include <openssl/crypto.h>

#include <string>

namespace quellis::wipe {

inline void WipeString(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace quellis::wipe
