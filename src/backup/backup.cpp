// Sidecars, create, list, prune and delete, and the hooks to the server.

#include "backup/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "backup/internal.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/sweep.h"
#include "core/text.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/unique_fd.h"
#include "provcommon/provcommon.h"
#include "state/state.h"
#include "system/system.h"

namespace kvr::backup {

// Makes backups of a Minecraft server as a compressed archive plus a JSON sidecar in one folder,
// and lists, prunes and deletes them. The folder itself is the only record: List rebuilds its view
// from the sidecars on every call, and both prune functions work from that view. A create
// therefore puts the archive in place first and writes the sidecar after it, while removal goes
// the other way round. Calls to the running server go through the replaceable function objects
// below. SweepLeftovers clears what interrupted work left behind.
std::function<std::string(const state::Config&)> serverDir = provcommon::ServerDir;
std::function<std::optional<pid_t>()> getServerPID = system::GetServerPID;
std::function<Result<void>()> runSaveOff = [] { return system::RunMinecraftSaveOff(); };
std::function<Result<void>()> runSaveOn = system::RunMinecraftSaveOn;
std::function<Result<void>(Duration)> stopServerAndWait = system::StopServerAndWait;
std::function<Result<void>(const state::Config&)> startServerReady = system::StartServerReady;

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot distort the logged duration.
int64_t elapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string rootPath(std::string_view name) { return std::string(kRootDir) + "/" + std::string(name); }

// The prefix of every temporary file in the backup folder (core's atomic
// writer uses it too).
constexpr std::string_view kTempPrefix = ".kvr-";

// True when the path exists; a stat error other than not-found is returned.
Result<bool> exists(const std::string& path) {
  struct stat st;
  // lstat rather than stat: a link whose target is gone still occupies its name, so it must count
  // as existing.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(ErrnoError("lstat", path, errno));
}

// Temporary files of this folder (archives being written, sidecars being
// replaced) that a killed or failed create left behind. Creates run one at a
// time under the operation slot, so none of them is still being written.
void removeStaleTemps() {
  DIR* dir = ::opendir(std::string(kRootDir).c_str());
  if (dir == nullptr) return;
  // Names are gathered first and unlinked after the folder is closed, so the folder does not
  // change while it is being read.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    if (std::string_view(e->d_name).starts_with(kTempPrefix)) stale.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const auto& name : stale) ::unlink(rootPath(name).c_str());
}

// Moves a flushed archive from its temporary name to its final one, so a
// final name only ever holds a whole archive.
Result<void> commitArchive(const std::string& temp_path, const std::string& archive_path) {
  if (::rename(temp_path.c_str(), archive_path.c_str()) != 0) {
    return Fail(ErrnoError2("rename", temp_path, archive_path, errno));
  }
  // The archive's content was synced by writeArchive, but the new name lives in the folder.
  // Without this sync a power cut could lose the rename although the create had reported success.
  const int dir = ::open(std::string(kRootDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail(ErrnoError("open", std::string(kRootDir), errno));
  const int rc = ::fsync(dir);
  // Kept before close, which may overwrite errno.
  const int err = errno;
  ::close(dir);
  if (rc != 0) return Fail(ErrnoError("sync", std::string(kRootDir), err));
  return {};
}

// Turns saving back on when the create leaves with saves still off.
class DeferredSaveOn {
 public:
  // Holds references only, so the config and the id must outlive this object. In createSteps the
  // id is declared earlier and so destroyed later.
  DeferredSaveOn(const state::Config& config, const std::string& id) : config_(config), id_(id) {}
  // Runs on every way out of createSteps, error returns included. The result is dropped because
  // the create's own outcome is already decided by then.
  ~DeferredSaveOn() {
    if (!off_) return;
    backupLogf(&config_, "action=backup_create step=save_on status=deferred id={}", id_);
    (void)runSaveOn();
  }
  void MarkOff() { off_ = true; }
  void Clear() { off_ = false; }
  bool off() const { return off_; }

 private:
  const state::Config& config_;
  const std::string& id_;
  bool off_ = false;
};

// The order of the steps carries the guarantees: the id is chosen before saves go off, the archive
// reaches its final name before the sidecar exists, and pruning comes last. The two guards, for
// saves and for the temporary file, undo their step on any early return.
Result<Manifest> createSteps(const state::Config& config, const createOptions& options) {
  if (auto r = requireMinecraft(config); !r) return Fail(r.error());
  if (auto r = MkdirAll(std::string(kRootDir), 0755); !r) return Fail(r.error());
  removeStaleTemps();
  auto id = nextBackupID(std::chrono::system_clock::now());
  if (!id) return Fail(id.error());
  const std::string archive_name = *id + ".tar.gz";
  const std::string archive_path = rootPath(archive_name);

  const std::string server_root = serverDir(config);
  std::vector<std::string> paths = defaultPaths(config, server_root);
  backupLogf(&config, "action=backup_create step=metadata id={} archive={} root={} server_root={} paths={}", *id,
             archive_name, kRootDir, server_root, QuoteList(paths));

  DeferredSaveOn saves(config, *id);
  if (getServerPID()) {
    state::SetOperationMessage("flushing minecraft saves");
    backupLogf(&config, "action=backup_create step=save_off status=begin id={}", *id);
    if (auto r = runSaveOff(); !r) return Fail(Wrap("disable minecraft saves", r.error()));
    backupLogf(&config, "action=backup_create step=save_off status=complete id={}", *id);
    // From here on each early return turns saves back on through the destructor.
    saves.MarkOff();
  } else {
    backupLogf(&config, "action=backup_create step=save_off status=skipped id={} reason=server_not_running", *id);
  }

  state::SetOperationMessage("creating backup archive");
  Manifest manifest;
  manifest.id = *id;
  manifest.created_at_utc = FormatRFC3339(std::chrono::system_clock::now());
  const std::string_view type = Trim(options.backupType);
  // A blank type becomes "manual". The text matters later: pruneCheckpoints picks its candidates
  // by the exact type "checkpoint".
  manifest.type = type.empty() ? "manual" : std::string(type);
  manifest.reason = std::string(Trim(options.reason));
  manifest.container_type = config.container_type;
  manifest.game = config.game;
  manifest.variant = config.variant;
  manifest.version = config.version;
  manifest.vmid = config.vmid;
  manifest.archive = archive_name;
  // writeArchive walks these paths and adds file_count and total_bytes to the same manifest, so
  // the counts are complete only once it has returned.
  manifest.paths = paths;

  backupLogf(&config, "action=backup_create step=archive_write status=begin id={} archive_path={}", *id,
             archive_path);
  ArchiveOptions archive_options;
  archive_options.workers = CompressionWorkers();
  archive_options.progress = [](int64_t done, int64_t total) {
    state::SetOperationProgress(state::OperationProgress{done, total});
  };
  // Written under a temporary name and renamed once flushed: a full disk or
  // a kill leaves no partial archive under a backup's name, and a failed
  // create takes its partial archive away instead of leaving the disk full.
  const std::string temp_path = rootPath(std::string(kTempPrefix) + archive_name);
  struct RemoveTemp {
    const std::string& path;
    bool moved = false;
    ~RemoveTemp() {
      if (!moved) ::unlink(path.c_str());
    }
  } remove_temp{temp_path};
  auto written = writeArchive(server_root, temp_path, manifest, archive_options);
  // Cleared before the result is looked at, so a failed archive does not leave its progress
  // showing.
  state::SetOperationProgress(std::nullopt);
  if (!written) return Fail(written.error());
  if (auto r = commitArchive(temp_path, archive_path); !r) return Fail(r.error());
  // Set only once the archive has its final name; until then the guard unlinks the temporary one.
  remove_temp.moved = true;
  backupLogf(&config, "action=backup_create step=archive_write status=complete id={} files={} bytes={}", *id,
             manifest.file_count, manifest.total_bytes);

  // Saves come back on as soon as the archive is in place, so the sidecar and the pruning do not
  // prolong the time without them.
  if (saves.off()) {
    backupLogf(&config, "action=backup_create step=save_on status=begin id={}", *id);
    if (auto r = runSaveOn(); !r) return Fail(Wrap("enable minecraft saves", r.error()));
    // Reached only when saves are on again. If the call above fails, the flag stays set and the
    // destructor tries once more.
    saves.Clear();
    backupLogf(&config, "action=backup_create step=save_on status=complete id={}", *id);
  }

  backupLogf(&config, "action=backup_create step=manifest_sidecar status=begin id={}", *id);
  // Written after the rename, because this file is what makes List show the backup: an earlier
  // failure leaves nothing listed.
  if (auto r = writeManifestSidecar(manifest); !r) return Fail(r.error());
  backupLogf(&config, "action=backup_create step=manifest_sidecar status=complete id={}", *id);

  // Follows the sidecar, so the new backup is already part of the list that gets cut to
  // kMaxBackups.
  if (options.prune) {
    backupLogf(&config, "action=backup_create step=prune status=begin id={} max_count={}", *id, kMaxBackups);
    if (auto r = prune(kMaxBackups); !r) return Fail(r.error());
    backupLogf(&config, "action=backup_create step=prune status=complete id={}", *id);
  }
  if (options.pruneCheckpoints) {
    // Restores add a checkpoint each; left alone they would fill the disk.
    // A failure here costs room, not the restore it precedes.
    auto removed = pruneCheckpoints(kMaxCheckpoints, options.spareID);
    if (removed) {
      backupLogf(&config, "action=backup_create step=prune_checkpoints status=complete id={} max_count={} removed={}",
                 *id, kMaxCheckpoints, QuoteList(*removed));
    } else {
      backupLogf(&config, "action=backup_create step=prune_checkpoints status=failed id={} err={}", *id,
                 removed.error());
    }
  }
  return manifest;
}

}  // namespace

Result<void> requireMinecraft(const std::optional<state::Config>& config) {
  if (!config) return Fail("config required");
  if (!EqualFold(config->container_type, "game")) return Fail("backups are only available for game containers");
  if (!EqualFold(config->game, "minecraft")) return Fail("backups are only implemented for minecraft");
  return {};
}

// Paths come back relative to the server root, the world first. A candidate that is absent is left
// out without an error, since a server need not have, say, a whitelist.json.
std::vector<std::string> defaultPaths(const state::Config& config, const std::string& server_root) {
  std::string world(Trim(config.world));
  if (world.empty()) world = "world";
  const std::string candidates[] = {world,          "server.properties",   "whitelist.json", "ops.json",
                                    "banned-players.json", "banned-ips.json", "config"};
  std::vector<std::string> paths;
  for (const auto& candidate : candidates) {
    const std::string clean = CleanPath(Trim(candidate));
    if (!safeRel(clean)) continue;
    // Compared after cleaning, so a world folder named "config" is listed once and not archived
    // twice.
    if (std::find(paths.begin(), paths.end(), clean) != paths.end()) continue;
    struct stat st;
    if (::lstat(JoinPath(server_root, clean).c_str(), &st) != 0) continue;
    // A link is not followed (it may lead out of the server root), so it is
    // not listed either: a restore leaves it as it is.
    if (S_ISLNK(st.st_mode)) {
      backupLogf(&config, "action=backup_create step=skip_link path={}", clean);
      continue;
    }
    paths.push_back(clean);
  }
  return paths;
}

// Gives the plain stamp if it is free, then the stamp with _001 up to _999. It only looks and
// reserves nothing, so two creates must not run at once.
Result<std::string> nextBackupID(SystemTime now) {
  const std::string stamp = FormatStampUTC(now);
  for (int i = 0; i < 1000; ++i) {
    const std::string candidate = i == 0 ? stamp : fmt::format("{}_{:03d}", stamp, i);
    auto sidecar = exists(rootPath(candidate + ".json"));
    if (!sidecar) return Fail(sidecar.error());
    if (*sidecar) continue;
    // Both names must be free. An archive without a sidecar still blocks the id, otherwise the
    // rename in commitArchive would replace it.
    auto archive = exists(rootPath(candidate + ".tar.gz"));
    if (!archive) return Fail(archive.error());
    if (!*archive) return candidate;
  }
  return Fail("unable to allocate backup id");
}

// Wraps createSteps so that each outcome, whichever step it comes from, is logged once with its
// duration.
Result<Manifest> create(const state::Config& config, const createOptions& options) {
  backupLogf(&config, "action=backup_create status=begin requested_type={} reason={} prune={}", options.backupType,
             options.reason, options.prune);
  const auto start = Clock::now();
  auto result = createSteps(config, options);
  if (!result) {
    backupLogf(&config, "action=backup_create status=failed elapsed_ms={} err={}", elapsedMs(start), result.error());
    return Fail(result.error());
  }
  backupLogf(&config, "action=backup_create status=complete id={} archive={} paths={} files={} bytes={} elapsed_ms={}",
             result->id, result->archive, result->paths.size(), result->file_count, result->total_bytes,
             elapsedMs(start));
  return result;
}

Result<Manifest> Create(const state::Config& config) { return create(config, {"manual", "", true}); }

// Ordinary pruning is off here: prune cannot spare an id and could delete the very backup about to
// be restored. Checkpoints are pruned instead, with that id spared.
Result<Manifest> createCheckpoint(const state::Config& config, std::string_view restoring_id) {
  return create(config, {"checkpoint", "pre_restore", false, true, std::string(restoring_id)});
}

Result<void> writeManifestSidecar(const Manifest& manifest) {
  return WriteFileAtomic(rootPath(manifest.id + ".json"), marshalManifest(manifest), 0644);
}

Result<Manifest> readManifestSidecar(std::string_view id) {
  // The id becomes part of a file name, so it is checked before any path is built from it.
  if (!safeID(id)) return Fail("invalid backup id");
  auto text = ReadFile(rootPath(std::string(id) + ".json"));
  if (!text) return Fail(text.error());
  return parseManifest(*text, id);
}

// Returns the manifests newest first, an order that prune and pruneCheckpoints depend on. A
// missing folder means no backups yet and gives an empty list.
Result<std::vector<Manifest>> List() {
  const std::string root(kRootDir);
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return std::vector<Manifest>{};
    return Fail(ErrnoError("open", root, errno));
  }
  std::vector<std::string> ids;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".json")) continue;
    if (e->d_type == DT_DIR) continue;
    // Some file systems do not report the entry type in readdir, so it has to be looked up.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(rootPath(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    name.remove_suffix(5);
    ids.emplace_back(name);
  }
  ::closedir(dir);
  // Ties of the stamp (it counts seconds) go by when the sidecar was
  // written: an id's suffix is reused once pruned, so it tells nothing.
  struct Entry {
    Manifest manifest;
    int64_t written_ns = 0;
  };
  std::vector<Entry> entries;
  for (const auto& id : ids) {
    auto m = readManifestSidecar(id);
    // One unreadable sidecar does not hide the other backups. Being absent from the list, it is
    // also never chosen by the prune functions.
    if (!m) continue;
    struct stat st;
    // Widened to 64 bits before the multiplication: present-day seconds times a billion is about
    // 1.7e18, well inside int64_t. If stat fails, the 0 puts the entry last among equal stamps.
    const int64_t written = ::stat(rootPath(id + ".json").c_str(), &st) == 0
                                ? int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec
                                : 0;
    entries.push_back({std::move(*m), written});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.manifest.created_at_utc != b.manifest.created_at_utc) {
      return a.manifest.created_at_utc > b.manifest.created_at_utc;
    }
    if (a.written_ns != b.written_ns) return a.written_ns > b.written_ns;
    return a.manifest.id > b.manifest.id;
  });
  std::vector<Manifest> list;
  list.reserve(entries.size());
  for (auto& e : entries) list.push_back(std::move(e.manifest));
  return list;
}

