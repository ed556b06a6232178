/*
 * Keeps editor locks as separate values of one directory attribute, so editors can take and
 * release theirs without rewriting the others'. Stored text is parsed into an EditLock, and
 * ownership and age then decide which values a change deletes. Both taking and releasing read the
 * values, work out the deletions and send one modify, and they start over once if another editor
 * changed the attribute in between. No state is held here between calls: the directory is the only
 * record, and deletions name the values exactly as read.
 */
#include "handlers/entitlement/locks.hpp"

#include <chrono>

#include "config/settings.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/update.hpp"
#include "seam/seam.hpp"
#include "text/text.hpp"

namespace quellis::entitlement {

namespace {

// Yields one part more than there are "#" signs, so the result is never empty: "a#" gives "a" and
// "", and an empty text gives one empty part.
std::vector<std::string> Split(std::string_view value) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = value.find('#', start);
    if (at == std::string_view::npos) {
      parts.emplace_back(value.substr(start));
      return parts;
    }
    parts.emplace_back(value.substr(start, at - start));
    start = at + 1;
  }
}

bool AllDigits(std::string_view s) {
  // Without this, a value ending in "#" would pass as one with a time.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(seam::Now().time_since_epoch()).count();
}

// Decided on the whole stored text, not on the fields split at "#": a DN may hold "#" in an RDN value,
// and its owner must still find its own lock. The caller's lock is its DN, "#0#" and its host, with or
// without the time taken.
bool OwnedBy(const EditLock& lock, std::string_view dn, std::string_view host) {
  const std::string mine = std::string(dn) + "#0#" + std::string(host);
  const std::string_view value = lock.value;
  if (value == mine) return true;
  // The size test comes first, so the index is in range and at least one digit follows. With
  // `mine` as "cn=a#0#h", "cn=a#0#h#5" matches, but "cn=a#0#h2" does not: it belongs to another
  // host.
  return value.size() > mine.size() + 1 && value.starts_with(mine) && value[mine.size()] == '#' &&
         AllDigits(value.substr(mine.size() + 1));
}

// One modify of the lock attribute: `remove` values deleted as read, then `add` added.
std::optional<ldapclient::Error> ModifyLocks(const std::string& containerDN,
                                             const std::vector<std::string>& remove,
                                             const std::vector<std::string>& add, frame::Caller& caller,
                                             bool wholeAttribute = false) {
  ldapclient::ModifyRequest request;
  request.DN = containerDN;
  request.Controls = caller.controls;
  // In LDAP, a delete without values removes the whole attribute. An empty `remove` must therefore
  // add no delete at all, or every editor's lock would go; only `wholeAttribute` asks for that.
  if (wholeAttribute) {
    request.Delete(std::string(kEditLockAttr), {});
  } else if (!remove.empty()) {
    request.Delete(std::string(kEditLockAttr), remove);
  }
  // Added after the delete, since changes apply in order: a lock retaken within the same second
  // has the same text and would otherwise clash with the old value.
  if (!add.empty()) request.Add(std::string(kEditLockAttr), add);
  if (request.Changes.empty()) return std::nullopt;
  auto done = caller.ldap.Modify(caller.Conn(), request, "editLock");
  if (!done) return done.error();
  return std::nullopt;
}

// Whether a failed lock change lost a race with another editor (a value gone or already there).
bool LostRace(const std::optional<ldapclient::Error>& err) {
  return ldapclient::IsErrorWithCode(err, ldapclient::LDAPResultNoSuchAttribute) ||
         ldapclient::IsErrorWithCode(err, ldapclient::LDAPResultAttributeOrValueExists);
}

}  // namespace

EditLock ParseEditLock(std::string_view value) {
  EditLock lock;
  lock.value = std::string(value);
  auto parts = Split(value);
  if (parts.size() < 3) return lock;
  lock.wellFormed = true;
  lock.ownerDN = parts[0];
  size_t hostEnd = parts.size();
  // Four parts are required so that a numeric host is not read as a time: "cn=a#0#7" has host "7"
  // and no time. Digits that don't parse leave `hostEnd` alone and stay part of the host.
  if (parts.size() >= 4 && AllDigits(parts.back())) {
    if (auto t = text::ParseWholeNumber<int64_t>(parts.back())) {
      lock.taken = *t;
      --hostEnd;
    }
  }
  for (size_t i = 2; i < hostEnd; ++i) {
    if (i > 2) lock.host += '#';
    lock.host += parts[i];
  }
  return lock;
}

std::string FormEditLock(std::string_view ownerDN, std::string_view host, int64_t taken) {
  return std::string(ownerDN) + "#0#" + std::string(host) + "#" + std::to_string(taken);
}

