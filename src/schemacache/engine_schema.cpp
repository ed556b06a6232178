#include "schemacache/engine_schema.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "ldap/connections.hpp"
#include "schemacache/links.hpp"
#include "schemacache/poller.hpp"
#include "schemacache/schema_cache.hpp"
#include "utils/dn.hpp"

namespace quellis::schemacache {
namespace {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct TreeCaches {
  std::shared_ptr<const std::vector<Attribute>> attributes;
  std::shared_ptr<const GlobalTarnToSkarnAttrNameMapStruct> attrNames;
  std::shared_ptr<const std::vector<SchemaObjectClass>> classes;
  std::shared_ptr<const GlobalTarnToSkarnClassNameMapStruct> classNames;
  std::shared_ptr<const GlobalSupClassMapStruct> supClasses;
  std::shared_ptr<const GlobalAuxClassSetStruct> auxClasses;
};

std::shared_mutex cachesMu;
std::unordered_map<std::string, TreeCaches, StringHash, std::equal_to<>>& Caches() {
  static std::unordered_map<std::string, TreeCaches, StringHash, std::equal_to<>> caches;
  return caches;
}

// A copy of the tree's record pointers (empty ones when the tree has none).
TreeCaches Lookup(std::string_view tree) {
  std::shared_lock lock(cachesMu);
  auto it = Caches().find(tree);
  return it == Caches().end() ? TreeCaches{} : it->second;
}

enum class Kind { Attributes, ObjectClasses };

void FillAttributes(const std::string& treeName, const ldapclient::ConnPtr& conn, uint64_t start);
void FillObjectClasses(const std::string& treeName, const ldapclient::ConnPtr& conn, uint64_t start);

// A background fill, for the tree's start `start` (taken when the fill was asked for, never 0).
void RunFill(const std::string& tree, Kind kind, const ldapclient::ConnPtr& conn, uint64_t start) {
  if (kind == Kind::Attributes) {
    FillAttributes(tree, conn, start);
  } else {
    FillObjectClasses(tree, conn, start);
  }
}

// Background fills: at most one per tree and kind at a time; finished threads are joined at the
// next start, the rest by WaitAll (also at process exit).
class FillRunner {
 public:
  ~FillRunner() { WaitAll(); }

  void Start(const std::string& tree, Kind kind, ldapclient::ConnPtr conn, uint64_t start) {
    std::lock_guard lock(mu_);
    Reap();
    if (!running_.insert({tree, kind}).second) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{done, std::jthread([this, tree, kind, conn = std::move(conn), start, done] {
                            RunFill(tree, kind, conn, start);
                            {
                              std::lock_guard l(mu_);
                              running_.erase({tree, kind});
                            }
                            done->store(true);
                          })});
  }

