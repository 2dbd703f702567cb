// The two checks, their downloads, the update lock and the status file.
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/time.h"
#include "httpclient/httpclient.h"
#include "provcommon/provcommon.h"
#include "update/internal.h"

namespace kvr::update {
namespace {

using namespace std::chrono_literals;

// Carries out a single check from the manifest to the status file. Both checks start from a Result
// marked as failed, let stableTarget fill in the target, and save the outcome. CheckAvailable
// stops at comparing versions, while CheckAndUpdate takes the lock file and lets apply download,
// verify and link the release. After a successful switch the status is saved first, then the
// rollback guard is scheduled, and only then is the restart requested.
constexpr auto kManifestTimeout = 10s;
constexpr auto kBinaryTimeout = 30s;
constexpr auto kChecksumTimeout = 10s;
// Bodies kept in memory are small documents; the binary goes to disk but is
// bounded too, so a runaway server cannot fill it.
constexpr int64_t kMaxManifestBytes = int64_t{1} << 20;
constexpr int64_t kMaxChecksumBytes = int64_t{64} << 10;
constexpr int64_t kMaxBinaryBytes = int64_t{256} << 20;
constexpr std::size_t kMaxStatusBytes = std::size_t{1} << 20;
constexpr int kLockAttempts = 5;

// The callback keeps `prefix` as a view, so its text must outlive the request; the callers here
// pass literals. With "manifest " a 404 reads "manifest status 404".
httpclient::GetOptions statusOnly200(std::chrono::milliseconds timeout, int64_t max_bytes, std::string_view prefix) {
  httpclient::GetOptions options;
  options.timeout = timeout;
  options.max_body_bytes = max_bytes;
  options.on_response = [prefix](const httpclient::Response& response) -> kvr::Result<void> {
    if (response.status != 200) return Fail(fmt::format("{}status {}", prefix, response.status));
    return {};
  };
  return options;
}

kvr::Result<std::string> getSmall(const std::string& url, std::chrono::milliseconds timeout, int64_t max_bytes,
                                  std::string_view status_prefix) {
  std::string body;
  auto got = httpclient::Get(url, statusOnly200(timeout, max_bytes, status_prefix), [&body](std::string_view chunk) {
    body.append(chunk);
    return kvr::Result<void>{};
  });
  if (!got) return Fail(got.error());
  return body;
}

kvr::Result<Manifest> fetchManifest(const std::string& base) {
  auto body = getSmall(base + "manifest.json", kManifestTimeout, kMaxManifestBytes, "manifest ");
  if (!body) return Fail(body.error());
  return decodeManifest(*body);
}

kvr::Result<std::string> downloadSHA256(const std::string& url) {
  auto body = getSmall(url, kChecksumTimeout, kMaxChecksumBytes, "");
  if (!body) return Fail(body.error());
  return sha256Field(*body);
}

// Streams the body into `destination` (created or truncated, never through
// a link) and flushes it.
kvr::Result<void> downloadFile(const std::string& url, const std::string& destination) {
  UniqueFd out;
  auto options = statusOnly200(kBinaryTimeout, kMaxBinaryBytes, "");
  auto status_check = options.on_response;
  options.on_response = [&](const httpclient::Response& response) -> kvr::Result<void> {
    if (auto ok = status_check(response); !ok) return ok;
    // Opened only after a 200 status, so an error answer neither creates nor truncates the file.
    // The file gets its execute bits in apply, after the checksum has matched.
    out.reset(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return Fail(ErrnoError("open", destination, errno));
    return {};
  };
  auto got = httpclient::Get(url, options, [&](std::string_view chunk) -> kvr::Result<void> {
    return WriteAll(out.get(), chunk, destination);
  });
  if (!got) return Fail(got.error());
  // The data must be on disk before apply renames the file; otherwise a crash could leave the
  // final name on an incomplete binary.
  if (::fsync(out.get()) != 0) return Fail(ErrnoError("sync", destination, errno));
  return {};
}

// Hashes the file as read back from its path, not the chunks as they arrived, so a bad write is
// caught too. Hex digits may be in either case.
kvr::Result<void> verifySHA256(const std::string& path, std::string_view expected) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return Fail(ErrnoError("open", path, errno));
  auto digest = provcommon::FileDigestHex(in.get(), path, "sha256");
  if (!digest) return Fail(digest.error());
  if (!EqualFold(*digest, expected)) return Fail("checksum mismatch");
  return {};
}

// Starting as "error" means that a path which sets no other status reports a failure. The time is
// that of the start of the check, not of its end.
Result started(std::string_view current_version) {
  Result result;
  result.status = "error";
  result.current = normalizeVersion(current_version);
  result.checked_at_utc = FormatRFC3339(std::chrono::system_clock::now());
  return result;
}

// Steps 2-5 of both checks: the manifest and its stable target.
kvr::Result<Manifest> stableTarget(const std::string& base, Result& result) {
  auto manifest = fetchManifest(base);
  if (!manifest) return Fail(manifest.error());
  if (manifest->schema_version != 1) return Fail(fmt::format("unsupported manifest schema: {}", manifest->schema_version));
  auto stable = manifest->channels.find("stable");
  std::string target = stable == manifest->channels.end() ? "" : normalizeVersion(stable->second);
  if (target.empty()) return Fail("missing stable channel version");
  // Set only once the target is known, so the status names a target even when a later step fails,
  // and has none when the manifest was unusable.
  result.target = std::move(target);
  return manifest;
}

// Steps 7-21 of CheckAndUpdate, under the lock: the install and the switch.
kvr::Result<void> apply(const Layout& layout, const std::string& base, const Manifest& manifest, Result& result) {
  const std::string& target = result.target;
  // The checks down to the release name touch no files, so a refusal among them leaves directories
  // and links as they were. An empty min_supported compares as 0.0.0 and sets no limit.
  if (compareVersions(target, normalizeVersion(manifest.min_supported)) < 0) return Fail("target below min_supported");
  // The target has lost its "v" by now, so the manifest must list artifacts under "1.4.0", not
  // "v1.4.0".
  auto artifact = manifest.artifacts.find(target);
  if (artifact == manifest.artifacts.end()) return Fail("missing artifacts for target version");
  if (artifact->second.binary.empty() || artifact->second.sha256.empty()) return Fail("artifact paths missing");
  // The target names a directory; a manifest must not steer it elsewhere.
  if (!isReleaseName(target)) return Fail(fmt::format("invalid target version {}", Quote(target)));

  // Must come before updateSymlinks, which derives the previous link from the current one. On a
  // flat installation this step copies the installed program into a release directory, giving the
  // rollback something to return to.
  if (auto prepared = ensureCurrentSymlinks(layout, result.current); !prepared) {
    return Fail(fmt::format("prepare current symlink: {}", prepared.error()));
  }
  const std::string dir = layout.releases() + "/" + target;
  if (auto made = MkdirAll(dir, 0755); !made) return Fail(made.error());
  // Downloaded under a side name, so a failed transfer or checksum leaves any binary already in
  // this directory intact. A leftover is truncated by the next download.
  const std::string download = dir + "/kvr-agent.new";
  if (auto got = downloadFile(base + artifact->second.binary, download); !got) {
    return Fail(fmt::format("download binary: {}", got.error()));
  }
  auto expected = downloadSHA256(base + artifact->second.sha256);
  if (!expected) return Fail(fmt::format("download sha256: {}", expected.error()));
  if (auto verified = verifySHA256(download, *expected); !verified) {
    return Fail(fmt::format("sha256 verify failed: {}", verified.error()));
  }
  if (::chmod(download.c_str(), 0755) != 0) return Fail(fmt::format("chmod: {}", ErrnoError("chmod", download, errno)));
  const std::string binary = dir + "/kvr-agent";
  // Both names are in the same directory, so the rename replaces the binary in one step; the mode
  // is already set when the final name appears.
  if (::rename(download.c_str(), binary.c_str()) != 0) {
    return Fail(fmt::format("install: {}", ErrnoError2("rename", download, binary, errno)));
  }
  if (auto switched = updateSymlinks(layout, target); !switched) {
    return Fail(fmt::format("update symlinks: {}", switched.error()));
  }
  // Needed even when the current link existed before: ensureCurrentSymlinks then returns early
  // without looking at the program path. A failure here comes after the current link has already
  // moved to the new release.
  if (auto linked = replaceSymlink(layout.current() + "/kvr-agent", layout.program()); !linked) {
    return Fail(fmt::format("update current symlink: {}", linked.error()));
  }
  const char* keep = std::getenv("KVR_AGENT_KEEP_RELEASES");
  // Runs after the switch, so the links that shield releases from pruning already name the new and
  // the former one. A failure is only logged, since the new release is in place by then.
  if (auto pruned = pruneOldReleases(layout, keepReleases(keep ? std::optional<std::string_view>(keep) : std::nullopt));
      !pruned) {
    Logf("[update] prune warning: {}", pruned.error());
  }
  return {};
}

}  // namespace

// Empty fields are left out, so a reader must treat a missing field as empty; only the status is
// written unconditionally.
void WriteResult(JsonWriter& out, const Result& result) {
  out.BeginObject().Field("status", result.status);
  if (!result.current.empty()) out.Field("current", result.current);
  if (!result.target.empty()) out.Field("target", result.target);
  if (!result.error.empty()) out.Field("error", result.error);
  if (!result.checked_at_utc.empty()) out.Field("checked_at_utc", result.checked_at_utc);
  out.EndObject();
}

// Best effort: a status that cannot be saved does not change the outcome of the check. The atomic
// write keeps a concurrent reader from seeing half a document.
void writeStatus(const Layout& layout, const Result& result) {
  if (!MkdirAll(layout.stateDir(), 0755)) return;
  JsonWriter out(JsonWriter::Style::Indented);
  WriteResult(out, result);
  (void)WriteFileAtomic(layout.statusFile(), out.Finish(false), 0644);
}

Result readStatus(const Layout& layout) {
  auto text = ReadRegularFile(layout.statusFile(), kMaxStatusBytes);
  if (!text) return {};
  Result result;
  JsonFields fields;
  fields.Bind("status", result.status)
      .Bind("current", result.current)
      .Bind("target", result.target)
      .Bind("error", result.error)
      .Bind("checked_at_utc", result.checked_at_utc);
  // Returns a fresh Result instead of one that a failed decode may have partly filled. A missing
  // or unreadable file gives the same empty Result.
  if (!fields.Decode(*text)) return {};
  return result;
}

// Every failure is reported as busy, including a state directory that cannot be created, so the
// message alone does not prove that another update is running.
kvr::Result<UpdateLock> UpdateLock::Acquire(const Layout& layout) {
  const Error busy("update already in progress");
  if (!MkdirAll(layout.stateDir(), 0755)) return Fail(busy);
  const std::string path = layout.lockFile();
  // A holder that finishes removes the file while still holding it, so a
  // lock taken on an inode that has since left the path is tried again.
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO; the check for a regular file
    // below turns away other special files.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (fd.get() < 0) return Fail(busy);
    // The kernel drops the lock when its holder dies, so a file left by a crash does not block
    // later updates.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Fail(busy);
    struct stat held{}, named{};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return Fail(busy);
    // Example: A holds inode 7 and B has it open. A unlinks it and closes, then C creates inode 8
    // at the path and locks that. B now gets the lock on 7, and without this comparison B and C
    // would both go ahead.
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      return UpdateLock(path, std::move(fd));
    }
  }
  return Fail(busy);
}

