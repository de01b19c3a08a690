/*
 * Sends one HTTP request with WinHTTP and gathers the response, following redirects itself under a
 * shared deadline. Each call opens its own session; each hop then splits its URL, checks the
 * scheme, connects, sends, reads the head and either goes on to the next URL or reads the body in
 * pieces. With a SOCKS5 proxy, a relay on a loopback port runs for the length of the call, with
 * one thread that accepts connections and one thread per connection. Test builds can also check
 * the server's certificate against a CA file from a callback that runs before the request goes
 * out.
 */
#include "platform/http_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format off
#include <wincrypt.h>
#include <winhttp.h>
// clang-format on

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/unicode_case.h"
#include "platform/os_error.h"
#include "platform/windows/wide.h"

// WinHTTP does the transfer; redirects are followed here, one hop at a time, so that each
// hop's scheme is checked against the client's schemes exactly as the other host's transport
// does. WinHTTP has no total time-out of its own: each blocking step gets the time that is
// left as its own limit, and the deadline is checked between the steps.

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one WinHTTP handle and closes it at the end of its scope. Copying is off because two owners
// would close the same handle twice. Whoever closes the handle by other means must set `handle` to
// null first, as send() does after a failed certificate check.
struct InternetHandle {
  HINTERNET handle = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET h) : handle(h) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (handle != nullptr) WinHttpCloseHandle(handle);
  }
  explicit operator bool() const { return handle != nullptr; }
};

std::string last_error() {
  return platform::last_os_error_text();
}

// Walks the comma-separated list entry by entry. Only the entries are lowered, so `scheme` must
// already be lower case, as crack() leaves it. With "https,HTTP" the first round compares "https"
// and leaves "HTTP", the second compares "http". Spaces are not trimmed, and an empty list allows
// nothing.
bool scheme_allowed(const ClientOptions& options, std::string_view scheme) {
  for (std::string_view rest = options.protocols; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (base::unicode_lower(entry) == scheme) return true;
  }
  return false;
}

struct Target {
  std::string scheme;  // lower case
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path_and_query;
};

// Splits a URL into what WinHttpConnect and WinHttpOpenRequest take. A URL without a path gets
// "/", and one without a host is refused here rather than at the connection.
base::Result<Target> crack(const std::string& url) {
  const std::wstring wide = platform::windows::to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks for a pointer into `wide` and the length of that part
  // instead of a copy. The parts are not terminated, so each is used with its length, and `wide`
  // must live until they are copied into `target`.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return base::fail("URL rejected: " + url + ": " + last_error());
  }
  Target target;
  target.scheme = base::unicode_lower(
      platform::windows::from_wide(std::wstring_view(parts.lpszScheme, parts.dwSchemeLength)));
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path_and_query.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra part begins with its own "?" or "#", so it is simply put behind the path.
  target.path_and_query.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path_and_query.empty()) target.path_and_query = L"/";
  if (target.host.empty()) return base::fail("URL rejected: no host name in " + url);
  return target;
}

// The absolute URL that `location` names, seen from `base`.
std::string resolve_location(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const std::size_t scheme_end = base.find("://");
  // A location that begins with "//" names a new host but keeps the scheme: the part of `base` up
  // to and including the colon goes in front.
  if (location.starts_with("//")) return base.substr(0, scheme_end + 1) + location;
  // The search starts behind "://", so its slashes are not taken for the start of the path. If no
  // slash follows, `origin` is the whole of `base`.
  const std::size_t path_start = base.find('/', scheme_end + 3);
  const std::string origin = base.substr(0, path_start);
  if (location.starts_with("/")) return origin + location;
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  // A relative location replaces what follows the last slash of the base path. The query is cut
  // off first, since it may contain slashes too: "/a/b?q=c/d" becomes "/a/b", its folder is "/a/",
  // and the location "e" gives "/a/e".
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

std::optional<std::wstring> query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  // The first call has no buffer and is meant to fail; it only reports the size in bytes,
  // terminator included. Any other error, such as an absent header, gives no value.
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  // After success `size` no longer counts the terminator. For "200" the first call asks for 8
  // bytes, which is 4 characters, and the second reports 6, which leaves 3.
  text.resize(size / sizeof(wchar_t));
  return text;
}

