// Mods of a Minecraft server: where the server lives, the scan of its "mods"
// folder (jar metadata read under size limits, the loader guessed from it,
// cached for 300 s per server root), and the changes: verified installs from
// the curated catalogue or Modrinth, enable, disable and removal into
// "mods-removed".
//
// Thread-safety: every function may run on any thread. Scans run beside each
// other and beside changes; the cache lock is held only around the map. The
// changes expect their caller to serialise them (the agent's operation slot).
// ScanMods, InstallCurated, SetEnabled and DeleteMod block on disk, and
// InstallCurated on the network (bounded by KVR_MOD_DOWNLOAD_TIMEOUT).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/error.h"
#include "core/unique_fd.h"
#include "state/config.h"

namespace kvr {
class JsonWriter;
}

namespace kvr::mods {

// The game server's root: KVR_SERVER_ROOT (trimmed, cleaned) when set, read on
// every call; otherwise the configuration's server directory, or
// "/opt/kvr/minecraft/vanilla/world" without a configuration.
std::string ResolveServerRoot(const std::optional<state::Config>& config);

// The kind of OpenTrustedRoot's refusals.
inline constexpr ErrorKind kUntrustedRoot = static_cast<ErrorKind>(0x180);
// Opens a tree the agent serves as root (the server root, the dev workspace)
// from "/", element by element, following no link, and requires a directory
// owned by root or by the user "dev": a user who may write one of its
// parents cannot point the agent at another part of the disk. A link or a
// non-directory on the way, or another owner, is an error of kind
// kUntrustedRoot naming it; a missing element is NotExist.
struct TrustedRoot {
  std::string path;  // absolute and cleaned
  UniqueFd fd;       // O_PATH
};
Result<TrustedRoot> OpenTrustedRoot(const std::string& root);
// Root, or the user "dev" once that user exists.
bool IsTrustedOwner(uid_t uid);

// Removes what killed installs left in the download folder and in the server
// root's mods folder (from the stored configuration), once older than the
// download timeout and at least ten minutes; logs each removal. For the
// periodic clean-up.
void SweepLeftovers();

// ---- Scan ---------------------------------------------------------------------

struct ModInfo {
  std::string id;
  std::string name;
  std::string version;   // "unknown" when the jar names none
  std::string filename;  // the name in the mods folder
  bool enabled = false;  // ".jar" rather than ".jar.disabled"
  std::string source;    // "manual" in a scan
};

struct ScanResponse {
  std::string variant;            // "fabric", "forge", "paper" or "unknown"
  std::string minecraft_version;  // omitted from JSON when empty
  std::string variant_version;    // omitted from JSON when empty
  std::vector<ModInfo> mods;      // sorted by file name
  std::string scan_timestamp;     // RFC 3339 UTC of the scan that filled the cache
};

// The scan of root/mods, from the cache when a scan of the same (cleaned)
// root is younger than 300 s. Fails only when the mods folder exists and
// cannot be read; unreadable or foreign jars are listed by their file names.
Result<ScanResponse> ScanMods(const std::string& root);
// Drops the cached scan of `root`, or every cached scan when `root` is empty.
void InvalidateCache(const std::string& root);
// The JSON object of a scan: variant, [minecraft_version], [variant_version],
// mods, total_count, scan_timestamp.
void WriteScanResponse(JsonWriter& out, const ScanResponse& scan);

// 1 to 64 of [a-zA-Z0-9._-].
bool IsValidModID(std::string_view id);

// ---- Changes ------------------------------------------------------------------

// The install body. Curated: mod_id, version, artifact_url, artifact_hash
// ("sha256:" + 64 hex digits). Modrinth: download_url, filename, and sha512
// (128 hex digits, optional "sha512:") or, when that is blank, sha1.
struct InstallRequest {
  std::string source;  // "curated" (also when blank) or "modrinth", any case
  std::string mod_id;
  std::string version;
  std::string artifact_url;
  std::string artifact_hash;
  std::string download_url;
  std::string filename;
  std::string sha512;
  std::string sha1;
};

// The reply of every change; restart_required is true on every success.
struct ActionResponse {
  bool success = false;
  std::string action;  // "installed", "enabled", "disabled" or "deleted"
  bool restart_required = false;
};
void WriteActionResponse(JsonWriter& out, const ActionResponse& action);

// The file name a curated install uses: the last element of artifact_url's
// path when it is a safe name (whatever its extension), else
// sanitized "<mod_id>-<version>.jar" (or "<mod_id>.jar" without a version).
std::string SafeInstallFilename(const InstallRequest& request);

// Downloads the jar (https only; from the hosts of KVR_MOD_ALLOWED_HOSTS,
// names separated by commas or blanks, or by default
// "artifacts.korvane.internal" and "cdn.modrinth.com", on every hop; at most
// two redirects and 200 MiB; within KVR_MOD_DOWNLOAD_TIMEOUT, 120 s by
// default), checks its digest and puts it into root/mods whole or not at all.
// Every refusal is an error whose text is the reason ("sha512 mismatch",
// "artifact_url host not allowed", ...). Leaves no temporary file behind.
Result<ActionResponse> InstallCurated(const std::string& root, const InstallRequest& request);

// The enabled and the disabled file of a scanned mod id (either may be
// empty). Errors: "invalid mod_id", "mod has both enabled and disabled
// files", a scan failure, and not-exist (kind NotExist) for an unknown id.
struct ModFiles {
  std::string enabled;
  std::string disabled;
};
Result<ModFiles> ResolveByModID(const std::string& root, const std::string& mod_id);

// Renames <name>.jar.disabled to <name>.jar or back; a mod already in the
// wanted state succeeds untouched. Not-exist (kind NotExist) for an unknown id.
Result<ActionResponse> SetEnabled(const std::string& root, const std::string& mod_id, bool enabled);
// Moves the mod's file into root/mods-removed, under a numbered name when
// its own is taken. Not-exist (kind NotExist) for an unknown id.
Result<ActionResponse> DeleteMod(const std::string& root, const std::string& mod_id);

// Whole-file digests, streamed. VerifyHash takes "sha256:" + 64 hex digits
// (any case) and fails with "sha256 mismatch"; VerifyHashWithAlgorithm takes
// the hex digits alone and "sha1" or "sha512", failing with "<alg> mismatch".
Result<void> VerifyHash(const std::string& path, std::string_view expected);
Result<void> VerifyHashWithAlgorithm(const std::string& path, std::string_view expected, std::string_view algorithm);

}  // namespace kvr::mods
