// Steam games' dedicated servers through SteamCMD, which the container
// template provides at kSteamCmd. One SteamCMD session installs or updates
// and validates the game's app in its server directory.
// Thread-safety: no shared state; each call blocks until SteamCMD ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "state/config.h"

namespace kvr::steam {

inline constexpr std::string_view kSteamCmd = "/opt/kvr/steamcmd/steamcmd.sh";

// Fails with "steamcmd not found at <path>" when the program is missing.
Result<void> EnsureSteamCMD();

// The game's server directory (the configuration's server directory).
std::string GameDir(const state::Config& config);
// Creates it with its parents (0755); fails with "mkdir game dir: %w".
Result<std::string> EnsureGameDir(const state::Config& config);

// "anonymous" without a user; otherwise the trimmed user, password and Steam
// Guard code that are not empty, joined by blanks. Holds secrets: never log it.
std::string SteamLoginArgs(const state::Config& config);

// Runs SteamCMD with `args`, each passed whole, its output on the agent's
// standard output and error; a start failure or non-zero exit is the error.
// The arguments are never logged (they carry the Steam password).
Result<void> RunSteamCMD(const std::vector<std::string>& args);

// "+login <login words> +force_install_dir <dir> +app_update <id> validate
// +quit" in the game's directory; failures are wrapped as "<game> install
// failed: %w" ("project zomboid", "rust", "terraria", "valheim").
Result<void> InstallProjectZomboid(const state::Config& config);
Result<void> InstallRust(const state::Config& config);
Result<void> InstallTerraria(const state::Config& config);
Result<void> InstallValheim(const state::Config& config);

}  // namespace kvr::steam
