// One poll loop over the listening socket, a wake-up eventfd and at most
// kSleepMaxConnections non-blocking connections. Replies are built once at
// Start; a connection holds only its unparsed input (under one packet) and
// its pending reply.
//
// Who closes first decides who keeps TIME_WAIT on the game port, which would
// stop a server without SO_REUSEADDR from binding it. So after a reply the
// listener waits for the client to hang up, and wherever it must close first
// (a refusal, the deadline, Close) it resets the connection instead.
#include "minecraft/sleep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/unique_fd.h"
#include "minecraft/minecraft.h"

namespace kvr::minecraft {

Duration sleep_exchange_timeout = std::chrono::seconds(5);

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kNextStateStatus = 1;
constexpr int64_t kNextStateLogin = 2;
constexpr std::size_t kMaxNameBytes = 64;  // 16 characters of up to 4 bytes
constexpr uint8_t kLegacyPing = 0xFE;

std::string framed(std::string_view body) {
  std::string packet;
  AppendVarInt(packet, body.size());
  return packet + std::string(body);
}

// Packet id 0 carrying `json` as a String.
std::string jsonPacket(const JsonWriter& json) {
  std::string body;
  AppendVarInt(body, 0x00);
  AppendString(body, json.str());
  return framed(body);
}

// Closes with a reset: no FIN, so no TIME_WAIT on our side.
void resetClose(UniqueFd& fd) {
  if (fd.get() < 0) return;
  const linger abort{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  fd.reset();
}

struct Conn {
  explicit Conn(const SleepReplies& replies) : exchange(replies) {}
  UniqueFd fd;
  Clock::time_point since;
  Clock::time_point deadline;
  SleepExchange exchange;
  std::size_t out_done = 0;
  bool login_pending = false;  // on_login is due once the reply is out
  bool done = false;
};

}  // namespace

SleepReplies::SleepReplies(const SleepAnswer& answer) {
  JsonWriter s;
  s.BeginObject();
  s.Key("version").BeginObject().Field("name", answer.version_name).Field("protocol", answer.protocol).EndObject();
  s.Key("players").BeginObject().Field("max", answer.max_players).Field("online", int64_t{0});
  s.Key("sample").BeginArray().EndArray().EndObject();
  s.Key("description").BeginObject().Field("text", answer.motd).EndObject();
  s.EndObject();
  status = jsonPacket(s);
  JsonWriter d;
  d.BeginObject().Field("text", answer.wake_text).EndObject();
  disconnect = jsonPacket(d);
}

// One whole packet (after its length); false refuses the connection.
bool SleepExchange::handle(std::string_view packet) {
  auto id = ReadVarInt(packet);
  if (!id) return false;
  switch (phase_) {
    case Phase::Handshake: {
      if (*id != 0x00) return false;
      if (!ReadVarInt(packet) || !ReadString(packet) || packet.size() < 2) return false;  // protocol, address
      packet.remove_prefix(2);  // port
      auto next = ReadVarInt(packet);
      if (!next || !packet.empty()) return false;
      if (*next == kNextStateStatus) {
        phase_ = Phase::Status;
      } else if (*next == kNextStateLogin) {
        phase_ = Phase::Login;
      } else {
        return false;
      }
      return true;
    }
    case Phase::Status:
      if (*id == 0x00 && packet.empty() && !status_sent_) {
        status_sent_ = true;
        out_ += replies_->status;
        return true;
      }
      if (*id == 0x01 && packet.size() == 8) {
        std::string pong;
        AppendVarInt(pong, 0x01);
        pong += packet;
        out_ += framed(pong);
        phase_ = Phase::Answered;
        return true;
      }
      return false;
    case Phase::Login: {
      // Newer clients send more after the name; only the name is needed.
      if (*id != 0x00) return false;
      auto name = ReadString(packet);
      if (!name || name->empty() || name->size() > kMaxNameBytes) return false;
      out_ += replies_->disconnect;
      login_answered_ = true;
      phase_ = Phase::Answered;
      return true;
    }
    case Phase::Answered:
      return true;
  }
  return false;
}

bool SleepExchange::Feed(std::string_view bytes) {
  if (answered()) return true;
  in_ += bytes;
  if (phase_ == Phase::Handshake && !in_.empty() && static_cast<uint8_t>(in_.front()) == kLegacyPing) return false;
  std::string_view rest = in_;
  while (!rest.empty() && !answered()) {
    std::string_view view = rest;
    auto length = ReadVarInt(view);
    if (!length) {
      if (rest.size() >= 6) return false;  // not a VarInt at all
      break;                               // the length is still arriving
    }
    if (*length < 1 || *length > kSleepMaxPacket) return false;
    if (view.size() < static_cast<std::size_t>(*length)) break;
    if (!handle(view.substr(0, static_cast<std::size_t>(*length)))) return false;
    rest = view.substr(static_cast<std::size_t>(*length));
  }
  // Whatever follows the last reply is not read.
  if (answered()) rest = {};
  in_.erase(0, in_.size() - rest.size());
  return true;
}

struct SleepListener::State {
  UniqueFd listen_fd;
  UniqueFd wake_fd;
  std::unique_ptr<SleepReplies> replies;
  std::function<void()> on_login;
  Duration timeout{};
  std::thread thread;
  std::mutex close_mu;
  std::atomic<uint64_t> pings{0}, logins{0}, refused{0};
  std::deque<Conn> conns;  // in accept order, oldest first
  // After an accept failure other than "none waiting" (out of descriptors),
  // the listener is left alone for a while instead of spinning on it.
  Clock::time_point accept_paused_until{};

