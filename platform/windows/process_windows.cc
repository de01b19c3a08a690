#include "platform/process.h"

#include <windows.h>
// clang-format off
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <cwctype>
#include <thread>
#include <utility>

#include "platform/os_error.h"
#include "platform/windows/wide.h"

namespace platform {

struct Child::State {
  windows::ScopedHandle process;
  windows::ScopedHandle thread;
  DWORD pid = 0;
  std::optional<int> exit_code;
};

namespace {

using Clock = std::chrono::steady_clock;
using windows::ScopedHandle;

constexpr std::size_t kReadChunk = 64 * 1024;
// How often a pipe without data is looked at again while a time-out runs.
constexpr std::chrono::milliseconds kPollInterval{5};
// The exit code of a process that we end with TerminateProcess.
constexpr UINT kTerminatedExitCode = 1;

base::Status last_error() {
  return base::fail(last_os_error_text());
}

DWORD millis_until(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

bool is_end_of_pipe(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF || code == ERROR_PIPE_NOT_CONNECTED;
}

// Bytes waiting in the pipe, or nothing once the writer has gone and the pipe is empty.
base::Result<std::optional<DWORD>> bytes_waiting(HANDLE pipe) {
  DWORD available = 0;
  if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
    return std::optional<DWORD>(available);
  }
  const DWORD code = GetLastError();
  if (is_end_of_pipe(code)) return std::optional<DWORD>();
  return base::fail(os_error_text(static_cast<int>(code)));
}

// The MSVCRT rules: an argument with a blank, tab, line break or quote (or an empty one) goes
// in quotes; backslashes are doubled where a quote follows them, and a quote is escaped.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

bool is_bare_name(const std::wstring& program) {
  return program.find_first_of(L"\\/:") == std::wstring::npos;
}

bool has_extension(const std::wstring& name) {
  return std::filesystem::path(name).has_extension();
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A bare name through PATH (with ".exe" added when it has no extension); nothing found is the
// system's "file not found".
base::Result<std::wstring> resolve_program(const std::filesystem::path& program) {
  std::wstring name = program.native();
  if (!is_bare_name(name)) return name;
  std::vector<std::wstring> candidates{name};
  if (!has_extension(name)) candidates.insert(candidates.begin(), name + L".exe");
  std::wstring path_list(32767, L'\0');
  const DWORD length =
      GetEnvironmentVariableW(L"PATH", path_list.data(), static_cast<DWORD>(path_list.size()));
  path_list.resize(length < path_list.size() ? length : 0);
  std::size_t start = 0;
  while (start <= path_list.size()) {
    const std::size_t end = std::min(path_list.find(L';', start), path_list.size());
    std::wstring dir = path_list.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    for (const auto& candidate : candidates) {
      std::wstring full = dir;
      if (full.back() != L'\\' && full.back() != L'/') full.push_back(L'\\');
      full += candidate;
      if (is_file(full)) return full;
    }
  }
  return base::fail(os_error_text(ERROR_FILE_NOT_FOUND));
}

bool same_variable(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

std::wstring_view variable_name(std::wstring_view entry) {
  // Entries such as "=C:=C:\" keep their leading "=" as part of the name.
  const std::size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals == std::wstring_view::npos ? entry.size() : equals);
}

// Our environment with the overrides applied, as a block of NUL-terminated entries.
std::wstring environment_block(const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      const bool overridden = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) {
        return same_variable(variable_name(text), windows::to_wide(o.first));
      });
      if (!overridden) entries.emplace_back(text);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : overrides) {
    if (value) entries.push_back(windows::to_wide(name) + L"=" + windows::to_wide(*value));
  }
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// One standard stream of the child: the handle it inherits, and our end when it is a pipe.
struct StreamPlan {
  ScopedHandle child_end;
  Pipe ours;
};

base::Result<ScopedHandle> inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return base::fail(last_os_error_text());
  }
  return ScopedHandle(copy);
}

