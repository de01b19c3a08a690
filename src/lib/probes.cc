/*
 * Measures a node's TCP connect time, checks the tunnel with a small HTTP request and asks echo
 * services for the exit address. The latency command moves its blocking resolve and connect to the
 * runtime's blocking pool; the other two build an HTTP client on the local SOCKS port and await
 * http::send_on_blocking_pool. Their targets come from one settings object, built on first use and
 * shared unchanged after that. An echo body is decoded, trimmed and checked for plausibility
 * before it becomes an answer.
 */
#include "src/lib/probes.h"

#include <exception>
#include <memory>

#include "base/text.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/http_client.h"
#include "src/lib/probe_settings.h"

namespace nortwick {
namespace {

std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration elapsed) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The variable is consulted only when NORTWICK_TEST_HOOKS is defined; unset or empty, it gives way
// to the built-in value.
std::string setting(std::string_view built_in, [[maybe_unused]] const char* test_variable) {
#ifdef NORTWICK_TEST_HOOKS
  if (auto value = platform::get_env(test_variable); value && !value->empty()) return *value;
#endif
  return std::string(built_in);
}

// Runs of blanks give no empty words. For "a", two blanks and "b": the word "a" ends at 1, start
// becomes 2, a blank stands right there so nothing is added, start becomes 3, and "b" runs to the
// end of the text.
std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

ProbeSettings read_probe_settings() {
  ProbeSettings settings;
  settings.probe_url =
      "http://" + setting(build_settings::kProbeHost, "NORTWICK_TEST_PROBE_HOST") + "/generate_204";
  std::vector<std::string> services = {build_settings::kExitIpService1,
                                       build_settings::kExitIpService2,
                                       build_settings::kExitIpService3};
  // A test build may name all three at once, separated by blanks.
  const std::vector<std::string> replaced =
      split_blanks(setting("", "NORTWICK_TEST_EXIT_IP_SERVICES"));
  // Replaces all hosts or none: the loop below indexes the paths with the same i, so the count has
  // to stay at three.
  if (replaced.size() == services.size()) services = replaced;
  // Paired with the hosts by position: the first two are asked at /ip, the third at its root, so
  // reordering the hosts means reordering these too.
  const char* paths[] = {"/ip", "/ip", "/"};
  for (std::size_t i = 0; i < services.size(); ++i) {
    settings.exit_ip_urls.push_back("https://" + services[i] + paths[i]);
  }
  return settings;
}

// The options of a probe client: through the local SOCKS inbound, names resolved here.
http::ClientOptions probe_client_options(std::uint16_t local_port,
                                         std::chrono::milliseconds total_timeout) {
  http::ClientOptions options;
  options.socks5_proxy = "127.0.0.1:" + std::to_string(local_port);
  options.proxy_resolves_names = false;
  options.total_timeout = total_timeout;
  options.protocols = "http,https";
  return options;
}

// Changes A to Z only, whatever the locale; bytes of 0x80 and above pass through as they are.
std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// The charset parameter of a Content-Type value, lower case; empty when it names none.
std::string charset_of(std::string_view content_type) {
  // With text/plain; Charset="UTF-8"; x=1 the lowered text is cut after "charset=" (8 characters),
  // then at the next semicolon, then trimmed and unquoted, leaving utf-8. Without a semicolon the
  // rest of the value is kept. The view points into this local string, hence the copy on return.
  const std::string lowered = lower_ascii(content_type);
  const std::size_t at = lowered.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view value = std::string_view(lowered).substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = base::trim_ascii_whitespace(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// UTF-16 bytes in the given order as UTF-8; an odd last byte and each unpaired surrogate
// become U+FFFD.
std::string utf16_lossy(std::string_view bytes, bool big_endian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Without the unsigned step a byte above 0x7F could be sign-extended, and its high bits would
    // spoil the OR below. The bytes 00 41 give 0x0041 in big-endian order, 0x4100 in
    // little-endian.
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a));
  }
  std::string out = base::utf16_to_utf8_lossy(units);
  if (bytes.size() % 2 != 0) base::append_utf8(0xFFFD, out);
  return out;
}

// Takes each byte's value as its code point, so the byte E9 comes out as the two bytes C3 A9.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (char c : bytes) base::append_utf8(static_cast<unsigned char>(c), out);
  return out;
}

