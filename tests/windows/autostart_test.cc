// The log-on entry in the current user's Run key, under wine's registry.
#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/env.h"
#include "platform/windows/wide.h"
#include "shell/autostart.h"

namespace {

std::wstring run_value(const std::string& name) {
  wchar_t data[2048] = {};
  // In bytes, as the registry call expects: 4096 for 2048 characters of two bytes.
  DWORD size = sizeof data;
  const std::wstring wide = platform::windows::to_wide(name);
  // RegGetValueW ends the string with a null itself, so the buffer can be returned as it is. A
  // failed read gives an empty string, which the test below uses to see that the entry is gone.
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                   wide.c_str(), RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) {
    return L"";
  }
  return data;
}

TEST(AutostartTest, TheRunValueStartsThisProgramWithItsArgumentsUntilItIsRemoved) {
  std::random_device random;
  // A random name keeps the test away from real log-on entries and from other runs.
  const std::string name = "nortwick-test-" + std::to_string(random());
  // The second argument has spaces and quotes, so it survives only if the command line is escaped:
  // its inner quotes must be stored as \" within an outer pair.
  const shell::Autostart autostart(name, {"--minimized", "a \"quoted\" arg"});

  ASSERT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  const auto program = platform::current_executable();
  ASSERT_TRUE(program);
  // One argument each as CommandLineToArgvW splits the line again.
  EXPECT_EQ(run_value(name),
            L"\"" + program->wstring() + L"\" \"--minimized\" \"a \\\"quoted\\\" arg\"");

  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_EQ(run_value(name), L"");
  EXPECT_TRUE(autostart.disable()) << "removing a missing entry is no error";
}

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Windows keeps the user's on or off choice for a startup entry here, under the same value name as
// in the Run key.
constexpr wchar_t kApprovedKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

void set_value(const wchar_t* key, const std::wstring& name, DWORD type, const void* data,
               DWORD size) {
  // A failed ASSERT leaves this helper but not the test that called it, which goes on with the
  // next step.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, name.c_str(), type, data, size), ERROR_SUCCESS);
}

void set_text(const wchar_t* key, const std::wstring& name, DWORD type, const std::wstring& text) {
  // The size is in bytes and includes the closing null: "abc" takes (3 + 1) * 2 = 8.
  set_value(key, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// The switch reads "on" only when Windows would start this program at log-on as it was asked
// to: the entry holds this program's own command and the user's startup settings do not
// record it as turned off.
TEST(AutostartTest, OnOnlyWhenWindowsWouldStartThisProgramWithItsArguments) {
  std::random_device random;
  const std::string name = "nortwick-test-" + std::to_string(random());
  const std::wstring wide_name = platform::windows::to_wide(name);
  const shell::Autostart autostart(name, {"--minimized"});
  const auto program = platform::current_executable();
  ASSERT_TRUE(program);
  const std::wstring own = program->wstring();
  std::wstring upper = own;
  // Changes the copy in place. Windows paths ignore letter case, so the upper-case path must still
  // count as this program.
  CharUpperW(upper.data());
  const std::wstring folder = program->parent_path().wstring();
  // Set in this process because the REG_EXPAND_SZ case below names its folder through this
  // variable, and is_enabled() has to expand it here.
  ASSERT_TRUE(SetEnvironmentVariableW(L"NORTWICK_TEST_PROGRAM_FOLDER", folder.c_str()));
  const std::wstring file = program->filename().wstring();
  // Bytes not listed are zero, and records are written at their full 12 bytes. The two "off"
  // records differ in their first byte and in what follows, and both must read as off.
  const BYTE enabled_record[12] = {0x02};
  const BYTE disabled_record[12] = {0x03, 0, 0, 0, 0x11, 0x22};
  const BYTE disabled_too[12] = {0x07};

  // One state of the registry and the answer is_enabled() must give for it.
  struct Case {
    const char* what;
    DWORD type;
    std::wstring command;
    const BYTE* approval;  // nullptr: no approval record
    bool on;
  };
  const Case cases[] = {
      {"own command", REG_SZ, L"\"" + own + L"\" --minimized", nullptr, true},
      {"own path in other letter case", REG_SZ, L"\"" + upper + L"\" \"--minimized\"", nullptr, true},
      {"own path through a variable", REG_EXPAND_SZ,
       L"\"%NORTWICK_TEST_PROGRAM_FOLDER%\\" + file + L"\" --minimized", nullptr, true},
      {"another program", REG_SZ, L"\"C:\\Other\\nortwick-desktop.exe\" --minimized", nullptr,
       false},
      {"own path without the argument", REG_SZ, L"\"" + own + L"\"", nullptr, false},
      {"own path with another argument", REG_SZ, L"\"" + own + L"\" --quit", nullptr, false},
      {"recorded as on", REG_SZ, L"\"" + own + L"\" --minimized", enabled_record, true},
      {"recorded as off", REG_SZ, L"\"" + own + L"\" --minimized", disabled_record, false},
      {"recorded as off, other form", REG_SZ, L"\"" + own + L"\" --minimized", disabled_too, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one value name, so each overwrites the command of the one before.
    set_text(kRunKey, wide_name, c.type, c.command);
    if (c.approval != nullptr) {
      set_value(kApprovedKey, wide_name, REG_BINARY, c.approval, 12);
    } else {
      // Without this a record left by another case would decide the result. The return value is
      // ignored because usually there is no record to delete.
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovedKey, wide_name.c_str());
    }
    EXPECT_EQ(autostart.is_enabled(), c.on);
  }

  // Turning it on clears the user's earlier "off", which would keep Windows from starting it.
  set_value(kApprovedKey, wide_name, REG_BINARY, disabled_record, 12);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  // Leaves no record behind under the random name; it may be gone already, so the result does not
  // matter.
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovedKey, wide_name.c_str());
}

}  // namespace
