// Pieces of the code-server addon, exposed for its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "state/config.h"

namespace kvr::codeserver {

// The extra environment of both scripts: port, workspace and, when not 0,
// the vmid.
std::vector<std::string> launchEnv(const state::Config& config);

// True for the error of signalling a process that has already finished.
bool errorsIsProcessDone(const Error& err);

// The pid of the first /proc entry whose command line is code-server's.
Result<int64_t> findRunningPID();
// The command line of `pid` holds "code-server" and "0.0.0.0:6000".
bool pidMatchesCodeServer(int64_t pid);

}  // namespace kvr::codeserver
