#pragma once
// The rights check of engine requests. Engine requests carry no proxied authorization, so a session
// whose connection is bound as the service account (bearer and OAuth sessions) would act on the engine
// with the service account's rights. Before its first engine request on a target such a session asks
// the directory for its own effective rights there, and the answer is kept for the rest of the request:
// - reads of named values need Read on each name (names without it are left out of the read);
// - every other engine operation needs the Supervisor entry right.
// A session that came from a simple bind is its connection's own user: nothing is asked.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "ldap/facade.hpp"
#include "ldapclient/error.hpp"

namespace quellis::trell_extensions {

// The refusal: "insufficient access rights for the engine operation" with result code 50 (403).
ldapclient::Error EngineRightsRefused();

// One request's rights check; not shared between threads. It keeps a reference to the session, which
// outlives it (both belong to the request).
class EngineRights {
 public:
  EngineRights(ldap::LDAPInter& facade, const auth::Session& session);

  // The names of `names`, in order, that the session may read on `target` (an LDAP DN). A failed check
  // gives its directory error, never a pass.
  std::expected<std::vector<std::string>, ldapclient::Error> Readable(const std::string& target,
                                                                      const std::vector<std::string>& names);
  // Success when the session holds the Supervisor entry right on `target`; else the refusal, or the
  // check's own error.
  std::expected<void, ldapclient::Error> RequireSupervisor(const std::string& target);

  // Whether requests are checked at all (false after a simple bind).
  bool Checked() const { return checked_; }

 private:
  struct Known {
    std::optional<bool> supervisor;
    std::map<std::string, bool> read;
  };
  // Asks for the entry rights (when not known yet) and the names not known yet.
  std::expected<void, ldapclient::Error> Learn(const std::string& target,
                                               const std::vector<std::string>& names);

  ldap::LDAPInter& facade_;
  const auth::Session& session_;
  bool checked_;
  std::map<std::string, Known> known_;
};

}  // namespace quellis::trell_extensions
