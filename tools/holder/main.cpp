// kvr-holder SOCKET: owns one server process's pseudo-terminal so that the
// process outlives the agent that started it. One thread, one poll loop: the
// master is drained whenever it has output, whatever the agent does; input
// waits in a bounded queue with a deadline; one agent connection at a time,
// the newest wins. The launch description comes on standard input, "ready"
// (or the error) goes to standard output. See "Holders" in
// docs/architecture.md.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "core/spawn.h"
#include "core/unique_fd.h"
#include "holder/wire.h"
#include "runtime/runtime.h"
#include "version/version.h"

namespace kvr::holder {
namespace {

using wire::Message;
using wire::Type;

constexpr std::string_view kMaster = "/dev/ptmx";
constexpr size_t kTailBytes = 64 * 1024;         // the output kept for re-attaching agents
constexpr size_t kReadBytes = 16 * 1024;         // one read of the master
constexpr size_t kReadsPerRound = 8;             // then the socket gets its turn
constexpr size_t kMaxQueuedInput = 64 * 1024;    // input waiting for the child
constexpr size_t kOutputLowWater = 64 * 1024;    // output framed ahead for the agent
constexpr size_t kMaxBacklog = 256 * 1024;       // unsent frames before the agent is dropped
constexpr int64_t kMaxInputDeadlineMs = 60 * 60 * 1000;
constexpr int64_t kExitAnnounceMs = 1000;        // output of an exited child may trail its exit
constexpr int64_t kLeaveFlushMs = 2000;          // the last reply after a collect
constexpr int64_t kLaunchReadMs = 10000;
// How long the child may wait for an attached agent that is about to fall
// out of the tail; past it the agent loses output, never the child its turn.
constexpr int64_t kMaxPaceMs = 1000;

Error inputFull() { return Error(ErrorKind::Timeout, "console input full"); }

struct Launch {
  ProcessSpec process;
  int64_t vmid = 0;
  std::string container_type, dir, role;
  std::optional<winsize> window;
  int64_t linger_ms = 10 * 60 * 1000;
};

Result<Launch> decodeLaunch(const wire::Frame& frame) {
  if (frame.type != Type::kLaunch) return Fail(Error(ErrorKind::InvalidInput, "holder: no launch description"));
  auto f = wire::Fields::Parse(frame.payload);
  if (!f) return Fail(f.error());
  Launch l;
  for (auto arg : f->All(wire::kTagArg)) l.process.argv.emplace_back(arg);
  for (auto entry : f->All(wire::kTagEnv)) l.process.env.emplace_back(entry);
  l.process.dir = f->StrOr(wire::kTagWorkDir);
  if (auto uid = f->Int(wire::kTagUid)) {
    l.process.credential = Credential{static_cast<uid_t>(*uid), static_cast<gid_t>(f->IntOr(wire::kTagGid, 0))};
  }
  if (auto rows = f->Int(wire::kTagRows)) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(std::clamp<int64_t>(*rows, 0, 65535));
    ws.ws_col = static_cast<unsigned short>(std::clamp<int64_t>(f->IntOr(wire::kTagCols, 0), 0, 65535));
    l.window = ws;
  }
  l.vmid = f->IntOr(wire::kTagVmid, 0);
  l.container_type = f->StrOr(wire::kTagContainerType);
  l.dir = f->StrOr(wire::kTagDir);
  l.role = f->StrOr(wire::kTagRole);
  l.linger_ms = std::max<int64_t>(0, f->IntOr(wire::kTagLingerMs, l.linger_ms));
  if (l.process.argv.empty()) return Fail(Error(ErrorKind::InvalidInput, "exec: no command"));
  return l;
}

Result<runtime::PtyPair> openPty(const std::optional<winsize>& window) {
  auto opened = runtime::OpenPTY();
  if (!opened) return Fail(opened.error());
  runtime::PtyPair pty = std::move(*opened);
  if (window && ::ioctl(pty.master.get(), TIOCSWINSZ, &*window) != 0) return Fail(ErrnoError("resize", kMaster, errno));
  int flags = ::fcntl(pty.master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pty.master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(ErrnoError("fcntl", kMaster, errno));
  }
  return pty;
}

class Holder {
 public:
  // Before the fork: the socket, so that its refusals reach the agent directly.
  Result<void> Listen(const std::string& path) {
    auto parts = wire::SplitSocketPath(path);
    if (!parts) return Fail(parts.error());
    auto dir = wire::OpenRootFolder(parts->first);
    if (!dir) return Fail(dir.error());
    dir_ = std::move(*dir);
    name_ = parts->second;
    path_ = path;
    listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listen_.get() < 0) return Fail(Error(fmt::format("socket: {}", ErrnoText(errno))));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string pinned = wire::PinnedPath(dir_.get(), name_);
    std::copy(pinned.begin(), pinned.end(), addr.sun_path);
    // bind creates the file: never over anything already there, and 0600.
    mode_t old = ::umask(0177);
    int bound = ::bind(listen_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::umask(old);
    if (bound != 0) return Fail(ErrnoError("listen", path, err == EADDRINUSE ? EEXIST : err));
    bound_ = true;
    if (::listen(listen_.get(), 4) != 0) return Fail(ErrnoError("listen", path, errno));
    return wire::CheckSocketFile(dir_.get(), name_, path_);
  }

