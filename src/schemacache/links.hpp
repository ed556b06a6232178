#pragma once
// Schema links: how the schema resources name attribute types, object classes and syntaxes in JSON
// ("<route base>/<tree>/schema/attributes/<name>", first byte kept, the rest percent-encoded as one
// path segment), and how a name is read back from a link or a bare name.
#include <string>
#include <string_view>

namespace quellis::schemacache {

// Link kinds (the path piece between the link prefix and the name).
inline constexpr std::string_view AttributesPath = "/schema/attributes/";
inline constexpr std::string_view ObjectClassesPath = "/schema/objectClasses/";
inline constexpr std::string_view SyntaxesPath = "/schema/syntaxes/";

// The link of `name` of one kind under `linkPrefix` (route base, "/", tree name; or empty).
std::string SchemaLink(std::string_view linkPrefix, std::string_view kindPath, std::string_view name);

// The syntax id at the end of a syntax link: the last "/"-separated piece of the percent-decoded
// link (a link that does not decode is used as it stands); "" for "".
std::string GetSyntaxIdFromUrl(std::string_view link);

// A syntax OID with its dots removed: the syntax id.
std::string SyntaxIdOf(std::string_view oid);

// ASCII upper case; other bytes are kept. The key form of attribute names in the schema cache.
std::string UpperAscii(std::string_view s);

}  // namespace quellis::schemacache