base::Result<ScopedHandle> open_null_device(bool for_input) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE handle =
      CreateFileW(L"NUL", for_input ? GENERIC_READ : GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return base::fail(last_os_error_text());
  return ScopedHandle(handle);
}

base::Result<StreamPlan> plan_stream(DWORD standard, Stdio mode) {
  const bool for_input = standard == STD_INPUT_HANDLE;
  StreamPlan plan;
  if (mode == Stdio::kInherit) {
    HANDLE ours = GetStdHandle(standard);
    if (ours != nullptr && ours != INVALID_HANDLE_VALUE) {
      auto copy = inheritable_copy(ours);
      if (!copy) return base::fail(copy.error());
      plan.child_end = std::move(*copy);
      return plan;
    }
    mode = Stdio::kNull;  // a program without a console has nothing to hand on
  }
  if (mode == Stdio::kNull) {
    auto null_device = open_null_device(for_input);
    if (!null_device) return base::fail(null_device.error());
    plan.child_end = std::move(*null_device);
    return plan;
  }
  // Both ends are created non-inheritable; the child's end is made inheritable and then
  // handed to that one child only, through the handle list.
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return base::fail(last_os_error_text());
  ScopedHandle read_owner(read_end);
  ScopedHandle write_owner(write_end);
  ScopedHandle& child_end = for_input ? read_owner : write_owner;
  if (!SetHandleInformation(child_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return base::fail(last_os_error_text());
  }
  plan.child_end = std::move(child_end);
  plan.ours = Pipe(windows::as_native(for_input ? write_owner.release() : read_owner.release()));
  return plan;
}

// The attribute list that limits what the child inherits to `handles`.
class HandleListAttribute {
 public:
  base::Status init(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return last_error();
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return last_error();
    }
    return base::ok();
  }
  HandleListAttribute() = default;
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;
  ~HandleListAttribute() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

base::Status append_available(Pipe& pipe, std::string& into) {
  if (!pipe.is_open()) return base::ok();
  auto waiting = bytes_waiting(windows::as_handle(pipe.native_handle()));
  if (!waiting) return base::fail(waiting.error());
  if (!*waiting) {
    pipe.close();
    return base::ok();
  }
  if (**waiting == 0) return base::ok();
  std::string part(std::min<std::size_t>(**waiting, kReadChunk), '\0');
  auto count = process_backend::read_pipe(pipe.native_handle(), part.data(), part.size());
  if (!count) return base::fail(count.error());
  if (*count == 0) pipe.close();
  into.append(part, 0, *count);
  return base::ok();
}

}  // namespace

// --- Pipe -------------------------------------------------------------------------------

void Pipe::close() {
  if (handle_ != kNoHandle) CloseHandle(windows::as_handle(std::exchange(handle_, kNoHandle)));
  buffer_.clear();
  at_eof_ = false;
}

base::Status Pipe::write_all(std::string_view bytes) {
  if (!is_open()) return base::fail("the pipe is not open");
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
    if (!WriteFile(windows::as_handle(handle_), bytes.data(), size, &written, nullptr)) {
      return last_error();
    }
    bytes.remove_prefix(written);
  }
  return base::ok();
}

// --- Child ------------------------------------------------------------------------------

Child::Child(std::unique_ptr<State> state, Pipe in, Pipe out, Pipe err)
    : state_(std::move(state)), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;
Child::~Child() = default;

int Child::pid() const {
  return state_ ? static_cast<int>(state_->pid) : -1;
}

base::Result<std::optional<int>> Child::try_wait() {
  if (!state_) return base::fail("no process");
  if (state_->exit_code) return state_->exit_code;
  const DWORD waited = WaitForSingleObject(state_->process.get(), 0);
  if (waited == WAIT_TIMEOUT) return std::optional<int>();
  if (waited != WAIT_OBJECT_0) return base::fail(last_os_error_text());
  DWORD code = 0;
  if (!GetExitCodeProcess(state_->process.get(), &code)) return base::fail(last_os_error_text());
  state_->exit_code = static_cast<int>(code);
  return state_->exit_code;
}

