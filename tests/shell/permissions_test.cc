// The grants of window "main" and the opener's URL scope.
#include <gtest/gtest.h>

#include <map>

#include "app_config/grants.h"
#include "shell/permissions.h"

namespace {

using shell::Caller;

// Built on first use and then shared by the tests, which can only read it.
const shell::Authority& authority() {
  static const shell::Authority built = app_config::permission_authority();
  return built;
}

// The caller that the grants are meant for. The refused callers further down each differ from it
// in one field.
const Caller kMain{.window = "main", .app_origin = true};

TEST(Grants, OneHundredTwentyKeysInFifteenFacilities) {
  std::map<std::string, int> per_facility;
  for (auto key : app_config::granted_keys()) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // Counting by facility shows where a key was added or lost, and catches one key swapped for
    // another facility's, which leaves the total at 120.
    ++per_facility[std::string(shell::facility_of(key))];
  }
  EXPECT_EQ(app_config::granted_keys().size(), 120u);
  const std::map<std::string, int> expected = {
      {"app", 7},    {"autostart", 3}, {"dialog", 5},  {"event", 4},   {"image", 5},
      {"menu", 22},  {"opener", 2},    {"path", 8},    {"process", 1}, {"resources", 1},
      {"store", 15}, {"tray", 11},     {"updater", 4}, {"webview", 4}, {"window", 28},
  };
  EXPECT_EQ(per_facility, expected);
  // Grants are held by key, so a key listed twice would make this count smaller than that of the
  // list.
  EXPECT_EQ(authority().grants.size(), 120u);
  // One key can carry more than one entry; open_url has two.
  EXPECT_EQ(authority().grants.at("plugin:opener|open_url").size(), 2u);
}

TEST(Grants, OnlyGrantedKeysRunAndRefusalsNameTheKey) {
  const char* allowed[] = {"plugin:window|hide", "plugin:window|destroy", "plugin:process|restart",
                           "plugin:store|load",  "plugin:event|listen",   "plugin:opener|open_url"};
  for (auto key : allowed) EXPECT_TRUE(shell::check_grant(authority(), key, kMain)) << key;

  // The window and process keys belong to facilities that have other keys granted, so a grant
  // covers one command and not its facility. The last three are near misses: a facility without a
  // command, a trailing space and a capital letter. A key has to match exactly.
  const char* refused[] = {"plugin:window|show",      "plugin:window|set_focus",
                           "plugin:window|set_title", "plugin:process|exit",
                           "plugin:shell|open",       "plugin:shell|execute",
                           "plugin:log|log",          "plugin:store",
                           "plugin:window|hide ",     "plugin:Window|hide"};
  for (auto key : refused) {
    auto checked = shell::check_grant(authority(), key, kMain);
    ASSERT_FALSE(checked) << key;
    EXPECT_NE(checked.error().find(key), std::string::npos) << checked.error();
    EXPECT_NE(checked.error().find("not allowed"), std::string::npos) << checked.error();
  }
}

TEST(Grants, OnlyThePageOfTheOwnOriginInWindowMain) {
  // The name mainx would pass a comparison by prefix, and the empty name one that takes a missing
  // window for a match.
  const Caller others[] = {{.window = "main", .app_origin = false},
                           {.window = "other", .app_origin = true},
                           {.window = "mainx", .app_origin = true},
                           {.window = "", .app_origin = true}};
  for (const auto& caller : others) {
    EXPECT_FALSE(shell::check_grant(authority(), "plugin:window|hide", caller)) << caller.window;
  }
}

TEST(OpenerScope, HttpHttpsMailtoAndTelOnly) {
  // check_grant is given no URL, so whether a particular one may be opened is a separate question,
  // put to this scope.
  const auto& scope = authority().facility_scopes.at("opener");
  const std::pair<std::string_view, bool> cases[] = {
      {"https://example.com/terms", true},
      {"http://example.com", true},
      {"mailto:help@example.com", true},
      {"tel:+4930123456", true},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"nortwick://localhost/index.html", false},
      {"javascript:alert(1)", false},
      {"HTTPS://A.EXAMPLE", true},
      {"Mailto:help@example.com", true},
      {"FILE:///etc/passwd", false},
      {std::string_view("https://a.example\0.evil", 24), false},
      {"https:", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(shell::url_in_scope(scope, url), ok) << url;
}

TEST(Glob, StarAndQuestionMark) {
  EXPECT_TRUE(shell::glob_match("main", "main"));
  EXPECT_FALSE(shell::glob_match("main", "main2"));
  // A star may stand for no characters at all.
  EXPECT_TRUE(shell::glob_match("m*n", "mn"));
  // The first star takes "xx", the second "xxa", and b meets the last character. With a c
  // appended, as in the next check, one character is left over and the match fails, since the
  // pattern has to cover the whole text.
  EXPECT_TRUE(shell::glob_match("*a*b", "xxaxxab"));
  EXPECT_FALSE(shell::glob_match("*a*b", "xxaxxabc"));
  EXPECT_TRUE(shell::glob_match("m?in", "main"));
}

}  // namespace
