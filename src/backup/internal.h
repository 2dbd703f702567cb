// What the units of the backup module share: ids and path rules, sidecars,
// the backup log, and the archive writer and reader. Not part of the
// module's surface; the unit tests and the benchmark use it directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup.h"
#include "core/error.h"
#include "core/time.h"
#include "state/config.h"

namespace kvr::backup {

// The shadow-copy folder of the file service; never archived.
inline constexpr std::string_view kShadowDirName = ".kvr-shadow";
inline constexpr std::string_view kManifestEntryName = "backup_manifest.json";
inline constexpr int kMaxBackups = 10;
// Checkpoints kept by a checkpoint's own pruning; they count towards the
// ten of a manual backup's pruning as well.
inline constexpr int kMaxCheckpoints = 3;

struct createOptions {
  std::string backupType;
  std::string reason;
  bool prune = false;
  bool pruneCheckpoints = false;
  std::string spareID;  // never pruned (the backup a restore is about to read)
};

Result<void> requireMinecraft(const std::optional<state::Config>& config);
bool safeID(std::string_view id);
// Trimmed and cleaned; rejects "", ".", "..", absolute and "../" paths, and
// any with a NUL.
bool safeRel(std::string_view path);
// The world and the candidate files and folders that exist in the server
// root; a candidate that is a link is left out (and logged).
std::vector<std::string> defaultPaths(const state::Config& config, const std::string& server_root);
Result<std::string> nextBackupID(SystemTime now);

Result<Manifest> create(const state::Config& config, const createOptions& options);
// A checkpoint before restoring `restoring_id`, then the checkpoints pruned
// to the newest kMaxCheckpoints, `restoring_id` spared.
Result<Manifest> createCheckpoint(const state::Config& config, std::string_view restoring_id);

// Indented, two spaces, newline at the end: the sidecar and the archive entry.
std::string marshalManifest(const Manifest& manifest);
Result<void> writeManifestSidecar(const Manifest& manifest);
Result<Manifest> readManifestSidecar(std::string_view id);
// The sidecar text of `id`: its members, "backup manifest id mismatch" when
// it names another id, type "manual" when it names none.
Result<Manifest> parseManifest(std::string_view text, std::string_view id);
Result<void> prune(int max_count);
// Removes all but the newest `keep` checkpoints, never `spare_id`; returns
// the ids removed.
Result<std::vector<std::string>> pruneCheckpoints(int keep, std::string_view spare_id);
// The archive file of a manifest in kRootDir: the last element of its
// `archive`, or the id's default name when that is blank.
std::string archivePath(const Manifest& manifest);

// One line appended to the backup log; the configuration prefix when given.
void backupLog(const state::Config* config, std::string_view message);
template <typename... Args>
void backupLogf(const state::Config* config, fmt::format_string<Args...> format, Args&&... args) {
  backupLog(config, fmt::format(format, std::forward<Args>(args)...));
}

// Bytes done of a total, reported while an archive is written or restored.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

struct ArchiveOptions {
  int workers = 1;
  int level = 6;
  ProgressFn progress;
};

// Writes the gzip-compressed tar of `manifest.paths` under `server_root`,
// then the manifest entry, to `archive_path`, and flushes it to stable
// storage. Fills file_count and total_bytes. Any failure (a read, a write, a
// full disk at the last block) is returned; the file may stay behind.
Result<void> writeArchive(const std::string& server_root, const std::string& archive_path, Manifest& manifest,
                          const ArchiveOptions& options);

// Removes each of `paths` under `server_root`, then extracts the archive's
// entries, each of which must lie inside one of them.
Result<void> restoreArchive(const std::string& server_root, const std::string& archive_path,
                            const std::vector<std::string>& paths, const ProgressFn& progress = {});
bool selectedPath(std::string_view name, const std::vector<std::string>& roots);
// Removes the restore staging folders (not links) in `server_root` last
// changed before `before`; returns their paths.
std::vector<std::string> sweepStaging(const std::string& server_root, SystemTime before);
// Where the archive entry `name` is extracted: its cleaned path relative to
// the server root, inside one of `paths`; nullopt for the manifest entry,
// which is not extracted. Errors: "archive contains unsafe path: <name>",
// "archive contains unexpected path: <name>".
Result<std::optional<std::string>> entryTarget(std::string_view name, const std::vector<std::string>& paths);

}  // namespace kvr::backup