base::Result<int> Child::wait() {
  if (!state_) return base::fail("no process");
  if (state_->exit_code) return *state_->exit_code;
  if (WaitForSingleObject(state_->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return base::fail(last_os_error_text());
  }
  auto exited = try_wait();
  if (!exited) return base::fail(exited.error());
  return exited->value_or(0);
}

base::Status Child::terminate() {
  if (!state_) return base::fail("no process");
  if (state_->exit_code) return base::ok();
  if (TerminateProcess(state_->process.get(), kTerminatedExitCode)) return base::ok();
  const DWORD code = GetLastError();
  // A process that has already ended refuses to be terminated (access denied): it is stopped.
  if (WaitForSingleObject(state_->process.get(), 0) == WAIT_OBJECT_0) return base::ok();
  return base::fail(os_error_text(static_cast<int>(code)));
}


// --- Starting ---------------------------------------------------------------------------

base::Result<Child> spawn(const Command& command, const SpawnOptions& options) {
  if (auto refused = nul_inside(command, options)) return base::fail(*refused);
  auto program = resolve_program(command.program);
  if (!program) return base::fail(program.error());
  std::wstring application = *program;
  if (options.working_dir && !is_bare_name(command.program.native())) {
    std::error_code error;
    application = std::filesystem::absolute(application, error).native();
    if (error) return base::fail(os_error_text(error.value()));
  }

  auto in = plan_stream(STD_INPUT_HANDLE, options.stdin_mode);
  if (!in) return base::fail(in.error());
  auto out = plan_stream(STD_OUTPUT_HANDLE, options.stdout_mode);
  if (!out) return base::fail(out.error());
  auto err = plan_stream(STD_ERROR_HANDLE, options.stderr_mode);
  if (!err) return base::fail(err.error());

  std::vector<HANDLE> inherited;
  for (HANDLE handle : {in->child_end.get(), out->child_end.get(), err->child_end.get()}) {
    if (std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
      inherited.push_back(handle);
    }
  }
  HandleListAttribute attribute;
  if (auto done = attribute.init(inherited); !done) return base::fail(done.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in->child_end.get();
  startup.StartupInfo.hStdOutput = out->child_end.get();
  startup.StartupInfo.hStdError = err->child_end.get();
  startup.lpAttributeList = attribute.get();

  // Every child runs without a window. A new session here means what it takes for the child
  // to outlive us on Windows: its own process group, outside our job.
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (options.new_session) {
    flags |= CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  } else if (options.new_process_group) {
    flags |= CREATE_NEW_PROCESS_GROUP;
  }

  std::wstring line;
  append_quoted(line, command.program.native());
  for (const auto& arg : command.args) {
    line.push_back(L' ');
    append_quoted(line, windows::to_wide(arg));
  }
  std::wstring environment;
  if (!options.environment.empty()) environment = environment_block(options.environment);
  std::wstring working_dir;
  if (options.working_dir) working_dir = options.working_dir->native();

  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                      environment.empty() ? nullptr : environment.data(),
                      working_dir.empty() ? nullptr : working_dir.c_str(), &startup.StartupInfo,
                      &info)) {
    return base::fail(last_os_error_text());
  }

  auto state = std::make_unique<Child::State>();
  state->process.reset(info.hProcess);
  state->thread.reset(info.hThread);
  state->pid = info.dwProcessId;
  return Child(std::move(state), std::move(in->ours), std::move(out->ours), std::move(err->ours));
}

