#pragma once
// The driver inspector: every association of one driver across the tree, and the removal of chosen
// ones.
#include "http/server.hpp"

namespace quellis::trell_extensions {

// GET lists, PUT removes, on a path ending "/driverInspector"; anything else 400 with no body.
http::Handler DriverInspectorHandler();

}  // namespace quellis::trell_extensions
