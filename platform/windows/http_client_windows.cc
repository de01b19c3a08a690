#include "platform/http_client.h"

#include <windows.h>
// clang-format off
#include <wincrypt.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

base::Result<Target> crack(const std::string& url) {
  const std::wstring wide = platform::windows::to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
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
  target.path_and_query.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path_and_query.empty()) target.path_and_query = L"/";
  if (target.host.empty()) return base::fail("URL rejected: no host name in " + url);
  return target;
}

// The absolute URL that `location` names, seen from `base`.
std::string resolve_location(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const std::size_t scheme_end = base.find("://");
  if (location.starts_with("//")) return base.substr(0, scheme_end + 1) + location;
  const std::size_t path_start = base.find('/', scheme_end + 3);
  const std::string origin = base.substr(0, path_start);
  if (location.starts_with("/")) return origin + location;
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

std::optional<std::wstring> query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  text.resize(size / sizeof(wchar_t));
  return text;
}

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

class Deadline {
 public:
  explicit Deadline(std::optional<std::chrono::milliseconds> limit)
      : limit_(limit), end_(limit ? Clock::now() + *limit : Clock::time_point::max()) {}
  bool passed() const { return limit_ && Clock::now() >= end_; }
  // The time left as a WinHTTP limit in milliseconds, never more than `cap`; 0 is no limit.
  int step_limit(std::optional<std::chrono::milliseconds> cap = std::nullopt) const {
    std::optional<std::chrono::milliseconds> left;
    if (limit_) {
      left = std::max(std::chrono::milliseconds(1),
                      std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()));
    }
    if (cap) left = left ? std::min(*left, *cap) : *cap;
    if (!left) return 0;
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

#ifdef NORTWICK_TEST_HOOKS
// Test builds may trust a CA made for the test run instead of the system's. WinHTTP is told to
// let an unknown root pass, and the callback before the request goes out checks the server's
// chain against that CA alone, the host name included; a chain that fails closes the request.
struct TestCaCheck {
  std::wstring host;
  std::string error;
  bool closed = false;
};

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
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) return nullptr;
  // Every certificate of the PEM file.
  for (std::size_t at = 0; (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;) {
    const std::size_t end = pem.find("-----END CERTIFICATE-----", at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + 25 - at);
    DWORD size = 0;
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
    at = end;
  }
  return store;
}

// The chain must end at one of the CA file's certificates, be sound apart from that root being
// unknown to the system, and name `host`.
std::string check_chain(const CERT_CHAIN_CONTEXT* chain, HCERTSTORE roots, const std::wstring& host) {
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return "the server sent no chain";
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  const CERT_CONTEXT* known = CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0,
                                                         CERT_FIND_EXISTING, root, nullptr);
  if (known == nullptr) return "SSL peer certificate was not accepted: it is not issued by the test CA";
  CertFreeCertificateContext(known);
  const DWORD tolerated = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                          CERT_TRUST_IS_OFFLINE_REVOCATION;
  if ((chain->TrustStatus.dwErrorStatus & ~tolerated) != 0) {
    return "SSL peer certificate was not accepted: chain status 0x" +
           [](DWORD v) { char t[9]; std::snprintf(t, sizeof t, "%08lx", static_cast<unsigned long>(v)); return std::string(t); }(chain->TrustStatus.dwErrorStatus);
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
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
  if (status.dwError != 0) {
    return "SSL peer certificate was not accepted: " +
           platform::os_error_text(static_cast<int>(status.dwError));
  }
  return {};
}

std::string verify_against_ca(const CERT_CONTEXT* server, const std::wstring& host) {
  const auto file = test_ca_file();
  HCERTSTORE roots = load_ca_store(*file);
  if (roots == nullptr) return "the test CA file cannot be read: " + *file;
  // The layout that ends with hExclusiveTrustedPeople (80 bytes on x86-64): every system since
  // the exclusive root came knows it, wine included.
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = 80;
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
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateChainEngine(engine);
  CertCloseStore(roots, 0);
  return error;
}

void CALLBACK on_sending_request(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID,
                                 DWORD) {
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
    check->closed = true;
    WinHttpCloseHandle(request);
  }
}
#endif

