// Development containers: the login user "dev" (home /home/dev, login shell
// /bin/bash) and its workspace /home/dev/workspace.
// Thread-safety: takes no locks; called from the provisioning flow and from
// the dev shell start, which never run it at the same time for one container.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "state/config.h"

namespace kvr::devcontainer {

// Makes sure the user "dev" exists (useradd -m, which also lays down the
// skeleton profile files), creates the workspace, and gives every entry
// under /home/dev, the home itself included, to dev's user and group.
// The walk goes by directory descriptor, each name opened relative to the
// directory that listed it and never through a link, so a user who swaps a
// directory for a link mid-walk cannot steer it outside the home. Links are
// re-owned themselves; a non-directory with more than one name that dev
// does not own yet (a hard link to someone else's file) is left alone; levels
// below 128 are left as they are (logged). Fails with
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

// ---- catalog, provisioning and installs ----

// The runtimes the artifact server offers ("devcontainer/_catalog.json").
struct CatalogRuntime {
  std::string id;                     // compared without regard to case
  std::vector<std::string> versions;  // compared exactly
};
struct Catalog {
  std::vector<CatalogRuntime> runtimes;
};

// Fetches and decodes the catalog (15 s overall, at most 1 MiB). Fails with
// "fetch dev runtime catalog: %w", "fetch dev runtime catalog: status %d",
// "read dev runtime catalog: %w" or "parse dev runtime catalog: %w".
Result<Catalog> LoadCatalog();

// Loads the catalog (its error first) and checks the configuration's runtime
// and trimmed version against it: "dev runtime missing", "dev runtime
// version missing", "unsupported dev runtime: %s", "unsupported %s version: %s".
Result<void> ValidateRuntimeSelection(const state::Config& config);

// The dev container's whole provisioning: validation, the dev user, the
// runtime's install, then the ready marker. Logs each step's failure; blocks
// for the download and the installer.
Result<void> Provision(const state::Config& config);

// The path of the ready marker.
std::string ReadyMarkerPath();
// Writes {"ready_at": now, "runtime": runtime} (indented, mode 0644) over
// the ready marker, creating /opt/kvr/.kvr.
Result<void> WriteReadyMarker(std::string_view runtime);

// "devcontainer-" + runtime + "-" + the trimmed version with "/" as "_".
std::string InstallMarkerName(std::string_view runtime, std::string_view version);

// Installs the configuration's version of each runtime unless its install
// marker is there (an install directory that exists just gets the marker):
// runs the runtime's embedded installer, then writes the marker. Fails with
// "<runtime> devcontainer install failed: %w" or the marker's write error.
namespace dotnet {
Result<void> Install(const state::Config& config);
}
namespace go {
Result<void> Install(const state::Config& config);
}
namespace java {
Result<void> Install(const state::Config& config);
}
namespace node {
Result<void> Install(const state::Config& config);
}
namespace python {
Result<void> Install(const state::Config& config);
}

}  // namespace kvr::devcontainer
