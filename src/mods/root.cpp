/*
 * Picks the server root's path and turns a path into a descriptor for a directory checked element
 * by element. ResolveServerRoot only computes text, so its result still has to go through
 * OpenTrustedRoot, whose walk ends by asking IsTrustedOwner. The dev user's uid is the one piece
 * of shared state, cached for the life of the process.
 */
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/spawn.h"
#include "core/text.h"
#include "mods/mods.h"
#include "provcommon/provcommon.h"

namespace kvr::mods {

namespace {

Error untrusted(std::string message) { return Error(kUntrustedRoot, std::move(message)); }

// The dev user's uid, once it exists; nullopt before (a game container has none).
std::optional<uid_t> devUid() {
  // -1 marks a uid not yet found, and int64_t holds it beside every uid_t value. Only a successful
  // lookup is stored, so a dev user created later is still noticed.
  static std::atomic<int64_t> cached{-1};
  if (const int64_t known = cached.load(std::memory_order_relaxed); known >= 0) return static_cast<uid_t>(known);
  auto ids = LookupUser("dev");
  if (!ids) return std::nullopt;
  cached.store(ids->uid, std::memory_order_relaxed);
  return ids->uid;
}

}  // namespace

std::string ResolveServerRoot(const std::optional<state::Config>& config) {
  const char* env = std::getenv("KVR_SERVER_ROOT");
  std::string_view root = env != nullptr ? Trim(env) : std::string_view{};
  // A blank value such as "  " trims to nothing and counts as unset.
  if (!root.empty()) return CleanPath(root);
  if (!config) return "/opt/kvr/minecraft/vanilla/world";
  return CleanPath(provcommon::ServerDir(*config));
}

bool IsTrustedOwner(uid_t uid) {
  if (uid == 0) return true;
  const auto dev = devUid();
  return dev && *dev == uid;
}

Result<TrustedRoot> OpenTrustedRoot(const std::string& root) {
  std::string path = CleanPath(root);
  if (path.front() != '/') {
    // getcwd gives a path without links.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(ErrnoError("getcwd", path, errno));
    path = JoinPath(cwd, path);
  }
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return Fail(ErrnoError("open", "/", errno));
  struct stat st{};
  if (::fstat(current.get(), &st) != 0) return Fail(ErrnoError("stat", "/", errno));
  std::string walked;
  // Skips the leading slash. "/srv/mc" opens "srv", then "mc"; for "/" the loop never runs and st
  // still describes "/" itself.
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(start, slash - start);
    start = slash + 1;
    walked += "/" + name;
    // O_PATH | O_NOFOLLOW opens a link itself, which the fstat then shows.
    UniqueFd next(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return Fail(ErrnoError("open", walked, errno));
    if (::fstat(next.get(), &st) != 0) return Fail(ErrnoError("stat", walked, errno));
    if (S_ISLNK(st.st_mode)) return Fail(untrusted(walked + " is a symbolic link"));
    if (!S_ISDIR(st.st_mode)) return Fail(untrusted(walked + " is not a directory"));
    // The next openat starts from this checked descriptor, so swapping an earlier element cannot
    // redirect the walk.
    current = std::move(next);
  }
  // st is left from the last element, so the owners of its parents are not considered.
  if (!IsTrustedOwner(st.st_uid)) {
    return Fail(untrusted(fmt::format("{} belongs to uid {}, neither root nor the dev user", path, st.st_uid)));
  }
  return TrustedRoot{std::move(path), std::move(current)};
}

}  // namespace kvr::mods
