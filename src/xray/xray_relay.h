#pragma once
// Live outbound changes through the running core's API: removals by tag, then additions, one
// relay file per added outbound.

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "shell/paths.h"

namespace xray {

// Removes the outbounds tagged in `remove_tags_json` (a JSON array of texts; failed removals
// only go to standard error), then adds those of `add_outbounds_json` (a JSON array) one by
// one, stopping at the first that fails. Calls follow one another.
base::Status apply_relay_delta(const shell::Paths& paths, std::string_view remove_tags_json,
                               std::string_view add_outbounds_json);

// The name of the relay file for the added outbound at `index`.
std::string relay_file_name(std::size_t index);

// Compact JSON with the members of every object in ascending byte order of their keys (a key
// given twice keeps its last value).
std::string dump_sorted(const base::json::Value& value);

}  // namespace xray
