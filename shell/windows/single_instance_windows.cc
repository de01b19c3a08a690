// The instance key is a named pipe whose name carries the session id and the user's SID, so
// each user of each session has a key of their own (the same user signed in twice has two
// instances, one a session, as a program of the desktop should). Its security descriptor
// admits the current user alone, and both ends check that the other end runs as that user: a
// name held by anyone else is not handed anything, and this start runs on its own.
#include <windows.h>
// clang-format off
#include <sddl.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/sha256.h"
#include "platform/os_error.h"
#include "platform/windows/wide.h"
#include "shell/hand_over_message.h"
#include "shell/single_instance.h"
#include "shell/windows/instance_pipe.h"

namespace shell {
namespace {

using platform::windows::ScopedHandle;

constexpr DWORD kHandOverTimeoutMs = 5000;
constexpr DWORD kMessageLimit = 1 << 20;

// The text form of the SID of the user this process runs as.
base::Result<std::wstring> current_user_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return base::fail(platform::last_os_error_text());
  }
  ScopedHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return base::fail(platform::last_os_error_text());
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) {
    return base::fail(platform::last_os_error_text());
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// True when process `pid` runs as the user whose SID text is `sid`.
bool runs_as(ULONG pid, const std::wstring& sid) {
  ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return false;
  ScopedHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return false;
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return false;
  }
  const bool same = sid == text;
  LocalFree(text);
  return same;
}

// Reads or writes the whole of `bytes` on `pipe` (opened for overlapped use) within the
// hand-over time-out.
bool overlapped_io(HANDLE pipe, bool write, char* bytes, DWORD size, DWORD* done) {
  OVERLAPPED overlapped{};
  ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return false;
  overlapped.hEvent = event.get();
  const BOOL started = write ? WriteFile(pipe, bytes, size, nullptr, &overlapped)
                             : ReadFile(pipe, bytes, size, nullptr, &overlapped);
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  if (WaitForSingleObject(event.get(), kHandOverTimeoutMs) != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &overlapped);
    GetOverlappedResult(pipe, &overlapped, done, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &overlapped, done, FALSE) != 0;
}

bool write_all(HANDLE pipe, std::string bytes) {
  DWORD offset = 0;
  while (offset < bytes.size()) {
    DWORD written = 0;
    if (!overlapped_io(pipe, true, bytes.data() + offset,
                       static_cast<DWORD>(bytes.size() - offset), &written) ||
        written == 0) {
      return false;
    }
    offset += written;
  }
  return true;
}

// Up to the first line break (or the end of the stream), at most `limit` bytes.
std::optional<std::string> read_line(HANDLE pipe, std::size_t limit) {
  std::string line;
  char buffer[4096];
  while (line.size() < limit) {
    DWORD read = 0;
    if (!overlapped_io(pipe, false, buffer, sizeof buffer, &read)) {
      if (GetLastError() == ERROR_MORE_DATA) {
        line.append(buffer, read);
        continue;
      }
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      return std::nullopt;
    }
    if (read == 0) break;
    line.append(buffer, read);
    if (auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return line;
    }
  }
  return line;
}

struct PipeSecurity {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{};
  ~PipeSecurity() {
    if (descriptor != nullptr) LocalFree(descriptor);
  }
};

// Full access for the user with SID text `sid` and nobody else; no inheritance.
base::Status make_security(const std::wstring& sid, PipeSecurity& security) {
  const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &security.descriptor, nullptr)) {
    return base::fail(platform::last_os_error_text());
  }
  security.attributes.nLength = sizeof security.attributes;
  security.attributes.lpSecurityDescriptor = security.descriptor;
  security.attributes.bInheritHandle = FALSE;
  return base::ok();
}

