#include "support/process_state.hpp"

#include "auditlog/auditlog.hpp"
#include "auth/oauth_state.hpp"
#include "auth/session.hpp"
#include "config/settings.hpp"
#include "csrftoken/csrftoken.hpp"
#include "handlers/dn/page_cache.hpp"
#include "handlers/session/session.hpp"
#include "ldap/connections.hpp"
#include "logger/logger.hpp"
#include "main/middleware.hpp"
#include "schemacache/engine_schema.hpp"
#include "schemacache/poller.hpp"
#include "schemacache/tree_init.hpp"
#include "seam/seam.hpp"

namespace quellis::testsupport {

void ResetProcessState() {
  // The schema caches first: their tasks may still log or read settings until they are stopped, and a
  // poll may start engine fills, so the pollers stop before the fills are waited for.
  schemacache::StopSchemaPollers();
  schemacache::ResetEngineSchemaForTest();
  schemacache::ResetTreesForTest();  // with the schema cache
  ldap::OidMap().Clear();
  auth::SessionCache().ClearForTest();
  auth::OpenIdState().ClearForTest();
  dn::ResetPageCachesForTest();
  session::ResetLoginRefusalsForTest();
  csrftoken::Tokens().ClearForTest();
  main::ResetAllowedOriginsForTest();
  config::ResetToBuiltInDefaults();  // with the per-tree initialisation flags
  auditlog::ResetForTest();
  logger::ResetForTest();
  seam::SetClockForTest(nullptr);
  seam::SetRandomForTest(nullptr);
}

}  // namespace quellis::testsupport
