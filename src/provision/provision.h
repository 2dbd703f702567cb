// Provisioning of a container from its configuration record: normalisation,
// dispatch by container identity, the Java runtime and the server's start
// files. Installer progress ("[java] ...") goes to standard output, the
// dispatch's own lines to the logger.
// Thread-safety: one provisioning run at a time (the operation slot).
#pragma once

#include <functional>
#include <string_view>

#include "core/error.h"
#include "state/config.h"

namespace kvr::provision {

// The runtime area and the link every Java start goes through.
inline constexpr std::string_view kRuntimeRoot = "/opt/kvr/runtime";
inline constexpr std::string_view kJavaLink = "/opt/kvr/runtime/java";

// Installs what the configuration's identity needs, on its own copy of the
// configuration (normalisation and an added addon never reach the caller or
// the stored file). Stops at the first failing step; nothing is rolled back.
// Fails with "java install failed: %w", "forge install failed: %w",
// "unsupported runtime: %s", "unsupported minecraft variant: %s",
// "unsupported container identity (containerType=%q game=%q)" and others.
Result<void> ProvisionAll(const state::Config& config);

// Whether the install ProvisionAll makes for a game configuration is whole:
// the Java link resolves (Minecraft), and every file the variant's pipeline
// writes is in the server directory (server.jar, eula.txt,
// server.properties, start.sh and a vanilla server's proxy mods; for Forge
// and NeoForge run.sh, user_jvm_args.txt, the libraries folder, eula.txt and
// start.sh). A pipeline that stopped half-way therefore runs again. Fails
// with "install incomplete: <path> missing" for the first one absent. Steam
// games and dev containers have no such check: callers decide for them.
Result<void> CheckInstalled(const state::Config& config);

// Downloads the tar.gz runtime at `java_path` (an artifact path or URL),
// extracts it in /opt/kvr/runtime/tmp-extract (entries leaving that folder
// fail the install; links and devices are skipped), moves its one top folder
// to /opt/kvr/runtime/<name> and points kJavaLink at its bin/java. Blocks for
// the download. Fails with "java_path missing in config",
// "download java from %s: %w", "download java: status %s",
// "extract java: %w", "java extract: unexpected folder layout in %s", ...
Result<void> InstallJava(const state::Config& config);

// eula.txt ("eula=true") in the server directory.
Result<void> WriteEula(const state::Config& config);
// The seven-line server.properties of jar-started servers (motd, ports,
// fixed settings), replacing the file; Forge and NeoForge are left alone.
Result<void> WriteServerProperties(const state::Config& config);
// start.sh: `exec java ... -jar server.jar nogui` through kJavaLink, for
// Forge and NeoForge the run.sh launcher with the heap in JAVA_TOOL_OPTIONS,
// and for a Steam game its dedicated server program in the game directory.
Result<void> WriteStartScript(const state::Config& config);

// The provisioners of the other identities, replaceable by tests (only while
// no provisioning runs).
using Provisioner = std::function<Result<void>(const state::Config&)>;
// SteamCMD, then the game's own installer.
extern Provisioner steam_install_fn;
// The dev container's runtime and user.
extern Provisioner devcontainer_provision_fn;
// Every entry of the configuration's `addons`.
extern Provisioner addons_provision_fn;

}  // namespace kvr::provision
