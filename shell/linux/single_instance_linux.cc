// The instance key is an abstract Unix socket: the kernel removes it with its owner, so a
// crashed instance never blocks the next start and no file is left behind. Any local user can
// reach an abstract name, so both ends check who is at the other one: the running instance
// takes arguments only from its own user, and a start that finds the name held by another
// user runs on its own instead of handing over to a stranger.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/sha256.h"
#include "platform/os_error.h"
#include "shell/hand_over_message.h"
#include "shell/single_instance.h"

namespace shell {
namespace {

constexpr auto kHandOverTimeout = std::chrono::seconds(5);

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Socket() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

sockaddr_un address_for(const std::string& key, socklen_t* length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract names start with a NUL byte; the digest keeps the name short and fixed.
  const std::string name = "nortwick-instance-" + base::sha256_hex(key).substr(0, 32);
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

void set_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first line break (or end of stream), at most `limit` bytes.
std::optional<std::string> read_line(int fd, std::size_t limit) {
  std::string line;
  char buffer[4096];
  while (line.size() < limit) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    if (auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return line;
    }
  }
  return line;
}

// Whether the process at the other end of the connected socket `fd` runs as our user.
bool peer_is_our_user(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == ::geteuid();
}

class Owner final : public SingleInstance {
 public:
  // Without a listener the instance runs without a hand-over channel.
  explicit Owner(Socket listener) : listener_(std::move(listener)) {}
  // Wakes the thread blocked in accept, so that the name is free as soon as the socket closes:
  // a restart starts the next instance right after this one lets go.
  ~Owner() override {
    if (listener_.get() >= 0) ::shutdown(listener_.get(), SHUT_RDWR);
  }

  void serve(SecondStartCallback callback) override {
    if (listener_.get() < 0) return;
    std::thread([fd = listener_.get(), callback = std::move(callback)] {
      while (true) {
        Socket peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.get() < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        if (!peer_is_our_user(peer.get())) continue;
        set_timeout(peer.get(), kHandOverTimeout);
        auto line = read_line(peer.get(), 1 << 20);
        if (!line) continue;
        auto message = decode_hand_over(*line);
        if (!message) continue;
        callback(std::move(message->args), std::move(message->cwd));
        write_all(peer.get(), std::string(kHandOverAccepted) + "\n");
      }
    }).detach();
  }

 private:
  Socket listener_;  // open until the instance is given up
};

base::Status hand_over(int fd, const std::vector<std::string>& args, const std::string& cwd) {
  set_timeout(fd, kHandOverTimeout);
  if (!write_all(fd, encode_hand_over(args, cwd))) return base::fail(platform::last_os_error_text());
  auto reply = read_line(fd, 64);
  if (!reply || *reply != kHandOverAccepted) {
    return base::fail("the running instance did not take the arguments");
  }
  return base::ok();
}

}  // namespace

base::Result<std::variant<std::unique_ptr<SingleInstance>, HandedOver>> acquire_single_instance(
    const std::string& key, const std::vector<std::string>& args, const std::string& cwd) {
  socklen_t length = 0;
  const sockaddr_un address = address_for(key, &length);
  const auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
  while (true) {
    Socket listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return base::fail(platform::last_os_error_text());
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      if (::listen(listener.get(), 16) != 0) return base::fail(platform::last_os_error_text());
      return std::unique_ptr<SingleInstance>(std::make_unique<Owner>(std::move(listener)));
    }
    if (errno != EADDRINUSE) return base::fail(platform::last_os_error_text());

    Socket client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.get() < 0) return base::fail(platform::last_os_error_text());
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      if (!peer_is_our_user(client.get())) {
        std::fprintf(stderr,
                     "the single-instance key is held by another user; running on our own\n");
        return std::unique_ptr<SingleInstance>(std::make_unique<Owner>(Socket()));
      }
      auto sent = hand_over(client.get(), args, cwd);
      if (!sent) return base::fail(sent.error());
      return HandedOver{};
    }
    // The owner went away between our bind and connect; try to take its place.
    if (std::chrono::steady_clock::now() > deadline) {
      return base::fail(platform::last_os_error_text());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace shell
