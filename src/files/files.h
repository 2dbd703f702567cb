// The guarded file view of the container. For now only which tree it shows.
// Thread-safety: pure reads; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "state/config.h"

namespace kvr::files {

// "/home/dev/workspace" for a container whose type is "dev" ignoring letter
// case; otherwise (and without a configuration) mods::ResolveServerRoot.
std::string RuntimeRoot(const std::optional<state::Config>& config);

}  // namespace kvr::files
