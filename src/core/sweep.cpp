/*
 * Walks a directory tree depth first and unlinks old regular files whose names match. One Walk
 * carries the entry count and the result through the recursion, so the entry bound covers the
 * whole tree, not each directory. Names are tested before types: a matching name goes to the file
 * check and is never entered, even when it is a directory.
 */
#include "core/sweep.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/log.h"

namespace kvr {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

SystemTime mtimeOf(const struct stat& st) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

struct Walk {
  const SweepOptions& options;
  SystemTime now;
  std::size_t seen = 0;
  SweepResult result;

  void dir(int dir_fd, const std::string& shown, int depth) {
    // Opening "." gives the listing a descriptor of its own, which closedir later closes; dir_fd
    // stays open and belongs to the caller.
    const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return;
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(listing_fd));
    if (!listing) {
      ::close(listing_fd);
      return;
    }
    const int fd = ::dirfd(listing.get());
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // With max_entries 3, the fourth entry raises seen to 4 and ends the walk before it is
      // examined.
      if (++seen > options.max_entries) {
        result.stopped = true;
        return;
      }
      if (options.match(name)) {
        file(fd, shown, entry->d_name);
      } else if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
        // Some file systems report no type, so only a known directory marks the depth bound as
        // reached. Its siblings are still looked at.
        if (depth >= options.max_depth) {
          if (entry->d_type == DT_DIR) result.stopped = true;
          continue;
        }
        // O_NOFOLLOW: a link (or an entry swapped for one) is never entered.
        const int sub = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (sub < 0) continue;
        dir(sub, JoinPath(shown, name), depth + 1);
        ::close(sub);
        // The depth bound also sets stopped, but only the entry bound unwinds the recursion.
        if (result.stopped && seen > options.max_entries) return;
      }
    }
  }

  void file(int dir_fd, const std::string& shown_dir, const char* name) {
    struct stat st{};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    const SystemTime modified = mtimeOf(st);
    // With min_age 600, a file changed 599 seconds ago stays and one changed 600 seconds ago goes.
    // A modification time in the future gives a negative age, so that file stays too.
    if (now - modified < options.min_age) return;
    const std::string shown = JoinPath(shown_dir, name);
    // unlinkat never follows the name and never removes a directory.
    if (::unlinkat(dir_fd, name, 0) != 0) {
      // ENOENT means the file vanished after the fstatat; it is neither logged nor counted.
      if (errno != ENOENT) Logf("{} cleanup: could not remove leftover {}: {}", options.log_tag, shown, ErrnoText(errno));
      return;
    }
    ++result.removed;
    result.bytes += st.st_size;
    Logf("{} cleanup: removed leftover {} ({} bytes, modified {})", options.log_tag, shown, st.st_size,
         FormatRFC3339(modified));
  }
};

}  // namespace

SweepResult SweepStaleFiles(int dir_fd, const std::string& shown, const SweepOptions& options, SystemTime now) {
  Walk walk{options, now};
  walk.dir(dir_fd, shown, 0);
  if (walk.result.stopped) {
    Logf("{} cleanup: stopped in {} after {} entries (a bound of depth {} or {} entries)", options.log_tag, shown,
         walk.seen, options.max_depth, options.max_entries);
  }
  return walk.result;
}

}  // namespace kvr
