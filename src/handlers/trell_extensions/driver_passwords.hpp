#pragma once
// The password resources of drivers and driver sets: named passwords (set, remove, list, remove all),
// a driver's four own passwords (set and clear, driver-wide or for one server), the check of an
// object's password through a driver, and which of a driver's passwords are set. No answer and no log
// record holds a password.
#include "http/server.hpp"

namespace quellis::trell_extensions {

// PUT ".../namedPassword" of a driver or driver set: set, then remove named passwords.
http::Handler NamedPasswordHandler();
// POST ".../namedPasswordAll": the keys and display names; DELETE: remove them all.
http::Handler NamedPasswordAllHandler();
// POST (set) and DELETE (clear) of ".../appPassword", "rlPassword", "keystorePassword", "keyPassword".
http::Handler PasswordHandler();
// POST ".../checkObjectPassword".
http::Handler ObjectPasswordHandler();
// POST ".../passwordState".
http::Handler PasswordStateHandler();

}  // namespace quellis::trell_extensions
