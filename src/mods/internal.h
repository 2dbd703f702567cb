// What the units of the mods module share, and the pieces its tests reach
// directly. Internal to mods.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "mods/mods.h"

namespace kvr::mods {

// ---- Naming rules (scanner.cpp) ---------------------------------------------

// 1 to 128 of [a-zA-Z0-9._+-], and no "..".
bool isSafeFilename(std::string_view name);
// Trimmed, blanks to "_", any other character outside [a-zA-Z0-9._-] (a
// multi-byte one included) to one "_", cut to 64 bytes; "" becomes "unknown".
std::string sanitizeID(std::string_view text);
struct EnabledState {
  bool enabled = false;
  bool is_mod = false;
};
// ".jar" (any case) is an enabled mod, ".jar.disabled" a disabled one.
EnabledState modEnabledState(std::string_view filename);
struct FallbackName {
  std::string id;
  std::string name;
};
// The file name without its extension, then without ".jar" and ".disabled".
FallbackName fallbackNameFromFilename(std::string_view filename);

// ---- Jar metadata (metadata.cpp) ----------------------------------------------

inline constexpr int64_t kMetadataEntryLimit = 2 * 1024 * 1024;
inline constexpr int64_t kMaxCompressionRatio = 200;
// What a jar's central directory may announce; the largest mods in the wild
// hold some tens of thousands of entries.
inline constexpr int64_t kMaxZipEntries = 200'000;
inline constexpr int64_t kMaxCentralDirectory = 64 << 20;

struct jarMetadata {
  std::string id;
  std::string name;
  std::string version;
  std::string minecraft_version;
  bool has_fabric_meta = false;
  bool has_forge_meta = false;
  bool has_plugin_meta = false;
};

// Reads the four top-level metadata files of a jar ("no metadata found" when
// none gives anything). The first entry in archive order that supplies a
// field wins, except the Fabric minecraft dependency, which the last one sets.
Result<jarMetadata> parseJarMetadata(const std::string& path);

void mergeFabricMetadata(jarMetadata& meta, std::string_view text);
void mergeModsTOMLMetadata(jarMetadata& meta, std::string_view text);
void mergeMCModInfoMetadata(jarMetadata& meta, std::string_view text);
void mergePluginYAMLMetadata(jarMetadata& meta, std::string_view text);

// "key = value" or "key: value"; the value loses surrounding quotes of
// either kind. nullopt unless both are non-empty.
std::optional<std::pair<std::string, std::string>> splitKV(std::string_view line);

// ---- Scan (scanner.cpp) -------------------------------------------------------

Result<ScanResponse> scanModsUncached(const std::string& root);
struct Detected {
  std::string variant;
  std::string minecraft_version;
  std::string variant_version;
};
Detected detectVariantWithVersion(const std::string& root, const std::vector<jarMetadata>& evidence);
std::string detectVariant(const std::string& root);

// The clock that ages cached scans. Test seam.
extern std::function<std::chrono::steady_clock::time_point()> cacheClock;

// ---- Install (installer.cpp) -------------------------------------------------

inline constexpr std::string_view kTempDir = "/tmp/kvr-agent/mods";
inline constexpr int64_t kDownloadLimit = 200 * 1024 * 1024;

Result<void> validateArtifactURL(std::string_view raw);
Result<void> validateExpectedHash(std::string_view text);
Result<std::string> normalizeExpectedHash(std::string_view raw, size_t length, std::string_view prefix);
// The hosts mods may be downloaded from: KVR_MOD_ALLOWED_HOSTS (names
// separated by commas or blanks) when set and not blank, read on every call;
// else "artifacts.korvane.internal" and "cdn.modrinth.com".
std::vector<std::string> allowedHosts();
bool isAllowedHost(std::string_view host);
// The download timeout: KVR_MOD_DOWNLOAD_TIMEOUT, or 120 s when it is unset,
// unparsable or below one nanosecond.
std::chrono::nanoseconds downloadTimeout();
Result<void> downloadArtifact(const std::string& url, const std::string& destination);
// `name` when nothing is at it in the folder `dir_fd`, else
// "<base>-<UTC stamp>-<n><ext>" with the first free n, ext being ".jar",
// ".disabled", ".jar.disabled" or empty.
Result<std::string> uniqueRemovedPath(int dir_fd, const std::string& name);

}  // namespace kvr::mods
