#pragma once
// Editor locks: values of the policy set container's "Velkor-SPUIEditorLock", one per editor who asked
// for the entitlements driver to stay stopped. A value reads "<session DN>#0#<client host>#<UTC second
// taken>"; its owner is the same DN from the same host. A lock older than the edit-lock time-out counts
// as gone and is removed at the next take or release; a value without a time never ages.
//
// Locks are taken and released value by value (never by replacing the attribute), so editors working
// at the same time keep each other's locks.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/frame/frame.hpp"
#include "ldapclient/error.hpp"
#include "models/codec.hpp"

namespace quellis::entitlement {

inline constexpr std::string_view kEditLockAttr = "Velkor-SPUIEditorLock";

struct EditLock {
  std::string value;  // as stored
  std::string ownerDN;
  std::string host;
  std::optional<int64_t> taken;  // UTC seconds; none: never ages
  bool wellFormed = false;       // DN, name-space type and host at least
};

EditLock ParseEditLock(std::string_view value);
std::string FormEditLock(std::string_view ownerDN, std::string_view host, int64_t taken);
// Whether the lock has aged past `timeoutSeconds` at `now`.
bool IsExpired(const EditLock& lock, int64_t now, int64_t timeoutSeconds);
// The lock as answered: {nameSpaceType, volumeDN (REST path form), volumePath (the host; the time is
// not shown)}.
models::PathType LockPath(const EditLock& lock);

// The locks on the container as read (all values, expired ones too); none when the container was not
// returned.
std::expected<std::optional<std::vector<EditLock>>, ldapclient::Error> ReadEditLocks(
    const std::string& containerDN, const frame::Caller& caller);
// The locks still in force among `locks` at the clock's current time.
std::vector<EditLock> LiveLocks(const std::vector<EditLock>& locks);

// Takes the caller's lock: one modify that deletes the caller's own and the expired values (as read)
// and adds a fresh one. When another editor changed the values in between (16 or 20), it re-reads and
// tries once more.
std::optional<ldapclient::Error> setSemaphore(const std::string& containerDN, frame::Caller& caller);

// Releases the caller's locks (every lock when `force`), dropping expired ones on the way, and returns
// the locks left in force.
std::expected<std::vector<EditLock>, ldapclient::Error> removeSemaphore(const std::string& containerDN,
                                                                        bool force, frame::Caller& caller);

// The edit-lock time-out in seconds (setting EDITLOCKTIMEOUT, one hour when unset or not a positive
// number).
int64_t EditLockTimeoutSeconds();

}  // namespace quellis::entitlement
