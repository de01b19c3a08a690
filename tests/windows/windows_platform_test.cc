// The Win32 backends of the platform seams, run under wine. Where wine differs from Windows
// the test says so and checks what wine shows.
#include <gtest/gtest.h>
#include <winsock2.h>
// clang-format off
#include <windows.h>
// clang-format on

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/named_mutex.h"
#include "platform/net.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_watch.h"
#include "platform/proxy_store.h"
#include "platform/system_info.h"
#include "platform/system_tools.h"
#include "platform/user_protect.h"
#include "tests/platform/ip_text_cases.h"

namespace {

using namespace std::chrono_literals;

// The build passes the path of the child program in NORTWICK_TEST_CHILD. The process tests start
// it with a first argument that picks what it does, such as "args", "exit" or "sleep", so they
// need it built before they run.
const std::filesystem::path kChild = base::path_from_os_text(NORTWICK_TEST_CHILD);

// Windows hands a new process one command line, so the list is quoted into a single text and split
// again by the child. The entries are the ones that plain joining would spoil: an empty argument,
// spaces, a tab, an inner quote, a backslash at the end or before a quote, and letters outside
// ASCII.
TEST(WindowsProcess, ArgumentsArriveExactlyAsGiven) {
  const std::vector<std::string> args = {"args",          "plain",      "two words",       "",
                                         "quote\"inside", "trailing\\", "back\\\\\"slash", "\t",
                                         "ünï 日本"};
  auto run = platform::run_to_completion({.program = kChild, .args = args});
  ASSERT_TRUE(run) << run.error();
  std::string expected;
  // The loop starts at 1 because args[0] only picks the child's mode. The child prints "\n" to a
  // standard output in text mode, which the C runtime writes as "\r\n", so "two words" comes back
  // as "[two words]\r\n".
  for (std::size_t i = 1; i < args.size(); ++i) expected += "[" + args[i] + "]\r\n";
  EXPECT_EQ(run->out, expected);
  EXPECT_EQ(run->exit_code, 0);
}

TEST(WindowsProcess, BothOutputsAreDrainedAndExitCodesKept) {
  // The child writes 256 chunks of 4096 bytes to each stream in turn, more than a pipe normally
  // buffers. A parent that read one stream to its end before the other would leave the child stuck
  // on the full pipe, and neither would finish.
  auto big = platform::run_to_completion({.program = kChild, .args = {"streams", "1048576"}});
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->out.size(), 1048576u);
  EXPECT_EQ(big->err.size(), 1048576u);
  auto code = platform::run_to_completion({.program = kChild, .args = {"exit", "7"}});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code->exit_code, 7);
}

TEST(WindowsProcess, MissingProgramTimeoutAndTerminate) {
  // The folder is missing too, so the system may answer either file not found (2) or path not
  // found (3). The bare name below is looked up by search, where just 2 fits.
  auto missing = platform::run_to_completion({.program = "C:\\nowhere\\none.exe"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().ends_with("(os error 2)") ||
              missing.error().ends_with("(os error 3)"))
      << missing.error();
  auto bare = platform::run_to_completion({.program = "no-such-program-here"});
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().ends_with("(os error 2)")) << bare.error();

  const auto started = std::chrono::steady_clock::now();
  // The child would sleep for 60 s. The bound of 20 s below leaves room for a slow start and still
  // shows that the run gave up at its own limit and did not wait for the child's end.
  auto slow = platform::run_to_completion({.program = kChild, .args = {"sleep"}, .timeout = 300ms});
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("did not finish within 300 ms"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  // A child that has already ended counts as stopped, whether or not it was waited for.
  auto child = platform::spawn({.program = kChild, .args = {"exit", "0"}}, {});
  ASSERT_TRUE(child) << child.error();
  // The watch tells when the child has ended without calling child->wait(), so the first
  // terminate() meets a process that is over but not yet waited for, and the second one meets it
  // after the wait.
  auto watch = platform::ProcessWatch::open(static_cast<std::uint32_t>(child->pid()));
  ASSERT_TRUE(watch) << watch.error();
  ASSERT_EQ(watch->wait(), platform::kWaitObject0);
  EXPECT_TRUE(child->terminate());
  ASSERT_TRUE(child->wait());
  EXPECT_TRUE(child->terminate());
  auto sleeper = platform::spawn({.program = kChild, .args = {"sleep"}}, {.new_session = true});
  ASSERT_TRUE(sleeper) << sleeper.error();
  EXPECT_TRUE(sleeper->terminate());
  auto ended = sleeper->wait();
  ASSERT_TRUE(ended);
  EXPECT_NE(*ended, 0);
}

TEST(WindowsProcess, ChildrenInheritOnlyTheirOwnStreams) {
  // An inheritable handle of ours that is not one of the child's streams.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE event = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // An inherited handle has the same number in the child as in the parent. That lets the child
  // probe for it by value: it ends with 0 when the number is an open handle there and with 1 when
  // it is not.
  const std::string value = std::to_string(reinterpret_cast<std::intptr_t>(event));
  auto run = platform::run_to_completion({.program = kChild, .args = {"handle", value}});
  // The event has to stay open until the run is over; closed earlier, there would be nothing to
  // inherit and the test would prove nothing.
  CloseHandle(event);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 1) << "the child inherited handle " << value;
}

