/*
 * Picks the runtime name in lower case, using the variant when runtime is blank.
 */
#include "core/text.h"
#include "provision/provision.h"

namespace kvr::provision {

std::string MinecraftRuntime(const state::Config& config) {
  std::string runtime = ToLower(Trim(config.runtime));
  if (!runtime.empty()) return runtime;
  return ToLower(Trim(config.variant));
}

}  // namespace kvr::provision
