// A start whose data folder takes no file tells the user which folder and why, and ends.

#include "shell/start_failure.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>

#include "shell/framework.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// A backend that shows nothing and notes what the framework asked of it.
class RecordingBackend final : public shell::Backend {
 public:
  // Both pointers lead to variables of the test. The backend itself is moved into run_application,
  // so the test cannot ask it afterwards and reads the outcome here.
  std::optional<shell::StartFailure>* shown;
  bool* loop_ran;
  RecordingBackend(std::optional<shell::StartFailure>* failure, bool* ran)
      : shown(failure), loop_ran(ran) {}
  void set_hooks(shell::BackendHooks) override {}
  base::Status create_windows(const shell::Context&) override { return base::ok(); }
  std::shared_ptr<shell::Window> window(std::string_view) override { return nullptr; }
  base::Status emit(std::string_view, const shell::Value&,
                    const std::vector<shell::EventListener>&) override {
    return base::ok();
  }
  base::Status destroy_window(std::string_view) override { return base::ok(); }
  base::Status open_url(std::string_view) override { return base::ok(); }
  void show_dialog(shell::DialogRequest, std::function<void(bool)>) override {}
  void post(std::function<void()>) override {}
  base::Result<std::shared_ptr<shell::MenuItem>> create_menu_item(std::string, std::string,
                                                                  bool) override {
    return base::fail("no menus here");
  }
  base::Result<std::unique_ptr<shell::Tray>> create_tray(shell::TrayDefinition) override {
    return base::fail("no tray here");
  }
  // Returns at once instead of waiting for quit_loop, so a successful start ends by itself and the
  // flag shows that it came this far.
  void run_loop() override { *loop_ran = true; }
  void quit_loop() override {}
  // Keeps a copy, since the reference need not outlive the call.
  void show_start_failure(const shell::StartFailure& failure) override { *shown = failure; }
};

// Makes `dir` a read-only file system for this process (a mount namespace of its own), as a
// read-only data partition is; false where the test may not mount.
bool make_read_only(const fs::path& dir) {
  // Runs once per process, because a static is initialized a single time; later calls reuse the
  // answer. The new namespace can still pass mounts on to the one it was copied from, so "/" is
  // made private, with everything below it, before anything is mounted. Without that step the
  // read-only mounts could show up outside the test.
  static const bool own_namespace =
      unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  // Lays an empty read-only tmpfs over the folder. What was in it is hidden, not deleted, and
  // comes back with the unmount.
  return own_namespace && mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY, nullptr) == 0;
}

// What stands in the way of the data folder: nothing, a plain file at its path, a parent in which
// it cannot be created, or a folder that exists but takes no file.
enum class Fault { None, FileInItsPlace, ReadOnlyParent, ReadOnlyFolder };

struct Case {
  const char* name;
  Fault fault;
};
// GoogleTest finds this by its name and prints the case readably in failure messages instead of as
// raw bytes.
void PrintTo(const Case& value, std::ostream* out) { *out << value.name; }

class DataFolderTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // Comes first, so that the application started by the test looks for its folders inside the
    // sandbox.
    sandbox_.apply_environment();
    // Only the parent is made here. In the writable case the application's own folder is left for
    // the start to create.
    fs::create_directories(sandbox_.data_home());
    switch (GetParam().fault) {
      case Fault::None:
        break;
      case Fault::FileInItsPlace:
        std::ofstream(sandbox_.app_data_dir()) << "not a folder";
        break;
      case Fault::ReadOnlyParent:
        if (!make_read_only(sandbox_.data_home())) GTEST_SKIP() << "no mount here";
        break;
      case Fault::ReadOnlyFolder:
        // A mount needs an existing folder to sit on, so the folders are made while that is still
        // possible. The start then finds the data folder in place but cannot write to it.
        fs::create_directories(sandbox_.log_dir());
        if (!make_read_only(sandbox_.app_data_dir())) GTEST_SKIP() << "no mount here";
        break;
    }
  }
  void TearDown() override {
    // Both unmounts are tried in every case, and their results are ignored, because umount merely
    // fails where nothing is mounted. TearDown runs before the members are destroyed, so sandbox_
    // goes only after its folders are free of the mounts.
    umount(sandbox_.app_data_dir().c_str());
    umount(sandbox_.data_home().c_str());
  }

  testing_support::Sandbox sandbox_;
};

