#pragma once
// The PKI request frame: every certificate resource is one verb-and-JSON extended operation of the
// directory server wrapped the same way.
//
//   1-4  the handler frame's prologue (JSON content type, session, tree check, controls), run by the
//        route row with kPkiPrologue;
//   5    the body decoded strictly into the handler's request record (a PkiRecord table);
//   6    the record written as the payload, keys in record order, each kept or left out by its kind;
//   7-8  the operation sent on the caller's connection; a failure answered through HandleLdapError;
//   9    a reply text mapped by `errorhandler` (500 when it is not one JSON object);
//   10   an empty reply answered by the handler's own EmptyReply.
//
//   void CreateThing(frame::Caller& c) {
//     ThingRecord r;
//     RunPki<ldapclient::CreateThingRequest>(c, {.verb = "createThing", .empty = {201, kSuccessMessage}},
//                                            ThingFields(r), Via(&ldap::LDAPInter::CreateThing));
//   }
//
// The steps (DecodeRecord, Payload, SendAndAnswer, AnswerReply) are public too, for resources whose
// frame differs in a step.
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/frame/frame.hpp"
#include "http/response.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "ldap/facade.hpp"
#include "ldapclient/certificates.hpp"
#include "ldapclient/error.hpp"

namespace quellis::ldap_extensions {

// The prologue of every certificate resource: a failed session lookup without a directory code is
// answered 401 {"message": text}.
inline constexpr frame::Prologue kPkiPrologue{.noSession = frame::NoSession::DirectoryOrMessage};

// Answer texts of the certificate resources.
inline constexpr std::string_view errorMessage = "PKI Internal error";
inline constexpr std::string_view successMessage = "Certificate Created Successfully";
inline constexpr std::string_view replaceSuccessMessage = "Certificate Replaced Successfully";
inline constexpr std::string_view revokeSuccessMessage = "Certificate Revoked Successfully";
inline constexpr std::string_view validateSuccessMessage = "Certificate Validated Successfully";
inline constexpr std::string_view caCreateSuccessMessage = "CA Created Successfully";
inline constexpr std::string_view crlCreateSuccessMessage = "CRL Created Successfully";
inline constexpr std::string_view issueCrlSuccessMessage = "Issued CRL Successfully";
inline constexpr std::string_view updateCrlSuccessMessage = "Updated CRL Successfully";
inline constexpr std::string_view importCaSuccessMessage = "Imported CA Certificate Successfully";
inline constexpr std::string_view revokeCaSuccessMessage = "Revoked CA Certificate Successfully";
inline constexpr std::string_view validateCaSuccessMessage = "Validated CA Certificate Successfully";
inline constexpr std::string_view validateTrustedRootCertSuccessMessage =
    "Validated Trusted Root Certificates Successfully";
inline constexpr std::string_view tolmRevokeSuccessMessage = "Tolm Certificate Revoked Successfully";
inline constexpr std::string_view approveCsrSuccessMessage = "Approved Tolm CSR Successfully";

// Reply codes of the directory server that map to statuses of their own.
inline constexpr int64_t SKARN_NO_SUCH_ENTRY = -601;
inline constexpr int64_t SKARN_NO_SUCH_VALUE = -602;
inline constexpr int64_t SKARN_ATTRIBUTE_NOT_FOUND = -603;
inline constexpr int64_t SKARN_DUPLICATE_ATTRIBUTE = -606;
inline constexpr int64_t SKARN_DUPLICATE_VALUE = -614;
inline constexpr int16_t ERR_SKARN_OBJECT_NOT_FOUND = -601;
inline constexpr int16_t PKI_SUCCESS = 0;
inline constexpr int16_t PKI_OVERWRITE = 1;

// One key of a request record: how its value is read from the body and whether and how it is written
// into the payload.
class PkiField {
 public:
  // A JSON string; left out when empty.
  static PkiField Text(std::string_view key, std::string* out);
  // A whole number in the signed 64-bit range; null or absent leaves it unset. Unset is left out,
  // or written as null when `alwaysSent`.
  static PkiField Integer(std::string_view key, std::optional<int64_t>* out, bool alwaysSent = false);
  // A whole number in the signed 16-bit range; left out when 0.
  static PkiField Short(std::string_view key, int16_t* out);
  // A number within single precision; left out when 0, written as the shortest decimal that reads
  // back as the same single-precision value.
  static PkiField Single(std::string_view key, float* out);
  // Lists; left out when empty or null.
  static PkiField IntegerList(std::string_view key, std::vector<int64_t>* out);
  static PkiField TextList(std::string_view key, std::vector<std::string>* out);
  template <class T>
  static PkiField RecordList(std::string_view key, std::vector<T>* out,
                             std::function<std::vector<PkiField>(T&)> fields);

  // The decoding side, for frame::DecodeValue.
  const frame::Field& Decoder() const { return decoder_; }
  // Writes key and value into an open object, or nothing when the kind leaves the value out.
  void Encode(json::Writer& w) const { encode_(w); }

 private:
  PkiField(frame::Field decoder, std::function<void(json::Writer&)> encode)
      : decoder_(std::move(decoder)), encode_(std::move(encode)) {}

