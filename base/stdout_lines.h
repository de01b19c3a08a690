#pragma once
// Standard output is shared by the log and by the headless harness's protocol; every writer
// goes through here so that whole lines never interleave.

#include <string>
#include <string_view>

namespace base {

// Writes `line` followed by "\n" to standard output as one unit and flushes it.
void write_stdout_line(std::string_view line);

// How a log record is written to standard output: as it is, unless the program has a protocol
// of its own there (the headless harness), which then puts each record into a line of its
// protocol. Set once at start, before any record is written.
using StdoutRecordFormat = std::string (*)(std::string_view record);
void set_stdout_record_format(StdoutRecordFormat format);

// One log record as one line of standard output, in the format set above.
void write_stdout_record(std::string_view record);

}  // namespace base
