#pragma once
// The entitlements driver's stop and start around policy editing. Every engine request names the
// driver by its LDAP DN and the server by its typed dotted name; reads need Read on the driver's state
// and start option, changes the Supervisor right on the driver (checked before anything is written).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "handlers/entitlement/locks.hpp"
#include "handlers/frame/frame.hpp"
#include "ldapclient/error.hpp"

namespace quellis::trell_extensions {
class EngineRights;
}

namespace quellis::entitlement {

// The driver and server a request works on.
struct EntitlementDriver {
  std::string driverSetDN;
  std::string driverDN;
  std::string serverDN;  // LDAP DN
};

// Resolves the container's entitlements driver and its one server. A given driver must be a child of
// the driver set running the entitlement service's module; a given server must be listed in the
// driver set's "Velkor-ServerList" (ASCII case ignored).
std::expected<EntitlementDriver, ldapclient::Error> ResolveEntitlementDriver(
    const std::string& containerDN, const std::string& driverDN, const std::string& serverDN,
    frame::Caller& caller, trell_extensions::EngineRights& rights);

// The right every stop and start needs on the driver before anything is written: Supervisor (the
// reads check Read themselves).
std::optional<ldapclient::Error> RequireDriverControl(const std::string& driverDN,
                                                      trell_extensions::EngineRights& rights);

// What a stop or start left behind.
struct DriverOutcome {
  bool started = false;         // the start part ran and the driver runs
  std::vector<EditLock> locks;  // locks in force when the start part was skipped or undone
};

// Stop part (when `stop` and the start option is not 0): start option 1, then the stop; a driver that
// reaches neither 0 nor 3 fails with "failed to stop rbe driver". Start part (when no lock is in force
// and the start option read again is not 0): start option 2, then the start ("failed to start rbe
// driver" unless it runs); once running the locks are read again, and a lock taken meanwhile stops the
// driver again.
std::expected<DriverOutcome, ldapclient::Error> StartStopDriver(
    const std::string& driverDN, const std::string& containerDN, const std::string& serverDN,
    int64_t startOption, frame::Caller& caller, trell_extensions::EngineRights& rights, bool stop);

// Reads the driver's state and start option and runs StartStopDriver, stopping first when it runs.
std::expected<DriverOutcome, ldapclient::Error> restartDriver(const std::string& containerDN,
                                                              const std::string& driverDN,
                                                              const std::string& serverDN,
                                                              frame::Caller& caller,
                                                              trell_extensions::EngineRights& rights);

}  // namespace quellis::entitlement
