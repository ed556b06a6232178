#include "auth/bearer.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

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

// One validation of a token that has no session yet; the requests that bring the same token
// meanwhile wait for its outcome instead of asking the provider themselves.
struct Flight {
  std::mutex mu;
  std::condition_variable done;
  std::optional<std::expected<Session, LookupError>> outcome;
  std::size_t waiting = 0;
};

struct Flights {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Flight>> byToken;
};
Flights& TokenFlights() {
  static auto* flights = new Flights();
  return *flights;
}

std::expected<Session, LookupError> Validate(const http::Request& request, const std::string& token) {
  AccessTokenSessionFactory factory;
  {
    std::lock_guard lock(FactoryMu());
    factory = Factory();
  }
  auto created = factory ? factory(request, token) : NoProvider(request, token);
  if (!created) return created;
  created->ID = token;
  created->FromBearerToken = true;
  auto [stored, inserted] = SessionCache().PutIfAbsent(*created);
  if (!inserted) {
    // Something else is stored under the token already: keep it, and close this connection.
    if (created->Conn) created->Conn->Close();
    if (!stored.FromBearerToken) return std::unexpected(LookupError{"Session Not Found", std::nullopt});
    return stored;
  }
  if (config::SessionCreationAuditOn()) {
    auditlog::LogSessionCreation(stored.TreeName, request.PeerAddress(), true, stored.CorrelationID,
                                 stored.DN, 200);
  }
  return stored;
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
    // A cookie session's id is no bearer token: it passes neither here nor to the provider.
    if (!cached->FromBearerToken) return std::unexpected(LookupError{"Session Not Found", std::nullopt});
    const TimePoint now = Now();
    if (!IdleExpired(*cached, now) && !HardExpired(*cached, now)) return std::move(*cached);
    // The token or the session has run out: end it now rather than at the next sweep, and let the
    // provider judge the token again.
    SessionCache().Del(token);
  }

  Flights& flights = TokenFlights();
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(flights.mu);
    auto [it, inserted] = flights.byToken.try_emplace(token);
    if (inserted) it->second = std::make_shared<Flight>();
    flight = it->second;
    leader = inserted;
    if (!leader) {
      std::lock_guard flightLock(flight->mu);
      ++flight->waiting;
    }
  }
  if (!leader) {
    std::unique_lock lock(flight->mu);
    flight->done.wait(lock, [&] { return flight->outcome.has_value(); });
    --flight->waiting;
    return *flight->outcome;
  }

  std::expected<Session, LookupError> outcome =
      std::unexpected(LookupError{"Token Introspection Failed", {}});
  try {
    outcome = Validate(request, token);
  } catch (...) {
    // The waiting requests must not wait forever on a validation that failed unexpectedly.
    logger::LogEventError("Token Introspection Failed");
  }
  {
    std::lock_guard lock(flights.mu);
    flights.byToken.erase(token);
  }
  {
    std::lock_guard lock(flight->mu);
    flight->outcome = outcome;
  }
  flight->done.notify_all();
  return outcome;
}

std::size_t WaitingOnTokenValidationForTest(const std::string& token) {
  Flights& flights = TokenFlights();
  std::lock_guard lock(flights.mu);
  auto it = flights.byToken.find(token);
  if (it == flights.byToken.end()) return 0;
  std::lock_guard flightLock(it->second->mu);
  return it->second->waiting;
}

}  // namespace quellis::auth