  void run();
  void acceptAll(Clock::time_point now);
  void onReadable(Conn& c);
  void onWritable(Conn& c);
  void loginAnswered(Conn& c);
  void refuse(Conn& c);
  void finish(Conn& c);
};

void SleepListener::State::loginAnswered(Conn& c) {
  if (!c.login_pending) return;
  c.login_pending = false;
  try {
    on_login();
  } catch (const std::exception& e) {
    Logf("[sleep] the join hook failed: {}", e.what());
  }
}

// Dropped by us: malformed, over a bound or past its deadline.
void SleepListener::State::refuse(Conn& c) {
  if (!c.exchange.answered()) refused.fetch_add(1);
  resetClose(c.fd);
  c.done = true;
  loginAnswered(c);
}

// The client hung up: a normal end.
void SleepListener::State::finish(Conn& c) {
  c.fd.reset();
  c.done = true;
  loginAnswered(c);
}

void SleepListener::State::onReadable(Conn& c) {
  // A whole packet and its length always fit, and parse never leaves more
  // than that, so the input held stays under this size.
  char buf[SleepExchange::kMaxBuffered + 3];
  // A bounded number of reads per wake-up, so that a client streaming bytes
  // after its reply cannot keep the thread from the others.
  for (int reads = 0; reads < 16; ++reads) {
    SleepExchange& ex = c.exchange;
    const std::size_t room = ex.answered() ? sizeof buf : sizeof buf - ex.buffered();
    const ssize_t n = ::recv(c.fd.get(), buf, room, 0);
    if (n == 0) return finish(c);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return finish(c);
    }
    if (ex.answered()) continue;  // drained until the client hangs up
    const bool had_status = ex.status_sent();
    const bool had_login = ex.login_answered();
    if (!ex.Feed(std::string_view(buf, static_cast<std::size_t>(n)))) return refuse(c);
    if (!had_status && ex.status_sent()) pings.fetch_add(1);
    if (!had_login && ex.login_answered()) {
      c.login_pending = true;
      logins.fetch_add(1);
    }
    if (!ex.out().empty()) onWritable(c);
    if (c.done) return;
  }
}

void SleepListener::State::onWritable(Conn& c) {
  std::string& out = c.exchange.out();
  while (c.out_done < out.size()) {
    const ssize_t n = ::send(c.fd.get(), out.data() + c.out_done, out.size() - c.out_done, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    finish(c);
    break;
  }
  out.clear();
  c.out_done = 0;
  loginAnswered(c);
}

void SleepListener::State::acceptAll(Clock::time_point now) {
  // At most one full set per round, so a flood cannot starve the others.
  for (std::size_t i = 0; i < kSleepMaxConnections; ++i) {
    const bool full = conns.size() >= kSleepMaxConnections;
    if (full && conns.front().since + kSleepEvictAfter > now) return;
    UniqueFd fd(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        accept_paused_until = now + std::chrono::milliseconds(100);
      }
      return;
    }
    if (full) {
      refuse(conns.front());
      conns.pop_front();
    }
    Conn& c = conns.emplace_back(*replies);
    c.fd = std::move(fd);
    c.since = now;
    c.deadline = now + timeout;
  }
}

