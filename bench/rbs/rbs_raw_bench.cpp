// The directory side of the RBS collection benchmark (run.sh): the requests that creating a collection
// of 10 modules x 10 tasks and 10 roles (each task in two roles, scope "[root]", rights assigned and
// inherited) sends, in the same order and with the same values, and the searches and deletes that
// uninstalling all its modules sends, done directly on our Conn, one request at a time.
// Prints "create_ms uninstall_ms" per round, one line each.
//
// Usage: rbs_raw_bench <host:port> <ca.pem> <user dn> <password file> <tree> <collection prefix> <rounds>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/raw_conn.hpp"
#include "ldapclient/conn.hpp"
#include "utils/base64.hpp"

namespace {

using namespace quellis;
using namespace quellis::ldapclient;
using Clock = std::chrono::steady_clock;

// With these sizes Create sends 453 requests: 1 add for the collection, 10 for modules, 100 for
// tasks, 10 for roles, 300 modifications to link them, 30 requests for scopes and 2 closing
// modifications. Each role ends up with 20 tasks.
constexpr int kModules = 10, kTasks = 10, kRoles = 10;

// A value that is already present counts as success, so a repeated link does not stop the run. An
// entry that already exists is not excused: a collection left under the same prefix by an earlier
// run fails at the first add. Other errors are printed, and the false travels up through the
// callers until main exits with 1.
bool Check(const std::expected<void, Error>& r, const std::string& what) {
  if (r || IsErrorWithCode(r, LDAPResultAttributeOrValueExists)) return true;
  std::fprintf(stderr, "%s: %s\n", what.c_str(), r.error().Text().c_str());
  return false;
}

std::string RoleDN(int r, const std::string& c) { return "cn=Role" + std::to_string(r) + "," + c; }
std::string ModuleDN(int m, const std::string& c) { return "cn=Mod" + std::to_string(m) + "," + c; }
std::string TaskDN(int m, int t, const std::string& c) {
  return "cn=Task" + std::to_string(t) + "," + ModuleDN(m, c);
}
// The two roles of a task.
std::vector<int> RolesOf(int m, int t) { return {(m + t) % kRoles, (m + t + 1) % kRoles}; }

// Parents are added before children, because LDAP refuses an entry whose superior is missing, and
// links come after both of their ends exist. The first failure returns at once and leaves what was
// written so far in place.
bool Create(Conn& conn, const std::string& c, const std::string& user, const std::string& tree) {
  auto add = NewAddRequest(c, {});
  add.Attribute("rbsParameters", {"ZintVersion=1.6.0"});
  add.Attribute("owner", {user});
  add.Attribute("objectclass", {"RBSCollection2"});
  add.Attribute("ACL", {"1073741826#subtree#[Public]#rbsParameters"});
  if (!Check(conn.Add(add), "add " + c)) return false;
  // Encoded once before the loop, since every module carries the same value.
  const std::string info = utils::Base64Encode(
      "<?xml version=\"1.0\" "
      "encoding=\"UTF-8\"?>\n<rbs-xml-info><version>1.0</version><required-version>1.6.0"
      "</required-version><module-type></module-type><form-icon></form-icon></rbs-xml-info>");
  for (int m = 0; m < kModules; ++m) {
    auto a = NewAddRequest(ModuleDN(m, c), {});
    a.Attribute("cn", {"Mod" + std::to_string(m)});
    a.Attribute("objectclass", {"RBSModule2"});
    a.Attribute("rbsXMLInfo", {info});
    if (!Check(conn.Add(a), "add module")) return false;
  }
  for (int m = 0; m < kModules; ++m) {
    for (int t = 0; t < kTasks; ++t) {
      auto a = NewAddRequest(TaskDN(m, t, c), {});
      a.Attribute("cn", {"Task" + std::to_string(t)});
      a.Attribute("objectclass", {"RBSTask2"});
      a.Attribute("rbsParameters", {"version=1.0;required-version=1.6.0;module=Mod" + std::to_string(m)});
      a.Attribute("RBSTaskRights", {utils::Base64Encode("[Entry Rights];3")});
      if (!Check(conn.Add(a), "add task")) return false;
    }
  }
  for (int r = 0; r < kRoles; ++r) {
    auto a = NewAddRequest(RoleDN(r, c), {});
    a.Attribute("cn", {"Role" + std::to_string(r)});
    a.Attribute("objectclass", {"RBSRole2"});
    a.Attribute("rbsParameters", {"version=1.0;required-version=1.6.0;module=Mod0"});
    a.Attribute("rbsTrusteeOf", {"#3#0"});
    a.Attribute("rbsMember", {user + "#0#0"});
    if (!Check(conn.Add(a), "add role")) return false;
  }
  // Each link is written on both sides, as rbsContent on the role and rbsContentMembership on the
  // task. For module 9 and task 5, RolesOf gives 14 % 10 = 4 and 15 % 10 = 5, so Role4 and Role5
  // each get a modification of their own.
  for (int m = 0; m < kModules; ++m) {
    for (int t = 0; t < kTasks; ++t) {
      const std::string task = TaskDN(m, t, c);
      // Collects the values for both roles and is sent once after the inner loop, so a task costs
      // three modifications instead of four.
      auto taskModify = NewModifyRequest(task, {});
      for (int r : RolesOf(m, t)) {
        auto roleModify = NewModifyRequest(RoleDN(r, c), {});
        roleModify.Add("rbsContent", {task + "#0#0"});
        if (!Check(conn.Modify(roleModify), "link role")) return false;
        taskModify.Add("rbsContentMembership", {RoleDN(r, c) + "#0#0"});
      }
      if (!Check(conn.Modify(taskModify), "link task")) return false;
    }
  }
  // Filled while the scopes are created and used afterwards: the user's entry takes both lists in
  // one modification, and the collection's ACL is built from groups.
  std::vector<std::string> assigned, groups;
  for (int r = 0; r < kRoles; ++r) {
    const std::string scope = "cn=[root]," + RoleDN(r, c);
    auto a = NewAddRequest(scope, {});
    a.Attribute("objectclass", {"rbsScope2"});
    a.Attribute("rbsContext", {""});
    if (!Check(conn.Add(a), "add scope")) return false;
    // The members go in a request of their own after the add, because the benchmark repeats the
    // service's sequence; folding them into the add would change what is measured.
    auto members = NewModifyRequest(scope, {});
    members.Add("equivalentToMe", {user});
    members.Add("member", {user});
    if (!Check(conn.Modify(members), "scope members")) return false;
    // The rights are stored on the tree's root entry and name the scope as trustee, so the scope
    // has to be there first. Both values travel in one modification.
    auto rights = NewModifyRequest("t=" + tree, {});
    rights.Add("ACL", {"1073741839#subtree#" + scope + "#[Entry Rights]",
                       "1073741863#subtree#" + scope + "#[All Attributes Rights]"});
    if (!Check(conn.Modify(rights), "scope rights")) return false;
    assigned.push_back(RoleDN(r, c) + "#0#0");
    groups.push_back(scope);
  }
  auto assign = NewModifyRequest(user, {});
  assign.Add("rbsAssignedRoles2", assigned);
  assign.Add("groupMembership", groups);
  assign.Add("rbsOwnedCollections2", {c});
  if (!Check(conn.Modify(assign), "assign")) return false;
  auto acl = NewModifyRequest(c, {});
  // One value for the user and one for each scope, 11 in all, sent as a single modification.
  std::vector<std::string> values{"1073741840#subtree#" + user + "#[Entry Rights]"};
  for (const auto& g : groups) values.push_back("1073741826#subtree#" + g + "#[All Attributes Rights]");
  acl.Add("ACL", values);
  return Check(conn.Modify(acl), "default rights");
}

// Deletes `dn` with everything below it, as the service's recursive delete does.
bool DeleteTree(Conn& conn, const std::string& dn) {
  // LDAP deletes only entries without children, so the children are listed and removed first,
  // depth first. A leaf still costs two requests, a search that finds nothing and the delete; a
  // module with 10 tasks therefore takes 22.
  auto [result, err] = conn.Search(NewSearchRequest(
      dn, ScopeSingleLevel, DerefAlways, SearchBound::Collected(), 0, false, "(objectClass=*)", {"dn"}, {}));
  if (err) return Check(std::unexpected(*err), "search " + dn);
  for (const auto& e : result.Entries) {
    if (!DeleteTree(conn, e.DN)) return false;
  }
  return Check(conn.Del(NewDelRequest(dn, {})), "delete " + dn);
}

// Modules go first, together with their tasks, and only then are the roles examined. The
// collection entry itself is kept, as are the values Create wrote on the user.
bool Uninstall(Conn& conn, const std::string& c) {
  for (int m = 0; m < kModules; ++m) {
    if (!DeleteTree(conn, ModuleDN(m, c))) return false;
  }
  // Only rbsContent is requested, so a role that comes back with no attributes has no tasks left.
  // Nothing here removes those values, so which roles qualify depends on the directory dropping
  // references to the deleted tasks.
  auto [result, err] = conn.Search(NewSearchRequest(
      c, ScopeWholeSubtree, DerefAlways, SearchBound::Collected(), 0, false,
      "(&(objectClass=rbsRole2)(rbsParameters=*required-version=1.6.0*))", {"rbsContent"}, {}));
  if (err) return Check(std::unexpected(*err), "sweep");
  for (const auto& e : result.Entries) {
    if (e.Attributes.empty() && !DeleteTree(conn, e.DN)) return false;
  }
  return true;
}

// Keeps fractions of a millisecond, which a cast to whole milliseconds would cut off.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using quellis::bench::ReadFile;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s host:port ca.pem user-dn password-file tree prefix rounds\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1], user = argv[3], password = ReadFile(argv[4]), tree = argv[5],
                    prefix = argv[6];
  const int rounds = std::stoi(argv[7]);
  // Connecting and binding happen once, before the first clock reading, so neither time includes
  // them.
  const quellis::ldapclient::ConnPtr conn = quellis::bench::DialAndBind(address, argv[2], user, password);
  for (int i = 0; i < rounds; ++i) {
    // Every round needs a new name because Uninstall leaves the collection behind: prefix "b"
    // gives cn=b0, cn=b1 and so on. The container ou=rbs,o=org must already exist.
    const std::string c = "cn=" + prefix + std::to_string(i) + ",ou=rbs,o=org";
    const auto start = Clock::now();
    if (!Create(*conn, c, user, tree)) return 1;
    const auto created = Clock::now();
    if (!Uninstall(*conn, c)) return 1;
    std::printf("%.2f %.2f\n", Ms(created - start), Ms(Clock::now() - created));
  }
  return 0;
}