  // After the fork, in the holder's own session.
  Result<void> Start(Launch launch) {
    launch_ = std::move(launch);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sig_.reset(::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC));
    if (sig_.get() < 0) return Fail(Error(fmt::format("signalfd: {}", ErrnoText(errno))));
    auto pty = openPty(launch_.window);
    if (!pty) return Fail(pty.error());
    master_ = std::move(pty->master);
    ProcessSpec spec = launch_.process;
    spec.new_session = true;
    spec.controlling_tty = pty->slave.get();
    spec.stdin_fd = spec.stdout_fd = spec.stderr_fd = pty->slave.get();
    auto child = kvr::Start(spec);
    if (!child) return Fail(child.error());
    child_ = std::move(*child);
    started_at_ = wire::UnixMs();
    ring_.resize(kTailBytes);
    return {};
  }

  pid_t child_pid() const { return child_->pid(); }
  int64_t started_at() const { return started_at_; }

  void RemoveSocket() {
    if (bound_) ::unlinkat(dir_.get(), name_.c_str(), 0);
    bound_ = false;
  }

  // Returns when the status was collected or nobody came for it in time.
  void Run() {
    for (;;) {
      const int64_t now = wire::SteadyMs();
      expireInputs(now);
      if (exit_ && !announced_ && (!master_open_ || now >= reaped_at_ + kExitAnnounceMs)) announceExit();
      if (collected_ && (!conn_ || conn_->out.empty() || now >= leave_by_)) return;
      if (exit_ && !collected_ && now >= lingerUntil()) {
        RemoveSocket();
        return;
      }
      frameOutput();
      const bool pacing = paced(now);

      pollfd fds[4];
      nfds_t n = 0;
      fds[n++] = {sig_.get(), POLLIN, 0};
      const nfds_t master_at = n;
      fds[n++] = {master_open_ ? master_.get() : -1,
                  static_cast<short>((pacing ? 0 : POLLIN) | (inputs_.empty() ? 0 : POLLOUT)), 0};
      const nfds_t listen_at = n;
      fds[n++] = {collected_ ? -1 : listen_.get(), POLLIN, 0};
      const nfds_t conn_at = n;
      const uint64_t polled = conn_ ? conn_->id : 0;
      if (conn_) fds[n++] = {conn_->fd.get(), static_cast<short>(POLLIN | (conn_->out.empty() ? 0 : POLLOUT)), 0};
      if (::poll(fds, n, timeoutMs(now)) < 0) {
        if (errno == EINTR) continue;
        return;  // nothing sensible is left to do without poll
      }
      if (fds[0].revents != 0) reap();
      if (!pacing && (fds[master_at].revents & (POLLIN | POLLHUP | POLLERR))) drain();
      if (fds[master_at].revents & POLLOUT) pumpInput();
      if (fds[listen_at].revents & POLLIN) accept();
      if (conn_at < n && conn_ && conn_->id == polled && fds[conn_at].revents != 0) serve(fds[conn_at].revents);
    }
  }

