// Provisioning of a container from its configuration record.
// Thread-safety: pure functions of their arguments.
#pragma once

#include <string>

#include "state/config.h"

namespace kvr::provision {

// The server runtime of a Minecraft configuration: its `runtime`, trimmed and
// lower-cased, or, when that is empty, its `variant` the same way.
std::string MinecraftRuntime(const state::Config& config);

}  // namespace kvr::provision
