// Minecraft server installs into the server directory of a configuration:
// the server jar (Paper, Purpur, Quilt, Fabric), Forge and NeoForge through
// their installers, the Fabric proxy mods of vanilla servers, and the check
// and one-time repair of an install. Progress lines of the installers go to
// standard output. Thread-safety: one provisioning run at a time (the
// operation slot); the proxy version map is cached once per process.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "state/config.h"

namespace kvr::provision::minecraft {

// The configuration's server jar from its artifact path (downloaded to a
// temporary name, then renamed to server.jar), then the install check.
Result<void> InstallMinecraftJar(const state::Config& config);
// The Fabric server jar, the same way.
Result<void> InstallFabric(const state::Config& config);

// The Forge or NeoForge installer, run with --installServer, then the Java
// calls of the generated scripts pointed at /opt/kvr/runtime/java.
Result<void> InstallMinecraftForge(const state::Config& config);
Result<void> InstallMinecraftNeoForge(const state::Config& config);
// The properties Forge and NeoForge servers need after their first run.
Result<void> EnforceForgeServerProperties(const state::Config& config);

// FabricProxy-Lite, the Fabric API and the proxy configuration for a vanilla
// server run on Fabric; files whose content is unchanged are not rewritten.
Result<void> InjectFabricProxyLite(const state::Config& config);

// The files InjectFabricProxyLite installs for this configuration, relative
// to the server directory; empty when it installs nothing.
std::vector<std::string> FabricProxyFiles(const state::Config& config);

// Checks the install; after a failed check, corrects it once and checks again.
Result<void> VerifyMinecraftInstallWithRepair(const state::Config& config);

}  // namespace kvr::provision::minecraft