// Reads a header made of digits only: "304" builds up as 3, 30, 304. A sign, a space or any other
// character gives no value, as an absent or empty header does.
std::optional<std::uint64_t> query_number(HINTERNET request, DWORD what) {
  auto text = query_text(request, what);
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (wchar_t c : *text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return value;
}

// One point in time that all hops and body reads of a send() share. The steady clock keeps it
// right when the system time is changed. Without a limit it never passes.
class Deadline {
 public:
  explicit Deadline(std::optional<std::chrono::milliseconds> limit)
      : limit_(limit), end_(limit ? Clock::now() + *limit : Clock::time_point::max()) {}
  bool passed() const { return limit_ && Clock::now() >= end_; }
  // The time left as a WinHTTP limit in milliseconds, never more than `cap`; 0 is no limit.
  int step_limit(std::optional<std::chrono::milliseconds> cap = std::nullopt) const {
    std::optional<std::chrono::milliseconds> left;
    if (limit_) {
      // The floor of 1 matters because WinHTTP takes 0 for "wait forever", which a deadline that
      // has just run out must not become. The caller therefore has to ask passed() to notice the
      // end.
      left = std::max(std::chrono::milliseconds(1),
                      std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()));
    }
    // The shorter of the two limits wins: 5000 ms left under a cap of 30000 ms gives 5000, and
    // 60000 ms left gives 30000. If only one of them is set, that one counts.
    if (cap) left = left ? std::min(*left, *cap) : *cap;
    if (!left) return 0;
    // WinHTTP takes an int, so a longer time is cut to the largest one, about 24 days.
    return static_cast<int>(std::min<std::int64_t>(left->count(), INT_MAX));
  }
  std::string text() const {
    return "Operation timed out after " + std::to_string(limit_ ? limit_->count() : 0) +
           " milliseconds";
  }

 private:
  std::optional<std::chrono::milliseconds> limit_;
  Clock::time_point end_;
};

// WinHTTP's own time-out code, or (under wine) the socket's.
bool is_timeout(DWORD code) {
  return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
}

// What a WinHTTP time-out means: the total limit once it has run out (or when there is no
// other), else the stall limit.
std::string timed_out_text(const Deadline& deadline, const ClientOptions& options) {
  // The same error code stands for both limits, since step_limit() merged them into one number;
  // the clock tells which of them ran out.
  if (!options.stall_timeout || deadline.passed()) return deadline.text();
  return "Operation too slow: nothing received for " +
         std::to_string(options.stall_timeout->count()) + " seconds";
}

#ifdef NORTWICK_TEST_HOOKS
// Test builds may trust a CA made for the test run instead of the system's. WinHTTP is told to
// let an unknown root pass, and the callback before the request goes out checks the server's
// chain against that CA alone, the host name included; a chain that fails closes the request.
struct TestCaCheck {
  std::wstring host;
  std::string error;
  bool closed = false;
};

// A variable that is set but empty counts as not set, so the system's own check stays in force.
std::optional<std::string> test_ca_file() {
  const char* file = std::getenv("NORTWICK_TEST_CA_FILE");
  if (file == nullptr || *file == 0) return std::nullopt;
  return std::string(file);
}

