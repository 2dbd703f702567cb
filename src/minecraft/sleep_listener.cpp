// A small stand-in listener (one connection at a time, short deadlines); the
// full listener replaces this file.
#include "minecraft/sleep.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/json.h"
#include "core/unique_fd.h"
#include "minecraft/minecraft.h"

namespace kvr::minecraft {
namespace {

constexpr size_t kMaxPacket = 2048;   // handshakes and login starts are far smaller
constexpr int kConnectionDeadlineMs = 3000;

// Reads exactly n bytes before the deadline on a non-blocking descriptor.
bool readFull(int fd, char* out, size_t n, int64_t& left_ms) {
  while (n > 0) {
    if (left_ms <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    auto before = std::chrono::steady_clock::now();
    int r = ::poll(&p, 1, static_cast<int>(left_ms));
    left_ms -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) {
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return false;
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::optional<std::string> readPacket(int fd, int64_t& left_ms) {
  uint64_t length = 0;
  for (int i = 0;; ++i) {
    if (i == 5) return std::nullopt;
    char c;
    if (!readFull(fd, &c, 1, left_ms)) return std::nullopt;
    length |= static_cast<uint64_t>(c & 0x7f) << (7 * i);
    if ((c & 0x80) == 0) break;
  }
  if (length == 0 || length > kMaxPacket) return std::nullopt;
  std::string body(length, '\0');
  if (!readFull(fd, body.data(), length, left_ms)) return std::nullopt;
  return body;
}

void sendPacket(int fd, std::string_view body) {
  std::string out;
  AppendVarInt(out, body.size());
  out += body;
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string textJson(std::string_view text) {
  JsonWriter out;
  out.BeginObject().Field("text", text).EndObject();
  return out.Finish(false);
}

}  // namespace

struct SleepListener::Impl {
  SleepAnswer answer;
  std::function<void()> on_login;
  UniqueFd listen_fd;
  UniqueFd wake_fd;
  std::thread thread;
  std::once_flag closed;
  std::atomic<uint64_t> pings{0}, logins{0}, refused{0};

  std::string statusJson() const {
    JsonWriter out;
    out.BeginObject();
    out.Key("version").BeginObject().Field("name", answer.version_name).Field("protocol", answer.protocol).EndObject();
    out.Key("players").BeginObject().Field("max", answer.max_players).Field("online", 0).EndObject();
    out.Key("description").BeginObject().Field("text", answer.motd).EndObject();
    out.EndObject();
    return out.Finish(false);
  }

  void serve(int fd) {
    int64_t left_ms = kConnectionDeadlineMs;
    auto handshake = readPacket(fd, left_ms);
    std::string_view in = handshake ? std::string_view(*handshake) : std::string_view();
    auto id = ReadVarInt(in);
    if (!handshake || !id || *id != 0 || !ReadVarInt(in) || !ReadString(in) || in.size() < 2) {
      ++refused;
      return;
    }
    in.remove_prefix(2);
    auto next = ReadVarInt(in);
    if (next && *next == 1) {
      auto request = readPacket(fd, left_ms);
      if (!request || request->empty() || (*request)[0] != 0) {
        ++refused;
        return;
      }
      std::string reply;
      AppendVarInt(reply, 0);
      AppendString(reply, statusJson());
      sendPacket(fd, reply);
      ++pings;
      auto ping = readPacket(fd, left_ms);
      if (ping && ping->size() == 9 && (*ping)[0] == 1) sendPacket(fd, *ping);
      return;
    }
    if (next && (*next == 2 || *next == 3)) {
      (void)readPacket(fd, left_ms);  // login start: who it is does not matter
      std::string reply;
      AppendVarInt(reply, 0);
      AppendString(reply, textJson(answer.wake_text));
      sendPacket(fd, reply);
      ++logins;
      if (on_login) on_login();
      return;
    }
    ++refused;
  }

  void run() {
    while (true) {
      pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      UniqueFd conn(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      serve(conn.get());
    }
  }

  void close() {
    std::call_once(closed, [this] {
      uint64_t one = 1;
      if (wake_fd.get() >= 0) (void)!::write(wake_fd.get(), &one, sizeof one);
      if (thread.joinable()) thread.join();
      listen_fd.reset();
      wake_fd.reset();
    });
  }
};

SleepListener::SleepListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SleepListener::~SleepListener() { Close(); }

void SleepListener::Close() { impl_->close(); }

SleepListener::Counts SleepListener::counts() const {
  return {impl_->pings.load(), impl_->logins.load(), impl_->refused.load()};
}

Result<std::unique_ptr<SleepListener>> SleepListener::Start(int64_t port, SleepAnswer answer,
                                                            std::function<void()> on_login) {
  if (port <= 0 || port > 65535) return Fail(Errorf("invalid port {}", port));
  auto impl = std::make_unique<Impl>();
  impl->answer = std::move(answer);
  impl->on_login = std::move(on_login);
  impl->listen_fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->listen_fd.get() < 0) return Fail(ErrnoError("socket", "", errno));
  int yes = 1;
  (void)::setsockopt(impl->listen_fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const std::string where = fmt::format("0.0.0.0:{}", port);
  if (::bind(impl->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(ErrnoError("listen tcp", where, errno));
  }
  if (::listen(impl->listen_fd.get(), 16) != 0) return Fail(ErrnoError("listen tcp", where, errno));
  impl->wake_fd.reset(::eventfd(0, EFD_CLOEXEC));
  if (impl->wake_fd.get() < 0) return Fail(ErrnoError("eventfd", "", errno));
  try {
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return Fail(Errorf("start sleep listener: {}", e.what()));
  }
  return std::unique_ptr<SleepListener>(new SleepListener(std::move(impl)));
}

}  // namespace kvr::minecraft
