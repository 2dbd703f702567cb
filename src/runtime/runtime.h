// Server processes under a pseudo-terminal. A pty holds only a few KiB, so a
// child whose output nobody reads blocks for good: every Terminal therefore
// drains its master from the moment it exists, keeps a bounded tail of what
// it read and fans each chunk out to whoever subscribed. A Held process's
// terminal is the same fan-out fed by its holder, which owns the master and
// drains it whether an agent listens or not.
// Thread-safety: every member of Terminal and Held may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/spawn.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "holder/holder.h"

namespace kvr::runtime {

// One read of terminal output, exactly as read (at most kReadBytes; it may
// cut a UTF-8 character). Shared by all subscribers and never modified.
using Chunk = std::shared_ptr<const std::string>;

class Held;

class Terminal {
  struct Shared;

 public:
  static constexpr size_t kReadBytes = 4096;
  static constexpr size_t kRecentBytes = 64 * 1024;
  // How long a Write waits by default for its turn and for room in the input.
  static constexpr Duration kWriteDeadline = std::chrono::seconds(2);

  // Called on the drain thread with the terminal's lock held: they must only
  // hand the data on (enqueue, copy) and never block or call into the
  // Terminal (a Subscription's reset included). There they may drop a reference to it, even the last one; not
  // while Subscribe itself runs them. on_end gets why the output ended:
  // "EOF", "read /dev/ptmx: input/output error" once the child side is gone,
  // or "read /dev/ptmx: file already closed" after Close or destruction.
  using OutputFn = std::function<void(const Chunk&)>;
  using EndFn = std::function<void(const Error&)>;
  // Where a fed terminal's input goes: all of the bytes within the deadline.
  using InputFn = std::function<Result<void>(std::string_view, Duration)>;

  // Unsubscribes when destroyed or reset; after that returns, neither
  // callback is ever called again.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();
    void reset();

   private:
    friend class Terminal;
    Subscription(std::weak_ptr<Shared> shared, uint64_t id) : shared_(std::move(shared)), id_(id) {}
    std::weak_ptr<Shared> shared_;
    uint64_t id_ = 0;
  };

  // Takes ownership of `master_fd` (also on failure), makes it non-blocking
  // and starts the drain. Fails with "start terminal drain: %w" when the
  // thread cannot be started.
  static Result<std::shared_ptr<Terminal>> Create(int master_fd);

  // A terminal whose master another process owns: output comes in through
  // Feed, the end through EndFeed, and Write hands its bytes to `input` (one
  // write at a time, as ever).
  static std::shared_ptr<Terminal> CreateFed(InputFn input);

  // Stops the drain; the master is closed once the drain has ended and the
  // Terminal is gone, never earlier, so no later terminal that reuses the
  // descriptor number can be mistaken for this one.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Process-unique and never reused: tells "the same terminal" apart where a
  // descriptor number cannot.
  uint64_t generation() const { return generation_; }

  // Adds a subscriber. With replay_bytes, the held tail (up to that many
  // bytes) comes first, in chunks of at most kReadBytes delivered on the
  // caller's thread before this returns, with no byte lost or repeated
  // between it and the live chunks. After
  // the output ended, on_end is called at once (also on the caller's thread).
  // Each subscriber gets on_end exactly once unless it unsubscribed before.
  Subscription Subscribe(OutputFn on_output, EndFn on_end, size_t replay_bytes = 0);

  // The last bytes read, at most min(max_bytes, kRecentBytes).
  std::string Recent(size_t max_bytes) const;

  // Writes all of `bytes` to the terminal, looping on partial writes;
  // concurrent writes never interleave. A child that stops reading fills its
  // input: when the write has waited `deadline` for its turn, or for room
  // with no byte taken, it fails with "console input full" (kind Timeout),
  // part of `bytes` possibly written. A zero deadline writes only what the
  // input takes at once.
  Result<void> Write(std::string_view bytes, Duration deadline = kWriteDeadline);

  // Hangs up early: the drain stops and subscribers get their end. Writes
  // still reach the master until the Terminal is gone.
  void Close();

 private:
  friend class Held;
  // A fed terminal's output, in chunks of at most kReadBytes; ignored once
  // ended. On one thread at a time.
  void Feed(std::string_view bytes);
  // Ends a fed terminal's output (once; later ends are ignored).
  void EndFeed(Error why);

  Terminal(std::shared_ptr<Shared> shared, std::jthread drain);

  const std::shared_ptr<Shared> shared_;  // what the drain thread shares; owns the master
  const uint64_t generation_;
  std::jthread drain_;
};

struct PtyChild {
  Child child;
  std::shared_ptr<Terminal> terminal;
};

// A fresh pseudo-terminal: the master and its slave, both close-on-exec and
// opened O_NOCTTY, so the caller never picks the slave up as its own terminal.
struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};
Result<PtyPair> OpenPTY();

// A process whose terminal a holder owns (kvr::holder): started through a
// new holder, or adopted from one that an earlier agent started. The process
// outlives this object and the agent; only Collect ends the holder.
class Held {
  struct Link;

 public:
  // Launches a holder for spec.process and connects to it.
  static Result<std::shared_ptr<Held>> Start(const holder::LaunchSpec& spec);
  // Connects to the holder listening at `socket` and takes its output from
  // the start of what it still holds, so the terminal's tail is the
  // holder's. An exit that happened before is reported by Wait at once.
  static Result<std::shared_ptr<Held>> Adopt(const std::string& socket);

  // Closes the connection; the holder and its child go on.
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // The holder's hello.
  const holder::Info& info() const { return info_; }
  pid_t pid() const { return info_.child_pid; }
  const std::string& socket() const { return socket_; }
  // Output and input; its output ends with the child's exit or the holder's.
  const std::shared_ptr<Terminal>& terminal() const { return terminal_; }

  Result<void> Signal(int signo);
  Result<void> SignalGroup(int signo);
  // Kept by the holder for the next agent (holder::Info::stopping).
  Result<void> MarkStopping();
  bool stopping() const;

  // Waits for the child's exit. Fails with "holder connection ended: <why>"
  // when the connection ended first (the holder was killed, or a newer agent
  // took it over).
  Result<ExitStatus> Wait();
  // Takes the exit from the holder, which then ends. Until then the holder
  // keeps it for the next agent: collect only once everything the exit asks
  // for (a restart) is done, so that an agent killed in between leaves it to
  // its successor.
  void Collect();

 private:
  Held(std::string socket, std::shared_ptr<Link> link, std::shared_ptr<holder::Client> client,
       std::shared_ptr<Terminal> terminal);

  const std::string socket_;
  const std::shared_ptr<Link> link_;  // what the client's callbacks share
  const std::shared_ptr<holder::Client> client_;
  const std::shared_ptr<Terminal> terminal_;
  holder::Info info_;
};

// Starts `spec` in a new session with a fresh pty's slave as its controlling
// terminal and as whichever of stdin, stdout and stderr `spec` leaves unset.
// The slave is closed in the agent; the master goes to the returned Terminal.
// No window size is set. On failure nothing is left open.
Result<PtyChild> CreatePTY(ProcessSpec spec);

}  // namespace kvr::runtime
