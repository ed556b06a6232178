#pragma once
// The directory server's operations on partitions (subtrees replicated as a unit) and their replicas
// (the copies that servers hold): split and merge partitions; add, change and remove replicas; read a
// replica's information, the partitions a server holds, and a filtered replica's class and attribute
// filter; set that filter. Each is one extended request on the caller's connection, with its own
// response queue, so any number may run at once beside the connection's other requests.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ber/ber.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/control.hpp"
#include "ldapclient/error.hpp"

namespace quellis::ldapclient {

inline constexpr std::string_view SplitPartitionOID = "2.16.840.1.113719.1.27.100.3";
inline constexpr std::string_view MergePartitionsOID = "2.16.840.1.113719.1.27.100.5";
inline constexpr std::string_view AddReplicaOID = "2.16.840.1.113719.1.27.100.7";
inline constexpr std::string_view RemoveReplicaOID = "2.16.840.1.113719.1.27.100.11";
inline constexpr std::string_view ChangeReplicaOID = "2.16.840.1.113719.1.27.100.15";
inline constexpr std::string_view GetReplicaInfoOID = "2.16.840.1.113719.1.27.100.17";
inline constexpr std::string_view ListReplicasOID = "2.16.840.1.113719.1.27.100.19";
inline constexpr std::string_view SetReplicaFilterOID = "2.16.840.1.113719.1.27.100.35";
inline constexpr std::string_view GetReplicaFilterOID = "2.16.840.1.113719.1.27.100.37";

// Request records. `Controls` is attached whenever present, an empty list as an empty Controls element.
// Texts marked "left out when empty" are not sent at all when empty; the integers go out as given.

struct SplitPartitionRequest {
  std::string DN;  // the entry that becomes the root of a new partition; left out when empty
  int64_t Flags = 0;
  std::optional<ControlList> Controls;
};

struct MergePartitionsRequest {
  std::string DN;  // the root of the partition merged into its parent; left out when empty
  int64_t Flags = 0;
  std::optional<ControlList> Controls;
};

struct AddReplicaRequest {
  std::string DN;        // the partition root
  std::string ServerDN;  // the server that receives the replica; sent even when empty
  int64_t ReplicaType = 0;
  int64_t Flags = 0;
  std::optional<ControlList> Controls;
};

struct ChangeReplicaRequest {
  std::string DN;  // the partition root
  int64_t Flags = 0;
  int64_t ReplicaType = 0;  // the new type
  std::string ServerDN;     // left out when empty
  std::optional<ControlList> Controls;
};

struct RemoveReplicaRequest {
  std::string DN;
  std::string ServerDN;  // left out when empty
  int64_t Flags = 0;
  std::optional<ControlList> Controls;
};

struct GetReplicaInfoRequest {
  std::string DN;
  std::string ServerDN;  // left out when empty
  std::optional<ControlList> Controls;
};

struct ListReplicaRequest {
  std::string ServerDN;  // left out when empty
  std::optional<ControlList> Controls;
};

struct ClassFilterRequest {
  std::string ClassName;
  std::vector<std::string> Attributes;
};

struct SetReplicaFilterRequest {
  std::string ServerDN;  // sent even when empty
  std::vector<ClassFilterRequest> ClassFilters;
  std::optional<ControlList> Controls;
};

struct GetReplicaFilterRequest {
  std::string ServerDN;  // left out when empty
  std::optional<ControlList> Controls;
};

// Constructors: the record with the given fields; they check nothing.
SplitPartitionRequest NewSplitPartitionRequest(std::string dn, int64_t flags,
                                               std::optional<ControlList> Controls);
MergePartitionsRequest NewMergePartitionsRequest(std::string dn, int64_t flags,
                                                 std::optional<ControlList> Controls);
AddReplicaRequest NewAddReplicaRequest(std::string dn, std::string serverDN, int64_t replicaType,
                                       int64_t flags, std::optional<ControlList> Controls);
ChangeReplicaRequest NewChangeReplicaRequest(std::string dn, int64_t flags, int64_t replicaType,
                                             std::string serverDN, std::optional<ControlList> Controls);
RemoveReplicaRequest NewRemoveReplicaRequest(std::string dn, std::string serverDN, int64_t flags,
                                             std::optional<ControlList> Controls);
GetReplicaInfoRequest NewGetReplicaInfoRequest(std::string dn, std::string serverDN,
                                               std::optional<ControlList> Controls);
ListReplicaRequest NewListReplicaRequest(std::string serverdn, std::optional<ControlList> Controls);
SetReplicaFilterRequest NewSetReplicaFilterRequest(std::string serverDN,
                                                   std::vector<ClassFilterRequest> classFilters,
                                                   std::optional<ControlList> Controls);
GetReplicaFilterRequest NewGetReplicaFilterRequest(std::string serverDN, std::optional<ControlList> Controls);

// The ExtendedRequest elements, fields flat in the request value:
//   SplitPartition    Flags INTEGER, DN
//   MergePartitions   Flags under tag 4, DN
//   AddReplica        Flags INTEGER, ReplicaType INTEGER, ServerDN, DN
//   ChangeReplica     Flags under tag 4, ReplicaType under tag 4, ServerDN, DN
//   RemoveReplica     Flags INTEGER, ServerDN, DN
//   GetReplicaInfo    ServerDN, DN
//   ListReplicas      ServerDN
//   SetReplicaFilter  ServerDN, SEQUENCE { per class SEQUENCE { name, SEQUENCE { attribute... } } }
//   GetReplicaFilter  ServerDN
ber::Packet SplitPartitionRequestPacket(const SplitPartitionRequest& request);
ber::Packet MergePartitionsRequestPacket(const MergePartitionsRequest& request);
ber::Packet AddReplicaRequestPacket(const AddReplicaRequest& request);
ber::Packet ChangeReplicaRequestPacket(const ChangeReplicaRequest& request);
ber::Packet RemoveReplicaRequestPacket(const RemoveReplicaRequest& request);
ber::Packet GetReplicaInfoRequestPacket(const GetReplicaInfoRequest& request);
ber::Packet ListReplicaRequestPacket(const ListReplicaRequest& request);
ber::Packet SetReplicaFilterRequestPacket(const SetReplicaFilterRequest& request);
ber::Packet GetReplicaFilterRequestPacket(const GetReplicaFilterRequest& request);

// A replica's information. Callers that write it as JSON use the field names as keys.
struct GetReplicaInfoResponse {
  int64_t PartitionID = 0;
  std::string ReplicaState;  // from ReplicaStateText; empty for a number it does not know
  int64_t ModificationTime = 0;
  int64_t PurgeTime = 0;
  int64_t LocalPartitionID = 0;
  std::string PartitionDN;
  std::string ReplicaType;  // from ReplicaTypeText; empty for a number it does not know
  int64_t Flags = 0;

