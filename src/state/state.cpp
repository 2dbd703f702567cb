/*
 * Keeps the agent's lifecycle record in memory and hands out copies of its fields, so callers hold
 * no reference into it. A state change takes two steps: setStateLocked alters the record under mu
 * and returns the log line, which is written after mu is released but with log_order_mu still
 * held. Code that needs both locks takes log_order_mu first. Long work claims the single operation
 * slot through TryStartOperation and gives it back through the returned release.
 */
#include "state/state.h"

#include <mutex>
#include <optional>
#include <string>

#include "core/log.h"
#include "state/config.h"

namespace kvr::state {

namespace {

// These defaults are the values the process starts with, and ResetForTest restores them by
// assigning a fresh Record.
struct Record {
  AgentState state = AgentState::Idle;
  std::string install_step;
  std::optional<Error> last_error;
  int crash_count = 0;
  std::optional<CrashInfo> last_crash;
  bool intentional_stop = false;
  bool ready = false;
  std::string ready_source;
  std::string ready_error;
  SystemTime last_ready_at{};
  OperationInfo operation;
};

std::mutex mu;
Record record;  // guarded by mu

// Held by a writer from its change of the record until its line is logged,
// so the lines keep the order of the changes while readers of the record
// (the status route, on an io thread) never wait for a log write or the
// configuration's read. Taken before mu.
std::mutex log_order_mu;

// Loads the configuration file on each call to find the vmid, so it must not be called with mu
// held. When the load fails, the message is still logged, just without a vmid.
void logStateLine(std::string_view message) {
  auto config = LoadConfig();
  if (config) {
    Logf("[state] vmid={} {}", config->vmid, message);
  } else {
    Logf("[state] {}", message);
  }
}

// The line to log for the change, if the state changes.
std::optional<std::string> setStateLocked(AgentState to) {
  // The caller holds mu. From Idle, a change to Starting yields "idle -> starting", while a change
  // to Idle yields nothing and so no log line.
  if (record.state == to) return std::nullopt;
  std::string line = fmt::format("{} -> {}", Name(record.state), Name(to));
  record.state = to;
  return line;
}

}  // namespace

std::string_view Name(AgentState state) {
  switch (state) {
    case AgentState::Idle: return "idle";
    case AgentState::Installing: return "installing";
    case AgentState::Starting: return "starting";
    case AgentState::Running: return "running";
    case AgentState::Stopping: return "stopping";
    case AgentState::Crashed: return "crashed";
    case AgentState::Error: return "error";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "idle";
}

AgentState GetState() {
  std::lock_guard lock(mu);
  return record.state;
}

void SetState(AgentState state) {
  std::lock_guard order(log_order_mu);
  std::optional<std::string> line;
  {
    std::lock_guard lock(mu);
    line = setStateLocked(state);
  }
  if (line) logStateLine(*line);
}

bool CompareAndSetState(AgentState expected, AgentState to) {
  std::lock_guard order(log_order_mu);
  std::optional<std::string> line;
  {
    std::lock_guard lock(mu);
    // The test and the change share one hold of mu, so no other writer can get in between. When
    // expected and to are equal, the result is true but nothing is changed or logged.
    if (record.state != expected) return false;
    line = setStateLocked(to);
  }
  if (line) logStateLine(*line);
  return true;
}

std::string GetInstallStep() {
  std::lock_guard lock(mu);
  return record.install_step;
}

void SetInstallStep(std::string step) {
  std::lock_guard lock(mu);
  record.install_step = std::move(step);
}

std::optional<Error> GetError() {
  std::lock_guard lock(mu);
  return record.last_error;
}

void SetError(std::optional<Error> err) {
  std::lock_guard lock(mu);
  record.last_error = std::move(err);
}

int GetCrashCount() {
  std::lock_guard lock(mu);
  return record.crash_count;
}

void ResetCrashCount() {
  std::lock_guard lock(mu);
  record.crash_count = 0;
}

void SetLastCrash(std::optional<CrashInfo> crash) {
  std::lock_guard lock(mu);
  record.last_crash = std::move(crash);
}

std::optional<CrashInfo> GetLastCrash() {
  std::lock_guard lock(mu);
  return record.last_crash;
}

void RecordCrash(const Error& err) {
  std::lock_guard order(log_order_mu);
  // Logged before mu is taken, because logStateLine reads a file; log_order_mu alone keeps this
  // line in order with the transition lines.
  logStateLine(fmt::format("crash recorded err={}", err.Text()));
  std::lock_guard lock(mu);
  // Assigned directly rather than through setStateLocked, since the line above already reports the
  // crash. last_crash is not touched here; SetLastCrash stores those details separately.
  record.state = AgentState::Crashed;
  record.last_error = err;
  record.crash_count++;
  record.intentional_stop = false;
  record.ready = false;
  record.ready_source.clear();
  record.ready_error = err.Text();
  record.last_ready_at = SystemTime{};
}

bool IsIntentionalStop() {
  std::lock_guard lock(mu);
  return record.intentional_stop;
}

void MarkIntentionalStop() {
  std::lock_guard lock(mu);
  record.intentional_stop = true;
}

void ClearIntentionalStop() {
  std::lock_guard lock(mu);
  record.intentional_stop = false;
}

bool GetReady() {
  std::lock_guard lock(mu);
  return record.ready;
}

std::string GetReadySource() {
  std::lock_guard lock(mu);
  return record.ready_source;
}

std::string GetReadyError() {
  std::lock_guard lock(mu);
  return record.ready_error;
}

SystemTime GetLastReadyAt() {
  std::lock_guard lock(mu);
  return record.last_ready_at;
}

void SetReadyState(bool ready, std::string source, std::string error) {
  std::lock_guard lock(mu);
  record.ready = ready;
  record.ready_source = std::move(source);
  record.ready_error = std::move(error);
  // Turning unready erases the earlier time, and reporting ready again moves it forward to now.
  record.last_ready_at = ready ? std::chrono::system_clock::now() : SystemTime{};
}

OperationStart TryStartOperation(std::string type, bool maintenance, std::string message) {
  std::lock_guard lock(mu);
  // The check and the claim below happen under one hold of mu, so of two concurrent callers only
  // one gets a free slot.
  if (record.operation.in_progress) return OperationStart{{}, false, record.operation};
  // type is copied here because the release below still needs it; it may be moved only there.
  record.operation = OperationInfo{true, type, maintenance, std::chrono::system_clock::now(),
                                   std::move(message), std::nullopt};
  ReleaseFn release = [type = std::move(type)] {
    // The release takes mu itself, so running it with mu held would deadlock.
    std::lock_guard release_lock(mu);
    if (record.operation.type == type) record.operation = OperationInfo{};
  };
  return OperationStart{std::move(release), true, record.operation};
}

void SetOperationMessage(std::string message) {
  std::lock_guard lock(mu);
  if (record.operation.in_progress) record.operation.message = std::move(message);
}

void SetOperationProgress(std::optional<OperationProgress> progress) {
  std::lock_guard lock(mu);
  if (record.operation.in_progress) record.operation.progress = progress;
}

OperationInfo GetOperation() {
  std::lock_guard lock(mu);
  return record.operation;
}

// Separate getter calls can straddle a change, for example pairing an old ready flag with a new
// ready error; one hold of mu rules that out.
Snapshot GetSnapshot() {
  std::lock_guard lock(mu);
  return Snapshot{record.state,        record.crash_count, record.ready,
                  record.operation,    record.install_step, record.last_error,
                  record.last_crash,   record.ready_source, record.ready_error,
                  record.last_ready_at};
}

void ResetForTest() {
  std::lock_guard lock(mu);
  record = Record{};
}

}  // namespace kvr::state