// The file is unlinked before the descriptor is closed. In the other order, a new holder could
// lock the file in between and have it removed from under it. A second call does nothing.
void UpdateLock::Release() {
  if (fd_.get() < 0) return;
  ::unlink(path_.c_str());
  fd_.reset();
}

// Takes no lock, so it can run beside an update, and whichever finishes last determines the saved
// status. A current version above the target counts as "noop".
Result CheckAvailable(std::string_view current_version) {
  const Layout layout = installLayout();
  Result result = started(current_version);
  if (auto manifest = stableTarget(artifactBaseURL(), result); !manifest) {
    result.error = manifest.error().Text();
  } else {
    result.status = compareVersions(result.current, result.target) < 0 ? "available" : "noop";
  }
  writeStatus(layout, result);
  return result;
}

Result CheckAndUpdate(std::string_view current_version) {
  const Layout layout = installLayout();
  Result result = started(current_version);
  auto lock = UpdateLock::Acquire(layout);
  if (!lock) {
    result.error = lock.error().Text();
    writeStatus(layout, result);
    return result;
  }
  // Only done under the lock, because the temporary links of another running update would carry
  // the same prefix.
  removeStaleTempLinks(layout);

  const std::string base = artifactBaseURL();
  auto manifest = stableTarget(base, result);
  if (!manifest) {
    result.error = manifest.error().Text();
  } else if (compareVersions(result.current, result.target) == 0) {
    // Only equal versions stop here, unlike in CheckAvailable: if stable goes from 1.5.0 back to
    // 1.4.0, an agent on 1.5.0 installs 1.4.0, provided min_supported allows it.
    result.status = "noop";
  } else if (auto applied = apply(layout, base, *manifest, result); !applied) {
    result.error = applied.error().Text();
  } else {
    result.status = "updated";
    // Saved before the restart is requested, since that restart ends this process.
    writeStatus(layout, result);
    // The guard runs as a unit of its own and so survives the restart. It has to be scheduled
    // first, as this process may be stopped soon after the request. If scheduling fails, the
    // update goes ahead without automatic rollback.
    if (auto guard = scheduleRollbackGuard(layout, result.target); !guard) {
      Logf("[update] rollback guard warning: {}", guard.error());
    }
    // On a separate thread, so the caller can get the result without waiting for systemctl.
    auto restarting = StartDetached("update restart", [] {
      if (auto restarted = restartService(); !restarted) Logf("[update] restart failed: {}", restarted.error());
    });
    if (!restarting) Logf("[update] restart failed: {}", restarting.error());
    return result;
  }
  writeStatus(layout, result);
  return result;
}

Result ReadStatus() { return readStatus(installLayout()); }

}  // namespace kvr::update
