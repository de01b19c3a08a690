// The code shared by the client and the guard: the proxy-server parser, the proxy store
// round trip and release, the lease reader and writer, and the owner lock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/sha256.h"
#include "platform/process.h"
#include "proxy_common/owner_lock.h"
#include "proxy_common/system_proxy.h"
#include "tests/support/sandbox.h"

namespace {

using namespace proxy_common;
using namespace std::chrono_literals;
using testing_support::Sandbox;

// A text is split into host and port when the port is valid; otherwise the whole text is kept as
// the host with port 0, so nothing the user entered is lost. A disabled proxy gives an empty host
// whatever the text says.
TEST(ParseProxyServer, Table) {
  struct Case {
    bool enabled;
    const char* text;
    const char* host;
    std::uint16_t port;
  };
  // The split is at the last colon, so a bare "::1" becomes host ":" and port 1. A plus sign and
  // leading zeros are accepted; 0, 65536 and an empty host are not. The per-protocol list stays
  // whole although it ends in a valid ":2". Spaces and case in the host are kept.
  const Case cases[] = {
      {false, "10.0.0.1:3128", "", 0},
      {true, "127.0.0.1:10808", "127.0.0.1", 10808},
      {true, "[::1]:8080", "::1", 8080},
      {true, "proxy:+80", "proxy", 80},
      {true, "proxy:080", "proxy", 80},
      {true, "proxy:0", "proxy:0", 0},
      {true, "proxy:65536", "proxy:65536", 0},
      {true, "proxy:-1", "proxy:-1", 0},
      {true, "proxy:+", "proxy:+", 0},
      {true, "proxy:", "proxy:", 0},
      {true, "proxy", "proxy", 0},
      {true, ":8080", ":8080", 0},
      {true, "http=a:1;https=b:2", "http=a:1;https=b:2", 0},
      {true, "::1", ":", 1},
      {true, " LocalHost :10808", " LocalHost ", 10808},
  };
  for (const auto& c : cases) {
    const ProxyServer parsed = parse_proxy_server(c.enabled, c.text);
    EXPECT_EQ(parsed.host, c.host) << c.text;
    EXPECT_EQ(parsed.port, c.port) << c.text;
  }
}

TEST(ProxyComparisons, OwnedAndLocalAreDistinct) {
  const ProxySettings on{.host = "localhost", .bypass = "", .port = 10808, .enabled = true};
  // Ownership ignores the case of the host but needs the same port.
  EXPECT_TRUE(proxy_owned_by(on, "LOCALHOST", 10808));
  EXPECT_FALSE(proxy_owned_by(on, "localhost", 0));
  // Checking that a write took effect is stricter: the host read back must be exactly the one
  // written.
  EXPECT_FALSE(proxy_took_effect(on, "LOCALHOST", 10808));  // byte for byte
  const ProxySettings padded{.host = " LocalHost ", .bypass = "", .port = 10808, .enabled = true};
  const std::uint16_t ports[] = {10808};
  const std::uint16_t other[] = {10809};
  // The parser keeps surrounding spaces, so this comparison has to ignore them, along with case.
  EXPECT_TRUE(proxy_is_local(padded, ports));
  EXPECT_FALSE(proxy_is_local(padded, other));
  const ProxySettings near{.host = "127.0.0.2", .bypass = "", .port = 10808, .enabled = true};
  EXPECT_FALSE(proxy_is_local(near, ports));
}

// Points this process's stand-ins at a sandbox of its own.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("NORTWICK_HOST_ROOT", sandbox_.host_root().c_str(), 1); }
  void knob(const char* name, const std::string& content = "") {
    testing_support::write_file(sandbox_.host_root() / "inet" / name, content);
  }
  Sandbox sandbox_;
};

TEST_F(StoreTest, OffValueAndDisabledRead) {
  ASSERT_TRUE(write_system_proxy(proxy_off_settings()));
  // Switching off still stores an address; it is the flags value of 1 that makes the proxy
  // disabled.
  EXPECT_EQ(sandbox_.proxy_store(),
            R"({"flags":1,"proxy_server":"127.0.0.1:10808","proxy_bypass":""})");
  sandbox_.set_proxy_store(1, "10.0.0.1:3128", "a;b");
  auto read = read_system_proxy();
  ASSERT_TRUE(read);
  // With flags 1 the stored server text is not reported at all, while the bypass list still is.
  EXPECT_EQ(read->host, "");
  EXPECT_EQ(read->port, 0);
  EXPECT_FALSE(read->enabled);
  EXPECT_EQ(read->bypass, "a;b");
}

