/*
 * Chooses the runtime root: a fixed workspace for "dev" containers, otherwise the server root from
 * mods.
 */
#include "core/text.h"
#include "files/files.h"
#include "mods/mods.h"

namespace kvr::files {

std::string RuntimeRoot(const std::optional<state::Config>& config) {
  if (config && EqualFold(config->container_type, "dev")) return "/home/dev/workspace";
  return mods::ResolveServerRoot(config);
}

}  // namespace kvr::files
