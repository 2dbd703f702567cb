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

void runPeriodic(Duration first_delay, Duration interval, const PeriodicClock& clock, const std::function<bool()>& check) {
  clock.sleep_until(clock.now() + first_delay);
  if (!check()) return;
  // The ticker's grid starts once the first check is done.
  auto tick = clock.now() + interval;
  for (;;) {
    clock.sleep_until(tick);
    if (!check()) return;
    const auto now = clock.now();
    tick += interval;
    if (tick < now) tick += ((now - tick) / interval) * interval;
  }
}

void StartPeriodic(std::string_view current_version) {
  std::vector<std::string> lines;
  PeriodicSettings settings = periodicSettings(env("KVR_AGENT_UPDATE_MODE"), env("KVR_AGENT_UPDATE_INTERVAL"), lines);
  for (const std::string& line : lines) Log(line);
  if (!settings.enabled) return;

  if (std::string rejected = readRejected(installLayout()); !rejected.empty()) {
    Logf("[update] {} was rolled back; it is skipped until the stable channel names another version", rejected);
  }
  auto started = StartDetached("update checks", [settings, current = std::string(current_version)] {
    const PeriodicClock clock{[] { return std::chrono::steady_clock::now(); },
                              [](std::chrono::steady_clock::time_point until) { std::this_thread::sleep_until(until); }};
    runPeriodic(kFirstCheckDelay, settings.interval, clock, [&] {
      checkOnce(settings.mode, current);
      return true;
    });
  });
  if (!started) Logf("[update] periodic checks not started: {}", started.error());
}

}  // namespace kvr::update
