#include "core/thread.h"

#include <sched.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"

namespace kvr {

std::function<bool(std::string_view what)> refuse_thread_start;

namespace detail {

Error threadStartError(std::string_view what, int errnum) {
  return Error(fmt::format("start {}: {}", what, ErrnoText(errnum)));
}

bool threadStartRefused(std::string_view what) { return refuse_thread_start && refuse_thread_start(what); }

namespace {

// Whole CPUs of `quota` microseconds per `period`, rounded up; nullopt for
// no limit or numbers that make none.
std::optional<int> quotaCPUs(std::string_view quota, std::string_view period) {
  auto q = ParseInt(Trim(quota));
  auto p = ParseInt(Trim(period));
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<int>(std::min<int64_t>((*q + *p - 1) / *p, 1 << 20));
}

// The limit set in the folder `dir` of a cgroup hierarchy, if any.
std::optional<int> folderQuota(const std::string& dir, bool unified) {
  if (unified) {
    auto text = ReadFile(dir + "/cpu.max");
    if (!text) return std::nullopt;
    const std::string_view line = Trim(*text);
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;  // "max" alone, or nothing we know
    return quotaCPUs(line.substr(0, blank), line.substr(blank + 1));
  }
  auto quota = ReadFile(dir + "/cpu.cfs_quota_us");
  auto period = ReadFile(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return quotaCPUs(*quota, *period);
}

}  // namespace

std::optional<int> cgroupCPUQuota(const std::string& cgroup_root, std::string_view self_cgroup) {
  std::optional<int> lowest;
  while (!self_cgroup.empty()) {
    const auto end = self_cgroup.find('\n');
    const std::string_view line = self_cgroup.substr(0, end);
    self_cgroup.remove_prefix(end == std::string_view::npos ? self_cgroup.size() : end + 1);
    // "<hierarchy>:<controllers>:<path>"; v2's has no controllers.
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    const bool unified = controllers.empty();
    if (!unified) {
      bool cpu = false;
      for (std::string_view rest = controllers; !rest.empty();) {
        const auto comma = rest.find(',');
        cpu = cpu || rest.substr(0, comma) == "cpu";
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      }
      if (!cpu) continue;
    }
    if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) continue;
    const std::string mount = unified ? cgroup_root : cgroup_root + "/" + std::string(controllers);
    // From the process's folder to the top: a parent's limit binds too, and
    // a folder outside the mounted part of the tree is simply not there.
    for (;;) {
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      const std::string dir = path == "/" ? mount : mount + path;
      if (auto cpus = folderQuota(dir, unified)) lowest = lowest ? std::min(*lowest, *cpus) : *cpus;
      if (path == "/") break;
      path.erase(std::max<std::size_t>(path.rfind('/'), 1));
    }
  }
  return lowest;
}

}  // namespace detail

int UsableCPUCount() {
  cpu_set_t cpus;
  int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  if (count <= 0) count = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (auto self = ReadFile("/proc/self/cgroup")) {
    if (auto quota = detail::cgroupCPUQuota("/sys/fs/cgroup", *self)) count = std::min(count, *quota);
  }
  return std::max(1, count);
}

}  // namespace kvr
