/*
 * Picks the server folder: a non-blank KVR_SERVER_ROOT wins over the folder built from the
 * configuration, and a fixed vanilla path serves when there is no configuration.
 */
#include <cstdlib>

#include "core/fs.h"
#include "core/text.h"
#include "mods/mods.h"
#include "provcommon/provcommon.h"

namespace kvr::mods {

std::string ResolveServerRoot(const std::optional<state::Config>& config) {
  const char* env = std::getenv("KVR_SERVER_ROOT");
  std::string_view root = env != nullptr ? Trim(env) : std::string_view{};
  if (!root.empty()) return CleanPath(root);
  if (!config) return "/opt/kvr/minecraft/vanilla/world";
  return CleanPath(provcommon::ServerDir(*config));
}

}  // namespace kvr::mods
