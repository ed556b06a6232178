/*
 * Builds the requests for the engine's jobs and for migrations, sends them and turns the replies
 * into results. The New functions only fill a request, including the OID that selects the
 * operation, and the Handle functions encode it as a flat run of fields. Status, configuration
 * check and discovery wait for a reply and decode its integers, while the other operations are
 * queued and return at once. Optional fields that are not given are left out of the value, so the
 * order in which fields are added is the wire format.
 */
#include "ldapclient/engine/jobs.hpp"

#include <utility>
#include <vector>

#include "ldapclient/extended.hpp"

namespace quellis::ldapclient::engine {
namespace {

using ldapclient::NewExtendedRequest;
using ldapclient::TextField;

// Serves every operation whose value is just the two names; only the OID tells them apart. A name
// left out leaves no gap: "j" and "s" give 04 01 6A 04 01 73, while an empty job name gives 04 01
// 73 alone.
ber::Packet RequestOf(const JobRequest& r) {
  std::vector<ber::Packet> fields;
  AddTextUnlessEmpty(fields, r.JobDN);
  AddTextUnlessEmpty(fields, r.ServerDN);
  return NewExtendedRequest(r.OID, std::move(fields));
}

// Turns the result around: an empty optional means the request was queued, which the callers
// report as a success without a value.
std::expected<void, Error> Sent(std::optional<Error> err) {
  if (err) return std::unexpected(std::move(*err));
  return {};
}

}  // namespace

JobRequest NewJobsStatusRequest(std::string jobDN, std::string serverDN) {
  return JobRequest{.JobDN = std::move(jobDN), .ServerDN = std::move(serverDN), .OID = kJobStatusOID};
}

JobRequest NewStartJobRequest(std::string jobDN, std::string serverDN) {
  return JobRequest{.JobDN = std::move(jobDN), .ServerDN = std::move(serverDN), .OID = kStartJobOID};
}

JobRequest NewAbortJobRequest(std::string jobDN, std::string serverDN) {
  return JobRequest{.JobDN = std::move(jobDN), .ServerDN = std::move(serverDN), .OID = kAbortJobOID};
}

JobRequest NewNotifyUpdateJobRequest(std::string jobDN, std::string serverDN) {
  return JobRequest{.JobDN = std::move(jobDN), .ServerDN = std::move(serverDN), .OID = kNotifyUpdateJobOID};
}

ConfigJobRequest NewCheckJobConfigRequest(std::string jobDN, std::string serverDN, std::string countryCode,
                                          std::string languageCode, int64_t timeout) {
  return ConfigJobRequest{.JobDN = std::move(jobDN),
                          .ServerDN = std::move(serverDN),
                          .CountryCode = std::move(countryCode),
                          .LanguageCode = std::move(languageCode),
                          .Timeout = timeout,
                          .ReqTypeOID = kCheckJobConfigOID};
}

DiscoverJobsRequest NewDiscoverJobsRequest(std::string containerDN, int64_t filterFLag, int64_t timeout,
                                           std::string serverDN) {
  // The flag and the time-out are taken as they are: 0 is a real value and is sent, and only -1
  // means not given.
  return DiscoverJobsRequest{.ContainerDn = std::move(containerDN),
                             .FilterFlag = filterFLag,
                             .Timeout = timeout,
                             .ServerDN = std::move(serverDN),
                             .ReqTypeOID = kDiscoverJobsOID};
}

MigrateFromAppRequest NewMigrateFromAppRequest(std::string driverdn, std::string doc, std::string ServerDN,
                                               std::string reqoid) {
  // Designated initializers must follow the order of the struct, which differs from that of the
  // parameters. All four are strings, so a mix-up would compile without a word.
  return MigrateFromAppRequest{.DriverDN = std::move(driverdn),
                               .Doc = std::move(doc),
                               .ReqTypeOID = std::move(reqoid),
                               .ServerDN = std::move(ServerDN)};
}

std::expected<std::optional<JobStatusResponse>, Error> HandleJobStatus(Conn& conn,
                                                                       const JobRequest& request) {
  auto values = ExchangeForValues(conn, RequestOf(request));
  if (!values) return std::unexpected(std::move(values.error()));
  auto numbers = IntegerRun(*values, "HandleJobStatus");
  // Bytes that do not decode are an error and end here; a readable reply with the wrong count goes
  // on to the check below.
  if (!numbers) return std::unexpected(std::move(numbers.error()));
  if (numbers->size() != 3) return std::nullopt;
  return JobStatusResponse{
      .RunningState = (*numbers)[0], .ConfigState = (*numbers)[1], .ScheduledTime = (*numbers)[2]};
}

// The OID in the request decides whether this starts, aborts or announces a job. A status request
// passed here would be sent too, but its answer would be lost.
std::expected<void, Error> HandleJob(Conn& conn, const JobRequest& request) {
  return Sent(SendWithoutWaiting(conn, RequestOf(request)));
}

std::expected<std::optional<ChunkedresultResponse>, Error> HandleCheckJobConfigRequest(
    Conn& conn, const ConfigJobRequest& request) {
  std::vector<ber::Packet> fields;
  AddTextUnlessEmpty(fields, request.JobDN);
  AddTextUnlessEmpty(fields, request.ServerDN);
  // The engine takes a locale only as a pair.
  if (!request.CountryCode.empty() && !request.LanguageCode.empty()) {
    // "US" with "en" adds 04 02 55 53 04 02 65 6E; "US" alone adds nothing, so a lone code cannot
    // be read as the other one.
    fields.push_back(TextField(request.CountryCode));
    fields.push_back(TextField(request.LanguageCode));
  }
  AddIntegerUnlessUnset(fields, request.Timeout);
  // The first reply decides whether there is a second exchange: the integers 0 and 100 end it
  // without a result, while 3 and 100 fetch the report with handle 3 from the same server.
  return ReplyThenFetch(conn, NewExtendedRequest(request.ReqTypeOID, std::move(fields)), true,
                        request.ServerDN, "HandleCheckJobConfigRequest", FetchWhenBothGiven);
}

std::expected<DriverCacheResponse, Error> HandleDiscoverJobsRequest(Conn& conn,
                                                                    const DiscoverJobsRequest& request) {
  std::vector<ber::Packet> fields;
  AddTextUnlessEmpty(fields, request.ContainerDn);
  // The server name goes before the integers, although the struct holds it after them.
  AddTextUnlessEmpty(fields, request.ServerDN);
  AddIntegerUnlessUnset(fields, request.FilterFlag);
  AddIntegerUnlessUnset(fields, request.Timeout);
  auto values = ExchangeForValues(conn, NewExtendedRequest(request.ReqTypeOID, std::move(fields)));
  if (!values) return std::unexpected(std::move(values.error()));
  DriverCacheResponse result;
  for (const auto& v : *values) {
    auto numbers = getChunkedResultHandles(v);
    if (!numbers) return std::unexpected(ReplyValueDecodingError("HandleDiscoverJobsRequest"));
    // Each value is judged alone and replaces the result of the one before, so the last value
    // decides. After 4 and 70000, a further value with one integer sets everything back to 0.
    result = numbers->size() == 2
                 ? DriverCacheResponse{.DataHandle = (*numbers)[0], .DataTotalSize = (*numbers)[1]}
                 : DriverCacheResponse{};
  }
  return result;
}

// The query goes last, after the server name. The OID comes from the caller, as this operation has
// no constant of its own here.
std::expected<void, Error> HandleDriverMigrate(Conn& conn, const MigrateFromAppRequest& drivermigrate) {
  std::vector<ber::Packet> fields;
  AddTextUnlessEmpty(fields, drivermigrate.DriverDN);
  AddTextUnlessEmpty(fields, drivermigrate.ServerDN);
  AddTextUnlessEmpty(fields, drivermigrate.Doc);
  return Sent(SendWithoutWaiting(conn, NewExtendedRequest(drivermigrate.ReqTypeOID, std::move(fields))));
}

}  // namespace quellis::ldapclient::engine