HCERTSTORE load_ca_store(const std::string& file) {
  const std::wstring wide = platform::windows::to_wide(file);
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  platform::windows::ScopedHandle owner(handle);
  std::string pem;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &read, nullptr) && read > 0) pem.append(buffer, read);
  // A store in memory belongs to the caller, who must close it. A file without a readable
  // certificate gives an empty store, against which no chain can pass.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) return nullptr;
  // Every certificate of the PEM file.
  for (std::size_t at = 0; (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;) {
    const std::size_t end = pem.find("-----END CERTIFICATE-----", at);
    if (end == std::string::npos) break;
    // 25 is the length of the end marker, so the block holds both marker lines, which the header
    // format used for decoding expects.
    const std::string block = pem.substr(at, end + 25 - at);
    DWORD size = 0;
    // Decoding takes two calls: the first finds the size, the second fills the buffer. A block
    // that does not decode is passed over and the others still count.
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                             nullptr, &size, nullptr, nullptr)) {
      std::string der(size, '\0');
      if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                               CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()),
                               &size, nullptr, nullptr)) {
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(der.data()), size,
                                         CERT_STORE_ADD_ALWAYS, nullptr);
      }
    }
    // Moving on to the end marker is enough: the next search for a begin marker cannot find the
    // same block again.
    at = end;
  }
  return store;
}

// The chain must end at one of the CA file's certificates, be sound apart from that root being
// unknown to the system, and name `host`.
std::string check_chain(const CERT_CHAIN_CONTEXT* chain, HCERTSTORE roots, const std::wstring& host) {
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return "the server sent no chain";
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  // The elements run from the server's certificate to the root, so the last one is the root or the
  // furthest issuer that was found.
  const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  // This looks for the very same certificate in the store; an equal name alone is not enough.
  const CERT_CONTEXT* known = CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0,
                                                         CERT_FIND_EXISTING, root, nullptr);
  if (known == nullptr) return "SSL peer certificate was not accepted: it is not issued by the test CA";
  CertFreeCertificateContext(known);
  const DWORD tolerated = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                          CERT_TRUST_IS_OFFLINE_REVOCATION;
  // Tolerated bits are masked out and whatever is left refuses the chain. A status of 0x20, the
  // untrusted root, leaves 0 and passes; 0x21 also has the bit for a wrong validity time, leaves
  // 0x01 and is refused.
  if ((chain->TrustStatus.dwErrorStatus & ~tolerated) != 0) {
    return "SSL peer certificate was not accepted: chain status 0x" +
           [](DWORD v) { char t[9]; std::snprintf(t, sizeof t, "%08lx", static_cast<unsigned long>(v)); return std::string(t); }(chain->TrustStatus.dwErrorStatus);
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // Only the unknown root is excused here. The comparison of the certificate with the server name
  // stays on, and this policy call is where the host name is checked.
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
    return "the server's certificate cannot be checked: " + last_error();
  }
  // The call itself succeeds even when the policy refuses the chain; the verdict is in the status.
  if (status.dwError != 0) {
    return "SSL peer certificate was not accepted: " +
           platform::os_error_text(static_cast<int>(status.dwError));
  }
  return {};
}

// Gives an empty text when the chain is accepted, else the reason. The CA file must be set when
// this runs: send() hands out a context only then, and the callback does nothing without one.
std::string verify_against_ca(const CERT_CONTEXT* server, const std::wstring& host) {
  const auto file = test_ca_file();
  HCERTSTORE roots = load_ca_store(*file);
  if (roots == nullptr) return "the test CA file cannot be read: " + *file;
  // The layout that ends with hExclusiveTrustedPeople (80 bytes on x86-64): every system since
  // the exclusive root came knows it, wine included.
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = 80;
  // The exclusive root makes the engine build chains to this store's certificates instead of the
  // system's roots.
  config.hExclusiveRoot = roots;
  HCERTCHAINENGINE engine = nullptr;
  if (!CertCreateCertificateChainEngine(&config, &engine)) {
    CertCloseStore(roots, 0);
    return "the test CA chain engine cannot be made: " + last_error();
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  const CERT_CHAIN_CONTEXT* chain = nullptr;
  std::string error;
  if (!CertGetCertificateChain(engine, server, nullptr, server->hCertStore, &para, 0, nullptr,
                               &chain)) {
    error = "the server's certificate chain cannot be built: " + last_error();
  } else {
    error = check_chain(chain, roots, host);
    // Released in the reverse order of their making: chain, engine, store.
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateChainEngine(engine);
  CertCloseStore(roots, 0);
  return error;
}

void CALLBACK on_sending_request(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID,
                                 DWORD) {
  // A zero context marks a request without a check, such as one over plain http.
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto* check = reinterpret_cast<TestCaCheck*>(context);
  const CERT_CONTEXT* server = nullptr;
  DWORD size = sizeof server;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) ||
      server == nullptr) {
    check->error = "the server sent no certificate";
  } else {
    check->error = verify_against_ca(server, check->host);
    CertFreeCertificateContext(server);
  }
  // Nothing of the request goes to a server that failed the check.
  if (!check->error.empty()) {
    // send() must learn that the handle is gone, because its own InternetHandle would close it a
    // second time.
    check->closed = true;
    WinHttpCloseHandle(request);
  }
}
#endif


