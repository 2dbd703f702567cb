// Resolution and confined access. The tree itself is opened from "/"
// without following any link (mods::OpenTrustedRoot). Results below it are
// computed on path names (links followed, then withinRoot); the file is then
// reached from the tree's descriptor without following any link, so a path
// that changed in between fails instead of leading out of the tree.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs.h"
#include "files/internal.h"
#include "mods/mods.h"

namespace kvr::files {

// A plain bool that openNoLinks reads on each call without synchronisation, so change it only
// while no other thread is opening files.
bool force_nofollow_walk = false;

namespace {

// Each level of removeAllDepth keeps one directory open and one stack frame alive, so this bounds
// both.
constexpr int kMaxRemoveDepth = 64;

// Starts true and is cleared for good by the first ENOSYS. Relaxed order is enough because nothing
// else hangs on it: a thread that still reads true makes one more failing call and then walks by
// hand.
std::atomic<bool> kernel_has_openat2{true};

// Not only for messages: resolveUploadTarget also calls stat on the result. An empty or "." name
// yields `dir` itself, which is how the root as parent ("") is spelled.
std::string joinShown(std::string_view dir, std::string_view name) {
  if (name.empty() || name == ".") return std::string(dir);
  return JoinPath(dir, name);
}

// The elements of `path`, without empty and "." ones; nullopt when one is "..".
std::optional<std::vector<std::string>> elementsOf(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // "a//b/./c" gives a, b, c. With "a/" the last round starts at path.size() and sees an empty
  // part, which is dropped; substr accepts that position, and start then passes the end.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = slash + 1;
  }
  return out;
}

Error openError(std::string_view shown, int err) {
  // These are the codes for a refused link (ELOOP, from O_NOFOLLOW or RESOLVE_NO_SYMLINKS) and for
  // leaving the start directory (EXDEV, from RESOLVE_BENEATH). Everything else stays an ordinary
  // open error, with its errno kept.
  if (err == ELOOP || err == EXDEV) return ErrPathEscape;
  return ErrnoError("open", shown, err);
}

// Returns a descriptor, -1 with errno set, or -2 when the kernel has no openat2.
int tryOpenat2(int dirfd, const char* path, int flags, mode_t mode, bool beneath) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  // The resolve flags cover every element of the path, whereas O_NOFOLLOW guards only the last
  // one. That is why a single call can replace the walk.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (beneath ? RESOLVE_BENEATH : 0);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == ENOSYS) return -2;
    // A concurrent rename or mount elsewhere; the kernel asks for a retry.
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
  // After eight interrupted or raced attempts errno still holds EAGAIN or EINTR, and the caller
  // reports it like any other failed open.
  return -1;
}

// The same walk by hand: every element opened with O_NOFOLLOW from the one
// before, so no link is ever followed.
Result<UniqueFd> walkNoFollow(int dirfd, std::string_view path, int flags, mode_t mode, std::string_view shown) {
  auto elements = elementsOf(path);
  if (!elements) return Fail(ErrPathEscape);
  // Owns only what this walk opened. `dirfd` belongs to the caller, so it goes into `current`
  // alone and is never closed here.
  UniqueFd holder;
  int current = dirfd;
  if (!path.empty() && path.front() == '/') {
    holder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (holder.get() < 0) return Fail(openError(shown, errno));
    current = holder.get();
  }
  // No elements means the start directory itself. Opening "." gives the caller a separate
  // descriptor with the requested flags instead of sharing `dirfd`.
  if (elements->empty()) {
    const int fd = ::openat(current, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return Fail(openError(shown, errno));
    return UniqueFd(fd);
  }
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const bool last = i + 1 == elements->size();
    const char* name = (*elements)[i].c_str();
    // The caller's flags, such as O_CREAT, apply to the last element only. Those before it are
    // opened with O_PATH, which needs search permission on the way but no read permission on the
    // directory itself.
    const int fd = last ? ::openat(current, name, flags | O_NOFOLLOW | O_CLOEXEC, mode)
                        : ::openat(current, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(openError(shown, errno));
    UniqueFd next(fd);
    // A last element opened without O_PATH needs no check, since O_NOFOLLOW already makes the open
    // of a link fail.
    if (!last || (flags & O_PATH) != 0) {
      // O_PATH | O_NOFOLLOW opens a link itself: refuse it here.
      struct stat st{};
      if (::fstat(next.get(), &st) != 0) return Fail(ErrnoError("stat", shown, errno));
      if (S_ISLNK(st.st_mode)) return Fail(ErrPathEscape);
      if (!last && !S_ISDIR(st.st_mode)) return Fail(ErrnoError("open", shown, ENOTDIR));
    }
    holder = std::move(next);
    current = holder.get();
  }
  return holder;
}

Result<UniqueFd> openNoLinks(int dirfd, std::string_view path, int flags, mode_t mode, bool beneath,
                             std::string_view shown) {
  if (!force_nofollow_walk && kernel_has_openat2.load(std::memory_order_relaxed)) {
    // openat2 fails with ENOENT on an empty path, so "" becomes "."; the copy also supplies the
    // terminating zero a string_view may lack.
    const std::string p = path.empty() ? std::string(".") : std::string(path);
    const int fd = tryOpenat2(dirfd, p.c_str(), flags, mode, beneath);
    if (fd >= 0) return UniqueFd(fd);
    // A real failure is final. Only -2, a kernel without the call, leads on to the walk, so a
    // refused path gets no second try by other means.
    if (fd == -1) return Fail(openError(shown, errno));
    kernel_has_openat2.store(false, std::memory_order_relaxed);
  }
  return walkNoFollow(dirfd, path, flags, mode, shown);
}

// Always 16 digits, so 255 gives "00000000000000ff". The clock fallback may repeat a value;
// replaceFileAt copes because it creates with O_EXCL and draws again on EEXIST.
std::string randomSuffix() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    r = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return fmt::format("{:016x}", r);
}

