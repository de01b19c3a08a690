/*
 * Starts twice under one key within a single process. The first start holds the key and, once
 * serve has its callback, receives the arguments and folder of a later start, which gets
 * HandedOver in return. Destroying the holder frees the key for the next start.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A random key keeps a test from meeting an instance that another test or a parallel run holds.
std::string unique_key() {
  std::random_device random;
  return "test-key-" + std::to_string(random()) + std::to_string(random());
}

TEST(SingleInstance, SecondStartHandsItsArgumentsOver) {
  const std::string key = unique_key();
  auto first = shell::acquire_single_instance(key, {"app"}, "/");
  ASSERT_TRUE(first.has_value()) << first.error();
  // Index 0 is the alternative that holds the key, and the one serve is called on.
  ASSERT_EQ(first->index(), 0u);

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> got_args;
  std::string got_cwd;
  std::get<0>(*first)->serve([&](std::vector<std::string> args, std::string cwd) {
    std::lock_guard lock(mutex);
    got_args = std::move(args);
    got_cwd = std::move(cwd);
    arrived.notify_all();
  });

  auto second = shell::acquire_single_instance(key, {"app", "--quit", "ünï"}, "/tmp/x");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(std::holds_alternative<shell::HandedOver>(*second));
  std::unique_lock lock(mutex);
  // HandedOver does not prove that the callback has finished, so the test waits. The predicate
  // also covers a callback that ran before the wait began.
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return !got_args.empty(); }));
  EXPECT_EQ(got_args, (std::vector<std::string>{"app", "--quit", "ünï"}));
  EXPECT_EQ(got_cwd, "/tmp/x");
}

TEST(SingleInstance, KeyIsFreedWithItsOwner) {
  const std::string key = unique_key();
  {
    auto first = shell::acquire_single_instance(key, {}, "/");
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->index(), 0u);
  }
  auto again = shell::acquire_single_instance(key, {}, "/");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->index(), 0u);
}

}  // namespace
