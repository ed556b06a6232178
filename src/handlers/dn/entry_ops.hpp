#pragma once
// Entry operations beyond create, modify and delete: moving entries, comparing values, changing a
// password and deleting whole subtrees.
//
//   POST .../{treeName}/move              Rename: a JSON array of
//   {"dn","newname","deleteoldname","newsuperior"} POST .../{DN}/compare                 Compare:
//   {"attribute","values"} on the entry POST .../{DN}/passwordModify          ChangePassword:
//   {"oldpassword","newpassword"} in base64, on the
//                                         entry, or on the caller's own entry without {DN}
//   POST .../{treeName}/deleteRecursive   DeleteRecursiveMultiple: {"dns": [...]}, each subtree deleted
//        (and the three .../rbs/delete... routes)
#include <string>
#include <string_view>

#include "handlers/frame/frame.hpp"
#include "http/request.hpp"

namespace quellis::dn {

void Rename(frame::Caller& caller);
void Compare(frame::Caller& caller);
void ChangePassword(frame::Caller& caller);
void DeleteRecursiveMultiple(frame::Caller& caller);

// The text of the request's decoded path between `prefix` and `suffix` (each at its first place),
// without the "/" that follows the prefix; "" unless both occur with the prefix ending before the
// suffix starts. GetResourceFromURL(/Quellis/v1/t1/o=org/cn=u1/passwordModify, "/passwordModify",
// "/Quellis/v1/t1") gives o=org/cn=u1.
std::string GetResourceFromURL(const http::Request& request, std::string_view suffix,
                               std::string_view prefix);

}  // namespace quellis::dn
