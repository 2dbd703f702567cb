// The agent's in-memory picture of its container: lifecycle state, install
// step, last error, crash bookkeeping, readiness, the intentional-stop flag and
// the single long-operation slot. Nothing is persisted.
//
// Thread-safety: one process-wide record behind one lock; every function holds
// it for its whole duration and returns copies. While holding it a function
// only reads the configuration file and logs (the state line); callers may use
// any function from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace kvr::state {

enum class AgentState { Idle, Installing, Starting, Running, Stopping, Crashed, Error };

// "idle", "installing", "starting", "running", "stopping", "crashed", "error".
std::string_view Name(AgentState state);

// How far the running operation's bulk work has come (a backup's bytes).
struct OperationProgress {
  int64_t done_bytes = 0;
  int64_t total_bytes = 0;
};

struct OperationInfo {
  bool in_progress = false;
  std::string type;
  bool maintenance = false;
  SystemTime started_at{};  // UTC; zero when the slot is free
  std::string message;
  std::optional<OperationProgress> progress;  // only while work with a size runs
};

struct CrashInfo {
  SystemTime time{};
  int exit_code = 0;
  int signal = 0;
  int64_t uptime_seconds = 0;
  std::string classification;
  std::vector<std::string> log_tail;  // empty means no list
};

AgentState GetState();
// Logs "<old> -> <new>" and stores the state when it differs; no-op otherwise.
void SetState(AgentState state);
// Sets `to` only while the state is `expected`, logging the transition as
// SetState does; true when the state was `expected`.
bool CompareAndSetState(AgentState expected, AgentState to);

std::string GetInstallStep();
void SetInstallStep(std::string step);

std::optional<Error> GetError();
void SetError(std::optional<Error> err);

int GetCrashCount();
void ResetCrashCount();
void SetLastCrash(std::optional<CrashInfo> crash);
std::optional<CrashInfo> GetLastCrash();
// Logs "crash recorded err=<err>", sets "crashed" without a transition line,
// stores the error, counts the crash, clears the intentional stop and the
// readiness (ready error = the error's text).
void RecordCrash(const Error& err);

bool IsIntentionalStop();
void MarkIntentionalStop();
void ClearIntentionalStop();

bool GetReady();
std::string GetReadySource();
std::string GetReadyError();
SystemTime GetLastReadyAt();  // zero when not ready
// Stores the verdict; last ready at becomes now when ready, zero otherwise.
void SetReadyState(bool ready, std::string source, std::string error);

// Runs once on every way out of the guarded work; frees the slot only if it
// still holds the operation it was made for.
using ReleaseFn = std::function<void()>;

// Holds a release and runs it exactly once: when Run is called or else on
// destruction, so every way out of a handler frees the slot, and so does the
// destruction of work that was handed the release but never ran.
class SlotRelease {
 public:
  explicit SlotRelease(ReleaseFn release) : release_(std::move(release)) {}
  SlotRelease(SlotRelease&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  SlotRelease& operator=(SlotRelease&&) = delete;
  ~SlotRelease() { Run(); }
  void Run() {
    if (auto release = std::exchange(release_, nullptr)) release();
  }

 private:
  ReleaseFn release_;
};

struct OperationStart {
  ReleaseFn release;       // empty when not started
  bool started = false;
  OperationInfo operation; // the slot after the call (the running one on conflict)
};

OperationStart TryStartOperation(std::string type, bool maintenance, std::string message);
// Replaces the message of the operation in progress; no-op on a free slot.
void SetOperationMessage(std::string message);
// Sets or clears the progress of the operation in progress; no-op on a free slot.
void SetOperationProgress(std::optional<OperationProgress> progress);
OperationInfo GetOperation();

// What a report needs of the record at once, copied under one hold of the
// lock (a scrape or a status reply must not take it once per field, and
// sees one moment).
struct Snapshot {
  AgentState state = AgentState::Idle;
  int crash_count = 0;
  bool ready = false;
  OperationInfo operation;
  std::string install_step;
  std::optional<Error> last_error;
  std::optional<CrashInfo> last_crash;
  std::string ready_source;
  std::string ready_error;
  SystemTime last_ready_at{};
};
Snapshot GetSnapshot();

// Test seam: back to the initial values.
void ResetForTest();

}  // namespace kvr::state
