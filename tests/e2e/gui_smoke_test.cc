// The real nortwick-desktop under a virtual X display: the window, the embedded page, an IPC
// round trip, the content security policy, local storage across a restart and a screenshot.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include <random>
#include <thread>

#include "base/json.h"
#include "platform/process.h"
#include "tests/support/sandbox.h"

namespace {

using base::json::Value;
using testing_support::Sandbox;
using namespace std::chrono_literals;

// Runs in the page once it has loaded, as the body of an async function.
constexpr const char* kProbe = R"JS(
const ipc = window.__NORTWICK_IPC__;
const version = await ipc.invoke('get_version', {});
let refused = null;
try { await ipc.invoke('plugin:window|show', {}); } catch (error) { refused = error; }
const heard = [];
const unlisten = await ipc.listen('smoke://ping', (event) => heard.push(event.payload));
await ipc.invoke('plugin:event|emit', { event: 'smoke://ping', payload: { n: 1 } });
await new Promise((resolve) => setTimeout(resolve, 100));
await unlisten();
await ipc.invoke('plugin:event|emit', { event: 'smoke://ping', payload: { n: 2 } });
window.__unhashedRan = false;
const script = document.createElement('script');
script.textContent = 'window.__unhashedRan = true;';
document.head.appendChild(script);
await new Promise((resolve) => setTimeout(resolve, 300));
// The window never leaves its origin: neither a script nor a link to another one moves it.
location.assign('file:///etc/hostname');
const link = document.createElement('a');
link.href = 'myapp://elsewhere';
document.body.appendChild(link);
link.click();
await new Promise((resolve) => setTimeout(resolve, 300));
const persisted = localStorage.getItem('smoke-persist');
localStorage.setItem('smoke-persist', 'kept');
return {
  version, refused, persisted, heard,
  unhashedRan: window.__unhashedRan,
  hashedInline: document.documentElement.dataset.inlineScript ?? null,
  mounted: document.getElementById('app') !== null,
  origin: location.origin === 'null' ? location.href.split('/').slice(0, 3).join('/') : location.origin,
  title: document.title,
};
)JS";

// Owns one Xvfb process for the length of a test. A caller gets one only from start(), and
// destruction terminates the server and waits for it, so clients have to be ended first.
class VirtualDisplay {
 public:
  // Starts Xvfb on a free display number; nothing when it cannot be started. It does not reset
  // when its last client leaves, so a client started right after another is not refused.
  static std::optional<VirtualDisplay> start() {
    std::random_device random;
    for (int attempt = 0; attempt < 5; ++attempt) {
      // The remainder is 0 to 699, so display numbers run from 200 to 899, away from the low ones
      // a real desktop uses.
      const int number = 200 + static_cast<int>(random() % 700);
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
      // A socket file already there means the number is taken. Moving on uses up one of the five
      // attempts.
      if (std::filesystem::exists(socket)) continue;
      auto child = platform::spawn({.program = "Xvfb",
                                    .args = {":" + std::to_string(number), "-screen", "0",
                                             "1280x900x24", "-nolisten", "tcp", "-noreset"}},
                                   platform::SpawnOptions{});
      // Another number would not help when the program cannot be run, so this gives up at once and
      // the tests skip themselves.
      if (!child) return std::nullopt;  // not installed
      // The server creates its socket when it is ready for clients. 100 polls of 50 ms give it
      // about 5 s.
      for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) {
        auto status = child->try_wait();
        // A server that has already exited will not create the socket, so the rest of the 5 s is
        // not spent waiting for it.
        if (status && status->has_value()) break;
        std::this_thread::sleep_for(50ms);
      }
      if (std::filesystem::exists(socket)) return VirtualDisplay(std::move(*child), number);
      (void)child->terminate();
      (void)child->wait();
    }
    return std::nullopt;
  }
  VirtualDisplay(VirtualDisplay&&) = default;
  ~VirtualDisplay() {
    if (child_) {
      (void)child_->terminate();
      (void)child_->wait();
    }
  }
  std::string name() const { return ":" + std::to_string(number_); }

 private:
  VirtualDisplay(platform::Child child, int number) : child_(std::move(child)), number_(number) {}
  std::optional<platform::Child> child_;
  int number_;
};

// What the client reports in its single probe line: the value returned by the page script, the
// state of the window, the number of tray icons and the snapshot entry, which is compared with the
// requested path.
struct ProbeResult {
  Value probe;
  Value window;
  std::uint64_t trays = 0;
  Value snapshot;
};

