// A child for the process tests: "args" prints each argument between brackets on a line of its
// own; "streams N" writes N bytes to standard output and to standard error, interleaved;
// "exit N" ends with code N; "sleep" waits until it is killed; "handle N" ends with 0 when N
// is an open handle of this process, else 1; "touch PATH..." writes its arguments to the file
// PATH; "in-job PATH" runs inside a job that lets no child break away and prints how the starts
// that want to break away fare there, each child touching PATH with its own name.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <windows.h>

#include "base/text.h"
#include "platform/env.h"
#include "platform/process.h"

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
  if (args[0] == "touch" && args.size() >= 2) {
    std::string text;
    for (std::size_t i = 2; i < args.size(); ++i) text += args[i] + "\n";
    std::FILE* file = _wfopen(base::path_from_os_text(args[1]).c_str(), L"wb");
    if (file == nullptr) return 1;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    return 0;
  }
  if (args[0] == "in-job" && args.size() == 2) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr || !AssignProcessToJobObject(job, GetCurrentProcess())) return 101;
    auto self = platform::current_executable();
    if (!self) return 102;
    const std::string marker = args[1];
    auto report = [](const char* what, const auto& result) {
      std::printf("%s: %s\n", what, result ? "started" : result.error().c_str());
    };
    auto broke_away = platform::spawn({.program = *self, .args = {"touch", marker + "-plain"}},
                                      {.new_session = true});
    report("breakaway", broke_away);
    if (broke_away) (void)broke_away->wait();
    auto detached = platform::spawn_detached(
        {.program = *self, .args = {"touch", marker + "-detached"}}, {});
    report("detached", detached);
    if (detached) (void)detached->wait();
    report("installer", platform::start_installer(*self, {"touch", marker + "-installer", "/passive"}));
    return 0;
  }
  if (args[0] == "sleep") std::this_thread::sleep_for(std::chrono::seconds(60));
  return 100;
}
