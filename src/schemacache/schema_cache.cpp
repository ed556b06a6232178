#include "schemacache/schema_cache.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "ldap/connections.hpp"
#include "ldap/facade.hpp"
#include "ldap/request_json.hpp"
#include "logger/logger.hpp"
#include "schemacache/links.hpp"
#include "schemacache/syntax.hpp"
#include "utils/dn.hpp"

namespace quellis::schemacache {
namespace {

// A reader-writer lock for data that every request reads and a rare rebuild writes: a reader takes
// the shared lock of its own thread's shard, so concurrent readers do not contend on one cache line;
// a writer takes every shard.
class ShardedSharedMutex {
 public:
  std::shared_mutex& ForThisThread() const {
    static std::atomic<size_t> nextShard{0};
    thread_local const size_t shard = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shards_[shard].mu;
  }
  void lock() {
    for (auto& s : shards_) s.mu.lock();
  }
  void unlock() {
    for (auto& s : shards_) s.mu.unlock();
  }

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::shared_mutex mu;
  };
  mutable std::array<Shard, kShards> shards_;
};

// Numbers that only grow: the generations of slots and the moments at which changes were read.
std::atomic<uint64_t> nextNumber{1};
uint64_t NextNumber() { return nextNumber.fetch_add(1, std::memory_order_relaxed); }

// Everything the cache keeps for one tree. A slot lives while the registry maps its tree to it or
// someone holds it; a tree whose last session ended is removed from the registry. A tree met again
// gets a new slot with a new generation, so work begun for the earlier one cannot write into it.
struct TreeSlot {
  const uint64_t generation = NextNumber();
  // The published tables. The lock guards only the pointer, never a table: a reader holds it for a
  // pointer copy or one lookup, a publisher for one swap.
  ShardedSharedMutex tablesMu;
  SchemaTablesPtr tables;
  std::mutex writeMu;  // one publisher at a time (rebuild, attribute entry)
  // When the published tables' content was read (under writeMu): a change read earlier than that
  // would take back what the tables already hold, and is not published.
  uint64_t publishedReadAt = 0;
  std::mutex mu;  // guards conn and modifyTime
  ConnPtr conn;
  std::string modifyTime;
};
using SlotPtr = std::shared_ptr<TreeSlot>;

// Tree name -> slot. Every request looks a tree up, trees are added and removed rarely: readers take
// the shared lock of their own thread's shard, a writer takes every shard.
class Registry {
 public:
  // f(slot or null), under the read lock: the slot cannot be removed meanwhile.
  template <class F>
  auto With(std::string_view tree, F&& f) const {
    std::shared_lock lock(mu_.ForThisThread());
    auto it = map_.find(tree);
    return f(it == map_.end() ? nullptr : it->second.get());
  }
  SlotPtr Find(std::string_view tree) const {
    std::shared_lock lock(mu_.ForThisThread());
    auto it = map_.find(tree);
    return it == map_.end() ? nullptr : it->second;
  }
  SlotPtr Get(std::string_view tree) {
    if (SlotPtr slot = Find(tree)) return slot;
    std::lock_guard lock(mu_);
    auto it = map_.find(tree);
    if (it != map_.end()) return it->second;
    return map_.emplace(std::string(tree), std::make_shared<TreeSlot>()).first->second;
  }
  void Remove(std::string_view tree) {
    SlotPtr removed;  // freed after the lock, by its last holder
    std::lock_guard lock(mu_);
    if (auto it = map_.find(tree); it != map_.end()) {
      removed = std::move(it->second);
      map_.erase(it);
    }
  }
  void Reset() {
    TextMap<SlotPtr> removed;
    std::lock_guard lock(mu_);
    removed.swap(map_);
  }

