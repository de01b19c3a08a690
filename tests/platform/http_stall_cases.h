#pragma once
// The cases of a server that goes silent, before the response head or in the body, shared by
// the HTTP client tests of both hosts: each brings its own loopback peer, a class constructed
// with the bytes it sends before it goes silent and answering url().

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace testing_support {

template <typename StallingPeer>
void expect_stalled_transfers_to_end_at_their_limit() {
  using namespace std::chrono_literals;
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
    request.on_chunk = [&](std::string_view chunk, std::optional<std::uint64_t> announced,
                           long status) {
      received += chunk.size();
      EXPECT_EQ(announced, 100u) << c.name;
      EXPECT_EQ(status, 200) << c.name;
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

}  // namespace testing_support
