// The client: one reader thread per connection takes every frame from the
// holder and hands output and the exit to the handlers, and each reply to
// the request waiting for it. Requests send under send_mu with a deadline,
// so neither a stuck holder nor a full socket holds a caller for long.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/thread.h"
#include "holder/holder.h"
#include "holder/wire.h"

namespace kvr::holder {

namespace {

// Rounds up, so a wait of 0.2 ms becomes 1 ms and not 0; a negative duration becomes 0.
int64_t toMs(Duration d) { return std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(d).count()); }

// How much longer than an input's own deadline the reply may take to come.
constexpr int64_t kReplySlackMs = 5000;

// A field that is absent falls back to 0 or an empty string instead of failing the connection.
// exit stays empty unless the hello carries an exit code or signal, which is how a child that is
// still running is told from one that ended.
Info decodeHello(const wire::Fields& f) {
  Info info;
  info.version = static_cast<uint32_t>(f.IntOr(wire::kTagVersion, 0));
  info.labels.vmid = f.IntOr(wire::kTagVmid, 0);
  info.labels.container_type = f.StrOr(wire::kTagContainerType);
  info.labels.dir = f.StrOr(wire::kTagDir);
  info.labels.role = f.StrOr(wire::kTagRole);
  info.holder_pid = static_cast<pid_t>(f.IntOr(wire::kTagHolderPid, 0));
  info.child_pid = static_cast<pid_t>(f.IntOr(wire::kTagChildPid, 0));
  info.started_at_ms = f.IntOr(wire::kTagStartedAt, 0);
  if (auto exit = wire::GetExit(f)) info.exit = ChildExit{exit->first, exit->second};
  info.tail_start = static_cast<uint64_t>(f.IntOr(wire::kTagTailStart, 0));
  info.tail_end = static_cast<uint64_t>(f.IntOr(wire::kTagTailEnd, 0));
  info.stopping = f.IntOr(wire::kTagStopping, 0) != 0;
  return info;
}

}  // namespace

// Shared by the callers and the reader thread. Where two locks are held, mu is the inner one:
// request takes it under send_mu, Close under close_mu. Handlers are called without mu, so that
// they can call info().
struct Client::State {
  UniqueFd fd;
  UniqueFd wake;  // an eventfd that Close pokes
  Handlers handlers;
  wire::FrameReader reader;

  std::mutex send_mu;   // one frame written at a time
  std::mutex close_mu;  // one Close at a time

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  Info info;
  // The first request gets 1; 0 stays free, as it stands for a reply without a sequence number.
  int64_t last_seq = 0;
  // One entry for each request under way, by sequence number: empty until dispatch puts the reply
  // in, erased by the request itself.
  std::map<int64_t, std::optional<wire::Fields>> pending;
  // Why the connection ended; the first reason set stays. Once it is set, waiting requests give
  // up.
  std::optional<Error> ended;

  // Declared last, so destroyed first, while what run() uses still exists. run() looks at no stop
  // token; Close's write to wake is what gets it out of an idle poll.
  std::jthread thread;

  // The reader thread's body. A child that had exited before the connection is known from the
  // hello, so on_exit is called for it before any frame is read.
  void run() {
    std::optional<ChildExit> known;
    {
      std::lock_guard lock(mu);
      known = info.exit;
    }
    if (known && handlers.on_exit) handlers.on_exit(*known);
    Error why = readUntilEnd();
    bool closed_by_us;
    {
      std::lock_guard lock(mu);
      // Close sets ended before it wakes this thread, so a reason already present here means the
      // end was asked for and on_end stays silent.
      closed_by_us = ended.has_value();
      if (!ended) ended = why;
    }
    // Requests still waiting see ended and fail now instead of at their deadlines.
    cv.notify_all();
    if (!closed_by_us && handlers.on_end) handlers.on_end(why);
  }

