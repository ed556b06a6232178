#pragma once
// The secrets a synchronization driver uses, and password checks through a driver: setting and clearing
// the driver's fixed passwords, which of them are set, the driver's named passwords, and whether an
// object's password in the driver's application matches.
//
// Passwords travel only inside the TLS connection: these functions neither log nor keep them.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ldapclient/conn.hpp"
#include "ldapclient/error.hpp"

namespace quellis::ldapclient::engine {

// Sets a named password; only this OID sends an empty description.
inline constexpr const char* kSetNamedPasswordOID = "2.16.840.1.113719.1.14.100.143";
// The two OIDs whose answer is the list of a driver's named passwords.
inline constexpr const char* kListNamedPasswordsOID = "2.16.840.1.113719.1.14.100.146";
inline constexpr const char* kReadNamedPasswordsOID = "2.16.840.1.113719.1.14.100.81";

struct PasswordRequest {
  std::string DriverDN;  // always sent, also when empty
  std::string Password;  // left out when empty (a clear)
  std::string ServerDN;  // left out when empty
  std::string ReqTypeOID;
};

struct PasswordStateRequest {
  std::string DriverDN;  // always sent
  std::string ServerDN;  // left out when empty
  std::string ReqTypeOID;
};

// Each field: 1 set, 0 not set, -1 unknown.
struct PasswordStateResponse {
  int64_t DriverObjectPassword = -1;
  int64_t ApplicationPassword = -1;
  int64_t RemoteLoaderPassword = -1;
};

// A request, and an element of the list that HandleNamedPassword returns.
struct NamedPasswordRequest {
  std::string Dn;        // the driver; left out when empty
  std::string Key;       // the named password's name; left out when empty
  std::string Desc;      // its description; left out when empty, except with kSetNamedPasswordOID
  std::string Password;  // left out when empty
  std::string ReqTypeOID;
  std::string ServerDn;  // left out when empty
};

struct CheckObjectPasswordRequest {
  std::string ServerDN;
  std::string DriverDN;
  std::string ObjectDN;
  int64_t Version = 0;
  int64_t Timeout = 0;
  std::string ConnectionObjectRDN;  // a fan-out driver's connection object; left out when empty
  std::string ReqTypeOID;
};

struct CheckObjectPasswordResponse {
  int64_t ResultCode = 0;
  int64_t DataHandle = 0;
  int64_t DataSize = 0;
};

PasswordRequest NewPasswordRequest(std::string driverdn, std::string password, std::string serverdn,
                                   std::string reqoid);
PasswordRequest NewClearPasswordRequest(std::string driverdn, std::string serverdn, std::string reqoid);
PasswordStateRequest NewPasswordStateRequest(std::string driverdn, std::string serverdn, std::string reqoid);
NamedPasswordRequest NewNamedPasswordRequest(std::string dn, std::string key, std::string desc,
                                             std::string password, std::string reqtypeoid,
                                             std::string serverdn);
NamedPasswordRequest NewNamedPasswordAllRequest(std::string dn, std::string reqtypeoid, std::string serverdn);
NamedPasswordRequest NewGetNamedPasswordRequest(std::string dn, std::string key, std::string reqtypeoid,
                                                std::string serverdn);
CheckObjectPasswordRequest NewCheckObjectPasswordRequest(std::string driverdn, std::string objectdn,
                                                         std::string reqoid);
CheckObjectPasswordRequest NewCheckObjectPasswordRequestV2(std::string serverDN, std::string driverdn,
                                                           std::string objectdn, int64_t version,
                                                           int64_t timeout, std::string connectionObjectRDN,
                                                           std::string reqoid);

// Request value: DriverDN, Password, ServerDN. The reply's value is not read.
std::expected<void, Error> HandlePasswordRequest(Conn& conn, const PasswordRequest& passwordrequest);

// Request value: DriverDN, ServerDN. The first-element octet of a response value holds the flags 1
// driver object, 2 application, 4 remote loader password; each field is 1 or 0 by its flag, and stays
// -1 without such an octet.
std::expected<PasswordStateResponse, Error> HandlePasswordStateRequest(Conn& conn,
                                                                       const PasswordStateRequest& request);

// Request value: Dn, Key, Desc, Password, ServerDn. The result, for each response value:
// - with kListNamedPasswordsOID or kReadNamedPasswordsOID exactly, the driver's list: a SEQUENCE of
//   entries, each a SEQUENCE of a key element and an optional description element, giving one element
//   with `Key` and `Desc` set. Every length may be in short or long form, so a long list or field is
//   read whole; a header or element running past the end of the value is the reply-value decoding
//   error.
// - with every other OID, one element with `Dn`, `Key` and `Desc` of the request and `Password` the
//   first-element text of the value; a value of 1 to 7 octets is the reply-value decoding error.
// No response value: an empty list.
std::expected<std::vector<NamedPasswordRequest>, Error> HandleNamedPassword(
    Conn& conn, const NamedPasswordRequest& namedpassword);

// Request value: ServerDN, ObjectDN, DriverDN (always, in this order), Version, Timeout (INTEGERs),
// ConnectionObjectRDN. The integers of the response values, read in order into one run, are the result
// when there are exactly three; otherwise all three are 0. The caller fetches the engine's message with
// HandleChunkedResult for `DataHandle` and `DataSize` when the result code calls for it.
std::expected<CheckObjectPasswordResponse, Error> HandleCheckObjectPasswordRequest(
    Conn& conn, const CheckObjectPasswordRequest& request);

}  // namespace quellis::ldapclient::engine
