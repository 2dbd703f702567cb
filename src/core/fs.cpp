/*
 * Reads, creates and replaces files through POSIX calls, turning errno into errors that name the
 * operation and the path. ReadRegularFile and ReadPrivateFile share openRegular, which opens first
 * and then checks the open descriptor. WriteFileAtomic and RewriteFile go through ReplacementFile
 * in a fixed order: Create, Write, owner and mode, then Commit; its destructor removes the
 * temporary file if the rename has not happened. CleanPath and JoinPath work on the text alone and
 * never look at the disk.
 */
#include "core/fs.h"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unique_fd.h"

namespace kvr {

namespace {

// 0 or the errno of the failing write.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the data: if 3 of 10 bytes went out, the next pass sends the
    // remaining 7.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

Result<void> WriteAll(int fd, std::string_view data, std::string_view shown) {
  if (const int err = writeAll(fd, data); err != 0) return Fail(ErrnoError("write", shown, err));
  return {};
}

namespace {

// The directory part, cleaned: "a/b" -> "a", "/x" -> "/", "x" -> ".".
std::string dirOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/x" yields "/" and not an empty string; CleanPath drops it in the
  // other cases.
  return CleanPath(path.substr(0, slash + 1));
}

std::string tempName() {
  uint32_t r = 0;
  // The clock stands in when no random bytes come. The name need not be unique, because Create
  // tries again when it is taken.
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    r = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return ".kvr-" + std::to_string(r);
}

// The name after the last "/": "a/b" -> "b".
std::string baseOf(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, err));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// `path` opened for reading when it is a regular file and no final link; a
// FIFO does not block the open. `st` gets its status.
Result<UniqueFd> openRegular(const std::string& path, struct stat& st) {
  // With O_NOFOLLOW a symbolic link as the last element fails with ELOOP, which gets its own
  // message below. Links in the directories before it are still followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return Fail(Error(ErrorKind::Permission, fmt::format("open {}: is a symbolic link", path)));
    return Fail(ErrnoError("open", path, errno));
  }
  // Taken from the descriptor, so the type, size and owner belong to the very file that will be
  // read, even if the name is pointed elsewhere meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(ErrorKind::Permission, fmt::format("read {}: not a regular file", path)));
  return fd;
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  struct stat st{};
  auto fd = openRegular(path, st);
  if (!fd) return Fail(fd.error());
  const Error too_large(ErrorKind::InvalidInput, fmt::format("read {}: larger than {}", path, FormatSizeLimit(max_bytes)));
  // Refuses an oversized file before reading any of it; the loop below checks again while it
  // reads.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return Fail(too_large);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    // The file may grow after the check.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return Fail(too_large);
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::size_t> ReadPrivateFile(const std::string& path, std::span<char> out) {
  struct stat st{};
  auto fd = openRegular(path, st);
  if (!fd) return Fail(fd.error());
  // Checked on the open descriptor, so a file swapped in after a check of the name cannot pass.
  if (st.st_uid != ::geteuid()) {
    return Fail(Error(ErrorKind::Permission, fmt::format("open {}: owned by uid {}, not by uid {}", path, st.st_uid, ::geteuid())));
  }
  // 0640 & 077 leaves 040 and is refused, while 0600 leaves 0. The owner's own bits are not
  // tested, so 0400 and 0700 pass too.
  if ((st.st_mode & 077) != 0) {
    return Fail(Error(ErrorKind::Permission, fmt::format("open {}: mode {} lets group or others in; want 0600", path,
                                                         FormatOctal(st.st_mode & 07777))));
  }
  const Error too_large(ErrorKind::InvalidInput, fmt::format("read {}: larger than {}", path, FormatSizeLimit(out.size())));
  std::size_t size = 0;
  for (;;) {
    // One byte of room past the buffer tells a full file from a larger one.
    char probe;
    // With a 4-byte buffer, a 4-byte file fills it and the read into probe then returns 0, giving
    // size 4. A 5-byte file puts its last byte into probe and is refused.
    char* at = size < out.size() ? out.data() + size : &probe;
    const ssize_t n = ::read(fd->get(), at, size < out.size() ? out.size() - size : 1);
    if (n == 0) return size;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (at == &probe) {
      ::explicit_bzero(&probe, sizeof probe);
      return Fail(too_large);
    }
    size += static_cast<std::size_t>(n);
  }
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st{};
  // stat follows links, so a symbolic link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir", path, ENOTDIR));
  }
  // Make the parent first; the element before the last "/" run.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  // For "/a/b" start is 3, so the parent "/a" is made first. For "/a" start is 1 and for "a" it is
  // 0: the parent is the root or the current directory, and the recursion ends.
  if (start > 1) {
    if (auto r = MkdirAll(path.substr(0, start - 1), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // "x/." and races with another creator end here with the directory in place.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir", path, err));
  }
  return {};
}

Result<ReplacementFile> ReplacementFile::Create(const std::string& path, mode_t mode) {
  const std::string dir = dirOf(path);
  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string tmp = JoinPath(dir, tempName());
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Reported as the temporary file that could not be made.
  if (dir_fd < 0) return Fail(ErrnoError("open", tmp, errno));
  int fd = -1;
  // Only a name already taken is worth another try; any other error ends the loop at once. O_EXCL
  // ensures that an existing file is never opened and overwritten here.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    if (attempt > 0) tmp = JoinPath(dir, tempName());
    fd = ::openat(dir_fd, baseOf(tmp).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int err = errno;
    ::close(dir_fd);
    return Fail(ErrnoError("open", tmp, err));
  }
  return ReplacementFile(path, std::move(tmp), dir_fd, fd);
}

// The descriptors left at -1 mark the source as empty, so its destructor neither closes them nor
// removes the temporary file that now belongs to the new object.
ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      committed_(other.committed_) {}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ < 0) return;
  // Reached with committed_ false when a write failed, Commit was never called, or Commit failed
  // before or at the rename.
  if (!committed_) ::unlinkat(dir_fd_, baseOf(temp_).c_str(), 0);
  ::close(dir_fd_);
}