// WinHTTP speaks no SOCKS5. A request through a SOCKS5 proxy goes to a relay on loopback that
// WinHTTP takes for an HTTP proxy: the relay opens each tunnel through the SOCKS5 proxy
// (CONNECT for https, the absolute-form request rewritten for http) and copies bytes both ways.
class Socks5Relay {
 public:
  Socks5Relay(std::string proxy, bool proxy_resolves_names)
      : proxy_(std::move(proxy)), proxy_resolves_names_(proxy_resolves_names) {}
  ~Socks5Relay() {
    // The order matters: the flag is set first, so that a thread woken by the next steps sees it.
    // Closing the listener then ends accept(), and shutting the sockets down ends blocked reads
    // and writes.
    stopping_ = true;
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    {
      // Wakes every worker still waiting on a peer.
      std::lock_guard lock(mutex_);
      for (SOCKET open : open_) shutdown(open, SD_BOTH);
    }
    // The acceptor is joined before the workers, because it adds to `workers_` until it ends.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& worker : workers_) worker.join();
  }

  // Listens on a free loopback port; answers "127.0.0.1:PORT".
  base::Result<std::string> start() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return base::fail("Winsock does not start");
    // Without inheritance, a child process started meanwhile cannot keep the port open.
    listener_ = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (listener_ == INVALID_SOCKET) return base::fail(platform::os_error_text(WSAGetLastError()));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    // Port 0 lets the system choose a free port; getsockname() then puts the chosen one into
    // `address` for the answer.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return base::fail(platform::os_error_text(WSAGetLastError()));
    }
    acceptor_ = std::thread([this] {
      for (;;) {
        SOCKET client = accept(listener_, nullptr, nullptr);
        // Both a closed listener and a late connection during the stop end the loop; the late
        // client is closed here because no worker will own it.
        if (client == INVALID_SOCKET || stopping_) {
          if (client != INVALID_SOCKET) closesocket(client);
          return;
        }
        track(client);
        workers_.emplace_back([this, client] { serve(client); });
      }
    });
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }

 private:
  void track(SOCKET socket) const {
    std::lock_guard lock(mutex_);
    open_.push_back(socket);
    // Covers a socket that is added after the destructor went through the list: the flag was set
    // before that pass, so the socket is shut down here and its worker does not stay blocked.
    if (stopping_) shutdown(socket, SD_BOTH);
  }

  // send() may take only part of the bytes, so the rest is offered again until nothing is left or
  // the connection fails.
  static bool send_all(SOCKET socket, std::string_view bytes) {
    while (!bytes.empty()) {
      const int sent = send(socket, bytes.data(), static_cast<int>(bytes.size()), 0);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // The proxy's answers can arrive in fragments, so this reads until `count` bytes are in; a
  // connection that closes early is a failure.
  static bool receive_exactly(SOCKET socket, char* out, int count) {
    while (count > 0) {
      const int got = recv(socket, out, count, 0);
      if (got <= 0) return false;
      out += got;
      count -= got;
    }
    return true;
  }

  // A connection through the proxy to host:port, or INVALID_SOCKET.
  SOCKET open_tunnel(const std::string& host, const std::string& port) const {
    auto proxy_addresses = platform_resolve(proxy_);
    SOCKET proxy = INVALID_SOCKET;
    // The addresses are tried in order and the first that connects is kept.
    for (const auto& address : proxy_addresses) {
      proxy = WSASocketW(address.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                         WSA_FLAG_NO_HANDLE_INHERIT);
      if (proxy == INVALID_SOCKET) continue;
      const int length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      if (connect(proxy, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        track(proxy);
        break;
      }
      closesocket(proxy);
      proxy = INVALID_SOCKET;
    }
    if (proxy == INVALID_SOCKET) return INVALID_SOCKET;
    // Room for the longest read: a name of 255 bytes and a port of 2 make 257.
    char reply[262];
    // The explicit length keeps the zero byte, at which a plain C string would end. The greeting
    // offers one method, no authentication, and the proxy must answer 5 and 0.
    std::string request("\x05\x01\x00", 3);
    if (!send_all(proxy, request) || !receive_exactly(proxy, reply, 2) || reply[0] != 5 ||
        reply[1] != 0) {
      closesocket(proxy);
      return INVALID_SOCKET;
    }
    const unsigned long port_number = std::strtoul(port.c_str(), nullptr, 10);
    request.assign("\x05\x01\x00", 3);
    // Sending the name leaves the lookup to the proxy, so the host is not looked up on this
    // machine. Otherwise it is resolved here, and the first address found is sent in binary form.
    if (proxy_resolves_names_) {
      request += '\x03';
      request += static_cast<char>(host.size());
      request += host;
    } else {
      auto targets = platform_resolve(host + ":" + port);
      if (targets.empty()) {
        closesocket(proxy);
        return INVALID_SOCKET;
      }
      const sockaddr_storage& target = targets.front();
      if (target.ss_family == AF_INET6) {
        request += '\x04';
        request.append(reinterpret_cast<const char*>(
                           &reinterpret_cast<const sockaddr_in6*>(&target)->sin6_addr), 16);
      } else {
        request += '\x01';
        request.append(reinterpret_cast<const char*>(
                           &reinterpret_cast<const sockaddr_in*>(&target)->sin_addr), 4);
      }
    }
    // The port goes out with the high byte first: 443 is 0x01bb and becomes 0x01, 0xbb.
    request += static_cast<char>((port_number >> 8) & 0xff);
    request += static_cast<char>(port_number & 0xff);
    if (!send_all(proxy, request) || !receive_exactly(proxy, reply, 4) || reply[1] != 0) {
      closesocket(proxy);
      return INVALID_SOCKET;
    }
    // The bound address that follows: 4 or 16 bytes, or a name with its length, and a port.
    int rest = reply[3] == 1 ? 4 : reply[3] == 4 ? 16 : -1;
    if (rest < 0) {
      // Neither of the two address types means a name, whose first byte is its length. The cast to
      // unsigned keeps lengths above 127 from turning negative.
      if (!receive_exactly(proxy, reply, 1)) rest = -1;
      else rest = static_cast<unsigned char>(reply[0]);
    }
    if (rest < 0 || !receive_exactly(proxy, reply, rest + 2)) {
      closesocket(proxy);
      return INVALID_SOCKET;
    }
    return proxy;
  }

  static std::vector<sockaddr_storage> platform_resolve(const std::string& host_and_port) {
    std::vector<sockaddr_storage> out;
    // The last colon splits off the port, so an IPv6 address works with or without brackets:
    // "[::1]:1080" gives "::1" and "1080". Text without a colon or a failed lookup gives an empty
    // list.
    const std::size_t colon = host_and_port.rfind(':');
    if (colon == std::string::npos) return out;
    std::string host = host_and_port.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), host_and_port.substr(colon + 1).c_str(), &hints, &found) != 0) {
      return out;
    }
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      sockaddr_storage address{};
      // The addresses are copied out because the system's list is freed before the return.
      std::memcpy(&address, entry->ai_addr, std::min<std::size_t>(entry->ai_addrlen, sizeof address));
      out.push_back(address);
    }
    freeaddrinfo(found);
    return out;
  }

  // Handles one connection from WinHTTP on its own thread: reads the request head, opens a tunnel
  // to the host it names, then passes bytes on until a side closes. It closes `client` on each way
  // out.
  void serve(SOCKET client) {
    std::string head;
    char buffer[16384];
    // The head may come in several pieces and ends at the empty line; the size limit keeps a peer
    // that never sends one from filling the memory.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) {
        closesocket(client);
        return;
      }
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const std::size_t first_space = line.find(' ');
    const std::size_t last_space = line.rfind(' ');
    // A request line needs two separate spaces, around the target; with fewer the positions used
    // below would be meaningless.
    if (line_end == std::string::npos || first_space == std::string::npos || last_space <= first_space) {
      closesocket(client);
      return;
    }
    const std::string method = line.substr(0, first_space);
    std::string target = line.substr(first_space + 1, last_space - first_space - 1);
    std::string forward;
    std::string authority;
    if (method == "CONNECT") {
      authority = target;
    } else {
      // "GET http://host[:port]/path HTTP/1.1" goes on as "GET /path HTTP/1.1".
      if (!target.starts_with("http://")) {
        closesocket(client);
        return;
      }
      const std::size_t path_at = target.find('/', 7);
      authority = target.substr(7, path_at == std::string::npos ? std::string::npos : path_at - 7);
      const std::string path = path_at == std::string::npos ? "/" : target.substr(path_at);
      // `head` from the line end on holds the headers and whatever part of the body has been read
      // already, so none of it is lost.
      forward = method + " " + path + line.substr(last_space) + head.substr(line_end);
      // A bracketed IPv6 address contains colons without having a port, so an ending "]" also
      // means that the default port is missing.
      if (authority.rfind(':') == std::string::npos || authority.back() == ']') authority += ":80";
    }
    const std::size_t colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    SOCKET tunnel = open_tunnel(host, authority.substr(colon + 1));
    if (tunnel == INVALID_SOCKET) {
      // WinHTTP gets a proper answer from its supposed proxy instead of a connection that just
      // drops.
      send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      closesocket(client);
      return;
    }
    // For CONNECT, WinHTTP waits for the 200 before it starts TLS through the tunnel. For plain
    // http it waits for no such answer, and the rewritten head goes straight to the target.
    const bool started = method == "CONNECT"
                             ? send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")
                             : send_all(tunnel, forward);
    if (started) pump(client, tunnel);
    closesocket(tunnel);
    closesocket(client);
  }

  void pump(SOCKET a, SOCKET b) const {
    char buffer[16384];
    while (!stopping_) {
      // select() overwrites the sets, so they are filled anew in each round.
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(a, &readable);
      FD_SET(b, &readable);
      // The wait ends after 200 ms even without data, so that the loop looks at `stopping_` again.
      timeval tick{0, 200 * 1000};
      const int ready = select(0, &readable, nullptr, nullptr, &tick);
      if (ready < 0) return;
      for (SOCKET from : {a, b}) {
        if (!FD_ISSET(from, &readable)) continue;
        const int got = recv(from, buffer, sizeof buffer, 0);
        // The end of either direction ends the whole exchange; serve() then closes both sockets.
        // The view is built only when `got` is positive, because the test before it comes first.
        if (got <= 0 || !send_all(from == a ? b : a, std::string_view(buffer, static_cast<std::size_t>(got)))) {
          return;
        }
      }
    }
  }

  std::string proxy_;
  bool proxy_resolves_names_;
  SOCKET listener_ = INVALID_SOCKET;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  // Guards `open_`, which the acceptor, the workers and the destructor use.
  mutable std::mutex mutex_;
  mutable std::vector<SOCKET> open_;
};