// Starts the client, waits for the probe's line (30 s at most) and ends the client.
std::optional<ProbeResult> run_client(const Sandbox& sandbox, const VirtualDisplay& display,
                                      std::vector<std::string> args,
                                      const std::filesystem::path& snapshot) {
  platform::SpawnOptions options;
  // Standard output is piped because the probe's line arrives there, while standard error goes
  // straight to the test's own log, where it helps to explain a failure.
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kInherit;
  // The sandbox's environment has to be assigned first, since this replaces the whole map and
  // would wipe out the display settings added below.
  options.environment = sandbox.environment();
  options.environment["DISPLAY"] = display.name();
  // Keeps GTK on X11, so the window opens on the virtual display even when the tests are run from
  // a Wayland session.
  options.environment["GDK_BACKEND"] = "x11";
  options.environment["WAYLAND_DISPLAY"] = std::nullopt;
  options.environment["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
  options.environment["NO_AT_BRIDGE"] = "1";
  // The script travels to the client in an environment variable, and the next one names the file
  // for the screenshot.
  options.environment["NORTWICK_SHELL_PROBE"] = kProbe;
  options.environment["NORTWICK_SHELL_PROBE_SNAPSHOT"] = snapshot.string();
  auto child =
      platform::spawn({.program = NORTWICK_DESKTOP_PATH, .args = std::move(args)}, options);
  if (!child) {
    ADD_FAILURE() << child.error();
    return std::nullopt;
  }
  std::optional<ProbeResult> result;
  // A single deadline covers the whole wait. Each read below gets just the time that is left, so a
  // client that keeps printing other lines cannot stretch the 30 s.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line =
        child->stdout_pipe().read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
    // No line means that the time ran out or the output could not be read further. Leaving the
    // loop rather than returning makes sure that the child is still terminated and waited for.
    if (!line) break;
    // Other output, such as log lines, shares the stream and is passed over.
    if (!line->starts_with("{\"probe\"")) continue;
    auto parsed = base::json::parse(*line);
    if (!parsed) break;
    result = ProbeResult{*parsed->find("probe"), *parsed->find("window"),
                         parsed->find("trays")->as_u64().value_or(0), *parsed->find("snapshot")};
    break;
  }
  (void)child->terminate();
  (void)child->wait();
  // Checked after the child has been ended, so a failed probe leaves no client behind. It also
  // covers output that stopped early and a probe line that did not parse.
  if (!result) ADD_FAILURE() << "the page probe did not report within 30 s";
  return result;
}

// Returns the string under the key, or the whole object as JSON in parentheses when the key is
// absent or holds another type. A failed comparison then shows everything the page sent, including
// an error it reported in place of the expected fields.
std::string text(const Value& object, const char* key) {
  const Value* value = object.find(key);
  return value && value->is_string() ? value->as_string() : "(" + base::json::dump(object) + ")";
}

// Two runs share one sandbox and one display. The first checks the page and its policy and stores
// a value in local storage; the second has to find that value, which works only because both see
// the same profile directories.
TEST(GuiSmoke, TheWindowShowsThePageUnderItsPolicyAndKeepsLocalStorage) {
  auto display = VirtualDisplay::start();
  if (!display) GTEST_SKIP() << "no X server could be started (is Xvfb installed?)";

  Sandbox sandbox;
  const std::filesystem::path artefacts = NORTWICK_TEST_ARTIFACT_DIR;
  std::filesystem::create_directories(artefacts);
  const auto screenshot = artefacts / "gui-smoke.png";
  // Removes the picture of an earlier test run, so that the PNG check below can pass only on a
  // file written by this one.
  std::filesystem::remove(screenshot);

  auto first = run_client(sandbox, *display, {}, screenshot);
  // The checks below read through this result, so the test has to stop here when there is none.
  ASSERT_TRUE(first);
  const Value& page = first->probe;
  EXPECT_EQ(text(page, "version"), "1.0.13");
  // Position 0 means that the refusal starts with this text; whatever follows it is left open.
  EXPECT_EQ(text(page, "refused").find("plugin:window|show not allowed"), 0u);
  EXPECT_EQ(*page.find("unhashedRan"), Value(false)) << "an inline script without its hash ran";
  EXPECT_EQ(*page.find("mounted"), Value(true));
  EXPECT_EQ(text(page, "origin"), "nortwick://localhost");
  EXPECT_EQ(text(page, "title"), "Tidemark");
  // The probe reads the key before it writes 'kept', so in a fresh sandbox the first run sees null
  // and the second run sees the value.
  EXPECT_EQ(*page.find("persisted"), Value(nullptr));
  // The probe emits n = 1 while it listens and n = 2 after it has stopped. A second entry here
  // would mean that the listener outlived its removal.
  EXPECT_EQ(base::json::dump(*page.find("heard")), R"([{"n":1}])");
  // Checked only with the fixture page, whose own inline script sets this attribute; the
  // counterpart of unhashedRan above.
  if (NORTWICK_WEB_FIXTURE) EXPECT_EQ(text(page, "hashedInline"), "ran");

  EXPECT_EQ(text(first->window, "title"), "Tidemark");
  EXPECT_EQ(*first->window.find("visible"), Value(true));
  EXPECT_EQ(*first->window.find("width"), Value(900));
  EXPECT_EQ(*first->window.find("height"), Value(700));
  EXPECT_EQ(first->trays, 1u);
  EXPECT_EQ(first->snapshot, Value(screenshot.string()));
  // A PNG file starts with the byte 0x89 followed by the letters PNG, hence the three characters
  // from index 1.
  EXPECT_EQ(testing_support::read_file(screenshot).substr(1, 3), "PNG");

  // Started again, minimised: hidden, with the tray, and the page's local storage is back.
  auto second =
      run_client(sandbox, *display, {"--minimized"}, artefacts / "gui-smoke-minimized.png");
  ASSERT_TRUE(second);
  EXPECT_EQ(text(second->probe, "persisted"), "kept");
  // The page still loaded and answered the probe, so a start with --minimized hides the window
  // without holding back the page.
  EXPECT_EQ(*second->window.find("visible"), Value(false));
  EXPECT_EQ(second->trays, 1u);
}

