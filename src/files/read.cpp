// The read operations: list, stat, read, open for download.
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/text.h"
#include "files/internal.h"

namespace kvr::files {

namespace {

// Regular files and directories only; O_NONBLOCK so that a FIFO planted in
// the tree cannot hold the open.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// The cast is needed because the system clock's tick may be coarser than a nanosecond; the surplus
// digits are then dropped.
SystemTime mtimeOf(const struct stat& st) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// "/" is handled first because the text after its last slash would be empty.
std::string baseName(std::string_view path) {
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The path in `shown` goes into the error text alone; the descriptor decides which file is
// examined.
Result<struct stat> fstatFd(int fd, std::string_view shown) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", shown, errno));
  return st;
}

// What every read operation starts with: the resolved path and the tree.
struct Resolved {
  // Kept together because path.rel has meaning only relative to this tree's descriptor.
  // path.resolved serves for error texts and display names.
  Tree tree;
  WorldPath path;
};

// The root is opened first, so a bad root is reported before a bad path. Normalising and the
// hidden test come before the resolution, which therefore gets a relative path without leading
// "..".
Result<Resolved> resolveForRead(const std::string& root, std::string_view rel) {
  auto tree = openRoot(root);
  if (!tree) return Fail(std::move(tree.error()));
  auto normalized = normalizeAndCheckVisibleRel(rel);
  if (!normalized) return Fail(std::move(normalized.error()));
  auto path = resolveWorldPathIn(tree->root, *normalized);
  if (!path) return Fail(std::move(path.error()));
  return Resolved{std::move(*tree), std::move(*path)};
}

// Opens a regular file for reading; directories and other kinds are ErrNotFile.
Result<std::pair<UniqueFd, struct stat>> openRegular(const Resolved& r) {
  // The kind is checked on the open descriptor and not by name, so the file that was checked is
  // the one that gets read. The stat result is returned along with it, which spares callers a
  // second look that might differ.
  auto fd = openInTree(r.tree, r.path.rel, kReadFlags);
  if (!fd) return Fail(std::move(fd.error()));
  auto st = fstatFd(fd->get(), r.path.resolved);
  if (!st) return Fail(std::move(st.error()));
  if (!S_ISREG(st->st_mode)) return Fail(ErrNotFile);
  return std::pair{std::move(*fd), *st};
}

// The lower-cased name is stored so that the sort need not build it anew for each comparison.
struct Listed {
  std::string name;
  std::string lower;
  bool dir;
};

}  // namespace

// Works in three steps: pin the directory and read its raw names, sort them, then resolve them one
// at a time until the limit is reached. An entry that fails to resolve is left out without failing
// the whole list.
Result<ListResponse> List(const std::string& root, std::string_view rel) {
  auto r = resolveForRead(root, rel);
  if (!r) return Fail(std::move(r.error()));
  auto pinned = openInTree(r->tree, r->path.rel, O_PATH);
  if (!pinned) return Fail(std::move(pinned.error()));
  auto st = fstatFd(pinned->get(), r->path.resolved);
  if (!st) return Fail(std::move(st.error()));
  if (!S_ISDIR(st->st_mode)) return Fail(ErrNotDir);

  // An O_PATH descriptor cannot be read from. Opening "." relative to it gives a readable one for
  // the very directory just checked, without looking the path up again.
  const int dir_fd = ::openat(pinned->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Fail(ErrnoError("open", r->path.resolved, errno));
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(dir_fd);
    return Fail(ErrnoError("open", r->path.resolved, err));
  }
  std::vector<Listed> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each call because the fstatat below may leave a value behind.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some filesystems do not fill in d_type, and for a link the kind of its target is wanted. The
    // flag 0 makes fstatat follow links. The result affects the sort order alone; the type
    // reported later comes from the descriptor opened through the tree.
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat target{};
      is_dir = ::fstatat(::dirfd(dir), entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    names.push_back({std::string(name), ToLower(name), is_dir});
    errno = 0;
  }
  const int read_err = errno;
  ::closedir(dir);
  if (read_err != 0) return Fail(ErrnoError("readdirent", r->path.resolved, read_err));

  // Directories first, then names without regard to case. The raw name breaks ties, so "README"
  // and "readme" keep a fixed order whatever order the filesystem delivers them in.
  std::sort(names.begin(), names.end(), [](const Listed& a, const Listed& b) {
    if (a.dir != b.dir) return a.dir;
    if (a.lower != b.lower) return a.lower < b.lower;
    return a.name < b.name;
  });

  ListResponse out;
  out.path = r->path.rel;
  out.limit = static_cast<int>(kListLimit);
  out.truncated = names.size() > kListLimit;
  for (const Listed& listed : names) {
    // Counts accepted entries, so skipped names use up none of the limit. Because sorting came
    // first, the cut keeps the front of the order, directories before files.
    if (out.entries.size() >= kListLimit) break;
    if (isHiddenInternalName(listed.name) || isTemporaryName(listed.name)) continue;
    const std::string entry_rel = r->path.rel.empty() ? listed.name : r->path.rel + "/" + listed.name;
    // The same resolution as a request for the entry itself: what leaves the
    // tree, points nowhere or is hidden simply does not appear.
    auto normalized = normalizeRelativePath(entry_rel);
    if (!normalized || isHiddenInternalPath(*normalized)) continue;
    auto resolved = resolveWorldPathIn(r->tree.root, *normalized);
    if (!resolved) continue;
    auto fd = openInTree(r->tree, resolved->rel, O_PATH);
    if (!fd) continue;
    auto target = fstatFd(fd->get(), resolved->resolved);
    if (!target) continue;
    // Size, time and type describe what the name leads to after resolution. Whatever is not a
    // directory is reported as "file", FIFOs and sockets included.
    out.entries.push_back(Entry{listed.name, resolved->rel, S_ISDIR(target->st_mode) ? "dir" : "file",
                                static_cast<int64_t>(target->st_size), FormatRFC3339(mtimeOf(*target))});
  }
  return out;
}

Result<StatResponse> Stat(std::string_view container_type, const std::string& root, std::string_view rel) {
  auto r = resolveForRead(root, rel);
  if (!r) return Fail(std::move(r.error()));
  // O_PATH needs no read permission on the file itself and does not wait on a FIFO, so the details
  // are available even where Read would fail.
  auto fd = openInTree(r->tree, r->path.rel, O_PATH);
  if (!fd) return Fail(std::move(fd.error()));
  auto st = fstatFd(fd->get(), r->path.resolved);
  if (!st) return Fail(std::move(st.error()));
  StatResponse out;
  // For the root itself the name comes from the path as given, not from the resolved one. Cleaning
  // drops a trailing slash: "/srv/world/" shows as "world" and not as an empty name.
  out.name = r->path.rel.empty() ? baseName(CleanPath(root)) : baseName(r->path.resolved);
  out.path = r->path.rel;
  out.type = S_ISDIR(st->st_mode) ? "dir" : "file";
  out.size = st->st_size;
  out.modified = FormatRFC3339(mtimeOf(*st));
  // These three helpers open the root again on their own and turn a failure into false or no
  // value, so a damaged metadata file does not make Stat fail.
  out.is_writable = isWritablePath(container_type, root, out.path);
  out.has_backup = hasBackup(root, out.path);
  out.source = sourceForPath(root, out.path);
  return out;
}

Result<ReadResponse> Read(const std::string& root, std::string_view rel) {
  auto r = resolveForRead(root, rel);
  if (!r) return Fail(std::move(r.error()));
  auto opened = openRegular(*r);
  if (!opened) return Fail(std::move(opened.error()));
  // Refuses a file already known to be too large before reading any of it.
  if (opened->second.st_size > kReadLimit) return Fail(ErrTooLarge);
  // Bounded again while reading: the file may grow after the check.
  auto content = readAllFd(opened->first.get(), r->path.resolved, kReadLimit, ErrTooLarge);
  if (!content) return Fail(std::move(content.error()));
  if (isBinary(*content)) return Fail(ErrBinaryFile);
  ReadResponse out;
  out.path = r->path.rel;
  // Taken from the bytes actually read, so it matches the content even if the file changed after
  // the stat. It must be read before the move on the next line.
  out.size = static_cast<int64_t>(content->size());
  out.content = std::move(*content);
  return out;
}

// Applies neither the size limit nor the binary test of Read. The caller receives the open
// descriptor and with it the duty to keep it alive while streaming.
Result<Download> OpenDownload(const std::string& root, std::string_view rel) {
  auto r = resolveForRead(root, rel);
  if (!r) return Fail(std::move(r.error()));
  auto opened = openRegular(*r);
  if (!opened) return Fail(std::move(opened.error()));
  // Back to blocking reads for whoever streams it.
  const int flags = ::fcntl(opened->first.get(), F_GETFL);
  if (flags >= 0) ::fcntl(opened->first.get(), F_SETFL, flags & ~O_NONBLOCK);
  Download out;
  out.fd = std::move(opened->first);
  // The size at the time of opening; a file that is still being written may have grown by the time
  // it is streamed.
  out.size = opened->second.st_size;
  out.modified = mtimeOf(opened->second);
  out.name = baseName(r->path.resolved);
  return out;
}

// True just for an existing regular file: a missing one gives false even where the rules would
// allow creating it. The rule on the name comes first because it costs no disk access.
bool isWritablePath(std::string_view container_type, const std::string& root, std::string_view rel) {
  if (!isAllowedWrite(container_type, rel)) return false;
  auto tree = openRoot(root);
  if (!tree) return false;
  auto target = resolveExistingNoFollowFinal(tree->root, rel);
  if (!target) return false;
  auto dir = openParent(*tree, *target);
  if (!dir) return false;
  // The last component is not followed, so a link is seen as a link and gives false, whatever it
  // points to.
  auto st = lstatAt(dir->get(), *target);
  return st && S_ISREG(st->st_mode);
}

bool hasBackup(const std::string& root, std::string_view rel) {
  if (rel.empty()) return false;
  auto tree = openRoot(root);
  if (!tree) return false;
  // The name must stay equal to kOriginal in shadow.cpp, under which the copy is stored.
  auto fd = openInTree(*tree, shadowRel(rel) + "/original", O_PATH);
  if (!fd) return false;
  auto st = fstatFd(fd->get(), "");
  return st && !S_ISDIR(st->st_mode);
}

// No metadata file, an unreadable one, no entry and a blank source all give nullopt. The metadata
// is read from disk on each call.
std::optional<std::string> sourceForPath(const std::string& root, std::string_view rel) {
  if (rel.empty()) return std::nullopt;
  auto tree = openRoot(root);
  if (!tree) return std::nullopt;
  auto metadata = loadMetadata(*tree);
  if (!metadata) return std::nullopt;
  const auto found = metadata->find(std::string(rel));
  if (found == metadata->end() || Trim(found->second.source).empty()) return std::nullopt;
  return found->second.source;
}

}  // namespace kvr::files
