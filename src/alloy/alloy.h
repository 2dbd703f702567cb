// The external labels of the host's Alloy collector configuration.
// Thread-safety: called from the configuration intake only, one at a time.
#pragma once

#include "core/error.h"
#include "state/config.h"

namespace kvr::alloy {

// Brings the collector's labels in line with the configuration.
Result<void> EnsureConfig(const state::Config& config);

}  // namespace kvr::alloy
