// Removal of the agent's own leftovers: temporary files of work that a kill
// cut short, found by name in one directory or below it. The walk never
// follows a link (every step is an O_NOFOLLOW open relative to the directory
// that listed it), is bounded in depth and in the entries it looks at, and
// logs every removal. Thread-safe; blocks on disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/time.h"

namespace kvr {

struct SweepOptions {
  // True for the names of leftovers; only regular files are removed.
  std::function<bool(std::string_view name)> match;
  // A file modified less than this long ago may still be in use.
  std::chrono::seconds min_age{600};
  // Levels of subdirectories walked below the directory (0: it alone).
  int max_depth = 0;
  // Directory entries looked at in all before the walk stops.
  std::size_t max_entries = 200'000;
  // Heads the log lines, e.g. "[files]".
  std::string_view log_tag;
};

struct SweepResult {
  std::size_t removed = 0;
  int64_t bytes = 0;
  bool stopped = false;  // a bound was reached before the walk ended
};

// Sweeps the open directory `dir_fd` (shown as `shown` in the log); `now`
// ages the files. Failures on the way skip the entry they concern.
SweepResult SweepStaleFiles(int dir_fd, const std::string& shown, const SweepOptions& options, SystemTime now);

}  // namespace kvr
