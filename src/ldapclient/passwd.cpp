// Password modify extended operation (RFC 3062).
#include "ldapclient/passwd.hpp"

#include <utility>

#include "ldapclient/conn.hpp"
#include "ldapclient/descriptions.hpp"
#include "ldapclient/extended.hpp"

namespace quellis::ldapclient {

// Checks nothing. An empty string here is how a caller leaves a field out, since PasswordModify
// tests each one with empty().
PasswordModifyRequest NewPasswordModifyRequest(std::string userIdentity, std::string oldPassword,
                                               std::string newPassword, std::optional<ControlList> controls) {
  return PasswordModifyRequest{.UserIdentity = std::move(userIdentity),
                               .OldPassword = std::move(oldPassword),
                               .NewPassword = std::move(newPassword),
                               .Controls = std::move(controls)};
}

// Three outcomes: a result alone on success, an error alone when the exchange fails or the reply
// can't be read, and both when the server answers with an error code. Callers must test the error
// even when a result is present.
std::pair<std::optional<PasswordModifyResult>, std::optional<Error>> Conn::PasswordModify(
    const PasswordModifyRequest& req) {
  // Unlike the directory server's own operations, RFC 3062 wraps the fields in a SEQUENCE.
  ber::Packet value = ber::Packet::Sequence("Password Modify Request");
  // Each field has its own context tag, so the ones sent stay distinguishable when others are left
  // out: "cn=u" with new password "new" gives tags 0 and 2, with no placeholder for 1.
  if (!req.UserIdentity.empty()) {
    value.Append(ber::Packet::OctetString(req.UserIdentity, "User Identity", ber::Class::Context, 0));
  }
  if (!req.OldPassword.empty()) {
    value.Append(ber::Packet::OctetString(req.OldPassword, "Old Password", ber::Class::Context, 1));
  }
  if (!req.NewPassword.empty()) {
    value.Append(ber::Packet::OctetString(req.NewPassword, "New Password", ber::Class::Context, 2));
  }
  std::vector<ber::Packet> fields;
  fields.push_back(std::move(value));
  ber::Packet op = NewExtendedRequest(PasswordModifyOID, std::move(fields));

  auto reply = Exchange(std::move(op), req.Controls ? &*req.Controls : nullptr);
  if (!reply) return {std::nullopt, std::move(reply.error())};
  const ber::Packet& msg = *reply;
  // Child 1 is the operation, so a message with fewer than two children must be turned away before
  // it is indexed.
  if (msg.children.size() < 2) return {std::nullopt, NewError(ErrorNetwork, "Invalid packet format")};
  const ber::Packet& response = msg.children[1];
  if (response.tag != ApplicationExtendedResponse) {
    return {std::nullopt,
            NewError(ErrorUnexpectedResponse, "unexpected Response: " + std::to_string(response.tag))};
  }

  PasswordModifyResult result;
  if (auto err = GetLDAPError(&msg)) {
    // The scan starts at index 3, past the three leading elements of the LDAPResult. Of the URIs
    // inside a referral field, the first is kept.
    if (IsErrorWithCode(&*err, LDAPResultReferral)) {
      for (size_t i = 3; i < response.children.size(); ++i) {
        const ber::Packet& field = response.children[i];
        if (field.cls != ber::Class::Context || field.tag != 3 || field.children.empty()) continue;
        const ber::Packet& uri = field.children[0];
        if (uri.cls == ber::Class::Universal && uri.tag == ber::TagOctetString && !uri.constructed) {
          result.Referral = uri.data;
        }
      }
    }
    return {std::move(result), std::move(err)};
  }

  // The value is BER nested in a context field tagged 11, hence the second decode. A sequence
  // without exactly one element leaves GeneratedPassword empty and still counts as success.
  for (size_t i = 3; i < response.children.size(); ++i) {
    const ber::Packet& field = response.children[i];
    if (field.cls != ber::Class::Context || field.tag != 11) continue;
    ber::DecodeResult decoded = ber::Decode(field.Content());
    if (!decoded.ok()) return {std::nullopt, NewError(ErrorUnexpectedResponse, "Unexpected Response")};
    // PasswdModifyResponseValue ::= SEQUENCE { genPasswd [0] OCTET STRING OPTIONAL }
    if (decoded.packet.children.size() == 1) result.GeneratedPassword = decoded.packet.children[0].Content();
  }
  return {std::move(result), std::nullopt};
}

}  // namespace quellis::ldapclient
