// The update module's internals, shared with its tests: version texts, the
// manifest, the settings, the installation layout and the update lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "update/update.h"

namespace kvr::update {

// ---- versions ----

// Trimmed, one leading "v" removed.
std::string normalizeVersion(std::string_view version);
// -1, 0 or 1 by the leading digits of the first three "."-parts (missing
// parts are 0; 1.2.3-rc1, 1.2.3 and 1.2.3.9 are equal).
int compareVersions(std::string_view a, std::string_view b);
// Exactly three non-empty all-digit parts.
bool isSemverLike(std::string_view version);
// A version that can name a release directory: 1 to 64 of [A-Za-z0-9._+-],
// not starting with "." (so never "." or "..", never a path).
bool isReleaseName(std::string_view version);

// ---- the manifest ----

struct Artifact {
  std::string binary;  // relative to the agents base URL
  std::string sha256;  // the same
  // The release's kvr-holder and its checksum file, the same way; both
  // empty: the running release's holder is copied.
  std::string holder;
  std::string holder_sha256;
};

struct Manifest {
  int64_t schema_version = 0;
  std::string latest;
  std::string min_supported;
  std::map<std::string, std::string> channels;
  std::map<std::string, Artifact> artifacts;  // linux_amd64 of each version
  std::string released_at;
};

// Unknown keys ignored, keys matched exactly then ignoring case; a value of
// the wrong type fails with the decoder's error.
kvr::Result<Manifest> decodeManifest(std::string_view text);
// The first white-space separated field of a checksum file; "empty sha256
// file" when there is none.
kvr::Result<std::string> sha256Field(std::string_view body);

// KVR_ARTIFACT_BASE_URL (trimmed) or the default, trailing "/" removed, then
// "/agents/".
std::string artifactBaseURL();

// ---- settings ----

struct PeriodicSettings {
  bool enabled = true;
  std::string mode;  // "auto" or "notify" when enabled
  Duration interval{};
};
// The mode and interval from the two variables' values (nullopt: unset),
// with the log lines that explain the choice, in order.
PeriodicSettings periodicSettings(std::optional<std::string_view> mode, std::optional<std::string_view> interval,
                                  std::vector<std::string>& lines);
// The periodic checks: `check` once `first_delay` has passed, then at every
// tick of a fixed-rate grid of `interval` that starts when the first ends. A
// tick that fell due during a check runs as soon as it ends; any further
// missed ticks are dropped, so checks never overlap nor bunch up. The clock
// is the caller's; stops once `check` returns false (never, in the agent).
struct PeriodicClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
};
void runPeriodic(Duration first_delay, Duration interval, const PeriodicClock& clock, const std::function<bool()>& check);
// KVR_AGENT_KEEP_RELEASES: a decimal integer of at least 2; else 3.
int keepReleases(std::optional<std::string_view> value);

// ---- layout ----

// Where an installation lives: /opt/kvr-agent, or a test's folder.
struct Layout {
  std::string base;
  std::string releases() const { return base + "/releases"; }
  std::string current() const { return base + "/current"; }
  std::string previous() const { return base + "/previous"; }
  std::string program() const { return base + "/kvr-agent"; }
  std::string release(std::string_view version) const { return releases() + "/" + std::string(version); }
  std::string stateDir() const { return base + "/state"; }
  std::string statusFile() const { return stateDir() + "/update.json"; }
  std::string lockFile() const { return stateDir() + "/update.lock"; }
  // The version the rollback guard last rolled back, written by the guard.
  std::string rejectedFile() const { return stateDir() + "/rejected-version"; }
};
Layout installLayout();

// Replaces the link at `link` with one to `target` by renaming a new link
// from a temporary name in the same folder over it, so the path always names
// the old link or the new one. A directory (not a link) at `link` is removed
// first.
kvr::Result<void> replaceSymlink(const std::string& target, const std::string& link);
// Copies through a temporary file renamed into place, mode 0755.
kvr::Result<void> copyFile(const std::string& source, const std::string& destination);
// Copies the kvr-holder of folder `from` into folder `to` (as copyFile). One
// missing in `from` is logged, not an error: the agent names it when it
// starts a server.
kvr::Result<void> copyHolder(const std::string& from, const std::string& to);
// Migrates a flat installation (no "current", or a program path that is a
// file) into releases/<current>, its kvr-holder with it.
kvr::Result<void> ensureCurrentSymlinks(const Layout& layout, std::string_view current);
// previous := releases/<running>; current := releases/<target>.
kvr::Result<void> updateSymlinks(const Layout& layout, std::string_view target, std::string_view running);
// What a link leads to, as written; nullopt when it is no link.
std::optional<std::string> readLink(const std::string& path);

// The three links as they were before a switch, to put back when the switch
// or the restart fails.
struct LinkSnapshot {
  std::optional<std::string> current, previous, program;
};
LinkSnapshot snapshotLinks(const Layout& layout);
kvr::Result<void> restoreLinks(const Layout& layout, const LinkSnapshot& snapshot);

// The version in the rejected-version record, normalised; empty when there
// is none or it names no release.
std::string readRejected(const Layout& layout);
void clearRejected(const Layout& layout);
// Links left under temporary names by a process that died mid-switch.
void removeStaleTempLinks(const Layout& layout);

struct Rel {
  std::string name;
  std::string path;
};
// The releases to remove: three-part versions beyond the newest `keep`,
// except the protected paths.
std::vector<Rel> pruneSelection(std::vector<Rel> releases, const std::vector<std::string>& protected_paths, int keep);
kvr::Result<void> pruneOldReleases(const Layout& layout, int keep);

// The address the rollback guard probes, "http://127.0.0.1:18888", from the
// agent's listen address: a wildcard or empty host becomes loopback.
std::string probeBaseURL(std::string_view listen_address);
// The guard's shell script and the positional arguments that follow its name.
extern const std::string_view kGuardScript;
std::vector<std::string> guardArguments(const Layout& layout, std::string_view target, std::string_view probe_url,
                                        std::string_view token_copy, std::chrono::seconds delay);
kvr::Result<void> scheduleRollbackGuard(const Layout& layout, std::string_view target);
kvr::Result<void> restartService();
// The probe's check: success when the agent at `base_url` is healthy and
// runs `target`; `token` (may be empty) goes in an Authorization header.
kvr::Result<void> probeAgent(const std::string& base_url, std::string_view target, std::string_view token);

// ---- the update lock ----

// Held while an update runs: an advisory lock on the lock file, which the
// kernel lets go of when the process ends, so a file left by a dead agent
// is free. Release (or destruction) removes the file, then unlocks.
class UpdateLock {
 public:
  // "update already in progress" when another holder has it (or the state
  // folder cannot be made).
  static kvr::Result<UpdateLock> Acquire(const Layout& layout);
  UpdateLock(UpdateLock&&) noexcept = default;
  UpdateLock& operator=(UpdateLock&&) = delete;
  ~UpdateLock() { Release(); }
  void Release();

 private:
  UpdateLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

// ---- status ----

void writeStatus(const Layout& layout, const Result& result);
Result readStatus(const Layout& layout);

}  // namespace kvr::update