// The body as text: a byte-order mark first, then the named charset, UTF-8 otherwise.
std::string decode_body(std::string_view body, std::string_view content_type) {
  // The mark is cut off before decoding; left in, it would become U+FEFF at the head of the text.
  if (body.starts_with("\xEF\xBB\xBF")) return base::utf8_lossy(body.substr(3));
  if (body.starts_with("\xFE\xFF")) return utf16_lossy(body.substr(2), true);
  if (body.starts_with("\xFF\xFE")) return utf16_lossy(body.substr(2), false);
  const std::string charset = charset_of(content_type);
  if (charset == "utf-16be") return utf16_lossy(body, true);
  // A bare "utf-16" with no byte-order mark is read as little-endian.
  if (charset == "utf-16le" || charset == "utf-16") return utf16_lossy(body, false);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252" ||
      charset == "us-ascii") {
    return latin1_to_utf8(body);
  }
  return base::utf8_lossy(body);
}

}  // namespace

const ProbeSettings& probe_settings() {
  // Initialised once, even when several threads ask first together; later changes to the
  // environment have no effect.
  static const ProbeSettings settings = read_probe_settings();
  return settings;
}

base::Result<std::uint64_t> probe_node_latency(const std::string& host_and_port) {
  base::Result<std::vector<platform::SocketAddress>> addresses =
      platform::resolve_tcp(host_and_port);
  if (!addresses) return base::fail("地址解析失败: " + addresses.error());
  if (addresses->empty()) return base::fail("地址解析失败: 无可用地址");
  // Started after the name is resolved, so DNS time is not part of the latency. Only the first
  // address is tried; if it fails, the others are not.
  const auto started = std::chrono::steady_clock::now();
  if (base::Status connected = platform::tcp_connect_once(addresses->front(), kNodeConnectTimeout);
      !connected) {
    return base::fail("连接失败: " + connected.error());
  }
  return whole_milliseconds(std::chrono::steady_clock::now() - started);
}

std::optional<std::string> exit_ip_from_body(std::string_view body, std::string_view content_type) {
  const std::string text = decode_body(body, content_type);
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  // Lengths are in bytes after trimming, so 63 is the longest text accepted. The check for '<'
  // turns away HTML pages; the text is not parsed as an address.
  if (trimmed.empty() || trimmed.size() >= kExitIpMaxBytes) return std::nullopt;
  if (trimmed.find('<') != std::string_view::npos) return std::nullopt;
  return std::string(trimmed);
}

base::rt::Task<Answer> cmd_test_node_latency(shell::App&, Args args) {
  std::string target = args.text("address") + ":" + std::to_string(args.port("port"));
  base::rt::Runtime& runtime = co_await base::rt::current_runtime();
  // A placeholder that lets the result outlive the try block. It is overwritten there or the catch
  // returns, so this empty error is not answered.
  base::Result<std::uint64_t> latency = base::fail(std::string());
  try {
    auto call =
        runtime.spawn_blocking([target = std::move(target)] { return probe_node_latency(target); });
    latency = co_await call;
  } catch (const std::exception& failure) {
    co_return base::fail("任务执行失败: " + std::string(failure.what()));
  }
  if (!latency) co_return base::fail(latency.error());
  co_return shell::Value(*latency);
}

base::rt::Task<Answer> cmd_probe_tunnel(shell::App&, Args args) {
  // The clock starts before the client is built, so the answer covers that set-up, the hand-over
  // to the pool and the wait for the response head, but no body.
  const auto started = std::chrono::steady_clock::now();
  auto client = std::make_shared<const http::Client>(
      probe_client_options(args.port("localPort"), kProbeTunnelTimeout));
  http::Request request;
  request.url = probe_settings().probe_url;
  request.read_body = false;
  base::Result<http::Response> response =
      co_await http::send_on_blocking_pool(std::move(client), std::move(request));
  if (!response) co_return base::fail("探测失败: " + response.error());
  if (response->status < 200 || response->status > 299) {
    co_return base::fail("探测返回状态 " + std::to_string(response->status));
  }
  co_return shell::Value(whole_milliseconds(response->head_received - started));
}

base::rt::Task<Answer> cmd_get_exit_ip(shell::App&, Args args) {
  auto client = std::make_shared<const http::Client>(
      probe_client_options(args.port("localPort"), kExitIpTimeout));
  // The services are asked one after another; a failed request or an unusable body moves on to the
  // next, and the first usable text ends the loop.
  for (const std::string& url : probe_settings().exit_ip_urls) {
    http::Request request;
    request.url = url;
    // The client is not moved from here, since the next pass may need it again.
    base::Result<http::Response> response = co_await http::send_on_blocking_pool(client, request);
    if (!response) continue;
    if (std::optional<std::string> address =
            exit_ip_from_body(response->body, response->content_type)) {
      co_return shell::Value(std::move(*address));
    }
  }
  co_return base::fail(std::string(kNoExitIp));
}

}  // namespace nortwick
