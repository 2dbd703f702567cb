// Development containers: the login user "dev" (home /home/dev, login shell
// /bin/bash) and its workspace /home/dev/workspace.
// Thread-safety: takes no locks; called from the provisioning flow and from
// the dev shell start, which never run it at the same time for one container.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kvr::devcontainer {

// Makes sure the user "dev" exists (useradd -m, which also lays down the
// skeleton profile files), creates the workspace, and gives every entry
// under /home/dev, the home itself included, to dev's user and group.
// Symbolic links are re-owned themselves and never followed. Fails with
// "create dev user: %w", "create workspace: %w", "lookup dev user: %w" or
// "chown dev home: %w".
Result<void> EnsureDevUserEnvironment();

// ---- language runtimes ----

// The ready marker, written when provisioning finished.
inline constexpr std::string_view kReadyMarkerPath = "/opt/kvr/.kvr/devcontainer_ready.json";

struct ReadyInfo {
  std::string ready_at;  // RFC 3339, UTC, to the second
  std::string runtime;   // lower case
};

// "/opt/kvr/runtimes/" + the runtime trimmed and lower-cased + "/" + the
// version trimmed.
std::string RuntimeInstallDir(std::string_view runtime, std::string_view version);
// RuntimeInstallDir is a directory.
bool RuntimeInstalled(std::string_view runtime, std::string_view version);
// The ready marker exists.
bool IsProvisioned();
// Reads and decodes the ready marker; the read or decode error otherwise.
Result<ReadyInfo> ReadReadyMarker();

// Checks of an installed runtime: its program exists and runs (output
// discarded), and node and python also have their package manager. Fail with
// "<program> binary missing at <path>", "<program> runtime not executable: %w",
// "npm missing at <path>" or "pip3 missing at <path>". Each runs the program
// once and blocks until it exits.
namespace dotnet {
Result<void> Verify();
}
namespace go {
Result<void> Verify();
}
namespace java {
Result<void> Verify();
}
namespace node {
Result<void> Verify();
}
namespace python {
Result<void> Verify();
}

}  // namespace kvr::devcontainer
