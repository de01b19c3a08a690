#include "base/logger.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "base/stdout_lines.h"
#include "base/text.h"

namespace base::log {
namespace {

namespace fs = std::filesystem;

// The log file by its path as the system spells it: through the wide name on Windows, where
// the narrow one would go through the ANSI code page. On Linux it is closed on exec, so that
// the processes the program starts (the web view's among them) do not hold it open; Windows
// children get only the handles their start names.
std::FILE* open_for_append(const fs::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"ab");
#else
  return std::fopen(path.c_str(), "abe");
#endif
}
using std::chrono::system_clock;

constexpr std::string_view kExtension = ".log";

struct UtcParts {
  int year;
  unsigned month, day;
  long hours, minutes, seconds;
};

UtcParts utc_parts(system_clock::time_point time) {
  // Flooring (not truncating) keeps times before 1970 on the right day and second.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss clock{seconds - days};
  return {int(date.year()),
          unsigned(date.month()),
          unsigned(date.day()),
          long(clock.hours().count()),
          long(clock.minutes().count()),
          long(clock.seconds().count())};
}

// `date_separator` between the date and the time, `time_separator` between time fields.
std::string utc_stamp(system_clock::time_point time, const char* date_separator,
                      char time_separator) {
  const UtcParts p = utc_parts(time);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u%s%02ld%c%02ld%c%02ld", p.year, p.month, p.day,
                date_separator, p.hours, time_separator, p.minutes, time_separator, p.seconds);
  return text;
}

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

fs::path current_file(const FileSink& sink) {
  return sink.dir / (sink.base_name + std::string(kExtension));
}

std::string rotated_prefix(const FileSink& sink) {
  return sink.base_name + "_";
}

// The stamp of a rotated file's name, or nothing when `name` is not a rotated file's name.
std::optional<std::string> rotated_stamp(const FileSink& sink, const std::string& name) {
  const std::string prefix = rotated_prefix(sink);
  if (name.size() <= prefix.size() + kExtension.size()) return std::nullopt;
  if (!name.starts_with(prefix) || !name.ends_with(kExtension)) return std::nullopt;
  return name.substr(prefix.size(), name.size() - prefix.size() - kExtension.size());
}

// One call makes one record: a line break in a message would let it forge records of its
// own, so line breaks and the other control characters (C0, DEL, C1) are written as escapes.
// Everything else, the backslash included, stays as it is.
void append_escaped_message(std::string& line, std::string_view message) {
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto byte = static_cast<unsigned char>(message[i]);
    unsigned control = 0x100;  // none
    if (byte < 0x20 || byte == 0x7F) {
      control = byte;
    } else if (byte == 0xC2 && i + 1 < message.size() &&
               static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(message[i + 1]) <= 0x9F) {
      control = static_cast<unsigned char>(message[++i]);
    }
    if (control == 0x100) {
      line.push_back(message[i]);
    } else if (control == '\n') {
      line.append("\\n");
    } else if (control == '\r') {
      line.append("\\r");
    } else if (control == '\t') {
      line.append("\\t");
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", control);
      line.append(escape);
    }
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

std::string format_line(system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message) {
  std::string line = "[" + utc_stamp(time, "][", ':') + "][";
  line.append(target);
  line.append("][");
  line.append(level_name(level));
  line.append("] ");
  append_escaped_message(line, message);
  return line;
}

void Logger::FileCloser::operator()(std::FILE* file) const {
  std::fclose(file);
}

Logger::Logger(Level max_level, bool to_stdout, std::optional<FileSink> file, Clock clock)
    : max_level_(max_level),
      to_stdout_(to_stdout),
      sink_(std::move(file)),
      clock_(clock ? std::move(clock) : Clock(&system_clock::now)) {}

Logger::~Logger() = default;

fs::path Logger::file_path() const {
  return sink_ ? current_file(*sink_) : fs::path();
}

base::Status Logger::open() {
  std::lock_guard lock(mutex_);
  if (!sink_) return base::ok();
  file_.reset();
  opened_ = false;

  std::error_code ec;
  fs::create_directories(sink_->dir, ec);
  if (ec) return base::fail(ec.message());
  // Binary mode: the size we count must be the size on disk.
  file_.reset(open_for_append(current_file(*sink_)));
  if (!file_) return base::fail(errno_text(errno));
  size_ = fs::file_size(current_file(*sink_), ec);
  if (ec) return base::fail(ec.message());
  opened_ = true;

  if (size_ >= sink_->max_bytes) rotate(clock_());
  prune_rotated(sink_->keep_rotated);
  return base::ok();
}

void Logger::write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  // The clock is read under the lock so that the file's lines and rotated names stay in order.
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  const std::string line = format_line(now, level, target, message);
  if (opened_) write_file(now, line);
  if (to_stdout_) base::write_stdout_record(line);
}