  void WaitAll() {
    while (true) {
      std::vector<Task> tasks;
      {
        std::lock_guard lock(mu_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) return;
      tasks.clear();  // joins
    }
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  // Joins finished fills; a finished thread no longer needs mu_.
  void Reap() {
    std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  }

  std::mutex mu_;
  std::set<std::pair<std::string, Kind>> running_;
  std::vector<Task> tasks_;
};

FillRunner& Runner() {
  static FillRunner runner;
  return runner;
}

uint64_t CurrentStartOf(std::string_view tree);

// Another try of a fill whose cache is still empty, on the tree's schema connection of the moment
// (after a logout the poller has replaced the session's connection by then), for the tree's start of
// the moment: a tree whose fills were never started, or that has ended, gets none.
void Retry(std::string_view tree, Kind kind) {
  const uint64_t start = CurrentStartOf(tree);
  if (start == 0) return;
  ldapclient::ConnPtr conn = schemacache::SchemaConn(tree);
  if (conn) Runner().Start(std::string(tree), kind, std::move(conn), start);
}

// The trees whose fills were started, each with the number of its start: only their caches are the
// engine's to retry. A fill installs its records only while its tree's number is the one it began
// with, so a fill still reading when its tree ended leaves nothing behind for a later tree of that name.
std::map<std::string, uint64_t, std::less<>>& StartedTrees() {
  static std::map<std::string, uint64_t, std::less<>> trees;
  return trees;
}
uint64_t nextStart = 1;  // under cachesMu

// The tree's start number (0: never started, or ended since); the caller holds cachesMu.
uint64_t StartOf(std::string_view tree) {
  auto it = StartedTrees().find(tree);
  return it == StartedTrees().end() ? 0 : it->second;
}

uint64_t CurrentStartOf(std::string_view tree) {
  std::shared_lock lock(cachesMu);
  return StartOf(tree);
}

void RetryIncomplete(const std::string& tree) {
  {
    std::shared_lock lock(cachesMu);
    if (!StartedTrees().contains(tree)) return;
  }
  const TreeCaches c = Lookup(tree);
  if (!c.attrNames || !c.attrNames->IsSet) Retry(tree, Kind::Attributes);
  if (!c.supClasses || !c.supClasses->IsSet) Retry(tree, Kind::ObjectClasses);
}

void EnsurePollListener() {
  static std::once_flag once;
  std::call_once(once, [] { schemacache::AddSchemaPollListener(RetryIncomplete); });
}

ldapclient::SearchRequest SubschemaRequest(std::string attribute) {
  return ldapclient::NewSearchRequest("cn=schema", ldapclient::ScopeBaseObject, ldapclient::DerefAlways,
                                      ldapclient::SearchBound::BaseRead(), 0, false, "(objectClass=*)",
                                      {std::move(attribute)}, {});
}

// The values of cn=schema's `attribute`, or none when the search failed.
std::optional<std::vector<std::string>> ReadSubschema(const ldapclient::ConnPtr& conn,
                                                      std::string attribute) {
  if (!conn) return std::nullopt;
  // Filled in the background, after the login that started it has answered.
  ldapclient::ScopedDeadline whole(std::chrono::steady_clock::now() + kBackgroundReadTime);
  auto [result, err] = conn->Search(SubschemaRequest(std::move(attribute)));
  if (err) return std::nullopt;
  std::vector<std::string> values;
  for (const auto& entry : result.Entries) {
    for (const auto& a : entry.Attributes) values.insert(values.end(), a.Values.begin(), a.Values.end());
  }
  return values;
}

std::string TrimOne(std::string_view name) {
  std::string s;
  s.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 3, "%2F") == 0) {
      s.push_back('/');
      i += 2;
    } else {
      s.push_back(name[i]);
    }
  }
  const size_t slash = s.rfind('/');
  if (slash == std::string::npos) return {};
  return s.substr(slash + 1);
}

std::string ExtensionText(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

template <class T>
std::shared_ptr<const T> OrEmpty(const std::shared_ptr<const T>& p) {
  static const auto empty = std::make_shared<const T>();
  return p ? p : empty;
}

}  // namespace

std::vector<std::string> TrimSchemaAttributesString(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(TrimOne(n));
  return out;
}

std::vector<std::string> TrimSchemaClassesString(const std::vector<std::string>& names) {
  return TrimSchemaAttributesString(names);
}

std::shared_ptr<const std::vector<Attribute>> GlobalAttributesSchema(std::string_view treeName) {
  auto p = Lookup(treeName).attributes;
  if (!p) Retry(treeName, Kind::Attributes);
  return OrEmpty(p);
}

std::shared_ptr<const GlobalTarnToSkarnAttrNameMapStruct> GlobalTarnToSkarnAttrNameMap(
    std::string_view treeName) {
  auto p = Lookup(treeName).attrNames;
  if (!p) Retry(treeName, Kind::Attributes);
  return OrEmpty(p);
}

std::shared_ptr<const std::vector<SchemaObjectClass>> GlobalObjectClassesSchema(std::string_view treeName) {
  auto p = Lookup(treeName).classes;
  if (!p) Retry(treeName, Kind::ObjectClasses);
  return OrEmpty(p);
}

