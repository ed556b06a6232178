/*
 * Answers whether a session may act on an engine target, from rights the directory reports for
 * that session. Readable and RequireSupervisor both go through Learn, which keeps its findings per
 * target and asks only for what is not known yet. When checked_ is false, both let the request
 * through without asking.
 */
#include "handlers/trell_extensions/engine_rights.hpp"

#include <algorithm>
#include <variant>

#include "ldapclient/privileges.hpp"

namespace quellis::trell_extensions {

ldapclient::Error EngineRightsRefused() {
  return ldapclient::NewError(ldapclient::LDAPResultInsufficientAccessRights,
                              "insufficient access rights for the engine operation");
}

EngineRights::EngineRights(ldap::LDAPInter& facade, const auth::Session& session)
    : facade_(facade), session_(session), checked_(!session.SimpleLogIn) {}

std::expected<void, ldapclient::Error> EngineRights::Learn(const std::string& target,
                                                           const std::vector<std::string>& names) {
  // The lookup creates an empty record for a new target. If the request below fails, supervisor
  // stays unset and no name is recorded, so the next call asks again.
  Known& known = known_[target];
  std::vector<std::string> ask;
  if (!known.supervisor) ask.emplace_back(ldapclient::EntryRightsName);
  for (const auto& n : names) {
    if (!known.read.contains(n) && std::find(ask.begin(), ask.end(), n) == ask.end()) ask.push_back(n);
  }
  if (ask.empty()) return {};
  // Asked as the tree administrator test asks: the session's own DN as trustee, no controls.
  auto request = ldapclient::NewGetEffetctivePrivilegesRequest(session_.DN, target, ask, std::nullopt);
  auto results = facade_.GetEffectivePrivileges(*session_.Conn, request);
  if (!results) return std::unexpected(std::move(results.error()));
  // A name the answer leaves out holds no right.
  if (!known.supervisor) known.supervisor = false;
  // Every name asked for is recorded before the answer is read. If a and b are asked and only a is
  // answered, b stays false and is not asked for again.
  for (const auto& n : ask) {
    if (n != ldapclient::EntryRightsName) known.read[n] = false;
  }
  for (const auto& item : *results) {
    if (const auto* entry = std::get_if<ldapclient::GetEffectivePrivilegesEntryResponse>(&item)) {
      known.supervisor = entry->Privileges.Supervisor;
    } else if (const auto* attr = std::get_if<ldapclient::GetEffectivePrivilegesResponse>(&item)) {
      known.read[attr->Attribute] = attr->Privileges.Read;
    }
  }
  return {};
}

std::expected<std::vector<std::string>, ldapclient::Error> EngineRights::Readable(
    const std::string& target, const std::vector<std::string>& names) {
  if (!checked_ || names.empty()) return names;
  if (auto r = Learn(target, names); !r) return std::unexpected(std::move(r.error()));
  const Known& known = known_[target];
  std::vector<std::string> readable;
  for (const auto& n : names) {
    auto it = known.read.find(n);
    if (it != known.read.end() && it->second) readable.push_back(n);
  }
  return readable;
}

std::expected<void, ldapclient::Error> EngineRights::RequireSupervisor(const std::string& target) {
  if (!checked_) return {};
  // With no names, only the entry right can be missing, so after a successful Readable on the same
  // target this sends nothing.
  if (auto r = Learn(target, {}); !r) return r;
  if (!known_[target].supervisor.value_or(false)) return std::unexpected(EngineRightsRefused());
  return {};
}

}  // namespace quellis::trell_extensions
