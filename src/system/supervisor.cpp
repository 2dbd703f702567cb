// Crash supervision: one watch task per server process judges its exit,
// records a classified crash and restarts the server with back-off.

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "state/state.h"
#include "system/record.h"
#include "system/system.h"

namespace kvr::system {

using namespace std::chrono_literals;

std::function<Result<void>(const state::Config&)> restart_fn = StartServerReady;

namespace {

// A process that ran this long counts as stable: the run of crashes starts over.
constexpr Duration kStableUptime = 30s;
constexpr std::array<Duration, 3> kRestartBackoffSchedule = {30s, 60s, 120s};
constexpr int kMaxRestartAttempts = static_cast<int>(kRestartBackoffSchedule.size());
constexpr size_t kLogTailBytes = 65536;
constexpr size_t kCrashLogLines = 40;
constexpr size_t kPrintedLogLines = 20;

// Counts the configurations stored so far. A server belongs to the one that
// was current when it started; a restart of it is made only while that one
// still is.
std::atomic<uint64_t> config_generation{0};

// What waiting for the server gave: no error for a clean exit; otherwise the
// error describing the exit status or signal (with `status`), or the wait's
// own failure (without).
struct WaitResult {
  std::optional<Error> err;
  std::optional<ExitStatus> status;
};

WaitResult waitResult(const Result<ExitStatus>& waited) {
  if (!waited) return {waited.error(), std::nullopt};
  if (waited->Success()) return {};
  return {Error(ExitStatusText(*waited)), *waited};
}

struct ExitDetails {
  int exit_code = 0;
  int signal = 0;
};

ExitDetails extractExitDetails(const WaitResult& wait) {
  if (!wait.status) return {};
  if (wait.status->exited) return {wait.status->code, 0};
  return {-1, wait.status->signal};
}

std::vector<std::string> tailLogLines(const state::Config& config, size_t max_lines) {
  auto tail = TailLatestLog(config, kLogTailBytes);
  if (!tail || tail->empty()) return {};
  std::vector<std::string> lines;
  std::string_view rest = *tail;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view piece = Trim(rest.substr(0, nl));
    if (!piece.empty()) lines.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() > max_lines) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(max_lines));
  return lines;
}

struct LogPattern {
  std::vector<std::string_view> needles;
  std::string_view crash_class;
};

// Tested in this order against each line, oldest line first.
const std::array<LogPattern, 3> kLogPatterns = {{
    {{"outofmemoryerror", "java heap space", "gc overhead limit exceeded"}, "oom"},
    {{"mixin", "failed to load mod", "loading errors encountered", "mod resolution encountered", "plugin"},
     "mod_or_plugin_error"},
    {{"classnotfoundexception", "noclassdeffounderror", "could not find or load main class",
      "no such file or directory"},
     "missing_dependency"},
}};

// The first line that matches any pattern decides, so an earlier line's weak
// match beats a later line's strong one: the first failure is the cause, what
// follows is usually its fallout.
std::string classifyCrash(const WaitResult& wait, int exit_code, int signal, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    std::string lower = ToLower(line);
    for (const LogPattern& pattern : kLogPatterns) {
      for (std::string_view needle : pattern.needles) {
        if (lower.find(needle) != std::string::npos) return std::string(pattern.crash_class);
      }
    }
  }
  if (wait.err && ToLower(wait.err->Text()).find("ready") != std::string::npos) return "readiness_failure";
  if (signal == 9) return "killed";
  if (signal != 0) return "signaled_exit";
  if (exit_code != 0) return "nonzero_exit";
  return "unexpected_exit";
}

state::CrashInfo buildCrashInfo(const state::Config& config, const WaitResult& wait, SystemTime start_time) {
  state::CrashInfo crash;
  SystemTime now = now_fn();
  ExitDetails details = extractExitDetails(wait);
  crash.exit_code = details.exit_code;
  crash.signal = details.signal;
  if (start_time != SystemTime{} && now >= start_time) {
    crash.uptime_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_time).count();
  }
  crash.log_tail = tailLogLines(config, kCrashLogLines);
  crash.classification = classifyCrash(wait, crash.exit_code, crash.signal, crash.log_tail);
  crash.time = now;
  return crash;
}

class ProcessSupervisor {
 public:
  void Watch(const state::Config& config, const std::shared_ptr<runtime::Held>& child, SystemTime start_time,
             uint64_t generation);

  void Reset() {
    std::lock_guard lock(mu_);
    restart_attempts_ = 0;
  }

 private:
  int nextAttempt(Duration uptime) {
    std::lock_guard lock(mu_);
    if (uptime >= kStableUptime) restart_attempts_ = 0;
    return ++restart_attempts_;
  }

  // With the process lock held; published by the caller once the exit is judged.
  static void clearProcess(const std::shared_ptr<runtime::Held>& child,
                           const std::shared_ptr<runtime::Terminal>& terminal) {
    terminal->Close();
    if (detail::record.server_cmd == child) detail::record.server_cmd.reset();
    if (detail::record.server_pty == terminal) detail::record.server_pty.reset();
    detail::record.server_start_time = {};
  }

  // Never held while another lock is taken.
  std::mutex mu_;
  int restart_attempts_ = 0;  // guarded by mu_
};

ProcessSupervisor game_supervisor;