std::shared_ptr<const GlobalTarnToSkarnClassNameMapStruct> GlobalTarnToSkarnClassNameMap(
    std::string_view treeName) {
  auto p = Lookup(treeName).classNames;
  if (!p) Retry(treeName, Kind::ObjectClasses);
  return OrEmpty(p);
}

std::shared_ptr<const GlobalSupClassMapStruct> GlobalSupClassMap(std::string_view treeName) {
  auto p = Lookup(treeName).supClasses;
  if (!p) Retry(treeName, Kind::ObjectClasses);
  return OrEmpty(p);
}

std::shared_ptr<const GlobalAuxClassSetStruct> GlobalAuxClassSet(std::string_view treeName) {
  auto p = Lookup(treeName).auxClasses;
  if (!p) Retry(treeName, Kind::ObjectClasses);
  return OrEmpty(p);
}

namespace {

void FillAttributes(const std::string& treeName, const ldapclient::ConnPtr& conn, uint64_t start) {
  if (Lookup(treeName).attributes) return;
  const auto values = ReadSubschema(conn, "attributeTypes");
  if (!values) return;

  const std::string prefix = utils::LinkPrefix(ldap::TreeNameOf(treeName));
  auto list = std::make_shared<std::vector<Attribute>>();
  list->reserve(values->size());
  for (const std::string& value : *values) {
    std::optional<Attribute> read = schemacache::ReadAttributeType(value, prefix);
    if (!read) continue;  // not a description: the schema cache logs it
    Attribute& a = *read;
    a.Name = TrimSchemaAttributesString(a.Name);
    list->push_back(std::move(a));
  }
  // An empty result (no read access to cn=schema, say) is not installed, so the fill is tried again.
  if (list->empty()) return;

  auto names = std::make_shared<GlobalTarnToSkarnAttrNameMapStruct>();
  names->IsSet = true;
  for (const Attribute& a : *list) {
    auto native = a.Extensions.find("X-SKARN_NAME");
    if (native != a.Extensions.end()) {
      names->AttrNameMap[ExtensionText(native->second)] = a.Name;
    } else {
      for (const auto& n : a.Name) names->AttrNameMap[n] = a.Name;
    }
  }

  std::unique_lock lock(cachesMu);
  if (StartOf(treeName) != start) return;  // the tree ended meanwhile
  TreeCaches& c = Caches()[treeName];
  if (c.attrNames && c.attrNames->IsSet) return;  // another fill got there first
  c.attributes = std::move(list);
  c.attrNames = std::move(names);
}

void FillObjectClasses(const std::string& treeName, const ldapclient::ConnPtr& conn, uint64_t start) {
  if (Lookup(treeName).classes) return;
  const auto values = ReadSubschema(conn, "objectClasses");
  if (!values) return;

  const std::string prefix = utils::LinkPrefix(ldap::TreeNameOf(treeName));
  auto list = std::make_shared<std::vector<SchemaObjectClass>>();
  auto sup = std::make_shared<GlobalSupClassMapStruct>();
  auto classNames = std::make_shared<GlobalTarnToSkarnClassNameMapStruct>();
  auto aux = std::make_shared<GlobalAuxClassSetStruct>();
  list->reserve(values->size());
  for (const std::string& value : *values) {
    std::optional<SchemaObjectClass> read = schemacache::ReadObjectClass(value, prefix);
    if (!read) continue;
    SchemaObjectClass& oc = *read;
    if (oc.Name) oc.Name = TrimSchemaClassesString(*oc.Name);
    if (oc.Sup) oc.Sup = TrimSchemaClassesString(*oc.Sup);
    const std::vector<std::string> names = oc.Name.value_or(std::vector<std::string>{});
    const std::vector<std::string> sups = oc.Sup.value_or(std::vector<std::string>{});
    for (const auto& n : names) sup->SupClasses[n] = sups;
    if (oc.Extension.Name && !oc.Extension.Name->empty()) {
      for (const auto& native : *oc.Extension.Name) classNames->ClassNameMap[native] = names;
    } else {
      for (const auto& n : names) classNames->ClassNameMap[n] = names;
    }
    if (oc.Kind == "AUXILIARY") aux->AuxClassSet.insert(names.begin(), names.end());
    list->push_back(std::move(oc));
  }
  if (list->empty()) return;
  sup->IsSet = classNames->IsSet = aux->IsSet = true;

  std::unique_lock lock(cachesMu);
  if (StartOf(treeName) != start) return;  // the tree ended meanwhile
  TreeCaches& c = Caches()[treeName];
  if (c.supClasses && c.supClasses->IsSet && c.classNames && c.classNames->IsSet && c.auxClasses &&
      c.auxClasses->IsSet) {
    return;  // another fill got there first
  }
  c.classes = std::move(list);
  c.supClasses = std::move(sup);
  c.classNames = std::move(classNames);
  c.auxClasses = std::move(aux);
}

}  // namespace

