// Add, delete, modify, modify DN and compare (RFC 4511 4.6 to 4.10).
#include "ldapclient/update.hpp"

#include <utility>

#include "ldapclient/conn.hpp"
#include "ldapclient/descriptions.hpp"

namespace quellis::ldapclient {

// Builds the request records and turns each into one LDAP operation on the wire. The Conn methods
// encode the record as a BER tree, send it with Exchange, which also yields the reply, and check
// that reply. Add, Del, Modify and ModifyDN share updateResult for the check, while Compare does
// its own because its answer comes as a result code. Elements are appended in the order the
// protocol fixes, so the Append calls must not be rearranged.
void AddRequest::Attribute(std::string attrType, std::vector<std::string> attrVals) {
  Attributes.push_back(ldapclient::Attribute{std::move(attrType), std::move(attrVals)});
}

AddRequest NewAddRequest(std::string dn, ControlList controls) {
  return AddRequest{.DN = std::move(dn), .Attributes = {}, .Controls = std::move(controls)};
}

DelRequest NewDelRequest(std::string dn, ControlList controls) {
  return DelRequest{.DN = std::move(dn), .Controls = std::move(controls)};
}

void ModifyRequest::Add(std::string attrType, std::vector<std::string> attrVals) {
  appendChange(AddAttribute, std::move(attrType), std::move(attrVals));
}
void ModifyRequest::Delete(std::string attrType, std::vector<std::string> attrVals) {
  appendChange(DeleteAttribute, std::move(attrType), std::move(attrVals));
}
void ModifyRequest::Replace(std::string attrType, std::vector<std::string> attrVals) {
  appendChange(ReplaceAttribute, std::move(attrType), std::move(attrVals));
}
void ModifyRequest::appendChange(unsigned operation, std::string attrType,
                                 std::vector<std::string> attrVals) {
  // Changes are only collected here, in call order; nothing is sent until Conn::Modify.
  Changes.push_back(Change{operation, PartialAttribute{std::move(attrType), std::move(attrVals)}});
}

ModifyRequest NewModifyRequest(std::string dn, ControlList controls) {
  ModifyRequest r;
  r.DN = std::move(dn);
  r.Controls = std::move(controls);
  return r;
}

ModifyDNRequest NewModifyDNRequest(std::string dn, std::string rdn, bool delOld, std::string newSup,
                                   std::optional<ControlList> controls) {
  return ModifyDNRequest{.DN = std::move(dn),
                         .NewRDN = std::move(rdn),
                         .DeleteOldRDN = delOld,
                         .NewSuperior = std::move(newSup),
                         .Controls = std::move(controls)};
}

CompareRequest NewCompareRequest(std::string dn, std::string attribute, std::string values,
                                 std::optional<ControlList> controls) {
  return CompareRequest{.DN = std::move(dn),
                        .Attribute = std::move(attribute),
                        .Values = std::move(values),
                        .Controls = std::move(controls)};
}

namespace {

ber::Packet Op(uint32_t tag, const char* desc) {
  return ber::Packet::Make(ber::Class::Application, true, tag, desc);
}

// {type, SET OF value}: the shape of an added attribute and of a modification's attribute.
ber::Packet AttributeElement(const std::string& type, const std::vector<std::string>& vals) {
  ber::Packet a = ber::Packet::Sequence("Attribute");
  a.Append(ber::Packet::OctetString(type, "Type"));
  // Append returns a reference to the child stored in the parent. The values must be added through
  // it, as they would not reach the tree through a separate copy.
  ber::Packet& set = a.Append(ber::Packet::Make(ber::Class::Universal, true, ber::TagSet, "AttributeValue"));
  for (const auto& v : vals) set.Append(ber::Packet::OctetString(v, "Vals"));
  return a;
}

// For operations whose control list is a plain list: an empty one becomes null and no controls are
// attached. The pointer refers to the caller's request, which must outlive the exchange.
const ControlList* WhenNotEmpty(const ControlList& controls) {
  return controls.empty() ? nullptr : &controls;
}
// Only an absent list becomes null here; a present but empty one is still passed on, so the caller
// decides whether the controls element is sent.
const ControlList* WhenPresent(const std::optional<ControlList>& controls) {
  return controls ? &*controls : nullptr;
}

// The reply check of the four update operations.
std::expected<void, Error> updateResult(std::expected<ber::Packet, Error> reply, uint32_t expectedTag) {
  // A failed exchange keeps its own error, so callers can tell a lost connection from a refusal by
  // the server.
  if (!reply) return std::unexpected(std::move(reply.error()));
  const ber::Packet& msg = *reply;
  // An LDAP message holds the message ID first and the operation second. This check must come
  // before children[1] is read.
  if (msg.children.size() < 2) return std::unexpected(NewError(ErrorNetwork, "Invalid packet format"));
  uint32_t tag = msg.children[1].tag;
  if (tag != expectedTag) {
    // A reply of another kind says nothing about whether the update happened: never report success.
    std::string text = "Unexpected Response: " + std::to_string(tag);
    LogDiagnostic(text);
    return std::unexpected(NewError(ErrorUnexpectedResponse, text));
  }
  // Looked at only once the tag is right. An empty return means that the server reported success.
  if (auto err = GetLDAPError(&msg)) return std::unexpected(std::move(*err));
  return {};
}

}  // namespace

std::expected<void, Error> Conn::Add(const AddRequest& req) {
  ber::Packet op = Op(ApplicationAddRequest, "Add Request");
  op.Append(ber::Packet::OctetString(req.DN, "DN"));
  // Appended even when there are no attributes, so the server gets an empty sequence and decides
  // about it.
  ber::Packet& attributes = op.Append(ber::Packet::Sequence("Attributes"));
  for (const auto& a : req.Attributes) attributes.Append(AttributeElement(a.Type, a.Vals));
  return updateResult(Exchange(std::move(op), WhenNotEmpty(req.Controls)), ApplicationAddResponse);
}

std::expected<void, Error> Conn::Del(const DelRequest& req) {
  // DelRequest ::= [APPLICATION 10] LDAPDN: the DN is the element's own content.
  ber::Packet op =
      ber::Packet::OctetString(req.DN, "Del Request", ber::Class::Application, ApplicationDelRequest);
  return updateResult(Exchange(std::move(op), WhenNotEmpty(req.Controls)), ApplicationDelResponse);
}

std::expected<void, Error> Conn::Modify(const ModifyRequest& req) {
  ber::Packet op = Op(ApplicationModifyRequest, "Modify Request");
  op.Append(ber::Packet::OctetString(req.DN, "DN"));
  ber::Packet& changes = op.Append(ber::Packet::Sequence("Changes"));
  // The order of the list is kept on the wire, and the server applies the changes in that order: a
  // value added by one change can be deleted by a later one.
  for (const auto& c : req.Changes) {
    ber::Packet& change = changes.Append(ber::Packet::Sequence("Change"));
    change.Append(ber::Packet::Enumerated(c.Operation, "Operation"));
    change.Append(AttributeElement(c.Modification.Type, c.Modification.Vals));
  }
  return updateResult(Exchange(std::move(op), WhenNotEmpty(req.Controls)), ApplicationModifyResponse);
}

std::expected<void, Error> Conn::ModifyDN(const ModifyDNRequest& req) {
  ber::Packet op = Op(ApplicationModifyDNRequest, "Modify DN Request");
  op.Append(ber::Packet::OctetString(req.DN, "DN"));
  op.Append(ber::Packet::OctetString(req.NewRDN, "New RDN"));
  ber::Packet& deleteOld = op.Append(ber::Packet::Boolean(req.DeleteOldRDN, "Delete old RDN"));
  deleteOld.data.assign(1, req.DeleteOldRDN ? '\x01' : '\x00');
  // The new superior is optional in the protocol and marked by context tag 0. Leaving it out keeps
  // the entry under its parent, which differs from sending an empty DN.
  if (!req.NewSuperior.empty()) {
    op.Append(ber::Packet::OctetString(req.NewSuperior, "New Superior", ber::Class::Context, 0));
  }
  auto reply = Exchange(std::move(op), WhenPresent(req.Controls));
  // Only the text of this one network error is reworded for ModifyDN; its code stays ErrorNetwork,
  // and other errors pass through untouched. Code that matches on the text sees a different
  // wording here than from the other operations.
  if (!reply && IsErrorWithCode(&reply.error(), ErrorNetwork) &&
      reply.error().Err == "ldap: response channel closed") {
    reply.error().Err = "ldap: channel closed";
  }
  return updateResult(std::move(reply), ApplicationModifyDNResponse);
}

std::expected<bool, Error> Conn::Compare(const CompareRequest& req) {
  ber::Packet op = Op(ApplicationCompareRequest, "Compare Request");
  op.Append(ber::Packet::OctetString(req.DN, "DN"));
  ber::Packet& ava = op.Append(ber::Packet::Sequence("AttributeValueAssertion"));
  ava.Append(ber::Packet::OctetString(req.Attribute, "AttributeDesc"));
  ava.Append(ber::Packet::OctetString(req.Values, "AssertionValue"));

  auto reply = Exchange(std::move(op), WhenPresent(req.Controls));
  if (!reply) return std::unexpected(std::move(reply.error()));
  const ber::Packet& msg = *reply;
  if (msg.children.size() < 2) return std::unexpected(NewError(ErrorNetwork, "Invalid packet format"));
  uint32_t tag = msg.children[1].tag;
  if (tag != ApplicationCompareResponse) {
    // Unlike updateResult, this returns a plain error and logs nothing, so callers cannot
    // recognise it by ErrorUnexpectedResponse.
    return std::unexpected(PlainError("unexpected Response: " + std::to_string(tag)));
  }
  // compareTrue (6) and compareFalse (5) are nonzero result codes, so GetLDAPError returns both as
  // errors. They are turned into true and false here, and what remains, such as a missing
  // attribute, goes back as a real error. A plain success code, which states neither answer,
  // counts as false.
  auto err = GetLDAPError(&msg);
  if (!err) return false;
  if (IsErrorWithCode(&*err, LDAPResultCompareTrue)) return true;
  if (IsErrorWithCode(&*err, LDAPResultCompareFalse)) return false;
  return std::unexpected(std::move(*err));
}

}  // namespace quellis::ldapclient
