// Memory use of the running game server, read from /proc/<pid>/status, with
// the agent's crash count; and the resident memory and CPU time of the server
// and the agent from /proc/<pid>/stat. Thread-safe: reads only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"
#include "core/time.h"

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

struct Usage {
  int64_t rss_bytes = 0;
  double cpu_seconds = 0;  // user and system time, with that of reaped children
};

// The fields of a /proc/<pid>/stat text that a usage needs. Fails with
// InvalidInput "malformed process stat" when they are not all there.
struct ProcStat {
  int64_t session = 0;
  uint64_t cpu_ticks = 0;  // utime + stime + cutime + cstime
  int64_t rss_pages = 0;
};
Result<ProcStat> parseProcStat(std::string_view text);

// The usage of every process in the session that `leader` leads (the server
// starts as one: a start script's Java is its child). Fails with the leader's
// read error when the leader is gone.
Result<Usage> SessionUsage(pid_t leader);
// The agent's own usage.
Result<Usage> SelfUsage();

struct ServerProcess {
  pid_t pid = 0;
  SystemTime started_at{};
};

// Test seams: the source of the server's process id, and of the server's
// process id and start time (never waits for the process lock).
extern std::function<std::optional<pid_t>()> serverPID;
extern std::function<std::optional<ServerProcess>()> serverProcess;

}  // namespace kvr::metrics
