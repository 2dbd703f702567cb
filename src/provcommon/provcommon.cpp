/*
 * Derives paths, the runtime name and download URLs from the configuration and the environment,
 * keeping no state, so equal inputs give equal results.
 */
#include "provcommon/provcommon.h"

#include <cstdlib>

#include "core/fs.h"
#include "core/text.h"

namespace kvr::provcommon {
namespace {

// Only a truly empty value gets the fallback; a blank one is kept.
std::string lowerOr(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : ToLower(value);
}

}  // namespace

// Game "Minecraft", no variant and world "Main" give "/opt/kvr/minecraft/vanilla/main".
std::string ServerDir(const state::Config& config) {
  return CleanPath("/opt/kvr/" + lowerOr(config.game, "unknown") + "/" + lowerOr(config.variant, "vanilla") + "/" +
                   lowerOr(config.world, "world"));
}

std::string MinecraftRuntime(const state::Config& config) {
  std::string runtime = ToLower(Trim(config.runtime));
  if (!runtime.empty()) return runtime;
  return ToLower(Trim(config.variant));
}

// Slashes are stripped on both sides of the join so that exactly one remains there.
std::string BuildArtifactURL(std::string_view path_or_url) {
  if (path_or_url.starts_with("http://") || path_or_url.starts_with("https://")) return std::string(path_or_url);
  const char* env = std::getenv("KVR_ARTIFACT_BASE_URL");
  std::string_view base = env != nullptr && *env != '\0' ? std::string_view(env) : kDefaultArtifactBaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path_or_url.starts_with('/')) path_or_url.remove_prefix(1);
  return std::string(base) + "/" + std::string(path_or_url);
}

}  // namespace kvr::provcommon
