#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/spawn.h"
#include "core/unique_fd.h"
#include "devcontainer/devcontainer.h"

namespace kvr::devcontainer {

namespace {

constexpr const char* kUser = "dev";
constexpr const char* kHome = "/home/dev";
constexpr const char* kWorkspace = "/home/dev/workspace";

Result<void> createUser() {
  ProcessSpec spec;
  spec.argv = {"useradd", "-m", "-s", "/bin/bash", kUser};
  auto ran = Run(spec);
  if (!ran) return Fail(ran.error());
  if (!ran->status.Success()) return Fail(Error(ExitStatusText(ran->status)));
  return {};
}

// Deeper directories are left as they are: each level holds a descriptor,
// and a tree the user made that deep is the user's own doing.
constexpr int kMaxDepth = 128;

bool vanished(int err) { return err == ENOENT || err == ENOTDIR; }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

Result<void> chownFd(int fd, const std::string& shown, Credential ids) {
  // An empty path with AT_EMPTY_PATH acts on the O_PATH descriptor itself,
  // which for a link is the link.
  while (::fchownat(fd, "", ids.uid, ids.gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != EINTR) return Fail(ErrnoError("chown", shown, errno));
  }
  return {};
}

// Re-owns every entry of the open directory `dir` (shown as `shown` in
// errors) and descends into its subdirectories. Every name is resolved
// relative to the descriptor of the directory that listed it, and opened
// without following a link, so an entry the user swaps for a link after the
// listing is re-owned as the link it has become (or skipped once gone),
// never followed into another part of the tree.
Result<void> chownEntries(UniqueFd dir, const std::string& shown, Credential ids, int depth) {
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(dir.get()));
  if (!listing) return Fail(ErrnoError("open", shown, errno));
  const int dirfd = dir.release();  // owned by the listing now
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return Fail(ErrnoError("read directory", shown, errno));
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = shown + "/" + std::string(name);
    UniqueFd fd(::openat(dirfd, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      if (vanished(errno)) continue;
      return Fail(ErrnoError("open", path, errno));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
    // A second name of a file that is not dev's may be a hard link the user
    // made to a file of root's elsewhere: re-owning it would hand that over.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && st.st_uid != ids.uid) {
      Logf("dev home: left {} to its owner: it has {} names", path, st.st_nlink);
      continue;
    }
    if (auto owned = chownFd(fd.get(), path, ids); !owned) return owned;
    if (!S_ISDIR(st.st_mode)) continue;
    if (depth >= kMaxDepth) {
      Logf("dev home: not descending into {}: deeper than {} levels", path, kMaxDepth);
      continue;
    }
    // Reopened through the O_PATH descriptor: the directory just re-owned,
    // whatever its name now points at.
    UniqueFd sub(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) {
      if (vanished(errno)) continue;  // removed since it was opened
      return Fail(ErrnoError("open", path, errno));
    }
    if (auto walked = chownEntries(std::move(sub), path, ids, depth + 1); !walked) return walked;
  }
}

// Root creates files in the home (installers, a shell started before the
// user existed); this hands them back on every provisioning and shell start.
Result<void> chownHome(Credential ids) {
  UniqueFd home(::open(kHome, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (home.get() < 0) return Fail(ErrnoError("open", kHome, errno));
  while (::fchown(home.get(), ids.uid, ids.gid) != 0) {
    if (errno != EINTR) return Fail(ErrnoError("chown", kHome, errno));
  }
  return chownEntries(std::move(home), kHome, ids, 1);
}

}  // namespace

Result<void> EnsureDevUserEnvironment() {
  if (!LookupUser(kUser)) {
    if (auto created = createUser(); !created) return Fail(Wrap("create dev user", created.error()));
  }
  if (auto made = MkdirAll(kWorkspace, 0755); !made) return Fail(Wrap("create workspace", made.error()));
  auto ids = LookupUser(kUser);
  if (!ids) return Fail(Wrap("lookup dev user", ids.error()));
  if (auto owned = chownHome(*ids); !owned) return Fail(Wrap("chown dev home", owned.error()));
  return {};
}

}  // namespace kvr::devcontainer
