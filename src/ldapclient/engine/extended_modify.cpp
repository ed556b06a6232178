/*
 * Carries attribute changes to a server inside an LDAP extended operation. A caller collects the
 * changes in a request, the encoder turns that request into one BER packet, and `ExtendedModify`
 * exchanges the packet over a connection and reads the outcome from the reply. Encoding and
 * sending only read the request, so it can be sent again or extended afterwards.
 */
#include "ldapclient/engine/extended_modify.hpp"

#include <utility>

#include "ldapclient/descriptions.hpp"
#include "ldapclient/extended.hpp"

namespace quellis::ldapclient::engine {

void ExtendedModifyRequest::Add(std::string attrType, std::vector<std::string> attrVals) {
  appendChange(ldapclient::AddAttribute, std::move(attrType), std::move(attrVals));
}
void ExtendedModifyRequest::Delete(std::string attrType, std::vector<std::string> attrVals) {
  appendChange(ldapclient::DeleteAttribute, std::move(attrType), std::move(attrVals));
}
void ExtendedModifyRequest::Replace(std::string attrType, std::vector<std::string> attrVals) {
  appendChange(ldapclient::ReplaceAttribute, std::move(attrType), std::move(attrVals));
}
void ExtendedModifyRequest::appendChange(unsigned operation, std::string attrType,
                                         std::vector<std::string> attrVals) {
  // Appending keeps the order of the calls, and two calls for the same attribute stay two changes;
  // nothing is merged.
  Changes.push_back(
      ldapclient::Change{operation, ldapclient::PartialAttribute{std::move(attrType), std::move(attrVals)}});
}

ExtendedModifyRequest NewExtendedModifyRequest(std::string dn, std::string serverdn,
                                               ldapclient::ControlList controls) {
  ExtendedModifyRequest r;
  r.DN = std::move(dn);
  r.ServerDN = std::move(serverdn);
  r.Controls = std::move(controls);
  return r;
}

ber::Packet EncodeExtendedModify(const ExtendedModifyRequest& request) {
  ber::Packet changes = ber::Packet::Sequence("Changes");
  for (const auto& c : request.Changes) {
    // The change is appended empty and then filled through the returned reference, which is not
    // used again after the next Append to `changes`.
    ber::Packet& change = changes.Append(ber::Packet::Sequence("Change"));
    change.Append(ber::Packet::Enumerated(c.Operation, "Operation"));
    ber::Packet& attribute = change.Append(ber::Packet::Sequence("Modification"));
    attribute.Append(ber::Packet::OctetString(c.Modification.Type, "Type"));
    // The SET is written even when there are no values. In the standard modify, a delete with an
    // empty SET removes the whole attribute.
    ber::Packet& vals =
        attribute.Append(ber::Packet::Make(ber::Class::Universal, true, ber::TagSet, "AttributeValue"));
    for (const auto& v : c.Modification.Vals) vals.Append(ber::Packet::OctetString(v, "Vals"));
  }
  std::vector<ber::Packet> fields;
  fields.push_back(ldapclient::TextField(request.DN));
  fields.push_back(ldapclient::TextField(request.ServerDN));
  fields.push_back(std::move(changes));
  return ldapclient::NewExtendedRequest(ExtendedModifyOID, std::move(fields));
}

std::optional<ldapclient::Error> ExtendedModify(ldapclient::Conn& conn,
                                                const ExtendedModifyRequest& modifyRequest) {
  auto reply = conn.Exchange(EncodeExtendedModify(modifyRequest),
                             modifyRequest.Controls.empty() ? nullptr : &modifyRequest.Controls);
  if (!reply) return std::move(reply.error());
  const ber::Packet& msg = *reply;
  // The second element is the operation; with fewer than two, the index below would run past the
  // end.
  if (msg.children.size() < 2) return ldapclient::NewError(ldapclient::ErrorNetwork, "Invalid packet format");
  uint32_t tag = msg.children[1].tag;
  if (tag != ldapclient::ApplicationExtendedResponse) {
    std::string text = "Unexpected Response: " + std::to_string(tag);
    ldapclient::LogDiagnostic(text);
    return ldapclient::NewError(ldapclient::ErrorUnexpectedResponse, text);
  }
  // A reply of the right kind can still be a refusal, so its result code decides.
  return ldapclient::GetLDAPError(&msg);
}

}  // namespace quellis::ldapclient::engine
