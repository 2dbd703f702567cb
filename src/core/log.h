// The process-wide logger and the lifecycle log.
//
// Every line gets the local "YYYY/MM/DD HH:MM:SS " prefix and a newline. Until
// InitLogFile succeeds lines go to standard error; afterwards to standard
// output and then the agent log file, the same bytes to both. Each call writes
// one whole line; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"

namespace kvr {

void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Opens `path` write-only, create, append, mode 0644 and switches the logger
// to standard output plus that file. On failure returns the open error and
// changes nothing. Called once, by the entry, before any other thread starts.
Result<void> InitLogFile(const std::string& path);

// Opens `path` as the lifecycle log (write-only, create, append, 0644).
// Called once, by the entry, before any other thread starts.
Result<void> OpenLifecycleLog(const std::string& path);

// Writes "[YYYY-MM-DD HH:MM:SS] message" to the logger, and appends it with a
// newline to the lifecycle log in one write when that log is open (write
// errors ignored).
void LogLifecycle(std::string_view message);

// Closes the agent log (if file logging was enabled) and the lifecycle log
// (if open). Called once, as the entry's last step.
void CloseLog();

// Test seam: routes every logged line (with its prefix) to `sink` in place of
// the real outputs; nullptr restores them.
using LogSink = std::function<void(std::string_view line)>;
void SetLogSinkForTest(LogSink sink);

}  // namespace kvr