Result<void> syncDirAt(int dirfd, std::string_view shown_dir) {
  // `dirfd` may come from openParent and be an O_PATH descriptor, on which fsync fails with EBADF.
  // Reopening "." gives one that can be flushed.
  UniqueFd dir(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Fail(ErrnoError("open", shown_dir, errno));
  if (::fsync(dir.get()) != 0) return Fail(ErrnoError("sync", shown_dir, errno));
  return {};
}

// Works depth first: children go before their directory. A name that is already gone counts as
// removed, so a concurrent delete is no error.
Result<void> removeAllDepth(int dirfd, std::string_view name, std::string_view shown, int depth) {
  struct stat st{};
  const std::string n(name);
  if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(ErrnoError("lstat", shown, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, n.c_str(), 0) != 0 && errno != ENOENT) return Fail(ErrnoError("unlink", shown, errno));
    return {};
  }
  // The top call has depth 0, so directories at depths 0 to 63 are entered and one at 64 fails.
  // Files and links at depth 64 are still removed, because they were handled above.
  if (depth >= kMaxRemoveDepth) return Fail(ErrnoError("unlinkat", shown, ELOOP));
  // The entry may have become a link since fstatat; O_NOFOLLOW makes the open fail then, instead
  // of emptying the directory it points to.
  const int sub = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return Fail(openError(shown, errno));
  // On success the stream owns `sub` and closedir closes it; only on failure must it be closed
  // here, with errno saved first.
  DIR* dir = ::fdopendir(sub);
  if (dir == nullptr) {
    const int err = errno;
    ::close(sub);
    return Fail(ErrnoError("open", shown, err));
  }
  // Names are collected before anything is removed, because what readdir returns for entries
  // deleted during the scan is unspecified.
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be zero beforehand.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view child = entry->d_name;
    if (child != "." && child != "..") names.emplace_back(child);
  }
  const int read_err = errno;
  Result<void> result;
  if (read_err != 0) result = Fail(ErrnoError("readdirent", shown, read_err));
  for (const std::string& child : names) {
    // The first failure stops the loop but not the function, so closedir still runs. Children
    // removed by then stay removed.
    if (!result) break;
    result = removeAllDepth(::dirfd(dir), child, JoinPath(shown, child), depth + 1);
  }
  ::closedir(dir);
  if (!result) return result;
  if (::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(ErrnoError("unlinkat", shown, errno));
  }
  return {};
}

}  // namespace

// realpath needs every element to exist, the last included. For a target that may be missing, use
// resolveExistingNoFollowFinal.
Result<std::string> resolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(ErrnoError("lstat", path, errno));
  return std::string(buf);
}

Result<Tree> openRoot(const std::string& root) {
  auto opened = mods::OpenTrustedRoot(root);
  if (!opened) {
    if (Is(opened.error(), mods::kUntrustedRoot)) return Fail(ErrBadRoot);
    return Fail(std::move(opened.error()));
  }
  // new_owner stays unset, so files go to the agent's user unless the caller fills it in.
  return Tree{std::move(opened->path), std::move(opened->fd), std::nullopt};
}

