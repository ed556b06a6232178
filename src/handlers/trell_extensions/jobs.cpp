/*
 * Routes the job requests, answers the job status resource and holds the record and engine
 * operations behind it. For each job in a status request, the servers are asked for their running
 * state, the first of them is asked to check the configuration, and the job's named passwords are
 * read server by server until one lacks the mail password. One EngineRights object, made per
 * request, passes through all of these steps, and each engine request built here is sent only
 * after it grants supervisor rights. A failure in one of these steps is logged and leaves its part
 * of the record unfilled, so the answer is still 200.
 */
#include "handlers/trell_extensions/jobs.hpp"

#include <algorithm>

#include "handlers/frame/answer.hpp"
#include "handlers/trell_extensions/jobs_workers.hpp"
#include "handlers/trell_extensions/named_passwords.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldap/request_json.hpp"
#include "ldapclient/engine/jobs.hpp"
#include "text/text.hpp"
#include "utils/base64.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::trell_extensions {

namespace engine = ldapclient::engine;

namespace {

// The writer appends straight to raw.text, so the log entry carries the request as nested JSON and
// not as a quoted string.
logger::RawJson JobRequestField(const engine::JobRequest& r) {
  logger::RawJson raw;
  json::Writer w(raw.text);
  w.BeginObject().StringField("JobDN", r.JobDN).StringField("ServerDN", r.ServerDN).StringField("OID", r.OID);
  w.EndObject();
  return raw;
}

logger::RawJson CheckRequestField(const engine::ConfigJobRequest& r) {
  logger::RawJson raw;
  json::Writer w(raw.text);
  w.BeginObject()
      .StringField("JobDN", r.JobDN)
      .StringField("ServerDN", r.ServerDN)
      .StringField("CountryCode", r.CountryCode)
      .StringField("LanguageCode", r.LanguageCode)
      .IntField("Timeout", r.Timeout)
      .StringField("ReqTypeOID", r.ReqTypeOID)
      .EndObject();
  return raw;
}

}  // namespace

// --- Records ---------------------------------------------------------------------------------------

void WriteJson(json::Writer& w, const JobsRequest& r) {
  w.BeginObject().StringField("jobDN", r.jobDN);
  if (!r.serverDNList.empty()) {
    w.Key("serverDNList").BeginArray();
    for (const auto& s : r.serverDNList) w.String(s);
    w.EndArray();
  }
  w.EndObject();
}

// The two kinds of absence differ: an empty job list is written as null, while empty codes are
// left out. A request with nothing in it becomes {"jobsList":null}.
void WriteJson(json::Writer& w, const JobsListRequest& r) {
  w.BeginObject().Key("jobsList");
  if (r.jobsList.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& j : r.jobsList) WriteJson(w, j);
    w.EndArray();
  }
  if (!r.countryCode.empty()) w.StringField("countryCode", r.countryCode);
  if (!r.languageCode.empty()) w.StringField("languageCode", r.languageCode);
  w.EndObject();
}

// Every member is written, whatever its value. A job for which no server answered still gives an
// empty jobDN, null for runningStates and 0 for configState and scheduledTime.
void WriteJson(json::Writer& w, const GetJobStatusResponse& r) {
  w.BeginObject().StringField("jobDN", r.jobDN).Key("runningStates");
  if (r.runningStates.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : r.runningStates) {
      w.BeginObject()
          .StringField("serverDN", s.serverDN)
          .IntField("runningState", s.runningState)
          .EndObject();
    }
    w.EndArray();
  }
  w.BoolField("isEmailServerPasswordSet", r.isEmailServerPasswordSet)
      .IntField("configState", r.configState)
      .StringField("jobConfigXML", r.jobConfigXML)
      .IntField("scheduledTime", r.scheduledTime)
      .EndObject();
}

void WriteJson(json::Writer& w, const JobsConfigRequest& r) {
  w.BeginObject().Key("jobDNList");
  if (r.jobDNList.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& j : r.jobDNList) w.String(j);
    w.EndArray();
  }
  w.Key("configState");
  // An absent state must stay distinct from 0, because 0 disables the job and none changes
  // nothing.
  if (r.configState) {
    w.Int(*r.configState);
  } else {
    w.Null();
  }
  w.EndObject();
}

// The fields point into `r`, so the record must outlive the decoding and must not be moved before
// it ends. The same holds for the other Fields overloads.
std::vector<frame::Field> Fields(JobsConfigRequest& r) {
  return {{"jobDNList", &r.jobDNList}, {"configState", &r.configState}};
}

std::vector<frame::Field> Fields(JobsRequest& r) {
  return {{"jobDN", &r.jobDN}, {"serverDNList", &r.serverDNList}};
}

