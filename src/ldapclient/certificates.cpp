/*
 * Carries out certificate operations as LDAP extended requests. CertificateServiceRequestPacket
 * builds such a request from a name, a verb and a payload, and CertificateExchange sends a
 * finished packet and reduces the answer to text with ReplyText. The operations after them share
 * one body: each hands its request to CertificateServiceExchange, so the request's type and
 * contents, not the function called, determine what is asked. A caller gets back either the text
 * or an Error.
 */
#include "ldapclient/certificates.hpp"

#include <utility>
#include <vector>

#include "ldapclient/extended.hpp"

namespace quellis::ldapclient {

ber::Packet CertificateServiceRequestPacket(std::string_view requestName, std::string_view verb,
                                            std::string_view payload) {
  std::vector<ber::Packet> fields;
  // The verb goes in first and the payload second, and the request receives them in that order.
  // Swapping the two lines would change the message without any compile error, since both are
  // plain text.
  fields.push_back(TextField(verb));
  fields.push_back(TextField(payload));
  return NewExtendedRequest(requestName, std::move(fields));
}

// Drops whatever stands before the first opening brace: 'ok {"a":1}' becomes '{"a":1}'. Text after
// the closing brace is kept, and the content is not parsed, so a plain message that happens to
// contain a brace loses its beginning too.
std::string ReplyText(std::string_view value) {
  size_t brace = value.find('{');
  // Without a brace there is no place to cut, and with one at position 0 there is nothing to
  // remove; in both cases the value is returned whole, which includes an empty value.
  if (brace == std::string_view::npos || brace == 0) return std::string(value);
  return std::string(value.substr(brace));
}

// Consumes op, so a caller that wants to send the same request again has to build a new packet.
std::expected<std::string, Error> CertificateExchange(Conn& conn, ber::Packet op,
                                                      const ControlList& controls) {
  // An empty list is passed as a null pointer, the same convention the simple bind uses to leave
  // the controls out.
  auto message = PerformExtended(conn, std::move(op), controls.empty() ? nullptr : &controls);
  if (!message) return std::unexpected(std::move(message.error()));
  auto values = TaggedValues(*message);
  // Calling front on an empty container is undefined, so a reply without values ends here. It
  // counts as success with an empty string, which a caller cannot tell from a reply whose first
  // value was empty.
  if (values.empty()) return std::string();
  // Only the first value is used and later ones are ignored. ReplyText returns a string of its
  // own, so the result does not depend on message, which is destroyed on return.
  return ReplyText(values.front());
}

// Like the operations below, this works on the caller's connection and neither opens nor binds it.
std::expected<std::string, Error> CreateServerCertificate(Conn& conn,
                                                          const CreateServerCertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

// Takes a SignCSRRequest, while the next operation takes a GetCSRRequest. The request types do not
// follow the function names, so check the signature before filling one in.
std::expected<std::string, Error> CreateServerCertificateFromCSR(Conn& conn, const SignCSRRequest& request) {
  return CertificateServiceExchange(conn, request);
}

// The single call goes over conn; this function does not contact an external authority itself.
std::expected<std::string, Error> CreateServerCertificateUsingExternalCA(Conn& conn,
                                                                         const GetCSRRequest& request) {
  return CertificateServiceExchange(conn, request);
}

// The reply comes back as text and nothing is stored here, so keeping the backup is left to the
// caller.
std::expected<std::string, Error> BackupServerCert(Conn& conn, const BackupServerCertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> ImportServerCertificate(Conn& conn,
                                                          const ImportServerCertificateRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> ExportServerCertificate(Conn& conn,
                                                          const ExportServerCertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> GetServerCertificate(Conn& conn, const GetServerCertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> CreateFeldaneServiceObject(Conn& conn,
                                                             const CreateFeldaneServiceObjRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> GetServerChain(Conn& conn, const GetServerChainRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> RevokeServerCertificate(Conn& conn,
                                                          const RevokeServerCertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

// The return type has no separate verdict, just text or an Error, so a caller has to read the text
// to learn what the server reported. The other validating operations work the same way.
std::expected<std::string, Error> ValidateServerCertificate(Conn& conn,
                                                            const ValidateServerCertificateRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> ImportUserCertificate(Conn& conn,
                                                        const ImportUserCertificateRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> RevokeUserCertificate(Conn& conn, const RevokeUserCertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> CreateUserCertificate(Conn& conn, const CreateUserCertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

// Accepts the same request type as CreateUserCertificate and makes the same call, so for equal
// requests the two are interchangeable. A difference between them would have to come from the
// request's contents.
std::expected<std::string, Error> CreateUserCertificates(Conn& conn, const CreateUserCertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> ExportUserCertificate(Conn& conn, const ExportUserCertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> GetUserCertificates(Conn& conn, const GetUserCertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> BackupUserCert(Conn& conn, const BackupUserCertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> ValidateUserCertificate(Conn& conn,
                                                          const ValidateUserCertificateRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> CreateCertificateAuthority(
    Conn& conn, const CreateCertificateAuthorityRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> ImportCACertificate(Conn& conn, const ImportCACertificateRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> ValidateCACertificate(Conn& conn,
                                                        const ValidateCACertificateRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> BackupCACert(Conn& conn, const BackupCACertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> RevokeCACertificate(Conn& conn, const RevokeCACertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> GetCACertificates(Conn& conn, const GetCACertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

// Shares GetCACertRequest and the body with GetCACertificates; the choice of function alone does
// not ask for a chain.
std::expected<std::string, Error> GetCACertChain(Conn& conn, const GetCACertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> CreateCRLObject(Conn& conn, const CreateCRLObjectRequest& request) {
  return CertificateServiceExchange(conn, request);
}

// Does not call CreateCRLObject first; if a CRL object has to exist, the caller must see to the
// order.
std::expected<std::string, Error> IssueCRL(Conn& conn, const IssueCRLRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> UpdateCRL(Conn& conn, const UpdateCRLRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> GetCRLs(Conn& conn, const GetCRLsRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> GetTrustedRootCertificates(Conn& conn,
                                                             const GetTrustedRootCertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> ValidateTrustedRootCertificates(
    Conn& conn, const ValidateTrustedRootCertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> GetCorvelCertificate(Conn& conn, const GetCorvelCertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> RevokeCorvelCertificate(Conn& conn,
                                                          const RevokeCorvelCertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

std::expected<std::string, Error> GetMirtleCSRCert(Conn& conn, const GetMirtleCSRCertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

// Fetching and approving are separate requests with separate types, and this one does not fetch
// the CSR beforehand.
std::expected<std::string, Error> ApproveMirtleCSRCert(Conn& conn,
                                                       const ApproveMirtleCSRCertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

// A further operation follows this pattern: a request type that CertificateServiceExchange
// accepts, and a function that forwards it unchanged.
std::expected<std::string, Error> GetMirtleCACert(Conn& conn, const GetMirtleCACertRequest& request) {
  return CertificateServiceExchange(conn, request);
}

}  // namespace quellis::ldapclient
