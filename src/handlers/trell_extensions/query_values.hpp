#pragma once
// Query of application values: an object's attribute values as the application behind a driver holds
// them, read by one query command per class and attribute sent through the engine. Values of
// attributes whose content is suppressed are masked in the answer.
#include <string>
#include <string_view>

#include "http/server.hpp"

namespace quellis::trell_extensions {

// The query document of one attribute:
// <skarn dtdversion="2.0"><input><query class-name=".." scope="entry"><association>..</association>
// <read-attr attr-name=".."></read-attr></query></input></skarn>, without blanks between elements,
// with &, <, >, both quotes, tab, line feed and carriage return written as references.
std::string QueryDocument(std::string_view className, std::string_view associationId,
                          std::string_view attrName);

// The answer text of `attrName`, masked when its content is suppressed in the tree: every "value"
// child of an "attr" whose "attr-name" is the name, inside output/instance (at any depth), reads
// "Suppressed" (the name compared without regard to letter case) and the document is written back
// without indentation. An answer that cannot be masked (no "<" in a non-empty text, a document that
// does not read whole, or no such value) is answered "Suppressed" as a whole and logged. An empty
// answer stays empty.
std::string CheckContentSuppressed(std::string_view treeKey, std::string_view attrName,
                                   std::string_view text);

// The masking step alone (the suppression test already made).
std::string MaskSuppressedValues(std::string_view attrName, std::string_view text,
                                 bool* failedClosed = nullptr);

// The route handler: POST on a path ending "/queryValues", anything else 400 with no body.
http::Handler QueryValuesHandler();

}  // namespace quellis::trell_extensions
