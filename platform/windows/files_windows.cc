/*
 * Reads, writes, replaces and removes whole files with Win32 calls, and makes folders for them.
 * Both replacing writers share one path: the bytes go to a second file, are flushed to disk, and
 * only then is that file renamed over the target, so a reader finds the old content or the new.
 * Failures come back as the text of the thread's last error, while a missing file is a normal
 * answer for the functions that say "if exists". A helper that runs a function on a thread with a
 * chosen stack size is here too.
 */
#include "platform/files.h"

#include <windows.h>

#include <memory>
#include <random>

#include "platform/os_error.h"
#include "platform/windows/wide.h"

// Files and folders created here get the default security of their parent: below the user's
// profile (where the application data folders are) only the user, the system and the
// administrators may read them.

namespace platform {
namespace {

using windows::ScopedHandle;

// Must run directly after the failing call, before another system call changes the error code. In
// a return statement the text is built before the local handles close.
base::Status last_error() {
  return base::fail(last_os_error_text());
}

base::Status write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile counts in 32 bits, so a large text goes out in pieces of at most 1 GiB; 2.5 GiB
    // takes at least three rounds.
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
    if (!WriteFile(file, bytes.data(), size, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  return base::ok();
}

base::Result<std::string> read_all(HANDLE file) {
  std::string content;
  char chunk[64 * 1024];
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &count, nullptr))
      return base::fail(last_os_error_text());
    if (count == 0) return content;
    content.append(chunk, count);
  }
}

// Creates or empties `path`, writes `bytes` and flushes them to disk.
base::Status write_flushed(const std::filesystem::path& path, std::string_view bytes,
                           DWORD creation) {
  // Share mode 0 keeps others from opening the file while it is half written.
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, creation,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error();
  if (auto done = write_all(file.get(), bytes); !done) return done;
  // The flush has to come before a rename: otherwise a power loss could leave the new name on a
  // file without its content.
  if (!FlushFileBuffers(file.get())) return last_error();
  return base::ok();
}

base::Status replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without permission to copy, the move works only within one volume, where it is a rename;
  // write-through waits until it is on disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return last_error();
  }
  return base::ok();
}

bool is_missing(DWORD code) {
  // The second code means that a folder on the way to the file is absent, which also counts as
  // missing.
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

}  // namespace

base::Status create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (!partial.has_relative_path()) continue;  // the drive or share itself
    if (CreateDirectoryW(partial.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
      continue;
    }
    return last_error();
  }
  // "Already exists" is also the answer when a file has that name, so the end result must be
  // checked to be a folder.
  const DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return base::fail(os_error_text(ERROR_DIRECTORY));
  return base::ok();
}

base::Status write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::random_device random;
  auto temp = path;
  // The random name lies beside the target, so both are on one volume as replace() needs.
  temp += ".tmp-" + std::to_string(random());
  if (auto done = write_flushed(temp, bytes, CREATE_NEW); !done) {
    DeleteFileW(temp.c_str());
    return done;
  }
  if (auto done = replace(temp, path); !done) {
    // `done` already holds the error text, so this call cannot spoil it; the target keeps its old
    // content.
    DeleteFileW(temp.c_str());
    return done;
  }
  return base::ok();
}

base::Status write_private_file_through(const std::filesystem::path& temp,
                                        const std::filesystem::path& target,
                                        std::string_view bytes) {
  // The caller picks a fixed temporary name, so a file left there by an interrupted run is emptied
  // and used again.
  if (auto done = write_flushed(temp, bytes, CREATE_ALWAYS); !done) return done;
  return replace(temp, target);
}

base::Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    // No value means no file; an empty file gives an empty string instead.
    if (is_missing(GetLastError())) return std::optional<std::string>();
    return base::fail(last_os_error_text());
  }
  auto content = read_all(file.get());
  if (!content) return base::fail(content.error());
  return std::optional<std::string>(std::move(*content));
}

base::Status remove_file_if_exists(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str()) && !is_missing(GetLastError())) return last_error();
  return base::ok();
}

base::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return base::fail(last_os_error_text());
  return read_all(file.get());
}

base::Status append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  // With append access alone, each write lands at the current end of the file even when another
  // process appends too. Nothing is flushed here.
  ScopedHandle file(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error();
  return write_all(file.get(), bytes);
}

// Blocks until `body` has returned, so `body` may refer to the caller's locals and `task` outlives
// its use. An exception that leaves `body` ends the process. The result only tells whether the
// thread could be started.
base::Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  auto task = std::make_unique<std::function<void()>>(std::move(body));
  ScopedHandle thread(CreateThread(
      nullptr, stack_bytes,
      [](void* arg) -> DWORD {
        (*static_cast<std::function<void()>*>(arg))();
        return 0;
      },
      task.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread.valid()) return last_error();
  WaitForSingleObject(thread.get(), INFINITE);
  return base::ok();
}

base::Result<std::filesystem::path> create_private_temp_dir(std::string_view prefix) {
  // The user's temporary folder lies in the profile, so a folder made there is the user's own.
  std::wstring base(MAX_PATH + 1, L'\0');
  const DWORD length = GetTempPathW(static_cast<DWORD>(base.size()), base.data());
  // A length above the buffer size is the size that would have been needed, not a path.
  if (length == 0 || length > base.size()) return base::fail(last_os_error_text());
  base.resize(length);
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path folder =
        std::filesystem::path(base) /
        (windows::to_wide(prefix) + std::to_wstring(random()) + std::to_wstring(random()));
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    // Only a name that is taken is worth another try; other errors would repeat.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return base::fail(last_os_error_text());
  }
  return base::fail(os_error_text(ERROR_ALREADY_EXISTS));
}

base::Status write_private_executable(const std::filesystem::path& path, std::string_view bytes) {
  // An existing file is never overwritten: CREATE_NEW fails instead.
  return write_flushed(path, bytes, CREATE_NEW);
}

}  // namespace platform
