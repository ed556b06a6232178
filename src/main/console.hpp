#pragma once
// The entity tag that the middleware sends with the web console's files (console mode): the console
// directory's modification time at start-up (handlers/console serves the files).
#include <string>

namespace quellis::main {

// Computes the console files' entity tag; start-up calls it once.
std::string Etag_Set();
// The tag computed at start-up (empty before).
const std::string& Etag_Value();

}  // namespace quellis::main
