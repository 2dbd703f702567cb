// What the dispatch hands to modules that are not part of this build yet.
// Each stand-in fails with the text the control plane shows for the missing
// piece; the modules replace them when they arrive.
#include "provision/provision.h"

namespace kvr::provision {

Provisioner steam_install_fn = [](const state::Config&) -> Result<void> {
  return Fail(Wrap("steamcmd install failed", Error("steam games are not available in this build")));
};

Provisioner devcontainer_provision_fn = [](const state::Config&) -> Result<void> {
  return Fail("dev container provisioning is not available in this build");
};

Provisioner addons_provision_fn = [](const state::Config&) -> Result<void> {
  return Fail("addons are not available in this build");
};

}  // namespace kvr::provision
