// The live console over WebSocket: one session per console (key "vmid:type")
// owns the only subscription to the terminal's drain and fans each chunk out
// to every stream attached to it; a slow stream loses its oldest chunks and
// never holds up the others or the terminal. A stream holds no thread: its
// blocking steps (the console lookup, typing) run as short tasks on the
// handler pool. Internal to agenthttp.
//
// Locks: the getConsoleSession lock first, then the registry lock or a
// session lock, never both at once; a stream's own lock comes before its
// session's. The drain calls a session with the terminal's lock held, so a
// session never calls into its terminal, nor lets go of it, while holding its
// own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/text.h"
#include "httpd/httpd.h"
#include "runtime/runtime.h"
#include "state/config.h"
#include "system/system.h"

namespace kvr::agenthttp {

// GET /console/stream: refuses with 400 "no config loaded" before any
// upgrade, and with 503 while consoleStreamLimit() streams are open; then
// streams the console until either side ends it. `tail=N` first replays up to
// the last N bytes (at most 65536) of the terminal.
httpd::Response handleConsoleStream(const httpd::Request& request);

class consoleSession : public std::enable_shared_from_this<consoleSession> {
 public:
  using Conn = std::shared_ptr<httpd::WebSocket>;
  using Clock = std::chrono::steady_clock;

  consoleSession(std::string key, state::Config cfg, system::Terminal pty);

  const std::string& key() const { return key_; }
  const state::Config& cfg() const { return cfg_; }

  void touch();
  // Subscribes `conn`, which first gets up to the last `tail_bytes` of output
  // the session holds. Returns the new subscriber count.
  std::size_t addConn(const Conn& conn, std::size_t tail_bytes = 0);
  // Returns the remaining subscriber count.
  std::size_t removeConn(const Conn& conn);
  // Subscribes to the terminal's drain, once.
  void startReader();
  // Queues `chunk` for every subscriber without waiting.
  void broadcast(const runtime::Chunk& chunk);
  // Types `bytes` into the terminal unchanged; "pty unavailable" after destroy.
  Result<void> writeInput(std::string_view bytes);
  // Arms the idle check (console_arm_idle_check): it destroys the session if
  // it is still registered, has no subscriber and saw no activity since now
  // (stopping the dev shell of a dev container).
  void scheduleCleanupIfIdle();
  // Disconnects every subscriber, stops reading and unregisters; runs once.
  void destroy();

  // The terminal, or none once destroyed.
  system::Terminal pty() const;
  Clock::time_point lastActive() const;

 private:
  const std::string key_;
  const state::Config cfg_;
  const Clock::time_point createdAt_;
  std::once_flag readerOnce_;
  std::once_flag closeOnce_;
  std::thread::id subscriber_thread_;  // the thread the tail replay arrives on

  mutable std::mutex mu_;
  // Guarded by mu_.
  system::Terminal ptyFile_;
  Clock::time_point lastActive_;
  std::set<Conn> conns_;
  std::deque<runtime::Chunk> recent_;  // the last chunks, at least kTailBytes when there were that many
  std::size_t recent_bytes_ = 0;
  bool destroyed_ = false;
  runtime::Terminal::Subscription reader_;
};

// The registered session for the configuration's console, reused while its
// terminal is the current one (reused = true), else a new one. Calls run one
// at a time.
struct ConsoleLookup {
  std::shared_ptr<consoleSession> session;
  bool reused = false;
};
Result<ConsoleLookup> getConsoleSession(const state::Config& cfg);

// The registered session under `key`, or none.
std::shared_ptr<consoleSession> registeredConsoleSession(const std::string& key);

// Runs `task` on the console's one timer thread once `delay` has passed;
// tasks run one at a time in due order. The error when that thread cannot be
// started (the task is then dropped).
Result<void> runOnConsoleTimer(std::chrono::milliseconds delay, std::function<void()> task);

// How many streams may be open at once: KVR_CONSOLE_MAX_STREAMS, a positive
// number, else 64. Read once.
std::size_t consoleStreamLimit();

// ---- replaceable references; replace them only while no stream runs ----
extern std::function<Result<system::Terminal>(const state::Config&)> console_pty;  // system::GetConsolePTY
extern std::function<void()> console_stop_dev_shell;                                  // system::StopDevShell
// Arms a session's idle check: by default the console timer runs it after
// the quiet time of 60 s.
extern std::function<void(std::function<void()> check)> console_arm_idle_check;
// How often a waiting stream looks for the console again (500 ms), and the
// keep-alive interval (5 s).
extern std::chrono::milliseconds console_retry;
extern std::chrono::milliseconds console_keepalive;

}  // namespace kvr::agenthttp