struct Hop {
  Method method;
  std::string url;
};

}  // namespace

void Client::init_transport() {}

base::Result<Response> Client::send(const Request& request) const {
  if (options_.socks5_proxy) {
    return base::fail("WinHTTP cannot reach " + request.url + " through the SOCKS5 proxy " +
                      *options_.socks5_proxy);
  }
  std::optional<std::chrono::milliseconds> limit = options_.total_timeout;
  if (request.timeout) limit = limit ? std::min(*limit, *request.timeout) : *request.timeout;
  const Deadline deadline(limit);

  // No proxy of any kind: neither the system's settings nor automatic discovery.
  InternetHandle session(WinHttpOpen(L"nortwick-desktop", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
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

    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES |
                     WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(handle.handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    const int step = deadline.step_limit();
    WinHttpSetTimeouts(handle.handle, step, step, step, step);

    std::wstring headers;
    for (const auto& [name, value] : request.headers) {
      headers += platform::windows::to_wide(name + ": " + value + "\r\n");
    }
    const bool with_body = hop.method == Method::Post;
    DWORD_PTR context = 0;
#ifdef NORTWICK_TEST_HOOKS
    TestCaCheck check;
    if (use_test_ca && secure) {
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
    const DWORD send_error = sent ? 0 : GetLastError();
#ifdef NORTWICK_TEST_HOOKS
    if (check.closed) {
      handle.handle = nullptr;  // closed by the check
      return base::fail(check.error);
    }
#endif
    if (!sent || !WinHttpReceiveResponse(handle.handle, nullptr)) {
      const DWORD code = sent ? GetLastError() : send_error;
      if (code == ERROR_WINHTTP_TIMEOUT && limit) return base::fail(deadline.text());
      return base::fail(platform::os_error_text(static_cast<int>(code)));
    }

    Response response;
    response.head_received = Clock::now();
    response.status = static_cast<long>(
        query_number(handle.handle, WINHTTP_QUERY_STATUS_CODE).value_or(0));
    response.reason = platform::windows::from_wide(
        query_text(handle.handle, WINHTTP_QUERY_STATUS_TEXT).value_or(L""));
    response.content_type = platform::windows::from_wide(
        query_text(handle.handle, WINHTTP_QUERY_CONTENT_TYPE).value_or(L""));

    const bool redirect = response.status == 301 || response.status == 302 ||
                          response.status == 303 || response.status == 307 ||
                          response.status == 308;
    if (redirect && options_.max_redirects > 0) {
      if (auto location = query_text(handle.handle, WINHTTP_QUERY_LOCATION)) {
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
        if (deadline.passed()) return base::fail(deadline.text());
        continue;
      }
    }

    if (!request.read_body || hop.method == Method::Head) return response;
    const auto announced = query_number(handle.handle, WINHTTP_QUERY_CONTENT_LENGTH);
    std::string chunk;
    for (;;) {
      if (deadline.passed()) return base::fail(deadline.text());
      const int wait = deadline.step_limit(options_.stall_timeout);
      WinHttpSetTimeouts(handle.handle, wait, wait, wait, wait);
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(handle.handle, &available)) {
        const DWORD code = GetLastError();
        if (code == ERROR_WINHTTP_TIMEOUT) {
          if (deadline.passed() || !options_.stall_timeout) return base::fail(deadline.text());
          return base::fail("Operation too slow: nothing received for " +
                            std::to_string(options_.stall_timeout->count()) + " seconds");
        }
        return base::fail(platform::os_error_text(static_cast<int>(code)));
      }
      if (available == 0) break;
      chunk.resize(available);
      DWORD read = 0;
      if (!WinHttpReadData(handle.handle, chunk.data(), available, &read)) {
        return base::fail(platform::os_error_text(static_cast<int>(GetLastError())));
      }
      if (read == 0) break;
      const std::string_view piece(chunk.data(), read);
      response.body.append(piece);
      if (request.on_chunk) request.on_chunk(piece, announced);
    }
    return response;
  }
}

}  // namespace http
