#pragma once
// The job resources' workers and the helpers they share (not part of the module's public header).
#include <string>

#include "auth/session.hpp"
#include "handlers/frame/frame.hpp"
#include "json/writer.hpp"
#include "logger/logger.hpp"

namespace quellis::trell_extensions::jobs {

// The job routes answer the session's early refusals with the content type set.
inline constexpr frame::Prologue kJobRoute{.engineCheck = true};
// The rights resource works on any directory: neither the engine nor the path's tree name is asked.
inline constexpr frame::Prologue kRightsRoute{.treeCheck = false};

// The filter of every search for job entries.
inline constexpr std::string_view kJobFilter = "(objectClass=Velkor-Job)";

// The text of a status or check failure in the log.
inline constexpr std::string_view kJobStateError = "Error while job state request : ";

// A record as a log field, in its declared key order.
template <class T>
logger::RawJson RecordField(const T& record) {
  logger::RawJson raw;
  json::Writer w(raw.text);
  WriteJson(w, record);
  return raw;
}

inline logger::Fields SessionFields(const auth::Session& s, logger::Fields extra = {}) {
  extra.push_back({"treeName", s.TreeName});
  extra.push_back({"ldapServer", s.LDAPServer});
  return extra;
}

// POST ".../readJobs": the jobs one level below {"objectDN"} with their definitions rewritten.
void readJobs(frame::Caller& caller);
// POST ".../getJobStatus".
void getJobStatus(frame::Caller& caller);
// POST ".../startJob", ".../abortJob", ".../notifyJobUpdate": one result per job and server.
void processJob(frame::Caller& caller);
// PATCH ".../editJob": attribute changes, a new definition, the mail password, then the engine told.
void editJob(frame::Caller& caller);
// PUT ".../configJob": enables or disables the listed jobs.
void configJob(frame::Caller& caller);
// POST ".../discoverJobs": the templates the servers of a driver set offer.
void discoverJobs(frame::Caller& caller);
// POST ".../createJob".
void createJob(frame::Caller& caller);
// POST ".../grantRights": one trustee's rights in an entry's ACL (no engine involved).
void grantRights(frame::Caller& caller);

}  // namespace quellis::trell_extensions::jobs