 private:
  struct Input {
    uint64_t conn;  // whose request it is
    int64_t seq;
    std::string data;
    size_t written = 0;
    int64_t deadline;
  };
  struct Conn {
    uint64_t id;
    UniqueFd fd;
    wire::FrameReader reader;
    std::string out;
    bool attached = false;
    uint64_t pos = 0;
    int64_t pacing_since = 0;  // steady ms; 0 while not pacing
    bool too_slow = false;     // a pace ran out: no more until it caught up
  };

  uint64_t tailStart() const { return end_ > kTailBytes ? end_ - kTailBytes : 0; }
  int64_t lingerUntil() const { return std::max(exit_steady_, last_connect_) + launch_.linger_ms; }

  int timeoutMs(int64_t now) const {
    int64_t until = std::numeric_limits<int64_t>::max();
    for (const Input& in : inputs_) until = std::min(until, in.deadline);
    if (exit_ && !announced_) until = std::min(until, reaped_at_ + kExitAnnounceMs);
    if (exit_ && !collected_) until = std::min(until, lingerUntil());
    if (collected_) until = std::min(until, leave_by_);
    if (conn_ && conn_->pacing_since != 0) until = std::min(until, conn_->pacing_since + kMaxPaceMs);
    if (until == std::numeric_limits<int64_t>::max()) return -1;
    return static_cast<int>(std::clamp<int64_t>(until - now, 0, 1 << 30));
  }

  void reap() {
    signalfd_siginfo info;
    while (::read(sig_.get(), &info, sizeof info) == sizeof info) {
    }
    if (exit_) return;
    siginfo_t si{};
    if (::waitid(P_PID, static_cast<id_t>(child_->pid()), &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == 0) {
      return;
    }
    auto status = child_->Wait();
    if (!status) return;
    exit_ = *status;
    exited_at_ = wire::UnixMs();
    exit_steady_ = reaped_at_ = wire::SteadyMs();
    drain();  // what it wrote last is output before its exit
  }

  // Whether reading the master now would push output the attached agent has
  // not had out of the tail: then the child waits for the agent (its
  // terminal fills), as it would for a direct reader, up to kMaxPaceMs.
  bool paced(int64_t now) {
    if (!conn_ || !conn_->attached) return false;
    Conn& c = *conn_;
    const uint64_t unsent = end_ - std::max(c.pos, tailStart());
    if (c.too_slow) {
      if (unsent <= kTailBytes / 2) c.too_slow = false;
      return false;
    }
    if (unsent + kReadBytes <= kTailBytes) {
      c.pacing_since = 0;
      return false;
    }
    if (c.pacing_since == 0) c.pacing_since = now;
    if (now - c.pacing_since < kMaxPaceMs) return true;
    c.pacing_since = 0;
    c.too_slow = true;
    return false;
  }

  void drain() {
    char buf[kReadBytes];
    for (size_t round = 0; master_open_ && round < kReadsPerRound; ++round) {
      if (paced(wire::SteadyMs())) return;
      ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n > 0) {
        keep(std::string_view(buf, static_cast<size_t>(n)));
        // Framed and offered to the agent before the next read can push it
        // out of the tail; neither waits.
        frameOutput();
        flush();
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;
      } else {
        master_open_ = false;  // EIO: no one holds the terminal's other side any more
      }
    }
  }

  void keep(std::string_view bytes) {
    for (size_t done = 0; done < bytes.size();) {
      size_t at = (end_ + done) % kTailBytes;
      size_t n = std::min(bytes.size() - done, kTailBytes - at);
      std::copy_n(bytes.data() + done, n, ring_.data() + at);
      done += n;
    }
    end_ += bytes.size();
  }