std::vector<frame::Field> Fields(JobsListRequest& r) {
  // The list field needs the lambda because the elements do not exist yet; it supplies the fields
  // of each JobsRequest as that element is decoded.
  return {frame::Field::List<JobsRequest>("jobsList", &r.jobsList, [](JobsRequest& j) { return Fields(j); }),
          {"countryCode", &r.countryCode},
          {"languageCode", &r.languageCode}};
}

// --- Shared operations -----------------------------------------------------------------------------

GetJobStatusResponse jobStatus(const std::string& jobDN, const std::vector<std::string>& serverDNs,
                               const auth::Session& session, EngineRights& rights) {
  GetJobStatusResponse status;
  for (const auto& server : serverDNs) {
    // The engine gets the server as a typed dotted name with the tree, while the answer below
    // keeps the DN as the request gave it.
    const auto request = engine::NewJobsStatusRequest(jobDN, TarnToTarnSkarn(session.TreeName, server));
    // A refusal is turned into the same error type as a failed engine call, so both take the one
    // logging path below and the engine is not contacted without the right.
    auto allowed = rights.RequireSupervisor(jobDN);
    auto reply = allowed ? engine::HandleJobStatus(*session.Conn, request)
                         : std::unexpected(std::move(allowed.error()));
    if (!reply) {
      logger::LogEventError(std::string(jobs::kJobStateError) + reply.error().Text(),
                            jobs::SessionFields(session, {{"request ", JobRequestField(request)}}));
      continue;
    }
    // A successful call without a status is skipped without a log entry; it is not a failure.
    if (!*reply) continue;
    // Running states accumulate, but the other fields are overwritten by each server that answers.
    // With servers A, B and C where B fails, the result has states for A and C, and the
    // configState and scheduledTime of C.
    status.runningStates.push_back({server, (*reply)->RunningState});
    status.jobDN = jobDN;
    status.configState = (*reply)->ConfigState;
    status.scheduledTime = (*reply)->ScheduledTime;
  }
  return status;
}

std::expected<std::optional<std::string>, ldapclient::Error> readJobConfig(
    const std::string& jobDN, const std::string& server, const std::string& countryCode,
    const std::string& languageCode, int64_t timeout, const auth::Session& session, EngineRights& rights) {
  // Unlike jobStatus, this passes `server` on unchanged, so the caller must have converted an LDAP
  // DN beforehand.
  const auto request = engine::NewCheckJobConfigRequest(jobDN, server, countryCode, languageCode, timeout);
  auto allowed = rights.RequireSupervisor(jobDN);
  auto reply = allowed ? engine::HandleCheckJobConfigRequest(*session.Conn, request)
                       : std::unexpected(std::move(allowed.error()));
  if (!reply) {
    logger::LogEventError(std::string(jobs::kJobStateError) + reply.error().Text(),
                          jobs::SessionFields(session, {{"request ", CheckRequestField(request)}}));
    return std::unexpected(std::move(reply.error()));
  }
  // Callers have to tell three outcomes apart: an error, success with no text, and success with a
  // text that may itself report a configuration error.
  if (!*reply) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*reply)->ResponseString));
}

std::optional<std::string> ConfigCheckFinding(const std::string& jobDN, const std::string& reply,
                                              const auth::Session& session) {
  // Text before the first "<" would keep the XML from being read, so "note: <a/>" is cut to
  // "<a/>". The offset logged below therefore counts from that "<" and not from the start of the
  // reply.
  const size_t start = reply.find('<');
  std::string xml = start == std::string::npos ? reply : reply.substr(start);
  const auto verdict = xmldoc::hasConfigError(xml);
  if (!verdict) {
    logger::LogEventError("The job's configuration check reply does not read: " + verdict.error().message +
                              " at offset " + std::to_string(verdict.error().offset),
                          jobs::SessionFields(session, {{"jobDN", jobDN}}));
  }
  // Only a reply that was read and reports no error passes. An unreadable one falls through and is
  // returned like a reported error.
  if (verdict && !*verdict) return std::nullopt;
  return xml;
}

bool jobHasServer(const std::string& jobDN, const std::string& serverDN, const auth::Session& session) {
  // Only one attribute is requested, which is why the loop below can compare every returned value
  // without looking at attribute names. The filter makes an entry that is not a job come back as
  // no entry, hence false.
  auto request = ldapclient::NewSearchRequest(
      jobDN, ldapclient::ScopeBaseObject, ldapclient::NeverDerefAliases, ldapclient::SearchBound::BaseRead(),
      0, false, std::string(jobs::kJobFilter), {"Velkor-ServerList"}, frame::SessionControls(session));
  auto [result, err] = session.Conn->Search(request);
  if (err) {
    logger::LogEventError(
        "Error while searching for the list of servers configured for job: " + err->Text(),
        jobs::SessionFields(session, {{"request ", logger::RawJson{ldap::SearchRequestJson(request)}}}));
    return false;
  }
  if (result.Entries.empty()) return false;
  // Only letter case is evened out. A DN written with other spacing or escaping than the stored
  // value does not match.
  const std::string wanted = text::AsciiLower(serverDN);
  for (const auto& attribute : result.Entries.front().Attributes) {
    for (const auto& value : attribute.Values) {
      if (text::AsciiLower(value) == wanted) return true;
    }
  }
  return false;
}

