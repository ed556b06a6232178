/*
 * Runs one of three operations, start, abort or notify, for each job and server pair in a request
 * and reports the pairs as succeeded or failed. The last part of the request path picks the
 * operation. Start and abort check the server list, the Supervisor right and the job's status
 * before they send an engine request, while notify checks only the right. A refused pair becomes
 * an entry in the answer and the loop goes on, so a body that decodes is answered with 200
 * whatever its pairs gave.
 */
#include <algorithm>
#include <optional>

#include "handlers/frame/answer.hpp"
#include "handlers/trell_extensions/jobs.hpp"
#include "handlers/trell_extensions/jobs_workers.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/engine/jobs.hpp"
#include "utils/base64.hpp"

namespace quellis::trell_extensions {

namespace {

namespace engine = ldapclient::engine;

enum class Operation { Start, Abort, Notify };

// The outcome of one job and server pair: none when the request went out.
using PairResult = std::optional<utils::SchemaError>;

utils::SchemaError Refusal(std::string message) {
  return utils::SchemaError{ldapclient::LDAPResultOther, std::move(message), {}, {}};
}

utils::SchemaError FromError(const ldapclient::Error& error) { return utils::ParseErrorToJson(&error); }

// Two members are references into the decoded body, so a Pair must not outlive it or the loop step
// that built it. Checks on the server list and status use the name as given, while engine requests
// take typedServer.
struct Pair {
  const std::string& job;
  const std::string& server;  // as the request gave it
  std::string typedServer;
};

// A failed send is answered with LDAPResultOther and an empty message, so the engine's own error
// does not reach the caller here.
PairResult Send(const engine::JobRequest& request, const auth::Session& session) {
  if (auto sent = engine::HandleJob(*session.Conn, request); !sent) return Refusal("");
  return std::nullopt;
}

// Each step returns the first refusal, and the engine request goes out only at the end, so a
// refused start has sent no start request. The configuration check comes last because it needs
// both codes and a job that is enabled and not yet running.
PairResult Start(const Pair& pair, const JobsListRequest& body, const auth::Session& session,
                 EngineRights& rights) {
  if (!jobHasServer(pair.job, pair.server, session)) {
    return Refusal("Unable to start Job. Job not configured for this server");
  }
  if (auto allowed = rights.RequireSupervisor(pair.job); !allowed) return FromError(allowed.error());
  const GetJobStatusResponse status = jobStatus(pair.job, {pair.server}, session, rights);
  // Only one server was asked for, so the front state is the one examined. This test has to stay
  // ahead of the front() call below, which is undefined on an empty list.
  if (status.runningStates.empty()) return Refusal("Unable to start Job. Unable to find the Job status");
  if (status.configState == 0) return Refusal("Unable to start Job. Status Disabled");
  if (status.runningStates.front().runningState == 1)
    return Refusal("Unable to start Job. Status Already Running");
  if (body.countryCode.empty() || body.languageCode.empty()) {
    return Refusal("Country Code and Language Code should not be Empty");
  }
  auto check =
      readJobConfig(pair.job, pair.typedServer, body.countryCode, body.languageCode, 1, session, rights);
  // A check that failed or gave nothing cannot clear the start; neither can a reply that reports an
  // error or does not read, which is answered with its text.
  if (!check || !*check) return Refusal("");
  if (auto finding = ConfigCheckFinding(pair.job, **check, session)) {
    // This message is Base64 text, unlike the plain sentences of the other refusals, so a client
    // has to decode it.
    return Refusal(utils::Base64Encode(*finding));
  }
  return Send(engine::NewStartJobRequest(pair.job, pair.typedServer), session);
}

PairResult Abort(const Pair& pair, const auth::Session& session, EngineRights& rights) {
  if (!jobHasServer(pair.job, pair.server, session)) {
    return Refusal("Unable to abort Job. Job not configured for this server");
  }
  if (auto allowed = rights.RequireSupervisor(pair.job); !allowed) return FromError(allowed.error());
  const GetJobStatusResponse status = jobStatus(pair.job, {pair.server}, session, rights);
  if (status.runningStates.empty()) return Refusal("Unable to abort Job. Unable to find the Job status");
  if (status.configState == 0) return Refusal("Unable to abort Job. Status Disabled");
  if (status.runningStates.front().runningState == 0)
    return Refusal("Unable to abort Job. Status Already stopped");
  return Send(engine::NewAbortJobRequest(pair.job, pair.typedServer), session);
}

// Neither the server list nor the job status is looked at here, so a disabled or stopped job can
// be notified too. A failed send keeps the engine's error.
PairResult Notify(const Pair& pair, const auth::Session& session, EngineRights& rights) {
  if (auto allowed = rights.RequireSupervisor(pair.job); !allowed) return FromError(allowed.error());
  auto sent = engine::HandleJob(*session.Conn, engine::NewNotifyUpdateJobRequest(pair.job, pair.typedServer));
  if (!sent) return FromError(sent.error());
  return std::nullopt;
}

}  // namespace

void jobs::processJob(frame::Caller& caller) {
  JobsListRequest body;
  // Every pair's outcome depends on the whole list and both codes: a body read only in part is refused.
  if (!frame::DecodeBody(caller.request, Fields(body))) return frame::AnswerEmpty(caller.response, 400);
  const auto& session = caller.session;
  logger::LogEventInfo("Get Job status request",
                       SessionFields(session, {{"setScriptTrace", RecordField(body)}}));

  const std::string_view path = caller.request.Path();
  // Notify is the fallback: a path with neither of the two endings lands there, so a new route to
  // this handler needs its own case.
  const Operation operation = path.ends_with("/startJob")   ? Operation::Start
                              : path.ends_with("/abortJob") ? Operation::Abort
                                                            : Operation::Notify;
  EngineRights rights(caller.ldap, session);
  ResponseStatusJson answer;
  size_t handled = 0;
  for (const auto& job : body.jobsList) {
    for (const auto& server : job.serverDNList) {
      // Counts pairs, not jobs: a job with an empty server list adds nothing, and a request
      // without pairs ends with success false.
      ++handled;
      const Pair pair{job.jobDN, server, TarnToTarnSkarn(session.TreeName, server)};
      PairResult failure = operation == Operation::Start   ? Start(pair, body, session, rights)
                           : operation == Operation::Abort ? Abort(pair, session, rights)
                                                           : Notify(pair, session, rights);
      std::string key = job.jobDN + "#" + server;
      // A pair listed twice is processed twice. Its key, such as "cn=J#cn=S", enters the succeeded
      // list once, but each failure is kept, so a pair can appear in both lists when its two runs
      // differ.
      if (failure) {
        answer.failed.push_back({std::move(key), std::move(*failure)});
      } else if (std::find(answer.succeeded.begin(), answer.succeeded.end(), key) == answer.succeeded.end()) {
        answer.succeeded.push_back(std::move(key));
      }
    }
  }
  answer.success = handled > 0 && answer.failed.empty();
  frame::AnswerJson(caller.response, 200, AnswerText(answer));
}

}  // namespace quellis::trell_extensions
