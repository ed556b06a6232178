#pragma once
// What the e-mail resources share (not part of the module's public header).
#include <string>
#include <vector>

#include "handlers/frame/frame.hpp"
#include "http/server.hpp"

namespace quellis::trell_extensions::email {

// The synchronization resources' prologue, without a Content-Type.
inline constexpr frame::Prologue kEmailRoute{.contentType = frame::ContentType::None, .engineCheck = true};

// The SMTP attributes of the notification collection.
inline constexpr const char* kHostAttr = "notfSMTPEmailHost";
inline constexpr const char* kFromAttr = "notfSMTPEmailFrom";
inline constexpr const char* kUserAttr = "notfSMTPEmailUserName";
inline constexpr const char* kTimeoutAttr = "notfSMTPTimeout";
inline constexpr const char* kUseTLSAttr = "notfSMTPUseTLS";
inline const std::vector<std::string> kSMTPAttributes = {kHostAttr, kFromAttr, kUserAttr, kTimeoutAttr,
                                                         kUseTLSAttr};

// The test of a mail server login (POST ".../testEmailServerOptions").
void TestEmailServerPassword(frame::Caller& caller);

}  // namespace quellis::trell_extensions::email
