#pragma once
// The application's build-time configuration: identity, package information and the one
// window. Code and tests read the same values from here.

#include <array>
#include <string_view>

namespace app_config {

// Deployment settings given when the program is built (see app_config/CMakeLists.txt).
#ifndef NORTWICK_WEBSITE_HOST
#error "NORTWICK_WEBSITE_HOST must be set by the build"
#endif
#ifndef NORTWICK_UPDATER_PUBKEY
#error "NORTWICK_UPDATER_PUBKEY must be set by the build"
#endif

inline constexpr std::string_view kIdentifier = "com.tidemark.desktop";
inline constexpr std::string_view kProductName = "Tidemark";
inline constexpr std::string_view kVersion = "1.0.13";
inline constexpr std::string_view kPackageDescription = "Tidemark Desktop - VPN Client";

struct WindowDefinition {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
  bool center;
  bool visible;
};

inline constexpr WindowDefinition kMainWindow{
    .label = "main",
    .url = "index.html",
    .title = "Tidemark",
    .width = 900,
    .height = 700,
    .min_width = 800,
    .min_height = 600,
    .center = true,
    .visible = true,
};

// The launch arguments of the log-on autostart entry.
inline constexpr std::string_view kAutostartArgument = "--minimized";

// The application's own origin: a custom scheme of the web view, and the plain-http loopback
// origin under which the shell's IPC transport is named in the policy.
inline constexpr std::string_view kAppScheme = "nortwick";
inline constexpr std::string_view kAppOrigin = "nortwick://localhost";
inline constexpr std::string_view kIpcLoopbackOrigin = "http://ipc.localhost";

// A development build shows the page of the web interface's development server ("npm run dev"
// in web/) instead of the embedded one; that server's origin is then the application's own.
inline constexpr std::string_view kDevServerOrigin = "http://127.0.0.1:5173";
#ifdef NORTWICK_DEV_SERVER
inline constexpr bool kDevelopmentBuild = true;
#else
inline constexpr bool kDevelopmentBuild = false;
#endif

// The content security policy of every page; the shell extends script-src with the script
// hashes when it serves an HTML page.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' https: data:; font-src 'self' data:; "
    "connect-src 'self' https: ipc: http://ipc.localhost";

// The URLs the opener may hand to the system.
inline constexpr std::array<std::string_view, 4> kOpenerUrlScope = {"mailto:*", "tel:*", "http://*",
                                                                    "https://*"};

// Facility settings.
inline constexpr bool kShellOpenEnabled = true;
inline constexpr std::string_view kWebsiteHost = NORTWICK_WEBSITE_HOST;
inline constexpr std::string_view kUpdaterEndpoint =
    "https://" NORTWICK_WEBSITE_HOST "/api/v1/updater/{{target}}/{{arch}}/{{current_version}}";
// A minisign public key: the standard base64 of the key file's two lines.
inline constexpr std::string_view kUpdaterPubkey = NORTWICK_UPDATER_PUBKEY;
inline constexpr std::string_view kUpdaterWindowsInstallMode = "passive";

// The store file of the session, and its values kept protected for the current user: the
// tokens, and the LAN-sharing password that the settings keep there instead of local storage.
inline constexpr std::string_view kAuthStoreFile = "auth.bin";
inline constexpr std::array<std::string_view, 4> kAuthStoreProtectedKeys = {
    "access_token", "refresh_token", "client_token", "lan_share_password"};

}  // namespace app_config