void SleepListener::State::run() {
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = Clock::now();
    for (Conn& c : conns) {
      if (!c.done && c.deadline <= now) refuse(c);
    }
    std::erase_if(conns, [](const Conn& c) { return c.done; });

    fds.clear();
    fds.push_back({wake_fd.get(), POLLIN, 0});
    // When full, the oldest makes room only once it has had its grace: idle
    // connections cannot lock newcomers out, and a burst cannot cut a quick
    // exchange short. Until then newcomers wait in the kernel's queue.
    auto next = now + std::chrono::hours(1);
    bool accepting = accept_paused_until <= now;
    if (!accepting) next = accept_paused_until;
    if (conns.size() >= kSleepMaxConnections && conns.front().since + kSleepEvictAfter > now) {
      accepting = false;
      next = std::min(next, conns.front().since + kSleepEvictAfter);
    }
    fds.push_back({accepting ? listen_fd.get() : -1, POLLIN, 0});
    for (Conn& c : conns) {
      fds.push_back({c.fd.get(), static_cast<short>(POLLIN | (c.exchange.out().empty() ? 0 : POLLOUT)), 0});
      next = std::min(next, c.deadline);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(wait, 0, 1 << 30)));
    if (n < 0 && errno != EINTR) {
      Logf("[sleep] poll: {}", ErrnoText(errno));
      return;
    }
    if (n <= 0) continue;
    if (fds[0].revents != 0) return;
    // Connections first: accepting may drop the oldest and shift the deque.
    for (std::size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      const short revents = fds[i + 2].revents;
      if (c.done || revents == 0) continue;
      if (revents & POLLOUT) onWritable(c);
      if (!c.done && (revents & (POLLIN | POLLHUP | POLLERR))) onReadable(c);
    }
    std::erase_if(conns, [](const Conn& c) { return c.done; });
    if (fds[1].revents != 0) acceptAll(Clock::now());
  }
}

SleepListener::SleepListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

SleepListener::~SleepListener() { Close(); }

Result<std::unique_ptr<SleepListener>> SleepListener::Start(int64_t port, SleepAnswer answer,
                                                            std::function<void()> on_login) {
  const std::string where = fmt::format("listen tcp 0.0.0.0:{}", port);
  if (port < 0 || port > 65535) return Fail(Errorf("{}: invalid port", where));
  auto state = std::make_unique<State>();
  state->replies = std::make_unique<SleepReplies>(answer);
  state->on_login = on_login ? std::move(on_login) : [] {};
  state->timeout = sleep_exchange_timeout;

  state->listen_fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (state->listen_fd.get() < 0) return Fail(Errorf("{}: socket: {}", where, ErrnoText(errno)));
  const int one = 1;
  ::setsockopt(state->listen_fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(state->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(Errorf("{}: bind: {}", where, ErrnoText(errno)));
  }
  if (::listen(state->listen_fd.get(), SOMAXCONN) != 0) return Fail(Errorf("{}: listen: {}", where, ErrnoText(errno)));
  state->wake_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (state->wake_fd.get() < 0) return Fail(Errorf("{}: eventfd: {}", where, ErrnoText(errno)));

  State* raw = state.get();
  auto thread = StartThread("sleep listener", [raw] { raw->run(); });
  if (!thread) return Fail(thread.error());
  state->thread = std::move(*thread);
  return std::unique_ptr<SleepListener>(new SleepListener(std::move(state)));
}

void SleepListener::Close() {
  std::lock_guard lock(state_->close_mu);
  if (state_->thread.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(state_->wake_fd.get(), &one, sizeof one);
    state_->thread.join();
  }
  state_->listen_fd.reset();
  for (Conn& c : state_->conns) resetClose(c.fd);
  state_->conns.clear();
}

SleepListener::Counts SleepListener::counts() const {
  return {state_->pings.load(), state_->logins.load(), state_->refused.load()};
}

}  // namespace kvr::minecraft
