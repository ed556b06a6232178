// User task resolution: GET "/{treeName}/rbs/GetUserAssociatedTasks".
//
// The roles of a user come from its own entry, every entry above it and the groups that list it; the
// tasks from those roles and from the collections it owns. The searches of a phase go out together on
// the session's connection (it carries many requests at once), so a user with many roles costs about
// one round trip per phase, not one per role. Each request runs them on worker threads of its own, at
// most kInFlight at a time: a directory that stops answering holds the workers of the requests sent to
// it, never a share of anyone else's.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blocking/blocking.hpp"
#include "blocking/owned_threads.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/rbs/rbs.hpp"
#include "json/writer.hpp"
#include "ldapclient/filter.hpp"
#include "ldapclient/search.hpp"
#include "logger/logger.hpp"
#include "text/text.hpp"

namespace quellis::rbs {

namespace {

constexpr std::string_view kCollectionFilter =
    "(&(objectClass=rbsCollection2)(rbsParameters=ZintVersion=1.6.0))";
constexpr std::string_view kRoleFilter = "(&(objectClass=rbsRole2)(rbsParameters=*required-version=1.6.0*))";
// Searches of one request in flight at once, and so its workers: enough to hide the round trips, few
// enough that one user with hundreds of roles costs the process a bounded number of threads.
constexpr size_t kInFlight = 16;

// The outcome of one search, handed from a worker to the request's handler.
struct LdapSearchResult {
  size_t index = 0;  // the search's place in its phase
  ldapclient::SearchResult Result;
  std::optional<ldapclient::Error> Err;
};

// The results of one request's searches. The handler alone takes from it; once it has closed the
// queue (after a failure), results still arriving are dropped.
class ResultQueue {
 public:
  void Put(LdapSearchResult r) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      items_.push_back(std::move(r));
    }
    ready_.notify_one();
  }
  LdapSearchResult Take() {
    std::unique_lock lock(mutex_);
    if (items_.empty()) {
      lock.unlock();
      blocking::WillBlock();
      lock.lock();
    }
    ready_.wait(lock, [&] { return !items_.empty(); });
    LdapSearchResult r = std::move(items_.front());
    items_.pop_front();
    return r;
  }
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
  }
  bool Closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<LdapSearchResult> items_;
  bool closed_ = false;
};

// One phase of one request, shared by the handler and the phase's workers (which may outlive the
// request's answer): the searches, the next one to send, and the queue of results.
struct Phase {
  Phase(std::vector<ldapclient::SearchRequest> s, std::shared_ptr<ldapclient::Conn> c, ldap::LDAPInter& l)
      : searches(std::move(s)), conn(std::move(c)), ldap(l) {}

  // Sends search `first`, then the phase's next unsent ones, one after another, while the handler is
  // still reading; each worker of the phase runs this with a first search of its own.
  void Work(size_t first) {
    for (std::optional<size_t> index = first; index; index = Next()) {
      auto [result, err] = ldap.SearchUsingConnection(*conn, searches[*index], "Search");
      queue.Put({*index, std::move(result), std::move(err)});
    }
  }
  std::optional<size_t> Next() {
    if (queue.Closed()) return std::nullopt;
    const size_t index = next.fetch_add(1);
    if (index >= searches.size()) return std::nullopt;
    return index;
  }

  const std::vector<ldapclient::SearchRequest> searches;
  const std::shared_ptr<ldapclient::Conn> conn;
  ldap::LDAPInter& ldap;
  std::atomic<size_t> next{0};
  ResultQueue queue;
};

// The owner of every worker thread of task resolution. A request answers its first failure without
// waiting for the searches it still has out, so a worker may outlive its request.
blocking::OwnedThreads& Workers() {
  static blocking::OwnedThreads workers;
  return workers;
}

ldapclient::SearchRequest BaseSearch(std::string dn, std::string_view filter, std::string attribute,
                                     const ldapclient::ControlList& controls) {
  return ldapclient::NewSearchRequest(std::move(dn), ldapclient::ScopeBaseObject, ldapclient::DerefAlways,
                                      ldapclient::SearchBound::BaseRead(), 0, false, std::string(filter),
                                      {std::move(attribute)}, controls);
}

// Runs the searches of one phase on workers of this request, at most kInFlight at a time, and hands
// each result to `take` as it arrives. `take` returns the error that ends the phase, or none; that
// error is returned at once, and the searches still out are left to finish without anyone waiting.
std::optional<ldapclient::Error> RunPhase(
    const frame::Caller& c, const std::vector<ldapclient::SearchRequest>& searches,
    const std::function<std::optional<ldapclient::Error>(const LdapSearchResult&)>& take) {
  if (searches.empty()) return std::nullopt;
  auto phase = std::make_shared<Phase>(searches, c.session.Conn, c.ldap);
  const size_t width = std::min(searches.size(), kInFlight);
  phase->next = width;
  size_t started = 0;
  while (started < width && Workers().Start([phase, first = started] { phase->Work(first); })) {
    ++started;
  }
  // The searches of workers the system could not start are sent from here, one after another.
  for (size_t first = started; first < width; ++first) phase->Work(first);
  for (size_t received = 0; received < searches.size(); ++received) {
    LdapSearchResult r = phase->queue.Take();
    if (auto failure = take(r)) {
      phase->queue.Close();
      return failure;
    }
  }
  return std::nullopt;
}

