#pragma once
// The work orders of a work-order driver: the objects of class "Velkor-WorkOrder" in the container
// that the driver's (or its driver set's) global configuration values name.
#include <expected>
#include <string>

#include "auth/session.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "http/server.hpp"
#include "ldapclient/error.hpp"

namespace quellis::trell_extensions {

// Whether the driver (LDAP DN) runs the work-order shim, or the remote-loader shim with a manifest
// that names the work-order driver. A failed read is logged and returned.
std::expected<bool, ldapclient::Error> isWorkOrderDriver(const std::string& driverDN,
                                                         const auth::Session& session);

// The text of the global configuration value "idv.workorder.container" that the set-14 policies of
// `objectDN` define on `serverDN` (a later policy's definition wins); "" when none does. Only a failed
// read of the policy references is returned; a failed value read is logged and skipped.
std::expected<std::string, ldapclient::Error> getContainerDNFromGCVs(const std::string& objectDN,
                                                                     const std::string& serverDN,
                                                                     const auth::Session& session,
                                                                     EngineRights* rights = nullptr);

// The setting of the driver, else of its driver set.
std::expected<std::string, ldapclient::Error> getContainerDNFromDriver(const std::string& driverDN,
                                                                       const std::string& serverDN,
                                                                       const auth::Session& session,
                                                                       EngineRights* rights = nullptr);

// POST ".../{DN}/workOrder" {"serverDN"}: the driver's work orders; anything else 400 with no body.
http::Handler WorkOrderManagementHandler();

}  // namespace quellis::trell_extensions
