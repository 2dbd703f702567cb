// NeoForge installs the Forge way (forge.cpp), with its own installer name,
// progress prefix and messages.
#include "provision/minecraft/internal.h"
#include "provision/minecraft/minecraft.h"

namespace kvr::provision::minecraft {

Result<void> InstallMinecraftNeoForge(const state::Config& config) {
  return installForgeFlavor(config, {.name = "neoforge", .tag = "[neoforge]", .installer = "neoforge-installer.jar"});
}

}  // namespace kvr::provision::minecraft
