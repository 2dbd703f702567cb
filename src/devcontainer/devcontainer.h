// Development containers: the login user "dev" (home /home/dev, login shell
// /bin/bash) and its workspace /home/dev/workspace.
// Thread-safety: takes no locks; called from the provisioning flow and from
// the dev shell start, which never run it at the same time for one container.
#pragma once

#include "core/error.h"

namespace kvr::devcontainer {

// Makes sure the user "dev" exists (useradd -m, which also lays down the
// skeleton profile files), creates the workspace, and gives every entry
// under /home/dev, the home itself included, to dev's user and group.
// Symbolic links are re-owned themselves and never followed. Fails with
// "create dev user: %w", "create workspace: %w", "lookup dev user: %w" or
// "chown dev home: %w".
Result<void> EnsureDevUserEnvironment();

}  // namespace kvr::devcontainer
