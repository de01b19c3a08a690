#pragma once
// The permission authority of the shell's own facility commands ("plugin:FACILITY|COMMAND"):
// which keys a page may run, from which window and origin, and the scopes a command sees.
// The table is data handed over with the application context and never changes.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace shell {

inline constexpr std::string_view kPluginPrefix = "plugin:";

struct GrantEntry {
  // True: only pages of the application's own origin; no remote origin is ever granted.
  bool local = true;
  std::vector<std::string> windows;   // label patterns (glob syntax)
  std::vector<std::string> webviews;  // label patterns
};

struct Scope {
  std::vector<base::json::Value> allow;
  std::vector<base::json::Value> deny;
};

struct Authority {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> grants;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
  std::map<std::string, Scope, std::less<>> facility_scopes;  // by facility name
};

// Where a call comes from.
struct Caller {
  std::string_view window;
  bool app_origin = false;
};

// The refusal text of a facility command that the grants do not allow; names the key.
std::string not_allowed_text(std::string_view key);

// Succeeds when `key` may run for `caller`; else the refusal naming the key.
base::Status check_grant(const Authority& authority, std::string_view key, const Caller& caller);

// The facility of a "plugin:" key ("plugin:store|load" -> "store"); empty for other texts.
std::string_view facility_of(std::string_view key);

// Glob matching: "*" any sequence, "?" any one character.
bool glob_match(std::string_view pattern, std::string_view text);

// `url` with its scheme in lower case (schemes compare without regard to case); the rest
// unchanged.
std::string with_lower_case_scheme(std::string_view url);

// The opener's URL scope: refused by a deny pattern, else accepted by an allow pattern. The
// scheme is compared in lower case; a URL with a NUL inside is never in scope.
bool url_in_scope(const Scope& scope, std::string_view url);

}  // namespace shell
