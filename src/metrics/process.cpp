/*
 * Reports the server's memory by asking a replaceable hook for its pid, then scanning that
 * process's status file line by line. With no pid it returns a stopped record with zero sizes and
 * leaves /proc alone; both records carry the crash count.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "state/state.h"
#include "system/system.h"

namespace kvr::metrics {

std::function<std::optional<pid_t>()> serverPID = system::GetServerPID;
std::function<std::optional<ServerProcess>()> serverProcess = []() -> std::optional<ServerProcess> {
  auto info = system::GetServerInfo();
  if (!info) return std::nullopt;
  return ServerProcess{info->pid, info->started_at};
};

int64_t parseKBLine(std::string_view line) {
  auto fields = SplitFields(line);
  if (fields.size() < 2) return 0;
  auto value = ParseInt(fields[1]);
  return value ? *value : 0;
}

Result<MemorySection> readMemoryFromStatus(const std::string& status_path) {
  auto text = ReadFile(status_path);
  if (!text) return Fail(text.error());
  int64_t rss_kb = 0;
  int64_t vms_kb = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline is still parsed below; the emptied rest then ends the loop.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.starts_with("VmRSS:")) rss_kb = parseKBLine(line);
    if (line.starts_with("VmSize:")) vms_kb = parseKBLine(line);
  }
  // One zero alone passes: with VmRSS missing and VmSize at 4 kB, the result is 0 and 4096 bytes.
  if (rss_kb == 0 && vms_kb == 0) return Fail(Errorf("missing VmRSS/VmSize in {}", status_path));
  return MemorySection{rss_kb * 1024, vms_kb * 1024};
}

Result<Collected> ProcessMetrics() {
  auto pid = serverPID();
  if (!pid) {
    return Collected{{{0, "stopped", state::GetCrashCount()}, {0, 0}}, /*stopped=*/true};
  }
  auto memory = readMemoryFromStatus(fmt::format("/proc/{}/status", *pid));
  if (!memory) return Fail(memory.error());
  return Collected{{{*pid, "running", state::GetCrashCount()}, *memory}, /*stopped=*/false};
}

}  // namespace kvr::metrics
