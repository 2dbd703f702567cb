// The code-server addon of a dev container: install, start, stop and checks.
// The embedded scripts addons/codeserver/install.sh and start.sh do the file
// and process work; the pid file is the only link between the agent and the
// process, which the agent does not supervise.
// Thread-safety: no locks; Running may rewrite the pid file from any thread.
// Start, Stop and Restart may overlap (the endpoints take no slot); each
// blocks for its script or its wait.
#pragma once

#include <string_view>

#include "core/error.h"
#include "state/config.h"

namespace kvr::codeserver {

inline constexpr std::string_view kInstallMarker = "/opt/kvr/.kvr/addons/code-server.installed";
inline constexpr std::string_view kPidFile = "/opt/kvr/.kvr/addons/code-server.pid";
// The editor's password (mode 0600), made by install.sh and handed to
// code-server in its environment at each launch.
inline constexpr std::string_view kPasswordFile = "/opt/kvr/.kvr/addons/code-server.password";
inline constexpr std::string_view kProgram = "/opt/kvr/services/code-server/bin/code-server";

// The install marker exists.
bool Installed();

// True when the pid file names a live process whose command line holds
// "code-server" and "0.0.0.0:6000"; a stale pid file is deleted. Otherwise
// the first such process in /proc (by path order) is recorded in the pid file.
bool Running();

// Stops a running code-server first ("codeserver stop failed before
// install: %w"), then runs install.sh ("codeserver install failed: %w").
// Does not start it again.
Result<void> Install(const state::Config& config);

// Runs start.sh unless code-server already runs; fails with "code-server
// addon not installed", the script's error, or "code-server did not stay
// running".
Result<void> Start(const state::Config& config);

// Sends SIGTERM to the recorded process, waits up to about 5 s for it to
// go, then SIGKILL. No pid file: nothing to do. Fails with "read code-server
// pid: %w", "invalid code-server pid", "stop code-server: %w" or
// "kill code-server: %w".
Result<void> Stop();

// Stop, then Start.
Result<void> Restart(const state::Config& config);

// The marker, the program and "code-server" on the search path: "code-server
// addon marker missing", "code-server binary missing at %s", "code-server
// binary not found in PATH".
Result<void> Verify();

}  // namespace kvr::codeserver
