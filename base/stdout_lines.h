#pragma once
// Standard output is shared by the log and by the headless harness's protocol; every writer
// goes through here so that whole lines never interleave.

#include <string_view>

namespace base {

// Writes `line` followed by "\n" to standard output as one unit and flushes it.
void write_stdout_line(std::string_view line);

}  // namespace base
