#pragma once
// Migration from the application: the engine asked to bring objects of chosen classes from the
// application into the directory through a driver.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "ldapclient/error.hpp"

namespace quellis::trell_extensions {

struct MigrateQueryAttrRequest {
  std::string attrName;
  std::string attrValue;
};

// The query document of one class: root "query" (class-name, dest-dn: `path`, else `hollinInstance`,
// else "", scope: "subordinate" for 2, "subtree" otherwise), a "search-class" child, and one
// "search-attr" with its "value" per attribute, written with the declaration and without any line feed
// or tab (those inside values are written as references).
std::expected<std::string, ldapclient::Error> generateXMLQuery(
    int64_t scope, const std::string& path, const std::string& className,
    const std::vector<MigrateQueryAttrRequest>& attrs, const std::string& hollinInstance);

// POST ".../driver/{DN}/migrateFromApp": one engine migrate request per query class, on the server
// named in the body. Any other method or path: 400.
http::Handler MigrateFromAppHandler();

}  // namespace quellis::trell_extensions