// Polls every 20 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts, and a limit of zero still gets one check. The condition may run
// many times, so it must not change what it looks at.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Builds a path and creates nothing; the process id keeps runs side by side apart. A test that
// makes the file also removes it.
std::filesystem::path scratch_file(const std::string& name) {
  auto local = platform::local_app_data_folder();
  EXPECT_TRUE(local);
  return *local / (name + "-" + std::to_string(platform::current_process_id()));
}

// The restart and the installer start break away from our job when they may, and start inside
// it when the job refuses, as the guard start does.
TEST(WindowsProcess, DetachedStartsStayPossibleInAJobThatForbidsBreakaway) {
  // The marker is the common start of three file names: the child adds "-plain", "-detached" and
  // "-installer", one for each way of starting.
  const auto marker = scratch_file("in-job");
  auto run = platform::run_to_completion(
      {.program = kChild, .args = {"in-job", base::path_to_os_text(marker)}, .timeout = 60s});
  ASSERT_TRUE(run) << run.error();
  // The child ends with 101 when it cannot enter its job and with 102 when it does not find its
  // own path. In both cases it printed no results to check.
  ASSERT_EQ(run->exit_code, 0) << run->out << run->err;
  // The job refuses a child that asks to break away.
  EXPECT_NE(run->out.find("(os error 5)"), std::string::npos) << run->out;
  EXPECT_NE(run->out.find("detached: started"), std::string::npos) << run->out;
  EXPECT_NE(run->out.find("installer: started"), std::string::npos) << run->out;
  // The suffix is joined to the text of the path, not with "/", because it belongs to the file
  // name: "in-job-1234" becomes "in-job-1234-detached", not a file inside a folder.
  auto path_of = [&](const char* suffix) {
    return std::filesystem::path(marker.native() + base::path_from_os_text(suffix).native());
  };
  // The child waited for this start before it ended, so the file is checked at once. It does not
  // wait for the installer, whose file is therefore polled for.
  EXPECT_TRUE(std::filesystem::exists(path_of("-detached")));
  // The installer receives its arguments as given.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path_of("-installer")); }, 20s));
  // The file exists from the moment it is opened, before its text is written and closed. The pause
  // gives the writer time to finish, or the read could find it empty.
  std::this_thread::sleep_for(200ms);
  auto text = platform::read_file_if_exists(path_of("-installer"));
  // Two levels are checked: the outer result fails when reading fails, the inner optional is empty
  // when there is no file.
  ASSERT_TRUE(text && *text);
  // "touch" takes its first argument as the path and writes the others one to a line. It opens the
  // file in binary mode, so the line ends in "\n" alone.
  EXPECT_EQ(**text, "/passive\n");
  // "-plain" appears only if the job let that start through. The error code keeps a failed removal
  // from throwing.
  for (const char* suffix : {"-plain", "-detached", "-installer"}) {
    std::error_code ignored;
    std::filesystem::remove(path_of(suffix), ignored);
  }
}

// A downloaded installer that is no program goes to the handler of its kind through the shell,
// as an .msi goes to the system's installer.
TEST(WindowsProcess, AnInstallerThatIsNoProgramIsOpenedByItsHandler) {
  // Through the merged view of the classes, which is the user's own part for a user without
  // administrator rights.
  const std::wstring kind = L"NortwickTest.Package";
  const std::wstring extension = L".nwpackage";
  // The shell puts the opened file in place of %1 and the remaining arguments in place of %*, so
  // the child runs as touch "<package>.opened" /passive. The quotes keep paths with spaces in one
  // piece.
  const std::wstring command = L"\"" + kChild.native() + L"\" touch \"%1.opened\" %*";
  HKEY key = nullptr;
  // The default value of the extension's key names the class that holds the open command. The size
  // is in bytes and counts the closing null, which sizeof of the literal includes.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, extension.c_str(), nullptr, REG_SZ,
                            L"NortwickTest.Package", sizeof(L"NortwickTest.Package")),
            ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (kind + L"\\shell\\open\\command").c_str(), 0,
                            nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                 static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);

  const auto package = std::filesystem::path(scratch_file("package").native() + L".nwpackage");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the start below opens it.
  std::ofstream(package, std::ios::binary) << "not a program";
  auto started = platform::start_installer(package, {"/passive"});
  ASSERT_TRUE(started) << started.error();
  const auto opened = std::filesystem::path(package.native() + L".opened");
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(opened); }, 20s));
  std::this_thread::sleep_for(200ms);
  auto text = platform::read_file_if_exists(opened);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "/passive\n");

  // Nothing handles this kind: the start fails with the system's text, never silently.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, extension.c_str());
  RegDeleteTreeW(HKEY_CLASSES_ROOT, kind.c_str());
  // The package is still on disk here, so a missing file is not what makes this start fail.
  EXPECT_FALSE(platform::start_installer(package, {}));
  std::error_code ignored;
  std::filesystem::remove(package, ignored);
  std::filesystem::remove(opened, ignored);
}

