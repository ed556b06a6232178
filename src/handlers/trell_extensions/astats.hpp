#pragma once
// The export of a driver's association statistics: the engine's persistent result read in chunks.
#include "http/server.hpp"

namespace quellis::trell_extensions {

// POST on a path ending "/exportAStats"; anything else 400 with no body.
http::Handler ChunkedResultHandler();

}  // namespace quellis::trell_extensions
