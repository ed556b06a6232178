/*
 * Joins and percent-encodes schema links, and reduces links, OIDs and attribute names to the short
 * forms used for lookups.
 */
#include "schemacache/links.hpp"

#include "utils/dn.hpp"

namespace quellis::schemacache {

std::string SchemaLink(std::string_view linkPrefix, std::string_view kindPath, std::string_view name) {
  std::string path;
  path.reserve(linkPrefix.size() + kindPath.size() + name.size());
  path.append(linkPrefix).append(kindPath).append(name);
  // Encoding follows the join, so only the leading slash survives: "/Quellis/v1/t", AttributesPath
  // and "cn" give "/Quellis%2Fv1%2Ft%2Fschema%2Fattributes%2Fcn".
  return utils::EncodeLink(path);
}

std::string GetSyntaxIdFromUrl(std::string_view link) { return utils::GetNameFromUrl(link); }

std::string SyntaxIdOf(std::string_view oid) {
  std::string id;
  id.reserve(oid.size());
  for (char c : oid) {
    if (c != '.') id.push_back(c);
  }
  return id;
}

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace quellis::schemacache
