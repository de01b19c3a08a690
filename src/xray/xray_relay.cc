/*
 * Applies a batch of outbound changes to the running core by starting its executable once per
 * removal and once per addition. Both JSON lists are parsed and the tags checked before the first
 * command runs, so malformed input changes nothing in the core. A failed removal is only reported
 * to standard error, while a failed addition ends the batch and is returned to the caller. An
 * added outbound travels through a temporary file in the configuration directory, written with
 * sorted keys and named by its position in the list.
 */
#include "src/xray/xray_relay.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/json_record.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "src/xray/xray_paths.h"
#include "src/xray/xray_query.h"
#include "src/xray/xray_text.h"

namespace xray {
namespace {

using base::json::Value;

// The relay files of two calls would share names, so calls follow one another.
std::mutex& relay_delta_lock() {
  // The local static is created on first use, which C++ makes thread-safe, so there is no start-up
  // order to mind.
  static std::mutex lock;
  return lock;
}

// A tag that is empty or starts with "-" would read as an option to the core's API command.
bool is_usable_tag(std::string_view tag) {
  return !tag.empty() && !tag.starts_with('-');
}

void report_to_stderr(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Rebuilds the value recursively: arrays keep their order, objects pass through a map that orders
// the keys and lets a later duplicate overwrite an earlier one. {"b":1,"a":2,"b":3} becomes
// {"a":2,"b":3}.
Value sorted(const Value& value) {
  if (value.is_array()) {
    base::json::Array items;
    items.reserve(value.as_array().size());
    for (const Value& item : value.as_array()) items.push_back(sorted(item));
    return Value(std::move(items));
  }
  if (value.is_object()) {
    std::map<std::string, const Value*> last;
    for (const auto& [key, member] : value.as_object()) last[key] = &member;
    base::json::Object members;
    members.reserve(last.size());
    for (const auto& [key, member] : last) members.emplace_back(key, sorted(*member));
    return Value(std::move(members));
  }
  return value;
}

// Returns nothing on purpose of its contract: neither a failed start nor a nonzero exit code keeps
// the caller from going on to the next tag.
void remove_outbound(const std::filesystem::path& exe, const std::string& server,
                     const std::string& tag) {
  auto run = platform::run_to_completion({.program = exe, .args = {"api", "rmo", server, tag}});
  if (!run) {
    report_to_stderr("rmo " + tag + " 失败: " + run.error());
  } else if (run->exit_code != 0) {
    report_to_stderr("rmo " + tag + " 返回非零: " + output_text(run->err) + " " +
                     output_text(run->out));
  }
}

base::Status add_outbound(const std::filesystem::path& exe, const std::string& server,
                          const std::filesystem::path& dir, std::size_t index,
                          const Value& outbound) {
  const std::filesystem::path file = dir / relay_file_name(index);
  // The command gets a small configuration document, so the single outbound is wrapped as
  // {"outbounds":[...]}.
  const Value document(base::json::Object{{"outbounds", Value(base::json::Array{outbound})}});
  if (auto saved = platform::write_private_file_atomic(file, dump_sorted(document)); !saved) {
    return base::fail("保存 outbound 文件失败: " + saved.error());
  }
  auto run = platform::run_to_completion(
      {.program = exe, .args = {"api", "ado", server, base::path_to_os_text(file)}});
  if (!run) return base::fail("ado 失败: " + run.error());
  std::error_code ignored;
  // Deleted before the exit code is looked at, so a refused outbound leaves no file behind either.
  // A failed deletion does not count as a failed addition.
  std::filesystem::remove(file, ignored);
  if (run->exit_code != 0) {
    return base::fail("ado outbound #" + std::to_string(index) +
                      " 返回非零: " + output_text(run->err) + " " + output_text(run->out));
  }
  return base::ok();
}

}  // namespace

std::string relay_file_name(std::size_t index) {
  return "relay-delta-add-" + std::to_string(index) + ".json";
}

std::string dump_sorted(const Value& value) {
  return base::json::dump(sorted(value));
}

base::Status apply_relay_delta(const shell::Paths& paths, std::string_view remove_tags_json,
                               std::string_view add_outbounds_json) {
  std::lock_guard serial(relay_delta_lock());

  auto exe = xray_exe_path(paths);
  if (!exe) return base::fail(exe.error());
  auto dir = xray_config_dir(paths);
  if (!dir) return base::fail(dir.error());
  const std::string server = "--server=" + xray_api_server(paths);

  auto remove_tags = base::json::read_record<std::vector<std::string>>(remove_tags_json);
  if (!remove_tags) return base::fail("解析 remove_tags 失败: " + remove_tags.error());
  auto add_outbounds = base::json::read_record<std::vector<Value>>(add_outbounds_json);
  if (!add_outbounds) return base::fail("解析 add_outbounds 失败: " + add_outbounds.error());
  // The whole list is checked before the first removal; a bad tag in last place still stops the
  // call with nothing removed.
  for (const std::string& tag : *remove_tags) {
    if (!is_usable_tag(tag)) return base::fail("无效的 outbound 标签: " + tag);
  }

  for (const std::string& tag : *remove_tags) remove_outbound(*exe, server, tag);
  // There is no rollback. If the addition at index 1 of three fails, index 0 stays in the core and
  // index 2 is not tried.
  for (std::size_t i = 0; i < add_outbounds->size(); ++i) {
    if (auto added = add_outbound(*exe, server, *dir, i, (*add_outbounds)[i]); !added) {
      return added;
    }
  }
  return base::ok();
}

}  // namespace xray
