// Shared by the units of the system module only: the process record behind
// the process lock, and the background tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/error.h"
#include "core/spawn.h"
#include "core/time.h"
#include "runtime/runtime.h"
#include "state/config.h"

namespace kvr::system::detail {

inline constexpr std::string_view kServerAlreadyRunning = "server already running";

struct ProcessRecord {
  // A server is running exactly when server_cmd is set.
  std::shared_ptr<Child> server_cmd;
  std::shared_ptr<runtime::Terminal> server_pty;
  SystemTime server_start_time{};
  // Successful StartServer calls so far; tells whether a start happened in
  // between two looks at the record.
  uint64_t server_starts = 0;
  std::shared_ptr<Child> dev_cmd;
  std::shared_ptr<runtime::Terminal> dev_pty;
};

// The process lock `mu` and what it guards. Taken before the agent-state lock
// and before the supervisor's lock.
extern std::mutex mu;
extern ProcessRecord record;

// Publishes the record's server (or its absence) for GetServerInfo; called
// with mu held after every change of server_cmd.
void publishServerLocked();

// Runs `task` on a detached thread counted for WaitForTasksForTest. Fails
// with "start <what>: %w" when the thread cannot be started; the task is
// then dropped without running.
Result<void> startTask(std::string_view what, std::function<void()> task);

// Ends a process whose watcher could not be started, so that nothing is left
// that nobody waits for: kills its group, reaps it, closes its terminal.
void abandonStart(Child& child, runtime::Terminal& terminal);

// The supervisor's side, called by StartServer with mu held.
void resetRestartAttempts();
Result<void> startWatch(const state::Config& config, std::shared_ptr<Child> child,
                        std::shared_ptr<runtime::Terminal> terminal, SystemTime start_time);

}  // namespace kvr::system::detail
