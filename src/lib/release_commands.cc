/*
 * Judges the client version through the endpoint manager, and finds, keeps and installs an
 * application update. The update check turns the known endpoints into updater URLs, asks them on
 * the blocking pool and leaves what it finds in the shared pending_update slot. The install takes
 * the update from that slot, so a check must have found one first. The two update commands hold a
 * lock only while they copy or move shared data, not during the download or the install.
 */
#include "src/lib/release_commands.h"

#include "base/json_record.h"
#include "shell/app.h"
#include "shell/updater/updater.h"
#include "src/endpoint_manager/endpoint_manager.h"
#include "src/endpoint_manager/release_policy.h"
#include "platform/url.h"
#include "src/lib/exit_cleanup.h"

namespace nortwick {

namespace em = endpoint_manager;
namespace updater = shell::updater;
using base::json::Object;
using shell::Value;

// A base ending in several slashes gives the same URL as one with none. An empty base leaves a
// text starting with "/updater/", which is not absolute, so nothing is returned.
std::optional<std::string> updater_endpoint_url(std::string_view base, std::string_view version) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = std::string(base) + "/updater/" + std::string(em::kReleasePlatform) + "/" +
                    std::string(em::kReleaseArch) + "/" + std::string(version);
  if (!http::parse_absolute_url(url)) return std::nullopt;
  return url;
}

base::rt::Task<Answer> cmd_check_client_version(shell::App&, Args args) {
  em::EndpointManagerState& state = *args.endpoint_manager;
  // Held across the awaited check, which works on the manager itself; whoever else needs this
  // mutex, the update gate included, waits until the check ends.
  auto guard = co_await state.mutex.lock();
  base::Result<em::ClientVersionStatus> status = co_await em::check_client_version(state.manager);
  if (!status) co_return base::fail(status.error());
  co_return base::json::to_value(*status);
}

base::rt::Task<Answer> cmd_check_app_update(shell::App&, Args args) {
  std::vector<em::ApiEndpoint> endpoints;
  {
    auto guard = co_await args.endpoint_manager->mutex.lock();
    endpoints = em::api_endpoint_list(args.endpoint_manager->manager);
  }
  std::vector<std::string> urls;
  for (const em::ApiEndpoint& endpoint : endpoints) {
    // An endpoint that gives no absolute URL is skipped; the command fails only when none is left.
    if (auto url = updater_endpoint_url(endpoint.url, em::kAppVersion)) urls.push_back(*url);
  }
  if (urls.empty()) co_return base::fail(std::string(kNoUpdateEndpoint));

  updater::Builder builder(updater::app_updater_config());
  if (base::Status set = builder.set_endpoints(std::move(urls)); !set) {
    co_return base::fail(std::string(kUpdateEndpointsInvalid) + set.error());
  }
  base::Result<updater::Updater> built = builder.build();
  if (!built) co_return base::fail(std::string(kUpdaterBuildFailed) + built.error());

  base::rt::Runtime& runtime = co_await base::rt::current_runtime();
  auto call = runtime.spawn_blocking([checker = std::move(*built)] { return checker.check(); });
  base::Result<std::optional<updater::Update>> found = co_await call;
  if (!found) co_return base::fail(std::string(kUpdateCheckFailed) + found.error());
  // The outer result tells whether the check worked, the inner optional whether there is an
  // update. Finding none leaves an update from an earlier check in the slot.
  if (!*found) co_return Value(nullptr);

  // Built before the update is moved into the slot, because version and notes are read from it.
  const Value info(Object{{"version", Value((*found)->version)},
                          {"notes", Value((*found)->notes.value_or(""))}});
  {
    auto guard = co_await args.pending_update->mutex.lock();
    args.pending_update->update = std::move(**found);
  }
  co_return info;
}

base::rt::Task<Answer> cmd_install_app_update(shell::App& app, Args args) {
  std::optional<updater::Update> update;
  {
    auto guard = co_await args.pending_update->mutex.lock();
    update = std::move(args.pending_update->update);
    // A moved-from optional still holds a value; without the reset a second install would go on
    // with an emptied update instead of answering kNoPendingUpdate. A failed download or install
    // therefore needs a new check.
    args.pending_update->update.reset();
  }
  if (!update) co_return base::fail(std::string(kNoPendingUpdate));

  base::rt::Runtime& runtime = co_await base::rt::current_runtime();
  // Works on a copy, since the install step below still needs the update.
  auto fetch = runtime.spawn_blocking([&app, update = *update] {
    std::uint64_t downloaded = 0;
    return updater::download(update, [&](std::size_t chunk, std::optional<std::uint64_t> total) {
      // Events carry the running sum: chunks of 100 and 50 bytes report 100, then 150. The total
      // is null when the size is not known.
      downloaded += chunk;
      const Value payload(Object{{"downloaded", Value(downloaded)},
                                 {"total", total ? Value(*total) : Value(nullptr)}});
      (void)app.emit(kUpdaterProgressEvent, payload);
    });
  });
  base::Result<std::string> package = co_await fetch;
  if (!package) co_return base::fail(std::string(kUpdateDownloadFailed) + package.error());

  // Reached only with a complete package, so a failed download does not disconnect the user.
  auto install = runtime.spawn_blocking(
      [update = std::move(*update), package = std::move(*package)]() -> base::Status {
        // Disconnect first, without marking the program as quitting: should the installer
        // fail to start, the client stays usable.
        exit_cleanup();
        return updater::install(update, package);
      });
  base::Status installed = co_await install;
  if (!installed) co_return base::fail(std::string(kUpdateInstallFailed) + installed.error());
  co_return Value(nullptr);
}

}  // namespace nortwick
