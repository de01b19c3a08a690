// The installed program folder, connected end to end under wine: nortwick-headless.exe of the
// package starts bin\xray.exe (the fake core, which reads its routing data files beside it) and
// bin\tidemark-proxy-guard.exe, traffic goes through the core's inbound, and a client that is
// killed leaves no system proxy behind, whether its guard undoes it or the next start does.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/proxy_store.h"
#include "platform/system_info.h"

namespace {

using namespace std::chrono_literals;
using base::json::Object;
using base::json::Value;
using Clock = std::chrono::steady_clock;

// Wine starts a program in about a second on an idle machine, far slower beside other builds.
constexpr auto kStartLimit = 90s;
constexpr auto kAnswerLimit = 60s;
constexpr auto kGuardLimit = 30s;

std::filesystem::path package_dir() {
  auto dir = platform::get_env("NORTWICK_PACKAGE_DIR");
  return dir ? base::path_from_os_text(*dir) : std::filesystem::path();
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

class ScopedSocket {
 public:
  explicit ScopedSocket(SOCKET socket = INVALID_SOCKET) : socket_(socket) {}
  ScopedSocket(const ScopedSocket&) = delete;
  ScopedSocket& operator=(const ScopedSocket&) = delete;
  ~ScopedSocket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port that nothing listens on right now.
std::uint16_t free_port() {
  winsock_ready();
  ScopedSocket probe(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address = loopback(0);
  int size = sizeof address;
  bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

bool send_all(SOCKET socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = send(socket, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string receive_exactly(SOCKET socket, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const int part = recv(socket, bytes.data() + got, static_cast<int>(count - got), 0);
    if (part <= 0) break;
    got += static_cast<std::size_t>(part);
  }
  bytes.resize(got);
  return bytes;
}

// A loopback peer that echoes what one connection sends until it closes.
class EchoPeer {
 public:
  EchoPeer() {
    winsock_ready();
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = loopback(0);
    int size = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      ScopedSocket peer(accept(listener_, nullptr, nullptr));
      if (peer.get() == INVALID_SOCKET) return;
      DWORD limit = 20000;
      setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                 sizeof limit);
      char buffer[4096];
      for (;;) {
        const int got = recv(peer.get(), buffer, sizeof buffer, 0);
        if (got <= 0 || !send_all(peer.get(), std::string_view(buffer, got))) return;
      }
    });
  }
  ~EchoPeer() {
    closesocket(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Sends `text` through the SOCKS5 inbound at `proxy_port` to the echo peer and answers what
// came back ("" when the tunnel did not open).
std::string echo_through_socks(std::uint16_t proxy_port, std::uint16_t target_port,
                               const std::string& text) {
  ScopedSocket tunnel(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  DWORD limit = 20000;
  setsockopt(tunnel.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
             sizeof limit);
  const sockaddr_in proxy = loopback(proxy_port);
  if (connect(tunnel.get(), reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) != 0) {
    return "";
  }
  if (!send_all(tunnel.get(), std::string("\x05\x01\x00", 3)) ||
      receive_exactly(tunnel.get(), 2) != std::string("\x05\x00", 2)) {
    return "";
  }
  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  request += static_cast<char>(target_port >> 8);
  request += static_cast<char>(target_port & 0xff);
  if (!send_all(tunnel.get(), request)) return "";
  const std::string reply = receive_exactly(tunnel.get(), 10);
  if (reply.size() != 10 || reply[1] != 0) return "";
  if (!send_all(tunnel.get(), text)) return "";
  return receive_exactly(tunnel.get(), text.size());
}

// The processes whose parent is `parent` and whose program is named `name`.
std::vector<DWORD> children_named(DWORD parent, const wchar_t* name) {
  std::vector<DWORD> found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, name) == 0) {
      found.push_back(entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  return found;
}

// Ends every process that runs a program of the package folder: a failed step must not leave
// a core or a guard behind, holding the test run's output open.
void end_package_processes() {
  const std::wstring folder = package_dir().native();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE,
                                 FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    wchar_t image[MAX_PATH * 4];
    DWORD size = static_cast<DWORD>(std::size(image));
    if (QueryFullProcessImageNameW(process, 0, image, &size) &&
        _wcsnicmp(image, folder.c_str(), folder.size()) == 0) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, 10000);
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
}

void kill_process(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(process, nullptr) << "process " << pid << " cannot be opened";
  TerminateProcess(process, 1);
  WaitForSingleObject(process, 10000);
  CloseHandle(process);
}

bool proxy_points_at(std::uint16_t port) {
  auto now = platform::query_per_connection_proxy();
  return now && (now->flags & platform::kProxyTypeProxy) &&
         now->proxy_server == "127.0.0.1:" + std::to_string(port);
}

bool proxy_is_off() {
  auto now = platform::query_per_connection_proxy();
  return now && !(now->flags & platform::kProxyTypeProxy);
}

// nortwick-headless.exe of the package, with its data in `data_root`.
class PackagedClient {
 public:
  explicit PackagedClient(const std::filesystem::path& data_root) {
    platform::SpawnOptions options;
    options.stdin_mode = platform::Stdio::kPipe;
    options.stdout_mode = platform::Stdio::kPipe;
    options.stderr_mode = platform::Stdio::kInherit;
    options.environment = {
        {"NORTWICK_TEST_APP_DATA_ROOT", base::path_to_os_text(data_root)},
        // The resource folder is the program's own, as in a real installation.
        {"NORTWICK_RESOURCE_DIR", std::nullopt},
        // The service is not part of this test: its hosts refuse at once.
        {"NORTWICK_TEST_SERVICE_HOST", "127.0.0.1:9"},
        {"NORTWICK_TEST_REGION_PORTAL_HOST", "127.0.0.1:9"},
        {"NORTWICK_TEST_CONNECTIVITY_CHECK_HOST", "127.0.0.1:9"},
    };
    auto started =
        platform::spawn({.program = package_dir() / "nortwick-headless.exe"}, options);
    if (!started) {
      ADD_FAILURE() << "the packaged client does not start: " << started.error();
      return;
    }
    child_.emplace(std::move(*started));
    if (!wait_for([](const Value& line) {
          const Value* harness = line.find("harness");
          return harness && harness->is_string() && harness->as_string() == "ready";
        }, kStartLimit)) {
      ADD_FAILURE() << "the packaged client never became ready";
    }
  }
  ~PackagedClient() {
    if (child_) (void)child_->terminate();
  }

  bool running() const { return child_.has_value(); }
  DWORD pid() const { return static_cast<DWORD>(child_->pid()); }

  // The answer line of one command.
  Value call(const std::string& command, Object args = {}) {
    const int id = ++last_id_;
    const Value line(Object{{"id", Value(id)}, {"cmd", Value(command)}, {"args", Value(args)}});
    if (!child_ || !child_->stdin_pipe().write_all(base::json::dump(line) + "\n")) {
      return Value(Object{{"ok", Value(false)}, {"error", Value("the client is gone")}});
    }
    std::optional<Value> answer;
    wait_for([&](const Value& candidate) {
      const Value* got = candidate.find("id");
      if (got == nullptr || !(*got == Value(id))) return false;
      answer = candidate;
      return true;
    }, kAnswerLimit);
    if (!answer) return Value(Object{{"ok", Value(false)}, {"error", Value("no answer")}});
    return *answer;
  }

  // The pid of the guard that reported ready, as the client logged it.
  std::optional<DWORD> guard_pid() const {
    static const std::regex kReady(R"(\[proxy-guard\] ready pid=(\d+))");
    for (const std::string& line : log_) {
      std::smatch match;
      if (std::regex_search(line, match, kReady)) return static_cast<DWORD>(std::stoul(match[1]));
    }
    return std::nullopt;
  }

  bool logged(const std::string& text) const {
    for (const std::string& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The client's log lines so far, for a failure's message.
  std::string log_text() const {
    std::string text;
    for (const std::string& line : log_) text += line + "\n";
    return text;
  }

  void kill() {
    ASSERT_TRUE(child_);
    ASSERT_TRUE(child_->terminate());
    (void)child_->wait();
    child_.reset();
  }

  // End of input: the exit path, then the program ends.
  int quit() {
    child_->stdin_pipe().close();
    auto code = child_->wait();
    child_.reset();
    return code ? *code : -1;
  }

 private:
  template <typename Match>
  bool wait_for(Match match, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (child_ && Clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto text = child_->stdout_pipe().read_line(std::max(left, 1ms));
      if (!text) return false;
      auto line = base::json::parse(*text);
      if (!line) {
        log_.push_back(*text);
        continue;
      }
      if (const Value* log = line->find("log"); log && log->is_string()) {
        log_.push_back(log->as_string());
        continue;
      }
      if (match(*line)) return true;
    }
    return false;
  }

  std::optional<platform::Child> child_;
  int last_id_ = 0;
  std::vector<std::string> log_;
};

bool answered_ok(const Value& answer) {
  const Value* ok = answer.find("ok");
  return ok && *ok == Value(true);
}

// Wine stores the proxy options but refuses the refresh notification that follows (os error
// 12018); Windows takes both. Everything before the notification has been done.
bool proxy_set_but_not_announced_under_wine(const Value& answer) {
  const Value* error = answer.find("error");
  return error && error->is_string() && error->as_string().ends_with("(os error 12018)");
}

// The shape of the client's documents: every one routes the private ranges directly, which the
// core looks up in bin\geoip.dat (and China's sites in bin\geosite.dat); a package without
// them cannot connect.
std::string core_config(std::uint16_t local_port, std::uint16_t api_port) {
  const auto rule = [](const char* list, const char* code) {
    return Value(Object{{"type", Value("field")},
                        {list, Value(base::json::Array{Value(code)})},
                        {"outboundTag", Value("direct")}});
  };
  const Value config(Object{
      {"routing", Value(Object{{"rules", Value(base::json::Array{rule("ip", "geoip:private"),
                                                                 rule("domain", "geosite:cn")})}})},
      {"api", Value(Object{{"tag", Value("api")}})},
      {"stats", Value(Object{})},
      {"policy", Value(Object{{"system", Value(Object{{"statsInboundUplink", Value(true)},
                                                      {"statsInboundDownlink", Value(true)}})}})},
      {"inbounds",
       Value(base::json::Array{
           Value(Object{{"tag", Value("socks-in")},
                        {"listen", Value("127.0.0.1")},
                        {"port", Value(local_port)},
                        {"protocol", Value("socks")}}),
           Value(Object{{"tag", Value("api")},
                        {"listen", Value("127.0.0.1")},
                        {"port", Value(api_port)},
                        {"protocol", Value("dokodemo-door")}})})},
      {"outbounds", Value(base::json::Array{Value(Object{{"tag", Value("direct")},
                                                          {"protocol", Value("freedom")}})})},
  });
  return base::json::dump(config);
}

// start_xray and set_proxy on the packaged client: the core listens on `local_port` and the
// system proxy points at it under a lease.
void connect(PackagedClient& client, std::uint16_t local_port) {
  const Value started = client.call(
      "start_xray",
      Object{{"config", Value(core_config(local_port, free_port()))}, {"localPort", Value(local_port)}});
  ASSERT_TRUE(answered_ok(started)) << base::json::dump(started);
  const Value proxied = client.call(
      "set_proxy", Object{{"host", Value("127.0.0.1")}, {"port", Value(local_port)}});
  ASSERT_TRUE(answered_ok(proxied) || proxy_set_but_not_announced_under_wine(proxied))
      << base::json::dump(proxied);
  EXPECT_TRUE(proxy_points_at(local_port));
}

class PackageUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(package_dir().empty()) << "run through package-connect.sh";
    auto local = platform::local_app_data_folder();
    ASSERT_TRUE(local);
    data_root_ = *local / ("package-connect-" + std::to_string(platform::current_process_id()));
    std::filesystem::create_directories(data_root_);
    ASSERT_TRUE(
        platform::set_per_connection_proxy({.flags = 1, .proxy_server = "", .proxy_bypass = ""}));
  }
  void TearDown() override {
    end_package_processes();
    std::error_code ignored;
    std::filesystem::remove_all(data_root_, ignored);
  }
  std::filesystem::path lease() const {
    return data_root_ / "com.tidemark.desktop" / "proxy-owner.json";
  }

  std::filesystem::path data_root_;
};

TEST_F(PackageUnderWine, TheProgramFolderHoldsTheClientTheGuardAndTheCoreWithItsData) {
  for (const char* file : {"nortwick-desktop.exe", "bin/tidemark-proxy-guard.exe", "bin/xray.exe",
                           "bin/geoip.dat", "bin/geosite.dat"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(package_dir() / file)) << file;
  }
}

TEST_F(PackageUnderWine, ConnectsAndAKilledClientLeavesNoProxyBehind) {
  const std::uint16_t local_port = free_port();
  {
    // The guard undoes the proxy of a client that was killed.
    PackagedClient client(data_root_);
    ASSERT_TRUE(client.running());
    ASSERT_NO_FATAL_FAILURE(connect(client, local_port));
    ASSERT_TRUE(client.guard_pid()) << "no guard reported ready";
    EXPECT_TRUE(std::filesystem::exists(lease()));

    const EchoPeer target;
    EXPECT_EQ(echo_through_socks(local_port, target.port(), "through the core"),
              "through the core");
    // The client asks the core's api for its counters with bin\xray.exe api statsquery.
    const Value stats = client.call("get_xray_stats");
    ASSERT_TRUE(answered_ok(stats)) << base::json::dump(stats);
    const Value* value = stats.find("value");
    auto counters = value && value->is_string() ? base::json::parse(value->as_string())
                                                : base::Result<Value>(base::fail("not a text"));
    ASSERT_TRUE(counters) << base::json::dump(stats);
    const Value* upload = counters->find("upload");
    ASSERT_NE(upload, nullptr);
    EXPECT_GE(upload->as_u64().value_or(0), std::string("through the core").size());

    const DWORD client_pid = client.pid();
    const std::vector<DWORD> cores = children_named(client_pid, L"xray.exe");
    ASSERT_EQ(cores.size(), 1u) << "the client's core is not bin\\xray.exe";
    client.kill();
    EXPECT_TRUE(eventually([&] { return proxy_is_off() && !std::filesystem::exists(lease()); },
                           kGuardLimit))
        << "the guard left the proxy or the lease";
    // Wine has no PowerShell, with which the next start would end the orphaned core; the test
    // ends it, so that the port is free again.
    for (DWORD core : cores) kill_process(core);
  }
  {
    // A client killed together with its guard: the proxy stays on until the next start.
    PackagedClient client(data_root_);
    ASSERT_TRUE(client.running());
    ASSERT_NO_FATAL_FAILURE(connect(client, local_port));
    const auto guard = client.guard_pid();
    ASSERT_TRUE(guard);
    const std::vector<DWORD> cores = children_named(client.pid(), L"xray.exe");
    kill_process(*guard);
    client.kill();
    for (DWORD core : cores) kill_process(core);
    EXPECT_TRUE(proxy_points_at(local_port));
    EXPECT_TRUE(std::filesystem::exists(lease()));
  }
  {
    PackagedClient client(data_root_);
    ASSERT_TRUE(client.running());
    EXPECT_TRUE(proxy_is_off()) << "the next start left the proxy of the dead client";
    // The lease goes with the proxy. Under wine the refresh notification after the proxy was
    // turned off is refused, and the clean-up stops there, logged, with the lease still in place.
    EXPECT_TRUE(!std::filesystem::exists(lease()) ||
                (client.logged("[startup-cleanup] 系统代理残留检查失败: 通知 Windows 代理设置变更失败: ") &&
                 client.logged("(os error 12018)")))
        << client.log_text();
    EXPECT_EQ(client.quit(), 0);
  }
}

}  // namespace
