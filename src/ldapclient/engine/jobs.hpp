#pragma once
// The engine's jobs (scheduled tasks stored in the directory) and migration from a driver's
// application: a job's status, starting, aborting and announcing a changed job, checking a job's
// configuration, discovering the jobs in a container, and migrating the objects a query selects.
//
// Starting, aborting or announcing a job and a migration are sent without waiting: the engine's
// answer never reaches the caller, and a status read right after a start may show the state before it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ldapclient/conn.hpp"
#include "ldapclient/engine/engine.hpp"
#include "ldapclient/error.hpp"

namespace quellis::ldapclient::engine {

inline constexpr const char* kNotifyUpdateJobOID = "2.16.840.1.113719.1.14.100.159";
inline constexpr const char* kStartJobOID = "2.16.840.1.113719.1.14.100.160";
inline constexpr const char* kAbortJobOID = "2.16.840.1.113719.1.14.100.161";
inline constexpr const char* kJobStatusOID = "2.16.840.1.113719.1.14.100.162";
inline constexpr const char* kCheckJobConfigOID = "2.16.840.1.113719.1.14.100.163";
inline constexpr const char* kDiscoverJobsOID = "2.16.840.1.113719.1.14.100.158";

struct JobRequest {
  std::string JobDN;     // left out when empty
  std::string ServerDN;  // left out when empty
  std::string OID;
};

struct JobStatusResponse {
  int64_t RunningState = 0;
  int64_t ConfigState = 0;
  int64_t ScheduledTime = 0;
};

struct ConfigJobRequest {
  std::string JobDN;        // left out when empty
  std::string ServerDN;     // left out when empty
  std::string CountryCode;  // sent with LanguageCode only when both are given
  std::string LanguageCode;
  int64_t Timeout = -1;  // left out when -1
  std::string ReqTypeOID;
};

struct DiscoverJobsRequest {
  std::string ContainerDn;  // the container searched for jobs; left out when empty
  int64_t FilterFlag = -1;  // left out when -1
  int64_t Timeout = -1;     // left out when -1
  std::string ServerDN;     // left out when empty
  std::string ReqTypeOID;
};

struct MigrateFromAppRequest {
  std::string DriverDN;  // left out when empty
  std::string Doc;       // the XML query document selecting the objects; left out when empty
  std::string ReqTypeOID;
  std::string ServerDN;  // left out when empty
};

JobRequest NewJobsStatusRequest(std::string jobDN, std::string serverDN);
JobRequest NewStartJobRequest(std::string jobDN, std::string serverDN);
JobRequest NewAbortJobRequest(std::string jobDN, std::string serverDN);
JobRequest NewNotifyUpdateJobRequest(std::string jobDN, std::string serverDN);
ConfigJobRequest NewCheckJobConfigRequest(std::string jobDN, std::string serverDN, std::string countryCode,
                                          std::string languageCode, int64_t timeout);
DiscoverJobsRequest NewDiscoverJobsRequest(std::string containerDN, int64_t filterFLag, int64_t timeout,
                                           std::string serverDN);
MigrateFromAppRequest NewMigrateFromAppRequest(std::string driverdn, std::string doc, std::string ServerDN,
                                               std::string reqoid);

// Request value: JobDN, ServerDN. The integers of the response values, read in order into one run,
// are the result when there are exactly three; any other count (no value too) is no result and no
// error.
std::expected<std::optional<JobStatusResponse>, Error> HandleJobStatus(Conn& conn, const JobRequest& request);

// Sent without waiting. Request value: JobDN, ServerDN. Success once the request is queued; the only
// failure is `Error` 200 "ldap: connection closed".
std::expected<void, Error> HandleJob(Conn& conn, const JobRequest& request);

// Request value: JobDN, ServerDN, CountryCode and LanguageCode (both or neither), Timeout (INTEGER).
// Reply then chunked fetch: exactly two integers, both not 0, are the handle and size of the engine's
// report on the job's configuration, fetched whole; any other reply gives no result and no error.
std::expected<std::optional<ChunkedresultResponse>, Error> HandleCheckJobConfigRequest(
    Conn& conn, const ConfigJobRequest& request);

// Request value: ContainerDn, ServerDN, FilterFlag, Timeout (INTEGERs). Exactly two integers in a
// response value are the handle and total size of the discovered jobs' document (`NewPositionToken`
// 0); any other count gives all 0 and no error. The caller fetches the document with
// ReadChunkedResult.
std::expected<DriverCacheResponse, Error> HandleDiscoverJobsRequest(Conn& conn,
                                                                    const DiscoverJobsRequest& request);

// Sent without waiting. Request value: DriverDN, ServerDN, Doc. Success once the request is queued; a
// migration the engine refuses is not seen. The only failure is `Error` 200 "ldap: connection closed".
std::expected<void, Error> HandleDriverMigrate(Conn& conn, const MigrateFromAppRequest& drivermigrate);

}  // namespace quellis::ldapclient::engine