Error ReplacementFile::fail(std::string_view op, int err) { return ErrnoError(op, temp_, err); }

Result<void> ReplacementFile::Write(std::string_view data) {
  if (const int err = writeAll(fd_, data); err != 0) return Fail(fail("write", err));
  return {};
}

Result<void> ReplacementFile::SetOwner(uid_t uid, gid_t gid) {
  if (::fchown(fd_, uid, gid) != 0) return Fail(fail("chown", errno));
  return {};
}

Result<void> ReplacementFile::SetMode(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return Fail(fail("chmod", errno));
  return {};
}

Result<void> ReplacementFile::Commit() {
  // The data is flushed before the rename; otherwise a crash could leave the new name on a file
  // whose contents never reached the disk.
  if (::fsync(fd_) != 0) return Fail(fail("sync", errno));
  const int rc = ::close(fd_);
  // Cleared even when close failed, so the destructor does not close the same number again, which
  // another thread may have been given by then.
  fd_ = -1;
  if (rc != 0) return Fail(fail("close", errno));
  if (::renameat(dir_fd_, baseOf(temp_).c_str(), dir_fd_, baseOf(path_).c_str()) != 0) {
    return Fail(ErrnoError2("rename", temp_, path_, errno));
  }
  // Set before the directory flush: if that flush fails, Commit returns an error although the new
  // file is already in place at the path.
  committed_ = true;
  // The rename is durable once the directory is.
  if (::fsync(dir_fd_) != 0) return Fail(ErrnoError("sync", dirOf(path_), errno));
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto file = ReplacementFile::Create(path, mode);
  if (!file) return Fail(file.error());
  if (auto r = file->Write(data); !r) return r;
  // The umask narrowed the mode at creation; set it exactly before the flush
  // so that the mode is as durable as the data.
  if (auto r = file->SetMode(mode); !r) return r;
  return file->Commit();
}

Result<void> RewriteFile(const std::string& path, std::string_view data, mode_t mode) {
  struct stat old{};
  // lstat describes a link itself instead of its target, which is what lets the next checks refuse
  // it.
  const bool exists = ::lstat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return Fail(ErrnoError("lstat", path, errno));
  if (exists && S_ISLNK(old.st_mode)) return Fail(Error(ErrorKind::Permission, fmt::format("open {}: is a symbolic link", path)));
  if (exists && S_ISDIR(old.st_mode)) return Fail(ErrnoError("open", path, EISDIR));
  if (exists && !S_ISREG(old.st_mode)) return Fail(Error(ErrorKind::Permission, fmt::format("open {}: not a regular file", path)));

  auto file = ReplacementFile::Create(path, mode);
  if (!file) return Fail(file.error());
  if (auto r = file->Write(data); !r) return r;
  if (exists) {
    if (auto r = file->SetOwner(old.st_uid, old.st_gid); !r) return r;
    // 07777 keeps the permission, set-id and sticky bits and drops the file-type bits of st_mode.
    if (auto r = file->SetMode(old.st_mode & 07777); !r) return r;
  }
  return file->Commit();
}

// Reads the path element by element at r and builds the result in out. In "a/../../b" the first
// ".." removes "a", the second has nothing left to remove and is kept with dotdot moved to 2, and
// "b" follows, giving "../b".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] cannot be folded by ".."
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element together with its slash: "a/b" becomes "a". It stops at dotdot, so
        // the root slash and any kept ".." survive. For a rooted path with nothing to remove,
        // neither branch runs and the ".." is dropped.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // In a rooted path of length 1, out is just the root slash, which already separates the next
      // element.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  return out.empty() ? "." : out;
}

// An empty part is left out, so "" and "b" give "b", not "/b"; two empty parts give "" where
// CleanPath would give ".". A leading slash in b does not restart the path, but ".." can climb out
// of a: "/srv" and "../x" give "/x".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

}  // namespace kvr
