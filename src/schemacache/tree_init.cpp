#include "schemacache/tree_init.hpp"

#include <mutex>

#include "config/settings.hpp"
#include "ldap/connections.hpp"
#include "schemacache/engine_schema.hpp"
#include "schemacache/poller.hpp"
#include "schemacache/schema_cache.hpp"

namespace quellis::schemacache {

namespace {

std::mutex& StepsMu() {
  static std::mutex mu;
  return mu;
}
TreeSteps& Steps() {
  static TreeSteps steps = DefaultTreeSteps();
  return steps;
}
TreeSteps CurrentSteps() {
  std::lock_guard lock(StepsMu());
  return Steps();
}

// Serialises first steps, so that two first logins of one tree do not both perform them.
std::mutex& InitMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

TreeSteps DefaultTreeSteps() {
  TreeSteps steps;
  steps.setSchemaConn = [](const std::string& tree, const ldapclient::ConnPtr& conn) {
    SetSchemaConn(tree, conn);
  };
  steps.fillSyntaxOids = [](ldapclient::Conn& conn, const std::string& tree, const std::string& server) {
    return ldap::GetAllSyntaxOidsToMap(conn, tree, server);
  };
  steps.rebuildAttributeSyntaxes = [](const std::string& tree) {
    return GetComplexAttributeToSkarnSyntaxMap(tree);
  };
  steps.startSchemaTasks = [](const std::string& tree, const std::string& server,
                              const ldapclient::ConnPtr&) {
    StartUpdateSchemaCache(tree, server);
    StartEngineSchemaFills(tree, SchemaConn(tree));
  };
  return steps;
}

void SetTreeStepsForTest(TreeSteps steps) {
  std::lock_guard lock(StepsMu());
  Steps() = steps.fillSyntaxOids ? std::move(steps) : DefaultTreeSteps();
}

std::expected<void, TreeInitError> InitializeTree(const std::string& tree, const std::string& server,
                                                  const ldapclient::ConnPtr& conn,
                                                  bool attributeMapRequired) {
  if (config::InitializationDone().IsSet(tree)) return {};
  std::lock_guard lock(InitMu());
  if (config::InitializationDone().IsSet(tree)) return {};
  const TreeSteps steps = CurrentSteps();
  steps.setSchemaConn(tree, conn);
  if (auto err = steps.fillSyntaxOids(*conn, tree, server)) {
    return std::unexpected(TreeInitError{TreeStep::SyntaxOids, std::move(*err)});
  }
  if (auto err = steps.rebuildAttributeSyntaxes(tree); err && attributeMapRequired) {
    return std::unexpected(TreeInitError{TreeStep::AttributeSyntaxes, std::move(*err)});
  }
  steps.startSchemaTasks(tree, server, conn);
  config::InitializationDone().Set(tree);
  return {};
}

}  // namespace quellis::schemacache
