// Pieces of the script runner, exposed for its tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kvr::executil {

// The key of `path` in the set: one leading "scripts/" removed, cleaned
// lexically, one leading "/" removed.
std::string normalizeEmbeddedPath(std::string_view path);

// The script's bytes; for "devcontainer/..." the library, a newline, then the
// file. A missing file fails with "embedded script missing: %s: %w".
Result<std::string> loadEmbeddedPayload(const std::string& normalized);

// The last `max` lines of `text` once CR LF became LF, each line trimmed and
// empty ones dropped.
std::vector<std::string> tailLogLines(std::string_view text, size_t max);

// Test seam: the embedded set's lookup (scripts::Find).
extern std::function<std::optional<std::string_view>(std::string_view path)> find_embedded;

}  // namespace kvr::executil
