#pragma once
// Directory administration resources that are no certificate operations: partitions and their
// replicas, a trustee's effective rights on an entry, and the trigger of a server's Quandle background
// process. Each turns one request into one extended operation on the caller's connection, behind the
// frame's default prologue; the partition or server is always the DN of the path ("DN", empty on the
// routes without one: the root partition).
#include <cstdint>
#include <string_view>

#include "handlers/frame/frame.hpp"

namespace quellis::ldap_extensions {

// Partitions and replicas (.../{DN}/splitPartition, .../addReplica, ...). The POST resources answer
// an undecodable body 400 with no body and send nothing; a directory failure goes through
// HandleLdapError.
void SplitPartition(frame::Caller& caller);
void MergePartitions(frame::Caller& caller);
void AddReplica(frame::Caller& caller);
void RemoveReplica(frame::Caller& caller);
void ChangeReplica(frame::Caller& caller);
void GetReplicaInfo(frame::Caller& caller);
void ListReplicas(frame::Caller& caller);
void SetReplicaFilter(frame::Caller& caller);
void GetReplicaFilter(frame::Caller& caller);

// The rights of "trusteeDN" (a DN, a REST path or an entry link) on the path's entry, for the entry
// ("[Entry Rights]") and the named attributes.
void GetPrivList(frame::Caller& caller);
// Runs the Quandle process on the path's server now; the request body is not read.
void TriggerQuandle(frame::Caller& caller);

// The number a replica type name is sent as (letter case ignored); 0, the master, for any name it does
// not know, the empty one included.
int64_t ReplicaTypeNumber(std::string_view name);

}  // namespace quellis::ldap_extensions
