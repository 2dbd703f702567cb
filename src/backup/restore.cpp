// Restore: checkpoint, stop, replace the backed-up paths, start.
//
// Files are removed and created relative to a descriptor of the server root,
// one path element at a time with O_NOFOLLOW: a link in the tree (left by the
// server, or planted) is never followed out of the root.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "backup/archive_read.h"
#include "backup/internal.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "state/state.h"

namespace kvr::backup {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr Duration kStopTimeout = 30s;
// 1 MiB, allocated once per archive in extractEntries and reused for every file.
constexpr std::size_t kCopyBuffer = 1 << 20;

// One element of a path below a folder: never empty, "." or "..", and
// without a NUL, at which a system call would cut it short.
bool plainElement(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('\0') == std::string_view::npos;
}

// A path for a message, a NUL in it shown as "\x00".
std::string shownPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\0') {
      out += "\\x00";
    } else {
      out += c;
    }
  }
  return out;
}

// The elements of a cleaned relative path; a path with any other element
// is refused, whatever the checks before let through.
Result<std::vector<std::string>> splitPath(std::string_view clean) {
  std::vector<std::string> parts;
  const std::string_view whole = clean;
  for (;;) {
    const auto slash = clean.find('/');
    const std::string_view part = clean.substr(0, slash);
    if (!plainElement(part)) return Fail(Errorf("archive contains unsafe path: {}", shownPath(whole)));
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    clean.remove_prefix(slash + 1);
  }
  return parts;
}

Result<void> removeTreeAt(int dir_fd, const std::string& name, const std::string& full);

// Takes ownership of `fd`: closedir closes it through the stream, and the failure branch closes it
// by hand. The caller must not use or close it afterwards.
Result<void> removeContentsAt(int fd, const std::string& full) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(ErrnoError("open", full, err));
  }
  // All names are read before the first removal, because deleting entries during a readdir scan
  // may or may not change what it returns.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  Result<void> result;
  for (const auto& n : names) {
    // Each child is removed relative to this open folder, not through its full path, so `full`
    // serves only for error texts. The recursion keeps one folder open per level, and the first
    // failure ends the loop.
    if (auto r = removeTreeAt(::dirfd(d), n, full + "/" + n); !r) {
      result = r;
      break;
    }
  }
  ::closedir(d);
  return result;
}

// Removes a file, link or whole folder and treats one that is already gone as success. A link is
// not followed: fstatat reports the link itself, so it takes the plain unlink at the end and its
// target stays.
Result<void> removeTreeAt(int dir_fd, const std::string& name, const std::string& full) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(ErrnoError("lstat", full, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW is needed although the type was just checked: if the folder was exchanged for a
    // link in between, the open fails instead of entering the target.
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open", full, errno));
    if (auto r = removeContentsAt(fd, full); !r) return r;
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Fail(ErrnoError("unlinkat", full, errno));
    }
    return {};
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return Fail(ErrnoError("unlinkat", full, errno));
  return {};
}

// The server root and the folders below it, reached without following links.
class RootTree {
 public:
  explicit RootTree(std::string root) : root_(std::move(root)) {}
  // A tree whose top folder is already open.
  RootTree(std::string root, UniqueFd fd) : root_(std::move(root)), root_fd_(std::move(fd)) {}

  int fd() const { return root_fd_.get(); }
  const std::string& root() const { return root_; }

