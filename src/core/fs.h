// File-system helpers whose errors name the operation and the path
// ("open /x: no such file or directory", kind NotExist where it applies).
// Thread-safe as the underlying calls are.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"

namespace kvr {

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Reads a whole file that another user may have planted or replaced: a final
// symbolic link fails with "open <path>: is a symbolic link", anything but a
// regular file with "read <path>: not a regular file" (a FIFO never blocks
// the caller), a file over `max_bytes` with "read <path>: larger than <n> MB".
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// Reads a file that must be private to the agent's user (a secret) into
// `out`, with no copy elsewhere, and returns its length. Refused as
// ReadRegularFile refuses, and also when the file belongs to another user
// ("open <path>: owned by uid 1000, not by uid 0"), when its mode has a group
// or other bit ("open <path>: mode 0644 lets group or others in; want 0600"),
// or when it holds more than out.size() bytes ("read <path>: larger than ...").
Result<std::size_t> ReadPrivateFile(const std::string& path, std::span<char> out);

// Creates `path` and missing parents with `mode` (before the umask); an
// existing directory is fine.
Result<void> MkdirAll(const std::string& path, mode_t mode);

// Writes all of `data` to `fd`, through short and interrupted writes; a
// failure is "write <shown>: ...".
Result<void> WriteAll(int fd, std::string_view data, std::string_view shown);

// A new file that takes the place of `path` when committed: a temporary file
// in the same directory (".kvr-" prefix, created exclusively with `mode`
// before the umask), written, flushed to stable storage and renamed over
// `path`. Until Commit succeeds nothing changes at `path`, and the temporary
// file is removed when the object goes. The directory is held open, so the
// rename lands where the file was created. Move-only, one thread at a time.
class ReplacementFile {
 public:
  static Result<ReplacementFile> Create(const std::string& path, mode_t mode);
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ~ReplacementFile();

  int fd() const { return fd_; }
  const std::string& temp_path() const { return temp_; }

  Result<void> Write(std::string_view data);
  // The owner first: changing it clears set-id bits that a mode then restores.
  Result<void> SetOwner(uid_t uid, gid_t gid);
  // Exactly `mode`, whatever the umask.
  Result<void> SetMode(mode_t mode);
  // Flushes and closes the file, renames it over `path`, flushes the directory.
  Result<void> Commit();

 private:
  ReplacementFile(std::string path, std::string temp, int dir_fd, int fd)
      : path_(std::move(path)), temp_(std::move(temp)), dir_fd_(dir_fd), fd_(fd) {}
  Error fail(std::string_view op, int err);

  std::string path_;
  std::string temp_;
  int dir_fd_;
  int fd_;
  bool committed_ = false;
};

// Replaces `path` atomically with `data` and exactly `mode`: a
// ReplacementFile, flushed and renamed, the directory flushed.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Replaces the contents of a file that the server or an operator may also
// edit, in a folder another user may write: the old file's mode and owner
// carry over to the new one (a new file gets `mode` before the umask), and
// it is replaced by rename, so a crash or a full disk leaves the old file
// whole. A symbolic link at `path` is refused ("open <path>: is a symbolic
// link"), so is anything but a regular file ("open <path>: is a directory",
// "open <path>: not a regular file"); nothing is written through them.
Result<void> RewriteFile(const std::string& path, std::string_view data, mode_t mode);

// Lexical cleaning: repeated "/" collapsed, "." dropped, "x/.." folded, a
// trailing "/" dropped; "" becomes "."; "/.." stays "/".
std::string CleanPath(std::string_view path);
// Joins with "/" and cleans.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace kvr
