#pragma once
// Finding and ending core processes that an earlier run of this installation left behind.

#include <cstdint>
#include <string>
#include <string_view>

namespace xray {

// The PowerShell script that stops every process named "xray" whose program is the one at
// `exe_text` and prints how many it found.
std::string orphan_cleanup_script(std::string_view exe_text);

// The count that the script printed: trimmed, then an unsigned decimal number; anything else
// counts as 0.
std::uint64_t orphan_count_from_output(std::string_view out);

}  // namespace xray