  // Frames held output for the agent up to the low-water mark. An agent that
  // fell behind the tail skips to its start: the offsets show the gap.
  void frameOutput() {
    if (!conn_ || !conn_->attached) return;
    while (conn_->out.size() < kOutputLowWater && conn_->pos < end_) {
      conn_->pos = std::max(conn_->pos, tailStart());
      size_t n = std::min<uint64_t>(end_ - conn_->pos, wire::kMaxDataBytes);
      size_t at = conn_->pos % kTailBytes;
      std::string data(n, '\0');
      size_t first = std::min(n, kTailBytes - at);
      std::copy_n(ring_.data() + at, first, data.data());
      std::copy_n(ring_.data(), n - first, data.data() + first);
      Message m(Type::kOutput);
      m.Int(wire::kTagOffset, static_cast<int64_t>(conn_->pos)).Str(wire::kTagData, data);
      conn_->out += m.Frame();
      conn_->pos += n;
    }
  }

  void announceExit() {
    announced_ = true;
    if (!conn_) return;
    frameOutput();
    Message m(Type::kExited);
    wire::PutExit(m, *exit_, exited_at_);
    m.Int(wire::kTagTailEnd, static_cast<int64_t>(end_));
    send(std::move(m));
  }

  void send(Message m) {
    if (!conn_) return;
    conn_->out += m.Frame();
    if (conn_->out.size() > kMaxBacklog) conn_.reset();  // it does not read: drop it, not the output
  }

  void reply(uint64_t conn, int64_t seq, Message m) {
    if (!conn_ || conn_->id != conn) return;
    m.Int(wire::kTagSeq, seq);
    send(std::move(m));
  }

  void replyError(uint64_t conn, int64_t seq, const Error& err) {
    Message m(Type::kReply);
    wire::PutError(m, err);
    reply(conn, seq, std::move(m));
  }

