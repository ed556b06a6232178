#include "auth/bearer.hpp"

#include <mutex>

#include "auditlog/auditlog.hpp"
#include "config/settings.hpp"
#include "logger/logger.hpp"

namespace quellis::auth {
namespace {

std::mutex& FactoryMu() {
  static std::mutex mu;
  return mu;
}
AccessTokenSessionFactory& Factory() {
  static AccessTokenSessionFactory factory;
  return factory;
}

// What a token meets while no provider is plugged in: it cannot be introspected.
std::expected<Session, LookupError> NoProvider(const http::Request& request, const std::string&) {
  const std::string text = "Token Introspection Failed";
  if (config::SessionCreationAuditOn()) {
    auditlog::LogSessionCreation("", request.PeerAddress(), false, "", "", 401);
  }
  logger::LogEventError(text);
  return std::unexpected(LookupError{text, std::nullopt});
}

}  // namespace

void SetAccessTokenSessionFactory(AccessTokenSessionFactory factory) {
  std::lock_guard lock(FactoryMu());
  Factory() = std::move(factory);
}

std::expected<Session, LookupError> GetSessionFromAccessToken(const http::Request& request,
                                                              const std::string& token) {
  if (token.empty()) return std::unexpected(LookupError{"Token not found", std::nullopt});
  if (auto cached = SessionCache().Get(token)) {
    const TimePoint now = Now();
    if (!IdleExpired(*cached, now) && !HardExpired(*cached, now)) return std::move(*cached);
    // The token or the session has run out: end it now rather than at the next sweep, and let the
    // provider judge the token again.
    SessionCache().Del(token);
  }
  AccessTokenSessionFactory factory;
  {
    std::lock_guard lock(FactoryMu());
    factory = Factory();
  }
  auto created = factory ? factory(request, token) : NoProvider(request, token);
  if (!created) return created;
  created->ID = token;
  auto [stored, inserted] = SessionCache().PutIfAbsent(*created);
  if (!inserted) {
    // Another request with the same token stored its session first: keep that one.
    if (created->Conn) created->Conn->Close();
    return stored;
  }
  if (config::SessionCreationAuditOn()) {
    auditlog::LogSessionCreation(stored.TreeName, request.PeerAddress(), true, stored.CorrelationID,
                                 stored.DN, 200);
  }
  return stored;
}

}  // namespace quellis::auth
