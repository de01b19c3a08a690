/*
 * Finds leftover core processes with a generated PowerShell script and reads back the number it
 * prints. The program path comes from the same lookup that a start uses, so only copies of this
 * installation's own core match. A failed lookup, a failed run or a non-zero exit code is an
 * error, while unreadable output just counts as 0.
 */
#include "src/xray/xray_orphans.h"

#include "base/text.h"
#include "platform/process.h"
#include "platform/system_tools.h"
#include "src/xray/xray_paths.h"
#include "src/xray/xray_process.h"
#include "src/xray/xray_text.h"

namespace xray {
namespace {

constexpr std::string_view kScriptBeforePath =
    "$p = Get-Process -Name xray -ErrorAction SilentlyContinue | Where-Object { $_.Path -eq '";
// $p is filled before the stop, so the number is what was found; @() makes none or a single
// process count as 0 or 1.
constexpr std::string_view kScriptAfterPath =
    "' }; $p | Stop-Process -Force -ErrorAction SilentlyContinue; @($p).Count";

}  // namespace

std::string orphan_cleanup_script(std::string_view exe_text) {
  std::string script(kScriptBeforePath);
  script.append(powershell_single_quoted(exe_text));
  script.append(kScriptAfterPath);
  return script;
}

std::uint64_t orphan_count_from_output(std::string_view out) {
  const std::string decoded = base::utf8_lossy(out);
  return parse_unsigned_decimal(base::trim_unicode_whitespace(decoded)).value_or(0);
}

// A core running in the slot has the same path and would be ended too, so this belongs before the
// first start.
base::Result<std::uint64_t> cleanup_orphan_xray(const shell::Paths& paths,
                                                std::chrono::milliseconds limit) {
  auto exe = xray_exe_path(paths);
  if (!exe) return base::fail(exe.error());
  const std::string script = orphan_cleanup_script(platform::tool_path_text(*exe));
  auto run =
      platform::run_to_completion({.program = platform::system_tool_path("powershell"),
                                   .args = {"-NoProfile", "-NonInteractive", "-Command", script},
                                   .timeout = limit});
  if (!run) return base::fail("执行 powershell 失败: " + run.error());
  if (run->exit_code != 0) return base::fail("清理孤儿 xray 失败: " + output_text(run->err));
  return orphan_count_from_output(run->out);
}

}  // namespace xray
