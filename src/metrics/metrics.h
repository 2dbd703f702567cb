// Memory use of the running game server, read from /proc/<pid>/status, with
// the agent's crash count. Thread-safe: reads only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"

namespace kvr::metrics {

struct ProcessSection {
  int64_t pid = 0;
  std::string status;  // "running" or "stopped"; uptime is always reported as null
  int64_t restart_count = 0;
};

struct MemorySection {
  int64_t rss_bytes = 0;
  int64_t vms_bytes = 0;
};

struct ProcessMetricsResponse {
  ProcessSection process;
  MemorySection memory;
};

struct Collected {
  ProcessMetricsResponse response;
  bool stopped = false;
};

// The stopped record when no server runs; otherwise its memory. Fails when the
// status file cannot be read (a server that has just exited).
Result<Collected> ProcessMetrics();

// VmRSS and VmSize of a status file, in bytes. Fails with "missing
// VmRSS/VmSize in <path>" when both are 0.
Result<MemorySection> readMemoryFromStatus(const std::string& status_path);

// The second white-space field of a "Key:   123 kB" line; 0 when missing or unparsable.
int64_t parseKBLine(std::string_view line);

// Test seam: the source of the server's process id.
extern std::function<std::optional<pid_t>()> serverPID;

}  // namespace kvr::metrics