Result<UniqueFd> openBeneath(int dirfd, std::string_view rel, int flags, mode_t mode, std::string_view shown) {
  return openNoLinks(dirfd, rel, flags, mode, true, shown);
}

Result<UniqueFd> openInTree(const Tree& tree, std::string_view rel, int flags, mode_t mode) {
  return openBeneath(tree.fd.get(), rel, flags, mode, joinShown(tree.root, rel));
}

// With root "/srv/game" (9 characters), "/srv/game/a/b" is cut at 10 and gives "a/b". The root "/"
// already ends in the slash, so only one character is dropped there.
std::string relativeTo(std::string_view resolved_root, std::string_view path) {
  if (path == resolved_root) return std::string();
  if (resolved_root == "/") return std::string(path.substr(1));
  return std::string(path.substr(resolved_root.size() + 1));
}

Result<WorldPath> resolveWorldPathIn(const std::string& resolved_root, std::string_view rel) {
  auto resolved = resolveLinks(JoinPath(resolved_root, rel));
  if (!resolved) return Fail(std::move(resolved.error()));
  std::string path = CleanPath(*resolved);
  if (!withinRoot(resolved_root, path)) return Fail(ErrPathEscape);
  std::string response = relativeTo(resolved_root, path);
  // ResolveWorldPath checked the name as asked for; this checks where it led, so a link with a
  // visible name cannot expose a hidden path.
  if (isHiddenInternalPath(response)) return Fail(ErrForbiddenPath);
  return WorldPath{resolved_root, std::move(path), std::move(response)};
}

Result<WorldPath> ResolveWorldPath(const std::string& root, std::string_view rel) {
  auto tree = openRoot(root);
  if (!tree) return Fail(std::move(tree.error()));
  auto normalized = normalizeRelativePath(rel);
  if (!normalized) return Fail(std::move(normalized.error()));
  if (isHiddenInternalPath(*normalized)) return Fail(ErrForbiddenPath);
  return resolveWorldPathIn(tree->root, *normalized);
}

// Only the parent's links are followed. With root "/srv/game", rel "mods/a.jar" and "mods" linking
// to "plugins", the target has parent_rel "plugins" and name "a.jar". The last element may be a
// link or missing, so callers can act on the entry itself.
Result<Target> resolveExistingNoFollowFinal(const std::string& resolved_root, std::string_view rel) {
  const std::string candidate = JoinPath(resolved_root, rel);
  const std::size_t slash = candidate.rfind('/');
  // For a candidate directly below "/", the part before the slash would be empty, hence the
  // special case.
  const std::string parent = slash == 0 ? std::string("/") : candidate.substr(0, slash);
  std::string name = candidate.substr(slash + 1);
  auto resolved_parent = resolveLinks(parent);
  if (!resolved_parent) return Fail(std::move(resolved_parent.error()));
  const std::string clean_parent = CleanPath(*resolved_parent);
  if (!withinRoot(resolved_root, clean_parent)) return Fail(ErrPathEscape);
  std::string path = JoinPath(clean_parent, name);
  if (name.empty() || !withinRoot(resolved_root, path) || path == resolved_root) return Fail(ErrPathEscape);
  return Target{std::move(path), relativeTo(resolved_root, clean_parent), std::move(name)};
}

Result<Target> resolveForRestore(const std::string& resolved_root, std::string_view rel) {
  return resolveExistingNoFollowFinal(resolved_root, rel);
}

