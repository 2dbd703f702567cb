// The control API: the route table of the agent and its control handlers.
// Thread-safety: the table is built once by the entry and only read after.
#pragma once

#include <memory>

#include "httpd/httpd.h"

namespace kvr::agenthttp {

// Registers every route in its fixed order, then logs "[agent] routes registered".
std::shared_ptr<const httpd::Router> NewMux();

}  // namespace kvr::agenthttp
