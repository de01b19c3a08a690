#pragma once
// Small helpers for what a test reads from nortwick-headless and from the test machine: the
// parts of an answer line, free loopback ports, bounded waits and the processes of a program.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace testing_support {

using base::json::Value;
using namespace std::chrono_literals;

// Command arguments from their members.
Value args(base::json::Object members);

// True for a harness notice of `kind` ("ready", "state", "run-event", ...).
bool is_harness(const Value& message, std::string_view kind);

// True for an answer that reports success.
bool ok(const Value& answer);
// The value of an answer, which the test expects to report success; "<no value>" when it has
// none.
Value value_of(const Value& answer);
// The error text of an answer; a text naming the whole answer when it has none.
std::string error_of(const Value& answer);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// Asks `condition` until it holds or `limit` has passed; answers its last word.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s);

// Live processes whose program is `exe` (an ended, unreaped one has no program any more).
std::vector<int> processes_of(const std::filesystem::path& exe);
// Kills every process of `exe`: a test that fails midway may leave one running on its own.
void kill_processes_of(const std::filesystem::path& exe);

}  // namespace testing_support
