#pragma once
// Deleting an entry with everything below it. The entry resources use it for the subtree delete list,
// and the role and task resources for their collections.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/session.hpp"
#include "ldapclient/control.hpp"
#include "ldapclient/error.hpp"

namespace quellis::models {

// Deletes the entry `dn` (comma form) and everything below it on the session's connection, children
// before their parent: each entry's one-level search ("(objectClass=*)", attribute "dn", aliases never
// dereferenced, no limits) goes out before any of its children's, and every child's subtree is deleted
// before the entry. An alias is a leaf like any other entry: it is deleted, the entry it points to is
// not touched. Every search and delete carries `controls`. The first error is returned at once; what
// was deleted before it stays deleted, nothing is retried.
//
// The empty DN is refused with the `Error` 53 and no text, without sending anything: its subtree is
// the whole tree.
std::expected<void, ldapclient::Error> SearchAndDelete(std::string_view dn, const auth::Session& session,
                                                       const ldapclient::ControlList& controls);

// The two steps of the walk, so that it can be driven without a connection.
struct SubtreeSteps {
  // The DNs of the entry's children in the order the search returned them, and the search's error.
  std::function<std::pair<std::vector<std::string>, std::optional<ldapclient::Error>>(const std::string& dn)>
      children;
  std::function<std::expected<void, ldapclient::Error>(const std::string& dn)> remove;
};

// The walk of SearchAndDelete over any steps (the empty DN is SearchAndDelete's business, not this
// one's). It keeps its own stack on the heap, so a subtree of any depth needs no more of the thread's
// stack than a flat one. A search that ends with the size limit (4) after returning children is not
// the end of that entry: their subtrees are deleted and the search is sent again, until one ends
// without it; any other error, or the size limit without a child, is returned. No entry is reached
// twice: a search that names an entry the walk has already reached (the DNs as the server listed
// them, byte for byte) ends the walk with the `Error` 54 (loop detected), so the walk always ends.
std::expected<void, ldapclient::Error> DeleteSubtree(const std::string& dn, const SubtreeSteps& steps);

}  // namespace quellis::models
