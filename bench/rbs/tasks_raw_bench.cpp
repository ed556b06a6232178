// The directory side of the task resolution benchmark (tasks_run.py): the searches that
// GET .../rbs/GetUserAssociatedTasks sends for one user, done directly on our Conn, (a) one after
// another and (b) phase by phase, each phase's searches at once from threads of their own.
// Prints "sequential_ms parallel_ms" per round, one line each.
//
// Usage: tasks_raw_bench <host:port> <ca.pem> <user dn> <password file> <rounds>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../common/raw_conn.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/filter.hpp"

namespace {

using namespace quellis;
using namespace quellis::ldapclient;
using Clock = std::chrono::steady_clock;

// Also applied to reads of a single role: one with another required version returns no entry and
// so adds no tasks.
const std::string kRoleFilter = "(&(objectClass=rbsRole2)(rbsParameters=*required-version=1.6.0*))";

SearchRequest Base(const std::string& dn, const std::string& filter, const std::string& attribute) {
  return NewSearchRequest(dn, ScopeBaseObject, DerefAlways, SearchBound::BaseRead(), 0, false, filter,
                          {attribute}, {});
}

// Lists the DN's suffixes from the top container down to the DN itself: "cn=a,ou=b,o=c" has starts
// 0, 5 and 10 and yields "o=c", "ou=b,o=c" and the whole DN.
std::vector<std::string> Ancestors(const std::string& dn) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < dn.size(); ++i) {
    // Skips the character after a backslash, so an escaped comma inside a value does not begin a
    // new ancestor.
    if (dn[i] == '\\') {
      ++i;
    } else if (dn[i] == ',') {
      starts.push_back(i + 1);
    }
  }
  std::vector<std::string> out;
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) out.push_back(dn.substr(*it));
  return out;
}

void Collect(const SearchResult& r, std::set<std::string>& into) {
  for (const auto& e : r.Entries) {
    for (const auto& a : e.Attributes) {
      // Keeps the DN before the first '#': "cn=Task1,cn=Mod0#0#0" becomes "cn=Task1,cn=Mod0", and
      // a value without '#' is kept whole. The set drops duplicates, so a task held by two roles
      // counts once.
      for (const auto& v : a.Values) into.insert(v.substr(0, v.find('#')));
    }
  }
}

// Runs the searches of one phase: one after another, or all at once.
std::vector<SearchResult> Phase(Conn& conn, const std::vector<SearchRequest>& searches, bool parallel) {
  // Sized before any search starts, so each search writes only the element of its own index and
  // the results keep the order of the requests.
  std::vector<SearchResult> results(searches.size());
  auto one = [&](size_t i) {
    auto [result, err] = conn.Search(searches[i]);
    // Ends the process, because an empty result left in the slot would look like a user with fewer
    // tasks.
    if (err) {
      std::fprintf(stderr, "search %s: %s\n", searches[i].BaseDN.c_str(), err->Text().c_str());
      std::exit(1);
    }
    results[i] = std::move(result);
  };
  if (!parallel) {
    for (size_t i = 0; i < searches.size(); ++i) one(i);
    return results;
  }
  std::vector<std::jthread> threads;
  // One thread per search, all on the same connection, so Conn has to accept concurrent Search
  // calls.
  for (size_t i = 0; i < searches.size(); ++i) threads.emplace_back(one, i);
  return results;
}

size_t Resolve(Conn& conn, const std::string& user, bool parallel) {
  auto probe = NewSearchRequest("", ScopeWholeSubtree, DerefAlways, SearchBound::Collected(), 0, false,
                                "(&(objectClass=rbsCollection2)(rbsParameters=ZintVersion=1.6.0))", {}, {});
  // Without a collection of this version the user has no tasks, and the remaining searches are not
  // sent.
  if (Phase(conn, {probe}, false)[0].Entries.empty()) return 0;
  std::vector<SearchRequest> searches;
  // Roles may be assigned to the user, to a container above it or, by the next search, to a group
  // it belongs to. None of these searches needs another's answer, so they form one phase.
  for (const auto& dn : Ancestors(user)) searches.push_back(Base(dn, "(objectClass=*)", "rbsAssignedRoles2"));
  searches.push_back(NewSearchRequest(
      "", ScopeWholeSubtree, DerefAlways, SearchBound::Collected(), 0, false,
      "(&(rbsAssignedRoles2=*)(structuralObjectClass=groupOfNames)(member=" + EscapeFilter(user) + "))",
      {"rbsAssignedRoles2"}, {}));
  std::set<std::string> roles, tasks;
  for (const auto& r : Phase(conn, searches, parallel)) Collect(r, roles);
  searches.clear();
  // Has to wait for the complete role set; a role assigned in several places is read once.
  for (const auto& role : roles) searches.push_back(Base(role, kRoleFilter, "rbsContent"));
  for (const auto& r : Phase(conn, searches, parallel)) Collect(r, tasks);
  // Searches from here on run singly in both modes, so the modes differ only in the two phases
  // above.
  auto owned = Phase(conn, {Base(user, "(objectClass=*)", "rbsOwnedCollections2")}, false)[0];
  if (!owned.Entries.empty() && !owned.Entries[0].Attributes.empty()) {
    for (const auto& c : owned.Entries[0].Attributes[0].Values) {
      auto s = NewSearchRequest(c, ScopeWholeSubtree, DerefAlways, SearchBound::Collected(), 0, false,
                                kRoleFilter, {"rbsContent"}, {});
      // An owned collection contributes the tasks of all its matching roles, assigned to the user
      // or not.
      for (const auto& r : Phase(conn, {s}, false)) Collect(r, tasks);
    }
  }
  return tasks.size();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s host:port ca.pem user-dn password-file rounds\n", argv[0]);
    return 2;
  }
  const std::string user = argv[3];
  const int rounds = std::stoi(argv[5]);
  const ConnPtr conn = quellis::bench::DialAndBind(argv[1], argv[2], user, quellis::bench::ReadFile(argv[4]));
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    const size_t a = Resolve(*conn, user, false);
    const auto middle = Clock::now();
    const size_t b = Resolve(*conn, user, true);
    // The times are comparable only if both modes did the same work, so differing task counts end
    // the run before the round's line is printed.
    if (a != b) {
      std::fprintf(stderr, "the two sides found %zu and %zu tasks\n", a, b);
      return 1;
    }
    std::printf("%.3f %.3f\n", Ms(middle - start), Ms(Clock::now() - middle));
  }
  return 0;
}