// The page processes that `parent` runs now (WebKit's web processes are its children).
std::vector<int> web_processes_of(int parent) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process directories in /proc have names made of digits alone; entries such as "self" or
    // "meminfo" are skipped, which also keeps std::stoi below from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and this read, and is then simply left out.
    if (!std::getline(stat, line)) continue;
    // The program name stands in parentheses and may itself hold spaces or parentheses, so it is
    // taken from the first '(' to the last ')'. In "412 (WebKitWebProces) S 400 ..." that gives
    // the name, and the text from two characters after the ')' gives state S and parent 400.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    // The kernel keeps 15 characters of a program name.
    if (ppid == parent && comm == "WebKitWebProces" && state != 'Z')
      found.push_back(std::stoi(name));
  }
  return found;
}

// Kills the page process from outside and expects the client to survive, report the loss and bring
// up exactly one new page process. The client is started here rather than through run_client
// because it has to stay alive after its first probe line.
TEST(GuiSmoke, APageProcessThatEndsIsReplacedByTheSamePageLoadedAgain) {
  auto display = VirtualDisplay::start();
  if (!display) GTEST_SKIP() << "no X server could be started (is Xvfb installed?)";
  Sandbox sandbox;
  platform::SpawnOptions options;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kInherit;
  options.environment = sandbox.environment();
  options.environment["DISPLAY"] = display->name();
  options.environment["GDK_BACKEND"] = "x11";
  options.environment["WAYLAND_DISPLAY"] = std::nullopt;
  options.environment["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
  options.environment["NO_AT_BRIDGE"] = "1";
  options.environment["NORTWICK_SHELL_PROBE"] = "return {loaded: true};";
  auto child = platform::spawn({.program = NORTWICK_DESKTOP_PATH, .args = {}}, options);
  ASSERT_TRUE(child) << child.error();
  // Reads the client's output until a line holds `text`, at most 30 s.
  const auto read_until = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line =
          child->stdout_pipe().read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now()));
      if (!line) return false;
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(read_until("\"loaded\":true"));
  const std::vector<int> before = web_processes_of(child->pid());
  // With exactly one page process there is no doubt which one to kill, and before[0] is valid.
  ASSERT_EQ(before.size(), 1u);
  // SIGKILL cannot be caught, so the process ends without any clean-up, as in a crash.
  ASSERT_EQ(::kill(before[0], SIGKILL), 0);

  EXPECT_TRUE(read_until("the web view's process ended"));
  std::vector<int> after;
  // The message can come before the new process exists, so this polls for about 10 s, 100 times
  // 100 ms, until a different process id shows up.
  for (int i = 0; i < 100; ++i) {
    after = web_processes_of(child->pid());
    if (!after.empty() && after[0] != before[0]) break;
    std::this_thread::sleep_for(100ms);
  }
  // Exactly one: no replacement fails the test, and so does a second page process beside it.
  ASSERT_EQ(after.size(), 1u) << "no page process after the end of the last";
  EXPECT_NE(after[0], before[0]);
  (void)child->terminate();
  (void)child->wait();
}

}  // namespace
