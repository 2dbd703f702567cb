// The guarded file view of the container: one tree (the game server's
// directory, or the dev workspace) that the control plane may list, read and
// download, and change within a path policy, with a shadow copy of each text
// file's content from before its first edit.
//
// Confinement: the tree itself is opened from "/" following no link and
// must be a directory of root or of the dev user (ErrBadRoot otherwise).
// Every path below it is resolved the documented way (links followed, then
// checked to lie inside the tree), and the file is then touched through the
// tree's descriptor with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so a
// link swapped in after the check is refused ("path outside runtime root")
// instead of followed.
//
// Owners: a replaced file keeps its owner and group; what the service
// creates in a dev container's tree (files, shadow copies, their folders)
// belongs to the dev user, elsewhere to the agent's user.
//
// Thread-safety: every operation may be called from any thread. Reads share
// nothing. The change operations are meant to run one at a time (the
// handlers hold the operation slot); Write and Revert also exclude the
// shadow clean-up. Only the clean-up logs (each leftover it removes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "core/unique_fd.h"
#include "state/config.h"

namespace kvr::files {

// "/home/dev/workspace" for a container whose type is "dev" ignoring letter
// case; otherwise (and without a configuration) mods::ResolveServerRoot.
std::string RuntimeRoot(const std::optional<state::Config>& config);

// The fixed errors of the module. Each carries a kind of its own, so callers
// recognise it by identity with IsError, also through wrapping. The
// platform's not-exist condition is passed through as it is (ErrorKind::NotExist).
extern const Error ErrInvalidPath;    // "invalid path"
extern const Error ErrPathEscape;     // "path outside runtime root"
extern const Error ErrForbiddenPath;  // "path not allowed"
extern const Error ErrNotFile;        // "path is not a file"
extern const Error ErrNotDir;         // "path is not a directory"
extern const Error ErrTooLarge;       // "file exceeds 2MB limit"
extern const Error ErrWriteTooLarge;  // "file exceeds 1MB limit" (writes, and every upload limit)
extern const Error ErrBinaryFile;     // "binary file"
extern const Error ErrDeleteDenied;   // "delete not allowed for this path"
extern const Error ErrWriteDenied;    // "write not allowed for this path"
extern const Error ErrUploadDenied;   // "upload denied"
extern const Error ErrAlreadyExists;  // "file already exists"
// The configured tree is reached through a link, is no directory, or belongs
// to another user than root or dev: "runtime root is not a directory owned by
// root or the dev user". Every operation refuses it.
extern const Error ErrBadRoot;
// True when `err` (or a link of its chain) is the fixed error `fixed`.
bool IsError(const Error& err, const Error& fixed);

// One directory entry; Path is relative to the resolved root after links.
struct Entry {
  std::string name;
  std::string path;
  std::string type;  // "dir" or "file" (of the followed target)
  int64_t size = 0;
  std::string modified;  // RFC 3339 UTC to the second
};

struct ListResponse {
  std::string path;  // "" for the root
  std::vector<Entry> entries;
  int limit = 200;
  bool truncated = false;  // the directory held more than 200 entries in all
};

struct StatResponse {
  std::string name;
  std::string path;
  std::string type;
  int64_t size = 0;
  std::string modified;
  bool is_writable = false;
  bool has_backup = false;
  std::optional<std::string> source;  // from the upload metadata
};

struct ReadResponse {
  std::string path;
  int64_t size = 0;
  std::string content;
  bool truncated = false;  // always false
};

// An open file for a download reply; the holder closes it.
struct Download {
  UniqueFd fd;
  int64_t size = 0;
  SystemTime modified{};
  std::string name;  // the last element of the resolved path
};

// A path after resolution: the resolved root, `resolved` absolute below it,
// `rel` relative to it ("" for the root itself).
struct WorldPath {
  std::string root;
  std::string resolved;
  std::string rel;
};

// `rel` normalised and refused when it names a hidden internal path
// (ErrInvalidPath, ErrForbiddenPath).
Result<std::string> NormalizeVisiblePath(std::string_view rel);

// Follows every link of root/rel, the last element included, and requires the
// result inside the resolved root and not hidden. Errors: ErrInvalidPath,
// ErrForbiddenPath, ErrPathEscape, not-exist, or the resolution's failure.
Result<WorldPath> ResolveWorldPath(const std::string& root, std::string_view rel);

// A directory's visible entries, directories first, then by lower-cased name;
// at most 200. Errors as ResolveWorldPath, ErrNotDir.
Result<ListResponse> List(const std::string& root, std::string_view rel);
// One path and what may be done with it. `container_type` as stored.
Result<StatResponse> Stat(std::string_view container_type, const std::string& root, std::string_view rel);
// A whole text file of at most 2 MiB. Errors: ErrNotFile, ErrTooLarge, ErrBinaryFile.
Result<ReadResponse> Read(const std::string& root, std::string_view rel);
// A regular file opened for reading, of any size. Error: ErrNotFile.
Result<Download> OpenDownload(const std::string& root, std::string_view rel);

// Replaces an existing file allowed by the write policy with `data` (at most
// 1 MiB of text), taking a shadow copy first when there is none; true when
// this write took it. Never creates a file (not-exist).
Result<bool> Write(std::string_view container_type, const std::string& root, std::string_view rel,
                   std::string_view data);
// Removes a file (or a link, never what it points to) allowed by the delete
// policy; returns the normalised path.
Result<std::string> Delete(std::string_view container_type, const std::string& root, std::string_view rel);
// Puts the shadow copy back (recreating a deleted file) and drops it;
// not-exist when there is none. Returns the normalised path.
Result<std::string> Revert(std::string_view container_type, const std::string& root, std::string_view rel);

// The body of an upload: fills up to `size` bytes of `buffer` and returns how
// many, 0 at the end of the body, or the read's error.
using BodyReader = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

struct UploadResult {
  int64_t size = 0;          // bytes written
  bool overwritten = false;  // the target existed before
};
// Streams `body` into a new file at `rel`, within the path's upload limit
// (lowered to `size_limit` when that is above 0 and below it), flushed to
// stable storage before it is renamed into place, and records it in the
// upload metadata. At most limit + 1 bytes are read from `body`.
// Errors: ErrUploadDenied, ErrAlreadyExists (without `overwrite`),
// ErrWriteTooLarge, not-exist for a missing parent. Blocks on `body`.
Result<UploadResult> Upload(std::string_view container_type, const std::string& root, std::string_view rel,
                            const BodyReader& body, int64_t size_limit, bool overwrite);

// Starts, once per process, the clean-up task: at once, then every 6 hours,
// it removes from the configured tree the shadow copies not modified for 7
// days and the service's temporary files (".kvr-write-", ".kvr-upload-",
// ".kvr-metadata-") not modified for 10 minutes, then runs `more_sweeps` in
// order (other modules' leftovers). Removals of leftovers are logged.
void StartCleanup(std::vector<std::function<void()>> more_sweeps);

}  // namespace kvr::files