// Counts every listed backup, checkpoints included. A limit of zero or less means no pruning, not
// the removal of everything.
Result<void> prune(int max_count) {
  if (max_count <= 0) return {};
  auto list = List();
  if (!list) return Fail(list.error());
  // The list is newest first, so everything from index max_count on is oldest: with a limit of 3
  // and 5 backups, indexes 3 and 4 go.
  for (std::size_t i = static_cast<std::size_t>(max_count); i < list->size(); ++i) {
    const Manifest& m = (*list)[i];
    // The sidecar first: a cut between the two leaves an unlisted archive,
    // never a listed backup without one.
    ::unlink(rootPath(m.id + ".json").c_str());
    ::unlink(archivePath(m).c_str());
  }
  return {};
}

// Keeps the newest checkpoints and returns the ids of the rest. The spared one is neither removed
// nor counted: with keep 2, checkpoints c5, c4, c3, c2 and c4 spared, c5 and c3 fill the quota and
// c2 goes.
Result<std::vector<std::string>> pruneCheckpoints(int keep, std::string_view spare_id) {
  auto list = List();
  if (!list) return Fail(list.error());
  std::vector<std::string> removed;
  int kept = 0;
  for (const Manifest& m : *list) {
    if (m.type != "checkpoint" || m.id == spare_id) continue;
    if (kept < keep) {
      ++kept;
      continue;
    }
    // The sidecar first, as in prune.
    ::unlink(rootPath(m.id + ".json").c_str());
    ::unlink(archivePath(m).c_str());
    removed.push_back(m.id);
  }
  return removed;
}

