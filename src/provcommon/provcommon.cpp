#include "provcommon/provcommon.h"

#include "core/fs.h"
#include "core/text.h"

namespace kvr::provcommon {
namespace {

std::string lowerOr(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : ToLower(value);
}

}  // namespace

std::string ServerDir(const state::Config& config) {
  return CleanPath("/opt/kvr/" + lowerOr(config.game, "unknown") + "/" + lowerOr(config.variant, "vanilla") + "/" +
                   lowerOr(config.world, "world"));
}

std::string MinecraftRuntime(const state::Config& config) {
  std::string runtime = ToLower(Trim(config.runtime));
  if (!runtime.empty()) return runtime;
  return ToLower(Trim(config.variant));
}

}  // namespace kvr::provcommon