void ProcessSupervisor::Watch(const state::Config& config, const std::shared_ptr<runtime::Held>& child,
                              SystemTime start_time, uint64_t generation) {
  const int64_t vmid = config.vmid;
  std::shared_ptr<runtime::Terminal> terminal = child->terminal();
  WaitResult wait = waitResult(child->Wait());
  // The holder keeps the exit until the restart it asks for was made (or
  // given up): an agent killed during the back-off leaves it to the next.
  struct CollectAtEnd {
    runtime::Held& held;
    ~CollectAtEnd() { held.Collect(); }
  } collect_at_end{*child};

  int attempt = 0;
  {
    // Clearing the record and judging the exit are one step under the process
    // lock: otherwise a restart could start a new server and clear the
    // intentional-stop flag in between, and the old exit would count as a
    // crash of the new server. The crash is recorded in the same step, so a
    // start that follows sees "crashed" and keeps counting the run.
    std::lock_guard lock(detail::mu);
    // Readers of the published copy see the server gone only with its exit
    // judged, as readers of the record do (this runs before the lock is let go).
    struct PublishAtEnd {
      ~PublishAtEnd() { detail::publishServerLocked(); }
    } publish_at_end;
    Duration uptime = now_fn() - start_time;
    clearProcess(child, terminal);
    // The holder's mark covers a stop that an earlier agent began.
    if (state::IsIntentionalStop() || child->stopping()) {
      state::ClearIntentionalStop();
      state::SetState(state::AgentState::Idle);
      state::SetReadyState(false, "", "");
      Logf("[process] vmid={} server exited after intentional stop", vmid);
      return;
    }

    if (uptime >= kStableUptime) state::ResetCrashCount();
    state::CrashInfo crash = buildCrashInfo(config, wait, start_time);
    state::SetLastCrash(crash);
    Logf("[process] vmid={} server crashed exit_code={} signal={} uptime={}s", vmid, crash.exit_code, crash.signal,
         crash.uptime_seconds);
    if (!crash.log_tail.empty()) {
      Logf("[process] vmid={} crash log tail:", vmid);
      size_t from = crash.log_tail.size() > kPrintedLogLines ? crash.log_tail.size() - kPrintedLogLines : 0;
      for (size_t i = from; i < crash.log_tail.size(); ++i) Logf("[process] vmid={} {}", vmid, crash.log_tail[i]);
    }
    state::RecordCrash(wait.err ? *wait.err : Error("server exited unexpectedly"));

    attempt = nextAttempt(uptime);
    if (attempt > kMaxRestartAttempts) {
      state::SetError(Error("server crashed repeatedly"));
      state::SetState(state::AgentState::Error);
      Logf("[process] vmid={} restart limit reached attempts={}", vmid, attempt - 1);
      return;
    }
  }
  terminal.reset();  // not held through the back-off: the master closes once its readers let go

  Duration delay = kRestartBackoffSchedule[static_cast<size_t>(attempt - 1)];
  Logf("[process] vmid={} restart attempt={} delay={}", vmid, attempt, FormatDuration(delay));
  sleep_fn(delay);

  if (state::IsIntentionalStop() || state::GetState() == state::AgentState::Error) return;
  // The configuration that crashed is no longer the container's: the new one
  // decides what runs (a dev container runs no server at all).
  if (config_generation.load() != generation) {
    Logf("[process] vmid={} restart attempt={} skipped reason=config_changed", vmid, attempt);
    return;
  }
  // An install or a restore is replacing the server's files; it starts the
  // server itself when it is done.
  if (state::GetState() == state::AgentState::Installing || state::GetOperation().type == "backup_restore") {
    Logf("[process] vmid={} restart attempt={} skipped reason=operation_in_progress", vmid, attempt);
    return;
  }

  uint64_t starts_before;
  {
    std::lock_guard lock(detail::mu);
    starts_before = detail::record.server_starts;
  }
  auto restarted = restart_fn(config);
  if (restarted) return;
  if (restarted.error().Text() == detail::kServerAlreadyRunning) {
    // Started by hand during the back-off; that server is not ours to judge.
    Logf("[process] vmid={} restart attempt={} skipped reason=server_running", vmid, attempt);
    return;
  }
  {
    // A failed readiness wait was judged by StartServerReady (a stop or a new
    // crash in the meantime keeps its state); only a start that never
    // happened is left to us.
    std::lock_guard lock(detail::mu);
    if (detail::record.server_starts == starts_before) {
      state::SetError(restarted.error());
      state::SetState(state::AgentState::Error);
    }
  }
  Logf("[process] vmid={} restart attempt={} failed err={}", vmid, attempt, restarted.error());
}

}  // namespace

void CancelPendingRestarts() { config_generation.fetch_add(1); }

namespace detail {

void resetRestartAttempts() { game_supervisor.Reset(); }

Result<void> startWatch(const state::Config& config, std::shared_ptr<runtime::Held> child, SystemTime start_time) {
  // Taken here, with the start: the watch task may begin after a new
  // configuration came.
  const uint64_t generation = config_generation.load();
  return startTask("supervisor", [config, child = std::move(child), start_time, generation]() mutable {
    game_supervisor.Watch(config, child, start_time, generation);
  });
}

}  // namespace detail

}  // namespace kvr::system
