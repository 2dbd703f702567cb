// The provisioners of the other container identities, as the dispatch calls
// them; tests replace them to record what the dispatch hands over.
#include "provision/provision.h"

#include "addons/addons.h"
#include "devcontainer/devcontainer.h"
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

Provisioner devcontainer_provision_fn = devcontainer::Provision;

Provisioner addons_provision_fn = addons::Provision;

}  // namespace kvr::provision
