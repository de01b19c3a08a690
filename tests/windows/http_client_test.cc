// The WinHTTP client against the stand-in service and a loopback peer that stalls: the test CA
// hook, redirects to another scheme, and the time-outs.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/json.h"
#include "platform/http_client.h"
#include "tests/platform/http_stall_cases.h"

namespace {

using namespace std::chrono_literals;
using base::json::Object;
using base::json::Value;

std::string env(const char* name) {
  // An unset variable reads as empty, since a std::string must not be built from a null pointer.
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string service_url(const std::string& path) {
  return "https://localhost:" + env("NORTWICK_TEST_SERVICE_PORT") + path;
}

// Tells the service how to answer one path. It returns void because the ASSERT macros need that;
// when one fails, the calling test still carries on.
void script_reply(const Value& spec) {
  const http::Client client(http::ClientOptions{.total_timeout = 10s});
  http::Request request;
  request.method = http::Method::Post;
  request.url = service_url("/__stand-in/reply");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = base::json::dump(spec);
  auto answer = client.send(request);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->status, 200) << answer->body;
}

// Swaps the CA file variable for one scope. The old value is saved in the initializer list, before
// the constructor body overwrites it. On Windows, putting back an empty value removes the
// variable, so one that was unset ends up unset again.
class ScopedCaFile {
 public:
  explicit ScopedCaFile(const std::string& file) : previous_(env("NORTWICK_TEST_CA_FILE")) {
    _putenv_s("NORTWICK_TEST_CA_FILE", file.c_str());
  }
  ~ScopedCaFile() { _putenv_s("NORTWICK_TEST_CA_FILE", previous_.c_str()); }

 private:
  std::string previous_;
};

TEST(WinHttpClientTest, TrustsTheTestCaAloneAndChecksTheName) {
  ASSERT_FALSE(env("NORTWICK_TEST_SERVICE_PORT").empty()) << "run through with-stand-in.sh";
  const http::Client client(http::ClientOptions{.total_timeout = 10s});

  auto trusted = client.send({.url = service_url("/api/v1/health")});
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->reason, "OK");
  EXPECT_EQ(trusted->content_type, "application/json");

  {
    // The client already exists and has just succeeded with this URL, so the refusal also shows
    // that a changed CA file takes effect without a new client.
    const ScopedCaFile other(env("NORTWICK_TEST_OTHER_CA_FILE"));
    auto refused = client.send({.url = service_url("/api/v1/health")});
    EXPECT_FALSE(refused) << "a server whose CA is not the test CA was trusted";
  }
  // The certificate names localhost and 127.0.0.1, not this name of the same host.
  auto wrong_name = client.send(
      {.url = "https://localhost.localdomain:" + env("NORTWICK_TEST_SERVICE_PORT") + "/"});
  // The scope above has put the right CA back, so the CA is not what makes this request fail.
  EXPECT_FALSE(wrong_name);
}

TEST(WinHttpClientTest, RefusesARedirectToPlainHttp) {
  const std::string http_target =
      "http://localhost:" + env("NORTWICK_TEST_SERVICE_HTTP_PORT") + "/api/v1/health";
  script_reply(Value(Object{{"path", Value("/moved")},
                            {"status", Value(302)},
                            {"headers", Value(Object{{"Location", Value(http_target)}})}}));
  // A relative Location is resolved against the https URL of the request, so this redirect keeps
  // the scheme and must be followed.
  script_reply(Value(Object{{"path", Value("/moved-here")},
                            {"status", Value(301)},
                            {"headers", Value(Object{{"Location", Value("/api/v1/health")}})}}));

  // No protocols are named here, so the test relies on the client's default list leaving out plain
  // http.
  const http::Client https_only(http::ClientOptions{.total_timeout = 10s});
  auto refused = https_only.send({.url = service_url("/moved")});
  ASSERT_FALSE(refused) << "followed a redirect to http (status " << refused->status << ")";
  EXPECT_NE(refused.error().find("http"), std::string::npos) << refused.error();

  auto followed = https_only.send({.url = service_url("/moved-here")});
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);

  // With a limit of 0 the redirect itself is the answer, not an error: the caller sees the 302
  // even though its target is plain http.
  const http::Client no_redirects(
      http::ClientOptions{.total_timeout = 10s, .max_redirects = 0});
  auto kept = no_redirects.send({.url = service_url("/moved")});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->status, 302);
}

