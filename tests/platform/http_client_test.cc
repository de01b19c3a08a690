// The transfer limits of the HTTP client against a loopback peer that goes silent, before the
// response head or in the body. The Windows build's client has the same cases in
// tests/windows/http_client_test.cc.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/http_client.h"

namespace {

using namespace std::chrono_literals;

// Answers its one connection with `sent` and then says nothing until it is destroyed.
class StallingPeer {
 public:
  explicit StallingPeer(std::string sent) : sent_(std::move(sent)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      char buffer[4096];
      (void)::recv(peer, buffer, sizeof buffer, 0);
      (void)::send(peer, sent_.data(), sent_.size(), MSG_NOSIGNAL);
      while (!done_) std::this_thread::sleep_for(10ms);
      ::close(peer);
    });
  }
  ~StallingPeer() {
    done_ = true;
    // Wakes the accept of a peer that was never asked.
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string sent_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(HttpClientTest, AStalledTransferEndsAtItsLimit) {
  constexpr std::string_view kBodyStart = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part";
  struct Case {
    const char* name;
    std::string_view sent;
    http::ClientOptions options;
    std::size_t body_received;
    const char* error_part;
  };
  const Case cases[] = {
      {"total limit, silent body", kBodyStart, {.total_timeout = 1500ms, .protocols = "http"}, 10,
       "timed out"},
      {"stall limit, silent body", kBodyStart, {.stall_timeout = 1s, .protocols = "http"}, 10,
       "too slow"},
      {"total limit, no head", "", {.total_timeout = 1500ms, .protocols = "http"}, 0, "timed out"},
      {"stall limit, no head", "", {.stall_timeout = 1s, .protocols = "http"}, 0, "too slow"},
  };
  for (const Case& c : cases) {
    const StallingPeer peer{std::string(c.sent)};
    const http::Client client(c.options);
    std::size_t received = 0;
    http::Request request{.url = peer.url()};
    request.on_chunk = [&](std::string_view chunk, std::optional<std::uint64_t>, long) {
      received += chunk.size();
    };
    const auto started = std::chrono::steady_clock::now();
    auto answer = client.send(request);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer) << c.name << ": a stalled transfer was taken as complete";
    EXPECT_NE(answer.error().find(c.error_part), std::string::npos) << c.name << ": " << answer.error();
    EXPECT_LT(took, 8s) << c.name;
    EXPECT_GE(took, 900ms) << c.name;
    EXPECT_EQ(received, c.body_received) << c.name;
  }
}

}  // namespace