namespace {

// A Windows Installer package: no program, but a file the system's installer opens.
bool is_installer_package(const std::filesystem::path& file) {
  std::wstring extension = file.extension().native();
  std::transform(extension.begin(), extension.end(), extension.begin(), ::towlower);
  return extension == L".msi";
}

// The system's code for a program start refused because the program asks for administrator
// rights (mingw's headers do not name it).
constexpr int kElevationRequired = 740;

// The refusals of a program start that the shell can still carry out.
bool shell_can_start(const std::string& error) {
  return error == os_error_text(kElevationRequired) ||
         error == os_error_text(ERROR_BAD_EXE_FORMAT);
}

// The shell's "open": it raises the elevation prompt for a program that asks for it, and hands
// any other file to its handler. A refused prompt is the start's error.
base::Status shell_open(const std::filesystem::path& file, const std::vector<std::string>& args) {
  std::wstring parameters;
  for (const auto& arg : args) {
    if (!parameters.empty()) parameters.push_back(L' ');
    append_quoted(parameters, windows::to_wide(arg));
  }
  // Shell handlers may be COM objects; the thread must be in an apartment of its own kind.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No error box of the shell's: the failure comes back as the start's error. The call returns
  // only once the start has been handed on, since the program ends right after it.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  const BOOL opened = ShellExecuteExW(&info);
  const DWORD code = opened ? 0 : GetLastError();
  if (info.hProcess != nullptr) CloseHandle(info.hProcess);
  if (SUCCEEDED(com)) CoUninitialize();
  if (!opened) return base::fail(os_error_text(static_cast<int>(code)));
  return base::ok();
}

}  // namespace

base::Status start_installer(const std::filesystem::path& installer,
                             const std::vector<std::string>& args) {
  // A program that needs no elevation starts as a detached child, outside our job if it may,
  // so that nothing of ours ending takes it along.
  if (!is_installer_package(installer)) {
    auto started = spawn_detached({.program = installer, .args = args}, {});
    if (started) return base::ok();
    if (!shell_can_start(started.error())) return base::fail(started.error());
  }
  return shell_open(installer, args);
}

namespace process_backend {

base::Result<std::size_t> read_pipe(NativeHandle pipe, char* into, std::size_t size) {
  DWORD count = 0;
  const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 30));
  if (!ReadFile(windows::as_handle(pipe), into, asked, &count, nullptr)) {
    const DWORD code = GetLastError();
    if (is_end_of_pipe(code)) return std::size_t{0};
    return base::fail(os_error_text(static_cast<int>(code)));
  }
  return static_cast<std::size_t>(count);
}

base::Result<bool> wait_readable(NativeHandle pipe, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Anonymous pipes cannot be waited on; they are looked at until the deadline.
    auto waiting = bytes_waiting(windows::as_handle(pipe));
    if (!waiting) return base::fail(waiting.error());
    if (!*waiting || **waiting > 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        kPollInterval, std::chrono::milliseconds(millis_until(deadline))));
  }
}

base::Result<bool> collect_until_exit(Child& child, std::optional<Clock::time_point> deadline,
                                      RunOutput& output) {
  // Both outputs are drained side by side until the child has ended and they are empty, so
  // that a child that fills one never stalls on the other, and a grandchild that keeps the
  // pipes open cannot keep us waiting.
  // Takes what both pipes hold right now; true when anything arrived.
  auto drain = [&]() -> base::Result<bool> {
    const std::size_t before = output.out.size() + output.err.size();
    if (auto done = append_available(child.stdout_pipe(), output.out); !done) {
      return base::fail(done.error());
    }
    if (auto done = append_available(child.stderr_pipe(), output.err); !done) {
      return base::fail(done.error());
    }
    return output.out.size() + output.err.size() != before;
  };
  for (;;) {
    auto grew = drain();
    if (!grew) return base::fail(grew.error());
    if (*grew) continue;
    auto exited = child.try_wait();
    if (!exited) return base::fail(exited.error());
    if (exited->has_value()) {
      do {
        grew = drain();
        if (!grew) return base::fail(grew.error());
      } while (*grew);
      output.exit_code = **exited;
      return true;
    }
    if (deadline && Clock::now() >= *deadline) return false;
    const DWORD wait_ms = deadline ? std::min<DWORD>(millis_until(*deadline), kPollInterval.count())
                                   : static_cast<DWORD>(kPollInterval.count());
    WaitForSingleObject(child.state_->process.get(), wait_ms);
  }
}

}  // namespace process_backend

}  // namespace platform