// --- The status resource ---------------------------------------------------------------------------

void jobs::getJobStatus(frame::Caller& caller) {
  JobsListRequest body;
  // What a broken body held before its fault is used, as far as it goes.
  frame::DecodeBodyPartial(caller.request, Fields(body));
  const auto& session = caller.session;
  logger::LogEventInfo("Get Job status request", SessionFields(session, {{"Job status", RecordField(body)}}));
  EngineRights rights(caller.ldap, session);
  // Logs the client's whole request. For a failed configuration check this comes on top of the
  // entry readJobConfig has already written with the engine request.
  auto logFailure = [&](const ldapclient::Error& error) {
    logger::LogEventError(std::string(kJobStateError) + error.Text(),
                          SessionFields(session, {{"request ", RecordField(body)}}));
  };

  std::string out;
  json::Writer w(out);
  // Without jobs the whole answer is null and not an empty array. A body that broke before its
  // first job ends here too, also with 200.
  if (body.jobsList.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& job : body.jobsList) {
      GetJobStatusResponse status = jobStatus(job.jobDN, job.serverDNList, session, rights);
      // Guards the front() below. The check runs on the first server only, however many the job
      // lists.
      if (!job.serverDNList.empty()) {
        auto check = readJobConfig(job.jobDN, TarnToTarnSkarn(session.TreeName, job.serverDNList.front()),
                                   body.countryCode, body.languageCode, 1, session, rights);
        if (!check) {
          logFailure(check.error());
        } else if (*check) {
          // A reply that reports an error or does not read (one without XML included) is shown with
          // its text; only a check that gave nothing leaves the answer as it is.
          if (auto finding = ConfigCheckFinding(job.jobDN, **check, session)) {
            // A finding overrides the configState the servers reported. Without one that value
            // stays and jobConfigXML remains empty.
            status.configState = 2;
            status.jobConfigXML = utils::Base64Encode(*finding);
          }
        }
      }
      // Assumes success and stops at the first server where the key is missing or the passwords
      // cannot be read. If the first of two servers lacks it, the second is not asked.
      bool everyServer = true;
      for (const auto& server : job.serverDNList) {
        auto passwords = ReadNamedPasswords(server, job.jobDN, session, &rights);
        if (!passwords) logFailure(passwords.error());
        const bool found = passwords && std::any_of(passwords->begin(), passwords->end(), [](const auto& p) {
                             return p.key == kJobEmailPasswordKey;
                           });
        if (!found) {
          everyServer = false;
          break;
        }
      }
      // The loop leaves everyServer true for an empty list, so the second condition is needed to
      // report false for a job without servers.
      status.isEmailServerPasswordSet = everyServer && !job.serverDNList.empty();
      WriteJson(w, status);
    }
    w.EndArray();
  }
  w.Finish();
  frame::AnswerJson(caller.response, 200, std::move(out));
}

// --- The dispatcher --------------------------------------------------------------------------------

http::Handler JobsHandler() {
  // Three routes share this one handler, and the table passes it nothing to tell them apart, so
  // the action has to come from the request itself.
  const auto processJob = frame::WithSession(jobs::kJobRoute, jobs::processJob);
  return frame::Dispatch({{"POST", "/getJobStatus", frame::WithSession(jobs::kJobRoute, jobs::getJobStatus)},
                          {"POST", "/startJob", processJob},
                          {"POST", "/abortJob", processJob},
                          {"POST", "/notifyJobUpdate", processJob},
                          {"POST", "/discoverJobs", frame::WithSession(jobs::kJobRoute, jobs::discoverJobs)},
                          {"POST", "/createJob", frame::WithSession(jobs::kJobRoute, jobs::createJob)},
                          {"POST", "/grantRights", frame::WithSession(jobs::kRightsRoute, jobs::grantRights)},
                          {"POST", "/readJobs", frame::WithSession(jobs::kJobRoute, jobs::readJobs)},
                          {"PATCH", "/editJob", frame::WithSession(jobs::kJobRoute, jobs::editJob)},
                          {"PUT", "/configJob", frame::WithSession(jobs::kJobRoute, jobs::configJob)}},
                         400);
}

}  // namespace quellis::trell_extensions
