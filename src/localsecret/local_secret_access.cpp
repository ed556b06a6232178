#include "localsecret/local_secret_access.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace quellis::localsecret {

namespace ss = quellis::secretstore;

int getLocalSecretData(int nameLength, const char* name, int* valueLength, ss::data** record) {
  *record = new ss::data{0, nullptr};
  int status = ss::getLocalSecret(nameLength, name, *record);
  *valueLength = (*record)->len;
  return status;
}

void getLocalSecretPasswd(const ss::data* record, char* buffer) {
  if (record->len > 0) std::memcpy(buffer, record->value, static_cast<std::size_t>(record->len));
}

int callPutLocalSecret(int nameLength, const char* name, int valueLength, const char* value) {
  return ss::putLocalSecret(nameLength, name, valueLength, value);
}

LocalSecret GetLocalSecret(std::string_view name) {
  // Tolbrin stores a key from an output file named ".pem" under the empty name; an unset account
  // name must not read it as a password.
  if (name.empty()) return {std::string(), ss::kStoreNotFound};
  ss::initializeLocalSecret();  // a failed start shows as the read's status
  LocalSecret result;
  ss::data* record = nullptr;
  int length = 0;
  try {
    result.status = getLocalSecretData(static_cast<int>(name.size()), name.data(), &length, &record);
    if (length > 0) {
      result.value.resize(static_cast<std::size_t>(length));
      getLocalSecretPasswd(record, result.value.data());
    }
  } catch (const std::bad_alloc&) {
    result = {std::string(), ss::kStoreNoMemory};
  }
  if (record != nullptr) {
    if (record->value != nullptr) {
      OPENSSL_cleanse(record->value, static_cast<std::size_t>(record->len));
      std::free(record->value);
    }
    delete record;
  }
  return result;
}

}  // namespace quellis::localsecret