// What a redirect may change about a request; the caller's Request stays as it is.
struct Hop {
  Method method;
  std::string url;
};

}  // namespace

// There is nothing to set up for the whole process: send() opens a session of its own, and the
// relay starts Winsock when it is needed.
void Client::init_transport() {}

base::Result<Response> Client::send(const Request& request) const {
  std::optional<std::chrono::milliseconds> limit = options_.total_timeout;
  // The stricter limit wins: 30 s for the client and 5 s for the request give 5 s. If neither is
  // set there is no deadline.
  if (request.timeout) limit = limit ? std::min(*limit, *request.timeout) : *request.timeout;
  const Deadline deadline(limit);

  // No proxy but the given one: neither the system's settings nor automatic discovery.
  std::optional<Socks5Relay> relay;
  std::wstring relay_address;
  if (options_.socks5_proxy) {
    relay.emplace(*options_.socks5_proxy, options_.proxy_resolves_names);
    auto listening = relay->start();
    if (!listening) return base::fail(listening.error());
    relay_address = platform::windows::to_wide(*listening);
  }
  InternetHandle session(
      relay ? WinHttpOpen(L"nortwick-desktop", WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                          relay_address.c_str(), L"<-loopback>", 0)
            : WinHttpOpen(L"nortwick-desktop", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return base::fail("failed to create an HTTP session: " + last_error());
#ifdef NORTWICK_TEST_HOOKS
  const bool use_test_ca = test_ca_file().has_value();
  if (use_test_ca) {
    WinHttpSetStatusCallback(session.handle, on_sending_request,
                             WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
  }
#endif

  Hop hop{request.method, request.url};
  for (long redirects = 0;; ++redirects) {
    auto target = crack(hop.url);
    if (!target) return base::fail(target.error());
    // Checked in each round before a connection is made, so a redirect cannot lead to a scheme
    // that the client does not allow.
    if (!scheme_allowed(options_, target->scheme)) {
      return base::fail("Protocol \"" + target->scheme + "\" not supported or disabled");
    }
    const bool secure = target->scheme == "https";

    InternetHandle connection(WinHttpConnect(session.handle, target->host.c_str(), target->port, 0));
    if (!connection) return base::fail(last_error());
    const wchar_t* verb = hop.method == Method::Get ? L"GET" : hop.method == Method::Head ? L"HEAD" : L"POST";
    InternetHandle handle(WinHttpOpenRequest(connection.handle, verb, target->path_and_query.c_str(),
                                             nullptr, WINHTTP_NO_REFERER,
                                             WINHTTP_DEFAULT_ACCEPT_TYPES,
                                             secure ? WINHTTP_FLAG_SECURE : 0));
    if (!handle) return base::fail(last_error());

    // Redirects must be off here, or WinHTTP would follow them itself and the scheme check above
    // would not see the next URL.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES |
                     WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(handle.handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    // Until the head is in, a silent server counts as stalled as it does for the body.
    const int step = deadline.step_limit(options_.stall_timeout);
    // The four values limit name lookup, connecting, sending and receiving, each on its own, so
    // together they can take longer than one `step`.
    WinHttpSetTimeouts(handle.handle, step, step, step, step);
    // The wait for the whole head has a limit of its own besides the one of each receive.
    if (step != 0) {
      // Without any limit WinHTTP's default stays in place for this wait.
      DWORD head_limit = static_cast<DWORD>(step);
      WinHttpSetOption(handle.handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_limit,
                       sizeof head_limit);
    }

    std::wstring headers;
    for (const auto& [name, value] : request.headers) {
      headers += platform::windows::to_wide(name + ": " + value + "\r\n");
    }
    // The method of the hop decides, not that of the request: once a redirect has turned POST into
    // GET, the body is no longer sent.
    const bool with_body = hop.method == Method::Post;
    DWORD_PTR context = 0;
#ifdef NORTWICK_TEST_HOOKS
    TestCaCheck check;
    if (use_test_ca && secure) {
      // WinHTTP would refuse the test root before the callback could judge it; only the unknown
      // issuer is let through.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      WinHttpSetOption(handle.handle, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
      check.host = target->host;
      context = reinterpret_cast<DWORD_PTR>(&check);
    }
#endif
    const BOOL sent = WinHttpSendRequest(
        handle.handle, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
        headers.empty() ? 0 : static_cast<DWORD>(-1L),
        with_body ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA,
        with_body ? static_cast<DWORD>(request.body.size()) : 0,
        with_body ? static_cast<DWORD>(request.body.size()) : 0, context);
    // Kept at once, because later calls may change the thread's last error.
    const DWORD send_error = sent ? 0 : GetLastError();
#ifdef NORTWICK_TEST_HOOKS
    if (check.closed) {
      handle.handle = nullptr;  // closed by the check
      return base::fail(check.error);
    }
#endif
    if (!sent || !WinHttpReceiveResponse(handle.handle, nullptr)) {
      const DWORD code = sent ? GetLastError() : send_error;
      if (is_timeout(code)) return base::fail(timed_out_text(deadline, options_));
      return base::fail(platform::os_error_text(static_cast<int>(code)));
    }

    Response response;
    response.head_received = Clock::now();
    // A status that cannot be read becomes 0, which is no redirect and goes to the caller as it
    // is.
    response.status = static_cast<long>(
        query_number(handle.handle, WINHTTP_QUERY_STATUS_CODE).value_or(0));
    response.reason = platform::windows::from_wide(
        query_text(handle.handle, WINHTTP_QUERY_STATUS_TEXT).value_or(L""));
    response.content_type = platform::windows::from_wide(
        query_text(handle.handle, WINHTTP_QUERY_CONTENT_TYPE).value_or(L""));

    const bool redirect = response.status == 301 || response.status == 302 ||
                          response.status == 303 || response.status == 307 ||
                          response.status == 308;
    // With a maximum of 0 the redirect response itself is the result, and so is one that has no
    // Location header.
    if (redirect && options_.max_redirects > 0) {
      if (auto location = query_text(handle.handle, WINHTTP_QUERY_LOCATION)) {
        // `redirects` counts the hops already followed: with a maximum of 2, values 0 and 1 go on
        // and the third redirect fails.
        if (redirects >= options_.max_redirects) {
          return base::fail("Maximum (" + std::to_string(options_.max_redirects) +
                            ") redirects followed");
        }
        hop.url = resolve_location(hop.url, platform::windows::from_wide(*location));
        // As browsers do: a 303 asks with GET, and so do 301 and 302 after a POST.
        if (hop.method == Method::Post && response.status != 307 && response.status != 308) {
          hop.method = Method::Get;
        }
        if (response.status == 303 && hop.method != Method::Head) hop.method = Method::Get;
        // Needed because step_limit() still grants a millisecond after the deadline, so the next
        // hop would start regardless.
        if (deadline.passed()) return base::fail(deadline.text());
        continue;
      }
    }

    // A HEAD response has no body even if it announces a length.
    if (!request.read_body || hop.method == Method::Head) return response;
    const auto announced = query_number(handle.handle, WINHTTP_QUERY_CONTENT_LENGTH);
    std::string chunk;
    for (;;) {
      if (deadline.passed()) return base::fail(deadline.text());
      // Computed anew for each piece, since the time left shrinks while the stall limit starts
      // over whenever data arrives.
      const int wait = deadline.step_limit(options_.stall_timeout);
      WinHttpSetTimeouts(handle.handle, wait, wait, wait, wait);
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(handle.handle, &available)) {
        const DWORD code = GetLastError();
        if (is_timeout(code)) return base::fail(timed_out_text(deadline, options_));
        return base::fail(platform::os_error_text(static_cast<int>(code)));
      }
      // Zero bytes available is how WinHTTP reports the end of the body.
      if (available == 0) break;
      chunk.resize(available);
      DWORD read = 0;
      if (!WinHttpReadData(handle.handle, chunk.data(), available, &read)) {
        return base::fail(platform::os_error_text(static_cast<int>(GetLastError())));
      }
      if (read == 0) break;
      const std::string_view piece(chunk.data(), read);
      response.body.append(piece);
      // The piece points into `chunk`, which the next round reuses, so the callback must copy what
      // it wants to keep. `announced` has no value when the server sent no usable length.
      if (request.on_chunk) request.on_chunk(piece, announced, response.status);
    }
    return response;
  }
}

}  // namespace http