  // Returns only when the connection is over, with the reason. The poll has no timeout, so an idle
  // connection costs nothing until a frame, a hangup or Close wakes it.
  Error readUntilEnd() {
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("poll", "holder connection", errno);
      }
      // Looked at before the socket, so that Close wins even while output keeps coming.
      if (fds[1].revents != 0) return Error("holder connection closed");
      auto more = reader.Fill(fd.get());
      if (!more) return more.error();
      // One Fill may bring several frames and the start of another: take out every whole one and
      // leave the partial one in the reader.
      for (;;) {
        auto frame = reader.Next();
        if (!frame) return frame.error();
        if (!*frame) break;
        if (auto end = dispatch(**frame)) return *end;
      }
      // Checked after the frames are handled, so a farewell that arrived together with the end of
      // the stream still gives its own reason.
      if (!*more) return Error("holder connection closed");
    }
  }

  // Handles one frame on the reader thread; a returned error ends the connection. A payload that
  // does not parse ends it too.
  std::optional<Error> dispatch(wire::Frame& frame) {
    auto fields = wire::Fields::Parse(std::move(frame.payload));
    if (!fields) return fields.error();
    switch (frame.type) {
      case wire::Type::kOutput: {
        // A view into fields, which dies when this call returns: a handler that keeps the bytes
        // must copy them.
        auto data = fields->Str(wire::kTagData);
        if (data && handlers.on_output) {
          handlers.on_output(static_cast<uint64_t>(fields->IntOr(wire::kTagOffset, 0)), *data);
        }
        return std::nullopt;
      }
      case wire::Type::kExited: {
        auto exit = wire::GetExit(*fields);
        if (!exit) return std::nullopt;
        ChildExit child_exit{exit->first, exit->second};
        {
          // Stored before on_exit runs, so info() called from the handler already shows the exit.
          // The inner block frees mu first; info() would deadlock otherwise.
          std::lock_guard lock(mu);
          info.exit = child_exit;
        }
        if (handlers.on_exit) handlers.on_exit(child_exit);
        return std::nullopt;
      }
      case wire::Type::kReply: {
        int64_t seq = fields->IntOr(wire::kTagSeq, 0);
        std::lock_guard lock(mu);
        // Uses find, not operator[]: a reply that comes after its request timed out has no entry
        // left and is dropped, without leaving a new one behind.
        if (auto it = pending.find(seq); it != pending.end()) {
          it->second = std::move(*fields);
          // All requests share one cv and each checks only its own entry, so all must be woken.
          cv.notify_all();
        }
        return std::nullopt;
      }
      case wire::Type::kBye:
        return wire::GetError(*fields);
      default:
        return std::nullopt;  // a newer holder's message
    }
  }

  // Sends one request and waits for its reply; a reply that carries an error
  // fails with it.
  Result<wire::Fields> request(wire::Message message, int64_t seq, int64_t deadline_ms) {
    // Taken before send_mu, so time spent queuing and sending comes off the wait for the reply:
    // with a deadline of 5000 ms, of which 2000 are gone after sending, 3000 are left.
    const int64_t until = wire::SteadyMs() + deadline_ms;
    {
      std::lock_guard send_lock(send_mu);
      if (auto sent = wire::WriteWithin(fd.get(), message.Frame(), deadline_ms); !sent) {
        std::lock_guard lock(mu);
        // No reply will be awaited any more; without this the entry would stay in the map for
        // good.
        pending.erase(seq);
        return Fail(sent.error());
      }
    }
    std::unique_lock lock(mu);
    auto done = [&] { return pending[seq].has_value() || ended.has_value(); };
    cv.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(0, until - wire::SteadyMs())), done);
    // The reply is looked at before ended, so one that arrived just before the connection broke
    // still counts.
    auto reply = std::move(pending[seq]);
    pending.erase(seq);
    if (!reply) {
      if (ended) return Fail(*ended);
      return Fail(Error(ErrorKind::Timeout, "holder did not answer in time"));
    }
    if (reply->Str(wire::kTagError)) return Fail(wire::GetError(*reply));
    return std::move(*reply);
  }

  // A new request's message with its sequence number, registered for its reply.
  std::pair<wire::Message, int64_t> begin(wire::Type type) {
    // The entry must exist before the frame is sent: the reply may reach the reader thread before
    // the caller gets to wait, and dispatch drops replies without an entry.
    std::lock_guard lock(mu);
    int64_t seq = ++last_seq;
    pending.emplace(seq, std::nullopt);
    wire::Message message(type);
    message.Int(wire::kTagSeq, seq);
    return {std::move(message), seq};
  }
};

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

