/*
 * Builds each line in full, then writes and flushes it under one process-wide mutex; records first
 * pass through an optional formatter held in an atomic pointer.
 */
#include "base/stdout_lines.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace base {

void write_stdout_line(std::string_view line) {
  static std::mutex mutex;
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  std::lock_guard lock(mutex);
  std::fwrite(buffer.data(), 1, buffer.size(), stdout);
  std::fflush(stdout);
}

namespace {
std::atomic<StdoutRecordFormat> record_format{nullptr};
}  // namespace

void set_stdout_record_format(StdoutRecordFormat format) {
  record_format.store(format);
}

void write_stdout_record(std::string_view record) {
  // Loaded once, so that the null test and the call use the same pointer.
  const StdoutRecordFormat format = record_format.load();
  write_stdout_line(format ? format(record) : std::string(record));
}

}  // namespace base