void InitializeAttributesSchema(const std::string& treeName, const ldapclient::ConnPtr& conn) {
  EnsurePollListener();
  FillAttributes(treeName, conn, CurrentStartOf(treeName));
}

void InitializeObjectClassesSchema(const std::string& treeName, const ldapclient::ConnPtr& conn) {
  EnsurePollListener();
  FillObjectClasses(treeName, conn, CurrentStartOf(treeName));
}

void StartEngineSchemaFills(const std::string& treeName, const ldapclient::ConnPtr& conn) {
  EnsurePollListener();
  uint64_t start = 0;
  {
    std::unique_lock lock(cachesMu);
    start = StartedTrees().try_emplace(treeName, nextStart++).first->second;
  }
  Runner().Start(treeName, Kind::Attributes, conn, start);
  Runner().Start(treeName, Kind::ObjectClasses, conn, start);
}

void WaitForEngineSchemaFills() { Runner().WaitAll(); }

bool IsOfClass(std::string_view treeName, std::string_view className, std::string_view knownClassName,
               bool derived, const std::vector<SchemaObjectClass>& classList) {
  if (className.empty() || knownClassName.empty()) return false;
  if (className == knownClassName) return true;
  if (derived && knownClassName != "Top")
    return IsOfParentCLass(treeName, className, knownClassName, classList);
  return false;
}

bool IsOfParentCLass(std::string_view treeName, std::string_view className, std::string_view knownClassName,
                     const std::vector<SchemaObjectClass>& classList) {
  const auto supMap = GlobalSupClassMap(treeName);
  static const std::vector<std::string> none;
  auto superiorsOf = [&](std::string_view name) -> const std::vector<std::string>& {
    if (supMap->IsSet) {
      auto it = supMap->SupClasses.find(std::string(name));
      return it == supMap->SupClasses.end() ? none : it->second;
    }
    for (const auto& oc : classList) {
      if (!oc.Name) continue;
      for (const auto& n : *oc.Name) {
        if (n == name) return oc.Sup ? *oc.Sup : none;
      }
    }
    return none;
  };
  // Depth first, in the order of the superior lists; a class already walked is not walked again, so
  // a cycle of superior classes ends the walk.
  std::vector<std::string_view> pending;
  auto push = [&](const std::vector<std::string>& sups) {
    for (auto it = sups.rbegin(); it != sups.rend(); ++it) pending.push_back(*it);
  };
  push(superiorsOf(className));
  std::set<std::string_view> walked;
  while (!pending.empty()) {
    const std::string_view c = pending.back();
    pending.pop_back();
    if (c.empty()) continue;
    if (c == knownClassName) return true;
    if (!walked.insert(c).second) continue;
    push(superiorsOf(c));
  }
  return false;
}

void DropEngineSchema(std::string_view treeName) {
  std::unique_lock lock(cachesMu);
  if (auto it = Caches().find(treeName); it != Caches().end()) Caches().erase(it);
  if (auto it = StartedTrees().find(treeName); it != StartedTrees().end()) StartedTrees().erase(it);
}

void ResetEngineSchemaForTest() {
  Runner().WaitAll();
  std::unique_lock lock(cachesMu);
  Caches().clear();
  StartedTrees().clear();
}

}  // namespace quellis::schemacache
