// The code-server addon of a dev container: what the agent reads about it.
// The pid file is the only link between the agent and the process.
// Thread-safety: no locks; Running may rewrite the pid file from any thread.
#pragma once

#include <string_view>

namespace kvr::codeserver {

inline constexpr std::string_view kInstallMarker = "/opt/kvr/.kvr/addons/code-server.installed";
inline constexpr std::string_view kPidFile = "/opt/kvr/.kvr/addons/code-server.pid";

// The install marker exists.
bool Installed();

// True when the pid file names a live process whose command line holds
// "code-server" and "0.0.0.0:6000"; a stale pid file is deleted. Otherwise
// the first such process in /proc (by path order) is recorded in the pid file.
bool Running();

}  // namespace kvr::codeserver