TEST_F(StoreTest, ReleaseOnlyAMatchingProxy) {
  sandbox_.set_proxy_store(3, "localhost:10808", "x");
  // Success does not mean that something was released: a proxy with another host or port is left
  // alone, and that is no error. The read after these three calls shows that it is still on.
  ASSERT_TRUE(release_system_proxy_if_owned("localhost", 0));
  ASSERT_TRUE(release_system_proxy_if_owned("localhost", 10809));
  ASSERT_TRUE(release_system_proxy_if_owned("127.0.0.1", 10808));
  EXPECT_TRUE(read_system_proxy()->enabled);
  // The same host in another case counts as a match, so this call does switch the proxy off.
  ASSERT_TRUE(release_system_proxy_if_owned("LOCALHOST", 10808));
  EXPECT_FALSE(read_system_proxy()->enabled);
}

TEST_F(StoreTest, FailuresCarryTheirContext) {
  // The knobs pile up and none is taken away, so the order of the cases matters: each new knob has
  // to fail at an earlier step than those already set, or the older error would show instead.
  sandbox_.set_proxy_store(3, "127.0.0.1:1080", "");
  knob("pinned");
  // While pinned, the setting stays on although no call reports a failure; the release notices by
  // reading the proxy back.
  EXPECT_EQ(release_system_proxy_if_owned("127.0.0.1", 1080).error(), "系统代理仍处于启用状态");
  knob("fail-refresh", "5");
  EXPECT_EQ(write_system_proxy(proxy_off_settings()).error(),
            "通知 Windows 代理设置变更失败: Input/output error (os error 5)");
  knob("fail-set", "13");
  // The refresh knob is still set, so this message also shows that setting comes before the
  // notification and ends the write when it fails.
  EXPECT_EQ(write_system_proxy(proxy_off_settings()).error(),
            "设置 Windows 连接代理失败: Permission denied (os error 13)");
  knob("fail-query", "5");
  EXPECT_EQ(read_system_proxy().error(),
            "读取 Windows 连接代理失败: Input/output error (os error 5)");
}

// Each dial-up and VPN entry keeps a proxy of its own, which the system uses while the entry is
// the link: it is written, read and released like the LAN connection's, each on its own.
TEST_F(StoreTest, DialUpEntriesAreWrittenReadAndReleasedEachOnItsOwn) {
  const auto book = sandbox_.host_root() / "inet" / "dial-up-connections.json";
  testing_support::write_file(
      book, R"({"VPN 1":{"flags":1,"proxy_server":"","proxy_bypass":""},)"
            R"("宽带连接":{"flags":3,"proxy_server":"10.0.0.9:3128","proxy_bypass":"x"}})");
  // The argument is the fallback for a failed listing; it is empty here, so the names must come
  // from the system.
  const std::vector<std::string> entries = dial_up_connections_or({});
  ASSERT_EQ(entries, (std::vector<std::string>{"VPN 1", "宽带连接"}));

  const ProxySettings ours{.host = "127.0.0.1", .bypass = "b", .port = 10808, .enabled = true};
  ASSERT_TRUE(write_system_proxy(ours, entries));
  // The empty name is the LAN connection, which the write covers without its being in the list of
  // entries.
  for (const std::string connection : {"", "VPN 1", "宽带连接"}) {
    auto read = read_system_proxy(connection);
    ASSERT_TRUE(read) << connection;
    EXPECT_TRUE(proxy_took_effect(*read, "127.0.0.1", 10808)) << connection;
    EXPECT_EQ(read->bypass, "b") << connection;
  }

  // The user points one entry elsewhere: the release leaves that one alone.
  ASSERT_TRUE(write_connection_proxy(
      {.host = "10.0.0.9", .bypass = "", .port = 3128, .enabled = true}, "宽带连接"));
  ASSERT_TRUE(release_system_proxy_if_owned("127.0.0.1", 10808, entries));
  EXPECT_FALSE(read_system_proxy()->enabled);
  EXPECT_FALSE(read_system_proxy("VPN 1")->enabled);
  EXPECT_EQ(read_system_proxy("宽带连接")->host, "10.0.0.9");

  // An entry that has gone fails with its name, and the others are still released.
  ASSERT_TRUE(write_system_proxy(ours, std::vector<std::string>{"VPN 1"}));
  // The missing entry is put first, so a loop that stopped at the first error would leave "VPN 1"
  // on.
  const std::vector<std::string> with_gone = {"gone", "VPN 1"};
  // The entry's name stands in brackets after the fixed text; messages about the LAN connection
  // have no such part.
  EXPECT_EQ(release_system_proxy_if_owned("127.0.0.1", 10808, with_gone).error(),
            "读取 Windows 连接代理失败 (gone): No such file or directory (os error 2)");
  EXPECT_FALSE(read_system_proxy()->enabled);
  EXPECT_FALSE(read_system_proxy("VPN 1")->enabled);
  EXPECT_EQ(write_system_proxy(ours, with_gone).error(),
            "设置 Windows 连接代理失败 (gone): No such file or directory (os error 2)");

  // When the system cannot list its entries, the ones a lease recorded stand in.
  knob("fail-list", "5");
  const std::vector<std::string> recorded = {"VPN 1"};
  EXPECT_EQ(dial_up_connections_or(recorded), recorded);
}

