#include "alloy/alloy.h"

namespace kvr::alloy {

// The collector's labels come with the collector configuration; until then there is nothing to write.
Result<void> EnsureConfig(const state::Config&) { return {}; }

}  // namespace kvr::alloy