  frame::Field decoder_;
  std::function<void(json::Writer&)> encode_;
};

using PkiRecord = std::vector<PkiField>;

// The payload of a record: a JSON object with the record's keys in record order.
std::string Payload(const PkiRecord& record);
// The shortest decimal that reads back as `v` in single precision (0.1f gives "0.1").
std::string SingleText(float v);

// Shared records of the certificate requests.
struct SubjectAltName {
  std::optional<int64_t> type;
  std::string value;
};
PkiRecord SubjectAltNameFields(SubjectAltName& r);

struct Extension {
  std::optional<int64_t> flags;
  std::string value;
};
PkiRecord ExtensionFields(Extension& r);

// How a handler answers a reply that carries no value: status and {"code":0,"message":...}, or, when
// `message` is empty, status 200 and no body.
struct EmptyReply {
  int status = 200;
  std::string_view message{};
};

// How a handler answers an undecodable body.
enum class DecodeFailure {
  Message,        // 400 {"message":"PKI Internal error"}
  MessageLogged,  // the same, after an error record "Decode error:" + the fault, with tree and server
  String,         // 400 "PKI Internal error" as a JSON string
};

struct PkiRoute {
  std::string_view verb{};
  EmptyReply empty{};
  frame::Keys keys = frame::Keys::Strict;
  DecodeFailure decodeFailure = DecodeFailure::Message;
  // A reply that is not one JSON object is answered 500 "PKI Internal error" as a JSON string (else as
  // {"message": ...}).
  bool stringBadReply = false;
  // Applied to a non-empty reply text before it is decoded.
  std::function<void(std::string&)> rewriteReply{};
};

// A certificate operation on the caller's connection: the reply text or the error.
template <class Request>
using PkiOperation =
    std::function<std::expected<std::string, ldapclient::Error>(frame::Caller&, const Request&)>;

// The operation of the facade (the way every certificate operation but the backups goes).
template <class Request>
PkiOperation<Request> Via(
    std::expected<std::string, ldapclient::Error> (ldap::LDAPInter::*op)(ldapclient::Conn&, const Request&)) {
  return [op](frame::Caller& c, const Request& r) { return (c.ldap.*op)(c.Conn(), r); };
}
// An operation of the directory client called on the connection itself (the backups).
template <class Request>
PkiOperation<Request> Direct(std::expected<std::string, ldapclient::Error> (*op)(ldapclient::Conn&,
                                                                                 const Request&)) {
  return [op](frame::Caller& c, const Request& r) { return op(c.Conn(), r); };
}

// Step 5: the body decoded into `record`; on failure the answer of `how` is given and false returned.
bool DecodeRecord(frame::Caller& caller, const PkiRecord& record, frame::Keys keys, DecodeFailure how);

// Steps 9 and 10 for a reply text.
void AnswerReply(frame::Caller& caller, const PkiRoute& route, std::string reply);

// Steps 7 to 10 for a payload.
template <class Request>
void SendAndAnswer(frame::Caller& caller, const PkiRoute& route, std::string payload,
                   const PkiOperation<Request>& operation) {
  Request request;
  request.Verb = std::string(route.verb);
  request.Payload = std::move(payload);
  request.Controls = caller.controls;
  auto reply = operation(caller, request);
  if (!reply) return frame::AnswerError(caller, reply.error());
  AnswerReply(caller, route, std::move(*reply));
}

// Steps 5 to 10.
template <class Request>
void RunPki(frame::Caller& caller, const PkiRoute& route, const PkiRecord& record,
            const PkiOperation<Request>& operation) {
  if (!DecodeRecord(caller, record, route.keys, route.decodeFailure)) return;
  SendAndAnswer(caller, route, Payload(record), operation);
}

// The frame for resources whose payload is the request body itself, unread and unchecked. A body that
// cannot be read whole (beyond the POST limit) is answered 400 {"message":"PKI Internal error"} and
// nothing is sent: relaying a cut body would hand the server a request the caller never made.
template <class Request>
void RelayBody(frame::Caller& caller, const PkiRoute& route, const PkiOperation<Request>& operation) {
  auto body = caller.request.Body();
  if (!body) return frame::AnswerMessage(caller.response, 400, errorMessage);
  SendAndAnswer(caller, route, std::string(*body), operation);
}

// The reply mapping: `reply` (an object, or null) written as the body, keys in byte order, integers
// exactly, no line feed; the status from its "code": -601, -602, -603 give 404, -606 and -614 409, any
// other number (the integer part counts) or any other value 400; no "code", 200.
void errorhandler(const nlohmann::json& reply, http::Response& response);

template <class T>
PkiField PkiField::RecordList(std::string_view key, std::vector<T>* out,
                              std::function<std::vector<PkiField>(T&)> fields) {
  auto decoders = [fields](T& item) {
    std::vector<frame::Field> table;
    for (const auto& f : fields(item)) table.push_back(f.Decoder());
    return table;
  };
  return PkiField(frame::Field::List<T>(key, out, decoders),
                  [key = std::string(key), out, fields](json::Writer& w) {
                    if (out->empty()) return;
                    w.Key(key).BeginArray();
                    for (T& item : *out) {
                      w.BeginObject();
                      for (const auto& f : fields(item)) f.Encode(w);
                      w.EndObject();
                    }
                    w.EndArray();
                  });
}

}  // namespace quellis::ldap_extensions
