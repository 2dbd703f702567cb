// Resident memory and CPU time from /proc/<pid>/stat: one small read per
// process, no lock.
#include <memory>
#include <string>

#include <dirent.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/text.h"
#include "metrics/metrics.h"

namespace kvr::metrics {

namespace {

// Fields after the command name, counted from the state (field 3 of the stat line).
constexpr std::size_t kSession = 6 - 3;
constexpr std::size_t kUtime = 14 - 3;
constexpr std::size_t kCstime = 17 - 3;
constexpr std::size_t kRss = 24 - 3;

Usage usageOf(uint64_t ticks, int64_t pages) {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  static const long page_size = ::sysconf(_SC_PAGESIZE);
  return Usage{pages * page_size, static_cast<double>(ticks) / static_cast<double>(ticks_per_second)};
}

Result<ProcStat> readStat(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  return parseProcStat(*text);
}

}  // namespace

Result<ProcStat> parseProcStat(std::string_view text) {
  auto malformed = [] { return Fail(Error(ErrorKind::InvalidInput, "malformed process stat")); };
  // The command name may hold blanks and parentheses; it ends at the last ")".
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return malformed();
  const auto fields = SplitFields(text.substr(close + 1));
  if (fields.size() <= kRss) return malformed();
  auto number = [&](std::size_t i) { return ParseInt(fields[i]); };
  auto session = number(kSession);
  auto rss = number(kRss);
  if (!session || !rss) return malformed();
  uint64_t ticks = 0;
  for (std::size_t i = kUtime; i <= kCstime; ++i) {
    auto value = number(i);
    if (!value || *value < 0) return malformed();
    ticks += static_cast<uint64_t>(*value);
  }
  return ProcStat{*session, ticks, *rss};
}

Result<Usage> SessionUsage(pid_t leader) {
  auto first = readStat("/proc/" + std::to_string(leader) + "/stat");
  if (!first) return Fail(first.error());
  uint64_t ticks = first->cpu_ticks;
  int64_t pages = first->rss_pages;

  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc"));
  if (!dir) return usageOf(ticks, pages);
  while (const dirent* entry = ::readdir(dir.get())) {
    auto pid = ParseInt(entry->d_name);
    if (!pid || *pid <= 0 || *pid == leader) continue;
    // Processes come and go while the folder is read; one that is gone counts nothing.
    auto stat = readStat(std::string("/proc/") + entry->d_name + "/stat");
    if (!stat || stat->session != leader) continue;
    ticks += stat->cpu_ticks;
    pages += stat->rss_pages;
  }
  return usageOf(ticks, pages);
}

Result<Usage> SelfUsage() {
  auto stat = readStat("/proc/self/stat");
  if (!stat) return Fail(stat.error());
  return usageOf(stat->cpu_ticks, stat->rss_pages);
}

}  // namespace kvr::metrics
