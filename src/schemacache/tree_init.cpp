#include "schemacache/tree_init.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "config/client_share.hpp"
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

enum class State { Idle, Initialising, Ready };

struct Holder {
  ldapclient::ConnPtr conn;  // the session's connection
  std::string client;        // who logged in (http::Request::ClientId)
};

struct HeldTree {
  std::string source;      // the server that initialised it
  bool permanent = false;  // start-up's or the configured server's tree: never ends
  State state = State::Idle;
  std::map<std::string, Holder> holders;  // by session id
  std::optional<uint64_t> poller;         // the poller of a client-named server's tree
};

// The trees held and which session holds which. Only bookkeeping happens under the lock: the steps
// and the poller's I/O run outside it, so a slow server holds up nobody else's login.
struct Held {
  std::mutex mu;
  std::map<std::string, HeldTree, std::less<>> trees;
  std::map<std::string, std::string, std::less<>> treeOfSession;
};
Held& Trees() {
  static Held held;
  return held;
}

size_t ClientTrees(const Held& h) {
  size_t n = 0;
  for (const auto& [name, t] : h.trees) n += t.permanent ? 0 : 1;
  return n;
}

// Trees of client-named servers that one of `client`'s sessions holds.
size_t TreesOfClient(const Held& h, std::string_view client) {
  size_t n = 0;
  for (const auto& [name, t] : h.trees) {
    if (t.permanent) continue;
    n += std::any_of(t.holders.begin(), t.holders.end(),
                     [&](const auto& e) { return e.second.client == client; })
             ? 1
             : 0;
  }
  return n;
}

// A live connection of one of the tree's sessions, other than `not`.
ldapclient::ConnPtr LiveHolderConn(const HeldTree& t, const ldapclient::ConnPtr& not_) {
  for (const auto& [id, holder] : t.holders) {
    if (holder.conn && holder.conn != not_ && !holder.conn->IsClosing()) return holder.conn;
  }
  return nullptr;
}

// Everything the process keeps for the tree; the caller holds the lock and has taken the entry out.
void ForgetTreeCaches(const std::string& tree) {
  DropSchemaTree(tree);
  DropEngineSchema(tree);
  ldap::OidMap().Remove(tree);
  config::InitializationDone().Unset(tree);
}

// Under the lock: ends the tree when nobody holds it; gives the poller to stop.
std::optional<uint64_t> EndIfUnheld(Held& h, std::map<std::string, HeldTree, std::less<>>::iterator it) {
  HeldTree& t = it->second;
  if (t.permanent || !t.holders.empty() || t.state == State::Initialising) return std::nullopt;
  const std::optional<uint64_t> poller = t.poller;
  const std::string tree = it->first;
  h.trees.erase(it);
  ForgetTreeCaches(tree);
  return poller;
}

// The poller of a client-named server's tree: its next connection is one of the tree's own sessions'.
void StartSessionPoller(const std::string& tree, const std::string& server) {
  const uint64_t id = StartSessionSchemaPoller(tree, server, [tree]() -> ldapclient::ConnPtr {
    Held& h = Trees();
    std::lock_guard lock(h.mu);
    auto it = h.trees.find(tree);
    return it == h.trees.end() ? nullptr : LiveHolderConn(it->second, SchemaConn(tree));
  });
  Held& h = Trees();
  std::lock_guard lock(h.mu);
  auto it = h.trees.find(tree);
  if (it == h.trees.end()) {
    StopSchemaPoller(id);
    return;
  }
  it->second.poller = id;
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
    if (ldap::IsConfiguredServer(server)) {
      StartUpdateSchemaCache(tree, server);
    } else {
      StartSessionPoller(tree, server);
    }
    StartEngineSchemaFills(tree, SchemaConn(tree));
  };
  return steps;
}

void SetTreeStepsForTest(TreeSteps steps) {
  std::lock_guard lock(StepsMu());
  Steps() = steps.fillSyntaxOids ? std::move(steps) : DefaultTreeSteps();
}

TreeHold& TreeHold::operator=(TreeHold&& other) noexcept {
  if (this != &other) {
    if (!sessionId_.empty()) ReleaseTree(sessionId_);
    sessionId_ = std::exchange(other.sessionId_, {});
  }
  return *this;
}

TreeHold::~TreeHold() {
  if (!sessionId_.empty()) ReleaseTree(sessionId_);
}