  void bye(UniqueFd fd, const Error& why) {
    Message m(Type::kBye);
    wire::PutError(m, why);
    std::string frame = m.Frame();
    ssize_t ignored = ::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    // Closing with unread input would reset the connection before the peer
    // read why: hang up the sending side and take what it sent.
    ::shutdown(fd.get(), SHUT_WR);
    char sink[4096];
    while (::recv(fd.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }

  void accept() {
    UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.get() < 0) return;
    if (auto ok = wire::CheckPeerIsRoot(fd.get()); !ok) return bye(std::move(fd), ok.error());
    if (conn_) {
      flush();
      bye(std::move(conn_->fd), Error("holder connection replaced by a newer one"));
    }
    conn_.emplace(Conn{++last_conn_, std::move(fd)});
    last_connect_ = wire::SteadyMs();
    Message hello(Type::kHello);
    hello.Int(wire::kTagVersion, wire::kVersion)
        .Int(wire::kTagVmid, launch_.vmid)
        .Str(wire::kTagContainerType, launch_.container_type)
        .Str(wire::kTagDir, launch_.dir)
        .Str(wire::kTagRole, launch_.role)
        .Int(wire::kTagHolderPid, ::getpid())
        .Int(wire::kTagChildPid, child_->pid())
        .Int(wire::kTagStartedAt, started_at_)
        .Int(wire::kTagTailStart, static_cast<int64_t>(tailStart()))
        .Int(wire::kTagTailEnd, static_cast<int64_t>(end_));
    if (stopping_) hello.Int(wire::kTagStopping, 1);
    // Until announced, the exit still comes as its own message.
    if (announced_) wire::PutExit(hello, *exit_, exited_at_);
    send(std::move(hello));
  }

  void flush() {
    while (conn_ && !conn_->out.empty()) {
      ssize_t n = ::send(conn_->fd.get(), conn_->out.data(), conn_->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        conn_->out.erase(0, static_cast<size_t>(n));
        frameOutput();
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;
      } else {
        conn_.reset();
      }
    }
  }

  void serve(short revents) {
    if (revents & POLLOUT) flush();
    if (!conn_ || (revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    auto more = conn_->reader.Fill(conn_->fd.get());
    for (;;) {
      if (!conn_) return;
      auto frame = conn_->reader.Next();
      if (!frame) return bye(std::move(conn_->fd), frame.error()), conn_.reset();
      if (!*frame) break;
      handle(**frame);
    }
    if (conn_ && (!more || !*more)) conn_.reset();
  }

  void handle(wire::Frame& frame) {
    auto f = wire::Fields::Parse(std::move(frame.payload));
    if (!f) return bye(std::move(conn_->fd), f.error()), conn_.reset();
    const uint64_t conn = conn_->id;
    const int64_t seq = f->IntOr(wire::kTagSeq, 0);
    switch (frame.type) {
      case Type::kAttach: {
        auto offset = static_cast<uint64_t>(f->IntOr(wire::kTagOffset, 0));
        if (offset > end_) {
          return replyError(conn, seq, Error(ErrorKind::InvalidInput,
                                             fmt::format("holder: offset {} is past the end of the output at {}", offset, end_)));
        }
        conn_->attached = true;
        conn_->pos = std::max(offset, tailStart());
        Message m(Type::kReply);
        m.Int(wire::kTagOffset, static_cast<int64_t>(conn_->pos));
        return reply(conn, seq, std::move(m));
      }
      case Type::kInput: {
        std::string data = f->StrOr(wire::kTagData);
        if (!master_open_) return replyError(conn, seq, ErrnoError("write", kMaster, EIO));
        if (queued_ + data.size() > kMaxQueuedInput) return replyError(conn, seq, inputFull());
        int64_t deadline = std::clamp<int64_t>(f->IntOr(wire::kTagDeadlineMs, 0), 0, kMaxInputDeadlineMs);
        queued_ += data.size();
        inputs_.push_back(Input{conn, seq, std::move(data), 0, wire::SteadyMs() + deadline});
        return pumpInput();
      }
      case Type::kSignal: {
        int64_t signo = f->IntOr(wire::kTagSigno, -1);
        if (signo < 0 || signo >= NSIG) {
          return replyError(conn, seq, Error(ErrorKind::InvalidInput, fmt::format("holder: no signal {}", signo)));
        }
        auto sent = f->IntOr(wire::kTagGroup, 0) != 0 ? child_->SignalGroup(static_cast<int>(signo))
                                                       : child_->Signal(static_cast<int>(signo));
        if (!sent) return replyError(conn, seq, sent.error());
        return reply(conn, seq, Message(Type::kReply));
      }
      case Type::kResize: {
        winsize ws{};
        ws.ws_row = static_cast<unsigned short>(std::clamp<int64_t>(f->IntOr(wire::kTagRows, 0), 0, 65535));
        ws.ws_col = static_cast<unsigned short>(std::clamp<int64_t>(f->IntOr(wire::kTagCols, 0), 0, 65535));
        if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return replyError(conn, seq, ErrnoError("resize", kMaster, errno));
        return reply(conn, seq, Message(Type::kReply));
      }
      case Type::kCollect: {
        if (!exit_) return replyError(conn, seq, Error("holder: child still running"));
        RemoveSocket();
        frameOutput();
        Message m(Type::kReply);
        wire::PutExit(m, *exit_, exited_at_);
        reply(conn, seq, std::move(m));
        collected_ = true;
        leave_by_ = wire::SteadyMs() + kLeaveFlushMs;
        return;
      }
      case Type::kMark:
        // Kept for the next agent: an exit after a stop was asked for is no crash.
        stopping_ = f->IntOr(wire::kTagStopping, 0) != 0;
        return reply(conn, seq, Message(Type::kReply));
      default:
        return;  // the client's hello and what a newer agent may send
    }
  }

  // Writes queued input while the child takes it; never waits.
  void pumpInput() {
    while (!inputs_.empty()) {
      Input& in = inputs_.front();
      ssize_t n = ::write(master_.get(), in.data.data() + in.written, in.data.size() - in.written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) {
        replyError(in.conn, in.seq, ErrnoError("write", kMaster, errno));
      } else {
        in.written += static_cast<size_t>(n);
        if (in.written < in.data.size()) continue;
        reply(in.conn, in.seq, Message(Type::kReply));
      }
      queued_ -= in.data.size();
      inputs_.pop_front();
    }
  }

  void expireInputs(int64_t now) {
    std::erase_if(inputs_, [&](const Input& in) {
      if (in.deadline > now) return false;
      replyError(in.conn, in.seq, inputFull());
      queued_ -= in.data.size();
      return true;
    });
  }

  Launch launch_;
  UniqueFd dir_, listen_, master_, sig_;
  std::string name_, path_;
  bool bound_ = false;
  std::optional<Child> child_;
  int64_t started_at_ = 0;

  std::string ring_;
  uint64_t end_ = 0;  // bytes read from the master since the start
  bool master_open_ = true;

  std::optional<ExitStatus> exit_;
  int64_t exited_at_ = 0;  // unix ms
  int64_t exit_steady_ = 0, reaped_at_ = 0;
  bool announced_ = false;

  std::optional<Conn> conn_;
  uint64_t last_conn_ = 0;
  int64_t last_connect_ = 0;
  std::deque<Input> inputs_;
  size_t queued_ = 0;
  bool collected_ = false;
  bool stopping_ = false;  // the agent asked the child to stop
  int64_t leave_by_ = 0;
};

// Tells the agent how the start went; best effort, the agent may be gone.
void report(const Result<void>& outcome, pid_t child, int64_t started_at) {
  Message m(Type::kReady);
  if (outcome) {
    m.Int(wire::kTagHolderPid, ::getpid()).Int(wire::kTagChildPid, child).Int(wire::kTagStartedAt, started_at);
  } else {
    wire::PutError(m, outcome.error());
  }
  (void)wire::WriteWithin(STDOUT_FILENO, m.Frame(), 5000);
}

int run(const std::string& socket) {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);

  wire::FrameReader reader(wire::kMaxLaunchPayload);
  auto frame = wire::ReadFrame(STDIN_FILENO, reader, kLaunchReadMs);
  Result<Launch> launch = frame ? decodeLaunch(*frame) : Result<Launch>(std::unexpected(frame.error()));
  if (!launch) return report(Fail(launch.error()), 0, 0), 1;

  Holder holder;
  if (auto listening = holder.Listen(socket); !listening) {
    holder.RemoveSocket();
    return report(listening, 0, 0), 1;
  }
  // The agent waits for its child, which leaves at once; the holder goes on
  // in a session of its own, a child of whoever adopts orphans.
  pid_t pid = ::fork();
  if (pid < 0) {
    holder.RemoveSocket();
    return report(Fail(Error(fmt::format("fork: {}", ErrnoText(errno)))), 0, 0), 1;
  }
  if (pid > 0) ::_exit(0);
  ::setsid();
  int ignored = ::chdir("/");  // never the release folder of the agent that started it
  (void)ignored;
  auto started = holder.Start(std::move(*launch));
  if (!started) {
    holder.RemoveSocket();
    return report(started, 0, 0), 1;
  }
  report({}, holder.child_pid(), holder.started_at());
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
  holder.Run();
  holder.RemoveSocket();
  return 0;
}

}  // namespace
}  // namespace kvr::holder

int main(int argc, char** argv) {
  // Installers run it once to see that it is a holder of the right release.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("kvr-holder %.*s\n", static_cast<int>(kvr::version::AgentVersion.size()),
                kvr::version::AgentVersion.data());
    return 0;
  }
  if (argc != 2 || argv[1][0] != '/') {
    std::fputs("usage: kvr-holder SOCKET | --version (the launch description comes on standard input)\n", stderr);
    return 2;
  }
  return kvr::holder::run(argv[1]);
}
