// Simple bind (RFC 4511 4.2).
#include <utility>

#include "ldapclient/conn.hpp"
#include "ldapclient/descriptions.hpp"

namespace quellis::ldapclient {

// Controls are decoded before the result code is looked at, so a control that cannot be decoded is
// the error reported even if the server also refused the bind.
std::expected<SimpleBindResult, Error> Conn::SimpleBind(const SimpleBindRequest& req) {
  // An empty password would make the server treat the bind as anonymous and report success.
  if (req.Password.empty() && !req.AllowEmptyPassword) {
    return std::unexpected(NewError(ErrorEmptyPassword, "ldap: empty password not allowed by the client"));
  }
  ber::Packet op = ber::Packet::Make(ber::Class::Application, true, ApplicationBindRequest, "Bind Request");
  op.Append(ber::Packet::Integer(3, "Version"));
  op.Append(ber::Packet::OctetString(req.Username, "User Name"));
  // Context tag 0 selects the simple choice of authentication in RFC 4511; a universal octet
  // string would not match it.
  op.Append(ber::Packet::OctetString(req.Password, "Password", ber::Class::Context, 0));

  auto message = Exchange(std::move(op), req.Controls.empty() ? nullptr : &req.Controls);
  if (!message) return std::unexpected(std::move(message.error()));

  SimpleBindResult result;
  // The message ID and the operation come first, so a third child exists only when the server
  // attached controls.
  if (message->children.size() == 3) {
    for (ber::Packet& element : message->children[2].children) {
      auto control = DecodeControl(element);
      if (!control)
        return std::unexpected(PlainError("failed to decode child control: " + control.error().Text()));
      result.Controls.push_back(std::move(*control));
    }
  }
  if (auto err = GetLDAPError(&*message)) return std::unexpected(std::move(*err));
  return result;
}

// Always refuses an empty password and drops any response controls; a caller that needs either has
// to use SimpleBind.
std::expected<void, Error> Conn::Bind(const std::string& username, const std::string& password) {
  auto result = SimpleBind(SimpleBindRequest{
      .Username = username, .Password = password, .Controls = {}, .AllowEmptyPassword = false});
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

}  // namespace quellis::ldapclient
