// The console command of a /console/command request: an encoded form (body
// and query) or a JSON body. Pure functions; internal to agenthttp, and
// reached by the fuzz target of this parser.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "httpd/httpd.h"

namespace kvr::agenthttp {

// The "command" (else "cmd") of a form body with its query, or of the JSON
// object in the first 4096 bytes of a JSON body; "" when neither names one.
// Errors: "bad form", "bad json".
Result<std::string> commandFromBody(const httpd::Request& request);

// At most 512 bytes and no control character (the line goes to the server's
// console as one line).
Result<void> validateConsoleCommand(std::string_view command);

}  // namespace kvr::agenthttp
