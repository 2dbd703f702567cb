// The control API: the route table of the agent and its control handlers.
// Thread-safety: the table is built once by the entry and only read after.
#pragma once

#include <memory>

#include "core/error.h"
#include "httpd/httpd.h"

namespace kvr::agenthttp {

// Registers every route in its fixed order, then logs "[agent] routes registered".
std::shared_ptr<const httpd::Router> NewMux();

// The access settings from the environment (docs/api.md, "Access control"):
// the token of KVR_AGENT_TOKEN or of the file KVR_AGENT_TOKEN_FILE (a regular
// file of the agent's user, no group or other bits, trailing white space
// trimmed) and the origins of KVR_AGENT_ALLOWED_ORIGINS. Unset: no token, any
// origin. Logs what is on. Fails with the reason, never the token, on both
// token variables set, an empty or unsendable token, a file that is not
// private, or a malformed origin: the agent must not run open by mistake.
// KVR_AGENT_TOKEN is wiped from the environment, so no child inherits it:
// call once, before any thread starts.
Result<httpd::AccessControl> LoadAccessControl();

}  // namespace kvr::agenthttp
