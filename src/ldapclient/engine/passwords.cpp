/*
 * Sets, clears, checks and lists the passwords of a driver through extended operations. The New
 * functions fill plain requests, the shorter ones by calling the fuller ones with empty fields,
 * and the caller supplies the OID. The Handle functions add the fields in wire order, wait for the
 * reply and read its values as flags, integers, a single text or a list. Lists are walked twice,
 * first to check and measure them against the reply budget and then to build the entries.
 */
#include "ldapclient/engine/passwords.hpp"

#include <functional>
#include <utility>

#include "ldapclient/engine/engine.hpp"
#include "ldapclient/extended.hpp"

namespace quellis::ldapclient::engine {
namespace {

using ldapclient::IntegerField;
using ldapclient::NewExtendedRequest;
using ldapclient::TextField;

// Walks the named-password list of one response value, calling `take` with each entry's key and
// description, building nothing. An entry holds two elements at most (key, then description): one more
// is no list of the engine's and, like a list that does not read, the decoding error.
std::optional<Error> WalkNamedPasswordList(
    std::string_view value, const std::function<void(std::string_view, std::string_view)>& take) {
  auto fail = [] { return ReplyValueDecodingError("HandleNamedPassword"); };
  // Offsets count from the start of `value`. For 30 0A 30 08 04 01 6B 04 03 61 62 63 the list
  // content runs from 2 to 12 and its one entry from 4 to 12; the key "k" is read at 4, the
  // description "abc" at 7, and the walk ends at 12.
  auto header = ElementHeaderAt(value, 0);
  if (!header) return fail();
  const uint64_t end = header->contentStart + header->length;
  uint64_t pos = header->contentStart;
  while (pos < end) {
    auto entry = ElementHeaderAt(value, static_cast<size_t>(pos));
    if (!entry) return fail();
    const uint64_t entryEnd = entry->contentStart + entry->length;
    std::string_view fields[2];
    size_t at = entry->contentStart;
    // The key, then the description when the entry has room for it.
    for (std::string_view& field : fields) {
      // An entry with a key alone leaves the description empty, and an entry without elements is
      // still passed on, with both texts empty.
      if (at >= entryEnd) break;
      // The call also moves `at` to the element that follows, which is how the loop gets from the
      // key to the description.
      auto content = ElementContentAt(value, at, &at);
      if (!content) return fail();
      field = *content;
    }
    // Bytes left after two elements mean a third one.
    if (at < entryEnd) return fail();
    // The texts are views, not copies, so `take` has to copy what it wants to keep.
    take(fields[0], fields[1]);
    pos = entryEnd;
  }
  return std::nullopt;
}

// The named-password list of one response value, appended to `list`: checked and counted against the
// request's budget before the first entry is built.
std::optional<Error> ReadNamedPasswordList(std::string_view value, std::vector<NamedPasswordRequest>& list) {
  uint64_t count = 0;
  uint64_t bytes = 0;
  // The first walk only adds up sizes, so a list that breaks off halfway leaves `list` as it was.
  if (auto err = WalkNamedPasswordList(value, [&](std::string_view key, std::string_view desc) {
        ++count;
        bytes += key.size() + desc.size();
      })) {
    return err;
  }
  // The struct size counts as well as the text, because many tiny entries take far more memory as
  // structs than on the wire. Three entries with 50 bytes of text are charged as three structs
  // plus 50.
  if (auto err = ldapclient::ChargeReply("HandleNamedPassword", count * sizeof(NamedPasswordRequest) + bytes))
    return err;
  // The list may already hold entries from earlier values, so the room is added to its present
  // size. The result of the second walk can be ignored, as the same bytes have just passed the
  // first.
  list.reserve(list.size() + static_cast<size_t>(count));
  (void)WalkNamedPasswordList(value, [&](std::string_view key, std::string_view desc) {
    // Only the key and the description are set; the other fields of a listed entry stay empty. The
    // assignments copy the text, so the entries outlive the reply.
    NamedPasswordRequest item;
    item.Key = key;
    item.Desc = desc;
    list.push_back(std::move(item));
  });
  return std::nullopt;
}

}  // namespace

PasswordRequest NewPasswordRequest(std::string driverdn, std::string password, std::string serverdn,
                                   std::string reqoid) {
  return PasswordRequest{.DriverDN = std::move(driverdn),
                         .Password = std::move(password),
                         .ServerDN = std::move(serverdn),
                         .ReqTypeOID = std::move(reqoid)};
}

PasswordRequest NewClearPasswordRequest(std::string driverdn, std::string serverdn, std::string reqoid) {
  // The empty password is left out of the message, so a clear request carries the driver and
  // perhaps the server, and the OID tells the engine what to do.
  return NewPasswordRequest(std::move(driverdn), "", std::move(serverdn), std::move(reqoid));
}

PasswordStateRequest NewPasswordStateRequest(std::string driverdn, std::string serverdn, std::string reqoid) {
  return PasswordStateRequest{
      .DriverDN = std::move(driverdn), .ServerDN = std::move(serverdn), .ReqTypeOID = std::move(reqoid)};
}

NamedPasswordRequest NewNamedPasswordRequest(std::string dn, std::string key, std::string desc,
                                             std::string password, std::string reqtypeoid,
                                             std::string serverdn) {
  return NamedPasswordRequest{.Dn = std::move(dn),
                              .Key = std::move(key),
                              .Desc = std::move(desc),
                              .Password = std::move(password),
                              .ReqTypeOID = std::move(reqtypeoid),
                              .ServerDn = std::move(serverdn)};
}

NamedPasswordRequest NewNamedPasswordAllRequest(std::string dn, std::string reqtypeoid,
                                                std::string serverdn) {
  // Without a key the request names no single password. The empty texts are left out when it is
  // sent, except that the OID for setting a password would still send the description.
  return NewNamedPasswordRequest(std::move(dn), "", "", "", std::move(reqtypeoid), std::move(serverdn));
}

NamedPasswordRequest NewGetNamedPasswordRequest(std::string dn, std::string key, std::string reqtypeoid,
                                                std::string serverdn) {
  return NewNamedPasswordRequest(std::move(dn), std::move(key), "", "", std::move(reqtypeoid),
                                 std::move(serverdn));
}

CheckObjectPasswordRequest NewCheckObjectPasswordRequest(std::string driverdn, std::string objectdn,
                                                         std::string reqoid) {
  // The short form still sends an empty server name and two zeros, since those fields are not
  // optional on the wire; only the empty connection name is dropped.
  return NewCheckObjectPasswordRequestV2("", std::move(driverdn), std::move(objectdn), 0, 0, "",
                                         std::move(reqoid));
}

CheckObjectPasswordRequest NewCheckObjectPasswordRequestV2(std::string serverDN, std::string driverdn,
                                                           std::string objectdn, int64_t version,
                                                           int64_t timeout, std::string connectionObjectRDN,
                                                           std::string reqoid) {
  return CheckObjectPasswordRequest{.ServerDN = std::move(serverDN),
                                    .DriverDN = std::move(driverdn),
                                    .ObjectDN = std::move(objectdn),
                                    .Version = version,
                                    .Timeout = timeout,
                                    .ConnectionObjectRDN = std::move(connectionObjectRDN),
                                    .ReqTypeOID = std::move(reqoid)};
}

// Waits for the engine's answer, so a refusal reaches the caller. Values in a successful reply are
// not looked at.
std::expected<void, Error> HandlePasswordRequest(Conn& conn, const PasswordRequest& passwordrequest) {
  std::vector<ber::Packet> fields;
  // Sent even when empty, so the driver is the first element in any case.
  fields.push_back(TextField(passwordrequest.DriverDN));
  AddTextUnlessEmpty(fields, passwordrequest.Password);
  AddTextUnlessEmpty(fields, passwordrequest.ServerDN);
  auto values = ExchangeForValues(conn, NewExtendedRequest(passwordrequest.ReqTypeOID, std::move(fields)));
  if (!values) return std::unexpected(std::move(values.error()));
  return {};
}

std::expected<PasswordStateResponse, Error> HandlePasswordStateRequest(Conn& conn,
                                                                       const PasswordStateRequest& request) {
  std::vector<ber::Packet> fields;
  fields.push_back(TextField(request.DriverDN));
  AddTextUnlessEmpty(fields, request.ServerDN);
  auto values = ExchangeForValues(conn, NewExtendedRequest(request.ReqTypeOID, std::move(fields)));
  if (!values) return std::unexpected(std::move(values.error()));
  PasswordStateResponse result;
  for (const auto& v : *values) {
    auto flags = FirstElementOctet(v);
    // A value without a readable octet is passed over and keeps what an earlier one gave; with
    // none at all the result stays at its defaults.
    if (!flags) continue;
    // One octet holds three flags, one bit each: 5 is binary 101 and gives driver object 1,
    // application 0 and remote loader 1. A later value replaces all three.
    result.DriverObjectPassword = (*flags & 1) ? 1 : 0;
    result.ApplicationPassword = (*flags & 2) ? 1 : 0;
    result.RemoteLoaderPassword = (*flags & 4) ? 1 : 0;
  }
  return result;
}

std::expected<std::vector<NamedPasswordRequest>, Error> HandleNamedPassword(
    Conn& conn, const NamedPasswordRequest& namedpassword) {
  std::vector<ber::Packet> fields;
  AddTextUnlessEmpty(fields, namedpassword.Dn);
  AddTextUnlessEmpty(fields, namedpassword.Key);
  // Setting a password sends its description even when there is none.
  if (namedpassword.ReqTypeOID == kSetNamedPasswordOID) {
    // The fields carry no names, so without this empty element the password would stand in the
    // description's place.
    fields.push_back(TextField(namedpassword.Desc));
  } else {
    AddTextUnlessEmpty(fields, namedpassword.Desc);
  }
  AddTextUnlessEmpty(fields, namedpassword.Password);
  AddTextUnlessEmpty(fields, namedpassword.ServerDn);
  auto values = ExchangeForValues(conn, NewExtendedRequest(namedpassword.ReqTypeOID, std::move(fields)));
  if (!values) return std::unexpected(std::move(values.error()));
  // These two operations answer with a list of entries; any other OID is read as one text per
  // value.
  const bool isList = namedpassword.ReqTypeOID == kListNamedPasswordsOID ||
                      namedpassword.ReqTypeOID == kReadNamedPasswordsOID;
  std::vector<NamedPasswordRequest> list;
  for (const auto& v : *values) {
    if (isList) {
      // An error in one value drops the entries already read from the values before it.
      if (auto err = ReadNamedPasswordList(v, list)) return std::unexpected(std::move(*err));
      continue;
    }
    // The engine's shortest answer is its SEQUENCE header with one element header.
    if (!v.empty() && v.size() < 8) return std::unexpected(ReplyValueDecodingError("HandleNamedPassword"));
    NamedPasswordRequest item;
    // The reply brings only the password, so the rest is copied from the request to make the item
    // complete.
    item.Dn = namedpassword.Dn;
    item.Key = namedpassword.Key;
    item.Desc = namedpassword.Desc;
    // When no text can be read, the item is still returned, with its password empty.
    if (auto text = FirstElementText(v)) item.Password = std::string(*text);
    list.push_back(std::move(item));
  }
  // A reply without values gives an empty list, which is a success.
  return list;
}

std::expected<CheckObjectPasswordResponse, Error> HandleCheckObjectPasswordRequest(
    Conn& conn, const CheckObjectPasswordRequest& request) {
  std::vector<ber::Packet> fields;
  // The first five fields are sent whatever they hold, so each keeps its position. The object goes
  // before the driver here, the other way round from the struct and the New functions.
  fields.push_back(TextField(request.ServerDN));
  fields.push_back(TextField(request.ObjectDN));
  fields.push_back(TextField(request.DriverDN));
  fields.push_back(IntegerField(request.Version));
  fields.push_back(IntegerField(request.Timeout));
  // As the last field, this one can be left out without shifting another.
  AddTextUnlessEmpty(fields, request.ConnectionObjectRDN);
  auto values = ExchangeForValues(conn, NewExtendedRequest(request.ReqTypeOID, std::move(fields)));
  if (!values) return std::unexpected(std::move(values.error()));
  auto numbers = IntegerRun(*values, "HandleCheckObjectPasswordRequest");
  if (!numbers) return std::unexpected(std::move(numbers.error()));
  // Any count other than three gives a default response and no error, so success alone does not
  // mean that the engine sent a result.
  if (numbers->size() != 3) return CheckObjectPasswordResponse{};
  return CheckObjectPasswordResponse{
      .ResultCode = (*numbers)[0], .DataHandle = (*numbers)[1], .DataSize = (*numbers)[2]};
}

}  // namespace quellis::ldapclient::engine
