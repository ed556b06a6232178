#pragma once
// The engine's jobs: entries of class "Velkor-Job" below a driver or driver set, each described by a
// job definition document in "XmlData". One dispatcher serves every job route; the operations below
// are shared by the job resources.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "http/server.hpp"
#include "json/writer.hpp"
#include "ldapclient/error.hpp"
#include "models/rdn_patch.hpp"

namespace quellis::trell_extensions {

// The key of the job's mail-server password among its named passwords.
inline constexpr std::string_view kJobEmailPasswordKey = "velkor.engine.smtp";

struct JobsRequest {
  std::string jobDN;
  std::vector<std::string> serverDNList;  // left out when empty
};

struct JobsListRequest {
  std::vector<JobsRequest> jobsList;
  std::string countryCode;   // left out when empty
  std::string languageCode;  // left out when empty
};

struct RunningStates {
  std::string serverDN;  // as the request gave it
  int64_t runningState = 0;
};

struct GetJobStatusResponse {
  std::string jobDN;
  std::vector<RunningStates> runningStates;  // null when empty
  bool isEmailServerPasswordSet = false;
  int64_t configState = 0;
  std::string jobConfigXML;
  int64_t scheduledTime = 0;
};

struct JobsEditRequest {
  std::string jobDN;
  std::vector<models::RdnPatchRequest> modifications;
};

struct JobsConfigRequest {
  std::vector<std::string> jobDNList;
  std::optional<int64_t> configState;  // 1 enables, 0 disables; anything else (or none) changes nothing
};

void WriteJson(json::Writer& w, const JobsConfigRequest& r);
std::vector<frame::Field> Fields(JobsConfigRequest& r);
void WriteJson(json::Writer& w, const JobsRequest& r);
void WriteJson(json::Writer& w, const JobsListRequest& r);
void WriteJson(json::Writer& w, const GetJobStatusResponse& r);
std::vector<frame::Field> Fields(JobsRequest& r);
std::vector<frame::Field> Fields(JobsListRequest& r);

// The job's status as the listed servers (LDAP DNs) report it, in order: one running state per server
// that answered, and the configuration state and scheduled time of the last one. A server whose request
// is refused or fails is logged and left out; with no answer "jobDN" stays empty.
GetJobStatusResponse jobStatus(const std::string& jobDN, const std::vector<std::string>& serverDNs,
                               const auth::Session& session, EngineRights& rights);

// The engine's configuration check of the job on `server` (typed dotted name): the reply's text, or
// none when the engine gave neither a text nor an error. A failure is logged and returned.
std::expected<std::optional<std::string>, ldapclient::Error> readJobConfig(
    const std::string& jobDN, const std::string& server, const std::string& countryCode,
    const std::string& languageCode, int64_t timeout, const auth::Session& session, EngineRights& rights);

// What the configuration check's reply `reply` holds against starting the job: none for a clean check;
// else the text to report (the reply from its first "<", or the whole reply when it holds none) when
// it reports an error or does not read. A reply that does not read is no clean check: its fault is
// logged with the job's DN.
std::optional<std::string> ConfigCheckFinding(const std::string& jobDN, const std::string& reply,
                                              const auth::Session& session);

// Whether `serverDN` is one of the job's "Velkor-ServerList" values, ASCII letter case ignored; false
// also when the job cannot be read (logged).
bool jobHasServer(const std::string& jobDN, const std::string& serverDN, const auth::Session& session);

// The read-side rewrite of a stored job definition: dn-ref values filled from the job entry,
// "pwd-exists" of each password-ref set by whether every server of the job holds the password, and
// every "pwd-value" element taken out. A document that does not read fails with code 80; a failed
// dn-ref or server-list search with its error.
std::expected<std::string, ldapclient::Error> processJobXML(const std::string& jobDN,
                                                            const std::string& document,
                                                            const auth::Session& session,
                                                            EngineRights& rights);

// The write-side rewrites of a definition sent for storing. handlePasswordRefs sets the clear password
// of each password reference ("pwd-value", when not empty, under the trimmed "value" as key) on every
// server in order and takes the "pwd-value" elements out; the first failure ends it with that error.
// handleDNRefs gives the job entry each dn-ref's DN (its auxiliary class added first when missing),
// turns commas in the stored value into full stops and orders every definition's attributes by name.
// A document that does not read fails with code 80.
std::expected<std::string, ldapclient::Error> handlePasswordRefs(const std::string& jobDN,
                                                                 const std::string& document,
                                                                 const std::vector<std::string>& servers,
                                                                 const auth::Session& session,
                                                                 EngineRights& rights);
std::expected<std::string, ldapclient::Error> handleDNRefs(const std::string& jobDN,
                                                           const std::string& document,
                                                           const auth::Session& session);

// The definition with the "disabled" flag of the first "<job-definition" start tag switched by text
// replacement: state 1 enables, 0 disables, any other leaves it. Everything outside that tag stays
// byte for byte; a start tag that never closes fails with code 80 "Invalid Job XML".
std::expected<std::string, ldapclient::Error> updateJobConfigXml(const std::string& document, int64_t state);

// A discovery reply whose XML does not read: its place among the replies and the reader's fault.
struct UnreadableReply {
  size_t index = 0;
  std::string fault;
};

// The job templates of the servers' discovery replies (in server order), for a driver or a driver set:
// each offered "java" class once, each other template as often as offered, every text indented with
// tabs and starting with the UTF-8 declaration. A reply without XML offers none; the first reply whose
// XML does not read is the failure.
std::expected<std::vector<std::string>, UnreadableReply> DiscoveredJobTemplates(
    const std::vector<std::string>& replies, bool driver);

// Whether `text` is a job definition that may be created: root "job-aggregation" with
// job-definition/configuration-values/definitions.
bool validateJobXML(const std::string& text);

// The target's "ACL" values as stored.
std::expected<std::vector<std::string>, ldapclient::Error> readACL(const std::string& targetDN,
                                                                   const auth::Session& session);
// Gives `trusteeDN` (comma form) the rights of `privileges` for `attribute` on the target: the
// trustee's values for that attribute go, and one value with its last rights, changed where
// `privileges` names a right, and scope "entry" comes last, in one modify; other values stay as stored.
std::optional<ldapclient::Error> setACLValue(const std::string& targetDN, const std::string& trusteeDN,
                                             const nlohmann::json& privileges, const std::string& attribute,
                                             const auth::Session& session);

// The dispatcher of the job routes: POST ".../getJobStatus", ".../startJob", ".../abortJob",
// ".../notifyJobUpdate", ".../discoverJobs", ".../createJob", ".../grantRights" and ".../readJobs",
// PATCH ".../editJob", PUT ".../configJob"; anything else 400 with no body.
http::Handler JobsHandler();

}  // namespace quellis::trell_extensions
