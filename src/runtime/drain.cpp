// The drain: one thread per terminal reads the master until the child side is
// gone, so the child never blocks on a full pty, and hands every read to the
// subscribers while holding the lock that Subscribe and unsubscribing take.

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/thread.h"
#include "runtime/runtime.h"

namespace kvr::runtime {

namespace {

constexpr std::string_view kMasterName = "/dev/ptmx";
constexpr std::string_view kInputFull = "console input full";

std::atomic<uint64_t> last_generation{0};

struct Subscriber {
  Terminal::OutputFn on_output;
  Terminal::EndFn on_end;
};

}  // namespace

struct Terminal::Shared {
  Shared(int master, int wake, Terminal::InputFn input)
      : master_fd(master), wake_fd(wake), remote_input(std::move(input)) {}
  ~Shared() {
    if (master_fd >= 0) ::close(master_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Constant after construction. A fed terminal has neither descriptor and
  // hands its input to remote_input.
  const int master_fd;
  const int wake_fd;  // an eventfd that Close and the destructor poke
  const Terminal::InputFn remote_input;

  // One Write at a time, so that writes never interleave. A flag under a
  // plain mutex rather than a timed_mutex, whose timed lock ThreadSanitizer
  // does not see.
  std::mutex write_mu;
  std::condition_variable write_cv;
  bool writing = false;  // guarded by write_mu

  mutable std::mutex mu;
  // Guarded by mu.
  std::map<uint64_t, Subscriber> subscribers;
  uint64_t last_id = 0;
  std::string recent;  // the tail; trimmed to kRecentBytes once it doubles
  std::optional<Error> ended;

  std::string tail(size_t max_bytes) const {
    size_t n = std::min({max_bytes, kRecentBytes, recent.size()});
    return recent.substr(recent.size() - n);
  }

  void deliver(const Chunk& chunk) {
    std::lock_guard lock(mu);
    if (ended) return;  // a fed terminal closed early
    recent += *chunk;
    if (recent.size() > 2 * kRecentBytes) recent.erase(0, recent.size() - kRecentBytes);
    for (auto& [id, subscriber] : subscribers) subscriber.on_output(chunk);
  }

  // The drain thread's whole life.
  void run(const std::stop_token& stop) {
    std::stop_callback wake(stop, [this] {
      uint64_t one = 1;
      ssize_t ignored = ::write(wake_fd, &one, sizeof one);
      (void)ignored;
    });
    finish(readUntilEnd(stop));
  }

  Error readUntilEnd(const std::stop_token& stop) {
    pollfd fds[2] = {{master_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    char buf[kReadBytes];
    while (!stop.stop_requested()) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("poll", kMasterName, errno);
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(master_fd, buf, sizeof buf);
      if (n > 0) {
        deliver(std::make_shared<const std::string>(buf, static_cast<size_t>(n)));
      } else if (n == 0) {
        return Error("EOF");
      } else if (errno != EINTR && errno != EAGAIN) {
        // EIO: every descriptor of the slave is closed, the child side is gone.
        return ErrnoError("read", kMasterName, errno);
      }
    }
    return Error(fmt::format("read {}: file already closed", kMasterName));
  }

  void finish(Error reason) {
    std::map<uint64_t, Subscriber> done;
    std::lock_guard lock(mu);
    if (ended) return;
    ended = std::move(reason);
    for (auto& [id, subscriber] : subscribers) subscriber.on_end(*ended);
    // Destroyed after the lock is released: their captures may be anything.
    done.swap(subscribers);
  }
};

Terminal::Subscription::Subscription(Subscription&& other) noexcept
    : shared_(std::move(other.shared_)), id_(std::exchange(other.id_, 0)) {}

Terminal::Subscription& Terminal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    shared_ = std::move(other.shared_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Terminal::Subscription::~Subscription() { reset(); }

void Terminal::Subscription::reset() {
  if (auto shared = shared_.lock()) {
    std::map<uint64_t, Subscriber>::node_type gone;
    std::lock_guard lock(shared->mu);
    gone = shared->subscribers.extract(id_);
  }
  shared_.reset();
  id_ = 0;
}

Result<std::shared_ptr<Terminal>> Terminal::Create(int master_fd) {
  // Non-blocking, so that a child that stops reading can hold a Write only
  // up to its deadline, never for good.
  int flags = ::fcntl(master_fd, F_GETFL);
  if (flags < 0 || ::fcntl(master_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    ::close(master_fd);
    return Fail(ErrnoError("fcntl", kMasterName, err));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(master_fd);
    return Fail(Error(fmt::format("eventfd: {}", ErrnoText(err))));
  }
  auto shared = std::make_shared<Shared>(master_fd, wake, nullptr);
  auto thread = StartThread<std::jthread>("terminal drain", [shared](std::stop_token stop) { shared->run(stop); });
  if (!thread) return Fail(std::move(thread.error()));
  return std::shared_ptr<Terminal>(new Terminal(std::move(shared), std::move(*thread)));
}

std::shared_ptr<Terminal> Terminal::CreateFed(InputFn input) {
  return std::shared_ptr<Terminal>(new Terminal(std::make_shared<Shared>(-1, -1, std::move(input)), std::jthread()));
}

void Terminal::Feed(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size(); at += kReadBytes) {
    shared_->deliver(std::make_shared<const std::string>(bytes.substr(at, kReadBytes)));
  }
}

void Terminal::EndFeed(Error why) { shared_->finish(std::move(why)); }

Terminal::Terminal(std::shared_ptr<Shared> shared, std::jthread drain)
    : shared_(std::move(shared)), generation_(++last_generation), drain_(std::move(drain)) {}

Terminal::~Terminal() {
  drain_.request_stop();
  // The last holder may let go from a callback, on the drain thread itself:
  // it cannot join itself, and ends on its own now that it was told to stop.
  if (drain_.get_id() == std::this_thread::get_id()) drain_.detach();
}

Terminal::Subscription Terminal::Subscribe(OutputFn on_output, EndFn on_end, size_t replay_bytes) {
  std::lock_guard lock(shared_->mu);
  std::string replay = shared_->tail(replay_bytes);
  for (size_t at = 0; at < replay.size(); at += kReadBytes) {
    on_output(std::make_shared<const std::string>(replay.substr(at, kReadBytes)));
  }
  if (shared_->ended) {
    on_end(*shared_->ended);
    return Subscription();
  }
  uint64_t id = ++shared_->last_id;
  shared_->subscribers.emplace(id, Subscriber{std::move(on_output), std::move(on_end)});
  return Subscription(shared_, id);
}

std::string Terminal::Recent(size_t max_bytes) const {
  std::lock_guard lock(shared_->mu);
  return shared_->tail(max_bytes);
}

Result<void> Terminal::Write(std::string_view bytes, Duration deadline) {
  using Clock = std::chrono::steady_clock;
  const auto patience = std::chrono::duration_cast<Clock::duration>(deadline);
  Clock::time_point until = Clock::now() + patience;
  {
    // Another write holds the turn long only while the input is full.
    std::unique_lock lock(shared_->write_mu);
    if (!shared_->write_cv.wait_until(lock, until, [this] { return !shared_->writing; })) {
      return Fail(Error(ErrorKind::Timeout, std::string(kInputFull)));
    }
    shared_->writing = true;
  }
  struct Turn {
    Shared& shared;
    ~Turn() {
      {
        std::lock_guard lock(shared.write_mu);
        shared.writing = false;
      }
      shared.write_cv.notify_one();
    }
  } turn{*shared_};
  if (shared_->remote_input) {
    return shared_->remote_input(bytes, std::chrono::duration_cast<Duration>(until - Clock::now()));
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(shared_->master_fd, bytes.data(), bytes.size());
    if (n > 0) {
      // A child that reads, however slowly, keeps the write going.
      bytes.remove_prefix(static_cast<size_t>(n));
      until = Clock::now() + patience;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(ErrnoError("write", kMasterName, errno));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return Fail(Error(ErrorKind::Timeout, std::string(kInputFull)));
    pollfd room{shared_->master_fd, POLLOUT, 0};
    int ready = ::poll(&room, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return Fail(ErrnoError("poll", kMasterName, errno));
    // A hang-up without room: nobody will ever read what is queued.
    if (ready > 0 && (room.revents & POLLOUT) == 0) return Fail(Error(ErrorKind::Timeout, std::string(kInputFull)));
  }
  return {};
}

void Terminal::Close() {
  if (shared_->remote_input) {
    shared_->finish(Error(fmt::format("read {}: file already closed", kMasterName)));
  } else {
    drain_.request_stop();
  }
}

}  // namespace kvr::runtime