  Result<void> Open() {
    if (auto r = MkdirAll(root_, 0755); !r) return r;
    // The root itself is opened without O_NOFOLLOW, so a server root that is a link works. The
    // rule against following links applies to the elements below it.
    root_fd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd_.get() < 0) return Fail(ErrnoError("open", root_, errno));
    return {};
  }

  // Removes `rel` and everything below it; a missing path is fine.
  Result<void> RemoveAll(const std::string& rel) {
    auto split = splitPath(rel);
    if (!split) return Fail(split.error());
    auto& parts = *split;
    const std::string last = parts.back();
    parts.pop_back();
    auto dir = walk(parts, /*create=*/false, 0);
    if (!dir) {
      if (Is(dir.error(), ErrorKind::NotExist)) return {};
      return Fail(dir.error());
    }
    cached_.clear();  // the removal may take the cached folder with it
    cached_fd_.reset();
    const int fd = *dir == -1 ? root_fd_.get() : *dir;
    auto r = removeTreeAt(fd, last, JoinPath(root_, rel));
    if (*dir != -1 && *dir != root_fd_.get()) ::close(*dir);
    return r;
  }

  // Creates the folder `rel` and its missing parents with `mode`.
  Result<void> MakeDir(const std::string& rel, mode_t mode) {
    auto parts = splitPath(rel);
    if (!parts) return Fail(parts.error());
    auto dir = walk(*parts, /*create=*/true, mode);
    if (!dir) return Fail(dir.error());
    if (*dir != -1 && *dir != root_fd_.get()) ::close(*dir);
    return {};
  }

  // The folder holding the last element of `rel` (made when missing with
  // `create`), for renames of that element; the caller closes it unless it
  // is fd().
  Result<int> Parent(const std::string& rel, bool create) {
    auto split = splitPath(rel);
    if (!split) return Fail(split.error());
    auto& parts = *split;
    parts.pop_back();
    auto dir = walk(parts, create, 0755);
    if (!dir) return Fail(dir.error());
    return *dir == -1 ? root_fd_.get() : *dir;
  }

  // A new (or truncated) file at `rel`; its parents are created with 0755.
  Result<UniqueFd> CreateFile(const std::string& rel, mode_t mode) {
    auto split = splitPath(rel);
    if (!split) return Fail(split.error());
    auto& parts = *split;
    const std::string last = parts.back();
    parts.pop_back();
    const std::string parent = rel.substr(0, rel.size() - last.size());
    if (parent != cached_ || cached_fd_.get() < 0) {
      auto dir = walk(parts, /*create=*/true, 0755);
      if (!dir) return Fail(dir.error());
      cached_fd_.reset(*dir == -1 ? ::dup(root_fd_.get()) : *dir);
      cached_ = parent;
    }
    UniqueFd fd(::openat(cached_fd_.get(), last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return Fail(ErrnoError("open", JoinPath(root_, rel), errno));
    return fd;
  }

 private:
  // The descriptor of the folder `parts` below the root (-1 for the root
  // itself), made when missing with `create`; a link on the way fails.
  Result<int> walk(const std::vector<std::string>& parts, bool create, mode_t mode) {
    int fd = -1;
    std::string path = root_;
    for (const auto& part : parts) {
      if (!plainElement(part)) {
        if (fd != -1) ::close(fd);
        return Fail(Errorf("unsafe path element below {}", path));
      }
      path += "/" + part;
      const int at = fd == -1 ? root_fd_.get() : fd;
      int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create) {
        if (::mkdirat(at, part.c_str(), mode) != 0 && errno != EEXIST) {
          const int err = errno;
          if (fd != -1) ::close(fd);
          return Fail(ErrnoError("mkdir", path, err));
        }
        next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      const int err = errno;
      if (fd != -1) ::close(fd);
      if (next < 0) return Fail(ErrnoError("open", path, err));
      fd = next;
    }
    return fd;
  }

  std::string root_;
  UniqueFd root_fd_;
  std::string cached_;  // parent (with its "/") of the last file created
  UniqueFd cached_fd_;
};

Result<void> extractFile(TarReader& tar, RootTree& tree, const std::string& rel, const std::string& full,
                         mode_t mode, std::vector<char>& buffer) {
  auto fd = tree.CreateFile(rel, mode);
  if (!fd) return Fail(fd.error());
  for (;;) {
    auto n = tar.Read(buffer.data(), buffer.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    const char* p = buffer.data();
    std::size_t left = *n;
    // write may take less than it was given: if 400000 of 1048576 bytes are written, the loop goes
    // on with the remaining 648576. An interrupted call is simply repeated.
    while (left > 0) {
      const ssize_t w = ::write(fd->get(), p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("write", full, errno));
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  // Closed by hand because some filesystems report a write error only at close, and a destructor
  // would have no way to return it.
  if (::close(fd->release()) != 0) return Fail(ErrnoError("close", full, errno));
  return {};
}

// Unpacks in archive order and stops at the first error. Each name passes through entryTarget
// before anything is created for it, so an entry outside `paths` fails the whole restore.
Result<void> extractEntries(GzipReader& gz, RootTree& tree, const std::string& server_root,
                            const std::vector<std::string>& paths, const ProgressFn& progress, int64_t total) {
  TarReader tar(gz);
  std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    auto next = tar.Next();
    if (!next) return Fail(next.error());
    if (!*next) return {};
    const TarHeader& h = **next;
    // Progress is measured in compressed bytes read, to match `total`, which is the size of the
    // archive file and not of the unpacked data.
    if (progress) progress(gz.CompressedOffset(), total);
    auto target = entryTarget(h.name, paths);
    if (!target) return Fail(target.error());
    if (!*target) {
      backupLogf(nullptr, "action=archive_restore step=skip_manifest path={}", h.name);
      continue;
    }
    const std::string& rel = **target;
    const std::string full = JoinPath(server_root, rel);
    // In the tar format '0' and '7' are both handled as regular files and '5' is a folder. Links
    // and devices reach the last branch and are refused.
    if (h.type == '0' || h.type == '7') {
      // The mask keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky:
      // 04755 becomes 0755.
      if (auto r = extractFile(tar, tree, rel, full, h.mode & 0777, buffer); !r) return r;
      backupLogf(nullptr, "action=archive_restore step=entry type=file path={} bytes={} mode={}", h.name, h.size,
                 FormatOctal(h.mode & 0777));
    } else if (h.type == '5') {
      if (auto r = tree.MakeDir(rel, h.mode & 0777); !r) return r;
      backupLogf(nullptr, "action=archive_restore step=entry type=dir path={} mode={}", h.name,
                 FormatOctal(h.mode & 0777));
    } else {
      return Fail(Errorf("unsupported archive entry type for {}", h.name));
    }
  }
}

constexpr std::string_view kStagingPrefix = ".kvr-restore-";

}  // namespace

std::vector<std::string> sweepStaging(const std::string& server_root, SystemTime before) {
  std::vector<std::string> removed;
  UniqueFd root(::open(server_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return removed;
  const int fd = ::dup(root.get());
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    return removed;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(kStagingPrefix)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  const auto cutoff = std::chrono::system_clock::to_time_t(before);
  for (const auto& name : names) {
    struct stat st;
    if (::fstatat(root.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (st.st_mtime >= cutoff) continue;
    const std::string full = JoinPath(server_root, name);
    if (auto r = removeTreeAt(root.get(), name, full); !r) {
      Logf("[backup] cleanup: could not remove restore staging folder {}: {}", full, r.error());
      continue;
    }
    removed.push_back(full);
  }
  return removed;
}

namespace {

// ".kvr-restore-<random>" in the server root: "new" receives the archive,
// "old" the replaced paths; the whole folder goes when the restore ends.
struct Staging {
  // Used again by the destructor, so the tree must outlive the staging. restoreArchive ensures
  // this by declaring the tree first.
  RootTree& tree;
  std::string name;
  RootTree fresh;
  UniqueFd old_fd;

  static Result<std::unique_ptr<Staging>> Make(RootTree& tree) {
    std::string name;
    for (int attempt = 0; attempt < 100; ++attempt) {
      uint64_t r = 0;
      // If the kernel gives no full random number, the clock is mixed in. The name only has to be
      // unused: mkdirat reports a collision as EEXIST and the loop tries another.
      if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r ^= static_cast<uint64_t>(Clock::now().time_since_epoch().count());
      name = fmt::format("{}{:016x}", kStagingPrefix, r);
      if (::mkdirat(tree.fd(), name.c_str(), 0700) == 0) break;
      if (errno != EEXIST) return Fail(ErrnoError("mkdir", JoinPath(tree.root(), name), errno));
      name.clear();
    }
    const std::string full = JoinPath(tree.root(), name);
    if (name.empty()) return Fail(ErrnoError("mkdir", full, EEXIST));
    // Built as soon as the folder exists, so each failure return below destroys it and thereby
    // removes the folder. Until `fresh` is replaced further down, it is a tree without an open
    // descriptor.
    auto staging = std::make_unique<Staging>(tree, name, full);
    UniqueFd top(::openat(tree.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top.get() < 0) return Fail(ErrnoError("open", full, errno));
    for (const char* sub : {"new", "old"}) {
      if (::mkdirat(top.get(), sub, 0700) != 0) return Fail(ErrnoError("mkdir", JoinPath(full, sub), errno));
    }
    UniqueFd fresh(::openat(top.get(), "new", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    staging->old_fd.reset(::openat(top.get(), "old", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fresh.get() < 0 || staging->old_fd.get() < 0) return Fail(ErrnoError("open", full, errno));
    staging->fresh = RootTree(JoinPath(full, "new"), std::move(fresh));
    return staging;
  }

  Staging(RootTree& t, std::string n, const std::string& full) : tree(t), name(std::move(n)), fresh(full) {}
  Staging(const Staging&) = delete;
  // Removes whatever is still inside, which after a successful restore includes the replaced paths
  // in "old". Errors are ignored, and removeStaleStaging picks up leftovers at the next restore.
  ~Staging() { (void)removeTreeAt(tree.fd(), name, JoinPath(tree.root(), name)); }

  // Moves the server's `rel` (if any) into "old" under the name `index`, then
  // the unpacked `rel` (if the archive had it) into its place; on a failed
  // second step the old path goes back.
  Result<void> Swap(RootTree& server, const std::string& rel, std::size_t index) {
    auto parts = splitPath(rel);
    if (!parts) return Fail(parts.error());
    const std::string last = parts->back();
    const std::string full = JoinPath(server.root(), rel);
    auto from = fresh.Parent(rel, /*create=*/false);
    const bool staged = from && [&] {
      struct stat st;
      return ::fstatat(*from, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }();
    auto close_from = [&] {
      if (from && *from != fresh.fd()) ::close(*from);
    };
    auto to = server.Parent(rel, /*create=*/staged);
    if (!to) {
      close_from();
      if (!staged && Is(to.error(), ErrorKind::NotExist)) return {};
      return Fail(to.error());
    }
    const std::string parked = std::to_string(index);
    bool moved_old = ::renameat(*to, last.c_str(), old_fd.get(), parked.c_str()) == 0;
    Result<void> result;
    if (!moved_old && errno != ENOENT) result = Fail(ErrnoError2("rename", full, JoinPath(JoinPath(server.root(), name), "old/" + parked), errno));
    if (result && staged && ::renameat(*from, last.c_str(), *to, last.c_str()) != 0) {
      result = Fail(ErrnoError2("rename", JoinPath(fresh.root(), rel), full, errno));
      if (moved_old) (void)::renameat(old_fd.get(), parked.c_str(), *to, last.c_str());
    }
    if (result) (void)::fsync(*to);
    close_from();
    if (*to != server.fd()) ::close(*to);
    return result;
  }
};

int64_t elapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Result<RestoreResult> restoreSteps(const state::Config& config, const std::string& id) {
  if (auto r = requireMinecraft(config); !r) return Fail(r.error());
  if (!safeID(id)) return Fail("invalid backup id");
  auto manifest = readManifestSidecar(id);
  if (!manifest) return Fail(manifest.error());

  const std::string archive_path = archivePath(*manifest);
  backupLogf(&config, "action=backup_restore step=manifest status=loaded id={} archive={} paths={} files={} bytes={}",
             manifest->id, manifest->archive, QuoteList(manifest->paths), manifest->file_count,
             manifest->total_bytes);
  struct stat st;
  if (::stat(archive_path.c_str(), &st) != 0) return Fail(ErrnoError("stat", archive_path, errno));
  backupLogf(&config, "action=backup_restore step=archive_check status=ok id={} archive_path={}", manifest->id,
             archive_path);

  state::SetOperationMessage("creating pre-restore checkpoint");
  backupLogf(&config, "action=backup_restore step=checkpoint status=begin target_id={}", manifest->id);
  auto checkpoint = createCheckpoint(config, manifest->id);
  if (!checkpoint) return Fail(Wrap("create pre-restore checkpoint", checkpoint.error()));
  backupLogf(&config, "action=backup_restore step=checkpoint status=complete target_id={} checkpoint_id={} archive={}",
             manifest->id, checkpoint->id, checkpoint->archive);

  if (getServerPID()) {
    state::SetOperationMessage("stopping server before restore");
    backupLogf(&config, "action=backup_restore step=stop_server status=begin id={} timeout={}", manifest->id,
               FormatDuration(kStopTimeout));
    if (auto r = stopServerAndWait(kStopTimeout); !r) return Fail(r.error());
    backupLogf(&config, "action=backup_restore step=stop_server status=complete id={}", manifest->id);
  } else {
    backupLogf(&config, "action=backup_restore step=stop_server status=skipped id={} reason=server_not_running",
               manifest->id);
  }

  state::SetOperationMessage("restoring backup archive");
  backupLogf(&config, "action=backup_restore step=archive_restore status=begin id={} archive_path={}", manifest->id,
             archive_path);
  auto restored = restoreArchive(serverDir(config), archive_path, manifest->paths,
                                 [](int64_t done, int64_t total) {
                                   state::SetOperationProgress(state::OperationProgress{done, total});
                                 });
  state::SetOperationProgress(std::nullopt);
  if (!restored) return Fail(restored.error());
  backupLogf(&config, "action=backup_restore step=archive_restore status=complete id={}", manifest->id);

  state::SetOperationMessage("starting server after restore");
  state::SetState(state::AgentState::Starting);
  state::SetReadyState(false, "", "");
  backupLogf(&config, "action=backup_restore step=start_server status=begin id={}", manifest->id);
  if (auto r = startServerReady(config); !r) return Fail(r.error());
  backupLogf(&config, "action=backup_restore step=start_server status=complete id={}", manifest->id);
  return RestoreResult{std::move(*manifest), std::move(*checkpoint)};
}

}  // namespace

Result<void> restoreArchive(const std::string& server_root, const std::string& archive_path,
                            const std::vector<std::string>& paths, const ProgressFn& progress) {
  backupLogf(nullptr, "action=archive_restore status=begin archive_path={} server_root={} paths={}", archive_path,
             server_root, QuoteList(paths));
  for (const auto& path : paths) {
    if (!safeRel(path)) return Fail(Errorf("backup contains unsafe path: {}", path));
  }
  RootTree tree(server_root);
  if (auto r = tree.Open(); !r) return r;
  // Staging folders of restores that a kill cut off, whatever their age:
  // restores run one at a time under the operation slot.
  (void)sweepStaging(server_root, SystemTime::max());

  // The archive is unpacked into a staging folder beside the paths and the
  // paths are swapped in by rename only once it is whole: a full disk, a bad
  // archive or a kill leaves the server's files as they were (or, for a kill
  // during the swap, each path old or new), never removed or half-written.
  auto made = Staging::Make(tree);
  if (!made) return Fail(made.error());
  Staging& staging = **made;

  UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open", archive_path, errno));
  struct stat st;
  const int64_t total = ::fstat(fd.get(), &st) == 0 ? st.st_size : 0;
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  GzipReader gz(fd.get(), archive_path, CompressionWorkers());
  if (auto r = extractEntries(gz, staging.fresh, staging.fresh.root(), paths, progress, total); !r) return r;

  std::vector<std::string> done;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string rel = CleanPath(Trim(paths[i]));
    // A path inside one already swapped came with it.
    if (std::any_of(done.begin(), done.end(), [&](const std::string& d) { return selectedPath(rel, {d}); })) continue;
    backupLogf(nullptr, "action=archive_restore step=remove_existing path={}", paths[i]);
    if (auto r = staging.Swap(tree, rel, i); !r) return r;
    done.push_back(rel);
  }
  if (progress) progress(total, total);
  return {};
}

Result<RestoreResult> Restore(const state::Config& config, std::string_view raw_id) {
  // Trimmed once here, so the log lines and the id check in restoreSteps see the same value.
  const std::string id(Trim(raw_id));
  backupLogf(&config, "action=backup_restore status=begin requested_id={}", id);
  const auto start = Clock::now();
  auto result = restoreSteps(config, id);
  if (!result) {
    backupLogf(&config, "action=backup_restore status=failed requested_id={} elapsed_ms={} err={}", id,
               elapsedMs(start), result.error());
    return Fail(result.error());
  }
  backupLogf(&config, "action=backup_restore status=complete backup_id={} checkpoint_id={} elapsed_ms={}",
             result->backup.id, result->checkpoint.id, elapsedMs(start));
  return result;
}

}  // namespace kvr::backup
