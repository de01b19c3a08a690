/*
 * Performs one blocking HTTP request per call on a libcurl handle made for it. send sets the
 * options and points the callbacks at a Transfer on its own stack; curl_easy_perform then runs
 * on_header and on_body on the calling thread as data arrives. Afterwards send reads the status
 * and content type from the handle and moves the response out. No connection or cookie carries
 * over to the next call. What libcurl holds by pointer, such as the post body and the header list,
 * must live until the transfer ends.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace http {
namespace {

void global_init_once() {
  // curl_global_init must come before other libcurl use and is not thread-safe in every build, so
  // clients constructed at the same time share this flag.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state that libcurl hands back to the callbacks as their user pointer. Request and handle are
// borrowed from send, which outlives the transfer.
struct Transfer {
  const Request* request = nullptr;
  CURL* handle = nullptr;
  Response response;
  // True once the blank line of a head has come; the first line of a following head clears it
  // again.
  bool head_done = false;
};

// Called once per header line; a blank line ends one response head (there may be several with
// redirects and interim answers).
// The text after the status code of a status line, without the line end.
std::string reason_phrase_of(std::string_view status_line) {
  while (!status_line.empty() && (status_line.back() == '\n' || status_line.back() == '\r')) {
    status_line.remove_suffix(1);
  }
  // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the phrase starts at 13. A line
  // without a second space, such as "HTTP/2 200", has no phrase.
  const std::size_t code_at = status_line.find(' ');
  if (code_at == std::string_view::npos) return {};
  const std::size_t reason_at = status_line.find(' ', code_at + 1);
  if (reason_at == std::string_view::npos) return {};
  return std::string(status_line.substr(reason_at + 1));
}

// Each head overwrites the values of the one before, so a 302 followed by "200 OK" leaves the
// reason "OK" and the time of the second head. Returning the full length tells libcurl to go on.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") {
    transfer->response.head_received = std::chrono::steady_clock::now();
    transfer->head_done = true;
  } else {
    // The status line of each response head: "HTTP/1.1 404 Not Found".
    if (line.starts_with("HTTP/")) transfer->response.reason = reason_phrase_of(line);
    transfer->head_done = false;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Returning less than given aborts the transfer: the caller does not want the body.
  if (!transfer->request->read_body) return 0;
  transfer->response.body.append(data, length);
  if (transfer->request->on_chunk) {
    // libcurl reports -1 for an unknown length, as with a chunked response. `total` then stays
    // empty, which differs from an announced length of 0.
    curl_off_t announced = -1;
    std::optional<std::uint64_t> total;
    if (curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
            CURLE_OK &&
        announced >= 0) {
      total = static_cast<std::uint64_t>(announced);
    }
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    // The piece points into libcurl's buffer and is valid during this call only. The callback runs
    // inside send, so a slow one holds up the transfer.
    transfer->request->on_chunk(std::string_view(data, length), total, status);
  }
  return length;
}

#ifdef NORTWICK_TEST_HOOKS
// Test builds may trust a CA made for the test run instead of the system's.
void apply_test_ca(CURL* curl) {
  if (const char* file = std::getenv("NORTWICK_TEST_CA_FILE"); file != nullptr && *file != 0) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
}
#endif

}  // namespace

void Client::init_transport() {
  global_init_once();
}

base::Result<Response> Client::send(const Request& request) const {
  // The transfer reads the URL up to a NUL: what is asked must be the whole text or nothing.
  if (request.url.find('\0') != std::string::npos) {
    return base::fail(std::string(curl_easy_strerror(CURLE_URL_MALFORMAT)));
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return base::fail("failed to create an HTTP transfer");
  CURL* handle = curl.get();
  // Starts empty so that the failure path can tell whether libcurl left a detailed message or the
  // general text for the code is needed.
  char error_text[CURL_ERROR_SIZE] = {};

  Transfer transfer;
  transfer.request = &request;
  transfer.handle = handle;

  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for time-outs, which would not work with transfers on several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, options_.protocols.c_str());
  // Redirects are checked against a list of their own, whose default may admit schemes that the
  // client excludes.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, options_.protocols.c_str());
  // With a limit of 0 a 3xx answer is returned as the response; with a positive one, exceeding it
  // is an error.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, options_.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.socks5_proxy) {
    const std::string proxy =
        (options_.proxy_resolves_names ? "socks5h://" : "socks5://") + *options_.socks5_proxy;
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
  } else {
    // An empty proxy switches the proxy off, and "*" keeps proxy variables from applying.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  }
#ifdef NORTWICK_TEST_HOOKS
  apply_test_ca(handle);
#endif

  std::optional<std::chrono::milliseconds> limit = options_.total_timeout;
  // A client limit of 30 s and a request limit of 5 s give 5 s; when one is missing the other
  // applies. libcurl reads 0 as no limit.
  if (request.timeout) limit = limit ? std::min(*limit, *request.timeout) : *request.timeout;
  if (limit) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  if (options_.stall_timeout) {
    // Less than 1 byte per second for the whole stall time ends the transfer, which in effect
    // means that nothing arrived.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(options_.stall_timeout->count()));
  }

  // Besides choosing HEAD, this stops libcurl from waiting for the body that a Content-Length
  // announces.
  if (request.method == Method::Head) curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  if (request.method == Method::Post) {
    // The explicit size lets a body with NUL bytes go out whole. libcurl does not copy the body,
    // so the request must stay unchanged until the transfer ends.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.c_str());
  }

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                      &curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // The result is the head of the extended list, or null with the old list intact. The owner
    // therefore lets go of the old pointer only after success: a plain reset would free the nodes
    // just extended, and on failure the old list is still freed.
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (extended == nullptr) return base::fail("failed to build the request headers");
    (void)headers.release();
    headers.reset(extended);
  }
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(handle);
  // A transfer cut short on purpose after the head is a complete answer.
  const bool cut_after_head = code == CURLE_WRITE_ERROR && !request.read_body && transfer.head_done;
  if (code != CURLE_OK && !cut_after_head) {
    return base::fail(error_text[0] != 0 ? std::string(error_text)
                                         : std::string(curl_easy_strerror(code)));
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  const char* content_type = nullptr;
  // The text belongs to the handle, so it is copied before the handle is cleaned up.
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
      content_type != nullptr) {
    transfer.response.content_type = content_type;
  }
  return std::move(transfer.response);
}

}  // namespace http
