#pragma once
// A small blocking HTTP client: libcurl here, WinHTTP on Windows. Every request verifies TLS,
// never uses a proxy unless one is given, and ends within the client's total time-out. Run
// requests on the runtime's blocking pool (spawn_blocking), never on a worker holding a lock
// others need.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/runtime.h"

namespace http {

enum class Method { Get, Head, Post };

struct ClientOptions {
  // From the start of connecting until the whole answer has been read; nothing means no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // A transfer that receives nothing for this long ends with an error.
  std::optional<std::chrono::seconds> stall_timeout;
  // "host:port" of a SOCKS5 proxy (names resolved by the proxy); nothing means no proxy of any
  // kind: neither configured ones nor proxy environment variables.
  std::optional<std::string> socks5_proxy;
  // False: this client resolves host names itself and asks the proxy for the address.
  bool proxy_resolves_names = true;
  // Schemes that a request and its redirects may use, comma-separated ("https",
  // "http,https"); a redirect to another scheme is an error.
  std::string protocols = "https";
  // Redirects followed at most; 0 follows none.
  long max_redirects = 10;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with Post
  // A limit of this request on top of the client's total time-out (the smaller one applies).
  std::optional<std::chrono::milliseconds> timeout;
  // False: the transfer ends as soon as the response head is in; the body is not read.
  bool read_body = true;
  // Called for every piece of the final response's body as it arrives, with the length that
  // the response announced (nothing when it announced none) and the response's status code.
  // The body is still collected.
  std::function<void(std::string_view chunk, std::optional<std::uint64_t> announced, long status)>
      on_chunk;
};

struct Response {
  long status = 0;
  // The reason phrase of the final status line ("Not Found"); empty when it had none.
  std::string reason;
  std::string body;
  // The final response's Content-Type; empty when it had none.
  std::string content_type;
  // When the head of the final response had arrived.
  std::chrono::steady_clock::time_point head_received;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // One request on the calling thread. Fails with the transport's text for an invalid URL, a
  // transport or TLS error and a time-out; any status code is a response.
  base::Result<Response> send(const Request& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  static void init_transport();
  ClientOptions options_;
};

// Sends the request on the blocking pool of the awaiting task's runtime and resumes on one of
// its workers, holding no worker meanwhile.
base::rt::Task<base::Result<Response>> send_on_blocking_pool(std::shared_ptr<const Client> client,
                                                             Request request);

}  // namespace http
