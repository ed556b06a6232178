// Tolm certificates: the PKI request frame with two gates between the body and the operation, Tolm
// configured on the tree and, on four routes, the supervisor right on its configuration.
#include <string>
#include <vector>

#include "handlers/ldap_extensions/pki_admin.hpp"
#include "handlers/ldap_extensions/pki_frame.hpp"
#include "ldapclient/privileges.hpp"
#include "ldapclient/search.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::ldap_extensions {

namespace {

using F = PkiField;
using ldap::LDAPInter;

// Both gates below ask for this pair of attributes on the tree object: isTolmEnabled is content
// with either one, CheckIfAdmin needs rights on both.
constexpr std::string_view kTreeConfiguration = "TolmTreeConfiguration";
constexpr std::string_view kPartitionConfiguration = "TolmPartitionConfiguration";

// A session on tree ACME gives "t=ACME", the object both gates read.
std::string TreeObject(const frame::Caller& c) { return "t=" + c.session.TreeName; }

struct CSRStruct {
  std::string serverDN;
};

// The record points into r, so decoding fills r through it; r has to stay in place for as long as
// the record is used.
PkiRecord CSRFields(CSRStruct& r) { return {F::Text("serverDN", &r.serverDN)}; }

// Storage shared by all Tolm routes. Each route binds just the members it needs in its own record,
// and a member left unbound is neither decoded nor sent.
struct TolmRecord {
  std::string serverIP, serialNumber;
  std::vector<CSRStruct> csrs;
};

// Whether the route asks the supervisor right besides Tolm being configured.
enum class Gate { TolmOnly, TolmAndAdmin };

// Frame steps 5 to 10 with the gates between the decoding and the operation; a body that does not
// decode is refused before any gate is asked.
template <class Request>
void RunTolm(frame::Caller& c, Gate gate, const PkiRoute& route, const PkiRecord& record,
             const PkiOperation<Request>& operation) {
  if (!DecodeRecord(c, record, frame::Keys::Strict, DecodeFailure::Message)) return;
  if (!isTolmEnabled(c)) {
    return frame::AnswerJson(c.response, 400,
                             utils::ErrorResponseAnswer({1, "Tolm not enabled or tree is down"}));
  }
  // Asked second, so a caller without rights on a tree without Tolm gets code 1, not 50. The &&
  // stops early for TolmOnly, which spares that route the privileges request.
  if (gate == Gate::TolmAndAdmin && !CheckIfAdmin(c)) {
    return frame::AnswerJson(c.response, 400, utils::ErrorResponseAnswer({50, "Insufficient access"}));
  }
  // The payload is built from the same record that DecodeRecord filled, so it cannot be made
  // before the decoding has succeeded.
  SendAndAnswer(c, route, Payload(record), operation);
}

}  // namespace

// Reads the tree object alone for the two configuration attributes. A failed search counts as not
// enabled, which is why the caller's message also speaks of a tree that is down.
bool isTolmEnabled(frame::Caller& c) {
  const auto request = ldapclient::NewSearchRequest(
      TreeObject(c), ldapclient::ScopeBaseObject, ldapclient::DerefAlways,
      ldapclient::SearchBound::BaseRead(), 0, false, "(objectclass=*)",
      {std::string(kTreeConfiguration), std::string(kPartitionConfiguration)}, c.controls);
  auto [result, err] = c.ldap.Search(c.Conn(), request, "getRdn");
  if (err) return false;
  for (const auto& entry : result.Entries) {
    // The filter matches any object, so an entry can come back with neither attribute; the
    // attributes, not the entry, show that Tolm is configured.
    if (!entry.Attributes.empty()) return true;
  }
  return false;
}

// Asks for the session user's effective rights on both configuration attributes and demands
// Supervisor on each. A failed request also gives false, so the caller then answers "Insufficient
// access".
bool CheckIfAdmin(frame::Caller& c) {
  std::optional<ldapclient::ControlList> controls;
  if (!c.controls.empty()) controls = c.controls;
  const auto request = ldapclient::NewGetEffetctivePrivilegesRequest(
      c.session.DN, TreeObject(c), {std::string(kPartitionConfiguration), std::string(kTreeConfiguration)},
      std::move(controls));
  auto items = c.ldap.GetEffectivePrivileges(c.Conn(), request);
  // Two attributes were asked for, so fewer than two items leaves one unproven. Without this test
  // an empty list would skip the loop and return true.
  if (!items || items->size() < 2) return false;
  for (const auto& item : *items) {
    const auto* rights = std::get_if<ldapclient::GetEffectivePrivilegesResponse>(&item);
    if (rights == nullptr || !rights->Privileges.Supervisor) return false;
  }
  return true;
}

void GetCorvelCertificates(frame::Caller& c) {
  TolmRecord r;
  RunTolm<ldapclient::GetCorvelCertRequest>(c, Gate::TolmAndAdmin, {.verb = "getCertificates"},
                                            {F::Text("serverIP", &r.serverIP)},
                                            Via(&LDAPInter::GetCorvelCertificate));
}

void RevokeCorvelCertificates(frame::Caller& c) {
  TolmRecord r;
  RunTolm<ldapclient::RevokeCorvelCertRequest>(
      c, Gate::TolmAndAdmin, {.verb = "revokeCertificate", .empty = {200, tolmRevokeSuccessMessage}},
      {F::Text("serverIP", &r.serverIP), F::Text("serialNumber", &r.serialNumber)},
      Via(&LDAPInter::RevokeCorvelCertificate));
}

void GetMirtleCSRCertificate(frame::Caller& c) {
  TolmRecord r;
  RunTolm<ldapclient::GetMirtleCSRCertRequest>(c, Gate::TolmAndAdmin, {.verb = "GetMirtleCsrCertificates"},
                                               {F::Text("serverIP", &r.serverIP)},
                                               Via(&LDAPInter::GetMirtleCSRCert));
}

// Each element of "csrs" becomes one CSRStruct through CSRFields:
// [{"serverDN":"cn=a"},{"serverDN":"cn=b"}] leaves two entries in r.csrs.
void ApproveMirtleCSRCertificate(frame::Caller& c) {
  TolmRecord r;
  RunTolm<ldapclient::ApproveMirtleCSRCertRequest>(
      c, Gate::TolmAndAdmin,
      {.verb = "ApproveMirtleCsrCertificates", .empty = {201, approveCsrSuccessMessage}},
      {F::Text("serverIP", &r.serverIP), F::RecordList<CSRStruct>("csrs", &r.csrs, CSRFields)},
      Via(&LDAPInter::ApproveMirtleCSRCert));
}

// The one route here with TolmOnly: a caller without the supervisor right gets past the gates as
// long as Tolm is configured.
void GetMirtleCACertificate(frame::Caller& c) {
  TolmRecord r;
  RunTolm<ldapclient::GetMirtleCACertRequest>(c, Gate::TolmOnly, {.verb = "getCACertificate"},
                                              {F::Text("serverIP", &r.serverIP)},
                                              Via(&LDAPInter::GetMirtleCACert));
}

}  // namespace quellis::ldap_extensions
