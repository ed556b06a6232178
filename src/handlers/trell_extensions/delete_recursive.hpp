#pragma once
// Deleting subtrees bottom up, with each partition root inside them merged into its parent partition
// before it is deleted.
#include <chrono>
#include <expected>
#include <functional>
#include <string_view>

#include "auth/session.hpp"
#include "http/server.hpp"
#include "ldapclient/control.hpp"
#include "ldapclient/error.hpp"

namespace quellis::trell_extensions {

// Deletes `dn` (LDAP form) and everything below it, children first, each entry's children searched one
// level at a time. An entry that is a partition root is merged into its parent partition (a refusal
// with 16 counts as merged) and a pause follows; a delete refused as a partition root or as busy is
// retried after a pause, 60 attempts in all. Searches, merges and deletes carry `controls`. The first
// error ends the walk; what is done stays done. The empty DN is the caller's to refuse.
std::expected<void, ldapclient::Error> SearchAndDeleteOverRidePartition(
    std::string_view dn, const auth::Session& session, const ldapclient::ControlList& controls);

// The pause after a merge and after a retryable refusal: one second of real sleep unless a test sets
// its own.
using DeletePauser = std::function<void(std::chrono::seconds)>;
void SetDeletePauserForTest(DeletePauser pauser);

// POST ".../{treeName}/deleteRecursive" {"dns": [...]}: each subtree deleted in turn; 200 with what was
// deleted and what failed. Any other method or path: 400.
http::Handler DeleteRecursiveHandler();

}  // namespace quellis::trell_extensions
