// The addons of a container's configuration, installed in the order listed.
// Thread-safety: one provisioning run at a time (the operation slot).
#pragma once

#include <functional>

#include "core/error.h"
#include "state/config.h"

namespace kvr::addons {

// Installs every entry of `addons`: "codeserver" (exactly) installs
// code-server, each time it is listed; any other entry fails with
// "unsupported addon: %s". Stops at the first error.
Result<void> Provision(const state::Config& config);

// The code-server installer Provision calls (codeserver::Install); tests
// replace it while no provisioning runs.
extern std::function<Result<void>(const state::Config&)> codeserver_install;

}  // namespace kvr::addons
