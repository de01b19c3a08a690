// Holds the owner lock of a lease path for a while: owner_lock_holder LEASE_PATH SECONDS.
// Prints "held" once it holds the lock.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "proxy_common/owner_lock.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto lock = proxy_common::acquire_proxy_owner_lock(argv[1]);
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().c_str());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(std::stoi(argv[2])));
  return 0;
}