TEST(WindowsProcess, ProcessWatchSeesTheEnd) {
  auto child = platform::spawn({.program = kChild, .args = {"exit", "0"}}, {});
  ASSERT_TRUE(child) << child.error();
  auto watch = platform::ProcessWatch::open(static_cast<std::uint32_t>(child->pid()));
  ASSERT_TRUE(watch) << watch.error();
  // A process object stays signalled once its process has ended, so the answer is the same whether
  // the child ends before or during the wait.
  EXPECT_EQ(watch->wait(), platform::kWaitObject0);
}

TEST(WindowsNet, LoopbackPortsAndAddresses) {
  // Port 0 stands for whichever port the system picks, so it does not depend on what else is
  // listening.
  EXPECT_TRUE(platform::can_listen_on_loopback(0));
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the system chooses a free one; getsockname below reads
  // it back in network byte order.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing here calls accept: the system completes connections into the listen queue by itself,
  // which is enough for local_port_accepts to succeed.
  ASSERT_EQ(listen(listener, 1), 0);
  int size = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const auto port = ntohs(address.sin_port);
  EXPECT_FALSE(platform::can_listen_on_loopback(port));
  EXPECT_TRUE(platform::local_port_accepts("127.0.0.1", port, std::chrono::milliseconds(1000)));
  EXPECT_TRUE(platform::local_port_accepts("localhost", port, std::chrono::milliseconds(1000)));
  closesocket(listener);
  // With the listener closed, both answers for the same port must turn round.
  EXPECT_TRUE(platform::can_listen_on_loopback(port));
  EXPECT_FALSE(platform::local_port_accepts("127.0.0.1", port, std::chrono::milliseconds(1000)));

  testing_support::expect_address_texts_read_and_written_alike();
  EXPECT_TRUE(platform::on_link_prefixes());
}

TEST(WindowsOsError, SystemAndInternetTexts) {
  // The message is the system's own: Windows says "The system cannot find the file
  // specified.", wine "File not found.".
  const std::string missing = platform::os_error_text(2);
  // System messages usually end in a line break; the full stop right before the suffix shows that
  // it was cut off.
  EXPECT_TRUE(missing.ends_with(". (os error 2)")) << missing;
  EXPECT_FALSE(missing.starts_with("Unknown error")) << missing;
  // ERROR_INTERNET_NAME_NOT_RESOLVED comes from wininet.dll's own message table.
  const std::string internet = platform::os_error_text(12007);
  EXPECT_TRUE(internet.ends_with(" (os error 12007)")) << internet;
  // The suffix alone is 17 characters, so a longer text shows that a message was found in front of
  // it.
  EXPECT_GT(internet.size(), std::string(" (os error 12007)").size());
}

TEST(WindowsNamedMutex, AbandonedCountsAsHeldAndATakenOneTimesOut) {
  const std::string name = "Local\\Nortwick-Test-" + std::to_string(platform::current_process_id());
  // This handle stays open through the whole test. Without it the mutex would vanish with the
  // holder's last handle, and its abandoned state with it.
  auto mutex = platform::NamedMutex::create(name);
  ASSERT_TRUE(mutex) << mutex.error();
  // A holder thread that ends without releasing gives the mutex up as abandoned.
  std::thread holder([&] {
    // A Windows mutex belongs to a thread, and its owner may take it again, so both contention and
    // abandonment need a second thread.
    auto held = platform::NamedMutex::create(name);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->wait(1000ms), platform::kWaitObject0);
  });
  holder.join();
  // An abandoned wait also hands over ownership. From here this thread holds the mutex, which is
  // why the next thread times out.
  EXPECT_EQ(mutex->wait(1000ms), platform::kWaitAbandoned);
  std::thread other([&] {
    auto again = platform::NamedMutex::create(name);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->wait(100ms), platform::kWaitTimeout);
  });
  // The release comes after the join; before it, the other thread could get the mutex within its
  // 100 ms. The thread that owns the mutex has to release it.
  other.join();
  mutex->release();
}

