#pragma once
// The password modify extended operation (RFC 3062): set a user's password, with or without the old
// one, or let the server generate one.
#include <optional>
#include <string>

#include "ldapclient/control.hpp"

namespace quellis::ldapclient {

inline constexpr const char* PasswordModifyOID = "1.3.6.1.4.1.4203.1.11.1";

struct PasswordModifyRequest {
  std::string UserIdentity;             // left out when empty: the bound user
  std::string OldPassword;              // left out when empty
  std::string NewPassword;              // left out when empty: the server generates one
  std::optional<ControlList> Controls;  // attached whenever present, even when empty
};
PasswordModifyRequest NewPasswordModifyRequest(std::string userIdentity, std::string oldPassword,
                                               std::string newPassword, std::optional<ControlList> controls);

struct PasswordModifyResult {
  std::string GeneratedPassword;  // the password the server generated, empty when it sent none
  std::string Referral;           // first URI of a referral answer
};

}  // namespace quellis::ldapclient
