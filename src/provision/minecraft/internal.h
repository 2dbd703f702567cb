// What the units of the Minecraft provisioning module share, and the pieces
// its tests reach directly. Internal to provision/minecraft.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/error.h"
#include "state/config.h"

namespace kvr::provision::minecraft {

// The link InstallJava makes; every Java call of a server goes through it.
inline constexpr std::string_view kJavaLink = "/opt/kvr/runtime/java";

// Prints `line` and a newline on standard output and flushes at once, so the
// line stays in order with the output of children that share the descriptor.
void printLine(std::string_view line);

// ---- Forge and NeoForge ------------------------------------------------------

// What tells the two installers apart.
struct ForgeFlavor {
  std::string_view name;       // "forge": names the error messages
  std::string_view tag;        // "[forge]": prefixes the progress lines
  std::string_view installer;  // the installer's file name in the server directory
};
Result<void> installForgeFlavor(const state::Config& config, const ForgeFlavor& flavor);

// `text` with every "java " that does not already end "/opt/kvr/runtime/java "
// replaced by "/opt/kvr/runtime/java ", also where it ends a longer word.
std::string pointJavaCallsAtLink(std::string_view text);

enum class PatchWrites { MustSucceed, Ignored };
// Points the Java calls of the top-level entries of `dir` that are not
// folders and end in ".sh", ".txt" or ".args" at the link, printing
// "<tag> patching java call in <path>" for each file that changes. Unreadable
// files are skipped; a failed listing is returned unchanged, a failed write
// as "write patched <path>: <cause>" unless writes are Ignored.
Result<void> patchJavaCalls(const std::string& dir, std::string_view tag, PatchWrites writes);
// The patch after an installer run: tag "[forge]", writes must succeed.
Result<void> patchForgeJavaCalls(const std::string& dir);

// ---- Fabric proxy version maps ----------------------------------------------

using Version = std::vector<int64_t>;
// Decimal segments joined by "."; white space around the text and each
// segment ignored, a sign per segment allowed. Errors: "empty version",
// "invalid version %q" (an empty segment), "invalid version segment %q".
Result<Version> parseVersion(std::string_view text);
// Segment by segment from the left, a missing segment counting as 0:
// negative, zero or positive like a <=> b.
int compareVersions(const Version& a, const Version& b);

struct VersionRange {
  Version lower;
  Version upper;
};
// Two versions joined by exactly one "-"; anything else is no range.
std::optional<VersionRange> parseVersionRange(std::string_view text);

// A version map: keys are versions or ranges, values as in the JSON.
using ArtifactMap = std::map<std::string, std::string>;
// A JSON object of text members, checked: not empty, no blank key or value,
// ranges not reversed, other keys versions. Errors name the map by `name`.
Result<ArtifactMap> parseArtifactMap(std::string_view json, std::string_view name);

using MapLoader = std::function<Result<ArtifactMap>()>;
using ValueToPath = std::function<std::string(const std::string& value)>;
// The mapped value for a Minecraft version: an exact key first, then any
// range holding the version; the map's load error is returned unchanged.
Result<std::string> resolveMappedArtifactPath(std::string_view minecraft_version, const MapLoader& load,
                                              std::string_view name, const ValueToPath& to_path);

// Forgets the FabricProxy-Lite map held for the process, so the next
// injection fetches it again.
void ResetFabricProxyMapForTest();

}  // namespace kvr::provision::minecraft
