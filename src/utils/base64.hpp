#pragma once
// Base64 as the service writes and reads it: the standard alphabet with "=" padding (binary attribute
// values, HTTP basic credentials) and the URL-safe alphabet with padding (session ids).
//
// Every function here is pure and safe on any thread.
#include <optional>
#include <string>
#include <string_view>

namespace quellis::utils {

// Standard alphabet with padding.
std::string Base64Encode(std::string_view bytes);
// The same, appended to `out`.
void AppendBase64(std::string& out, std::string_view bytes);
// URL-safe alphabet ("-" and "_" for "+" and "/") with padding.
std::string Base64UrlEncode(std::string_view bytes);

// The bytes of standard base64 text with padding. Line breaks (CR, LF) anywhere are skipped; anything
// else outside the alphabet, a length that is not a multiple of four, or padding that is missing,
// misplaced or longer than two characters makes the text invalid (none). "" decodes to "".
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace quellis::utils