bool IsNamed(std::string_view name, std::string_view expected) {
  return text::EqualFoldAscii(name, expected);
}

// The text before the first "#" of every value of every attribute named `attribute`.
void Collect(const ldapclient::SearchResult& result, std::string_view attribute,
             std::set<std::string>& into) {
  for (const auto& entry : result.Entries) {
    for (const auto& a : entry.Attributes) {
      if (!IsNamed(a.Name, attribute)) continue;
      for (const auto& v : a.Values) into.insert(v.substr(0, v.find('#')));
    }
  }
}

void AnswerTasks(frame::Caller& c, bool restricted, const std::set<std::string>& tasks) {
  json::Writer w;
  w.BeginObject().StringField("mode", restricted ? "restricted" : "unrestricted").Key("tasksDN");
  if (tasks.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& t : tasks) w.String(t);
    w.EndArray();
  }
  w.StringField("userDN", c.session.DN).EndObject().Finish();
  frame::AnswerJson(c.response, 200, w.Take());
}

}  // namespace

void GetUserAssociatedTasks(frame::Caller& c) {
  const std::string& user = c.session.DN;
  {
    auto probe = ldapclient::NewSearchRequest("", ldapclient::ScopeWholeSubtree, ldapclient::DerefAlways,
                                              ldapclient::SearchBound::Collected(), 0, false,
                                              std::string(kCollectionFilter), {}, c.controls);
    auto [result, err] = c.ldap.SearchUsingConnection(c.Conn(), probe, "Search");
    if (err) return frame::AnswerFromTable(c.response, *err);
    if (result.Entries.empty()) return AnswerTasks(c, false, {});
  }

  // Roles: the user's entry and every entry above it, and the groups that list the user.
  std::vector<ldapclient::SearchRequest> searches;
  for (auto& dn : AncestorDNs(user)) {
    searches.push_back(BaseSearch(std::move(dn), "(objectClass=*)", "rbsAssignedRoles2", c.controls));
  }
  searches.push_back(ldapclient::NewSearchRequest(
      "", ldapclient::ScopeWholeSubtree, ldapclient::DerefAlways, ldapclient::SearchBound::Collected(), 0,
      false,
      "(&(rbsAssignedRoles2=*)(structuralObjectClass=groupOfNames)(member=" + ldapclient::EscapeFilter(user) +
          "))",
      {"rbsAssignedRoles2"}, c.controls));
  std::set<std::string> roles;
  if (auto failure =
          RunPhase(c, searches, [&](const LdapSearchResult& r) -> std::optional<ldapclient::Error> {
            if (r.Err) return r.Err;
            Collect(r.Result, "rbsAssignedRoles2", roles);
            return std::nullopt;
          })) {
    return frame::AnswerFromTable(c.response, *failure);
  }

  // Tasks of those roles. A role that is gone (a user may still name a deleted role) gives nothing.
  std::set<std::string> tasks;
  searches.clear();
  for (const auto& role : roles) searches.push_back(BaseSearch(role, kRoleFilter, "rbsContent", c.controls));
  if (auto failure =
          RunPhase(c, searches, [&](const LdapSearchResult& r) -> std::optional<ldapclient::Error> {
            if (ldapclient::IsErrorWithCode(r.Err, 32)) {
              logger::LogEventInfo("role not found", {{"roleDN", searches[r.index].BaseDN}});
              return std::nullopt;
            }
            if (r.Err) return r.Err;
            Collect(r.Result, "rbsContent", tasks);
            return std::nullopt;
          })) {
    return frame::AnswerFromTable(c.response, *failure);
  }

  // Every task of the collections the user owns.
  auto [owned, err] = c.ldap.SearchUsingConnection(
      c.Conn(), BaseSearch(user, "(objectClass=*)", "rbsOwnedCollections2", c.controls), "Search");
  if (err) return frame::AnswerFromTable(c.response, *err);
  if (!owned.Entries.empty() && !owned.Entries.front().Attributes.empty()) {
    for (const auto& collection : owned.Entries.front().Attributes.front().Values) {
      auto search =
          ldapclient::NewSearchRequest(collection, ldapclient::ScopeWholeSubtree, ldapclient::DerefAlways,
                                       ldapclient::SearchBound::Collected(), 0, false,
                                       std::string(kRoleFilter), {"rbsContent"}, c.controls);
      auto [result, failed] = c.ldap.SearchUsingConnection(c.Conn(), search, "Search");
      if (failed) return frame::AnswerFromTable(c.response, *failed);
      Collect(result, "rbsContent", tasks);
    }
  }
  AnswerTasks(c, true, tasks);
}

}  // namespace quellis::rbs
