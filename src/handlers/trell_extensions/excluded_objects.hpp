#pragma once
// An object's associations with drivers ("Velkor-Associations", one value per driver: driver DN, state
// and the object's key joined by "#") read and rewritten value by value, and the excluded-objects
// resource of a driver built on them: the objects a driver leaves alone (state "0") listed, excluded
// and taken back. The password status check and the migration from the directory use the same
// routines.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "handlers/trell_extensions/records.hpp"
#include "http/server.hpp"
#include "ldapclient/error.hpp"

namespace quellis::trell_extensions {

inline constexpr std::string_view kAssociationsAttr = "Velkor-Associations";

// The association states this service writes.
inline constexpr std::string_view kStateExcluded = "0";
inline constexpr std::string_view kStateMigrated = "3";
inline constexpr std::string_view kStateMarked = "4";

// The values of the object's "Velkor-Associations" as stored, in stored order: one base read under
// the session's rights. An object without the attribute gives an empty list. A failed read is
// logged and returned unchanged.
std::expected<std::vector<std::string>, ldapclient::Error> ReadAssociationValues(
    const std::string& objectDN, const auth::Session& session);

// The same values parsed (driver DN, value, state); values with fewer than two "#" are left out.
std::expected<std::vector<DriverAssociationsRequest>, ldapclient::Error> ReadAssociationsInObject(
    const std::string& objectDN, const auth::Session& session);

// A change of an object's values: the stored values taken away and the values put in.
struct AssociationChanges {
  std::vector<std::string> remove;
  std::vector<std::string> add;
};
// Plans the change from the stored values; none leaves the object alone.
using AssociationPlan = std::function<std::optional<AssociationChanges>(const std::vector<std::string>&)>;

// What a rewrite did, or where it failed.
struct RewriteResult {
  bool written = false;            // a modify was sent and succeeded
  AssociationChanges changes;      // what was (or was to be) written
  std::vector<std::string> after;  // the object's values as the change leaves them
  std::optional<ldapclient::Error> readError;
  std::optional<ldapclient::Error> modifyError;
  bool Failed() const { return readError || modifyError; }
};

// Reads the object's values, plans the change and sends it as one modify of the values alone (the
// changed values deleted as stored, their new forms added), so values written by others meanwhile are
// kept. A value both taken away and put in is left as it is, and nothing is sent when nothing changes.
// A modify refused because the values changed under it (no such value, value exists) is planned again
// from a fresh read once.
RewriteResult RewriteAssociations(const std::string& objectDN, const auth::Session& session,
                                  const AssociationPlan& plan);

// The objects of the tree that `driverDN` excludes: for each value whose first field is `driverDN`
// exactly and whose state is "0", its object's DN (once per such value); the driver's own entry is
// never listed. A failed tree search is logged and returned.
std::expected<std::vector<std::string>, ldapclient::Error> GetAssociations(const std::string& driverDN,
                                                                           const auth::Session& session);

// GET lists, PUT changes, on a path ending "/excludeObjects"; anything else 400 with no body.
http::Handler ExcludeObjectsHandler();

}  // namespace quellis::trell_extensions
