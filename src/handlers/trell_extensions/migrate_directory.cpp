/*
 * Marks the objects under a list of DNs for a driver by adding or rewriting their association
 * values in the background, and reports or aborts the progress. The start route reads the driver's
 * synced classes, counts the objects, claims the one progress record and posts a Migration to a
 * single worker thread; its answer carries the count and does not wait. Worker and status route
 * meet in that record: the worker counts and looks at the abort flag, the status route reads the
 * figures and sets the flag. The claim must come before the post, and the worker's last step
 * releases it.
 */
#include "handlers/trell_extensions/migrate_directory.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <utility>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/association_value.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/excluded_objects.hpp"
#include "handlers/trell_extensions/server_config_xml.hpp"
#include "handlers/trell_extensions/trace.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "json/writer.hpp"
#include "logger/logger.hpp"
#include "schemacache/engine_schema.hpp"

namespace quellis::trell_extensions {

namespace {

const std::string kFilterAttr = "Velkor-DriverFilter";
const std::string kObjectClass = "objectClass";

// The one progress record of the service. Nothing else is done while its lock is held.
class ProgressRecord {
 public:
  // Claims the record for a new task: false while one runs.
  bool Start(int64_t total) {
    std::lock_guard lock(mu_);
    // Test and claim happen under one lock, so of two requests arriving together just one gets
    // true.
    if (status_ == 1) return false;
    total_ = total;
    processed_ = 0;
    // 1 is running and 0 is idle; the 2 that the status route answers is never stored here.
    status_ = 1;
    // An abort asked for earlier would otherwise stop the new task at its first check.
    aborted_ = false;
    return true;
  }
  bool Running() const {
    std::lock_guard lock(mu_);
    return status_ == 1;
  }
  void Processed() {
    std::lock_guard lock(mu_);
    ++processed_;
  }
  bool Aborted() const {
    std::lock_guard lock(mu_);
    return aborted_;
  }
  // The counts stay as they are, so the last figures can be read until the next start.
  void End() {
    std::lock_guard lock(mu_);
    status_ = 0;
  }
  // The progress, setting the abort flag first when asked.
  MigrationProgress Read(bool abort) {
    std::lock_guard lock(mu_);
    if (abort) aborted_ = true;
    return {processed_, total_, status_};
  }
  void Reset() {
    std::lock_guard lock(mu_);
    total_ = processed_ = status_ = 0;
    aborted_ = false;
  }

 private:
  mutable std::mutex mu_;
  int64_t total_ = 0;
  int64_t processed_ = 0;
  int64_t status_ = 0;
  bool aborted_ = false;
};

ProgressRecord& Progress() {
  static ProgressRecord record;
  return record;
}

// One thread for migrations, owned by the service and stopped with it.
TaskExecutor& MigrationTasks() {
  static TaskExecutor executor(1);
  return executor;
}

// What a task is given; it owns its copies.
struct MigrationInput {
  std::vector<std::string> dns;  // distinct, in request order
  std::string driverDN;
  std::vector<std::string> syncClasses;
  auth::Session session;  // holds the connection for as long as the task runs
};

class Migration {
 public:
  Migration(MigrationInput input, std::stop_token stop) : in_(std::move(input)), stop_(std::move(stop)) {}

  // Walk counts the descendants and this loop counts the root after its walk, so a root with three
  // objects below it gives 3 + 1 = 4, as the subtree search in MigrateFromSkarn counted it.
  void Run() {
    for (const auto& dn : in_.dns) {
      // Leaves the loop but not the method: without End the status would stay 1 and later starts
      // would be refused.
      if (Stopped()) break;
      Walk(dn);
      Progress().Processed();
    }
    Progress().End();
  }

 private:
  bool Stopped() const { return stop_.stop_requested() || Progress().Aborted(); }

