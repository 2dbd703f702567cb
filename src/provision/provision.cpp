/*
 * Turns a configuration into an install and can tell afterwards whether a Minecraft install is
 * whole. ProvisionAll normalises its copy, dispatches on container type and game, and ends with
 * the addons; each step runs only if the one before it succeeded. CheckInstalled repeats the
 * normalisation without its log lines and compares the server directory with the list from
 * pipelineFiles. That list mirrors what the Minecraft steps write, so a change to those steps has
 * to be made there too.
 */
#include "provision/provision.h"

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/fs.h"

#include "core/log.h"
#include "core/text.h"
#include "provcommon/provcommon.h"
#include "provision/minecraft/minecraft.h"

namespace kvr::provision {
namespace {

// Vanilla servers run on the Fabric server jar (with the proxy mods); Fabric
// servers always take the jar from the artifact server's Fabric folder,
// whatever artifact path the control plane sent. Returns the variant changed
// ("vanilla" or "fabric"), or empty when nothing was.
std::string applyMinecraftNormalization(state::Config& config) {
  if (!EqualFold(config.container_type, "game") || !EqualFold(config.game, "minecraft")) return "";
  std::string variant = ToLower(Trim(config.variant));
  if (variant != "vanilla" && variant != "fabric") return "";
  // The variant itself stays as it was: a vanilla server keeps variant vanilla beside runtime
  // fabric, and installMinecraftVariant needs both to choose the proxy mods.
  config.runtime = "fabric";
  // Version 1.21.1 gives minecraft/fabric/1.21.1/server.jar, which InstallMinecraftJar later turns
  // into a URL.
  config.artifact_path = fmt::format("minecraft/fabric/{}/server.jar", Trim(config.version));
  if (variant == "vanilla") {
    config.internal_profile = "vanilla-fabric";
  } else {
    // A profile that came with the configuration must not carry over to a plain Fabric server.
    config.internal_profile.clear();
  }
  return variant;
}

// The logging half of the normalisation; CheckInstalled calls applyMinecraftNormalization directly
// and so logs nothing.
void normalizeMinecraftConfig(state::Config& config) {
  const std::string variant = applyMinecraftNormalization(config);
  if (variant.empty()) return;
  if (variant == "vanilla") {
    Logf("[provision] vmid={} action=normalize original_variant=vanilla runtime=fabric profile=vanilla-fabric",
         config.vmid);
    Logf("[provision] vmid={} variant=vanilla normalized_runtime=fabric", config.vmid);
  } else {
    Logf("[provision] vmid={} action=normalize variant=fabric runtime=fabric profile=none", config.vmid);
  }
  Logf("[provision] vmid={} artifact_override=true source=fabric path={}", config.vmid, config.artifact_path);
}

Result<void> installMinecraftVariant(const state::Config& config) {
  const std::string variant = ToLower(config.variant);
  if (variant == "forge") {
    if (auto r = minecraft::InstallMinecraftForge(config); !r) return Fail(Wrap("forge install failed", r.error()));
    return {};
  }
  if (variant == "neoforge") {
    if (auto r = minecraft::InstallMinecraftNeoForge(config); !r) {
      return Fail(Wrap("neoforge install failed", r.error()));
    }
    return {};
  }
  if (variant == "paper" || variant == "purpur" || variant == "quilt") {
    if (auto r = minecraft::InstallMinecraftJar(config); !r) {
      return Fail(Wrap("minecraft jar install failed", r.error()));
    }
    return {};
  }
  // Returned without another prefix, since InstallFabric already words its errors as "fabric
  // install failed".
  if (variant == "fabric") return minecraft::InstallFabric(config);
  if (variant == "vanilla") {
    // Normalisation sets this runtime only for container type game, while ProvisionAll comes here
    // for other types than dev too. A vanilla configuration it passed over is stopped here unless
    // its runtime is already fabric.
    if (ToLower(config.runtime) != "fabric") return Fail(Errorf("unsupported runtime: {}", config.runtime));
    if (auto r = minecraft::InstallFabric(config); !r) return r;
    // Runs only after the server jar has been downloaded and has passed the install check.
    if (auto r = minecraft::InjectFabricProxyLite(config); !r) {
      return Fail(Wrap("fabricproxy-lite injection failed", r.error()));
    }
    return {};
  }
  return Fail(Errorf("unsupported minecraft variant: {}", variant));
}

// Java comes first because the install check begins with kJavaLink, and its correction cannot
// restore that link. start.sh is written last.
Result<void> provisionMinecraft(const state::Config& config) {
  if (auto r = InstallJava(config); !r) return Fail(Wrap("java install failed", r.error()));
  if (auto r = installMinecraftVariant(config); !r) return r;
  if (auto r = WriteEula(config); !r) return r;
  if (auto r = WriteServerProperties(config); !r) return r;
  return WriteStartScript(config);
}

// Compares exactly, so the caller passes the name in lower case.
bool isSteamGame(std::string_view game) {
  return game == "rust" || game == "valheim" || game == "terraria" || game == "projectzomboid";
}

// Dev containers with the browser editor switched on get the codeserver addon
// even when the control plane did not list it.
void addCodeServerAddon(state::Config& config) {
  if (!EqualFold(config.container_type, "dev")) return;
  // Compared without regard to case, so a listed CodeServer does not get a second entry.
  const bool listed =
      std::ranges::any_of(config.addons, [](const std::string& addon) { return EqualFold(addon, "codeserver"); });
  if (config.enable_code_server && !listed) config.addons.emplace_back("codeserver");
}

// One path relative to the server directory; folder asks for a directory there instead of a
// regular file.
struct Expected {
  std::string path;
  bool folder = false;
};

// What the Minecraft pipeline leaves in the server directory, in the order it
// writes it; the variant is taken as the dispatch takes it.
std::vector<Expected> pipelineFiles(const state::Config& normalized) {
  const std::string variant = ToLower(normalized.variant);
  std::vector<Expected> files;
  if (variant == "forge" || variant == "neoforge") {
    // No server.properties in this list: WriteServerProperties leaves Forge and NeoForge alone.
    files = {{"run.sh"}, {"user_jvm_args.txt"}, {"libraries", true}, {"eula.txt"}, {"start.sh"}};
    return files;
  }
  files.push_back({"server.jar"});
  // Adds nothing when no proxy mods are installed, which leaves server.jar, eula.txt,
  // server.properties and start.sh.
  for (std::string& mod : minecraft::FabricProxyFiles(normalized)) files.push_back({std::move(mod)});
  for (const char* name : {"eula.txt", "server.properties", "start.sh"}) files.push_back({name});
  return files;
}

}  // namespace

Result<void> CheckInstalled(const state::Config& config) {
  state::Config copy = config;
  // Without this the list would be built from another runtime and profile than the install used.
  applyMinecraftNormalization(copy);
  auto missing = [](const std::string& path) { return Fail(Errorf("install incomplete: {} missing", path)); };
  if (ToLower(copy.game) == "minecraft") {
    // Followed to its end: a dangling link is no runtime.
    struct stat st{};
    // data() works as a C string because kJavaLink views a whole literal, which ends in a null
    // byte.
    if (::stat(kJavaLink.data(), &st) != 0 || S_ISDIR(st.st_mode)) return missing(std::string(kJavaLink));
  }
  const std::string dir = provcommon::ServerDir(copy);
  for (const Expected& file : pipelineFiles(copy)) {
    const std::string path = JoinPath(dir, file.path);
    // Not followed: a link in the server's folder is nothing the pipeline wrote.
    struct stat st{};
    // A link named libraries counts as missing even when it leads to a folder.
    const bool present = ::lstat(path.c_str(), &st) == 0 && (file.folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
    if (!present) return missing(path);
  }
  return {};
}

Result<void> ProvisionAll(const state::Config& config) {
  state::Config copy = config;
  normalizeMinecraftConfig(copy);

  if (copy.container_type == "dev") {
    if (auto r = devcontainer_provision_fn(copy); !r) return r;
  } else {
    // From here the game alone decides; the container type only appears in the error.
    const std::string game = ToLower(copy.game);
    if (game == "minecraft") {
      if (auto r = provisionMinecraft(copy); !r) return r;
    } else if (isSteamGame(game)) {
      if (auto r = steam_install_fn(copy); !r) return r;
      if (auto r = WriteStartScript(copy); !r) return r;
    } else {
      return Fail(Errorf("unsupported container identity (containerType={} game={})", Quote(copy.container_type),
                         Quote(copy.game)));
    }
  }

  // Comes after the dispatch, so the dev provisioner sees the addon list without this addition.
  addCodeServerAddon(copy);
  if (!copy.addons.empty()) return addons_provision_fn(copy);
  return {};
}

}  // namespace kvr::provision
