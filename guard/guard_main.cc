// tidemark-proxy-guard: waits for the end of the client that started it and then turns the
// system proxy off when the client's lease says the client left it pointing at its inbound.
// Two one-shot modes serve a command line: "--status" and "--release host:port".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/process_watch.h"
#include "proxy_common/owner_lock.h"
#include "proxy_common/system_proxy.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kRecoveryAttempts = 20;
constexpr std::chrono::milliseconds kRecoveryPause{250};
constexpr std::uintmax_t kRecoveryLogLimit = 1'048'576;
constexpr std::string_view kRecoveryLogName = "proxy-recovery.log";
constexpr std::string_view kReadyLine = "ready\n";
constexpr std::string_view kExpectedHostPort = "Expected host:port";

void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// --release host:port, without the owner lock and without looking at any lease.
int release_mode(std::string_view target) {
  const auto colon = target.rfind(':');
  std::optional<std::uint16_t> port;
  if (colon != std::string_view::npos && colon > 0) {
    port = proxy_common::parse_proxy_port(target.substr(colon + 1));
  }
  if (!port) {
    write_line(stderr, kExpectedHostPort);
    return kExitFailure;
  }
  if (auto released = proxy_common::release_system_proxy_if_owned(
          target.substr(0, colon), *port, proxy_common::dial_up_connections_or({}));
      !released) {
    write_line(stderr, released.error());
    return kExitFailure;
  }
  return kExitSuccess;
}

int status_mode() {
  auto current = proxy_common::read_system_proxy();
  if (!current) {
    write_line(stderr, current.error());
    return kExitFailure;
  }
  const base::json::Value line(base::json::Object{
      {"enable", base::json::Value(current->enabled)},
      {"host", base::json::Value(current->host)},
      {"port", base::json::Value(current->port)},
  });
  write_line(stdout, base::json::dump(line));
  return kExitSuccess;
}

// A decimal number of the unsigned 32-bit range with an optional single "+".
std::optional<std::uint32_t> parse_parent_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Whether it acted, or an error text. The lease of another client instance is left alone.
base::Result<bool> recover_proxy_for_lease(const proxy_common::OwnerLock& lock,
                                           std::string_view owner) {
  auto lease = proxy_common::read_lease_file(lock);
  if (!lease) return base::fail(lease.error());
  if (!*lease) return false;
  if ((*lease)->owner != owner) return false;
  // The entries the system lists now; those the lease names when the system cannot say.
  if (auto released = proxy_common::release_system_proxy_if_owned(
          (*lease)->host, (*lease)->port,
          proxy_common::dial_up_connections_or((*lease)->connections));
      !released) {
    return base::fail(released.error());
  }
  // With the kill switch on, the firewall rules are still there: the lease is what lets the
  // client's next start purge them.
  if ((*lease)->kill_switch) return true;
  if (auto removed = proxy_common::remove_lease_file(lock); !removed) {
    return base::fail(removed.error());
  }
  return true;
}

// The lock is given up when it goes out of scope, also after a failed recovery.
base::Status recover_with_owner_lock(proxy_common::OwnerLock lock, std::string_view owner) {
  auto recovered = recover_proxy_for_lease(lock, owner);
  if (!recovered) return base::fail(recovered.error());
  return base::ok();
}

base::Status recover(const std::filesystem::path& lease_path, std::string_view owner) {
  std::string last_error;
  for (int attempt = 0; attempt < kRecoveryAttempts; ++attempt) {
    auto lock = proxy_common::acquire_proxy_owner_lock(lease_path);
    base::Status done = lock ? recover_with_owner_lock(std::move(*lock), owner)
                             : base::Status(base::fail(lock.error()));
    if (done) return base::ok();
    last_error = done.error();
    std::this_thread::sleep_for(kRecoveryPause);
  }
  return base::fail(last_error);
}

base::Status guard_mode(const std::vector<std::string>& args) {
  auto parent = args.empty() ? std::nullopt : parse_parent_pid(args[0]);
  if (!parent) return base::fail("Missing parent PID");
  if (args.size() < 2 || !base::is_valid_utf8(args[1])) return base::fail("Missing owner");
  if (args.size() < 3) return base::fail("Missing lease path");
  if (args.size() > 3) return base::fail("Unexpected argument");
  const std::string& owner = args[1];
  const std::filesystem::path lease_path = base::path_from_os_text(args[2]);

  auto watch = platform::ProcessWatch::open(*parent);
  if (!watch) return base::fail(watch.error());
  if (std::fwrite(kReadyLine.data(), 1, kReadyLine.size(), stdout) != kReadyLine.size() ||
      std::fflush(stdout) != 0) {
    return base::fail(platform::last_os_error_text());
  }
  const std::uint32_t waited = watch->wait();
  watch->close();
  if (waited != platform::kWaitObject0) {
    return base::fail("Parent wait failed: " + std::to_string(waited));
  }
  return recover(lease_path, owner);
}

// Written only on failure; a log past its limit is emptied first. Failures here are ignored.
void append_recovery_log(const std::filesystem::path& path, std::string_view error) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec) &&
      std::filesystem::file_size(path, ec) > kRecoveryLogLimit) {
    std::filesystem::resize_file(path, 0, ec);
  }
  (void)platform::append_to_file(path, "Proxy recovery failed: " + std::string(error) + "\n");
}

bool all_text(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (!base::is_valid_utf8(arg)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The readiness line is exactly "ready\n", also where text mode would add a "\r".
  platform::set_standard_streams_binary();
  // A client that is gone before it reads the readiness line must not end the guard before
  // the failure is logged and reported.
  platform::ignore_broken_pipe_signal();
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  if (args.size() == 2 && all_text(args) && args[0] == "--release") return release_mode(args[1]);
  if (args.size() == 1 && all_text(args) && args[0] == "--status") return status_mode();

  if (auto guarded = guard_mode(args); !guarded) {
    if (args.size() >= 3) {
      append_recovery_log(base::path_from_os_text(args[2]).replace_filename(kRecoveryLogName),
                          guarded.error());
    }
    write_line(stderr, "Tidemark proxy recovery failed: " + guarded.error());
    return kExitFailure;
  }
  return kExitSuccess;
}