TEST(WindowsProxyStore, WrittenOptionsReadBack) {
  ASSERT_TRUE(platform::set_per_connection_proxy(
      {.flags = 3, .proxy_server = "127.0.0.1:18080", .proxy_bypass = "localhost;<local>"}));
  EXPECT_TRUE(platform::notify_proxy_settings_changed());
  // Wine refuses the refresh notification without an internet handle
  // (ERROR_INTERNET_INCORRECT_HANDLE_TYPE); Windows accepts it.
  if (auto refreshed = platform::notify_proxy_refresh(); !refreshed) {
    EXPECT_TRUE(refreshed.error().ends_with("(os error 12018)")) << refreshed.error();
  }
  auto on = platform::query_per_connection_proxy();
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->proxy_server, "127.0.0.1:18080");
  EXPECT_TRUE(on->flags & platform::kProxyTypeProxy);
  // Wine keeps no bypass list and may report other flag bits; Windows gives both back as set.
  ASSERT_TRUE(platform::set_per_connection_proxy(
      {.flags = 1, .proxy_server = "127.0.0.1:10808", .proxy_bypass = ""}));
  auto off = platform::query_per_connection_proxy();
  ASSERT_TRUE(off) << off.error();
  // The server address was written along with flags 1, which lacks the proxy bit. The bit decides
  // whether the proxy is on, not the presence of an address.
  EXPECT_FALSE(off->flags & platform::kProxyTypeProxy);

  // The phone books are listed; wine's hold no dial-up or VPN entry.
  auto entries = platform::dial_up_connections();
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_TRUE(entries->empty()) << testing::PrintToString(*entries);
}

TEST(WindowsUserProtect, SealedForTheUserAndTheLabel) {
  auto protector = platform::open_user_protector({});
  ASSERT_TRUE(protector) << protector.error();
  auto sealed = (*protector)->protect("refresh-token", "auth.bin/token");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->find("refresh-token"), std::string::npos);
  auto plain = (*protector)->unprotect(*sealed, "auth.bin/token");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "refresh-token");
  // The label is part of the seal: the same bytes under another label must give an error, not a
  // text.
  EXPECT_FALSE((*protector)->unprotect(*sealed, "another-label"));
}

TEST(WindowsSystemInfo, FoldersNamesAndTools) {
  auto roaming = platform::roaming_app_data_folder();
  ASSERT_TRUE(roaming) << roaming.error();
  EXPECT_TRUE(roaming->is_absolute());
  auto local = platform::local_app_data_folder();
  ASSERT_TRUE(local) << local.error();
  EXPECT_NE(*roaming, *local);
  EXPECT_TRUE(platform::physical_dns_hostname().has_value());
  // The test runs as the user signed in to its session.
  EXPECT_TRUE(platform::runs_as_desktop_user());
  auto guid = platform::machine_guid();
  ASSERT_TRUE(guid) << guid.error();
  // A GUID in text form is 32 hexadecimal digits and 4 hyphens, 36 characters.
  EXPECT_EQ(base::trim_unicode_whitespace(*guid).size(), 36u);
  const std::string netsh = platform::tool_path_text(platform::system_tool_path("netsh"));
  EXPECT_TRUE(netsh.ends_with("\\system32\\netsh.exe") || netsh.ends_with("\\System32\\netsh.exe"))
      << netsh;
  EXPECT_TRUE(platform::system_tool_path("powershell").is_absolute());
  EXPECT_EQ(platform::executable_file_name("xray"), "xray.exe");
  // The prefix for verbatim paths is dropped and the forward slash turned: \\?\C:\a/b becomes
  // C:\a\b.
  EXPECT_EQ(platform::tool_path_text(std::filesystem::path(L"\\\\?\\C:\\a/b")), "C:\\a\\b");
}

TEST(WindowsFiles, PrivateWritesAndMissingFiles) {
  auto local = platform::local_app_data_folder();
  ASSERT_TRUE(local);
  const auto dir =
      *local / ("nortwick-test-" + std::to_string(platform::current_process_id())) / L"ünï";
  // Neither the folder named after the process nor the one inside it exists yet, so both levels
  // have to be created.
  ASSERT_TRUE(platform::create_private_dirs(dir));
  const auto file = dir / "lease.json";
  ASSERT_TRUE(platform::write_private_file_through(dir / "lease.tmp", file, "one"));
  // The target already holds "one", so this write has to replace an existing file.
  ASSERT_TRUE(platform::write_private_file_atomic(file, "two"));
  auto read = platform::read_file_if_exists(file);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "two");
  EXPECT_FALSE(std::filesystem::exists(dir / "lease.tmp"));
  ASSERT_TRUE(platform::remove_file_if_exists(file));
  // Removing a file that is already gone counts as success, so a clean-up can be repeated.
  EXPECT_TRUE(platform::remove_file_if_exists(file));
  auto gone = platform::read_file_if_exists(file);
  // A missing file is a successful read with no content, which callers can tell from a read that
  // failed.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
