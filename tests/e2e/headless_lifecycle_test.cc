// Start-up, second starts, the tray and the exit path of a real nortwick-headless process.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/answers.h"
#include "tests/support/harness.h"

namespace {

using base::json::Array;
using base::json::Object;
using testing_support::Harness;
using testing_support::Sandbox;
using testing_support::Value;
using namespace std::chrono_literals;

// Expects the answer of app.state() with at least one window. The reference points into state:
// passing a temporary is fine within one expression, as in visible(app.state()), but the result
// must not be kept beyond it.
const Value& main_window(const Value& state) {
  return state.find("windows")->as_array().at(0);
}
bool visible(const Value& state) {
  return main_window(state).find("visible")->as_bool();
}
bool focused(const Value& state) {
  return main_window(state).find("focused")->as_bool();
}

// The menu of the first tray, separators included. The same lifetime rule as for main_window()
// applies, so callers that loop over it hold the state in a variable.
const Array& tray_menu(const Value& state) {
  return state.find("trays")->as_array().at(0).find("menu")->as_array();
}

// Separators become "---" in their place, so comparing with an expected list checks their
// positions along with the texts and their order.
std::vector<std::string> menu_texts(const Value& state) {
  std::vector<std::string> texts;
  for (const auto& entry : tray_menu(state)) {
    texts.push_back(entry.find("separator") ? "---" : entry.find("text")->as_string());
  }
  return texts;
}

// Messages without an "event" member, or with one that is not a string, answer false instead of
// failing.
bool is_event(const Value& m, const char* name) {
  const Value* event = m.find("event");
  return event && event->is_string() && event->as_string() == name;
}

// Runs a second start in the same sandbox and answers its exit status.
int second_start(const Sandbox& sandbox, std::vector<std::string> args) {
  // The result is the exit status alone, so standard output is dropped; standard error is passed
  // on and shows up with the test's own output.
  platform::SpawnOptions options;
  options.stdout_mode = platform::Stdio::kNull;
  options.stderr_mode = platform::Stdio::kInherit;
  // The environment of the sandbox leads the new process to the same data folder as the running
  // one. Separate folders make separate instances, so without this the start would not count as a
  // second one.
  options.environment = sandbox.environment();
  auto child =
      platform::spawn({.program = testing_support::headless_program(), .args = args}, options);
  // -2 means the process could not be started and -1 that it was still running at the limit, so
  // neither can pass for the 0 the tests expect.
  if (!child) return -2;
  // 500 rounds of 10 ms make a limit of about 5 s.
  for (int i = 0; i < 500; ++i) {
    auto status = child->try_wait();
    // There are two layers to look through: whether the query worked, and whether an exit status
    // is there yet. A failed query is treated like a process still running and is tried again.
    if (status && status->has_value()) return **status;
    std::this_thread::sleep_for(10ms);
  }
  (void)child->terminate();
  return -1;
}

TEST(HeadlessStartup, MinimizedOnlyForTheExactWord) {
  struct Case {
    std::vector<std::string> args;
    bool visible;
  };
  // Position does not matter, but the argument has to match as a whole and in lower case:
  // "--other" before it still hides the window, while "=1" behind it or capitals leave it visible.
  const Case cases[] = {
      {{}, true},
      {{"--minimized"}, false},
      {{"--other", "--minimized"}, false},
      {{"--minimized=1"}, true},
      {{"--MINIMIZED"}, true},
  };
  for (const auto& c : cases) {
    // A data folder of its own for every case keeps one start from being taken for a second start
    // of another.
    Sandbox sandbox;
    Harness app(sandbox, c.args);
    const Value state = app.state();
    EXPECT_EQ(visible(state), c.visible) << (c.args.empty() ? "" : c.args.back());
    // The tray exists either way.
    EXPECT_EQ(state.find("trays")->as_array().size(), 1u);
  }
}

TEST(HeadlessStartup, AppDataFolderIsPrivate) {
  Sandbox sandbox;
  Harness app(sandbox);
  const auto perms = std::filesystem::status(sandbox.app_data_dir()).permissions();
  // perms::all covers the nine access bits, so other mode bits are ignored. What remains has to be
  // 0700: everything for the owner, nothing for group or others.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST(HeadlessTray, MenuAsBuilt) {
  Sandbox sandbox;
  Harness app(sandbox);
  const Value state = app.state();
  const Value& tray = state.find("trays")->as_array().at(0);
  EXPECT_EQ(tray.find("tooltip")->as_string(), "Tidemark");
  EXPECT_EQ(*tray.find("icon"), Value(Object{{"width", Value(32)}, {"height", Value(32)}}));
  EXPECT_TRUE(tray.find("menu_on_left_click")->as_bool());
  const std::vector<std::string> expected = {
      "未连接", "---", "连接", "选择节点\u2026", "---", "显示主窗口", "退出 Tidemark"};
  EXPECT_EQ(menu_texts(state), expected);
  // Pairs of id and enabled flag in menu order, without the separators. The status line is the one
  // entry that cannot be chosen.
  const std::vector<std::pair<std::string, bool>> ids = {{"tray-status", false},
                                                         {"tray-toggle", true},
                                                         {"tray-nodes", true},
                                                         {"show", true},
                                                         {"quit", true}};
  std::size_t next = 0;
  // The menu has seven entries, two of them separators. next advances only for the other five and
  // so stays in step with ids.
  for (const auto& entry : tray_menu(state)) {
    if (entry.find("separator")) continue;
    EXPECT_EQ(entry.find("id")->as_string(), ids[next].first);
    EXPECT_EQ(entry.find("enabled")->as_bool(), ids[next].second);
    ++next;
  }
}

TEST(HeadlessTray, MenuChoicesAndIconClicks) {
  Sandbox sandbox;
  // Starting hidden makes the later steps tell something: the toggle must leave the window hidden
  // and the nodes entry must bring it up.
  Harness app(sandbox, {"--minimized"});

  // The status line does nothing; toggle sends its event and leaves the window hidden.
  app.send(Value(Object{{"control", Value("tray-menu")}, {"id", Value("tray-status")}}));
  app.send(Value(Object{{"control", Value("tray-menu")}, {"id", Value("tray-toggle")}}));
  // Accepts the first event of any name. The status line was chosen before the toggle, so an event
  // sent for it would arrive first and fail the name check.
  const Value toggle = app.wait_for([](const Value& m) { return m.find("event") != nullptr; });
  EXPECT_TRUE(is_event(toggle, "tray://toggle-connection"));
  EXPECT_EQ(*toggle.find("payload"), Value(nullptr));
  EXPECT_FALSE(visible(app.state()));

  // Nodes shows the window first, then sends its event.
  app.send(Value(Object{{"control", Value("tray-menu")}, {"id", Value("tray-nodes")}}));
  const Value nodes = app.wait_for([](const Value& m) { return m.find("event") != nullptr; });
  EXPECT_TRUE(is_event(nodes, "tray://open-node-selector"));
  EXPECT_EQ(*nodes.find("payload"), Value(nullptr));
  // The event goes out after the window is shown, so once it has arrived the state can be asked
  // without another wait.
  EXPECT_TRUE(visible(app.state()));

  // A right click or a left press does nothing; a left release shows, restores and focuses.
  app.send(Value(Object{{"control", Value("minimize")}}));
  // Each of the next three messages departs from a plain left release in one field: button, state
  // or kind. Fields left out stand for the left release itself, as the bare message further down
  // shows.
  app.send(Value(Object{{"control", Value("tray-icon")}, {"button", Value("right")}}));
  app.send(Value(Object{{"control", Value("tray-icon")}, {"state", Value("down")}}));
  app.send(Value(Object{{"control", Value("tray-icon")}, {"kind", Value("double-click")}}));
  Value state = app.state();
  // One check covers all three messages, since any of them acting like a left release would have
  // restored the window.
  EXPECT_TRUE(main_window(state).find("minimized")->as_bool());
  app.send(Value(Object{{"control", Value("tray-icon")}}));
  state = app.state();
  EXPECT_FALSE(main_window(state).find("minimized")->as_bool());
  EXPECT_TRUE(focused(state));
}

TEST(HeadlessTray, UpdateTray) {
  Sandbox sandbox;
  Harness app(sandbox);
  // The empty "nodes" text is applied as an empty label and does not keep the old one. The order
  // of members matters to the second half, which drops the last and alters the first.
  const Value texts(Object{{"status", Value("已连接")},
                           {"toggle", Value("断开")},
                           {"nodes", Value("")},
                           {"show", Value("Show")},
                           {"quit", Value("Quit")}});
  EXPECT_EQ(*app.call("update_tray", texts).find("value"), Value(nullptr));
  const std::vector<std::string> expected = {"已连接", "---", "断开", "", "---", "Show", "Quit"};
  EXPECT_EQ(menu_texts(app.state()), expected);

  // A call without "quit" is refused before any label changes.
  Object partial = texts.as_object();
  // Drops "quit" and gives "status" a new text. If labels were set one by one while the arguments
  // are read, "changed" would already be in the menu when the call is refused.
  partial.pop_back();
  partial[0].second = Value("changed");
  const Value refused = app.call("update_tray", Value(partial));
  EXPECT_FALSE(refused.find("ok")->as_bool());
  EXPECT_NE(refused.find("error")->as_string().find("`quit`"), std::string::npos);
  EXPECT_EQ(menu_texts(app.state()), expected);
}

TEST(HeadlessTray, QuitItemEndsTheProgram) {
  Sandbox sandbox;
  Harness app(sandbox);
  app.send(Value(Object{{"control", Value("tray-menu")}, {"id", Value("quit")}}));
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST(HeadlessSecondStart, QuitEndsTheRunningInstance) {
  Sandbox sandbox;
  Harness app(sandbox);
  // The 0 here belongs to the second process only; the wait_exit() that follows is what shows that
  // the running one has ended too.
  EXPECT_EQ(second_start(sandbox, {"--quit"}), 0);
  EXPECT_EQ(app.wait_exit(), 0);
}

// With no instance to end, "--quit" ends at once (second_start allows 5 s): nothing is set up,
// not even the log.
TEST(HeadlessSecondStart, QuitWithNoInstanceRunningEndsAtOnce) {
  Sandbox sandbox;
  EXPECT_EQ(second_start(sandbox, {"--quit"}), 0);
  EXPECT_FALSE(std::filesystem::exists(sandbox.log_dir() / "nortwick.log"));
  // The key is free again: the next start is the one instance.
  Harness app(sandbox);
  EXPECT_EQ(*app.call("get_version").find("value"), Value("1.0.13"));
}

TEST(HeadlessSecondStart, OtherArgumentsShowTheWindowOfTheOneInstance) {
  Sandbox sandbox;
  Harness app(sandbox, {"--minimized"});
  // Without this check, a window that was visible from the start would pass the later ones.
  ASSERT_FALSE(visible(app.state()));
  EXPECT_EQ(second_start(sandbox, {"--something"}), 0);
  // second_start() returns when the second process ends, which does not tell how far the running
  // one has come. Its own message does, so the state is asked after that.
  app.wait_for([](const Value& m) { return testing_support::is_harness(m, "second-instance"); });
  const Value state = app.state();
  EXPECT_TRUE(visible(state));
  EXPECT_TRUE(focused(state));
  EXPECT_EQ(second_start(sandbox, {}), 0);
  // Still one instance, still answering.
  EXPECT_EQ(*app.call("get_version").find("value"), Value("1.0.13"));
}

TEST(HeadlessSecondStart, SeparateDataFoldersAreSeparateInstances) {
  Sandbox first_box, second_box;
  Harness first(first_box);
  Harness second(second_box);
  EXPECT_EQ(*second.call("get_version").find("value"), Value("1.0.13"));
  // Asked last, so the first instance is seen to answer still after the second one has started
  // beside it.
  EXPECT_EQ(*first.call("get_version").find("value"), Value("1.0.13"));
}

TEST(HeadlessLog, RotatesAtStartAndBeforeAWrite) {
  Sandbox sandbox;
  // 5 * 1024 * 1024 bytes, 5 MiB.
  constexpr std::size_t kLimit = 5'242'880;
  const auto log = sandbox.log_dir() / "nortwick.log";
  // Three old rotated files and a current file at the limit: the start rotates at once and
  // keeps exactly two rotated files, the newest.
  testing_support::write_file(sandbox.log_dir() / "nortwick_2020-01-01_00-00-00.log", "a");
  // The dates in the names follow the order of writing, so age by name and age by file time agree.
  testing_support::write_file(sandbox.log_dir() / "nortwick_2020-01-02_00-00-00.log", "b");
  testing_support::write_file(sandbox.log_dir() / "nortwick_2020-01-03_00-00-00.log", "c");
  testing_support::write_file(log, std::string(kLimit, 'x'));

  // A directory is listed in no set order, so the names are sorted. Their date parts have a fixed
  // width, which makes name order the same as time order.
  const auto rotated = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.log_dir())) {
      const std::string name = entry.path().filename().string();
      if (name != "nortwick.log") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  {
    Harness app(sandbox);
    const auto names = rotated();
    // Three old files and the one just rotated make four, of which two stay: the one of 2020-01-03
    // and the new one, whose later date sorts it last. Checked fatally because both are indexed
    // next.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "nortwick_2020-01-03_00-00-00.log");
    EXPECT_TRUE(std::regex_match(
        names[1], std::regex(R"(nortwick_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)")));
    // The size is still exactly the limit, so the file was moved whole, with no line added first.
    EXPECT_EQ(std::filesystem::file_size(sandbox.log_dir() / names[1]), kLimit);
    // The program ends when its input closes. It has to be gone before the log is overwritten
    // below, or it could still write to that file.
    app.close_input();
    app.wait_exit();
  }

  // A current file just under the limit rotates before the write that would pass it.
  testing_support::write_file(log, std::string(kLimit - 10, 'y'));
  Harness app(sandbox);
  // 5,242,870 bytes are in the file, so a line of 100 characters cannot fit under 5,242,880 and
  // must land in a fresh one.
  app.call("write_log", Value(Object{{"line", Value(std::string(100, 'z'))}}));
  const std::string current = testing_support::read_file(log);
  EXPECT_NE(current.find(std::string(100, 'z')), std::string::npos);
  // A file this small cannot contain the filler, which is over five million bytes long.
  EXPECT_LT(current.size(), 1000u);
  // The first run left two rotated files and this one added another, so the surplus is removed on
  // this path as well as at the start.
  EXPECT_EQ(rotated().size(), 2u);
}

}  // namespace
