#pragma once
// The message a second start hands to the running instance over the single-instance channel
// (a socket on Linux, a named pipe on Windows): its arguments and working folder as one line
// of JSON, answered by the line "ok".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

// The line to send, newline included.
std::string encode_hand_over(const std::vector<std::string>& args, const std::string& cwd);

// The hand-over in `line` (without its newline); nothing when the line is not one. Arguments
// that are not texts are left out, a missing folder is empty.
std::optional<HandOver> decode_hand_over(std::string_view line);

// The running instance's answer once it has taken the arguments.
inline constexpr std::string_view kHandOverAccepted = "ok";

}  // namespace shell
