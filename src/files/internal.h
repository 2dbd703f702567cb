// Internal to files (and its tests): the path policy, the resolvers and the
// confined file-system calls behind the operations of files.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "core/error.h"
#include "core/spawn.h"
#include "core/time.h"
#include "core/unique_fd.h"
#include "files/files.h"

namespace kvr::files {

inline constexpr std::string_view kShadowDir = ".kvr-shadow";
inline constexpr std::string_view kMetadataFile = ".kvr_metadata.json";
inline constexpr std::string_view kWriteTempPrefix = ".kvr-write-";
inline constexpr std::string_view kUploadTempPrefix = ".kvr-upload-";
inline constexpr std::string_view kMetadataTempPrefix = ".kvr-metadata-";

inline constexpr int64_t kReadLimit = 2 * 1024 * 1024;
inline constexpr int64_t kWriteLimit = 1024 * 1024;
inline constexpr int64_t kJarUploadLimit = 250 * 1024 * 1024;
inline constexpr int64_t kDatapackUploadLimit = 100 * 1024 * 1024;
inline constexpr std::size_t kListLimit = 200;
inline constexpr std::size_t kBinaryProbe = 8192;
inline constexpr std::chrono::seconds kShadowCleanupPeriod{21600};
inline constexpr std::chrono::seconds kShadowMaxAge{604800};
// A temporary file untouched this long belongs to no running operation.
inline constexpr std::chrono::seconds kLeftoverAge{600};

// ---- path policy (policy.cpp) ----

// Trimmed, "/"-relative, free of NUL and other control characters, cleaned,
// not leaving the root; "" is the root. Otherwise ErrInvalidPath.
Result<std::string> normalizeRelativePath(std::string_view rel);
// normalizeRelativePath, then ErrForbiddenPath for a hidden internal path.
Result<std::string> normalizeAndCheckVisibleRel(std::string_view rel);
bool isHiddenInternalName(std::string_view name);
// The agent's temporary files (".kvr-" names: writes, uploads, mods, restores
// under way, or left by a killed agent): never listed, so a half-written file
// never shows as one the server has.
bool isTemporaryName(std::string_view name);
bool isShadowPath(std::string_view rel);
bool isHiddenInternalPath(std::string_view rel);
// Lexical: `target` is `root` or below it (both cleaned, absolute).
bool withinRoot(std::string_view root, std::string_view target);

bool isAllowedWrite(std::string_view container_type, std::string_view rel);
bool isAllowedDelete(std::string_view container_type, std::string_view rel);
// The upload limit in bytes, or nullopt when uploads to `rel` are refused.
std::optional<int64_t> uploadLimitForPath(std::string_view container_type, std::string_view rel);

// Empty is text; otherwise binary when the first 8,192 bytes hold a zero byte
// or are not valid UTF-8 (a character cut by that boundary included).
bool isBinary(std::string_view data);

// The shadow directory of `rel`, relative to the resolved root:
// ".kvr-shadow/<sha256 hex of rel>".
std::string shadowRel(std::string_view rel);
// The same below `resolved_root`.
std::string shadowPath(std::string_view resolved_root, std::string_view rel);

// ---- confinement (confine.cpp) ----

// Test seam: true makes openBeneath walk element by element with O_NOFOLLOW,
// as it does where the kernel lacks openat2.
extern bool force_nofollow_walk;

// Every link of the absolute `path` resolved (realpath); not-exist kept.
Result<std::string> resolveLinks(const std::string& path);

// The tree and a descriptor of it.
struct Tree {
  std::string root;  // absolute, cleaned, without links when it was opened
  UniqueFd fd;       // O_PATH directory
  // Who new files and folders of the service belong to; the agent's user
  // when unset.
  std::optional<Credential> new_owner;
};
// Opens the configured tree (mods::OpenTrustedRoot): ErrBadRoot for a link
// on the way, a non-directory or an owner other than root or dev;
// not-exist when it is missing.
Result<Tree> openRoot(const std::string& root);

// Opens `rel` (relative to `dirfd`, "" or "." for itself; no "..", no links)
// with `flags` (O_CLOEXEC and O_NOFOLLOW added). A link or an escape on the
// way is ErrPathEscape; other failures name `shown` (the absolute path).
Result<UniqueFd> openBeneath(int dirfd, std::string_view rel, int flags, mode_t mode, std::string_view shown);
// openBeneath below the tree's root, showing tree.root + "/" + rel.
Result<UniqueFd> openInTree(const Tree& tree, std::string_view rel, int flags, mode_t mode = 0);

// `path` relative to the resolved root ("" for the root); `path` must be
// withinRoot of it.
std::string relativeTo(std::string_view resolved_root, std::string_view path);

// Steps 3 to 6 of ResolveWorldPath for a normalised `rel`.
Result<WorldPath> resolveWorldPathIn(const std::string& resolved_root, std::string_view rel);

// A target whose parent directory was resolved and whose last element was
// not: the parent relative to the resolved root, and the name in it.
struct Target {
  std::string path;        // absolute
  std::string parent_rel;  // "" for the root
  std::string name;
};
Result<Target> resolveExistingNoFollowFinal(const std::string& resolved_root, std::string_view rel);
Result<Target> resolveForRestore(const std::string& resolved_root, std::string_view rel);
// Also requires the (followed) parent to be a directory, else ErrUploadDenied.
Result<Target> resolveUploadTarget(const std::string& resolved_root, std::string_view rel);

// The target's directory, opened beneath the tree (O_PATH).
Result<UniqueFd> openParent(const Tree& tree, const Target& target);
// fstatat without following the last element; errors name target.path.
Result<struct stat> lstatAt(int dirfd, const Target& target);

// Fills a new file through `fd`; `shown` names it in errors.
using FileFiller = std::function<Result<void>(int fd, const std::string& shown)>;
// Creates `prefix` + a random suffix in `dirfd` (exclusively, never through a
// link), fills it, sets `mode` exactly, flushes it to stable storage and
// renames it onto `name`, then flushes the directory. With `replace` false an
// existing `name` fails with Exist. The temporary name is removed on every
// failure. `shown_dir` names the directory in errors. With `owner` the new
// file is handed to it (by descriptor, before the mode and the rename).
Result<void> replaceFileAt(int dirfd, std::string_view shown_dir, std::string_view name, std::string_view prefix,
                           mode_t mode, bool replace, const FileFiller& fill,
                           const std::optional<Credential>& owner = std::nullopt);
// replaceFileAt with `data`, prefix ".kvr-write-".
Result<void> writeAtomic(int dirfd, std::string_view shown_dir, std::string_view name, std::string_view data,
                         mode_t mode, const std::optional<Credential>& owner);
// Removes `name` in `dirfd` with everything below it, never following a link.
Result<void> removeAllAt(int dirfd, std::string_view name, std::string_view shown);
// Copies `from` to its end into `to`; errors name `shown`.
Result<void> copyFd(int from, int to, std::string_view shown);
// Reads an opened file whole, failing with `too_large` past `limit` bytes.
Result<std::string> readAllFd(int fd, std::string_view shown, int64_t limit, const Error& too_large);

// ---- reads (read.cpp) ----

bool isWritablePath(std::string_view container_type, const std::string& root, std::string_view rel);
bool hasBackup(const std::string& root, std::string_view rel);
std::optional<std::string> sourceForPath(const std::string& root, std::string_view rel);

// ---- shadow copies and metadata (shadow.cpp) ----

struct ShadowMetadata {
  std::string path;
  std::string created_at;
  std::string last_modified_at;
};
struct Meta {
  std::string source;
  std::string uploaded_at;
};
using MetadataMap = std::map<std::string, Meta>;

// The upload metadata of the tree; empty when the file is missing or null.
Result<MetadataMap> loadMetadata(const Tree& tree);
Result<void> writeMetadata(const Tree& tree, const MetadataMap& metadata);
// Sets rel's entry to source "user", uploaded now.
Result<void> updateMetadata(const Tree& tree, std::string_view rel);

// Takes the shadow copy of the file `name` in `dirfd` when rel has none; true
// when it did.
Result<bool> ensureShadow(const Tree& tree, std::string_view rel, int dirfd, const Target& target);
Result<void> updateShadowMetadata(const Tree& tree, std::string_view rel, bool backup_created);
Result<ShadowMetadata> readShadowMetadata(int shadow_dirfd, std::string_view shown);
Result<void> writeShadowMetadataFile(int shadow_dirfd, std::string_view shown, const ShadowMetadata& metadata,
                                     const std::optional<Credential>& owner);

// Serialises Write and Revert with the clean-up.
std::mutex& shadowMutex();

// Removes the shadow directories of `root` last modified more than 7 days
// before `now`. Silent.
void cleanupShadowRoot(const std::string& root, SystemTime now);
// Removes, anywhere in the tree of `root` (links never followed, at most 32
// levels deep and 200,000 entries), the service's temporary files not
// modified for kLeftoverAge before `now`, and logs each. Returns how many.
std::size_t sweepLeftovers(const std::string& root, SystemTime now);
// One round of the clean-up on the configured tree (skipped without a
// configuration), then `more_sweeps`.
void cleanupRound(const std::vector<std::function<void()>>& more_sweeps);

// The owner of what the service creates in a tree of `container_type`: the
// dev user for "dev" (any case) when that user exists.
std::optional<Credential> newFileOwner(std::string_view container_type);

// RFC 3339 with an optional fraction and a "Z" or ±hh:mm offset.
std::optional<SystemTime> parseRFC3339(std::string_view text);

}  // namespace kvr::files
