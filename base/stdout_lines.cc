#include "base/stdout_lines.h"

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

}  // namespace base
