// The backup log: its own append-only file, one line per step, opened and
// closed on every call so that a rotated or removed file is simply started
// again. Problems with it never fail an operation.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "backup/internal.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/time.h"

namespace kvr::backup {

namespace {
std::mutex backupLogMu;
}  // namespace

void backupLog(const state::Config* config, std::string_view message) {
  std::string line = "[" + FormatRFC3339(std::chrono::system_clock::now()) + "]";
  if (config != nullptr) {
    line += fmt::format(" vmid={} type={} game={} variant={} version={}", config->vmid, Trim(config->container_type),
                        Trim(config->game), Trim(config->variant), Trim(config->version));
  }
  line += ' ';
  line += message;
  line += '\n';

  const std::string path(kBackupLogPath);
  std::lock_guard lock(backupLogMu);
  (void)MkdirAll(path.substr(0, path.rfind('/')), 0755);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace kvr::backup
