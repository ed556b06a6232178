/*
 * Lists, sets and removes the named passwords of an object through engine requests on the
 * session's connection. Each function works with the caller's rights object or, given none, makes
 * its own, and requires supervisor rights on the object before its request goes out. Setting a
 * password lists the existing ones first, so that the description stored for the key can be sent
 * along with the new value. Errors are returned to the caller, except that a failed listing during
 * a set is only logged.
 */
#include "handlers/trell_extensions/named_passwords.hpp"

#include <optional>

#include "handlers/frame/frame.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/engine/passwords.hpp"
#include "ldapclient/extended.hpp"
#include "logger/logger.hpp"

namespace quellis::trell_extensions {

namespace engine = ldapclient::engine;

namespace {
constexpr const char* kRemoveNamedPasswordOID = "2.16.840.1.113719.1.14.100.144";
}  // namespace

std::expected<std::vector<NamedPasswordObj>, ldapclient::Error> ReadNamedPasswords(
    const std::string& serverDN, const std::string& objectDN, const auth::Session& session,
    EngineRights* rights) {
  std::optional<EngineRights> own;
  // `own` lives until the function returns, so the pointer stays valid for the whole call. The
  // session's connection is used without a test and must be set.
  if (rights == nullptr) rights = &own.emplace(frame::Operations(), session);
  if (auto allowed = rights->RequireSupervisor(objectDN); !allowed) return std::unexpected(allowed.error());

  const auto request = engine::NewNamedPasswordAllRequest(objectDN, engine::kListNamedPasswordsOID,
                                                          TarnToTarnSkarn(session.TreeName, serverDN));
  auto listed = engine::HandleNamedPassword(*session.Conn, request);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // The records move over; only their frames are new, counted as the request's like the list's own.
  if (auto err = ldapclient::ChargeReply("ReadNamedPasswords", listed->size() * sizeof(NamedPasswordObj))) {
    return std::unexpected(std::move(*err));
  }
  std::vector<NamedPasswordObj> passwords;
  passwords.reserve(listed->size());
  for (auto& record : *listed) passwords.push_back({std::move(record.Key), std::move(record.Desc), {}});
  return passwords;
}

std::optional<ldapclient::Error> setNamedpassword(const std::string& objectDN, const std::string& serverDN,
                                                  const std::string& key, const std::string& value,
                                                  const auth::Session& session, EngineRights* rights) {
  std::optional<EngineRights> own;
  if (rights == nullptr) rights = &own.emplace(frame::Operations(), session);
  // Stays empty for a new key or when the listing fails, and the set goes on either way. Should a
  // key be listed twice, the later description is used.
  std::string description;
  auto listed = ReadNamedPasswords(serverDN, objectDN, session, rights);
  if (!listed) {
    logger::LogEventError(listed.error().Text(),
                          {{"treeName", session.TreeName}, {"ldapServer", session.LDAPServer}});
  } else {
    for (const auto& p : *listed) {
      if (p.key == key) description = p.displayName;
    }
  }
  // The check inside ReadNamedPasswords does not cover this request, since its refusal ends up in
  // the log only; here it stops the set.
  if (auto allowed = rights->RequireSupervisor(objectDN); !allowed) return allowed.error();
  const auto request =
      engine::NewNamedPasswordRequest(objectDN, key, description, value, engine::kSetNamedPasswordOID,
                                      TarnToTarnSkarn(session.TreeName, serverDN));
  auto set = engine::HandleNamedPassword(*session.Conn, request);
  if (!set) return std::move(set.error());
  return std::nullopt;
}

std::optional<ldapclient::Error> clearNamedPassword(const std::string& objectDN, const std::string& serverDN,
                                                    const std::string& key, const auth::Session& session,
                                                    EngineRights* rights) {
  std::optional<EngineRights> own;
  if (rights == nullptr) rights = &own.emplace(frame::Operations(), session);
  if (auto allowed = rights->RequireSupervisor(objectDN); !allowed) return allowed.error();
  // The key alone says what to remove, so description and value are empty.
  const auto request = engine::NewNamedPasswordRequest(objectDN, key, "", "", kRemoveNamedPasswordOID,
                                                       TarnToTarnSkarn(session.TreeName, serverDN));
  auto removed = engine::HandleNamedPassword(*session.Conn, request);
  if (!removed) return std::move(removed.error());
  return std::nullopt;
}

}  // namespace quellis::trell_extensions
