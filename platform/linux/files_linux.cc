/*
 * Reads, writes and creates files and folders through direct system calls, and runs a function on
 * a thread with a chosen stack size. The two replacing writers put the bytes in a temporary file,
 * flush it and rename it over the target, so a reader finds the old content or the new one and no
 * mixture. write_all is the shared write loop; it hands back an errno value, which its callers
 * turn into text. Elsewhere errno is read right after the failing call, before another call can
 * change it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>

#include "platform/linux/scoped_fd.h"
#include "platform/os_error.h"

namespace platform {
namespace {

// Writes all of `bytes` to `fd`, again after an interruption; the errno of a failed write, or 0.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the view keeps the other 6
    // for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

base::Status create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  // Builds the path from the front: /a/b makes calls for /, /a and /a/b. Levels that exist keep
  // their mode; new ones get 0700.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return base::fail(last_os_error_text());
  }
  struct stat info {};
  // mkdir also answers EEXIST when a regular file has the name, so the end of the path must be
  // checked to be a folder. stat follows links, so a link to a folder passes.
  if (::stat(dir.c_str(), &info) != 0) return base::fail(last_os_error_text());
  if (!S_ISDIR(info.st_mode)) return base::fail(os_error_text(ENOTDIR));
  return base::ok();
}

// Replaces `path` in one step. The temporary name is the target's own plus a random number, which
// keeps it in the same folder and so on the same file system, as rename requires.
base::Status write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::random_device random;
  auto temp = path;
  temp += ".tmp-" + std::to_string(random());
  // O_EXCL makes the open fail when the name is taken, so the temporary file of another writer is
  // not overwritten.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(last_os_error_text());
  // Takes the error as a value because close and unlink may change errno before the text is made.
  auto fail_and_remove = [&](int code) {
    ::close(fd);
    ::unlink(temp.c_str());
    return base::fail(os_error_text(code));
  };
  if (const int code = write_all(fd, bytes); code != 0) return fail_and_remove(code);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on a file with missing content.
  if (::fsync(fd) != 0) return fail_and_remove(errno);
  // Linux gives the descriptor up even when close reports an error. Closing it again could hit a
  // number already reused by another thread, so this path only removes the file.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return base::fail(os_error_text(code));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return base::fail(os_error_text(code));
  }
  return base::ok();
}

// Replaces `target` like write_private_file_atomic, but the caller picks the temporary file.
// O_TRUNC reuses one left from an earlier run, and a failure leaves it in place for the next. Both
// paths must be on one file system, and calls that share `temp` must not overlap.
base::Status write_private_file_through(const std::filesystem::path& temp,
                                        const std::filesystem::path& target,
                                        std::string_view bytes) {
  ScopedFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::fail(last_os_error_text());
  // An existing file keeps its mode through O_CREAT; make it private again.
  if (::fchmod(fd.get(), 0600) != 0) return base::fail(last_os_error_text());
  if (const int code = write_all(fd.get(), bytes); code != 0) {
    return base::fail(os_error_text(code));
  }
  if (::fsync(fd.get()) != 0) return base::fail(last_os_error_text());
  // Closed by hand so that a late write error is noticed before the rename; release keeps the
  // destructor from closing the number a second time.
  if (::close(fd.release()) != 0) return base::fail(last_os_error_text());
  if (::rename(temp.c_str(), target.c_str()) != 0) return base::fail(last_os_error_text());
  return base::ok();
}

// A missing file is a success that holds nothing, which differs from an empty file (an empty
// string) and from a failure such as a refused permission. A missing parent folder gives ENOENT
// too and counts the same.
base::Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::fail(last_os_error_text());
  }
  std::string content;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(last_os_error_text());
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

base::Status remove_file_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(last_os_error_text());
  return base::ok();
}

base::Result<std::filesystem::path> create_private_temp_dir(std::string_view prefix) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return base::fail(os_error_text(error.value()));
  // mkdtemp replaces the six X in place, so this must be a writable string; afterwards it holds
  // the real name.
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp makes the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return base::fail(last_os_error_text());
  return std::filesystem::path(pattern);
}

base::Status write_private_executable(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL refuses a name that exists, a link included, so this creates a new file and never
  // replaces one. The execute bit comes with the creation, with no later chmod.
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!fd.valid()) return base::fail(last_os_error_text());
  if (const int code = write_all(fd.get(), bytes); code != 0) {
    return base::fail(os_error_text(code));
  }
  if (::fsync(fd.get()) != 0) return base::fail(last_os_error_text());
  if (::close(fd.release()) != 0) return base::fail(last_os_error_text());
  return base::ok();
}

// Unlike read_file_if_exists, this treats a missing file as a failure.
base::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(last_os_error_text());
  std::string bytes;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Saved first, since close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return base::fail(os_error_text(code));
  }
  ::close(fd);
  return bytes;
}

// O_APPEND moves each write to the current end of the file, so writers do not overwrite one
// another, though a text that needs several writes can be interleaved. There is no fsync: success
// means that the kernel has the bytes.
base::Status append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!fd.valid()) return base::fail(last_os_error_text());
  if (const int code = write_all(fd.get(), bytes); code != 0) {
    return base::fail(os_error_text(code));
  }
  return base::ok();
}

// Runs `body` to its end on a new thread and blocks until then. A failure means that the thread
// was not started and `body` did not run. The pthread calls return their error code, so errno is
// not consulted.
base::Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  if (int rc = ::pthread_attr_init(&attributes); rc != 0) return base::fail(os_error_text(rc));
  struct AttrDestroyer {
    void operator()(pthread_attr_t* attr) const { ::pthread_attr_destroy(attr); }
  };
  std::unique_ptr<pthread_attr_t, AttrDestroyer> guard(&attributes);
  if (int rc = ::pthread_attr_setstacksize(&attributes, stack_bytes); rc != 0) {
    return base::fail(os_error_text(rc));
  }
  // This function keeps the ownership and the thread borrows the pointer, which stays valid
  // because of the join before the return.
  auto task = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  const int rc = ::pthread_create(
      &thread, &attributes,
      [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
      },
      task.get());
  if (rc != 0) return base::fail(os_error_text(rc));
  ::pthread_join(thread, nullptr);
  return base::ok();
}

}  // namespace platform
