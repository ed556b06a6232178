// Partitions and replicas: each resource decodes its body (when it has one), names the partition or
// server by the path's DN and sends one extended operation. DN keys of the bodies are read and not
// used: the path decides what is changed, so a body cannot point the operation somewhere else.
#include "ldapclient/partitions.hpp"

#include <optional>
#include <string>
#include <vector>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/ldap_extensions/directory_admin.hpp"
#include "json/writer.hpp"
#include "utils/dn.hpp"

namespace quellis::ldap_extensions {

namespace {

using frame::Field;
namespace lc = ldapclient;

// The path's DN in the directory's comma form; empty on a route without one.
std::string PathDN(const frame::Caller& c) { return utils::RestToTarnRdn(c.request.RouteVar("DN")); }

// The session's controls as the requests carry them: none at all after a simple bind.
std::optional<lc::ControlList> Controls(const frame::Caller& c) {
  if (c.controls.empty()) return std::nullopt;
  return c.controls;
}

// Decodes the body by `fields`; false after answering 400 with no body.
bool Decoded(frame::Caller& c, const std::vector<Field>& fields) {
  if (frame::DecodeBody(c.request, fields)) return true;
  frame::AnswerEmpty(c.response, 400);
  return false;
}

// Answers a failed operation, or nothing (200, empty body) on success.
void Done(frame::Caller& c, const std::expected<void, lc::Error>& done) {
  if (!done) frame::AnswerError(c, done.error());
}

// "Controls" of the filter body has no value it could carry: null or an empty list only.
Field NoControls() {
  return Field("Controls",
               [](const nlohmann::json& v, frame::Keys) -> std::expected<void, json::DecodeError> {
                 if (v.is_array() && v.empty()) return {};
                 return std::unexpected(frame::WrongKind("Controls", "empty list"));
               });
}

std::vector<Field> ClassFilterFields(lc::ClassFilterRequest& f) {
  return {{"ClassName", &f.ClassName}, {"Attributes", &f.Attributes}};
}

std::string ReplicaInfoJson(const lc::GetReplicaInfoResponse& info) {
  json::Writer w;
  w.BeginObject()
      .IntField("PartitionID", info.PartitionID)
      .StringField("ReplicaState", info.ReplicaState)
      .IntField("ModificationTime", info.ModificationTime)
      .IntField("PurgeTime", info.PurgeTime)
      .IntField("LocalPartitionID", info.LocalPartitionID)
      .StringField("PartitionDN", info.PartitionDN)
      .StringField("ReplicaType", info.ReplicaType)
      .IntField("Flags", info.Flags)
      .EndObject()
      .Finish();
  return w.Take();
}

// A server without a filter has a list that was never filled: null, not [].
std::string ReplicaFilterJson(const lc::GetReplicaFilterResponse& filter) {
  json::Writer w;
  w.BeginObject().Key("AllFilterResponse");
  if (filter.AllFilterResponse.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& each : filter.AllFilterResponse) {
      w.BeginObject().StringField("ClassName", each.ClassName).Key("Attributes");
      if (each.Attributes.empty()) {
        w.Null();
      } else {
        w.BeginArray();
        for (const auto& a : each.Attributes) w.String(a);
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject().Finish();
  return w.Take();
}

}  // namespace

int64_t ReplicaTypeNumber(std::string_view name) {
  std::string upper(name);
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  if (upper == "READ-WRITE") return 1;
  if (upper == "READ-ONLY") return 2;
  if (upper == "SPARSE-WRITE") return 4;
  if (upper == "SPARSE-READ") return 5;
  return 0;  // "MASTER", and every name the table lacks
}

void SplitPartition(frame::Caller& c) {
  std::string dn;
  int64_t flags = 0;
  if (!Decoded(c, {{"DN", &dn}, {"flags", &flags}})) return;
  Done(c, c.ldap.SplitPartition(c.Conn(), lc::NewSplitPartitionRequest(PathDN(c), flags, Controls(c))));
}

void MergePartitions(frame::Caller& c) {
  std::string dn;
  int64_t flags = 0;
  if (!Decoded(c, {{"dn", &dn}, {"flags", &flags}})) return;
  Done(c, c.ldap.MergePartitions(c.Conn(), lc::NewMergePartitionsRequest(PathDN(c), flags, Controls(c))));
}

void AddReplica(frame::Caller& c) {
  std::string dn, serverDN, replicaType;
  int64_t flags = 0;
  if (!Decoded(c, {{"DN", &dn}, {"serverDN", &serverDN}, {"replicaType", &replicaType}, {"flags", &flags}})) {
    return;
  }
  Done(c, c.ldap.AddReplica(
              c.Conn(), lc::NewAddReplicaRequest(PathDN(c), serverDN, ReplicaTypeNumber(replicaType), flags,
                                                 Controls(c))));
}

void RemoveReplica(frame::Caller& c) {
  std::string dn, serverDN;
  int64_t flags = 0;
  if (!Decoded(c, {{"DN", &dn}, {"serverDN", &serverDN}, {"flags", &flags}})) return;
  Done(c,
       c.ldap.RemoveReplica(c.Conn(), lc::NewRemoveReplicaRequest(PathDN(c), serverDN, flags, Controls(c))));
}

void ChangeReplica(frame::Caller& c) {
  std::string dn, replicaType, serverDN;
  int64_t flags = 0;
  if (!Decoded(c, {{"dn", &dn}, {"flags", &flags}, {"replicatype", &replicaType}, {"serverDN", &serverDN}})) {
    return;
  }
  Done(c, c.ldap.ChangeReplica(c.Conn(),
                               lc::NewChangeReplicaRequest(PathDN(c), flags, ReplicaTypeNumber(replicaType),
                                                           serverDN, Controls(c))));
}

void GetReplicaInfo(frame::Caller& c) {
  std::string dn, serverDN;
  if (!Decoded(c, {{"DN", &dn}, {"serverDN", &serverDN}})) return;
  auto info = c.ldap.GetReplicaInfo(c.Conn(), lc::NewGetReplicaInfoRequest(PathDN(c), serverDN, Controls(c)));
  if (!info) return frame::AnswerError(c, info.error());
  frame::AnswerJson(c.response, 200, ReplicaInfoJson(*info));
}

void ListReplicas(frame::Caller& c) {
  auto names = c.ldap.ListReplicas(c.Conn(), lc::NewListReplicaRequest(PathDN(c), Controls(c)));
  if (!names) return frame::AnswerError(c, names.error());
  json::Writer w;
  w.BeginArray();
  for (const auto& name : *names) w.String(name);
  w.EndArray().Finish();
  frame::AnswerJson(c.response, 200, w.Take());
}

void SetReplicaFilter(frame::Caller& c) {
  std::string serverDN;
  std::vector<lc::ClassFilterRequest> classFilters;
  if (!Decoded(c, {{"ServerDN", &serverDN},
                   Field::List<lc::ClassFilterRequest>("ClassFilters", &classFilters, ClassFilterFields),
                   NoControls()})) {
    return;
  }
  Done(c, c.ldap.SetReplicaFilter(
              c.Conn(), lc::NewSetReplicaFilterRequest(PathDN(c), std::move(classFilters), Controls(c))));
}

void GetReplicaFilter(frame::Caller& c) {
  auto filter = c.ldap.GetReplicaFilter(c.Conn(), lc::NewGetReplicaFilterRequest(PathDN(c), Controls(c)));
  if (!filter) return frame::AnswerError(c, filter.error());
  frame::AnswerJson(c.response, 200, ReplicaFilterJson(*filter));
}

}  // namespace quellis::ldap_extensions