  friend bool operator==(const GetReplicaInfoResponse&, const GetReplicaInfoResponse&) = default;
};

struct EachClassFilterResponse {
  std::string ClassName;
  std::vector<std::string> Attributes;  // in reply order; empty for a class without attributes

  friend bool operator==(const EachClassFilterResponse&, const EachClassFilterResponse&) = default;
};

struct GetReplicaFilterResponse {
  std::vector<EachClassFilterResponse> AllFilterResponse;  // in reply order

  friend bool operator==(const GetReplicaFilterResponse&, const GetReplicaFilterResponse&) = default;
};

// What the list gives for an element of length 0: the tree's root partition.
inline constexpr std::string_view RootPartitionName = "[Root] ";

// State and type numbers as text ("Split" for 48 and 49, "SPARSE-WRITE" for 4, ...); "" for others.
std::string_view ReplicaStateText(uint8_t state);
std::string_view ReplicaTypeText(uint8_t type);

// Readers of one response value. Every length is checked against the end of the value and of its
// enclosing content before anything is read; any layout fault gives `Error` 205 "Unexpected Response"
// and no partial result.
//
// The information is a bare run of fields (no SEQUENCE): PartitionID, state, ModificationTime,
// PurgeTime, LocalPartitionID, PartitionDN, type, Flags; the integers are unsigned big-endian (at most
// eight octets, no sign extension), state and type are their first octet. Fields after the eighth are
// not read; a field is taken while its content starts before the end of the value.
std::expected<GetReplicaInfoResponse, Error> ReadReplicaInfo(std::string_view value);
// The list is a SEQUENCE of partition DNs; an empty one stands for the root (RootPartitionName).
std::expected<std::vector<std::string>, Error> ReadReplicaList(std::string_view value);
// The filter is a SEQUENCE of SEQUENCE { class name, SEQUENCE { attribute name... } }.
std::expected<std::vector<EachClassFilterResponse>, Error> ReadReplicaFilter(std::string_view value);

// The operations. Failures: the connection's error unchanged; `Error` 200 "Invalid packet format" for a
// reply without its protocol operation; `Error` 205 "Unexpected Response: %d" for a reply of another
// kind; the server's result code; `Error` 205 "Unexpected Response" for a response value the reader
// refuses. A reply without a response value gives the empty result. Were there several values, the
// information keeps the last reading and the list and the filter append them in order.
std::expected<void, Error> SplitPartition(Conn& conn, const SplitPartitionRequest& request);
std::expected<void, Error> MergePartitions(Conn& conn, const MergePartitionsRequest& request);
std::expected<void, Error> AddReplica(Conn& conn, const AddReplicaRequest& request);
std::expected<void, Error> ChangeReplica(Conn& conn, const ChangeReplicaRequest& request);
std::expected<void, Error> RemoveReplica(Conn& conn, const RemoveReplicaRequest& request);
std::expected<void, Error> SetReplicaFilter(Conn& conn, const SetReplicaFilterRequest& request);
std::expected<GetReplicaInfoResponse, Error> GetReplicaInfo(Conn& conn, const GetReplicaInfoRequest& request);
std::expected<std::vector<std::string>, Error> ListReplicas(Conn& conn, const ListReplicaRequest& request);
std::expected<GetReplicaFilterResponse, Error> GetReplicaFilter(Conn& conn,
                                                                const GetReplicaFilterRequest& request);

}  // namespace quellis::ldapclient
