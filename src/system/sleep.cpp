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

#include "core/fs.h"
#include "core/json.h"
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
// The sleep outlives the agent like the server's holder does: the next agent
// finds it here and answers on the port again.
constexpr const char* kSleepRecordDir = "/opt/kvr-agent/state";
constexpr const char* kSleepRecord = "/opt/kvr-agent/state/sleep.json";
constexpr size_t kMaxSleepRecordBytes = 4096;

std::mutex sleep_mu;
bool asleep = false;                                  // guarded by sleep_mu
SystemTime asleep_since{};                            // guarded by sleep_mu
uint64_t wakes = 0;                                   // guarded by sleep_mu
bool watched = false;                                 // guarded by sleep_mu
std::unique_ptr<minecraft::SleepListener> listener;  // guarded by sleep_mu

// One wake task at a time, however many login attempts come meanwhile.
std::atomic<bool> wake_pending{false};

void onLogin();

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
  ::unlink(kSleepRecord);
  return true;
}

// What a new agent needs to answer for a sleeping server.
struct SleepRecord {
  int64_t since_ms = 0;
  int64_t wakes = 0;
  int64_t port = 0;
  std::string version_name;
  int64_t protocol = 0;
  int64_t max_players = 0;
};

void writeSleepRecord(const SleepRecord& r) {
  JsonWriter out;
  out.BeginObject()
      .Field("since_ms", r.since_ms)
      .Field("wakes", r.wakes)
      .Field("port", r.port)
      .Field("version_name", r.version_name)
      .Field("protocol", r.protocol)
      .Field("max_players", r.max_players)
      .EndObject();
  (void)MkdirAll(kSleepRecordDir, 0755);
  if (auto written = WriteFileAtomic(kSleepRecord, out.str(), 0644); !written) {
    Logf("[sleep] record not written, a new agent will not know the sleep err={}", written.error());
  }
}

Result<SleepRecord> readSleepRecord() {
  auto text = ReadFile(kSleepRecord);
  if (!text) return Fail(text.error());
  if (text->size() > kMaxSleepRecordBytes) return Fail(Errorf("{} bytes: over {}", text->size(), kMaxSleepRecordBytes));
  SleepRecord r;
  JsonFields f;
  f.Bind("since_ms", r.since_ms).Bind("wakes", r.wakes).Bind("port", r.port);
  f.Bind("version_name", r.version_name).Bind("protocol", r.protocol).Bind("max_players", r.max_players);
  if (auto decoded = f.Decode(*text); !decoded) return Fail(decoded.error());
  if (r.port < 1 || r.port > 65535) return Fail(Errorf("port {} out of range", r.port));
  return r;
}

minecraft::SleepAnswer answerFor(const state::Config& config, std::string version_name, int64_t protocol,
                                 int64_t max_players) {
  return {std::move(version_name), protocol, max_players,
          config.sleep_motd.empty() ? std::string(state::kDefaultSleepMotd) : config.sleep_motd, SleepWakeText()};
}

// Opens the listener, trying again while the server's socket lets go of the
// port. Logged when it cannot: /start still wakes the server.
void listenWhileAsleep(const state::Config& config, int64_t port, const minecraft::SleepAnswer& answer) {
  Result<std::unique_ptr<minecraft::SleepListener>> started = Fail("not tried");
  for (int attempt = 1; attempt <= kBindAttempts; ++attempt) {
    started = minecraft::SleepListener::Start(port, answer, onLogin);
    if (started) break;
    sleep_fn(500ms);
  }
  if (!started) {
    Logf("[sleep] vmid={} listener not started, /start wakes it err={}", config.vmid, started.error());
    return;
  }
  std::lock_guard lock(sleep_mu);
  listener = std::move(*started);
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
  SleepRecord record{0, 0, hit.port, last.version.name, last.version.protocol, last.players.max};
  {
    std::lock_guard lock(sleep_mu);
    asleep = true;
    asleep_since = now_fn();
    record.since_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(asleep_since.time_since_epoch()).count();
    record.wakes = static_cast<int64_t>(wakes);
  }
  state::SetReadyState(false, "minecraft_ping", "asleep");
  writeSleepRecord(record);
  listenWhileAsleep(config, hit.port, answerFor(config, last.version.name, last.version.protocol, last.players.max));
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

bool SleepEnabled(const state::Config& config) {
  return detail::isMinecraftGame(config) && config.sleep_after_seconds > 0;
}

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

void ResumeSleep(const std::optional<state::Config>& config) {
  auto record = readSleepRecord();
  if (!record) {
    if (record.error().kind() != ErrorKind::NotExist) {
      Logf("[sleep] record {} unreadable, removed err={}", kSleepRecord, record.error());
      ::unlink(kSleepRecord);
    }
    return;
  }
  bool running;
  {
    std::lock_guard lock(detail::mu);
    running = detail::record.server_cmd != nullptr;
  }
  // The server runs (an adopted one) or sleeping is no longer configured:
  // the sleep is over.
  if (!config || !SleepEnabled(*config) || running) {
    ::unlink(kSleepRecord);
    return;
  }
  {
    std::lock_guard lock(sleep_mu);
    asleep = true;
    asleep_since = SystemTime(std::chrono::milliseconds(record->since_ms));
    wakes = static_cast<uint64_t>(std::max<int64_t>(record->wakes, 0));
    watched = true;
  }
  state::SetReadyState(false, "minecraft_ping", "asleep");
  listenWhileAsleep(*config, record->port,
                    answerFor(*config, record->version_name, record->protocol, record->max_players));
  Logf("[sleep] vmid={} still asleep since {} port={}", config->vmid, FormatRFC3339(asleep_since), record->port);
}

void ForgetSleepForTest() {
  std::unique_ptr<minecraft::SleepListener> closing;
  {
    std::lock_guard lock(sleep_mu);
    asleep = false;
    asleep_since = {};
    wakes = 0;
    closing = std::move(listener);
  }
  if (closing) closing->Close();
}

void detail::wakeForStart(int64_t vmid, std::string_view reason) {
  if (leaveSleep(/*count_wake=*/true)) Logf("[sleep] vmid={} waking: {}", vmid, reason);
}

void detail::startSleepWatch(const state::Config& config) {
  if (config.sleep_after_seconds <= 0) return;
  if (!detail::isMinecraftGame(config)) {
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