TEST_P(DataFolderTest, AStartThatCannotWriteItsDataFolderSaysWhichAndEnds) {
  std::optional<shell::StartFailure> shown;
  bool loop_ran = false;
  shell::Builder builder;
  builder.context.identifier = "com.tidemark.desktop";
  bool setup_ran = false;
  builder.setup = [&](shell::App&) {
    setup_ran = true;
    return base::ok();
  };
  // The call comes back because run_loop of this backend does not block.
  const int status = shell::run_application(std::make_unique<RecordingBackend>(&shown, &loop_ran),
                                            std::move(builder), {"nortwick-desktop"},
                                            [](shell::App&, const shell::RunEvent&) {});
  if (GetParam().fault == Fault::None) {
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(shown.has_value());
    EXPECT_TRUE(loop_ran);
    // The check leaves nothing behind in the folder.
    for (const auto& entry : fs::directory_iterator(sandbox_.app_data_dir())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".write-check")) << entry.path();
    }
    return;
  }
  // A failed start shows in three ways: exit status 1, a failure handed to the backend, and a loop
  // that never ran.
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(loop_ran) << "the program went on to its window";
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->title, "Tidemark cannot start");
  EXPECT_NE(shown->message.find(sandbox_.app_data_dir().string()), std::string::npos)
      << shown->message;
  // A plain file in the folder's place fails with another system error, so only the two read-only
  // cases are held to this text.
  if (GetParam().fault != Fault::FileInItsPlace) {
    EXPECT_NE(shown->message.find("Read-only file system"), std::string::npos) << shown->message;
  }
}

// The function at the end makes each case's name part of its test's name, so the names have to be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Folders, DataFolderTest,
                         ::testing::Values(Case{"Writable", Fault::None},
                                           Case{"FileInItsPlace", Fault::FileInItsPlace},
                                           Case{"ReadOnlyParent", Fault::ReadOnlyParent},
                                           Case{"ReadOnlyFolder", Fault::ReadOnlyFolder}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Words {
  const char* language;
  const char* title;
  bool right_to_left;
};
void PrintTo(const Words& value, std::ostream* out) { *out << value.language; }

class FailureWordsTest : public ::testing::TestWithParam<Words> {};

TEST_P(FailureWordsTest, NamesTheFolderAndTheCauseInTheSystemsLanguage) {
  // The folder's name contains {cause} itself. If the placeholders were filled in one after the
  // other, folder first, the second pass would also replace that part of the path. The path has to
  // arrive unchanged.
  const shell::UnwritableFolder folder{.folder = "/home/dana/.local/share/{cause}",
                                       .cause = "No space left on device"};
  const auto failure = shell::data_folder_failure(GetParam().language, folder);
  EXPECT_EQ(failure.title, GetParam().title);
  EXPECT_EQ(failure.right_to_left, GetParam().right_to_left);
  EXPECT_NE(failure.message.find("/home/dana/.local/share/{cause}"), std::string::npos);
  EXPECT_NE(failure.message.find("No space left on device"), std::string::npos);
  // No placeholder may be left over. The same check for {cause} would fail on the folder's name,
  // which brings that text in.
  EXPECT_EQ(failure.message.find("{folder}"), std::string::npos);
}

// There are no words for xx, so it falls back to English. Chinese is asked for with its region,
// and ar and he are the two languages here that are written from right to left.
INSTANTIATE_TEST_SUITE_P(Languages, FailureWordsTest,
                         ::testing::Values(Words{"en", "Tidemark cannot start", false},
                                           Words{"ar", "تعذّر تشغيل Tidemark", true},
                                           Words{"he", "לא ניתן להפעיל את Tidemark", true},
                                           Words{"zh-TW", "Tidemark 無法啟動", false},
                                           Words{"xx", "Tidemark cannot start", false}));

// The two variables as the test sets them, where null means not set, and the language expected
// from them.
struct Locale {
  const char* lc_all;
  const char* lang;
  const char* language;
};
void PrintTo(const Locale& value, std::ostream* out) { *out << value.language; }

class SystemLanguageTest : public ::testing::TestWithParam<Locale> {};

TEST_P(SystemLanguageTest, ReadsTheLanguageAsThePageNamesIt) {
  // Removing a variable and setting it to an empty string are different cases, and the last locale
  // in the list needs the second.
  const auto set = [](const char* name, const char* value) {
    if (value) setenv(name, value, 1); else unsetenv(name);
  };
  set("LC_ALL", GetParam().lc_all);
  // LC_MESSAGES ranks between LC_ALL and LANG, so a value inherited from the shell could decide
  // the answer.
  unsetenv("LC_MESSAGES");
  set("LANG", GetParam().lang);
  EXPECT_EQ(shell::system_language(), GetParam().language);
  unsetenv("LC_ALL");
  unsetenv("LANG");
}

// ar_EG.UTF-8 loses its region and encoding and gives ar, while Chinese keeps its region:
// zh_TW.UTF-8 gives zh-TW, and as LC_ALL it wins over the German LANG. The C locale and no locale
// both give en. An empty LC_ALL counts as not set, so the last case reads sr_RS@latin from LANG
// and drops both region and modifier.
INSTANTIATE_TEST_SUITE_P(Locales, SystemLanguageTest,
                         ::testing::Values(Locale{nullptr, "ar_EG.UTF-8", "ar"},
                                           Locale{"zh_TW.UTF-8", "de_DE.UTF-8", "zh-TW"},
                                           Locale{nullptr, "zh_CN.UTF-8", "zh-CN"},
                                           Locale{nullptr, "C.UTF-8", "en"},
                                           Locale{nullptr, nullptr, "en"},
                                           Locale{"", "sr_RS@latin", "sr"}));

}  // namespace
