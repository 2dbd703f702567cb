// Mods of a Minecraft server. For now only where the server lives.
// Thread-safety: pure reads of the environment; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "state/config.h"

namespace kvr::mods {

// The game server's root: KVR_SERVER_ROOT (trimmed, cleaned) when set, read on
// every call; otherwise the configuration's server directory, or
// "/opt/kvr/minecraft/vanilla/world" without a configuration.
std::string ResolveServerRoot(const std::optional<state::Config>& config);

}  // namespace kvr::mods
