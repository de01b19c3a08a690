// fake-powershell: a stand-in for the system's PowerShell, installed as "powershell" on PATH.
//
// It accepts exactly the command lines the client runs:
//   powershell -NoProfile -NonInteractive -Command SCRIPT
// and knows each SCRIPT the client sends by its fixed text around the quoted values. Any
// other command line fails with exit code 1 and a message on standard error, so a client that
// builds a script wrongly (a quote not doubled, say) sees a failure as it would on Windows.
//
// A file hang-powershell in the stand-in root makes every run wait first: the number of
// milliseconds it holds, or 600 s when it is empty (a hang, which then fails).
//
// Scripts:
//   the orphan-core clean-up: stops every process named "xray" whose program path equals the
//   quoted path (compared without regard to ASCII case, as PowerShell does) and prints the
//   number found.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <thread>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fake_firewall/run_tool.h"

namespace {

// The five single-quote characters of PowerShell: ASCII and U+2018 to U+201B.
constexpr std::array<std::string_view, 5> kQuotes = {"'", "\xE2\x80\x98", "\xE2\x80\x99",
                                                     "\xE2\x80\x9A", "\xE2\x80\x9B"};

std::optional<std::string_view> quote_at(std::string_view text) {
  for (const std::string_view quote : kQuotes) {
    if (text.starts_with(quote)) return quote;
  }
  return std::nullopt;
}

// Reads the body of a single-quoted string that starts right after the opening quote: a quote
// character doubled stands for itself, a single one ends the string. Answers the value and
// what follows the closing quote.
std::optional<std::pair<std::string, std::string_view>> single_quoted(std::string_view text) {
  std::string value;
  while (!text.empty()) {
    if (auto quote = quote_at(text)) {
      text.remove_prefix(quote->size());
      if (auto second = quote_at(text)) {
        value.append(*second);
        text.remove_prefix(second->size());
        continue;
      }
      return std::make_pair(value, text);
    }
    value.push_back(text.front());
    text.remove_prefix(1);
  }
  return std::nullopt;
}

// A script made of a fixed text that ends with an opening quote, the quoted value, its closing
// quote and another fixed text.
std::optional<std::string> value_between(std::string_view script, std::string_view before,
                                         std::string_view after) {
  if (!script.starts_with(before)) return std::nullopt;
  auto quoted = single_quoted(script.substr(before.size()));
  if (!quoted || quoted->second != after) return std::nullopt;
  return quoted->first;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string process_name(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::optional<std::string> process_path(const std::string& pid) {
  char target[4096];
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target);
  if (n <= 0) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

int stop_processes_named_xray_at(const std::string& path) {
  std::vector<int> found;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      const std::string pid = entry->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (process_name(pid) != "xray") continue;
      auto exe = process_path(pid);
      if (exe && equal_ignoring_ascii_case(*exe, path)) found.push_back(std::stoi(pid));
    }
    ::closedir(proc);
  }
  for (const int pid : found) ::kill(pid, SIGKILL);
  std::printf("%zu\r\n", found.size());
  return 0;
}

struct Script {
  std::string_view before;
  std::string_view after;
  std::function<int(const std::string&)> run;
};

const std::vector<Script>& known_scripts() {
  static const std::vector<Script> scripts = {
      {"$p = Get-Process -Name xray -ErrorAction SilentlyContinue | Where-Object { $_.Path -eq '",
       " }; $p | Stop-Process -Force -ErrorAction SilentlyContinue; @($p).Count",
       stop_processes_named_xray_at},
  };
  return scripts;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // A slow PowerShell (a cold start, a long rule list) or one that hangs (a broken profile, a
  // stuck module): a hang lasts far longer than any caller's limit, and still ends should
  // nobody cut it off.
  if (auto root = platform::host_root()) {
    std::ifstream knob(*root / "hang-powershell");
    if (knob) {
      std::string text;
      knob >> text;
      const long long ms = text.empty() ? 600'000 : std::stoll(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      if (ms >= 600'000) return 1;
    }
  }
  // The firewall scripts act on the stand-in firewall's rules.
  if (auto code = fake_firewall::run_firewall_script(args)) return *code;
  if (args.size() != 4 || args[0] != "-NoProfile" || args[1] != "-NonInteractive" ||
      args[2] != "-Command") {
    std::fprintf(stderr, "fake-powershell: unexpected command line\n");
    return 1;
  }
  for (const Script& script : known_scripts()) {
    if (auto value = value_between(args[3], script.before, script.after)) return script.run(*value);
  }
  std::fprintf(stderr, "fake-powershell: unknown script: %s\n", args[3].c_str());
  return 1;
}
