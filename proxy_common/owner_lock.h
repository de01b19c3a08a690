#pragma once
// The owner lock: a named mutex derived from the lease path, shared by the client and the
// guard, held around every read, write or removal of the lease and the changes that go with
// it. The lease file operations take the held lock, so the file is touched only under it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/named_mutex.h"
#include "proxy_common/lease.h"

namespace proxy_common {

inline constexpr std::chrono::milliseconds kOwnerLockWait{10000};
inline constexpr std::string_view kOwnerLockPrefix = "Local\\Tidemark-ProxyOwner-";
inline constexpr std::string_view kOwnerLockWaitFailed = "等待代理所有权锁失败: ";

// The path as text, lower-cased with the full Unicode mapping, its SHA-256 in 64 lower-case
// hex digits after the prefix.
std::string owner_lock_name(const std::filesystem::path& lease_path);

class OwnerLock {
 public:
  OwnerLock(platform::NamedMutex mutex, std::filesystem::path lease_path)
      : mutex_(std::move(mutex)), lease_path_(std::move(lease_path)) {}
  OwnerLock(OwnerLock&& other) noexcept
      : mutex_(std::exchange(other.mutex_, std::nullopt)),
        lease_path_(std::move(other.lease_path_)) {}
  OwnerLock& operator=(OwnerLock&&) = delete;
  OwnerLock(const OwnerLock&) = delete;
  // Gives the lock up: releases the mutex, then closes it.
  ~OwnerLock();

  const std::filesystem::path& lease_path() const { return lease_path_; }

 private:
  std::optional<platform::NamedMutex> mutex_;
  std::filesystem::path lease_path_;
};

// Waits up to 10,000 ms; a holder that ended without releasing counts as released.
base::Result<OwnerLock> acquire_proxy_owner_lock(const std::filesystem::path& lease_path);

// Nothing when the lease file does not exist.
base::Result<std::optional<Lease>> read_lease_file(const OwnerLock& lock);
// Through `proxy-owner.tmp`, flushed to disk, and a rename.
base::Status write_lease_file(const OwnerLock& lock, const Lease& lease);
base::Status remove_lease_file(const OwnerLock& lock);

}  // namespace proxy_common
