/*
 * Drives the page bridge in both directions without a browser. Message text goes in through
 * take_page_message and comes out either as an Invocation for the invoke hook or as a script for a
 * window; the tests compare the two recorded lists. Events go the other way, where
 * emit_to_listeners turns one event into a script for each listener.
 */
#include "shell/page_bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace shell {
namespace {

struct Taken {
  std::vector<Invocation> calls;
  std::vector<std::pair<std::string, std::string>> scripts;  // window, script
};

Taken take(std::string_view text) {
  Taken taken;
  BackendHooks hooks;
  hooks.invoke = [&](Invocation call) { taken.calls.push_back(std::move(call)); };
  // The window name and the origin are passed beside the text, not read from it, and reach the
  // Invocation unchanged.
  take_page_message(hooks, text, "main", "nortwick://localhost",
                    [&](const std::string& window, const std::string& script) {
                      taken.scripts.emplace_back(window, script);
                    });
  return taken;
}

TEST(PageBridge, ACallGoesToTheFrameworkAndItsAnswerToThePage) {
  auto taken = take(R"({"id":7,"cmd":"get_version","args":{"a":1}})");
  ASSERT_EQ(1u, taken.calls.size());
  const auto& call = taken.calls.front();
  EXPECT_EQ("get_version", call.command);
  EXPECT_EQ("main", call.window);
  EXPECT_EQ("nortwick://localhost", call.origin);
  EXPECT_EQ(R"({"a":1})", base::json::dump(call.args));
  // Taking the call sends nothing to the page by itself; a script appears once the responder is
  // used.
  EXPECT_TRUE(taken.scripts.empty());
  call.responder.resolve(Value("1.0.13"));
  call.responder.reject("late");  // answered once
  ASSERT_EQ(1u, taken.scripts.size());
  EXPECT_EQ("main", taken.scripts[0].first);
  // The script carries the id 7, true for success and the answer as JSON, which is why the version
  // stands in quotes.
  EXPECT_EQ(R"(window.__NORTWICK_IPC_ANSWER__(7, true, "1.0.13");)", taken.scripts[0].second);

  // A message without args still runs, and the command gets an empty object rather than null.
  auto no_args = take(R"({"id":8,"cmd":"x"})");
  ASSERT_EQ(1u, no_args.calls.size());
  EXPECT_EQ("{}", base::json::dump(no_args.calls[0].args));
}

// A call that cannot run is answered under its number when it has one, so that the page's
// promise settles; without a number nothing can be answered.
TEST(PageBridge, WhatIsNoCall) {
  struct Case {
    std::string_view text;
    // The id that the refusal must carry, or nullopt where no script may be sent.
    std::optional<std::string> answered_id;
  };
  const Case cases[] = {
      {R"({"id":5,"cmd":42})", "5"},
      {R"({"id":6})", "6"},
      {R"({"id":-3,"cmd":null,"args":{}})", "-3"},
      {R"({"id":"5","cmd":"get_version"})", std::nullopt},
      {R"({"id":1.5,"cmd":"get_version"})", std::nullopt},
      {R"({"cmd":"get_version"})", std::nullopt},
      {R"(["get_version"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto taken = take(c.text);
    EXPECT_TRUE(taken.calls.empty()) << c.text;
    // An id given as the string "5" or as 1.5 is no whole number, so those calls stay unanswered
    // although their cmd is valid.
    if (!c.answered_id) {
      EXPECT_TRUE(taken.scripts.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(1u, taken.scripts.size()) << c.text;
    // Only the start is compared: false marks the refusal, and the wording of the reason is left
    // open.
    EXPECT_TRUE(taken.scripts[0].second.starts_with("window.__NORTWICK_IPC_ANSWER__(" +
                                                    *c.answered_id + ", false, "))
        << taken.scripts[0].second;
  }
}

TEST(PageBridge, EventsGoToEachListenersWindow) {
  std::vector<std::pair<std::string, std::string>> sent;
  emit_to_listeners({{.id = 1, .window = "main", .handler = 3}, {.id = 2, .window = "other", .handler = 4}},
                    "tray://toggle-connection", Value(nullptr),
                    [&](const std::string& window, const std::string& script) {
                      sent.emplace_back(window, script);
                    });
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("main", sent[0].first);
  // The script first tests that the handler function exists, so an event that arrives before the
  // page has defined it does nothing instead of throwing. The leading 3 is the listener's handler,
  // while the id inside the object is the listener's own, 1.
  EXPECT_EQ(R"(window.__NORTWICK_IPC_EVENT__ && window.__NORTWICK_IPC_EVENT__(3, {"event":"tray://toggle-connection","id":1,"payload":null});)",
            sent[0].second);
  EXPECT_EQ("other", sent[1].first);
}

}  // namespace
}  // namespace shell
