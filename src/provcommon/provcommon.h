// What every provisioning-related module agrees on about a container: where
// its server lives on disk and which server runtime it uses. Pure functions;
// thread-safe.
#pragma once

#include <string>

#include "state/config.h"

namespace kvr::provcommon {

// The one server directory of a configuration:
// "/opt/kvr/" + game + "/" + variant + "/" + world, each lower-cased but not
// trimmed, with "unknown", "vanilla" and "world" standing in for empty values,
// then cleaned lexically: repeated "/", "." and ".." are resolved without
// looking at the disk.
std::string ServerDir(const state::Config& config);

// The server runtime of a Minecraft configuration: its `runtime`, trimmed and
// lower-cased, or, when that is empty, its `variant` the same way.
std::string MinecraftRuntime(const state::Config& config);

}  // namespace kvr::provcommon
