/*
 * Builds, sends and reads the extended requests that manage directory partitions and their
 * replicas. An operation turns its request struct into a packet and passes it to Perform, or to
 * PerformReading when the answer carries data, whose values then go one by one through a Read
 * function. No state is kept between calls, and the connection belongs to the caller. The fields
 * are positional, and their order and integer form differ between operations, so each packet
 * builder has to be changed on its own.
 */
#include "ldapclient/partitions.hpp"

#include <iterator>
#include <utility>

#include "ldapclient/extended.hpp"

namespace quellis::ldapclient {

namespace {

// The one error for any reply value that does not have the expected form; it does not say which
// field was at fault.
Error Unexpected() { return NewError(ErrorUnexpectedResponse, "Unexpected Response"); }

// The pointer leads into the caller's optional and is valid only as long as that is. A list that
// is present but empty still gives a non-null pointer, unlike an absent one.
const ControlList* ControlsOf(const std::optional<ControlList>& controls) {
  return controls ? &*controls : nullptr;
}

// Leaves the field out altogether instead of sending an empty one, so the fields after it move up
// one place.
void AddTextUnlessEmpty(std::vector<ber::Packet>& fields, const std::string& text) {
  if (!text.empty()) fields.push_back(TextField(text));
}

// The exchange of the operations that answer with a result only: any response value is ignored.
std::expected<void, Error> Perform(Conn& conn, ber::Packet op, const std::optional<ControlList>& controls) {
  // The packet is given up here; only the controls are still borrowed from the request, which
  // outlives the exchange.
  auto message = PerformExtended(conn, std::move(op), ControlsOf(controls));
  if (!message) return std::unexpected(std::move(message.error()));
  return {};
}

// The exchange of the reading operations: the response values, in reply order.
std::expected<std::vector<std::string>, Error> PerformReading(Conn& conn, ber::Packet op,
                                                              const std::optional<ControlList>& controls) {
  auto message = PerformExtended(conn, std::move(op), ControlsOf(controls));
  if (!message) return std::unexpected(std::move(message.error()));
  return TaggedValues(*message);
}

}  // namespace

// This and the functions below fill the structs by position, so the order of the values in the
// braces has to follow the order of the struct's members.
SplitPartitionRequest NewSplitPartitionRequest(std::string dn, int64_t flags,
                                               std::optional<ControlList> Controls) {
  return SplitPartitionRequest{std::move(dn), flags, std::move(Controls)};
}

MergePartitionsRequest NewMergePartitionsRequest(std::string dn, int64_t flags,
                                                 std::optional<ControlList> Controls) {
  return MergePartitionsRequest{std::move(dn), flags, std::move(Controls)};
}

// The replica type comes before the flags here, and after them in NewChangeReplicaRequest. Both
// are int64_t, so the compiler does not notice a swap.
AddReplicaRequest NewAddReplicaRequest(std::string dn, std::string serverDN, int64_t replicaType,
                                       int64_t flags, std::optional<ControlList> Controls) {
  return AddReplicaRequest{std::move(dn), std::move(serverDN), replicaType, flags, std::move(Controls)};
}

ChangeReplicaRequest NewChangeReplicaRequest(std::string dn, int64_t flags, int64_t replicaType,
                                             std::string serverDN, std::optional<ControlList> Controls) {
  return ChangeReplicaRequest{std::move(dn), flags, replicaType, std::move(serverDN), std::move(Controls)};
}

// The partition comes first and the server second, both plain strings; the packet carries them the
// other way round.
RemoveReplicaRequest NewRemoveReplicaRequest(std::string dn, std::string serverDN, int64_t flags,
                                             std::optional<ControlList> Controls) {
  return RemoveReplicaRequest{std::move(dn), std::move(serverDN), flags, std::move(Controls)};
}

GetReplicaInfoRequest NewGetReplicaInfoRequest(std::string dn, std::string serverDN,
                                               std::optional<ControlList> Controls) {
  return GetReplicaInfoRequest{std::move(dn), std::move(serverDN), std::move(Controls)};
}

ListReplicaRequest NewListReplicaRequest(std::string serverdn, std::optional<ControlList> Controls) {
  return ListReplicaRequest{std::move(serverdn), std::move(Controls)};
}

SetReplicaFilterRequest NewSetReplicaFilterRequest(std::string serverDN,
                                                   std::vector<ClassFilterRequest> classFilters,
                                                   std::optional<ControlList> Controls) {
  return SetReplicaFilterRequest{std::move(serverDN), std::move(classFilters), std::move(Controls)};
}

GetReplicaFilterRequest NewGetReplicaFilterRequest(std::string serverDN,
                                                   std::optional<ControlList> Controls) {
  return GetReplicaFilterRequest{std::move(serverDN), std::move(Controls)};
}

// The flags lead, and the name follows only if there is one. With an empty DN the request holds
// the flags alone.
ber::Packet SplitPartitionRequestPacket(const SplitPartitionRequest& request) {
  std::vector<ber::Packet> fields;
  fields.push_back(IntegerField(request.Flags));
  AddTextUnlessEmpty(fields, request.DN);
  return NewExtendedRequest(SplitPartitionOID, std::move(fields));
}

// Has the same fields as the split, but the flags are written by IntegerUnderTag4 instead of
// IntegerField. The two helpers are not interchangeable between operations.
ber::Packet MergePartitionsRequestPacket(const MergePartitionsRequest& request) {
  std::vector<ber::Packet> fields;
  fields.push_back(IntegerUnderTag4(request.Flags));
  AddTextUnlessEmpty(fields, request.DN);
  return NewExtendedRequest(MergePartitionsOID, std::move(fields));
}

// All four fields are sent every time. An empty server name goes out as an empty text here, where
// the change and remove requests leave it out.
ber::Packet AddReplicaRequestPacket(const AddReplicaRequest& request) {
  std::vector<ber::Packet> fields;
  fields.push_back(IntegerField(request.Flags));
  fields.push_back(IntegerField(request.ReplicaType));
  fields.push_back(TextField(request.ServerDN));
  fields.push_back(TextField(request.DN));
  return NewExtendedRequest(AddReplicaOID, std::move(fields));
}

// Both integers use the tag 4 form. An empty server name is dropped, so the request has three or
// four fields, with the partition last either way.
ber::Packet ChangeReplicaRequestPacket(const ChangeReplicaRequest& request) {
  std::vector<ber::Packet> fields;
  fields.push_back(IntegerUnderTag4(request.Flags));
  fields.push_back(IntegerUnderTag4(request.ReplicaType));
  AddTextUnlessEmpty(fields, request.ServerDN);
  fields.push_back(TextField(request.DN));
  return NewExtendedRequest(ChangeReplicaOID, std::move(fields));
}

ber::Packet RemoveReplicaRequestPacket(const RemoveReplicaRequest& request) {
  std::vector<ber::Packet> fields;
  fields.push_back(IntegerField(request.Flags));
  AddTextUnlessEmpty(fields, request.ServerDN);
  fields.push_back(TextField(request.DN));
  return NewExtendedRequest(RemoveReplicaOID, std::move(fields));
}

// Carries no flags: the value starts with the server name or, when that is empty, with the
// partition itself.
ber::Packet GetReplicaInfoRequestPacket(const GetReplicaInfoRequest& request) {
  std::vector<ber::Packet> fields;
  AddTextUnlessEmpty(fields, request.ServerDN);
  fields.push_back(TextField(request.DN));
  return NewExtendedRequest(GetReplicaInfoOID, std::move(fields));
}

// With an empty server name the list of fields handed on is empty.
ber::Packet ListReplicaRequestPacket(const ListReplicaRequest& request) {
  std::vector<ber::Packet> fields;
  AddTextUnlessEmpty(fields, request.ServerDN);
  return NewExtendedRequest(ListReplicasOID, std::move(fields));
}

// The second field nests twice. A class "User" with the attributes "CN" and "Surname" becomes a
// sequence of the text "User" and an inner sequence of the two names. No class filters at all
// still send the outer sequence, empty, so the number of fields stays two.
ber::Packet SetReplicaFilterRequestPacket(const SetReplicaFilterRequest& request) {
  std::vector<ber::Packet> fields;
  fields.push_back(TextField(request.ServerDN));
  ber::Packet classes = ber::Packet::Sequence("Class Filters");
  for (const auto& filter : request.ClassFilters) {
    // Append returns a reference to the child as stored, so what is added through it lands inside
    // the tree. Each reference is used only until the next sibling is appended, which could move
    // the children.
    ber::Packet& one = classes.Append(ber::Packet::Sequence("Class Filter"));
    one.Append(TextField(filter.ClassName));
    ber::Packet& attributes = one.Append(ber::Packet::Sequence("Attributes"));
    for (const auto& name : filter.Attributes) attributes.Append(TextField(name));
  }
  // Moved only after the loop has filled it, since the references above lead into it.
  fields.push_back(std::move(classes));
  return NewExtendedRequest(SetReplicaFilterOID, std::move(fields));
}

ber::Packet GetReplicaFilterRequestPacket(const GetReplicaFilterRequest& request) {
  std::vector<ber::Packet> fields;
  AddTextUnlessEmpty(fields, request.ServerDN);
  return NewExtendedRequest(GetReplicaFilterOID, std::move(fields));
}

// A number without a text, such as 4 or 9, gives an empty view and not an error, so a reply with
// an unknown state can still be read. Some states share a text: 48 and 49 are both "Split", and 64
// to 66 are all "Join". The views lead to literals and do not expire.
std::string_view ReplicaStateText(uint8_t state) {
  switch (state) {
    case 0:
      return "ON";
    case 1:
      return "New";
    case 2:
      return "Dying";
    case 3:
      return "Locked";
    case 6:
      return "Transition On";
    case 7:
      return "Dead";
    case 8:
      return "Begin Add";
    case 11:
      return "Master Start";
    case 12:
      return "Master Done";
    case 48:
    case 49:
      return "Split";
    case 64:
    case 65:
    case 66:
      return "Join";
    default:
      return "";
  }
}

// As with the states, an unknown number gives an empty text, here from 7 up.
std::string_view ReplicaTypeText(uint8_t type) {
  switch (type) {
    case 0:
      return "MASTER";
    case 1:
      return "READ-WRITE";
    case 2:
      return "READ-ONLY";
    case 3:
      return "SUBREF";
    case 4:
      return "SPARSE-WRITE";
    case 5:
      return "SPARSE-READ";
    case 6:
      return "COUNT";
    default:
      return "";
  }
}

// Reads eight elements by position: partition ID, state, modification time, purge time, local ID,
// partition name, type and flags. Whatever follows the eighth is not looked at. The views taken on
// the way lead into value, which must stay alive until the function returns.
std::expected<GetReplicaInfoResponse, Error> ReadReplicaInfo(std::string_view value) {
  constexpr size_t kFields = 8;
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (fields.size() < kFields) {
    auto field = ReadValueElement(value, pos);
    if (!field) return std::unexpected(Unexpected());
    // A field is taken only when its content starts before the end of the value.
    if (field->content.empty() && field->next >= value.size()) break;
    fields.push_back(field->content);
    pos = field->next;
  }
  // The loop ends short only through the break above. A value whose eighth element is empty and
  // stands at the very end therefore counts seven fields and is refused.
  if (fields.size() < kFields) return std::unexpected(Unexpected());

  GetReplicaInfoResponse info;
  // The two arrays run in parallel: numbers[i] receives the field at numberFields[i], so i = 1
  // puts field 2 into ModificationTime and i = 4 puts field 7 into Flags. A new number needs an
  // entry at the same place in both.
  int64_t* numbers[] = {&info.PartitionID, &info.ModificationTime, &info.PurgeTime, &info.LocalPartitionID,
                        &info.Flags};
  const size_t numberFields[] = {0, 2, 3, 4, 7};
  for (size_t i = 0; i < std::size(numberFields); ++i) {
    auto n = BigEndianInteger(fields[numberFields[i]]);
    if (!n) return std::unexpected(Unexpected());
    *numbers[i] = static_cast<int64_t>(*n);
  }
  // Checked before the first octet of each is taken, since indexing an empty view is undefined.
  if (fields[1].empty() || fields[6].empty()) return std::unexpected(Unexpected());
  // Only the first octet counts. The cast keeps values from 128 up positive where char is signed.
  info.ReplicaState = ReplicaStateText(static_cast<uint8_t>(fields[1][0]));
  info.PartitionDN = fields[5];
  info.ReplicaType = ReplicaTypeText(static_cast<uint8_t>(fields[6][0]));
  return info;
}

// Goes over the value twice, first to check and measure, then to build. An empty name stands for
// the root partition and is returned as RootPartitionName.
std::expected<std::vector<std::string>, Error> ReadReplicaList(std::string_view value) {
  // Checked and counted before anything is built. A server holds one replica of the root partition at
  // most: a second empty name is no list of its.
  uint64_t count = 0;
  // Counts the text as it will be stored, so an empty name adds the length of RootPartitionName.
  // The names "o=org" and "" give a count of 2, one root, and 5 octets plus that length.
  uint64_t bytes = 0;
  size_t roots = 0;
  // A true result means that the value is malformed. The counts are then incomplete, which does
  // not matter because they are dropped.
  if (VisitResponseValue(value,
                         [&](std::string_view dn) {
                           ++count;
                           roots += dn.empty() ? 1 : 0;
                           bytes += dn.empty() ? std::string_view(RootPartitionName).size() : dn.size();
                         }) ||
      roots > 1) {
    return std::unexpected(Unexpected());
  }
  // The cost is charged before the list is reserved, so a reply naming a huge number of replicas
  // is turned down without the memory being taken. The error of the charge is passed on as it is,
  // not replaced by the general one.
  if (auto err = ChargeReply("ListReplicas", TextListCost(count, bytes)))
    return std::unexpected(std::move(*err));
  std::vector<std::string> dns;
  // The count is exact, so the list does not grow while it is filled. The second pass reads the
  // same octets that the first accepted, which is why its result is ignored.
  dns.reserve(static_cast<size_t>(count));
  (void)VisitResponseValue(value, [&](std::string_view dn) {
    dns.emplace_back(dn.empty() ? std::string_view(RootPartitionName) : dn);
  });
  return dns;
}

// Each element of the value is one class: a name followed by its attributes. A single malformed
// class fails the whole reading, and the classes already read are dropped.
std::expected<std::vector<EachClassFilterResponse>, Error> ReadReplicaFilter(std::string_view value) {
  auto classes = WalkResponseValue(value);
  if (!classes) return std::unexpected(Unexpected());
  std::vector<EachClassFilterResponse> out;
  out.reserve(classes->size());
  for (const std::string& content : *classes) {
    // The name is a view into content, which belongs to classes and lives through the loop; it is
    // copied when the result is built.
    auto name = ReadValueElement(content, 0);
    if (!name) return std::unexpected(Unexpected());
    // The attributes start where the name element ends, so the rest of the content is walked as a
    // list of its own.
    auto attributes = WalkResponseValue(std::string_view(content).substr(name->next));
    if (!attributes) return std::unexpected(Unexpected());
    out.push_back(EachClassFilterResponse{std::string(name->content), std::move(*attributes)});
  }
  return out;
}

// A success says only that the exchange succeeded; like the other changing operations below, it
// reports nothing of what the server sent.
std::expected<void, Error> SplitPartition(Conn& conn, const SplitPartitionRequest& request) {
  return Perform(conn, SplitPartitionRequestPacket(request), request.Controls);
}

std::expected<void, Error> MergePartitions(Conn& conn, const MergePartitionsRequest& request) {
  return Perform(conn, MergePartitionsRequestPacket(request), request.Controls);
}

std::expected<void, Error> AddReplica(Conn& conn, const AddReplicaRequest& request) {
  return Perform(conn, AddReplicaRequestPacket(request), request.Controls);
}

std::expected<void, Error> ChangeReplica(Conn& conn, const ChangeReplicaRequest& request) {
  return Perform(conn, ChangeReplicaRequestPacket(request), request.Controls);
}

std::expected<void, Error> RemoveReplica(Conn& conn, const RemoveReplicaRequest& request) {
  return Perform(conn, RemoveReplicaRequestPacket(request), request.Controls);
}

std::expected<void, Error> SetReplicaFilter(Conn& conn, const SetReplicaFilterRequest& request) {
  return Perform(conn, SetReplicaFilterRequestPacket(request), request.Controls);
}

// Each value is read into the same struct, so when several arrive the last one stands, and an
// unreadable one fails the call. A reply without values gives a default response and no error.
std::expected<GetReplicaInfoResponse, Error> GetReplicaInfo(Conn& conn,
                                                            const GetReplicaInfoRequest& request) {
  auto values = PerformReading(conn, GetReplicaInfoRequestPacket(request), request.Controls);
  if (!values) return std::unexpected(std::move(values.error()));
  GetReplicaInfoResponse info;
  for (const auto& value : *values) {
    auto read = ReadReplicaInfo(value);
    if (!read) return std::unexpected(std::move(read.error()));
    info = std::move(*read);
  }
  return info;
}

// The lists of all the values are joined in reply order, and a reply without values gives an empty
// list. If one value cannot be read, the names gathered so far are dropped.
std::expected<std::vector<std::string>, Error> ListReplicas(Conn& conn, const ListReplicaRequest& request) {
  auto values = PerformReading(conn, ListReplicaRequestPacket(request), request.Controls);
  if (!values) return std::unexpected(std::move(values.error()));
  std::vector<std::string> dns;
  for (const auto& value : *values) {
    auto read = ReadReplicaList(value);
    if (!read) return std::unexpected(std::move(read.error()));
    for (auto& dn : *read) dns.push_back(std::move(dn));
  }
  return dns;
}

// Works like ListReplicas, with class filters in place of names. A class that appears in two
// values is listed twice, since entries are appended and not merged.
std::expected<GetReplicaFilterResponse, Error> GetReplicaFilter(Conn& conn,
                                                                const GetReplicaFilterRequest& request) {
  auto values = PerformReading(conn, GetReplicaFilterRequestPacket(request), request.Controls);
  if (!values) return std::unexpected(std::move(values.error()));
  GetReplicaFilterResponse filter;
  for (const auto& value : *values) {
    auto read = ReadReplicaFilter(value);
    if (!read) return std::unexpected(std::move(read.error()));
    for (auto& each : *read) filter.AllFilterResponse.push_back(std::move(each));
  }
  return filter;
}

}  // namespace quellis::ldapclient