Result<Target> resolveUploadTarget(const std::string& resolved_root, std::string_view rel) {
  auto target = resolveExistingNoFollowFinal(resolved_root, rel);
  if (!target) return target;
  const std::string parent = joinShown(resolved_root, target->parent_rel);
  struct stat st{};
  if (::stat(parent.c_str(), &st) != 0) return Fail(ErrnoError("stat", parent, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(ErrUploadDenied);
  return target;
}

Result<UniqueFd> openParent(const Tree& tree, const Target& target) {
  // O_PATH is enough for the *at calls made relative to the directory and needs no read permission
  // on it. parent_rel was resolved by name, so an element swapped for a link since then is refused
  // here.
  return openInTree(tree, target.parent_rel, O_PATH | O_DIRECTORY);
}

Result<struct stat> lstatAt(int dirfd, const Target& target) {
  struct stat st{};
  if (::fstatat(dirfd, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError("lstat", target.path, errno));
  }
  return st;
}

Result<void> replaceFileAt(int dirfd, std::string_view shown_dir, std::string_view name, std::string_view prefix,
                           mode_t mode, bool replace, const FileFiller& fill, const std::optional<Credential>& owner) {
  std::string tmp;
  UniqueFd fd;
  // Only a taken name is worth another draw; any other error ends the loop at once.
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    tmp = std::string(prefix) + randomSuffix();
    // The umask may strip bits from this mode, which is why fchmod sets it again below.
    fd.reset(::openat(dirfd, tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (fd.get() < 0 && errno != EEXIST) break;
  }
  const std::string shown_tmp = JoinPath(shown_dir, tmp);
  if (fd.get() < 0) return Fail(ErrnoError("open", shown_tmp, errno));

  // From here the temporary name goes on every way out but the rename.
  bool renamed = false;
  // Holds references, so it sees the final state of `fd` and `renamed`. It is set up only once the
  // temporary file exists, so a failed creation unlinks nothing.
  struct TempGuard {
    int dirfd;
    const std::string& tmp;
    UniqueFd& fd;
    const bool& renamed;
    ~TempGuard() {
      fd.reset();
      if (!renamed) ::unlinkat(dirfd, tmp.c_str(), 0);
    }
  } guard{dirfd, tmp, fd, renamed};

  if (auto filled = fill(fd.get(), shown_tmp); !filled) return filled;
  // The owner before the mode: a chown clears set-id bits. By descriptor, so
  // a name swapped meanwhile cannot redirect it.
  if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) return Fail(ErrnoError("chown", shown_tmp, errno));
  if (::fchmod(fd.get(), mode) != 0) return Fail(ErrnoError("chmod", shown_tmp, errno));
  // Must come before the rename: otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sync", shown_tmp, errno));
  // Released first so that the guard does not close the number again, which another thread may
  // have reused by then. The result is checked because some file systems report write errors only
  // on close.
  const int closed = ::close(fd.release());
  if (closed != 0) return Fail(ErrnoError("close", shown_tmp, errno));

  const std::string target(name);
  const std::string shown_target = JoinPath(shown_dir, name);
  int rc = 0;
  bool linked = false;
  if (replace) {
    // Both names are in one directory, so the swap is atomic: readers of `name` see the old file
    // or the complete new one.
    rc = ::renameat(dirfd, tmp.c_str(), dirfd, target.c_str());
  } else {
    rc = ::renameat2(dirfd, tmp.c_str(), dirfd, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: a hard link fails the same
      // way when the name is taken; the guard then drops the temporary name.
      rc = ::linkat(dirfd, tmp.c_str(), dirfd, target.c_str(), 0);
      linked = true;
    }
  }
  if (rc != 0) return Fail(ErrnoError2("rename", shown_tmp, shown_target, errno));
  // After a link both names lead to the same file, so `renamed` stays false and the guard removes
  // just the temporary one.
  renamed = !linked;
  // An error from here comes after the new file is already in place under `name`.
  return syncDirAt(dirfd, shown_dir);
}

Result<void> writeAtomic(int dirfd, std::string_view shown_dir, std::string_view name, std::string_view data,
                         mode_t mode, const std::optional<Credential>& owner) {
  return replaceFileAt(
      dirfd, shown_dir, name, kWriteTempPrefix, mode, true,
      [data](int fd, const std::string& shown) { return WriteAll(fd, data, shown); }, owner);
}

Result<void> removeAllAt(int dirfd, std::string_view name, std::string_view shown) {
  return removeAllDepth(dirfd, name, shown, 0);
}

// Copies from the current offset of `from`. On an error, what was written so far stays in `to`;
// cleaning up is the caller's part.
Result<void> copyFd(int from, int to, std::string_view shown) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", shown, errno));
    }
    if (auto w = WriteAll(to, std::string_view(buf, static_cast<std::size_t>(n)), shown); !w) return w;
  }
}

Result<std::string> readAllFd(int fd, std::string_view shown, int64_t limit, const Error& too_large) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", shown, errno));
    }
    // Checked before appending and against the bytes really read, so a file that grows meanwhile
    // is caught too. With a limit of 2097152, exactly that many bytes pass and one more fails.
    if (static_cast<int64_t>(out.size()) + n > limit) return Fail(too_large);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kvr::files