void Logger::write_file(system_clock::time_point now, std::string_view line) {
  if (!file_ && !reopen()) return;
  const std::uint64_t bytes = line.size() + 1;
  // A record larger than the limit still lands whole in an empty file.
  if (size_ != 0 && size_ + bytes > sink_->max_bytes) {
    rotate(now);
    if (!file_) return;
  }
  std::string buffer;
  buffer.reserve(bytes);
  buffer.append(line);
  buffer.push_back('\n');
  const std::size_t written = std::fwrite(buffer.data(), 1, buffer.size(), file_.get());
  size_ += written;
  if (written != buffer.size() || std::fflush(file_.get()) != 0) {
    report_failure("cannot write " + base::path_text_lossy(current_file(*sink_)) + ": " +
                   errno_text(errno));
  }
}

void Logger::rotate(system_clock::time_point now) {
  file_.reset();
  // Room for the file about to be rotated.
  prune_rotated(sink_->keep_rotated > 0 ? sink_->keep_rotated - 1 : 0);

  const fs::path rotated =
      sink_->dir / (rotated_prefix(*sink_) + utc_stamp(now, "_", '-') + std::string(kExtension));
  std::error_code ec;
  if (fs::exists(rotated, ec)) {
    fs::path backup = rotated;
    backup += ".bak";
    fs::rename(rotated, backup, ec);
    if (ec)
      report_failure("cannot move " + base::path_text_lossy(rotated) + " aside: " + ec.message());
  }
  fs::rename(current_file(*sink_), rotated, ec);
  if (ec)
    report_failure("cannot rotate " + base::path_text_lossy(current_file(*sink_)) + ": " +
                   ec.message());
  // After a failed move this appends to the old file, so no record is lost.
  reopen();
}

void Logger::prune_rotated(std::size_t keep) {
  std::vector<std::pair<std::string, fs::path>> rotated;  // (stamp, path)
  std::error_code ec;
  for (fs::directory_iterator it(sink_->dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (auto stamp = rotated_stamp(*sink_, base::path_text_lossy(it->path().filename()))) {
      rotated.emplace_back(std::move(*stamp), it->path());
    }
  }
  if (ec) {
    report_failure("cannot list " + base::path_text_lossy(sink_->dir) + ": " + ec.message());
    return;
  }
  if (rotated.size() <= keep) return;
  std::sort(rotated.begin(), rotated.end());
  for (std::size_t i = 0; i < rotated.size() - keep; ++i) {
    fs::remove(rotated[i].second, ec);
    if (ec)
      report_failure("cannot delete " + base::path_text_lossy(rotated[i].second) + ": " +
                     ec.message());
  }
}

bool Logger::reopen() {
  const fs::path path = current_file(*sink_);
  file_.reset(open_for_append(path));
  if (!file_) {
    report_failure("cannot open " + base::path_text_lossy(path) + ": " + errno_text(errno));
    return false;
  }
  std::error_code ec;
  size_ = fs::file_size(path, ec);
  if (ec) size_ = 0;
  return true;
}

void Logger::report_failure(std::string_view what) {
  if (failure_reported_) return;
  failure_reported_ = true;
  std::fprintf(stderr, "log file trouble (further trouble not shown): %.*s\n", int(what.size()),
               what.data());
}

namespace {

std::mutex installed_mutex;
std::shared_ptr<Logger> installed;

std::shared_ptr<Logger> installed_logger() {
  std::lock_guard lock(installed_mutex);
  return installed;
}

}  // namespace

void install(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(installed_mutex);
  installed = std::move(logger);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (auto logger = installed_logger()) {
    logger->write(level, target, message);
    return;
  }
  if (level > Level::Info) return;
  base::write_stdout_line(format_line(system_clock::now(), level, target, message));
}

fs::path current_log_file() {
  auto logger = installed_logger();
  return logger ? logger->file_path() : fs::path();
}

}  // namespace base::log