 private:
  mutable ShardedSharedMutex mu_;
  TextMap<SlotPtr> map_;
};

Registry& Trees() {
  static Registry registry;
  return registry;
}

std::shared_mutex accessMu;
DirectoryAccess& AccessSlot() {
  static DirectoryAccess access;
  return access;
}

const char* kNotConfigured = "directory connections are not configured";

ldapclient::SearchRequest SubschemaRequest(std::string filter, std::string attribute) {
  return ldapclient::NewSearchRequest("cn=schema", ldapclient::ScopeBaseObject, ldapclient::DerefAlways,
                                      ldapclient::SearchBound::BaseRead(), 0, false, std::move(filter),
                                      {std::move(attribute)}, {});
}

// `tree`: a tree key or its name (the record shows the name).
void LogSearchError(const Error& err, std::string_view tree, const ldapclient::SearchRequest& request) {
  logger::LogEventError(err.Text(), {{"treeName", std::string(ldap::TreeNameOf(tree))},
                                     {"searchRequest", logger::RawJson{ldap::SearchRequestJson(request)}}});
}

// The directory-operation facade of the schema resources.
ldap::LDAPInter& ldapOperations() {
  static ldap::LDAP facade;
  return facade;
}

const char* kDeadlinePassed = "the deadline passed while the schema was read";

// Parsed attribute types with the cardinality table filled in; none when the calling thread's
// deadline passed meanwhile. A description that does not read changes no entry and is logged, with
// `tree` when there is one.
std::optional<std::vector<Attribute>> FillCardinality(SchemaTables& tables,
                                                      std::span<const std::string> attributeTypes,
                                                      std::string_view linkPrefix, const std::string& tree) {
  std::vector<Attribute> parsed;
  parsed.reserve(attributeTypes.size());
  for (size_t i = 0; i < attributeTypes.size(); ++i) {
    if (i % 1024 == 0 && ldapclient::ScopedDeadlinePassed()) return std::nullopt;
    std::optional<Attribute> attribute = ReadAttributeType(attributeTypes[i], linkPrefix);
    if (!attribute) {
      logger::LogEventError("attribute type description does not follow the schema grammar",
                            {{"treeName", tree}, {"description", attributeTypes[i]}});
      continue;
    }
    const bool singleValued = !attribute->Flags.empty() && attribute->Flags.front() == "SINGLE-VALUE";
    for (const std::string& link : attribute->Name) {
      tables.AttributesCardinalityMap[UpperAscii(utils::GetNameFromUrl(link))] = singleValued;
    }
    parsed.push_back(std::move(*attribute));
  }
  std::optional<DNRules> rules = BuildDNRules(attributeTypes);
  if (!rules) return std::nullopt;
  tables.NamingRules = std::move(*rules);
  return parsed;
}

void FillSyntaxes(SchemaTables& tables, const std::vector<Attribute>& parsed,
                  const std::vector<std::string>& syntaxes, std::string_view linkPrefix) {
  UnreadableSyntaxTally tally("Schema cache of " + std::string(linkPrefix));
  for (const std::string& value : syntaxes) {
    const auto syntax = ParseSyntaxToJson(value, linkPrefix);
    if (!syntax || !IsComplexSyntax(syntax->Number)) continue;
    tables.ComplexSyntaxes[SyntaxIdOf(syntax->Oid)] = static_cast<int8_t>(syntax->Number);
  }
  for (const Attribute& attribute : parsed) {
    if (attribute.Syntax.empty()) continue;
    auto it = tables.ComplexSyntaxes.find(GetSyntaxIdFromUrl(attribute.Syntax));
    if (it == tables.ComplexSyntaxes.end()) continue;
    for (const std::string& link : attribute.Name) {
      tables.ComplexAttributeToSkarnSyntaxMap[UpperAscii(utils::GetNameFromUrl(link))] = it->second;
    }
  }
}

SchemaTablesPtr Load(const TreeSlot& slot) {
  std::shared_lock lock(slot.tablesMu.ForThisThread());
  return slot.tables;
}

// Swaps the new tables in, read at `readAt`; the caller holds writeMu. The old ones are freed after
// the lock, by their last reader.
void Publish(TreeSlot& slot, SchemaTables tables, uint64_t readAt) {
  SchemaTablesPtr next = std::make_shared<const SchemaTables>(std::move(tables));
  slot.publishedReadAt = readAt;
  {
    std::unique_lock lock(slot.tablesMu);
    slot.tables.swap(next);
  }
}

// A lookup in the tree's current tables under the read lock, without taking a reference.
template <class F>
auto WithTables(std::string_view tree, F&& f) {
  return Trees().With(tree, [&](const TreeSlot* slot) {
    if (!slot) return f(nullptr);
    std::shared_lock lock(slot->tablesMu.ForThisThread());
    return f(slot->tables.get());
  });
}

// Calls f with the upper-case form of `name`, built on the stack for names of ordinary length.
template <class F>
auto WithUpperKey(std::string_view name, F&& f) {
  char buffer[128];
  if (name.size() > sizeof buffer) return f(std::string_view(UpperAscii(name)));
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    buffer[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return f(std::string_view(buffer, name.size()));
}

}  // namespace

bool IsComplexSyntax(int64_t syntaxNumber) {
  return std::find(ComplexSyntaxesList.begin(), ComplexSyntaxesList.end(), syntaxNumber) !=
         ComplexSyntaxesList.end();
}

SchemaTablesPtr GetSchemaTables(std::string_view treeName) {
  return Trees().With(treeName, [](const TreeSlot* slot) { return slot ? Load(*slot) : nullptr; });
}

namespace {

int8_t SyntaxIn(const SchemaTables* t, std::string_view key) {
  if (!t) return 0;
  auto it = t->ComplexAttributeToSkarnSyntaxMap.find(key);
  return it == t->ComplexAttributeToSkarnSyntaxMap.end() ? 0 : it->second;
}

Cardinality CardinalityIn(const SchemaTables* t, std::string_view key) {
  if (!t) return Cardinality::Unknown;
  auto it = t->AttributesCardinalityMap.find(key);
  if (it == t->AttributesCardinalityMap.end()) return Cardinality::Unknown;
  return it->second ? Cardinality::SingleValued : Cardinality::MultiValued;
}

}  // namespace

int8_t SkarnSyntaxOf(const SchemaTables* tables, std::string_view attributeName) {
  return WithUpperKey(attributeName, [&](std::string_view key) { return SyntaxIn(tables, key); });
}

int8_t SkarnSyntaxOf(std::string_view treeName, std::string_view attributeName) {
  return WithUpperKey(attributeName, [&](std::string_view key) {
    return WithTables(treeName, [&](const SchemaTables* t) { return SyntaxIn(t, key); });
  });
}

Cardinality CardinalityOf(const SchemaTables* tables, std::string_view attributeName) {
  return WithUpperKey(attributeName, [&](std::string_view key) { return CardinalityIn(tables, key); });
}

Cardinality CardinalityOf(std::string_view treeName, std::string_view attributeName) {
  return WithUpperKey(attributeName, [&](std::string_view key) {
    return WithTables(treeName, [&](const SchemaTables* t) { return CardinalityIn(t, key); });
  });
}

SchemaTables BuildSchemaTables(std::span<const std::string> attributeTypes,
                               const std::vector<std::string>* syntaxes, std::string_view linkPrefix) {
  SchemaTables tables;
  const auto parsed = FillCardinality(tables, attributeTypes, linkPrefix, {});
  if (parsed && syntaxes) FillSyntaxes(tables, *parsed, *syntaxes, linkPrefix);
  return tables;
}

void SetDirectoryAccess(DirectoryAccess access) {
  std::unique_lock lock(accessMu);
  AccessSlot() = std::move(access);
}

std::expected<ConnPtr, Error> DialDirectory(const std::string& address) {
  std::function<std::expected<ConnPtr, Error>(const std::string&)> dial;
  {
    std::shared_lock lock(accessMu);
    dial = AccessSlot().Dial;
  }
  if (!dial) return std::unexpected(ldapclient::NewError(ldapclient::ErrorNetwork, kNotConfigured));
  return dial(address);
}

std::string ServiceAccountPassword(const std::string& bindDN) {
  std::function<std::string(const std::string&)> password;
  {
    std::shared_lock lock(accessMu);
    password = AccessSlot().ServicePassword;
  }
  return password ? password(bindDN) : std::string();
}

namespace {

void ServiceStartFailed() {
  std::function<void()> audit;
  {
    std::shared_lock lock(accessMu);
    audit = AccessSlot().ServiceStartFailed;
  }
  if (audit) audit();
}

}  // namespace

ConnPtr SchemaConn(std::string_view treeName) {
  SlotPtr slot = Trees().Find(treeName);
  if (!slot) return nullptr;
  std::lock_guard lock(slot->mu);
  return slot->conn;
}

void SetSchemaConn(const std::string& treeName, ConnPtr conn) {
  SlotPtr slot = Trees().Get(treeName);
  std::lock_guard lock(slot->mu);
  slot->conn = std::move(conn);
}

uint64_t SchemaGeneration(std::string_view treeName) {
  SlotPtr slot = Trees().Find(treeName);
  return slot ? slot->generation : 0;
}

namespace {

// The tree's slot when it is still the one of `generation` (0: whichever it is), else null.
SlotPtr SlotOf(std::string_view treeName, uint64_t generation) {
  SlotPtr slot = Trees().Find(treeName);
  if (!slot || (generation != 0 && slot->generation != generation)) return nullptr;
  return slot;
}

}  // namespace

bool ReplaceSchemaConn(const std::string& treeName, uint64_t generation, ConnPtr conn) {
  SlotPtr slot = SlotOf(treeName, generation);
  if (!slot) return false;
  std::lock_guard lock(slot->mu);
  slot->conn = std::move(conn);
  return true;
}

void DropSchemaTree(std::string_view treeName) { Trees().Remove(treeName); }

std::optional<Error> InitializeSchemaConnection(const std::string& treeName,
                                                const std::string& serverAddress) {
  if (SchemaConn(treeName)) return std::nullopt;
  auto conn = DialDirectory(serverAddress);
  if (!conn) {
    if (config::ServiceStartAuditOn()) ServiceStartFailed();
    logger::LogEventError(conn.error().Text(), {{"treeName", std::string(ldap::TreeNameOf(treeName))},
                                                {"ldapServer", serverAddress}});
    return conn.error();
  }
  const std::string bindDN = config::LDAPBind();
  if (!bindDN.empty()) {
    if (auto r = (*conn)->Bind(bindDN, ServiceAccountPassword(bindDN)); !r) {
      logger::LogEventError(r.error().Text(), {{"treeName", std::string(ldap::TreeNameOf(treeName))},
                                               {"ldapServer", serverAddress},
                                               {"ldapBind", bindDN}});
      (*conn)->Close();
      return r.error();
    }
  }
  SetSchemaConn(treeName, std::move(*conn));
  return std::nullopt;
}

std::optional<Error> GetComplexAttributeToSkarnSyntaxMap(const std::string& treeName, uint64_t generation) {
  // The slot of this moment: when the tree ends meanwhile, the tables built here go with it.
  const SlotPtr treeSlot = SlotOf(treeName, generation);
  ConnPtr conn;
  if (treeSlot) {
    std::lock_guard lock(treeSlot->mu);
    conn = treeSlot->conn;
  }
  // Records and links name the tree; the caches are the key's.
  const std::string name(ldap::TreeNameOf(treeName));
  if (!conn) return ldapclient::PlainError("no schema connection for tree " + name);
  const std::string prefix = utils::LinkPrefix(name);
  const uint64_t readAt = NextNumber();  // before the first search: what it reads is at least this new
  auto publish = [&](SchemaTables tables) -> std::optional<Error> {
    std::lock_guard lock(treeSlot->writeMu);
    if (treeSlot->publishedReadAt > readAt) {
      // A change read after these searches began is published already; these tables may lack it.
      // The next rebuild reads again.
      return ldapclient::PlainError("the schema of tree " + name + " changed while it was read");
    }
    Publish(*treeSlot, std::move(tables), readAt);
    return std::nullopt;
  };

  const auto attributeRequest = SubschemaRequest("(objectClass=*)", "attributeTypes");
  auto [attributeResult, attributeErr] = ldapOperations().Search(*conn, attributeRequest, "GetAllAttributes");
  if (attributeErr) {
    LogSearchError(*attributeErr, name, attributeRequest);
    return attributeErr;
  }
  SchemaTables tables;
  const std::vector<std::string> attributeValues = ldapclient::AllValues(attributeResult);
  const auto parsed = FillCardinality(tables, attributeValues, prefix, name);
  if (!parsed) return ldapclient::NewError(ldapclient::LDAPResultTimeout, kDeadlinePassed);

  // The syntax search runs without any lock; readers go on with the tables they have.
  const auto syntaxRequest = SubschemaRequest("(objectclass=*)", "ldapSyntaxes");
  auto [syntaxResult, syntaxErr] = ldapOperations().Search(*conn, syntaxRequest, "GetAllSyntaxes");
  if (syntaxErr) {
    LogSearchError(*syntaxErr, name, syntaxRequest);
    if (auto stale = publish(std::move(tables))) return stale;
    return syntaxErr;
  }
  FillSyntaxes(tables, *parsed, ldapclient::AllValues(syntaxResult), prefix);
  if (auto stale = publish(std::move(tables))) return stale;
  logger::LogEventInfo("Schema Cache for handling complex attributes created successfully for " + name);
  return std::nullopt;
}

void AddAttributeTypeToTables(const std::string& treeName, const Attribute& attribute) {
  // Read now: the type was added before this call, so a rebuild that began earlier may lack it.
  const uint64_t readAt = NextNumber();
  SlotPtr slot = Trees().Find(treeName);
  if (!slot) return;
  std::lock_guard lock(slot->writeMu);
  const SchemaTablesPtr current = Load(*slot);
  // A rebuild that began after the add holds the type already.
  if (!current || slot->publishedReadAt > readAt) return;
  SchemaTables next = *current;
  const bool singleValued = !attribute.Flags.empty() && attribute.Flags.front() == "SINGLE-VALUE";
  auto syntax = next.ComplexSyntaxes.end();
  if (!attribute.Syntax.empty()) syntax = next.ComplexSyntaxes.find(GetSyntaxIdFromUrl(attribute.Syntax));
  for (const std::string& link : attribute.Name) {
    const std::string key = UpperAscii(utils::GetNameFromUrl(link));
    // The new type replaces whatever a type of that name said before (one deleted since, say).
    next.AttributesCardinalityMap[key] = singleValued;
    if (syntax != next.ComplexSyntaxes.end()) {
      next.ComplexAttributeToSkarnSyntaxMap[key] = syntax->second;
    } else {
      next.ComplexAttributeToSkarnSyntaxMap.erase(key);
    }
  }
  Publish(*slot, std::move(next), readAt);
}

std::expected<SchemaCheck, Error> IsSchemaUpdated(const std::string& treeName) {
  const ConnPtr conn = SchemaConn(treeName);
  if (!conn) return SchemaCheck{};
  const auto request = SubschemaRequest("(objectClass=*)", "modifyTimestamp");
  auto [result, err] = conn->Search(request);
  if (err) {
    LogSearchError(*err, treeName, request);
    return std::unexpected(*err);
  }
  for (const auto& entry : result.Entries) {
    if (entry.Attributes.empty() || entry.Attributes.front().Values.empty()) continue;
    SchemaCheck check;
    check.modifyTimestamp = entry.Attributes.front().Values.front();
    check.changed = check.modifyTimestamp != SchemaModifyTime(treeName);
    return check;
  }
  return std::unexpected(ldapclient::PlainError("error while reading modifyTimeStamp of cn=schema"));
}

void SetSchemaModifyTime(const std::string& treeName, std::string modifyTimestamp, uint64_t generation) {
  // A tree that ended while its poller was still reading is not brought back.
  SlotPtr slot = SlotOf(treeName, generation);
  if (!slot) return;
  std::lock_guard lock(slot->mu);
  slot->modifyTime = std::move(modifyTimestamp);
}

std::string SchemaModifyTime(std::string_view treeName) {
  SlotPtr slot = Trees().Find(treeName);
  if (!slot) return {};
  std::lock_guard lock(slot->mu);
  return slot->modifyTime;
}

bool InstallSchemaTablesForTest(const std::string& treeName, SchemaTables tables) {
  SlotPtr slot = Trees().Get(treeName);
  std::lock_guard lock(slot->writeMu);
  if (Load(*slot)) return false;
  Publish(*slot, std::move(tables), NextNumber());
  return true;
}

bool InstallSchemaTablesForTest(const std::string& treeName, std::span<const TestAttribute> attributes) {
  SchemaTables tables;
  for (const TestAttribute& a : attributes) {
    tables.AttributesCardinalityMap[a.name] = a.single;
    if (a.syntax != 0) tables.ComplexAttributeToSkarnSyntaxMap[a.name] = a.syntax;
  }
  return InstallSchemaTablesForTest(treeName, std::move(tables));
}

void ResetSchemaCacheForTest() {
  Trees().Reset();
  SetDirectoryAccess({});
}

}  // namespace quellis::schemacache
