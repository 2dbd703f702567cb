// The agent as a service of the host's service manager: the address it
// listens on, chosen from its environment, and the readiness notification.
// Thread-safety: both read the environment only; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kvr {

// KVR_AGENT_LISTEN when non-empty, taken verbatim as host:port; otherwise
// ":" + KVR_AGENT_PORT when that is non-empty; otherwise ":18888".
std::string ListenAddress();

// Sends `state` ("READY=1") as one datagram to the unix socket named by
// NOTIFY_SOCKET (a path, or "@name" for the abstract namespace). Unset or
// empty: nothing is sent and the result is false. Never blocks.
Result<bool> NotifyServiceManager(std::string_view state);

}  // namespace kvr
