// Restore: checkpoint, stop, replace the backed-up paths, start.
//
// Files are removed and created relative to a descriptor of the server root,
// one path element at a time with O_NOFOLLOW: a link in the tree (left by the
// server, or planted) is never followed out of the root.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "backup/archive_read.h"
#include "backup/internal.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "state/state.h"

namespace kvr::backup {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr Duration kStopTimeout = 30s;
constexpr std::size_t kCopyBuffer = 1 << 20;

std::vector<std::string> splitPath(std::string_view clean) {
  std::vector<std::string> parts;
  while (!clean.empty()) {
    const auto slash = clean.find('/');
    parts.emplace_back(clean.substr(0, slash));
    if (slash == std::string_view::npos) break;
    clean.remove_prefix(slash + 1);
  }
  return parts;
}

Result<void> removeTreeAt(int dir_fd, const std::string& name, const std::string& full);

Result<void> removeContentsAt(int fd, const std::string& full) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(ErrnoError("open", full, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  Result<void> result;
  for (const auto& n : names) {
    if (auto r = removeTreeAt(::dirfd(d), n, full + "/" + n); !r) {
      result = r;
      break;
    }
  }
  ::closedir(d);
  return result;
}

Result<void> removeTreeAt(int dir_fd, const std::string& name, const std::string& full) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(ErrnoError("lstat", full, errno));
  }
  if (S_ISDIR(st.st_mode)) {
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

  Result<void> Open() {
    if (auto r = MkdirAll(root_, 0755); !r) return r;
    root_fd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd_.get() < 0) return Fail(ErrnoError("open", root_, errno));
    return {};
  }

  // Removes `rel` and everything below it; a missing path is fine.
  Result<void> RemoveAll(const std::string& rel) {
    auto parts = splitPath(rel);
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
    auto dir = walk(splitPath(rel), /*create=*/true, mode);
    if (!dir) return Fail(dir.error());
    if (*dir != -1 && *dir != root_fd_.get()) ::close(*dir);
    return {};
  }

  // A new (or truncated) file at `rel`; its parents are created with 0755.
  Result<UniqueFd> CreateFile(const std::string& rel, mode_t mode) {
    auto parts = splitPath(rel);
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
  if (::close(fd->release()) != 0) return Fail(ErrnoError("close", full, errno));
  return {};
}

Result<void> extractEntries(GzipReader& gz, RootTree& tree, const std::string& server_root,
                            const std::vector<std::string>& paths, const ProgressFn& progress, int64_t total) {
  TarReader tar(gz);
  std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    auto next = tar.Next();
    if (!next) return Fail(next.error());
    if (!*next) return {};
    const TarHeader& h = **next;
    if (progress) progress(gz.CompressedOffset(), total);
    auto target = entryTarget(h.name, paths);
    if (!target) return Fail(target.error());
    if (!*target) {
      backupLogf(nullptr, "action=archive_restore step=skip_manifest path={}", h.name);
      continue;
    }
    const std::string& rel = **target;
    const std::string full = JoinPath(server_root, rel);
    if (h.type == '0' || h.type == '7') {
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
  auto checkpoint = createCheckpoint(config);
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
  RootTree tree(server_root);
  if (auto r = tree.Open(); !r) return r;
  for (const auto& path : paths) {
    if (!safeRel(path)) return Fail(Errorf("backup contains unsafe path: {}", path));
    backupLogf(nullptr, "action=archive_restore step=remove_existing path={}", path);
    if (auto r = tree.RemoveAll(CleanPath(Trim(path))); !r) return r;
  }

  UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open", archive_path, errno));
  struct stat st;
  const int64_t total = ::fstat(fd.get(), &st) == 0 ? st.st_size : 0;
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  GzipReader gz(fd.get(), archive_path, CompressionWorkers());
  auto result = extractEntries(gz, tree, server_root, paths, progress, total);
  if (result && progress) progress(total, total);
  return result;
}

Result<RestoreResult> Restore(const state::Config& config, std::string_view raw_id) {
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
