#pragma once
// A tree's first steps, run once per tree for the life of the process, by start-up for the configured
// server's tree and by the first login to any other tree.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "ldapclient/conn.hpp"
#include "ldapclient/error.hpp"

namespace quellis::schemacache {

// The steps, replaceable by tests: the tree's schema connection, the syntax OID cache, the attribute
// syntax map and the background schema tasks (poller, engine schema fills).
struct TreeSteps {
  std::function<void(const std::string& tree, const ldapclient::ConnPtr& conn)> setSchemaConn;
  std::function<std::optional<ldapclient::Error>(ldapclient::Conn& conn, const std::string& tree,
                                                 const std::string& server)>
      fillSyntaxOids;
  std::function<std::optional<ldapclient::Error>(const std::string& tree)> rebuildAttributeSyntaxes;
  std::function<void(const std::string& tree, const std::string& server, const ldapclient::ConnPtr& conn)>
      startSchemaTasks;
};
TreeSteps DefaultTreeSteps();
// Replaces the steps (a record without fillSyntaxOids puts the real ones back).
void SetTreeStepsForTest(TreeSteps steps);

enum class TreeStep { SyntaxOids, AttributeSyntaxes };
struct TreeInitError {
  TreeStep step;
  ldapclient::Error error;
};

// Unless `tree` is already marked done: makes `conn` its schema connection, fills its syntax OID
// cache on it, builds its attribute syntax map, starts its background schema tasks and marks it done.
// Callers at the same moment wait for one another, and a caller that finds the tree done returns at
// once. A failed step leaves the tree unmarked, so that the next caller tries again; a failed
// attribute map build fails only when `attributeMapRequired` (otherwise the poller builds it later).
std::expected<void, TreeInitError> InitializeTree(const std::string& tree, const std::string& server,
                                                  const ldapclient::ConnPtr& conn, bool attributeMapRequired);

}  // namespace quellis::schemacache
