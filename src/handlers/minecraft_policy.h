// The vanilla mod policy: a vanilla Minecraft server takes no user-installed
// mods. The mod routes and the file upload route enforce it. Internal to
// handlers; pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "state/config.h"

namespace kvr::handlers {

// True for a Minecraft game container (letter case ignored) whose variant is
// "vanilla" or whose internal profile is "vanilla-fabric".
bool isVanillaModLocked(const std::optional<state::Config>& config);

// True when the trimmed relative path is "mods" or begins with "mods/".
bool isModsPath(std::string_view rel);

}  // namespace kvr::handlers
