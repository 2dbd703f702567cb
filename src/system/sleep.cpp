// The sleep controller: the idle watch of a ready server, the way to sleep
// (the normal stop, then the agent's own listener on the game port) and the
// way back (listener closed first, then the normal start with readiness).
//
// Locks: sleep_mu guards the sleep record alone and is never held while
// another lock is taken or while the listener closes (Close joins its
// thread); the process lock is taken only briefly, never around a wait.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "minecraft/minecraft.h"
#include "minecraft/sleep.h"
#include "state/state.h"
#include "system/record.h"
#include "system/system.h"

namespace kvr::system {

namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultPollInterval = 5s;
constexpr Duration kSleepStopWait = 30s;
constexpr int64_t kMaxSleepAfterSeconds = int64_t{10} * 365 * 24 * 3600;
constexpr std::string_view kDefaultWakeText = "Starting - join again in a few seconds";
constexpr int kBindAttempts = 5;

std::mutex sleep_mu;
bool asleep = false;                                  // guarded by sleep_mu
SystemTime asleep_since{};                            // guarded by sleep_mu
uint64_t wakes = 0;                                   // guarded by sleep_mu
bool watched = false;                                 // guarded by sleep_mu
std::unique_ptr<minecraft::SleepListener> listener;  // guarded by sleep_mu

// One wake task at a time, however many login attempts come meanwhile.
std::atomic<bool> wake_pending{false};

bool isMinecraftGame(const state::Config& config) {
  return EqualFold(config.container_type, "game") && EqualFold(config.game, "minecraft");
}

// Takes the sleep record's listener out and closes it outside the lock.
// True when it was asleep.
bool leaveSleep(bool count_wake) {
  std::unique_ptr<minecraft::SleepListener> closing;
  {
    std::lock_guard lock(sleep_mu);
    if (!asleep) return false;
    asleep = false;
    asleep_since = {};
    if (count_wake) ++wakes;
    closing = std::move(listener);
  }
  if (closing) closing->Close();
  return true;
}

// On a task of its own, handed over by the listener's callback: takes the
// slot as a /start does, so that a wake never runs beside a backup restore
// or an install. A busy slot leaves the server asleep; the player's next
// attempt tries again.
void wakeOnLogin() {
  struct ClearPending {
    ~ClearPending() { wake_pending = false; }
  } clear_pending;
  auto config = state::LoadConfig();
  if (!config) return;
  auto op = state::TryStartOperation("start", false, "waking server");
  if (!op.started) {
    Logf("[sleep] vmid={} wake deferred: operation {} in progress", config->vmid, op.operation.type);
    return;
  }
  state::SlotRelease release(std::move(op.release));
  if (!IsAsleep()) return;  // a /start came first
  detail::wakeForStart(config->vmid, "login attempt");
  state::SetState(state::AgentState::Starting);
  state::SetReadyState(false, "", "");
  if (auto ready = StartServerReady(*config); !ready) {
    // A launch that never happened would leave "starting" behind for good;
    // a failed readiness wait was judged by StartServerReady.
    if (state::CompareAndSetState(state::AgentState::Starting, state::AgentState::Error)) state::SetError(ready.error());
    Logf("[sleep] vmid={} wake failed err={}", config->vmid, ready.error());
  }
}

void onLogin() {
  if (wake_pending.exchange(true)) return;
  if (auto started = detail::startTask("sleep wake", wakeOnLogin); !started) {
    wake_pending = false;
    Logf("[sleep] wake not started err={}", started.error());
  }
}

bool serverIs(uint64_t starts) {
  std::lock_guard lock(detail::mu);
  return detail::record.server_cmd && detail::record.server_starts == starts;
}

std::string secondsText(Duration d) {
  return fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Stops the server and puts the listener on its port. False when the slot
// was taken (the watch goes on); true when the watch is over either way.
bool goToSleep(const state::Config& config, uint64_t starts, const minecraft::StatusResponse& last,
               const minecraft::ProbeHit& hit, Duration idle) {
  auto op = state::TryStartOperation("sleep", false, "putting the server to sleep");
  if (!op.started) return false;
  state::SlotRelease release(std::move(op.release));
  if (!serverIs(starts)) return true;

  Logf("[sleep] vmid={} going to sleep after {}s with 0 players", config.vmid, secondsText(idle));
  if (auto stopped = StopServerAndWait(kSleepStopWait); !stopped) {
    Logf("[sleep] vmid={} stop failed, staying awake err={}", config.vmid, stopped.error());
    return true;
  }
  {
    std::lock_guard lock(sleep_mu);
    asleep = true;
    asleep_since = now_fn();
  }
  state::SetReadyState(false, "minecraft_ping", "asleep");

  minecraft::SleepAnswer answer{last.version.name, last.version.protocol, last.players.max,
                                config.sleep_motd.empty() ? std::string(state::kDefaultSleepMotd) : config.sleep_motd,
                                SleepWakeText()};
  Result<std::unique_ptr<minecraft::SleepListener>> started = Fail("not tried");
  for (int attempt = 1; attempt <= kBindAttempts; ++attempt) {
    started = minecraft::SleepListener::Start(hit.port, answer, onLogin);
    if (started) break;
    // The server's socket can take a moment to let go of the port.
    sleep_fn(500ms);
  }
  if (!started) {
    // Still asleep: /start wakes it; only the knock on the port is lost.
    Logf("[sleep] vmid={} listener not started, /start wakes it err={}", config.vmid, started.error());
  } else {
    std::lock_guard lock(sleep_mu);
    listener = std::move(*started);
  }
  Logf("[sleep] vmid={} asleep after {}s with 0 players port={}", config.vmid, secondsText(idle), hit.port);
  return true;
}

void watchIdle(const state::Config& config, uint64_t starts) {
  const Duration after = std::chrono::seconds(std::min(config.sleep_after_seconds, kMaxSleepAfterSeconds));
  const Duration poll = SleepPollInterval();
  SystemTime busy_at = now_fn();  // the last moment the server was not idle
  while (true) {
    sleep_fn(poll);
    if (!serverIs(starts)) return;  // stopped, crashed or replaced: its next start watches anew
    const auto hit = minecraft::LastReadyProbe();
    const state::Snapshot snapshot = state::GetSnapshot();
    if (!hit || snapshot.state != state::AgentState::Running || !snapshot.ready || snapshot.operation.in_progress) {
      busy_at = now_fn();
      continue;
    }
    auto status = minecraft::query_status("127.0.0.1", hit->port, hit->protocol);
    // A server that does not answer is not known to be empty.
    if (!status || status->players.online > 0) {
      if (status) minecraft::RecordPlayers(status->players);
      busy_at = now_fn();
      continue;
    }
    minecraft::RecordPlayers(status->players);
    const Duration idle = now_fn() - busy_at;
    if (idle < after) continue;
    if (goToSleep(config, starts, *status, *hit, idle)) return;
    busy_at = now_fn();
  }
}

}  // namespace

bool SleepEnabled(const state::Config& config) { return isMinecraftGame(config) && config.sleep_after_seconds > 0; }

SleepInfo GetSleepInfo() {
  std::lock_guard lock(sleep_mu);
  return SleepInfo{asleep, asleep_since, wakes, watched};
}

bool IsAsleep() {
  std::lock_guard lock(sleep_mu);
  return asleep;
}

bool EndSleep(std::string_view reason) {
  if (!leaveSleep(/*count_wake=*/false)) return false;
  Logf("[sleep] sleep ended: {}", reason);
  return true;
}

Duration SleepPollInterval() {
  if (const char* env = std::getenv("KVR_SLEEP_POLL_INTERVAL"); env != nullptr) {
    if (auto d = ParseDuration(env); d && *d >= 100ms && *d <= std::chrono::hours(1)) return *d;
  }
  return kDefaultPollInterval;
}

std::string SleepWakeText() {
  if (const char* env = std::getenv("KVR_SLEEP_WAKE_TEXT"); env != nullptr && *env != '\0') {
    // Bounded: it goes into every disconnect packet.
    return std::string(std::string_view(env).substr(0, 256));
  }
  return std::string(kDefaultWakeText);
}

void detail::wakeForStart(int64_t vmid, std::string_view reason) {
  if (leaveSleep(/*count_wake=*/true)) Logf("[sleep] vmid={} waking: {}", vmid, reason);
}

void detail::startSleepWatch(const state::Config& config) {
  if (config.sleep_after_seconds <= 0) return;
  if (!isMinecraftGame(config)) {
    Logf("[sleep] vmid={} sleep_after_seconds ignored: not a Minecraft game container", config.vmid);
    return;
  }
  uint64_t starts;
  {
    std::lock_guard lock(mu);
    if (!record.server_cmd) return;
    starts = record.server_starts;
  }
  {
    std::lock_guard lock(sleep_mu);
    watched = true;
  }
  if (auto started = startTask("sleep watch", [config, starts] { watchIdle(config, starts); }); !started) {
    Logf("[sleep] vmid={} idle watch not started err={}", config.vmid, started.error());
  }
}

}  // namespace kvr::system
