#pragma once
// The release commands: the judged release policy, and the application update (check, then
// download and install).

#include <optional>
#include <string>
#include <string_view>

#include "src/lib/dispatcher.h"

namespace nortwick {

inline constexpr std::string_view kNoUpdateEndpoint = "没有可用的更新端点";
inline constexpr std::string_view kUpdateEndpointsInvalid = "更新端点无效: ";
inline constexpr std::string_view kUpdaterBuildFailed = "构建 updater 失败: ";
inline constexpr std::string_view kUpdateCheckFailed = "检查更新失败: ";
inline constexpr std::string_view kNoPendingUpdate = "没有待安装的更新，请先检查更新";
inline constexpr std::string_view kUpdateDownloadFailed = "下载更新失败: ";
inline constexpr std::string_view kUpdateInstallFailed = "安装更新失败: ";
inline constexpr std::string_view kUpdaterProgressEvent = "updater://progress";

// "{base without trailing "/"}/updater/windows/x86_64/{version}" when that is an absolute URL.
std::optional<std::string> updater_endpoint_url(std::string_view base, std::string_view version);

base::rt::Task<Answer> cmd_check_client_version(shell::App& app, Args args);
base::rt::Task<Answer> cmd_check_app_update(shell::App& app, Args args);
base::rt::Task<Answer> cmd_install_app_update(shell::App& app, Args args);

}  // namespace nortwick
