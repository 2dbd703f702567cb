/*
 * Defines the agent's version text from the build's KVR_VERSION macro.
 */
#include "version/version.h"

namespace kvr::version {

// External linkage comes from the header's extern; const alone would be file-local.
const std::string_view AgentVersion = KVR_VERSION;

}  // namespace kvr::version
