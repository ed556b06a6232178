/*
 * Answers GET, PUT and DELETE for the driver set of the server named in the request path. Each
 * handler requires the Supervisor right on that server before it asks the engine for the current
 * association; the two that write then keep the association and the set's server list in step. PUT
 * also finds the partition of the wanted set and gets the server a writable replica before it
 * moves the association. Nothing is kept between requests: the session carries the connection, the
 * tree name and what the controls are built from. Engine requests name the server in typed dotted
 * form, replica and modify requests in comma form.
 */
#include "handlers/trell_extensions/association.hpp"

#include <algorithm>
#include <cctype>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldap/request_json.hpp"
#include "ldapclient/engine/driver_state.hpp"
#include "ldapclient/partitions.hpp"
#include "ldapclient/update.hpp"
#include "utils/dn.hpp"

namespace quellis::trell_extensions {

namespace {

namespace engine = ldapclient::engine;

// Stands for the top partition when names are compared; the replica-information request gets an
// empty DN in its place.
constexpr std::string_view kRoot = "[Root]";
// Both numbers are 1 but are passed in a different order by addReplica and changeReplicaType, so
// keep the two names apart.
constexpr int64_t kReadWrite = 1;
constexpr int64_t kReplicaFlags = 1;
// The values of this attribute are server DNs in comma form, not the typed form that the engine
// gets.
const std::string kServerList = "Velkor-ServerList";

// The controls of the replica requests: none at all after a simple bind.
std::optional<ldapclient::ControlList> ReplicaControls(const auth::Session& session) {
  auto controls = frame::SessionControls(session);
  if (controls.empty()) return std::nullopt;
  return controls;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  // std::toupper is undefined for negative values, which bytes above 127 become where char is
  // signed; hence the cast.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces only, not tabs or line breaks. The result points into the caller's text and must
// not outlive it.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Folds letter case and nothing else: "O=System" equals "o=system", but a space after a comma
// still makes two DNs differ.
bool EqualFold(std::string_view a, std::string_view b) { return Upper(a) == Upper(b); }

// The RDNs of a DN: pieces between commas that no backslash escapes, empty pieces not counted.
int RdnCount(std::string_view dn) {
  int count = 0;
  bool inPiece = false;
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      // Skips the escaped character, so that a comma there does not end the piece.
      ++i;
      inPiece = true;
    } else if (dn[i] == ',') {
      count += inPiece;
      inPiece = false;
    } else {
      inPiece = true;
    }
  }
  return count + inPiece;
}

nlohmann::json RequestJson(const engine::DriverSetAssociationRequest& r) {
  return {{"DriverSetDN", r.DriverSetDN}, {"ServerDN", r.ServerDN}, {"ReqTypeOID", r.ReqTypeOID}};
}

// Sends one engine request for any of the three operations. With a null `logMessage` nothing is
// logged, which the lookups made ahead of a change use so that only the deciding requests appear
// in the log.
std::expected<engine::DriverSetAssociationResponse, ldapclient::Error> Ask(
    const frame::Caller& caller, const engine::DriverSetAssociationRequest& request, const char* logMessage) {
  if (logMessage) {
    logger::LogEventInfo(
        logMessage,
        driver::SessionFields(caller.session, {{"DriverSetAssociationRequest", RequestJson(request)}}));
  }
  return engine::HandleDriverSetAssociation(caller.Conn(), request);
}

// The server's current driver set: "" when it has none (result code 16).
std::expected<std::string, ldapclient::Error> CurrentSet(const frame::Caller& caller,
                                                         const std::string& typed, const char* logMessage) {
  auto reply = Ask(caller, engine::NewGetDriverSetAssociationRequest(typed), logMessage);
  if (reply) return std::move(reply->DriverSetDN);
  // Having no association is an ordinary state here, so this one code becomes an empty DN and
  // callers test for empty; other errors are passed on.
  if (ldapclient::IsErrorWithCode(&reply.error(), ldapclient::LDAPResultNoSuchAttribute)) return "";
  return std::unexpected(std::move(reply.error()));
}

// The PUT body. It has the same name as the engine's request type, which is why that one is
// written with `engine::` throughout.
struct DriverSetAssociationRequest {
  std::string driverSetDN;
  bool replicaPrompt = false;
};

// The PUT answer once the replica lookup is done. Its replica fields tell what the lookup found,
// not what the server holds after an add or a type change.
struct DriverSetAssociationResponse {
  bool success = false;
  bool isReplicaPresent = false;
  bool isReplicaTypeValid = false;
  std::string replicaType;
};

std::string AnswerText(const DriverSetAssociationResponse& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("success").Bool(r.success);
  w.Key("isReplicaPresent").Bool(r.isReplicaPresent);
  w.Key("isReplicaTypeValid").Bool(r.isReplicaTypeValid);
  w.Key("replicaType").String(r.replicaType);
  w.EndObject();
  w.Finish();
  return out;
}

bool IsWritable(std::string_view type) { return type == "MASTER" || type == "READ-WRITE"; }

void GetDriverSet(frame::Caller& caller) {
  const std::string server = driver::PathDN(caller);
  // The check comes before the engine is asked, so a session without the right learns nothing
  // about the association.
  EngineRights rights(caller.ldap, caller.session);
  if (auto ok = rights.RequireSupervisor(server); !ok) return frame::AnswerError(caller, ok.error());
  auto current = CurrentSet(caller, TarnToTarnSkarn(caller.session.TreeName, server),
                            "get driver set association request");
  if (!current) return frame::AnswerError(caller, current.error());
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("driverSetDN").String(*current).EndObject();
  w.Finish();
  frame::AnswerJson(caller.response, 200, std::move(out));
}

// Takes the server off the set's list first and clears the engine's association last. A failed
// list change therefore returns with the association still in place, and the next DELETE still
// finds the set through CurrentSet.
void ClearDriverSet(frame::Caller& caller) {
  const std::string server = driver::PathDN(caller);
  const std::string typed = TarnToTarnSkarn(caller.session.TreeName, server);
  EngineRights rights(caller.ldap, caller.session);
  if (auto ok = rights.RequireSupervisor(server); !ok) return frame::AnswerError(caller, ok.error());
  auto current = CurrentSet(caller, typed, nullptr);
  if (!current) return frame::AnswerError(caller, current.error());
  // Without a set there is no list to edit, so the answer is status 200 with code 80 in the body
  // and no change is sent.
  if (current->empty()) {
    return frame::AnswerJson(caller.response, 200,
                             driver::CodeAnswer(80, "Server is not associated to any Driver Set"));
  }
  if (auto err = RemoveServerFromServerList(caller.session, *current, server)) {
    return frame::AnswerError(caller, *err);
  }
  auto cleared =
      Ask(caller, engine::NewClearDriverSetAssociationRequest(typed), "clear driver set association request");
  if (!cleared) return frame::AnswerError(caller, cleared.error());
  frame::AnswerJson(caller.response, 200,
                    driver::CodeAnswer(0, "Server is successfully disassociated from Driver Set"));
}

// Decodes the body, checks the rights on both the server and the set, gets a writable replica, and
// then moves the association: clear the old one, leave the old list, set the new one, join the new
// list. Each failure returns at once, and the steps already done stay done.
void SetDriverSet(frame::Caller& caller) {
  const std::string server = driver::PathDN(caller);
  const std::string typed = TarnToTarnSkarn(caller.session.TreeName, server);
  DriverSetAssociationRequest body;
  auto decoded = frame::DecodeBody(
      caller.request, {{"driverSetDN", &body.driverSetDN}, {"replicaPrompt", &body.replicaPrompt}},
      frame::Keys::Strict);
  if (!decoded) {
    // The record holds whatever had been decoded before the error; the client itself gets a 400
    // with no body.
    nlohmann::json record = {{"driverSetDN", body.driverSetDN}};
    if (body.replicaPrompt) record["replicaPrompt"] = true;
    logger::LogEventError("Decode error:" + decoded.error().message,
                          driver::SessionFields(caller.session, {{"Decode Request", record}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  const std::string& wanted = body.driverSetDN;
  EngineRights rights(caller.ldap, caller.session);
  if (auto ok = rights.RequireSupervisor(server); !ok) return frame::AnswerError(caller, ok.error());

  auto current = CurrentSet(caller, typed, nullptr);
  if (!current) return frame::AnswerError(caller, current.error());
  // Both DNs are brought to one dotted form and compared without letter case, so "cn=set,o=org"
  // and "ou=Set,o=org" count as the same set. An empty `driverSetDN` for a server without a set
  // also ends here.
  if (EqualFold(utils::CommaToDotRdn(*current), utils::CommaToDotRdn(wanted))) {
    return frame::AnswerJson(caller.response, 200,
                             driver::CodeAnswer(80, "Driver Set already associated with selected server"));
  }

  // The engine sets the association of the requested set with the service account's rights, before
  // the set's own modify that acts for the user: the set is checked too, before anything changes.
  if (auto ok = rights.RequireSupervisor(wanted); !ok) return frame::AnswerError(caller, ok.error());

  ValidateReplicaResponse found = validateReplica(wanted, server, caller.session);
  if (found.Err) return frame::AnswerError(caller, *found.Err);
  // With `replicaPrompt` the client wants to be told before a replica is added or changed. A
  // missing or unsuitable replica, such as READ-ONLY, is reported with success false, and the
  // request ends before its first change.
  if (body.replicaPrompt && (!found.ReplicaExists || !IsWritable(found.ReplicaType))) {
    return frame::AnswerJson(caller.response, 200,
                             AnswerText({false, found.ReplicaExists, false, found.ReplicaType}));
  }
  auto err = setReplica(wanted, server, found, caller.session);
  // A set below a partition that the server does not hold yet: the engine answers 16 until a
  // replica of the partition above suffices. The walk up has as many steps as the DN has RDNs, so
  // no more retries than that can change anything.
  for (int retries = 0, bound = RdnCount(wanted);
       err && ldapclient::IsErrorWithCode(err, ldapclient::LDAPResultNoSuchAttribute) && retries < bound;
       ++retries) {
    // Overwrites `found`, so after a retry the final answer reports this lookup and not the first
    // one.
    found = validateReplica(GetParentDN(wanted), server, caller.session);
    if (found.Err) return frame::AnswerError(caller, *found.Err);
    err = setReplica(wanted, server, found, caller.session);
  }
  if (err) return frame::AnswerError(caller, *err);

  // Only a server that already had a set goes through this. Here the engine is cleared before the
  // list is edited, the reverse of ClearDriverSet.
  if (!current->empty()) {
    auto cleared = Ask(caller, engine::NewClearDriverSetAssociationRequest(typed),
                       "clear driverset association request");
    if (!cleared) return frame::AnswerError(caller, cleared.error());
    if (auto removed = RemoveServerFromServerList(caller.session, *current, server)) {
      return frame::AnswerError(caller, *removed);
    }
  }
  // The new list is edited only after the engine has accepted the association, so a refused set
  // does not gain the server.
  auto set = Ask(caller, engine::NewSetDriverSetAssociationRequest(wanted, typed),
                 "set driverset association request");
  if (!set) return frame::AnswerError(caller, set.error());
  if (auto added = AddServerToServerList(caller.session, wanted, server)) {
    return frame::AnswerError(caller, *added);
  }
  // `found` still describes the replica as it was looked up. After an add the answer is therefore
  // success true with isReplicaPresent false and an empty type.
  frame::AnswerJson(
      caller.response, 200,
      AnswerText({true, found.ReplicaExists,
                  EqualFold(found.ReplicaType, "READ-WRITE") || EqualFold(found.ReplicaType, "MASTER"),
                  found.ReplicaType}));
}

}  // namespace

std::string getNearestPartition(std::string_view dn, const auth::Session& session) {
  // Starts with `dn` itself, so a DN that is a partition root comes back unchanged. The loop has
  // no condition of its own: it ends by a return, at the latest when the DN has become empty.
  for (std::string current(dn);; current = GetParentDN(current)) {
    if (current.empty()) return std::string(kRoot);
    auto result = LDAPSearchGeneric(current, ldapclient::ScopeBaseObject, "(objectClass=*)",
                                    {"objectClass", "partitionCreationTime"}, session);
    if (!result) return "";
    // The pointers reach into `result` and are valid for this step of the walk only.
    const std::vector<std::string>* classes = nullptr;
    const std::vector<std::string>* created = nullptr;
    if (!result->Entries.empty()) {
      for (const auto& a : result->Entries.back().Attributes) {
        if (a.Name == "objectClass") classes = &a.Values;
        if (a.Name == "partitionCreationTime") created = &a.Values;
      }
    }
    const bool partition =
        classes && std::find(classes->begin(), classes->end(), "Partition") != classes->end();
    // Both signs are needed: the class "Partition", matched exactly, and a creation time that is
    // not empty. An entry with the time but without the class is passed over.
    if (partition && created && !created->empty() && !created->front().empty()) return current;
  }
}

ValidateReplicaResponse validateReplica(std::string_view dn, const std::string& serverDN,
                                        const auth::Session& session) {
  std::string partition = getNearestPartition(dn, session);
  // An empty name, which a failed read on the walk gives, is looked up as the root partition.
  if (partition.empty()) partition = kRoot;
  auto& ops = frame::Operations();
  auto names =
      ops.ListReplicas(*session.Conn, ldapclient::NewListReplicaRequest(serverDN, ReplicaControls(session)));
  if (!names) return {false, "", std::move(names.error())};
  for (const auto& name : *names) {
    // The server's list may spell the partition differently: "O=System" in the list matches
    // "o=system" from the walk. The first match decides the result.
    if (!EqualFold(Trim(name), partition)) continue;
    auto info = ops.GetReplicaInfo(
        *session.Conn, ldapclient::NewGetReplicaInfoRequest(partition == kRoot ? "" : partition, serverDN,
                                                            ReplicaControls(session)));
    if (!info) return {false, "", std::move(info.error())};
    return {true, std::move(info->ReplicaType), std::nullopt};
  }
  // No listed partition matched: no replica, an empty type and no error, which leads setReplica to
  // add one.
  return {};
}

// Decides from `found` alone and reads nothing again, so the caller must pass a fresh lookup whose
// `Err` is empty.
std::optional<ldapclient::Error> setReplica(const std::string& dn, const std::string& serverDN,
                                            const ValidateReplicaResponse& found,
                                            const auth::Session& session) {
  const std::string type = Upper(found.ReplicaType);
  if (found.ReplicaExists && (type == "MASTER" || type == "READ-WRITE")) return std::nullopt;
  if (found.ReplicaExists && (type == "READ-ONLY" || type == "SPARSE-READ" || type == "SPARSE-WRITE")) {
    return changeReplicaType(dn, serverDN, session);
  }
  // Reached without a replica and also with one of another type, such as SUBREF, which is present
  // but gets an add and not a type change.
  return addReplica(dn, serverDN, session);
}

std::optional<ldapclient::Error> addReplica(const std::string& dn, const std::string& serverDN,
                                            const auth::Session& session) {
  auto done = frame::Operations().AddReplica(
      *session.Conn,
      ldapclient::NewAddReplicaRequest(dn, serverDN, kReadWrite, kReplicaFlags, ReplicaControls(session)));
  if (!done) return std::move(done.error());
  return std::nullopt;
}

std::optional<ldapclient::Error> changeReplicaType(const std::string& dn, const std::string& serverDN,
                                                   const auth::Session& session) {
  auto done = frame::Operations().ChangeReplica(
      *session.Conn,
      ldapclient::NewChangeReplicaRequest(dn, kReplicaFlags, kReadWrite, serverDN, ReplicaControls(session)));
  if (!done) return std::move(done.error());
  return std::nullopt;
}

// Logs the request before it is sent, whereas RemoveServerFromServerList logs only a failed one.
std::optional<ldapclient::Error> AddServerToServerList(const auth::Session& session,
                                                       const std::string& driverSetDN,
                                                       const std::string& serverDN) {
  auto request = ldapclient::NewModifyRequest(driverSetDN, frame::SessionControls(session));
  request.Add(kServerList, {serverDN});
  logger::LogEventInfo(
      "ldap modify request",
      driver::SessionFields(session, {{"request", logger::RawJson{ldap::ModifyRequestJson(request)}}}));
  auto done = session.Conn->Modify(request);
  if (!done) return std::move(done.error());
  return std::nullopt;
}

std::optional<ldapclient::Error> RemoveServerFromServerList(const auth::Session& session,
                                                            const std::string& driverSetDN,
                                                            const std::string& serverDN) {
  auto request = ldapclient::NewModifyRequest(driverSetDN, frame::SessionControls(session));
  // Names the one value to delete, so other servers on the list stay; a delete without a value
  // would drop the whole attribute.
  request.Delete(kServerList, {serverDN});
  auto done = session.Conn->Modify(request);
  if (done) return std::nullopt;
  logger::LogEventError(
      "Error performing LDAP Modify :" + done.error().Text(),
      driver::SessionFields(session, {{"Request", logger::RawJson{ldap::ModifyRequestJson(request)}}}));
  // The error is moved out last because the log entry above still reads its text.
  return std::move(done.error());
}

// All three methods share one path ending and go through WithSession, which hands each handler its
// session in `caller`.
http::Handler DriverSetAssociationHandler() {
  return frame::Dispatch(
      {{"GET", "/driverSetAssociation", frame::WithSession(driver::kEngineRoute, GetDriverSet)},
       {"DELETE", "/driverSetAssociation", frame::WithSession(driver::kEngineRoute, ClearDriverSet)},
       {"PUT", "/driverSetAssociation", frame::WithSession(driver::kEngineRoute, SetDriverSet)}},
      400);
}

}  // namespace quellis::trell_extensions
