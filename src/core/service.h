// The agent as a service of the host's service manager: the address it
// listens on, chosen from its environment, the readiness notification, and
// how a process is started outside the agent's unit.
// Thread-safety: both read the environment only; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kvr {

// KVR_AGENT_LISTEN when non-empty, taken verbatim as host:port; otherwise
// ":" + KVR_AGENT_PORT when that is non-empty; otherwise ":18888".
std::string ListenAddress();

// Sends `state` ("READY=1") as one datagram to the unix socket named by
// NOTIFY_SOCKET (a path, or "@name" for the abstract namespace). Unset or
// empty: nothing is sent and the result is false. Never blocks.
Result<bool> NotifyServiceManager(std::string_view state);

// The slice that holds what must outlive a stop or restart of the agent's
// unit (its servers' holders, code-server): `systemctl stop` of it stops
// them all.
inline constexpr std::string_view kServersSlice = "kvr-holders.slice";

// A stop of a systemd unit signals every process of its control group. Under
// systemd (the agent runs as a unit: INVOCATION_ID is set, and
// /run/systemd/system exists) a command prefix that runs what follows in a
// transient scope of its own in kServersSlice, described as `description`;
// elsewhere empty. The prefix execs what follows in the same process.
std::vector<std::string> OwnScopeCommand(std::string_view description);

}  // namespace kvr
