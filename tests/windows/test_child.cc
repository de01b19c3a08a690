// A child for the process tests: "args" prints each argument between brackets on a line of its
// own; "streams N" writes N bytes to standard output and to standard error, interleaved;
// "exit N" ends with code N; "sleep" waits until it is killed; "handle N" ends with 0 when N
// is an open handle of this process, else 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <windows.h>

#include "platform/env.h"

int main(int argc, char** argv) {
  const auto args = platform::program_arguments(argc, argv);
  if (args.empty()) return 100;
  if (args[0] == "args") {
    for (std::size_t i = 1; i < args.size(); ++i) std::printf("[%s]\n", args[i].c_str());
    return 0;
  }
  if (args[0] == "streams" && args.size() == 2) {
    const long total = std::atol(args[1].c_str());
    const std::string chunk(4096, 'x');
    for (long written = 0; written < total; written += static_cast<long>(chunk.size())) {
      std::fwrite(chunk.data(), 1, chunk.size(), stdout);
      std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    }
    return 0;
  }
  if (args[0] == "exit" && args.size() == 2) return std::atoi(args[1].c_str());
  if (args[0] == "handle" && args.size() == 2) {
    DWORD flags = 0;
    const auto value = static_cast<std::intptr_t>(std::strtoll(args[1].c_str(), nullptr, 10));
    return GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? 0 : 1;
  }
  if (args[0] == "sleep") std::this_thread::sleep_for(std::chrono::seconds(60));
  return 100;
}
