#pragma once
// Driver commands and events: an XML document handed to a driver through the engine (an event queued,
// an event processed at once, or a command), with the engine's answer text as the message of the
// answer.
#include <string>
#include <string_view>

#include "http/server.hpp"

namespace quellis::trell_extensions {

inline constexpr const char* kSubmitCommandOID = "2.16.840.1.113719.1.14.100.153";
inline constexpr const char* kSubmitEventOID = "2.16.840.1.113719.1.14.100.154";

// The command document as the engine gets it: every run of line feeds and tabs removed (carriage
// returns stay).
std::string RemoveLineFeedsAndTabs(std::string_view doc);

// The route handler of the three routes: POST only, then by the end of the path.
http::Handler CommandEventHandler();

}  // namespace quellis::trell_extensions
