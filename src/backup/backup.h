// World backups of a Minecraft game container: tar.gz archives with manifest
// sidecars in one flat folder, listing, deletion, pruning to the newest ten,
// and restore with a checkpoint taken first.
//
// A backup is the pair <id>.tar.gz and <id>.json in kRootDir; it exists once
// its sidecar does, which is written only after the archive has been flushed
// to stable storage. Every step appends a line to the backup log.
//
// Thread-safety: Create, Restore and Delete change the folder and the server
// and are meant to run one at a time (the handlers hold the operation slot);
// List may run beside them. Create and Restore block for as long as the
// archive work takes (and Restore for the server's stop and start).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/error.h"
#include "core/text.h"
#include "state/config.h"

namespace kvr {
class JsonWriter;
}

namespace kvr::backup {

inline constexpr std::string_view kRootDir = "/opt/kvr-agent/backups";
inline constexpr std::string_view kBackupLogPath = "/opt/kvr-agent/logs/backup_restore.log";

struct Manifest {
  std::string id;
  std::string created_at_utc;
  std::string type;    // "manual" or "checkpoint"
  std::string reason;  // omitted from JSON when empty
  std::string container_type;
  std::string game;
  std::string variant;
  std::string version;
  int64_t vmid = 0;
  std::string archive;  // file name in kRootDir
  std::vector<std::string> paths;
  int64_t file_count = 0;
  int64_t total_bytes = 0;
};

// The manifest's members in declared order (reason left out when empty),
// into an object the caller has begun.
void WriteManifestMembers(JsonWriter& out, const Manifest& manifest);

// A manual backup, then pruning to the newest ten. On failure the manifest
// is empty; a partial archive may stay on disk, never listed.
Result<Manifest> Create(const state::Config& config);

// Every readable sidecar, newest first by created_at_utc (ties by when the
// sidecar was written); a missing folder is an empty list.
Result<std::vector<Manifest>> List();

// Removes the archive and the sidecar of `id` (trimmed). "invalid backup id",
// or an error of kind NotExist when neither file existed.
Result<void> Delete(std::string_view id);

struct RestoreResult {
  Manifest backup;
  Manifest checkpoint;
};

// Takes a checkpoint backup (and prunes the checkpoints to the newest three,
// sparing `id`), stops the server if it runs (30 s), replaces
// the manifest's paths in the server root with the archive's content and
// starts the server, waiting for readiness.
Result<RestoreResult> Restore(const state::Config& config, std::string_view id);

// How old a leftover must be before SweepLeftovers takes it.
inline constexpr Duration kLeftoverAge = std::chrono::minutes(10);

// Removes what interrupted backup work left behind, once older than
// kLeftoverAge: archives in kRootDir that no sidecar names and that have no
// sidecar of their own, the folder's ".kvr-" temporaries (archives and
// sidecars being written by a create that was killed), and the restore
// staging folders in the server root; links are neither followed nor
// removed. Each removal is logged ("[backup] cleanup: ..."). Does nothing
// while a backup create or restore runs; safe beside List, and at any other
// time (for the periodic clean-up).
void SweepLeftovers();

// ---- collaborators, initialised to the real operations; tests replace them
// while no backup operation runs ----
extern std::function<std::string(const state::Config&)> serverDir;
extern std::function<std::optional<pid_t>()> getServerPID;
extern std::function<Result<void>()> runSaveOff;
extern std::function<Result<void>()> runSaveOn;
extern std::function<Result<void>(Duration)> stopServerAndWait;
extern std::function<Result<void>(const state::Config&)> startServerReady;

// Compression threads of a create: KVR_BACKUP_WORKERS when it is a number
// from 1 to 256, otherwise half the CPUs the agent may use (its affinity
// mask and its cgroup's quota; at least one), so a backup leaves the other
// half to the running game.
int CompressionWorkers();

}  // namespace kvr::backup
