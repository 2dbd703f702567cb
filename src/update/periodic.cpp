// The periodic check task.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/log.h"
#include "core/thread.h"
#include "update/internal.h"

namespace kvr::update {
namespace {

using namespace std::chrono_literals;

// Runs the checks on a detached thread for as long as the process lives. StartPeriodic reads the
// settings once and logs what came of them; the thread then makes one early check and goes on at
// the configured interval. checkOnce picks the installing or the reporting check by mode and logs
// the outcome, so a failed check simply waits for the next tick.
constexpr auto kFirstCheckDelay = 10s;

// Keeps unset apart from empty. The view points into the environment, so it must be used before
// that variable changes.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

void checkOnce(const std::string& mode, const std::string& current) {
  if (mode == "auto") {
    Result result = CheckAndUpdate(current);
    if (result.status == "noop") {
      Logf("[update] no update available current={} target={}", result.current, result.target);
    } else if (result.status == "updated") {
      Logf("[update] applied update current={} target={}", result.current, result.target);
    } else {
      Logf("[update] auto check failed status={} current={} target={} err={}", result.status, result.current,
           result.target, result.error);
    }
    return;
  }
  Result result = CheckAvailable(current);
  if (result.status == "noop") {
    Logf("[update] no update available current={} target={}", result.current, result.target);
  } else if (result.status == "available") {
    Logf("[update] update available current={} target={}", result.current, result.target);
  } else {
    Logf("[update] notify check failed status={} current={} target={} err={}", result.status, result.current,
         result.target, result.error);
  }
}

}  // namespace

void StartPeriodic(std::string_view current_version) {
  std::vector<std::string> lines;
  PeriodicSettings settings = periodicSettings(env("KVR_AGENT_UPDATE_MODE"), env("KVR_AGENT_UPDATE_INTERVAL"), lines);
  for (const std::string& line : lines) Log(line);
  if (!settings.enabled) return;

  // Everything is captured by value because the thread outlives this call, and with it the text
  // behind `current_version`.
  auto started = StartDetached("update checks", [settings, current = std::string(current_version)] {
    std::this_thread::sleep_for(kFirstCheckDelay);
    checkOnce(settings.mode, current);
    // A fixed rate on the grid of the ticker: a tick that fell due during a
    // check runs as soon as it ends; any further missed ticks are dropped.
    auto tick = std::chrono::steady_clock::now() + settings.interval;
    for (;;) {
      std::this_thread::sleep_until(tick);
      checkOnce(settings.mode, current);
      const auto now = std::chrono::steady_clock::now();
      tick += settings.interval;
      // With a 30 minute interval, a tick due at minute 30 and a check ending at minute 100, tick
      // first moves to 60, then by one whole interval to 90. That is past, so a check runs at
      // once, and the next is due at 120.
      if (tick < now) tick += ((now - tick) / settings.interval) * settings.interval;
    }
  });
  if (!started) Logf("[update] periodic checks not started: {}", started.error());
}

}  // namespace kvr::update
