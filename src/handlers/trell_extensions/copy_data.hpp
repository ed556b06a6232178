#pragma once
// Copying a driver's per-server data from one server to another, module by module.
#include "http/server.hpp"

namespace quellis::trell_extensions {

// POST ".../driver/{DN}/copyData" {"sourceServerDN", "targetServerDN", "moduleNames"}: each named module
// copied in order; one failed module does not stop the others. Any other method or path: 400.
http::Handler CopyDataHandler();

}  // namespace quellis::trell_extensions
