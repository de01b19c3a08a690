/*
 * Checks the text layout of log records and the life of the log file on disk: opening, level
 * filtering, rotation by size, pruning of rotated files and concurrent writing. The formatting
 * tests call format_line directly, while the file tests run a Logger in a fresh temporary folder
 * and compare file names and bytes there. The clock is handed to the Logger by the test, so stamps
 * and rotated names are predictable. Expected file content is mostly built with format_line
 * itself, which leaves the literal strings of the FormatLine tests as the anchor for the layout.
 * Many checks read the file while the Logger still has it open, so a record must be visible as
 * soon as write returns.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace base::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::system_clock;

// 2026-03-01 08:15:02 UTC.
const system_clock::time_point kT0 = sys_days{std::chrono::year{2026} / 3 / 1} + 8h + 15min + 2s;

// Binary mode keeps line ends untranslated, so comparisons hold byte for byte on Windows too. A
// file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is closed at the end of the statement, so the bytes can be read, or the
// file renamed, on the next line.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Directory iteration has no defined order; the set lets tests compare the whole folder content
// regardless of it.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

class LoggerFiles : public ::testing::Test {
 protected:
  LoggerFiles() {
    std::random_device random;
    // Two random numbers in the name keep test processes that run side by side out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           ("logger_test_" + std::to_string(random()) + "_" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  ~LoggerFiles() override {
    std::error_code ec;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor, which would end the test program.
    fs::remove_all(dir_, ec);
  }

  // A file logger whose clock reads `now_`; tests move `now_` between records.
  std::unique_ptr<Logger> make(std::uint64_t max_bytes, std::size_t keep = 2) {
    // The clock captures the fixture, so a Logger made here must not be used after the fixture is
    // gone.
    return std::make_unique<Logger>(
        Level::Info, false, FileSink{.dir = dir_, .max_bytes = max_bytes, .keep_rotated = keep},
        [this] { return now_.load(); });
  }
  fs::path current() const { return dir_ / "nortwick.log"; }

  fs::path dir_;
  std::atomic<system_clock::time_point> now_{kT0};
};

// One case per level pins the exact bytes. An empty message still leaves the space after the
// level, and a double space inside a message survives.
TEST(FormatLine, LayoutForEveryLevel) {
  const struct {
    Level level;
    std::string_view message;
    std::string expected;
  } cases[] = {
      {Level::Error, "boom", "[2026-03-01][08:15:02][nortwick_desktop_lib][ERROR] boom"},
      {Level::Warn, "w", "[2026-03-01][08:15:02][nortwick_desktop_lib][WARN] w"},
      {Level::Info, "[startup-cleanup] a  b",
       "[2026-03-01][08:15:02][nortwick_desktop_lib][INFO] [startup-cleanup] a  b"},
      {Level::Debug, "", "[2026-03-01][08:15:02][nortwick_desktop_lib][DEBUG] "},
      {Level::Trace, "t", "[2026-03-01][08:15:02][nortwick_desktop_lib][TRACE] t"},
  };
  for (const auto& c : cases) {
    // Fractions of a second are dropped, not rounded.
    EXPECT_EQ(format_line(kT0 + 999ms, c.level, kTargetLib, c.message), c.expected);
  }
}

// A line break becomes a backslash and a letter, so a message that imitates a record header cannot
// start a line of its own.
TEST(FormatLine, ControlCharactersOfTheMessageAreEscapedSoARecordIsOneLine) {
  const std::string prefix = "[2026-03-01][08:15:02][nortwick_desktop_lib][INFO] ";
  // The explicit length of 13 carries the NUL into the string; built from the bare literal, it
  // would end at "nul". In the last case C2 A0 is U+00A0, just past the C1 range, and backslashes
  // already in the message are not doubled.
  const std::pair<std::string, std::string> cases[] = {
      {"a\n[2026-03-01][08:15:02][nortwick_desktop_lib][INFO] forged",
       "a\\n[2026-03-01][08:15:02][nortwick_desktop_lib][INFO] forged"},
      {"cr\rlf\ntab\t", "cr\\rlf\\ntab\\t"},
      {std::string("nul\0esc\x1b del\x7f", 13), "nul\\u0000esc\\u001b del\\u007f"},
      // C1 controls (U+0085 is a line break to some readers); other text stays as it is.
      {"nel\xC2\x85 csi\xC2\x9B", "nel\\u0085 csi\\u009b"},
      {"C:\\Users\\\xC2\xA0ü 連接 \\n", "C:\\Users\\\xC2\xA0ü 連接 \\n"},
  };
  for (const auto& [message, escaped] : cases) {
    EXPECT_EQ(format_line(kT0, Level::Info, kTargetLib, message), prefix + escaped);
  }
}

TEST(FormatLine, AfternoonAndPreEpochTimes) {
  const auto afternoon = sys_days{std::chrono::year{2025} / 12 / 31} + 23h + 59min + 59s;
  EXPECT_EQ(format_line(afternoon, Level::Info, kTargetProxy, "m"),
            "[2025-12-31][23:59:59][nortwick_desktop_lib::proxy][INFO] m");
  // Half a second before the epoch must round down to -1 s, which is 23:59:59 on the day before.
  // Truncation towards zero would give 1970-01-01 00:00:00.
  const auto before_epoch = sys_days{std::chrono::year{1970} / 1 / 1} - 500ms;
  EXPECT_EQ(format_line(before_epoch, Level::Info, kTargetProxyGuard, "m"),
            "[1969-12-31][23:59:59][nortwick_desktop_lib::proxy_guard][INFO] m");
}

TEST_F(LoggerFiles, CreatesFolderAndDropsRecordsBelowInfo) {
  // Neither of these two levels exists yet, so open has to create both.
  dir_ /= "nested/logs";
  auto logger = make(1000);
  ASSERT_TRUE(logger->open());
  logger->write(Level::Debug, kTargetLib, "debug");
  logger->write(Level::Trace, kTargetLib, "trace");
  logger->write(Level::Info, kTargetLib, "info");
  logger->write(Level::Error, kTargetLib, "");
  EXPECT_EQ(read_file(current()), format_line(kT0, Level::Info, kTargetLib, "info") + "\n" +
                                      format_line(kT0, Level::Error, kTargetLib, "") + "\n");
}

#ifndef _WIN32
// The processes the program starts must not inherit the log file, before a rotation or after.
TEST_F(LoggerFiles, TheOpenLogFileIsClosedOnExec) {
  // The header takes 51 bytes, the message below 23 and the newline 1. A record is thus 75 bytes,
  // more than the limit, and each write after the first rotates.
  auto logger = make(64);
  ASSERT_TRUE(logger->open());
  // Each entry of /proc/self/fd is a link to what the descriptor has open; those pointing directly
  // into the test folder are log files. An entry that vanishes during the walk sets the error code
  // and is skipped.
  const auto log_fds = [this] {
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = fs::read_symlink(entry.path(), ec);
      if (!ec && target.parent_path() == dir_) fds.push_back(std::stoi(entry.path().filename()));
    }
    return fds;
  };
  for (const bool rotated : {false, true}) {
    if (rotated) {
      for (int i = 0; i < 4; ++i) logger->write(Level::Info, kTargetLib, "a record of some length");
      ASSERT_GT(names_in(dir_).size(), 1u);
    }
    const auto fds = log_fds();
    // Exactly one descriptor also means that a rotation closed the old file instead of keeping it
    // open beside the new one.
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC) << (rotated ? "after a rotation" : "at open");
  }
}
#endif

// A regular file stands where the folder should be, so open has to return an error with some text
// in it.
TEST_F(LoggerFiles, OpenFailsWhenFolderIsAFile) {
  write_bytes(dir_ / "file", "x");
  Logger logger(Level::Info, false, FileSink{.dir = dir_ / "file"});
  auto opened = logger.open();
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().empty());
  logger.write(Level::Info, kTargetLib, "goes nowhere, does not crash");
}

TEST_F(LoggerFiles, OpenRotatesOnlyAtOrOverLimit) {
  for (std::size_t size : {99, 100, 150}) {
    SCOPED_TRACE(size);
    // An empty folder for each size keeps a rotated file of the previous turn from influencing the
    // checks.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_bytes(current(), std::string(size, 'a'));
    // The Logger is a temporary and is gone after this statement, so the file is closed before it
    // is inspected and removed.
    ASSERT_TRUE(make(100)->open());
    const fs::path rotated = dir_ / "nortwick_2026-03-01_08-15-02.log";
    if (size < 100) {
      EXPECT_EQ(fs::file_size(current()), size);
      EXPECT_FALSE(fs::exists(rotated));
    } else {
      EXPECT_EQ(fs::file_size(current()), 0u);
      EXPECT_EQ(read_file(rotated), std::string(size, 'a'));
    }
  }
}

TEST_F(LoggerFiles, OpenUsesDefaultLimitOfFiveMebibytes) {
  // Five mebibytes are 5 * 1024 * 1024 = 5,242,880 bytes; this file is one byte short of that.
  write_bytes(current(), std::string(5'242'879, 'a'));
  {
    // Closed again before the next one opens: Windows renames no file that is still open.
    Logger below(Level::Info, false, FileSink{.dir = dir_}, [] { return kT0; });
    ASSERT_TRUE(below.open());
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"nortwick.log"});
  }

  // The one appended byte brings the file exactly to the limit, where open must rotate.
  std::ofstream(current(), std::ios::binary | std::ios::app) << 'a';
  Logger at_limit(Level::Info, false, FileSink{.dir = dir_}, [] { return kT0; });
  ASSERT_TRUE(at_limit.open());
  EXPECT_EQ(fs::file_size(current()), 0u);
  EXPECT_EQ(fs::file_size(dir_ / "nortwick_2026-03-01_08-15-02.log"), 5'242'880u);
}

// The files are created in shuffled order and almost at once, so their age on disk does not give
// the expected answer. The date in the name does, because its fixed width makes text order equal
// to time order.
TEST_F(LoggerFiles, OpenKeepsNewestTwoRotatedByNameOrder) {
  for (auto name : {"nortwick_2026-01-03_00-00-00.log", "nortwick_2025-12-31_23-59-59.log",
                    "nortwick_2026-01-01_00-00-00.log", "nortwick_2026-01-02_00-00-00.log"}) {
    write_bytes(dir_ / name, "old");
  }
  // There is no current log to rotate here, so the pruning has to happen in open itself.
  ASSERT_TRUE(make(100)->open());
  EXPECT_EQ(names_in(dir_),
            (std::set<std::string>{"nortwick.log", "nortwick_2026-01-02_00-00-00.log",
                                   "nortwick_2026-01-03_00-00-00.log"}));
}

TEST_F(LoggerFiles, RotatesBeforeAWriteThatWouldExceedLimit) {
  auto logger = make(120);
  ASSERT_TRUE(logger->open());
  // The overhead is 51 bytes of header plus the newline, 52 in all. That leaves 8 characters for
  // `half`, and each record is exactly 60 bytes.
  const std::size_t overhead = format_line(kT0, Level::Info, kTargetLib, "").size() + 1;
  const std::string half(60 - overhead, 'h');

  logger->write(Level::Info, kTargetLib, half);
  logger->write(Level::Info, kTargetLib, half);  // exactly 120 bytes: still fits
  EXPECT_EQ(fs::file_size(current()), 120u);
  EXPECT_EQ(names_in(dir_).size(), 1u);

  const std::string first_two = read_file(current());
  now_ = kT0 + 1s;
  logger->write(Level::Info, kTargetLib, "next");
  // The rotated name carries the time of the rotation, :03, although the records inside were
  // stamped :02.
  EXPECT_EQ(read_file(dir_ / "nortwick_2026-03-01_08-15-03.log"), first_two);
  EXPECT_EQ(read_file(current()), format_line(now_, Level::Info, kTargetLib, "next") + "\n");
}

// Rotating an empty file would gain no room, so a record of 352 bytes goes into a file limited to
// 100. The next write finds the file over its limit and rotates it.
TEST_F(LoggerFiles, OversizedRecordIntoEmptyFileIsNotRotated) {
  auto logger = make(100);
  ASSERT_TRUE(logger->open());
  const std::string big(300, 'b');
  logger->write(Level::Info, kTargetLib, big);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"nortwick.log"});
  EXPECT_EQ(read_file(current()), format_line(kT0, Level::Info, kTargetLib, big) + "\n");

  logger->write(Level::Info, kTargetLib, "small");
  EXPECT_EQ(read_file(dir_ / "nortwick_2026-03-01_08-15-02.log"),
            format_line(kT0, Level::Info, kTargetLib, big) + "\n");
}

TEST_F(LoggerFiles, ThirdRotationDeletesOldestAndForeignFilesSurvive) {
  // Near misses of the rotated name: one has the prefix but another ending, one has the ending but
  // no underscore. Pruning must match both parts.
  const std::set<std::string> foreign = {"nortwick_x.log.bak", "other.log", "nortwick.txt",
                                         "nortwickx.log"};
  for (const auto& name : foreign) write_bytes(dir_ / name, "keep");
  // Every record overflows a 60-byte file, so each write after the first rotates.
  auto logger = make(60);
  ASSERT_TRUE(logger->open());
  for (int i = 0; i < 4; ++i) {
    now_ = kT0 + std::chrono::seconds(i);
    logger->write(Level::Info, kTargetLib, "record " + std::to_string(i));
  }
  std::set<std::string> expected = foreign;
  // Rotations at :03, :04 and :05; the one from :03 is gone.
  expected.insert(
      {"nortwick.log", "nortwick_2026-03-01_08-15-04.log", "nortwick_2026-03-01_08-15-05.log"});
  EXPECT_EQ(names_in(dir_), expected);
  // Record 3 was written at :05 and first moved the file holding record 2 away, so name and
  // content are one second apart.
  EXPECT_EQ(read_file(dir_ / "nortwick_2026-03-01_08-15-05.log"),
            format_line(kT0 + 2s, Level::Info, kTargetLib, "record 2") + "\n");
  for (const auto& name : foreign) EXPECT_EQ(read_file(dir_ / name), "keep") << name;
}

// The clock stands at the second of an existing rotated file, so the new rotation needs a name
// already in use. The earlier content must survive under .bak rather than be overwritten.
TEST_F(LoggerFiles, ExistingRotatedNameIsMovedToBak) {
  const fs::path taken = dir_ / "nortwick_2026-03-01_08-15-02.log";
  write_bytes(taken, "earlier");
  write_bytes(current(), std::string(100, 'c'));
  ASSERT_TRUE(make(100)->open());
  EXPECT_EQ(read_file(dir_ / "nortwick_2026-03-01_08-15-02.log.bak"), "earlier");
  EXPECT_EQ(read_file(taken), std::string(100, 'c'));
  EXPECT_EQ(fs::file_size(current()), 0u);
}

TEST_F(LoggerFiles, ConcurrentWritersProduceWholeLines) {
  // Each clock reading is a new second, so every rotation gets its own name and nothing
  // is deleted: every record must be found exactly once, whole.
  std::atomic<int> ticks{0};
  // `ticks` is declared before the Logger, so the clock's reference to it stays valid for the
  // Logger's whole life.
  Logger logger(Level::Info, false, FileSink{.dir = dir_, .max_bytes = 4096, .keep_rotated = 10000},
                [&] { return kT0 + std::chrono::seconds(ticks++); });
  ASSERT_TRUE(logger.open());
  constexpr int kThreads = 8, kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int r = 0; r < kRecords; ++r) {
        logger.write(Level::Info, kTargetLib,
                     "thread " + std::to_string(t) + " record " + std::to_string(r) + " " +
                         std::string(20 + r % 50, 'x'));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // A multiset keeps duplicates, so a record written twice fails the comparison just like a lost
  // one.
  std::multiset<std::string> messages;
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    ++files;
    const std::string text = read_file(entry.path());
    // Each record is far shorter than the limit, so the exception for oversized records does not
    // apply and no file may exceed it.
    EXPECT_LE(text.size(), 4096u);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const std::string prefix = "][nortwick_desktop_lib][INFO] ";
      const auto at = line.find(prefix);
      // In a whole line the marker starts right after date and time, at column 21. A torn line, or
      // one with a fragment in front, moves or loses it.
      ASSERT_EQ(at, std::string("[2026-03-01][08:15:02").size()) << line;
      messages.insert(line.substr(at + prefix.size()));
    }
  }
  // Guards against passing without any rotation having taken place while the threads wrote.
  EXPECT_GT(files, 2u);
  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRecords; ++r) {
      expected.insert("thread " + std::to_string(t) + " record " + std::to_string(r) + " " +
                      std::string(20 + r % 50, 'x'));
    }
  }
  EXPECT_EQ(messages, expected);
}

// The free functions must drop records quietly while no Logger is installed, both before install
// and after install(nullptr). Between the two, the installed Logger's own level still applies.
TEST_F(LoggerFiles, FreeFunctionsReachInstalledLogger) {
  std::shared_ptr<Logger> logger = make(1000);
  ASSERT_TRUE(logger->open());
  info(kTargetLib, "before install");
  install(logger);
  EXPECT_EQ(current_log_file(), current());
  warn(kTargetProxy, "installed");
  write(Level::Debug, kTargetLib, "dropped");
  // Detaches the Logger before the fixture, whose clock it reads, is destroyed.
  install(nullptr);
  error(kTargetLib, "after uninstall");
  EXPECT_EQ(current_log_file(), fs::path());
  EXPECT_EQ(read_file(current()), format_line(kT0, Level::Warn, kTargetProxy, "installed") + "\n");
}

}  // namespace
}  // namespace base::log
