// Starting a server and waiting until it answers the status protocol.

#include <mutex>

#include "minecraft/minecraft.h"
#include "state/state.h"
#include "system/record.h"
#include "system/system.h"

namespace kvr::system {

namespace {

using namespace std::chrono_literals;

constexpr Duration kProbeInterval = 3s;

// Forge and NeoForge build their classpath on the first start and take far
// longer than a jar server to answer.
Duration readinessTimeoutForConfig(const state::Config* config) {
  if (config != nullptr && detail::isMinecraftGame(*config)) {
    std::string variant = ToLower(Trim(config->variant));
    if (variant == "forge" || variant == "neoforge") return 300s;
  }
  return 60s;
}

}  // namespace

bool detail::isMinecraftGame(const state::Config& config) {
  return EqualFold(config.container_type, "game") && EqualFold(config.game, "minecraft");
}

Result<void> WaitForReady(const std::optional<state::Config>& config, Duration timeout) {
  if (!config) return Fail("config required");
  if (!detail::isMinecraftGame(*config)) return {};
  auto ready = minecraft::WaitUntilReady(timeout, kProbeInterval, *config);
  if (!ready) {
    state::SetReadyState(false, "minecraft_ping", ready.error().Text());
    return ready;
  }
  state::SetReadyState(true, "minecraft_ping", "");
  return {};
}

Result<void> StartServerReady(const state::Config& config) {
  if (auto started = StartServer(config); !started) return started;
  return detail::awaitReady(config);
}

Result<void> detail::awaitReady(const state::Config& config) {
  auto ready = WaitForReady(config, readinessTimeoutForConfig(&config));
  if (ready) {
    detail::startSleepWatch(config);
    return {};
  }
  {
    // Under the process lock, so that a stop or a crash judged meanwhile is
    // seen whole: their "idle" or "crashed" must not become "error".
    std::lock_guard lock(detail::mu);
    if (state::GetState() == state::AgentState::Running) {
      state::SetError(ready.error());
      state::SetState(state::AgentState::Error);
    }
  }
  return ready;
}

}  // namespace kvr::system
