#include "handlers/trell_extensions/named_passwords.hpp"

#include <optional>

#include "handlers/frame/frame.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/engine/passwords.hpp"

namespace quellis::trell_extensions {

namespace engine = ldapclient::engine;

std::expected<std::vector<NamedPasswordObj>, ldapclient::Error> ReadNamedPasswords(
    const std::string& serverDN, const std::string& objectDN, const auth::Session& session,
    EngineRights* rights) {
  std::optional<EngineRights> own;
  if (rights == nullptr) rights = &own.emplace(frame::Operations(), session);
  if (auto allowed = rights->RequireSupervisor(objectDN); !allowed) return std::unexpected(allowed.error());

  const auto request = engine::NewNamedPasswordAllRequest(objectDN, engine::kListNamedPasswordsOID,
                                                          TarnToTarnSkarn(session.TreeName, serverDN));
  auto listed = engine::HandleNamedPassword(*session.Conn, request);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<NamedPasswordObj> passwords;
  passwords.reserve(listed->size());
  for (auto& record : *listed) passwords.push_back({std::move(record.Key), std::move(record.Desc), {}});
  return passwords;
}

}  // namespace quellis::trell_extensions
