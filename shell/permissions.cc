/*
 * Decides which facility commands a window's page may run and which URLs the opener takes.
 * check_grant refuses on a fitting deny entry before it looks for a grant, and url_in_scope tries
 * its deny patterns before its allow patterns; in both, what nothing allows is refused. Window
 * labels and URLs alike go through glob_match. The functions keep no state and work only on the
 * tables and texts they are given.
 */
#include "shell/permissions.h"

namespace shell {

std::string not_allowed_text(std::string_view key) {
  return std::string(key) + " not allowed. The permissions of this window do not grant it";
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point for the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Let the last "*" take one more character and try again. For "a*c" on "abcc" the "*" first
      // takes nothing, then "b", then "bc", after which the last "c" ends both texts.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string_view facility_of(std::string_view key) {
  if (!key.starts_with(kPluginPrefix)) return {};
  key.remove_prefix(kPluginPrefix.size());
  const auto bar = key.find('|');
  return bar == std::string_view::npos ? std::string_view{} : key.substr(0, bar);
}

namespace {

bool entry_fits(const GrantEntry& entry, const Caller& caller) {
  if (entry.local && !caller.app_origin) return false;
  if (!entry.local) return false;  // no remote context is granted by this shell
  // An entry without window patterns fits no caller.
  for (const auto& pattern : entry.windows) {
    if (glob_match(pattern, caller.window)) return true;
  }
  return false;
}

bool any_fits(const std::vector<GrantEntry>& entries, const Caller& caller) {
  for (const auto& entry : entries) {
    if (entry_fits(entry, caller)) return true;
  }
  return false;
}

}  // namespace

base::Status check_grant(const Authority& authority, std::string_view key, const Caller& caller) {
  if (auto denied = authority.denied.find(key);
      denied != authority.denied.end() && any_fits(denied->second, caller)) {
    return base::fail(not_allowed_text(key));
  }
  auto granted = authority.grants.find(key);
  // A key missing from the table is refused just like one whose entries fit another window.
  if (granted == authority.grants.end() || !any_fits(granted->second, caller)) {
    return base::fail(not_allowed_text(key));
  }
  return base::ok();
}

namespace {

bool matches_any(const std::vector<base::json::Value>& patterns, std::string_view url) {
  for (const auto& pattern : patterns) {
    const auto* text = pattern.find("url");
    if (text && text->is_string() && glob_match(text->as_string(), url)) return true;
  }
  return false;
}

}  // namespace

std::string with_lower_case_scheme(std::string_view url) {
  std::string out(url);
  // A scheme is a letter followed by letters, digits, "+", "-" or "."; it ends at the first ":".
  for (char& c : out) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == ':' || !(letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool url_in_scope(const Scope& scope, std::string_view url) {
  // The system would read the URL only up to a NUL, so what it opened is not what was checked.
  if (url.find('\0') != std::string_view::npos) return false;
  const std::string normalized = with_lower_case_scheme(url);
  // Only the URL is lowered, so a pattern must spell its scheme in lower case to match.
  if (matches_any(scope.deny, normalized)) return false;
  return matches_any(scope.allow, normalized);
}

}  // namespace shell