std::expected<TreeHold, TreeInitError> InitializeTree(const std::string& tree, const std::string& server,
                                                      const ldapclient::ConnPtr& conn,
                                                      bool attributeMapRequired, const std::string& sessionId,
                                                      const std::string& client) {
  TreeHold hold;
  Held& h = Trees();
  {
    std::lock_guard lock(h.mu);
    auto it = h.trees.find(tree);
    if (it == h.trees.end()) {
      const bool permanent = sessionId.empty() || ldap::IsConfiguredServer(server);
      const size_t most = config::MaxClientTreesCount();
      if (!permanent &&
          (ClientTrees(h) >= most || TreesOfClient(h, client) >= config::OneClientsShare(most))) {
        return std::unexpected(TreeInitError{
            TreeStep::Full, ldapclient::PlainError("too many directory trees of other servers in use")});
      }
      HeldTree fresh;
      fresh.source = server;
      fresh.permanent = permanent;
      it = h.trees.emplace(tree, std::move(fresh)).first;
    }
    HeldTree& t = it->second;
    if (!t.permanent && !sessionId.empty()) {
      t.holders[sessionId] = Holder{conn, client};
      h.treeOfSession[sessionId] = tree;
      hold = TreeHold(sessionId);
    }
    if (t.state != State::Idle) return hold;  // done, or being done by another login
    t.state = State::Initialising;
  }

  auto failed = [&](TreeStep step, ldapclient::Error err) -> std::expected<TreeHold, TreeInitError> {
    {
      std::lock_guard lock(h.mu);
      if (auto it = h.trees.find(tree); it != h.trees.end()) it->second.state = State::Idle;
    }
    return std::unexpected(TreeInitError{step, std::move(err)});  // the hold goes with it
  };
  const TreeSteps steps = CurrentSteps();
  steps.setSchemaConn(tree, conn);
  if (auto err = steps.fillSyntaxOids(*conn, tree, server)) return failed(TreeStep::SyntaxOids, *err);
  if (auto err = steps.rebuildAttributeSyntaxes(tree); err && attributeMapRequired) {
    return failed(TreeStep::AttributeSyntaxes, *err);
  }
  // The login's own hold keeps the tree until it returns, so nothing ends it meanwhile.
  steps.startSchemaTasks(tree, server, conn);
  config::InitializationDone().Set(tree);
  {
    std::lock_guard lock(h.mu);
    if (auto it = h.trees.find(tree); it != h.trees.end()) it->second.state = State::Ready;
  }
  return hold;
}

void ReleaseTree(const std::string& sessionId) {
  Held& h = Trees();
  std::optional<uint64_t> poller;
  {
    std::lock_guard lock(h.mu);
    auto s = h.treeOfSession.find(sessionId);
    if (s == h.treeOfSession.end()) return;
    const std::string tree = s->second;
    h.treeOfSession.erase(s);
    auto it = h.trees.find(tree);
    if (it == h.trees.end()) return;
    HeldTree& t = it->second;
    auto holder = t.holders.find(sessionId);
    if (holder == t.holders.end()) return;
    const ldapclient::ConnPtr conn = std::move(holder->second.conn);
    t.holders.erase(holder);
    poller = EndIfUnheld(h, it);
    if (!poller && h.trees.contains(tree) && conn && SchemaConn(tree) == conn) {
      // The schema connection was this session's, closed now: the tree goes on with another session's.
      if (ldapclient::ConnPtr next = LiveHolderConn(t, conn)) SetSchemaConn(tree, std::move(next));
    }
  }
  if (poller) StopSchemaPoller(*poller);
}

bool IsTreeSource(std::string_view tree, std::string_view server) {
  Held& h = Trees();
  std::lock_guard lock(h.mu);
  auto it = h.trees.find(tree);
  if (it == h.trees.end()) return false;
  return ldap::SameServer(it->second.source, server);
}

void EnterAttributeType(const std::string& tree, const std::string& server, const Attribute& attribute) {
  if (IsTreeSource(tree, server)) AddAttributeTypeToTables(tree, attribute);
}

size_t HeldClientTrees() {
  Held& h = Trees();
  std::lock_guard lock(h.mu);
  return ClientTrees(h);
}

void ResetTreesForTest() {
  {
    Held& h = Trees();
    std::lock_guard lock(h.mu);
    h.trees.clear();
    h.treeOfSession.clear();
  }
  ResetSchemaCacheForTest();
}

}  // namespace quellis::schemacache
