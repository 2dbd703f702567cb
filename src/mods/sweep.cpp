// The clean-up of what killed installs leave: downloads in the agent's
// download folder and cross-device copies in the server's mods folder.
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/sweep.h"
#include "core/text.h"
#include "mods/internal.h"
#include "mods/mods.h"
#include "state/config.h"

namespace kvr::mods {

namespace {

constexpr std::chrono::seconds kMinLeftoverAge{600};

// A download may run for the whole timeout; only older files are leftovers.
std::chrono::seconds leftoverAge() {
  return std::max(kMinLeftoverAge,
                  std::chrono::ceil<std::chrono::seconds>(downloadTimeout()) + std::chrono::seconds(60));
}

// The download folder, opened only when it is the private folder the
// installer makes (a real folder of the agent's user nobody else may write).
UniqueFd openDownloadFolder() {
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  const std::string path(kTempDir);
  std::size_t start = 1;
  while (dir.get() >= 0 && start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(start, slash - start);
    const bool ours = start > 1;  // /tmp itself is everyone's
    start = slash + 1;
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (next.get() < 0 || ::fstat(next.get(), &st) != 0) return {};
    if (ours && (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)) return {};
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

void SweepLeftovers() {
  const SystemTime now = std::chrono::system_clock::now();
  SweepOptions options;
  options.min_age = leftoverAge();
  options.log_tag = "[mods]";
  if (UniqueFd downloads = openDownloadFolder(); downloads.get() >= 0) {
    options.match = [](std::string_view name) { return name.starts_with("kvr-mod-") && name.ends_with(".jar"); };
    SweepStaleFiles(downloads.get(), std::string(kTempDir), options, now);
  }
  auto config = state::LoadConfig();
  if (!config || EqualFold(config->container_type, "dev")) return;
  const std::string root = ResolveServerRoot(*config);
  auto tree = OpenTrustedRoot(root);
  if (!tree) return;
  UniqueFd mods(::openat(tree->fd.get(), "mods", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (mods.get() < 0) return;
  options.match = [](std::string_view name) { return name.starts_with(".kvr-mod-") && name.ends_with(".tmp"); };
  SweepStaleFiles(mods.get(), JoinPath(root, "mods"), options, now);
}

}  // namespace kvr::mods
