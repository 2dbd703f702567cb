// The provisioners of the other container identities, as the dispatch calls
// them; tests replace them to record what the dispatch hands over.
#include "provision/provision.h"
#include "steam/steam.h"

#include <string>

#include "core/text.h"

namespace kvr::provision {

namespace {

Result<void> installSteamGame(const state::Config& config) {
  if (auto found = steam::EnsureSteamCMD(); !found) return Fail(Wrap("steamcmd install failed", found.error()));
  const std::string game = ToLower(config.game);
  if (game == "rust") return steam::InstallRust(config);
  if (game == "valheim") return steam::InstallValheim(config);
  if (game == "terraria") return steam::InstallTerraria(config);
  return steam::InstallProjectZomboid(config);
}

}  // namespace

Provisioner steam_install_fn = installSteamGame;

Provisioner devcontainer_provision_fn = [](const state::Config&) -> Result<void> {
  return Fail("dev container provisioning is not available in this build");
};

Provisioner addons_provision_fn = [](const state::Config&) -> Result<void> {
  return Fail("addons are not available in this build");
};

}  // namespace kvr::provision
