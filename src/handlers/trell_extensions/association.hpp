#pragma once
// A server's driver set: read, set and clear the engine's association of a server with a driver set,
// kept in step with the set's "Velkor-ServerList", after making sure that the server holds a writable
// replica of the partition that contains the set. Also the walk from a DN up to its partition root,
// which other resources use to learn whether a DN is a partition root itself.
#include <optional>
#include <string>
#include <string_view>

#include "auth/session.hpp"
#include "http/server.hpp"
#include "ldapclient/error.hpp"

namespace quellis::trell_extensions {

// The nearest partition root at or above `dn`, written as `dn` was passed in at that level: "[Root]"
// for the empty DN, "" as soon as a base read on the way fails (not reported). Each step drops the
// first RDN, so the walk ends after at most as many reads as `dn` has RDNs.
std::string getNearestPartition(std::string_view dn, const auth::Session& session);

// What the server holds of the partition that contains a DN.
struct ValidateReplicaResponse {
  bool ReplicaExists = false;
  std::string ReplicaType;  // as the replica-information request reports it; "" without a replica
  std::optional<ldapclient::Error> Err;
};

// Finds the partition of `dn` among the partitions `serverDN` holds and reads that replica's type.
ValidateReplicaResponse validateReplica(std::string_view dn, const std::string& serverDN,
                                        const auth::Session& session);
// Nothing for a master or read-write replica; a type change to read-write for a read-only or sparse
// one; otherwise a read-write replica of `dn` added. The directory's error unchanged.
std::optional<ldapclient::Error> setReplica(const std::string& dn, const std::string& serverDN,
                                            const ValidateReplicaResponse& found,
                                            const auth::Session& session);
std::optional<ldapclient::Error> addReplica(const std::string& dn, const std::string& serverDN,
                                            const auth::Session& session);
std::optional<ldapclient::Error> changeReplicaType(const std::string& dn, const std::string& serverDN,
                                                   const auth::Session& session);

// One value of the set's "Velkor-ServerList" added or removed.
std::optional<ldapclient::Error> AddServerToServerList(const auth::Session& session,
                                                       const std::string& driverSetDN,
                                                       const std::string& serverDN);
std::optional<ldapclient::Error> RemoveServerFromServerList(const auth::Session& session,
                                                            const std::string& driverSetDN,
                                                            const std::string& serverDN);

// GET, PUT and DELETE on a path ending "/driverSetAssociation"; anything else 400 with no body.
http::Handler DriverSetAssociationHandler();

}  // namespace quellis::trell_extensions
