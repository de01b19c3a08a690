#pragma once
// The endpoint commands: thin bodies over the endpoint manager, each under its lock.

#include <string_view>

#include "src/lib/dispatcher.h"

namespace nortwick {

inline constexpr std::string_view kNoApiEndpoint = "没有可用的 API 端点";

base::rt::Task<Answer> cmd_get_api_base_url(shell::App& app, Args args);
base::rt::Task<Answer> cmd_report_api_failure(shell::App& app, Args args);
base::rt::Task<Answer> cmd_probe_endpoints(shell::App& app, Args args);
base::rt::Task<Answer> cmd_get_endpoint_list(shell::App& app, Args args);
base::rt::Task<Answer> cmd_refresh_remote_endpoints(shell::App& app, Args args);

}  // namespace nortwick
