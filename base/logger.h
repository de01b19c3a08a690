#pragma once
// The client's log: one line per record, to standard output and to a size-limited file in the
// log folder. The file is rotated before it would outgrow its limit, and only the newest few
// rotated files are kept, so the log folder never grows without bound.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::log {

// Ordered from most to least severe; a logger passes every level up to its configured one.
enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kTargetLib = "nortwick_desktop_lib";
inline constexpr std::string_view kTargetProxy = "nortwick_desktop_lib::proxy";
inline constexpr std::string_view kTargetProxyGuard = "nortwick_desktop_lib::proxy_guard";

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level);

// One record without its line break, e.g.
// "[2026-03-01][08:15:02][nortwick_desktop_lib][INFO] message". Date and time are UTC; the
// message is copied unchanged except for its control characters, which become escapes
// ("\n", "\r", "\t", "\u001b"), so that a record is always exactly one line.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message);

// Where the log file lives. The current file is `<dir>/<base_name>.log`; rotated ones are
// `<base_name>_YYYY-MM-DD_HH-MM-SS.log` beside it.
struct FileSink {
  std::filesystem::path dir;
  std::string base_name = "nortwick";
  std::uint64_t max_bytes = 5'242'880;
  std::size_t keep_rotated = 2;
};

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // An empty `clock` means the system clock.
  Logger(Level max_level, bool to_stdout, std::optional<FileSink> file, Clock clock = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Creates the log folder when missing and opens the file for appending. A file already at
  // its limit is rotated at once, then surplus rotated files are deleted. Without a file sink
  // this does nothing. Until it succeeds, records reach standard output only.
  base::Status open();

  // Never fails: file trouble is reported once on standard error and logging goes on.
  void write(Level level, std::string_view target, std::string_view message);

  bool enabled(Level level) const { return level <= max_level_; }

  // The current log file; empty without a file sink.
  std::filesystem::path file_path() const;

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const;
  };

  void write_file(std::chrono::system_clock::time_point now, std::string_view line);
  void rotate(std::chrono::system_clock::time_point now);
  void prune_rotated(std::size_t keep);
  bool reopen();
  void report_failure(std::string_view what);

  const Level max_level_;
  const bool to_stdout_;
  const std::optional<FileSink> sink_;
  const Clock clock_;

  std::mutex mutex_;  // guards everything below and keeps each record whole
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::uint64_t size_ = 0;
  bool opened_ = false;
  bool failure_reported_ = false;
};

// Makes `logger` the destination of the free functions below; nullptr goes back to the
// default, which prints Info and more severe records to standard output only.
void install(std::shared_ptr<Logger> logger);

void write(Level level, std::string_view target, std::string_view message);
inline void error(std::string_view target, std::string_view message) {
  write(Level::Error, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
  write(Level::Warn, target, message);
}
inline void info(std::string_view target, std::string_view message) {
  write(Level::Info, target, message);
}

// The installed logger's file; empty when none is installed or it has no file sink.
std::filesystem::path current_log_file();

}  // namespace base::log
