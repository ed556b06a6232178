#include "models/subtree_delete.hpp"

#include <unordered_set>

#include "ldap/facade.hpp"
#include "ldapclient/search.hpp"
#include "ldapclient/update.hpp"

namespace quellis::models {

namespace {

// The facade holds no state; this package keeps one of its own, as the other users of the facade do.
ldap::LDAPInter& ldapOperations() {
  static ldap::LDAP facade;
  return facade;
}

// An entry whose children are being deleted: the children its last search gave, how many of them
// are done, and whether that search stopped at the server's size limit (so more may follow).
struct Level {
  std::string dn;
  std::vector<std::string> children;
  size_t next = 0;
  bool more = false;
};

// Whether a search's outcome lets the walk go on: no error, or the size limit after some children.
bool Usable(const std::vector<std::string>& children, const std::optional<ldapclient::Error>& err) {
  return !err ||
         (ldapclient::IsErrorWithCode(err, ldapclient::LDAPResultSizeLimitExceeded) && !children.empty());
}

}  // namespace

std::expected<void, ldapclient::Error> DeleteSubtree(const std::string& dn, const SubtreeSteps& steps) {
  std::vector<Level> stack;
  // Every entry the walk has reached, by the DN the server listed it under. A search that names one of
  // them again (an entry below itself, or one already deleted) would send the walk round for ever: it
  // ends the walk instead, before anything more is deleted. The server writes one entry's DN one way,
  // so the DNs compare byte for byte: siblings that differ only in letter case (labeledURI=A and
  // labeledURI=a) are two entries to a case-exact attribute, and each is deleted.
  std::unordered_set<std::string> reached;
  auto reach = [&](const std::string& entry) -> std::optional<ldapclient::Error> {
    if (reached.insert(entry).second) return std::nullopt;
    return ldapclient::NewError(ldapclient::LDAPResultLoopDetect, "entry reached twice: " + entry);
  };
  // Searches one entry's children and makes it the deepest level of the walk.
  auto open = [&](std::string entry) -> std::optional<ldapclient::Error> {
    if (auto loop = reach(entry)) return loop;
    auto [children, err] = steps.children(entry);
    if (!Usable(children, err)) return err;
    stack.push_back(Level{std::move(entry), std::move(children), 0, err.has_value()});
    return std::nullopt;
  };

  if (auto err = open(dn)) return std::unexpected(std::move(*err));
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next < top.children.size()) {
      std::string child = std::move(top.children[top.next++]);
      if (auto err = open(std::move(child))) return std::unexpected(std::move(*err));
      continue;
    }
    if (top.more) {
      auto [children, err] = steps.children(top.dn);
      if (!Usable(children, err)) return std::unexpected(std::move(*err));
      top.children = std::move(children);
      top.next = 0;
      top.more = err.has_value();
      continue;
    }
    if (auto removed = steps.remove(top.dn); !removed) return removed;
    stack.pop_back();
  }
  return {};
}

std::expected<void, ldapclient::Error> SearchAndDelete(std::string_view dn, const auth::Session& session,
                                                       const ldapclient::ControlList& controls) {
  if (dn.empty()) return std::unexpected(ldapclient::NewError(ldapclient::LDAPResultUnwillingToPerform, ""));
  ldapclient::Conn& conn = *session.Conn;
  // Aliases are never dereferenced: an alias below the entry is listed as itself, a leaf, and deleted
  // as one; the entry it points to (outside the subtree, or above it) is not reached.
  SubtreeSteps steps{
      .children =
          [&](const std::string& entry) {
            const auto request = ldapclient::NewSearchRequest(
                entry, ldapclient::ScopeSingleLevel, ldapclient::NeverDerefAliases,
                ldapclient::SearchBound::Collected(), 0, false, "(objectClass=*)", {"dn"}, controls);
            auto [result, err] = ldapOperations().Search(conn, request, "SearchAndDelete");
            std::vector<std::string> children;
            children.reserve(result.Entries.size());
            for (auto& e : result.Entries) children.push_back(std::move(e.DN));
            return std::pair{std::move(children), std::move(err)};
          },
      .remove =
          [&](const std::string& entry) {
            return ldapOperations().Delete(conn, ldapclient::NewDelRequest(entry, controls),
                                           "SearchAndDelete");
          },
  };
  return DeleteSubtree(std::string(dn), steps);
}

}  // namespace quellis::models
