#pragma once
// The password status of one object: for every driver the object is associated with that can check
// passwords and synchronizes them on a server of its set, the engine's check of the object's password
// through that driver on that server, one row each.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/server.hpp"

namespace quellis::trell_extensions {

// Status values the service sets itself.
inline constexpr int64_t kStatusAssociationDisabled = 8019;  // association state "2": nothing asked
inline constexpr int64_t kStatusLoginDisabled = -2;          // the connected account's login is disabled
inline constexpr int64_t kStatusCheckFailed = -1;            // the check could not be made
// Engine results whose text is read.
inline constexpr int64_t kResultPasswordMismatch = 9046;
inline constexpr int64_t kResultCheckText = 9221;

// Whether an engine of this version checks passwords: its first three dot-separated parts (an edition
// code after a blank dropped) read as numbers are above (4, 0, 1). A version with fewer than three
// numeric parts does not.
bool VersionChecksPasswords(std::string_view version);

// The query that asks a Skarn driver whether the account behind `association` is disabled.
std::string SkarnLoginDisabledQuery(std::string_view association);

// POST on a path ending "/checkPasswordStatus" checks; anything else 400 with no body.
http::Handler PasswordStatusResultHandler();

}  // namespace quellis::trell_extensions