Result<void> Delete(std::string_view raw_id) {
  const std::string id(Trim(raw_id));
  if (!safeID(id)) return Fail("invalid backup id");
  std::string archive = rootPath(id + ".tar.gz");
  // Read before anything is unlinked, since only the sidecar can name a different archive. If it
  // is unreadable or names none, the name derived from the id is used.
  if (auto m = readManifestSidecar(id); m && !Trim(m->archive).empty()) archive = archivePath(*m);
  bool removed = false;
  // The sidecar first, as in prune.
  for (const std::string& path : {rootPath(id + ".json"), archive}) {
    if (::unlink(path.c_str()) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      // Stops at the first real error. When the sidecar cannot be removed, the archive is left
      // alone and the listed backup stays whole.
      return Fail(ErrnoError("remove", path, errno));
    }
  }
  // One missing file is accepted, so a half-removed backup can be deleted again. Only when neither
  // file was there is the backup reported as not found.
  if (!removed) return Fail(ErrnoError("remove", rootPath(id + ".json"), ENOENT));
  return {};
}

void SweepLeftovers() {
  const auto operation = state::GetOperation();
  // A running create or restore owns its temporary files and staging folder, so the whole sweep is
  // skipped.
  if (operation.in_progress && (operation.type == "backup_create" || operation.type == "backup_restore")) return;
  const SystemTime now = std::chrono::system_clock::now();

  // Archive names some sidecar gives (its own, or another file of the folder).
  std::vector<std::string> named;
  if (auto list = List()) {
    // Cuts off the folder and its slash, leaving the bare name that the match below compares with.
    for (const auto& m : *list) named.push_back(archivePath(m).substr(kRootDir.size() + 1));
  }
  UniqueFd dir(::open(std::string(kRootDir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() >= 0) {
    SweepOptions options;
    // The check above is only a snapshot, and a create may start right after it. The minimum age
    // protects its files, including an archive already renamed whose sidecar is not written yet.
    options.min_age = std::chrono::duration_cast<std::chrono::seconds>(kLeftoverAge);
    options.log_tag = "[backup]";
    // Selects temporary files by prefix, and archives that no listed manifest names and that have
    // no sidecar of their own. Every other name is left alone.
    options.match = [&](std::string_view name) {
      if (name.starts_with(kTempPrefix)) return true;
      if (name.starts_with('.') || !name.ends_with(".tar.gz")) return false;
      if (std::find(named.begin(), named.end(), name) != named.end()) return false;
      // A sidecar that does not read is no proof the archive is stray.
      name.remove_suffix(std::string_view(".tar.gz").size());
      const std::string sidecar = std::string(name) + ".json";
      // True when the sidecar cannot be found. A link by that name is not followed and counts as a
      // sidecar, even if its target is gone.
      return ::faccessat(dir.get(), sidecar.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0;
    };
    SweepStaleFiles(dir.get(), std::string(kRootDir), options, now);
  }

  if (auto config = state::LoadConfig(); config && requireMinecraft(*config)) {
    for (const auto& path : sweepStaging(serverDir(*config), now - kLeftoverAge)) {
      Logf("[backup] cleanup: removed restore staging folder {}", path);
    }
  }
}

// Half the usable CPUs but at least one: 8 give 4, and 1 gives 1 because 1 / 2 rounds down to 0.
// Each worker also costs memory, as the archive writer keeps 2 * workers + 2 blocks of 1 MiB, so
// 10 for 4 workers.
int CompressionWorkers() {
  if (const char* env = std::getenv("KVR_BACKUP_WORKERS"); env != nullptr) {
    // Text that is not a number, or a value outside 1 to 256, is ignored and the default below
    // applies.
    if (auto n = ParseInt(env); n && *n >= 1 && *n <= 256) return static_cast<int>(*n);
  }
  return std::max(1, UsableCPUCount() / 2);
}

}  // namespace kvr::backup
