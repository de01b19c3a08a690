// The guard state's life in one process, and the kill switch refused once quitting began.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "src/proxy_guard/guard_client.h"
#include "tests/support/sandbox.h"

namespace {

using testing_support::Sandbox;

// Hands the sandbox's folders to the guard through the interface it expects from the application.
// It keeps a reference, so the sandbox has to outlive it.
class SandboxPaths final : public shell::Paths {
 public:
  explicit SandboxPaths(const Sandbox& sandbox) : sandbox_(sandbox) {}
  base::Result<std::filesystem::path> app_data_dir() const override {
    return sandbox_.app_data_dir();
  }
  base::Result<std::filesystem::path> app_log_dir() const override { return sandbox_.log_dir(); }
  base::Result<std::filesystem::path> resource_dir() const override {
    return sandbox_.resource_dir();
  }

 private:
  const Sandbox& sandbox_;
};

// The guard's state belongs to the process and can be set up once, so these steps share one test
// and depend on their order: calls before the setup, the setup, a second setup, then quitting.
TEST(GuardClient, StateOnceAndNoKillSwitchWhileQuitting) {
  Sandbox sandbox;
  sandbox.apply_environment();
  const std::uint16_t ports[] = {10808};
  EXPECT_EQ(proxy_guard::release_proxy_guard_lease().error(), "代理守护尚未初始化");
  EXPECT_EQ(proxy_guard::disable_kill_switch_guarded().error(), "代理守护尚未初始化");
  EXPECT_EQ(proxy_guard::cleanup_stale_proxy(ports).error(), "代理守护尚未初始化");
  EXPECT_EQ(proxy_guard::set_system_proxy_guarded("127.0.0.1", 1).error(), "代理守护尚未初始化");

  const SandboxPaths paths(sandbox);
  ASSERT_TRUE(proxy_guard::init_proxy_guard(paths));
  // After the setup the data folder is open to its owner alone.
  EXPECT_EQ(
      std::filesystem::status(sandbox.app_data_dir()).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_all);
  EXPECT_EQ(proxy_guard::init_proxy_guard(paths).error(), "代理守护已经初始化");

  // Quitting is marked after a successful setup, so the refusal below cannot come from missing
  // state.
  proxy_guard::mark_quitting();
  const std::vector<std::string> nodes = {"203.0.113.7"};
  EXPECT_EQ(proxy_guard::enable_kill_switch_guarded(nodes, 10808).error(),
            "程序正在退出，无法启用 Kill Switch");
  // The refusal comes before any side effect: netsh was not run and no lease was written.
  EXPECT_FALSE(std::filesystem::exists(sandbox.host_root() / "firewall" / "netsh.log"));
  EXPECT_FALSE(std::filesystem::exists(sandbox.lease_path()));
}

}  // namespace
