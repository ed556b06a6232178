#pragma once
// The per-tree schema cache: for every attribute of a tree, its server syntax number (only for the
// syntaxes that need a value conversion) and whether it is single-valued. Filled from the subschema
// entry "cn=schema" over the tree's schema connection and rebuilt by the tree's poller (poller.hpp).
//
// A tree is named here by its key (ldap::TreeKey): the configured server's tree by its name, a tree
// of a server that a client named by its name and that server. Records and links show the name.
//
// Readers never see a half-built table: a rebuild prepares a complete set of tables apart and
// publishes it with one pointer swap; a reader holds the set it loaded for as long as it likes.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ldapclient/conn.hpp"
#include "schemacache/attribute_type.hpp"
#include "schemacache/dn_identity.hpp"

namespace quellis::schemacache {

using ldapclient::ConnPtr;
using ldapclient::Error;

// The server syntax numbers whose attributes need a conversion by the value codec.
// How long a read of the schema that no request waits for (the poller's, a tree's engine-schema fill)
// may take in all, whatever the time-out of each reply: a server that feeds it slowly holds the thread
// no longer.
inline constexpr std::chrono::seconds kBackgroundReadTime{60};

inline constexpr std::array<int8_t, 18> ComplexSyntaxesList{1,  6,  7,  8,  9,  11, 12, 13, 14,
                                                            15, 16, 17, 19, 20, 21, 23, 25, 26};
bool IsComplexSyntax(int64_t syntaxNumber);

// Text-keyed hash map that is also looked up by std::string_view (no key copy per lookup).
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// One tree's tables, immutable once published.
struct SchemaTables {
  // Upper-case attribute name -> single-valued.
  TextMap<bool> AttributesCardinalityMap;
  // Syntax id (OID without dots) -> server syntax number, for the numbers of ComplexSyntaxesList.
  TextMap<int8_t> ComplexSyntaxes;
  // Upper-case attribute name -> server syntax number, for attributes whose syntax is complex.
  TextMap<int8_t> ComplexAttributeToSkarnSyntaxMap;
  // What names an entry: each attribute type's OID and equality rule (dn_identity.hpp).
  DNRules NamingRules;
};
using SchemaTablesPtr = std::shared_ptr<const SchemaTables>;

// --- Lookups (any thread) ---------------------------------------------------------------------------
// The tree's current tables; null when the tree has none yet.
SchemaTablesPtr GetSchemaTables(std::string_view treeName);

enum class Cardinality { Unknown, SingleValued, MultiValued };

// Server syntax number of an attribute (any letter case), 0 when it has none in the tree.
int8_t SkarnSyntaxOf(const SchemaTables* tables, std::string_view attributeName);
int8_t SkarnSyntaxOf(std::string_view treeName, std::string_view attributeName);
Cardinality CardinalityOf(const SchemaTables* tables, std::string_view attributeName);
Cardinality CardinalityOf(std::string_view treeName, std::string_view attributeName);

// --- Building -------------------------------------------------------------------------------------
// Tables from the "attributeTypes" values and the "ldapSyntaxes" values of a subschema entry, read with
// the link prefix of the tree. `syntaxes` none: only the cardinality table is filled.
SchemaTables BuildSchemaTables(std::span<const std::string> attributeTypes,
                               const std::vector<std::string>* syntaxes, std::string_view linkPrefix);

// --- The tree's schema connection -------------------------------------------------------------------
// What the cache needs to open directory connections of its own: dialling with the service's
// directory TLS settings, the service account's password and the failed service-start audit record.
// Start-up sets it before the first tree is initialised; tests point Dial at their own server.
struct DirectoryAccess {
  std::function<std::expected<ConnPtr, Error>(const std::string& address)> Dial;
  // The password stored for the service account `bindDN` ("" when there is none).
  std::function<std::string(const std::string& bindDN)> ServicePassword;
  // Writes the failed service-start audit record.
  std::function<void()> ServiceStartFailed;
};
void SetDirectoryAccess(DirectoryAccess access);
// Dials through the directory access (an `Error` 200 when none is set).
std::expected<ConnPtr, Error> DialDirectory(const std::string& address);
// The service account's password through the directory access ("" when none is set).
std::string ServiceAccountPassword(const std::string& bindDN);

// The tree's schema connection, or null.
ConnPtr SchemaConn(std::string_view treeName);
// Installs `conn` as the tree's schema connection (the first login of a tree hands over its session's
// connection; the poller installs a redialled one). The connection that it replaces is not closed.
void SetSchemaConn(const std::string& treeName, ConnPtr conn);
// The generation of the tree's slot (0: the tree has none). A tree that ends and is met again gets a new
// one; background work of a tree passes the generation it began with, and writes only into that.
uint64_t SchemaGeneration(std::string_view treeName);
// Installs `conn` as the schema connection of the tree's slot of `generation`; false (nothing done)
// when the tree has ended or been met again since.
bool ReplaceSchemaConn(const std::string& treeName, uint64_t generation, ConnPtr conn);
// Forgets the tree's tables, connection and timestamp (a tree whose last session ended).
void DropSchemaTree(std::string_view treeName);

// Opens and binds the tree's schema connection as the service account (LDAPBind; anonymous when it is
// empty). Returns at once when the tree has one. A dial failure writes the failed service-start audit
// record (when both audit switches are on) and an error record with "treeName" and "ldapServer"; a
// bind failure an error record with "treeName", "ldapServer" and "ldapBind". On a failure the tree
// keeps no connection, so a later call dials again.
std::optional<Error> InitializeSchemaConnection(const std::string& treeName,
                                                const std::string& serverAddress);

// Rebuilds the tree's tables from cn=schema over its schema connection (both searches through the
// directory-operation facade) and logs "Schema Cache for handling complex attributes created
// successfully for <tree>". A failed attribute type search keeps
// the tables as they were; a failed syntax search leaves the new cardinality table with empty syntax
// tables (every attribute a plain string) until the next rebuild. Failed searches are logged with
// "treeName" and "searchRequest"; a description that does not read is logged and changes nothing.
// A change read after the searches began (AddAttributeTypeToTables) and published meanwhile wins: the
// rebuild then publishes nothing and fails, so that the next one reads again. It fails too, publishing
// nothing, when the calling thread's ScopedDeadline passes while the descriptions are read.
// `generation` (0: the tree's slot of the moment) names the slot the work began for.
std::optional<Error> GetComplexAttributeToSkarnSyntaxMap(const std::string& treeName,
                                                         uint64_t generation = 0);

// Adds a newly created attribute type to the tree's tables (nothing when the tree has none yet): its
// names as single-valued when its first flag is SINGLE-VALUE and multi-valued otherwise, with its
// syntax number when its syntax is one of the tree's complex syntaxes and without one otherwise. It
// counts as read at the call: tables of a rebuild that began later are left as they are. Callers
// enter only changes made on the tree's own server (EnterAttributeType, tree_init.hpp).
void AddAttributeTypeToTables(const std::string& treeName, const Attribute& attribute);

// --- Change detection (used by the poller) -----------------------------------------------------------
struct SchemaCheck {
  bool changed = false;
  std::string modifyTimestamp;  // the subschema entry's current "modifyTimestamp"
};
// Reads cn=schema's "modifyTimestamp" on the schema connection and compares it with the last one
// recorded for the tree (an empty record counts as changed). The new value is not recorded here: the
// poller records it once the rebuild it leads to has succeeded. No connection: not changed.
std::expected<SchemaCheck, Error> IsSchemaUpdated(const std::string& treeName);
// Records the timestamp of a tree that has a schema connection or tables (else nothing), in its slot of
// `generation` (0: of the moment).
void SetSchemaModifyTime(const std::string& treeName, std::string modifyTimestamp, uint64_t generation = 0);
std::string SchemaModifyTime(std::string_view treeName);

// Publishes `tables` as the tree's tables when the tree has none yet, and says whether it did (tests
// only: a tree with tables keeps them, so a test never replaces what a running poller built).
bool InstallSchemaTablesForTest(const std::string& treeName, SchemaTables tables);
// The same from rows: an upper-case attribute name, its server syntax number (0: a plain string) and
// whether it is single-valued.
struct TestAttribute {
  const char* name;
  int8_t syntax;
  bool single;
};
bool InstallSchemaTablesForTest(const std::string& treeName, std::span<const TestAttribute> attributes);

// Forgets every tree's tables, connection and timestamp and the directory access (tests only; no other
// thread may use the cache meanwhile). The trees held are tree_init.hpp's (ResetTreesForTest).
void ResetSchemaCacheForTest();

}  // namespace quellis::schemacache
