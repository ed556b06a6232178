#pragma once
// A tree's first steps and the trees held, by tree key (ldap::TreeKey). Start-up initialises the
// configured server's tree, which is held for the life of the process. Any other tree is first met
// through a login to a server that the client named: the server that initialised it is its source,
// and it is held while sessions on that server hold it; when the last of them ends, its poller stops
// and its caches are forgotten.
//
// A tree's caches come only from its source. The key of a client-named server's tree holds the
// server, so a server that reports a tree's name (the configured tree's included) gets caches of its
// own and takes nothing from that tree's other servers. The service account's credentials are only
// ever sent to the configured server (poller.hpp).
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ldapclient/conn.hpp"
#include "ldapclient/error.hpp"
#include "schemacache/attribute_type.hpp"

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

enum class TreeStep {
  SyntaxOids,
  AttributeSyntaxes,
  // MAXCLIENTTREES trees of client-named servers are held already, or the login's client holds its
  // share of them.
  Full,
};
struct TreeInitError {
  TreeStep step;
  ldapclient::Error error;
};

// A session's hold on its tree: released when the hold is dropped, unless Keep() handed it to the
// session's end (the session cache tells ReleaseTree).
class TreeHold {
 public:
  TreeHold() = default;
  explicit TreeHold(std::string sessionId) : sessionId_(std::move(sessionId)) {}
  TreeHold(TreeHold&& other) noexcept : sessionId_(std::exchange(other.sessionId_, {})) {}
  TreeHold& operator=(TreeHold&& other) noexcept;
  TreeHold(const TreeHold&) = delete;
  TreeHold& operator=(const TreeHold&) = delete;
  ~TreeHold();
  void Keep() { sessionId_.clear(); }

 private:
  std::string sessionId_;
};

// Holds the tree of key `tree` for the session `sessionId` on `server` and, unless the tree's steps are done
// or being done by another login, performs them: makes `conn` its schema connection, fills its syntax OID
// cache on it, builds its attribute syntax map, starts its background schema tasks and marks it done. A login
// that finds the steps started goes on without waiting for them; no lock is held while the steps talk to the
// server. A failed step leaves the tree unmarked, so that the next login tries again; a failed attribute map
// build fails only when `attributeMapRequired` (otherwise the poller builds it later). Without a session id
// (start-up) the tree is held for the life of the process. A new tree of a client-named server is refused
// when MAXCLIENTTREES are held, or `client` (who logged in) holds a session on its share of them
// (config::OneClientsShare).
std::expected<TreeHold, TreeInitError> InitializeTree(const std::string& tree, const std::string& server,
                                                      const ldapclient::ConnPtr& conn,
                                                      bool attributeMapRequired,
                                                      const std::string& sessionId = {},
                                                      const std::string& client = {});

// The session ended: its hold goes, and a tree that no session holds any more ends.
void ReleaseTree(const std::string& sessionId);

// Whether `server` is the source of the caches of the tree of key `tree`: the server that initialised
// it.
bool IsTreeSource(std::string_view tree, std::string_view server);

// Enters an attribute type just added through `server` into the tree's tables
// (AddAttributeTypeToTables): only a change made on the tree's own source counts.
void EnterAttributeType(const std::string& tree, const std::string& server, const Attribute& attribute);

// Trees (keys) held for client-named servers.
size_t HeldClientTrees();

// Forgets every tree held and the schema cache's trees (tests; pollers and engine caches are reset by
// their own calls).
void ResetTreesForTest();

}  // namespace quellis::schemacache
