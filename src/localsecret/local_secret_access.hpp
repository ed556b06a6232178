#pragma once
// The service's read-only access to the local secret store, filled by Tolbrin and Wendric.
//
//   auto [value, status] = GetLocalSecret("cert");   // status 0: found
//
// Items are matched by their exact bytes: "cert" (the HTTPS key, PEM), the value form of the
// service account DN (its password; Wendric stores "admin,org" for cn=Admin,o=Org), "user-" and
// "passwd-" followed by a directory server's host (or its "host:port", for that port only),
// "braskclientid-" followed by the OAuth client id.
// Nothing here logs, and the value is never logged.
#include <string>
#include <string_view>

#include "secretstore/local_secret.hpp"

namespace quellis::localsecret {

struct LocalSecret {
  std::string value;  // empty unless found (and empty for an empty value)
  int status = 0;     // 0 when found, else the store's code (kStoreNotFound, -1496, ...)
};

// Starts the store's crypto-service client (a counted start that is never released) and reads one
// item. Safe to call from several threads at once. An empty name is not looked up: it gives empty
// text and kStoreNotFound, so an unset account name can never pick up another item.
LocalSecret GetLocalSecret(std::string_view name);

// The native layer under GetLocalSecret.
// Makes an empty record, asks the store for the item, hands back the record (free its value with
// free() and the record with delete) and its length; the store's status.
int getLocalSecretData(int nameLength, const char* name, int* valueLength, secretstore::data** record);
// Copies the record's bytes into buffer, which holds at least record->len bytes.
void getLocalSecretPasswd(const secretstore::data* record, char* buffer);
// Passes a write on to the store; the service itself never writes.
int callPutLocalSecret(int nameLength, const char* name, int valueLength, const char* value);

}  // namespace quellis::localsecret