// A listening socket on a free loopback port.
SOCKET loopback_listener(int* port) {
  WSADATA data;
  // Winsock must be started before the first socket call. Repeated calls are allowed, so each peer
  // can come through here.
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, which lets the system pick a free one; getsockname below
  // reads back which it was.
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 4);
  int size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  *port = ntohs(address.sin_port);
  return listener;
}

// A loopback peer that answers every connection with `head` and then sends nothing more
// until the test ends.
class StallingPeer {
 public:
  explicit StallingPeer(std::string head) : head_(std::move(head)) {
    // The socket listens before the thread starts, so url() is valid at once and a client may
    // connect before accept is reached.
    listener_ = loopback_listener(&port_);
    thread_ = std::thread([this] {
      SOCKET peer = accept(listener_, nullptr, nullptr);
      if (peer == INVALID_SOCKET) return;
      char buffer[4096];
      // One read takes in the request; its content does not matter, because head_ is sent whatever
      // was asked.
      recv(peer, buffer, sizeof buffer, 0);
      send(peer, head_.data(), static_cast<int>(head_.size()), 0);
      // Held open, silent, until the test is over.
      while (!done_) std::this_thread::sleep_for(10ms);
      closesocket(peer);
    });
  }
  ~StallingPeer() {
    // Both steps must come before the join: the flag ends the silent loop, and closing the
    // listener wakes an accept that no client ever reached. A std::thread destroyed without a join
    // would end the process.
    done_ = true;
    closesocket(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string head_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The same cases as the other host's client test.
TEST(WinHttpClientTest, AStalledTransferEndsAtItsLimit) {
  testing_support::expect_stalled_transfers_to_end_at_their_limit<StallingPeer>();
}

// A SOCKS5 proxy on loopback (no authentication) that records the target of its one tunnel.
class Socks5Peer {
 public:
  Socks5Peer() {
    listener_ = loopback_listener(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~Socks5Peer() {
    closesocket(listener_);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // "ATYP host:port" of the tunnel asked for.
  std::string target() const { return target_; }

 private:
  // TCP may deliver a message in pieces, so this loops until count bytes have arrived. A closed
  // connection (0) or an error (negative) gives false.
  static bool read(SOCKET s, char* out, int count) {
    while (count > 0) {
      const int got = recv(s, out, count, 0);
      if (got <= 0) return false;
      out += got;
      count -= got;
    }
    return true;
  }
  // Plays the proxy's side of one SOCKS5 tunnel: greeting, choice of method, request, reply, then
  // plain copying. A step that fails skips the rest and closes the client's connection.
  void serve() {
    SOCKET client = accept(listener_, nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    char buffer[512];
    std::string host;
    // Three bytes are a greeting that offers exactly one method: version, count, method. The reply
    // chooses "no authentication". The next four bytes open the request, and the last of them is
    // the address type.
    if (read(client, buffer, 3) && send(client, "\x05\x00", 2, 0) == 2 && read(client, buffer, 4)) {
      const int type = buffer[3];
      if (type == 1 && read(client, buffer, 4)) {
        // The casts matter where char is signed: the byte 0xC0 has to print as 192, not -64.
        host = std::to_string(static_cast<unsigned char>(buffer[0])) + "." +
               std::to_string(static_cast<unsigned char>(buffer[1])) + "." +
               std::to_string(static_cast<unsigned char>(buffer[2])) + "." +
               std::to_string(static_cast<unsigned char>(buffer[3]));
      } else if (type == 3 && read(client, buffer, 1)) {
        // A name comes as one length byte and then its characters, at most 255, which fits the
        // buffer.
        const int length = static_cast<unsigned char>(buffer[0]);
        if (read(client, buffer, length)) host.assign(buffer, static_cast<std::size_t>(length));
      }
      // An address type other than 1 or 3 leaves host empty, so the connection closes without a
      // reply.
      if (!host.empty() && read(client, buffer, 2)) {
        // The port arrives high byte first: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
        const int port = (static_cast<unsigned char>(buffer[0]) << 8) | static_cast<unsigned char>(buffer[1]);
        // Written before the success reply goes out, so it is in place by the time a client can
        // get an answer through the tunnel.
        target_ = std::to_string(type) + " " + host + ":" + std::to_string(port);
        SOCKET upstream = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // every name here is this host
        if (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            send(client, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10, 0) == 10) {
          relay(client, upstream);
        }
        closesocket(upstream);
      }
    }
    closesocket(client);
  }
  static void relay(SOCKET a, SOCKET b) {
    char buffer[16384];
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      // select overwrites the set with the sockets that are ready, so it is filled again on each
      // pass.
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(a, &readable);
      FD_SET(b, &readable);
      // 100 * 1000 microseconds, a tenth of a second: the deadline is checked even while both
      // sides are silent.
      timeval tick{0, 100 * 1000};
      if (select(0, &readable, nullptr, nullptr, &tick) < 0) return;
      for (SOCKET from : {a, b}) {
        if (!FD_ISSET(from, &readable)) continue;
        const int got = recv(from, buffer, sizeof buffer, 0);
        // The end of either direction, or a short send, ends the whole relay; serve() then closes
        // both sockets.
        if (got <= 0 || send(from == a ? b : a, buffer, got, 0) != got) return;
      }
    }
  }

  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::string target_;
  std::thread thread_;
};

TEST(WinHttpClientTest, GoesThroughASocks5ProxyForHttpAndHttps) {
  {
    // Plain http, the address resolved here: the tunnel probe's way.
    const Socks5Peer proxy;
    // Declared after the proxy and so destroyed before it, which means the client is gone when the
    // proxy's destructor waits for its thread.
    const http::Client client(http::ClientOptions{.total_timeout = 10s,
                                                  .socks5_proxy = proxy.address(),
                                                  .proxy_resolves_names = false,
                                                  .protocols = "http,https"});
    auto answer = client.send({.url = "http://localhost:" +
                                      env("NORTWICK_TEST_SERVICE_HTTP_PORT") + "/generate_204"});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 204);
    // Type 1 is an IPv4 address: the proxy was sent the resolved address and never saw
    // "localhost".
    EXPECT_EQ(proxy.target(), "1 127.0.0.1:" + env("NORTWICK_TEST_SERVICE_HTTP_PORT"));
  }
  {
    // https through the tunnel, the name left to the proxy, the test CA still checked.
    const Socks5Peer proxy;
    const http::Client client(http::ClientOptions{.total_timeout = 10s,
                                                  .socks5_proxy = proxy.address()});
    auto answer = client.send({.url = service_url("/api/v1/health")});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    // Type 3 is a host name, so here the name reached the proxy unresolved.
    EXPECT_EQ(proxy.target(), "3 localhost:" + env("NORTWICK_TEST_SERVICE_PORT"));
  }
}

TEST(WinHttpClientTest, SchemesOutsideTheListAreRefusedBeforeConnecting) {
  const http::Client https_only(http::ClientOptions{.total_timeout = 5s});
  auto refused = https_only.send({.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused);
  // The quoted scheme in the message tells this refusal apart from a failed connection to port 1.
  EXPECT_NE(refused.error().find("\"http\""), std::string::npos) << refused.error();
}

}  // namespace