HANDLE create_pipe(const std::wstring& name, PipeSecurity& security, bool first) {
  return CreateNamedPipeW(name.c_str(),
                          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                              (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                              PIPE_REJECT_REMOTE_CLIENTS,
                          1, 4096, 4096, 0, &security.attributes);
}

// Waits for the next client of `pipe`; false once the pipe is closed or `stop` is set.
bool wait_for_client(HANDLE pipe, HANDLE stop) {
  OVERLAPPED overlapped{};
  ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return false;
  overlapped.hEvent = event.get();
  if (ConnectNamedPipe(pipe, &overlapped)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return true;
  if (error != ERROR_IO_PENDING) return false;
  const HANDLE waits[] = {event.get(), stop};
  const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (which != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
    return false;
  }
  DWORD ignored = 0;
  return GetOverlappedResult(pipe, &overlapped, &ignored, FALSE) != 0;
}

class Owner final : public SingleInstance {
 public:
  Owner(ScopedHandle pipe, std::wstring sid)
      : pipe_(std::move(pipe)), sid_(std::move(sid)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  // Stops serving and closes the pipe, so that the name is free as soon as this instance lets
  // go: a restart starts the next instance right away.
  ~Owner() override {
    if (stop_.valid()) SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
  }

  void serve(SecondStartCallback callback) override {
    if (!pipe_.valid() || !stop_.valid()) return;
    thread_ = std::thread([this, callback = std::move(callback)] {
      while (wait_for_client(pipe_.get(), stop_.get())) {
        serve_one(callback);
        DisconnectNamedPipe(pipe_.get());
      }
      pipe_.reset();
    });
  }

 private:
  void serve_one(const SecondStartCallback& callback) {
    ULONG client = 0;
    if (!GetNamedPipeClientProcessId(pipe_.get(), &client) || !runs_as(client, sid_)) return;
    auto line = read_line(pipe_.get(), kMessageLimit);
    if (!line) return;
    auto message = decode_hand_over(*line);
    if (!message) return;
    callback(std::move(message->args), std::move(message->cwd));
    write_all(pipe_.get(), std::string(kHandOverAccepted) + "\n");
    FlushFileBuffers(pipe_.get());
  }

  ScopedHandle pipe_;
  std::wstring sid_;
  ScopedHandle stop_;
  std::thread thread_;
};

// A running instance that has no key: the name belongs to someone else.
class Unkeyed final : public SingleInstance {
 public:
  void serve(SecondStartCallback) override {}
};

base::Status hand_over(HANDLE pipe, const std::vector<std::string>& args, const std::string& cwd) {
  if (!write_all(pipe, encode_hand_over(args, cwd))) return base::fail(platform::last_os_error_text());
  auto reply = read_line(pipe, 64);
  if (!reply || *reply != kHandOverAccepted) {
    return base::fail("the running instance did not take the arguments");
  }
  return base::ok();
}

}  // namespace

std::wstring instance_pipe_name(DWORD session, const std::wstring& user_sid, const std::string& key) {
  return L"\\\\.\\pipe\\LOCAL\\nortwick-instance-" + std::to_wstring(session) + L"-" + user_sid +
         L"-" + platform::windows::to_wide(base::sha256_hex(key).substr(0, 32));
}

base::Result<std::wstring> current_user_sid_text() { return current_user_sid(); }

base::Result<DWORD> current_session_id() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    return base::fail(platform::last_os_error_text());
  }
  return session;
}

base::Result<std::variant<std::unique_ptr<SingleInstance>, HandedOver>> acquire_single_instance(
    const std::string& key, const std::vector<std::string>& args, const std::string& cwd) {
  auto sid = current_user_sid();
  if (!sid) return base::fail(sid.error());
  auto session = current_session_id();
  if (!session) return base::fail(session.error());
  const std::wstring name = instance_pipe_name(*session, *sid, key);
  PipeSecurity security;
  if (auto made = make_security(*sid, security); !made) return base::fail(made.error());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandOverTimeoutMs);
  while (true) {
    ScopedHandle pipe(create_pipe(name, security, true));
    if (pipe.valid()) {
      return std::unique_ptr<SingleInstance>(std::make_unique<Owner>(std::move(pipe), *sid));
    }
    const DWORD create_error = GetLastError();
    if (create_error != ERROR_ACCESS_DENIED && create_error != ERROR_PIPE_BUSY) {
      return base::fail(platform::os_error_text(static_cast<int>(create_error)));
    }

    ScopedHandle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (client.valid()) {
      ULONG server = 0;
      if (!GetNamedPipeServerProcessId(client.get(), &server) || !runs_as(server, *sid)) {
        return std::unique_ptr<SingleInstance>(std::make_unique<Unkeyed>());
      }
      // The running instance shows its window for this start: the system lets only the
      // program the user just started bring a window to the front, unless it passes that on.
      AllowSetForegroundWindow(server);
      auto sent = hand_over(client.get(), args, cwd);
      if (!sent) return base::fail(sent.error());
      return HandedOver{};
    }
    const DWORD open_error = GetLastError();
    // Held by a user who does not let us in: run on our own rather than hand anything over.
    if (open_error == ERROR_ACCESS_DENIED) {
      return std::unique_ptr<SingleInstance>(std::make_unique<Unkeyed>());
    }
    // The owner serves another start, or went away between our two calls: try again.
    if (std::chrono::steady_clock::now() > deadline) {
      return base::fail(platform::os_error_text(static_cast<int>(open_error)));
    }
    if (open_error == ERROR_PIPE_BUSY) WaitNamedPipeW(name.c_str(), 100);
    else Sleep(20);
  }
}

}  // namespace shell
