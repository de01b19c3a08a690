/*
 * Guards the lease file with a named mutex whose name is computed from the lease path. A caller
 * first acquires the lock, then passes it to the read, write and remove functions, which take the
 * path from it; destroying the lock ends the hold.
 */
#include "proxy_common/owner_lock.h"

#include "base/sha256.h"
#include "base/text.h"
#include "base/unicode_case.h"
#include "platform/files.h"

namespace proxy_common {

std::string owner_lock_name(const std::filesystem::path& lease_path) {
  const std::string text = base::path_text_lossy(lease_path);
  // Lower-casing lets spellings of the path that differ only in case share one mutex.
  return std::string(kOwnerLockPrefix) + base::sha256_hex(base::unicode_lower(text));
}

OwnerLock::~OwnerLock() {
  // A moved-from lock holds no mutex, so the release happens once.
  if (mutex_) mutex_->release();
}

base::Result<OwnerLock> acquire_proxy_owner_lock(const std::filesystem::path& lease_path) {
  auto mutex = platform::NamedMutex::create(owner_lock_name(lease_path));
  if (!mutex) return base::fail(mutex.error());
  const std::uint32_t result = mutex->wait(kOwnerLockWait);
  // An abandoned wait also grants ownership, so it counts as success.
  if (result != platform::kWaitObject0 && result != platform::kWaitAbandoned) {
    return base::fail(std::string(kOwnerLockWaitFailed) + std::to_string(result));
  }
  return OwnerLock(std::move(*mutex), lease_path);
}

base::Result<std::optional<Lease>> read_lease_file(const OwnerLock& lock) {
  auto bytes = platform::read_file_if_exists(lock.lease_path());
  if (!bytes) return base::fail(bytes.error());
  // A missing file is a success with no lease, while an unreadable or malformed one is an error.
  if (!*bytes) return std::optional<Lease>();
  auto lease = read_lease_json(**bytes);
  if (!lease) return base::fail(lease.error());
  return std::optional<Lease>(std::move(*lease));
}

base::Status write_lease_file(const OwnerLock& lock, const Lease& lease) {
  return platform::write_private_file_through(lease_temp_path(lock.lease_path()), lock.lease_path(),
                                              lease_to_json(lease));
}

base::Status remove_lease_file(const OwnerLock& lock) {
  return platform::remove_file_if_exists(lock.lease_path());
}

}  // namespace proxy_common
