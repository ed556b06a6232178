#pragma once
// The entry resource. Every directory entry is addressed by the route base path, the tree name and the
// entry's DN in REST path form (o=org/ou=people/uid=adams); `RdnHandler` serves the catch-all entry
// routes and hands each request, by method and path, to the operation it names:
//
//   GET    .../{DN}    getRdn: the entry, converted by syntax (a path ending in "/" lists instead)
//   GET    .../{DN}/   ListRdn: links of the entry's children (the bare tree path lists the top)
//   POST   .../{DN}    addRdn: creates a child of {DN} from an `Rdn` body
//   PATCH  .../{DN}    updateRdn: one modify request from a JSON array of `RdnPatchRequest`
//   DELETE .../{DN}    deleteRdn: deletes a leaf
//
//   POST   .../{DN}/compare, .../{DN}/passwordModify: Compare, ChangePassword (entry_ops.hpp)
//
// The search styles (forwardSearch, sss, search, vlvSearch) are declared in search.hpp. A path holding a
// piece of another resource's route ("/move", "/session", ...), a GET of the compare and password-change
// forms, and every other method answer 405 with no body.
#include <string>
#include <string_view>

#include "handlers/frame/frame.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"

namespace quellis::dn {

// The route handler of "/{treeName}", "/{treeName}/{DN:.*}" and POST "/{treeName}/{DN:.*}/compare".
// A later forward-search page it serves gives its "next" in the path form (see RdnHandlerFor).
void RdnHandler(http::Request& request, http::Response& response);
// The same, with the service's allowed origins: a later forward-search page then gives its "next" as an
// absolute URL on the request's Host when "https://" + Host is one of them.
http::Handler RdnHandlerFor(frame::AllowedOriginsFn allowedOrigins);

// The entry operations, each behind the usual session prologue.
void getRdn(frame::Caller& caller);
// Lists the children of the entry at `dnPath` (REST path form; "/" for the tree's top).
void ListRdn(frame::Caller& caller, std::string_view dnPath);
void addRdn(frame::Caller& caller);
void updateRdn(frame::Caller& caller);
void deleteRdn(frame::Caller& caller);

// The container of a comma-form DN: the DN without its first RDN (cn=a,ou=b,o=c gives ou=b,o=c; one RDN
// gives ""). Only commas not escaped by "\" separate RDNs, and escapes are kept as they are.
std::string ExtractContainerDN(std::string_view dn);

}  // namespace quellis::dn