  // The subtree at `dn`, each object before its children, in the order the searches return them. The
  // pending children of every level are kept on a stack, so deep trees take no call depth.
  void Walk(const std::string& dn) {
    if (dn.empty() || in_.driverDN.empty()) return;
    // `next` is the index of the first child not yet visited. With a over b and c, and b over d,
    // the order is a, b, d, c.
    struct Level {
      std::vector<std::string> children;
      size_t next = 0;
    };
    std::vector<Level> stack;
    MigrateObject(dn);
    if (auto children = Children(dn)) stack.push_back({std::move(*children)});
    while (!stack.empty()) {
      Level& top = stack.back();
      if (top.next == top.children.size()) {
        stack.pop_back();
        continue;
      }
      // Checked before each object, so an abort lets the current object finish and leaves the rest
      // untouched.
      if (Stopped()) return;
      const std::string child = std::move(top.children[top.next++]);
      // Counted even if the object is then skipped or fails, because the total counts objects
      // found, not objects changed.
      Progress().Processed();
      MigrateObject(child);
      // `top` may move when the stack grows.
      if (auto children = Children(child)) stack.push_back({std::move(*children)});
    }
  }

  // None after a failed search, which the walk treats like a leaf: the objects below are skipped
  // and it goes on with the next sibling.
  std::optional<std::vector<std::string>> Children(const std::string& dn) {
    auto found =
        LDAPSearchGeneric(dn, ldapclient::ScopeSingleLevel, "(objectClass=*)", {kObjectClass}, in_.session);
    if (!found) {
      logger::LogEventError("Error performing LDAP Search :" + found.error().Text(),
                            driver::SessionFields(in_.session));
      return std::nullopt;
    }
    std::vector<std::string> out;
    out.reserve(found->Entries.size());
    for (auto& e : found->Entries) out.push_back(std::move(e.DN));
    return out;
  }

  // Reads the object's classes, leaves it when none of them is a synced one, and otherwise
  // rewrites its association values for this driver. Errors are logged and not passed on, so one
  // failing object does not end the walk.
  void MigrateObject(const std::string& dn) {
    auto found =
        LDAPSearchGeneric(dn, ldapclient::ScopeBaseObject, "(objectClass=*)", {kObjectClass}, in_.session);
    if (!found) {
      logger::LogEventError("Error performing LDAP Search :" + found.error().Text(),
                            driver::SessionFields(in_.session));
      return;
    }
    std::vector<std::string> classes;
    for (const auto& e : found->Entries) {
      const auto& values = e.GetAttributeValues(kObjectClass);
      classes.insert(classes.end(), values.begin(), values.end());
    }
    // Classes that cannot be read do not keep the object out.
    if (!classes.empty() && std::none_of(classes.begin(), classes.end(), [this](const std::string& c) {
          // Names are compared exactly, letter case included, and one match is enough. With no
          // synced classes, an object whose classes were read is left alone.
          return std::find(in_.syncClasses.begin(), in_.syncClasses.end(), c) != in_.syncClasses.end();
        })) {
      return;
    }
    logger::LogEventInfo("Reading Associations in object",
                         driver::SessionFields(in_.session, {{"Object DN", dn}}));
    const std::string& driverDN = in_.driverDN;
    auto result = RewriteAssociations(dn, in_.session, [&](const std::vector<std::string>& stored) {
      AssociationChanges c;
      bool found = false;
      for (const auto& value : stored) {
        auto parsed = ParseAssociationValue(value);
        // Values of other drivers and values that do not parse stay as they are.
        if (!parsed || parsed->driverDN != driverDN) continue;
        found = true;
        auto next = MigratedState(parsed->state);
        // One state that is no number gives up the whole object, dropping the changes already
        // gathered for its other values.
        if (!next) return std::optional<AssociationChanges>();
        if (*next == parsed->state) continue;
        // A value changes by removing its old text and adding the new one, with the object ID
        // carried over.
        c.remove.push_back(value);
        c.add.push_back(FormAssociationValue(driverDN, *next, parsed->objectID));
      }
      // An object the driver has no value on gets its first one, in the marked state and with an
      // empty object ID.
      if (!found) c.add.push_back(FormAssociationValue(driverDN, kStateMarked, ""));
      return std::optional(std::move(c));
    });
    if (result.readError) {
      logger::LogEventError("Error Reading associations in Object :" + result.readError->Text(),
                            driver::SessionFields(in_.session, {{"Object DN", dn}}));
      return;
    }
    if (!result.written && !result.modifyError) return;
    logger::LogEventInfo("Replacing Associations in object",
                         driver::SessionFields(in_.session, {{"Object DN", dn}}));
    if (result.modifyError) {
      logger::LogEventError(
          "Error replacing associations in Object :" + result.modifyError->Text(),
          driver::SessionFields(in_.session, {{"Object DN", dn}, {"Associations", result.after}}));
    }
  }