Client::~Client() { Close(); }

// One deadline covers connecting and both hellos. The reader thread starts last, so every earlier
// failure just drops the state with no thread to stop.
Result<std::unique_ptr<Client>> Client::Connect(const std::string& path, Handlers handlers, Duration deadline) {
  const int64_t until = wire::SteadyMs() + toMs(deadline);
  auto parts = wire::SplitSocketPath(path);
  if (!parts) return Fail(parts.error());
  auto dir = wire::OpenRootFolder(parts->first);
  if (!dir) return Fail(dir.error());
  if (auto ok = wire::CheckSocketFile(dir->get(), parts->second, path); !ok) return Fail(ok.error());

  auto state = std::make_shared<State>();
  state->handlers = std::move(handlers);
  state->fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (state->fd.get() < 0) return Fail(Error(fmt::format("socket: {}", ErrnoText(errno))));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Connects through the descriptor of the folder just checked, so dir must stay open until
  // connect is done. It also keeps the address short however deep the folder lies: descriptor 12
  // and a 64-byte name make 14 + 2 + 1 + 64 = 81 bytes.
  std::string pinned = wire::PinnedPath(dir->get(), parts->second);
  // Equal is refused too: the zeroed addr must keep one byte for the terminating NUL.
  if (pinned.size() >= sizeof addr.sun_path) return Fail(Error(fmt::format("holder socket {}: path too long", path)));
  std::copy(pinned.begin(), pinned.end(), addr.sun_path);
  // A full backlog answers EAGAIN on a non-blocking unix socket: try again
  // until the deadline.
  while (::connect(state->fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN || wire::SteadyMs() >= until) return Fail(ErrnoError("connect", path, errno));
    ::poll(nullptr, 0, 10);
  }
  if (auto ok = wire::CheckPeerIsRoot(state->fd.get()); !ok) return Fail(ok.error());

  // Reads into the state's own reader, since one read may take in bytes beyond the hello; with a
  // local reader they would be lost to the thread.
  auto hello = wire::ReadFrame(state->fd.get(), state->reader, std::max<int64_t>(0, until - wire::SteadyMs()));
  if (!hello) return Fail(Wrap(fmt::format("holder {}", path), hello.error()));
  auto fields = wire::Fields::Parse(std::move(hello->payload));
  if (!fields) return Fail(fields.error());
  // In place of a hello the holder may say goodbye at once; its error is then the result.
  if (hello->type == wire::Type::kBye) return Fail(wire::GetError(*fields));
  if (hello->type != wire::Type::kHello) return Fail(Error(fmt::format("holder {}: no hello", path)));
  // No lock needed yet: the reader thread does not exist.
  state->info = decodeHello(*fields);

  wire::Message mine(wire::Type::kClientHello);
  mine.Int(wire::kTagVersion, wire::kVersion);
  if (auto sent = wire::WriteWithin(state->fd.get(), mine.Frame(), std::max<int64_t>(0, until - wire::SteadyMs()));
      !sent) {
    return Fail(sent.error());
  }

  state->wake.reset(::eventfd(0, EFD_CLOEXEC));
  if (state->wake.get() < 0) return Fail(Error(fmt::format("eventfd: {}", ErrnoText(errno))));
  // The thread gets a plain pointer: a shared_ptr would make the state own the thread and the
  // thread own the state. It stays valid because Close joins before the Client lets go of the
  // state.
  State* raw = state.get();
  // From here on handlers may run, even before Connect has returned the client.
  auto thread = StartThread<std::jthread>("holder client", [raw] { raw->run(); });
  if (!thread) return Fail(thread.error());
  state->thread = std::move(*thread);
  return std::unique_ptr<Client>(new Client(std::move(state)));
}

// Returns a copy made under mu, as the reader thread may fill in exit meanwhile.
Info Client::info() const {
  std::lock_guard lock(state_->mu);
  return state_->info;
}

