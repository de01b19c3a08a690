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
  DWORD size = sizeof data;
  const std::wstring wide = platform::windows::to_wide(name);
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                   wide.c_str(), RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) {
    return L"";
  }
  return data;
}

TEST(AutostartTest, TheRunValueStartsThisProgramWithItsArgumentsUntilItIsRemoved) {
  std::random_device random;
  const std::string name = "nortwick-test-" + std::to_string(random());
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

}  // namespace