  MigrationInput in_;
  std::stop_token stop_;
};

// An attribute's value without its line feeds and tabs, taken out after reading.
std::string Flattened(const pugi::xml_node& node, const char* name) {
  // pugixml gives an empty text for an absent attribute, so a class without "subscriber" is passed
  // over below as not "sync".
  return config_xml::WithoutLineFeedsAndTabs(node.attribute(name).value());
}

// The LDAP names of the classes a driver filter subscribes to in "sync" mode; none for an empty text or
// another root. A stored filter that does not read is the reader's fault: taken as no classes, the
// migration would skip every object without a word.
std::expected<std::vector<std::string>, std::string> SyncClasses(std::string_view treeKey,
                                                                 std::string_view raw) {
  std::vector<std::string> out;
  pugi::xml_document doc;
  if (raw.empty()) return out;
  if (auto fault = config_xml::Read(doc, raw); !fault.empty()) return std::unexpected(std::move(fault));
  const pugi::xml_node root = config_xml::Root(doc);
  if (std::string_view(root.name()) != "filter") return out;
  const auto classNames = schemacache::GlobalTarnToSkarnClassNameMap(treeKey);
  const auto classList = schemacache::GlobalObjectClassesSchema(treeKey);
  for (const auto& fc : root.children("filter-class")) {
    std::string subscriber = Flattened(fc, "subscriber");
    std::transform(subscriber.begin(), subscriber.end(), subscriber.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (subscriber != "sync") continue;
    const std::string name = Flattened(fc, "class-name");
    // The name map is asked first; a name it lacks, or a map that is not set, falls through to the
    // class list, where the first class known by that name gives its LDAP names. A name found
    // nowhere adds nothing.
    if (classNames->IsSet) {
      if (auto it = classNames->ClassNameMap.find(name); it != classNames->ClassNameMap.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
        continue;
      }
    }
    for (const auto& oc : *classList) {
      const auto has = [&](const schemacache::TextList& list) {
        return list && std::find(list->begin(), list->end(), name) != list->end();
      };
      if (has(oc.Extension.Name) || has(oc.Name)) {
        if (oc.Name) out.insert(out.end(), oc.Name->begin(), oc.Name->end());
        break;
      }
    }
  }
  return out;
}

bool Blank(const std::string& dn) {
  // all_of holds for an empty range, so an empty DN is blank as well.
  return std::all_of(dn.begin(), dn.end(), [](unsigned char c) { return std::isspace(c); });
}

void Refuse(frame::Caller& caller, std::string message) {
  frame::AnswerError(caller, OwnError(std::move(message)));
}

// An empty list is not refused: it counts 0 objects and starts a task that ends at once.
void MigrateFromSkarn(frame::Caller& caller, const std::string& driverDN) {
  std::vector<std::string> list;
  if (auto ok = frame::DecodeBody(caller.request, {{"objectDNList", &list}}, frame::Keys::Strict); !ok) {
    logger::LogEventError(
        "Request Decode Error : " + ok.error().message,
        driver::SessionFields(caller.session, {{"request ", nlohmann::json{{"objectDNList", list}}}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  if (std::any_of(list.begin(), list.end(), Blank)) return Refuse(caller, "invalid object DN");
  // Saves the searches when the answer is known already; Start below decides, since another task
  // may begin in between.
  if (Progress().Running()) return Refuse(caller, "a migration is already running");

  auto driverEntry = LDAPSearchGeneric(driverDN, ldapclient::ScopeBaseObject, "(objectClass=Velkor-Driver)",
                                       {kFilterAttr}, caller.session);
  if (!driverEntry) return frame::AnswerError(caller, driverEntry.error());
  std::string filterText;
  if (!driverEntry->Entries.empty()) filterText = driverEntry->Entries.front().GetAttributeValue(kFilterAttr);

  auto classes = SyncClasses(caller.session.CacheKey(), filterText);
  if (!classes)
    return Refuse(caller, "The driver filter of " + driverDN + " does not read: " + classes.error());
  MigrationInput input{{}, driverDN, std::move(*classes), caller.session};
  // Equal texts are taken once, or their subtrees would be counted and walked twice. Two DNs where
  // one lies below the other both stay.
  for (auto& dn : list) {
    if (std::find(input.dns.begin(), input.dns.end(), dn) == input.dns.end())
      input.dns.push_back(std::move(dn));
  }
  int64_t total = 0;
  for (const auto& dn : input.dns) {
    auto request = ldapclient::NewSearchRequest(
        dn, ldapclient::ScopeWholeSubtree, ldapclient::NeverDerefAliases,
        ldapclient::SearchBound::Collected(), 0, false, "(objectClass=*)", {kObjectClass}, caller.controls);
    auto [found, err] = caller.Conn().Search(request);
    // A failed search does not stop the start; entries that came with the error still count, so
    // the total can be less than what the walk finds.
    if (err) {
      logger::LogEventError("Error performing LDAP Search :" + err->Text(),
                            driver::SessionFields(caller.session));
    }
    total += static_cast<int64_t>(found.Entries.size());
  }
  if (!Progress().Start(total)) return Refuse(caller, "a migration is already running");
  const bool posted = MigrationTasks().Post([input = std::move(input)](std::stop_token stop) mutable {
    Migration(std::move(input), std::move(stop)).Run();
  });
  // The record was claimed above but no task will run to release it, so it is freed here.
  if (!posted) {
    Progress().End();
    return Refuse(caller, "the service is stopping");
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject().IntField("migratedObjectsCount", total).EndObject().Finish();
  frame::AnswerJson(caller.response, 200, std::move(out));
}

void migrateStatus(frame::Caller& caller) {
  bool abort = false;
  if (auto ok = frame::DecodeBody(caller.request, {{"abortMigration", &abort}}); !ok) {
    logger::LogEventError(
        "Request Decode Error : " + ok.error().message,
        driver::SessionFields(caller.session, {{"request ", nlohmann::json{{"abortMigration", abort}}}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  // The 2 is put into this answer only, even when no task runs; the record keeps 1 until the
  // worker ends, so the next plain read can still show 1.
  MigrationProgress p = Progress().Read(abort);
  if (abort) p.migrationStatus = 2;
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .IntField("processedCount", p.processedCount)
      .IntField("totalObjectsToBeProcessed", p.totalObjectsToBeProcessed)
      .IntField("migrationStatus", p.migrationStatus)
      .EndObject()
      .Finish();
  frame::AnswerJson(caller.response, 200, std::move(out));
}

// Both routes name a driver; anything else is refused before the body is read.
frame::SessionHandler ForDriver(void (*handler)(frame::Caller&, const std::string&)) {
  return [handler](frame::Caller& caller) {
    const std::string driverDN = driver::PathDN(caller);
    if (driverDN.empty() || !IsObjectOfType(driverDN, "Velkor-Driver", caller.session)) {
      return frame::AnswerEmpty(caller.response, 400);
    }
    handler(caller, driverDN);
  };
}

}  // namespace

// Zero keeps its text, 4 becomes the migrated state and any other number the marked one, so "0"
// stays "0" and "1" is marked. An empty text, "x", "4 " with its trailing space or a number beyond
// 64 bits gives none, which makes MigrateObject leave the object's values alone.
std::optional<std::string> MigratedState(std::string_view state) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(state.data(), state.data() + state.size(), n);
  if (state.empty() || ec != std::errc() || end != state.data() + state.size()) return std::nullopt;
  if (n == 0) return std::string(state);
  return std::string(n == 4 ? kStateMigrated : kStateMarked);
}

MigrationProgress ReadMigrationProgress() { return Progress().Read(false); }

http::Handler MigrateFromSkarnHandler() {
  return frame::Dispatch(
      {{"POST", "/migrateFromSkarn", frame::WithSession(driver::kEngineRoute, ForDriver(MigrateFromSkarn))},
       {"POST", "/migrateStatus",
        frame::WithSession(driver::kEngineRoute,
                           ForDriver([](frame::Caller& c, const std::string&) { migrateStatus(c); }))}},
      400);
}

void StopMigrationTasks() { MigrationTasks().Stop(); }

bool WaitForMigrationForTest(std::chrono::milliseconds timeout) { return MigrationTasks().WaitIdle(timeout); }

// Does not stop a task: one still running would go on counting into the zeroed record, so wait for
// it to finish first.
void ResetMigrationForTest() { Progress().Reset(); }

}  // namespace quellis::trell_extensions
