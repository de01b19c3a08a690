// The transfer limits of the HTTP client against a loopback peer that goes silent, before the
// response head or in the body; the Windows build's client meets the same cases
// (tests/platform/http_stall_cases.h) in tests/windows/http_client_test.cc.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/http_client.h"
#include "tests/platform/http_stall_cases.h"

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
  testing_support::expect_stalled_transfers_to_end_at_their_limit<StallingPeer>();
}

}  // namespace
