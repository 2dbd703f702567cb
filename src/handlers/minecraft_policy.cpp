/*
 * Decides by string comparison alone whether mods are locked and whether a path lies in the mods
 * folder.
 */
#include "handlers/minecraft_policy.h"

#include "core/text.h"

namespace kvr::handlers {

bool isVanillaModLocked(const std::optional<state::Config>& config) {
  if (!config) return false;
  if (!EqualFold(config->container_type, "game") || !EqualFold(config->game, "minecraft")) return false;
  return EqualFold(config->internal_profile, "vanilla-fabric") || EqualFold(config->variant, "vanilla");
}

bool isModsPath(std::string_view rel) {
  rel = Trim(rel);
  // The slash keeps siblings out: "mods/a.jar" matches, "mods-old/a.jar" does not.
  return rel == "mods" || rel.starts_with("mods/");
}

}  // namespace kvr::handlers
