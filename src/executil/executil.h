// Runs scripts of the embedded set (src/scripts) with bash, reading the
// script from its standard input, so nothing is written to disk. Output is
// mirrored to the agent's own standard output and error as it arrives.
// Thread-safety: safe from any thread; blocks until the script ends and
// holds no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kvr::executil {

// Runs the embedded script at `path` ("scripts/" prefix and a leading "/"
// allowed) with the agent's environment followed by `extra_env` ("K=V"
// entries, each replacing an inherited variable of its name). A
// "devcontainer/" script runs with the runtime library's text in front.
// Fails with "embedded script missing: <path>: ..." before anything runs, or
// with the run's error ("exit status 2"), after logging the script's last 10
// non-empty output lines.
// `prefix` runs bash under another command that execs it (OwnScopeCommand).
Result<void> RunEmbeddedScript(std::string_view path, const std::vector<std::string>& extra_env = {},
                               const std::vector<std::string>& prefix = {});

}  // namespace kvr::executil