TEST(LeaseReader, AcceptsAndRejects) {
  const Lease expected{.owner = "4242-1", .host = "127.0.0.1", .port = 10808, .kill_switch = true};
  // Keys may come in any order, unknown ones are skipped and whitespace around the object is fine.
  // A plain array is also read, with its values in field order.
  const char* good[] = {
      R"({"owner":"4242-1","host":"127.0.0.1","port":10808,"kill_switch":true})",
      " {\"kill_switch\":true,\"port\":10808,\"note\":{\"a\":[1]},\"host\":\"127.0.0.1\",\"owner\":"
      "\"4242-1\"}\r\n",
      R"(["4242-1","127.0.0.1",10808,true])",
  };
  for (const char* text : good) {
    auto lease = read_lease_json(text);
    ASSERT_TRUE(lease) << text << ": " << lease.error();
    EXPECT_EQ(*lease, expected);
  }
  // In order: empty text, a byte order mark, text after the object, a port over 65535, a port as a
  // string, a repeated key, a missing field, an array with a fifth element, and null.
  const char* bad[] = {
      "",
      "\xEF\xBB\xBF{\"owner\":\"a\",\"host\":\"\",\"port\":0,\"kill_switch\":false}",
      R"({"owner":"a","host":"","port":0,"kill_switch":false}x)",
      R"({"owner":"a","host":"","port":70000,"kill_switch":false})",
      R"({"owner":"a","host":"","port":"80","kill_switch":false})",
      R"({"owner":"a","owner":"b","host":"","port":0,"kill_switch":false})",
      R"({"owner":"a","host":"","port":0})",
      R"(["a","",0,false,1])",
      "null",
  };
  for (const char* text : bad) EXPECT_FALSE(read_lease_json(text)) << text;
  auto short_array = read_lease_json(R"(["a","",0])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().find("struct Lease with 4 elements"), std::string::npos);
  // A value of the wrong type is reported with its position in the text.
  EXPECT_NE(read_lease_json(R"({"owner":1,"host":"","port":0,"kill_switch":false})")
                .error()
                .find("line 1 column"),
            std::string::npos);
}

// The lease as a guard of an earlier version reads it: four fields, nothing else.
struct EarlierLease {
  std::string owner;
  std::string host;
  std::uint16_t port = 0;
  bool kill_switch = false;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses the template, so the unnamed
// namespace is closed here and opened again below. It must also come before the first use of
// from_value with this type.
template <>
struct base::json::Fields<EarlierLease> {
  static constexpr auto list = std::make_tuple(base::json::field("owner", &EarlierLease::owner),
                                               base::json::field("host", &EarlierLease::host),
                                               base::json::field("port", &EarlierLease::port),
                                               base::json::field("kill_switch",
                                                                 &EarlierLease::kill_switch));
};

namespace {

TEST(LeaseWriter, CompactInFieldOrder) {
  // An empty list of connections is left out, so a lease without dial-up entries is written with
  // just the four fields that every reader knows.
  EXPECT_EQ(lease_to_json(Lease{.owner = "7-9", .host = "", .port = 0, .kill_switch = false}),
            R"({"owner":"7-9","host":"","port":0,"kill_switch":false})");
  const Lease with_entries{.owner = "7-9",
                           .host = "127.0.0.1",
                           .port = 10808,
                           .kill_switch = true,
                           .connections = {"VPN 1", "宽带连接"}};
  const std::string text = lease_to_json(with_entries);
  EXPECT_EQ(text,
            R"({"owner":"7-9","host":"127.0.0.1","port":10808,"kill_switch":true,)"
            R"("connections":["VPN 1","宽带连接"]})");
  EXPECT_EQ(read_lease_json(text), with_entries);
  // A guard of an earlier version still finds its four fields (and releases the LAN proxy).
  auto earlier = base::json::from_value<EarlierLease>(*base::json::parse(text));
  // This reader has no connections field, so it passes because unknown keys are skipped; making
  // the reader stricter would break older guards.
  ASSERT_TRUE(earlier) << earlier.error();
  EXPECT_EQ(earlier->host, "127.0.0.1");
  EXPECT_EQ(earlier->port, 10808);
  EXPECT_TRUE(earlier->kill_switch);
  // The second number is wider than 64 bits: 18446744073709551615 times 10 must be printed in
  // full. The cast comes before the multiplication, which would otherwise wrap.
  EXPECT_EQ(
      make_owner_token(4242, static_cast<unsigned __int128>(18'446'744'073'709'551'615u) * 10),
      "4242-184467440737095516150");
}

TEST(OwnerLockName, FullUnicodeLowerCase) {
  EXPECT_EQ(owner_lock_name("/Data/ÄÖ/Proxy-Owner.json"),
            owner_lock_name("/data/äö/proxy-owner.json"));
  // A capital sigma at the end of a word takes the final form.
  EXPECT_EQ(owner_lock_name("/ΟΔΟΣ/x"), owner_lock_name("/οδος/x"));
  // The name is a fixed prefix plus the hash of the lower-cased path, so "/A/b" is hashed as
  // "/a/b".
  EXPECT_EQ(owner_lock_name("/A/b"), "Local\\Tidemark-ProxyOwner-" + base::sha256_hex("/a/b"));
}

TEST_F(StoreTest, LeaseFilesUnderTheLock) {
  const auto path = sandbox_.root() / "proxy-owner.json";
  // The lease functions take the lock and not a path, so a caller has to hold it before touching
  // the file.
  auto lock = acquire_proxy_owner_lock(path);
  ASSERT_TRUE(lock);
  // The read succeeds and holds no lease, since the file does not exist yet. The star opens the
  // result, so the test is on the optional inside.
  EXPECT_FALSE(*read_lease_file(*lock));
  const Lease lease{.owner = "1-2", .host = "h", .port = 1, .kill_switch = false};
  ASSERT_TRUE(write_lease_file(*lock, lease));
  EXPECT_EQ(testing_support::read_file(path), lease_to_json(lease));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(**read_lease_file(*lock), lease);
  ASSERT_TRUE(remove_lease_file(*lock));
  // Removing a lease that is already gone is a success, so a cleanup can be repeated.
  ASSERT_TRUE(remove_lease_file(*lock));
  testing_support::write_file(path, "");
  // Without the star the result itself is tested: this read is an error, unlike the missing file
  // above.
  EXPECT_FALSE(read_lease_file(*lock));  // an empty file is not "no lease"
}

TEST_F(StoreTest, LockHeldElsewhereTimesOutAndAKilledHolderFreesIt) {
  const auto path = sandbox_.root() / "proxy-owner.json";
  platform::SpawnOptions options;
  options.stdout_mode = platform::Stdio::kPipe;
  options.environment = sandbox_.environment();
  auto holder = platform::spawn(
      {.program = testing_support::lock_holder_program(), .args = {path.string(), "30"}}, options);
  ASSERT_TRUE(holder);
  // Waiting for this line makes sure that the other process has the lock; without it the acquire
  // below could win and the test would fail by chance.
  ASSERT_EQ(holder->stdout_pipe().read_line(5s).value_or(""), "held");

  const auto start = std::chrono::steady_clock::now();
  auto waited = acquire_proxy_owner_lock(path);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "等待代理所有权锁失败: 258");
  // The acquire has to wait its full ten seconds or so: returning much earlier would mean that it
  // did not wait, much later that the limit was not kept.
  EXPECT_GE(elapsed, 9900ms);
  EXPECT_LE(elapsed, 11s);

  ASSERT_TRUE(holder->terminate());
  // The wait returns once the process has ended, so the time measured next covers just the
  // acquire.
  ASSERT_TRUE(holder->wait());
  const auto after_kill = std::chrono::steady_clock::now();
  EXPECT_TRUE(acquire_proxy_owner_lock(path));
  // Far below the timeout, which shows that the holder's death frees the lock with no clean
  // release and no stale state to wait out.
  EXPECT_LE(std::chrono::steady_clock::now() - after_kill, 500ms);
}

}  // namespace