// Output is delivered on the reader thread, so on_output may be called before this returns the
// starting offset.
Result<uint64_t> Client::Attach(uint64_t offset, Duration deadline) {
  auto [message, seq] = state_->begin(wire::Type::kAttach);
  message.Int(wire::kTagOffset, static_cast<int64_t>(offset));
  auto reply = state_->request(std::move(message), seq, toMs(deadline));
  if (!reply) return Fail(reply.error());
  return static_cast<uint64_t>(reply->IntOr(wire::kTagOffset, 0));
}

// The pieces share one deadline, and the next is sent only after the reply to the last, which
// keeps their order. With 1000 ms, of which the first piece used 300, the second tells the holder
// 700 and waits up to 5700 for the reply, so that the holder's own timeout report arrives first.
// Empty input still sends one empty request.
Result<void> Client::Write(std::string_view bytes, Duration deadline) {
  const int64_t until = wire::SteadyMs() + toMs(deadline);
  // One piece at a time: each waits in the holder for the input to take it.
  do {
    std::string_view piece = bytes.substr(0, wire::kMaxDataBytes);
    bytes.remove_prefix(piece.size());
    auto [message, seq] = state_->begin(wire::Type::kInput);
    int64_t left = std::max<int64_t>(0, until - wire::SteadyMs());
    message.Str(wire::kTagData, piece).Int(wire::kTagDeadlineMs, left);
    auto reply = state_->request(std::move(message), seq, left + kReplySlackMs);
    if (!reply) return Fail(reply.error());
  } while (!bytes.empty());
  return {};
}

Result<void> Client::Signal(int signo, bool group, Duration deadline) {
  auto [message, seq] = state_->begin(wire::Type::kSignal);
  message.Int(wire::kTagSigno, signo).Int(wire::kTagGroup, group ? 1 : 0);
  auto reply = state_->request(std::move(message), seq, toMs(deadline));
  if (!reply) return Fail(reply.error());
  return {};
}

Result<void> Client::Resize(uint16_t rows, uint16_t cols, Duration deadline) {
  auto [message, seq] = state_->begin(wire::Type::kResize);
  message.Int(wire::kTagRows, rows).Int(wire::kTagCols, cols);
  auto reply = state_->request(std::move(message), seq, toMs(deadline));
  if (!reply) return Fail(reply.error());
  return {};
}

Result<void> Client::MarkStopping(Duration deadline) {
  auto [message, seq] = state_->begin(wire::Type::kMark);
  message.Int(wire::kTagStopping, 1);
  auto reply = state_->request(std::move(message), seq, toMs(deadline));
  if (!reply) return Fail(reply.error());
  // The hello is read only once, so the local copy is updated here, and only after the holder
  // confirmed.
  std::lock_guard lock(state_->mu);
  state_->info.stopping = true;
  return {};
}

Result<ChildExit> Client::Collect(Duration deadline) {
  auto [message, seq] = state_->begin(wire::Type::kCollect);
  auto reply = state_->request(std::move(message), seq, toMs(deadline));
  if (!reply) return Fail(reply.error());
  auto exit = wire::GetExit(*reply);
  if (!exit) return Fail(Error("holder: collect reply without an exit status"));
  return ChildExit{exit->first, exit->second};
}

// May be called repeatedly and from several threads: a second caller waits on close_mu until the
// first has joined, then finds nothing to do. Not from a handler, as the thread would join itself.
// The socket is only shut down, not closed, so a request still using it cannot hit a reused
// descriptor number.
void Client::Close() {
  std::lock_guard close_lock(state_->close_mu);
  if (!state_->thread.joinable()) return;
  {
    std::lock_guard lock(state_->mu);
    // Must come before the wake-up; otherwise run() could record its own reason and call on_end.
    // An earlier reason is kept.
    if (!state_->ended) state_->ended = Error("holder connection closed");
  }
  state_->cv.notify_all();
  // An eventfd takes exactly eight bytes, added to its counter; nonzero makes it readable.
  uint64_t one = 1;
  ssize_t ignored = ::write(state_->wake.get(), &one, sizeof one);
  (void)ignored;
  state_->thread.join();
  ::shutdown(state_->fd.get(), SHUT_RDWR);
}

}  // namespace kvr::holder
