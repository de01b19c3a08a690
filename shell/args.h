#pragma once
// Conversion of a command call's named arguments, with the shell's own refusal texts. Each
// refusal names the command and the key.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace shell {

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason);

// Each looks `key` up in the argument object `args` of `command`.
base::Result<std::string> arg_text(std::string_view command, const base::json::Value& args,
                                   std::string_view key);
base::Result<std::uint16_t> arg_u16(std::string_view command, const base::json::Value& args,
                                    std::string_view key);
base::Result<bool> arg_bool(std::string_view command, const base::json::Value& args,
                            std::string_view key);
base::Result<std::vector<std::string>> arg_text_list(std::string_view command,
                                                     const base::json::Value& args,
                                                     std::string_view key);

}  // namespace shell