bool IsExpired(const EditLock& lock, int64_t now, int64_t timeoutSeconds) {
  // The limit itself still counts as in force: taken at 1000 with a time-out of 3600, a lock holds
  // at 4600 and has expired at 4601.
  return lock.taken && now - *lock.taken > timeoutSeconds;
}

models::PathType LockPath(const EditLock& lock) {
  if (!lock.wellFormed) return models::ParsePath(lock.value, "");
  std::string shown = lock.value;
  // `taken` is set only when the last part was the time, so the last "#" is the one before it,
  // even if the host holds others.
  if (lock.taken) shown.erase(shown.rfind('#'));
  return models::ParsePath(shown, "");
}

int64_t EditLockTimeoutSeconds() { return static_cast<int64_t>(config::Whole(config::Id::EditLockTimeout)); }

std::expected<std::optional<std::vector<EditLock>>, ldapclient::Error> ReadEditLocks(
    const std::string& containerDN, const frame::Caller& caller) {
  auto found = trell_extensions::LDAPSearchGeneric(containerDN, ldapclient::ScopeBaseObject,
                                                   "(objectClass=Velkor-SharedProfileSet)",
                                                   {std::string(kEditLockAttr)}, caller.session);
  if (!found) return std::unexpected(found.error());
  // A container that was not returned gives an empty optional, while one without locks gives an
  // empty vector.
  if (found->Entries.empty()) return std::optional<std::vector<EditLock>>();
  std::vector<EditLock> locks;
  for (const auto& v : found->Entries.back().GetAttributeValues(kEditLockAttr)) {
    locks.push_back(ParseEditLock(v));
  }
  return std::optional<std::vector<EditLock>>(std::move(locks));
}

std::vector<EditLock> LiveLocks(const std::vector<EditLock>& locks) {
  const int64_t now = NowSeconds();
  const int64_t timeout = EditLockTimeoutSeconds();
  std::vector<EditLock> live;
  for (const auto& l : locks) {
    if (!IsExpired(l, now, timeout)) live.push_back(l);
  }
  return live;
}

std::optional<ldapclient::Error> setSemaphore(const std::string& containerDN, frame::Caller& caller) {
  const std::string host = caller.request.PeerHost();
  std::optional<ldapclient::Error> err;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto locks = ReadEditLocks(containerDN, caller);
    if (!locks) return locks.error();
    const int64_t now = NowSeconds();
    const int64_t timeout = EditLockTimeoutSeconds();
    std::vector<std::string> remove;
    // A missing container counts as having no locks here, so the modify is still sent and its
    // error reaches the caller.
    for (const auto& l : locks->value_or(std::vector<EditLock>{})) {
      // The stored text is kept, not a rebuilt one, because the delete has to match the
      // directory's value.
      if (OwnedBy(l, caller.session.DN, host) || IsExpired(l, now, timeout)) remove.push_back(l.value);
    }
    err = ModifyLocks(containerDN, remove, {FormEditLock(caller.session.DN, host, now)}, caller);
    // Success and other errors leave at once; a second lost race ends the loop and is returned
    // below.
    if (!LostRace(err)) return err;
  }
  return err;
}

std::expected<std::vector<EditLock>, ldapclient::Error> removeSemaphore(const std::string& containerDN,
                                                                        bool force, frame::Caller& caller) {
  const std::string host = caller.request.PeerHost();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto locks = ReadEditLocks(containerDN, caller);
    if (!locks) return std::unexpected(locks.error());
    // Nothing to release is a success, and no modify is sent.
    if (!*locks || (*locks)->empty()) return std::vector<EditLock>{};
    std::optional<ldapclient::Error> err;
    if (force) {
      err = ModifyLocks(containerDN, {}, {}, caller, true);
    } else {
      const int64_t now = NowSeconds();
      const int64_t timeout = EditLockTimeoutSeconds();
      std::vector<std::string> remove;
      for (const auto& l : **locks) {
        if (OwnedBy(l, caller.session.DN, host) || IsExpired(l, now, timeout)) remove.push_back(l.value);
      }
      err = ModifyLocks(containerDN, remove, {}, caller);
    }
    // The next round reads afresh, so a forced release that found the attribute already gone ends
    // as a success.
    if (LostRace(err) && attempt == 0) continue;
    if (err) return std::unexpected(*err);
    break;
  }
  // Read again after the change, so locks that others took meanwhile are in the answer.
  auto left = ReadEditLocks(containerDN, caller);
  if (!left) return std::unexpected(left.error());
  return LiveLocks(left->value_or(std::vector<EditLock>{}));
}

}  // namespace quellis::entitlement
