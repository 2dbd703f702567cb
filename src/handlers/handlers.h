// The service endpoints: files, mods, backups and process metrics. Every
// reply is JSON (errors as {"error": ...}). Thread-safe: handlers keep no state
// of their own.
#pragma once

#include "httpd/httpd.h"

namespace kvr::handlers {

// GET /metrics/process: 200 with the server's memory, 404 with the stopped
// process section when no server runs, 500 when reading failed.
httpd::Response HandleProcessMetrics(const httpd::Request& request);

}  // namespace kvr::handlers
