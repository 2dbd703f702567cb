// What every provisioning-related module agrees on about a container: where
// its server lives on disk, which server runtime it uses, where its
// artifacts are downloaded from and how a download's digest is taken.
// Thread-safe (BuildArtifactURL reads the environment; nothing here changes
// it).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "state/config.h"

namespace kvr::provcommon {

// The one server directory of a configuration:
// "/opt/kvr/" + game + "/" + variant + "/" + world, each lower-cased but not
// trimmed, with "unknown", "vanilla" and "world" standing in for empty values,
// then cleaned lexically: repeated "/", "." and ".." are resolved without
// looking at the disk.
std::string ServerDir(const state::Config& config);

// The server runtime of a Minecraft configuration: its `runtime`, trimmed and
// lower-cased, or, when that is empty, its `variant` the same way.
std::string MinecraftRuntime(const state::Config& config);

// The artifact server used when KVR_ARTIFACT_BASE_URL is unset or empty: the
// platform's internal artifact host, plain HTTP on port 8080.
inline constexpr std::string_view kDefaultArtifactBaseURL = "http://artifacts.korvane.internal:8080";

// The download URL of an artifact. A value starting with "http://" or
// "https://" (lower case) is returned unchanged; anything else is a path on
// the artifact server: base + "/" + path, with trailing "/" removed from the
// base (KVR_ARTIFACT_BASE_URL, or the default) and leading "/" from the path.
std::string BuildArtifactURL(std::string_view path_or_url);

// The lower-case hex digest ("sha256", "sha512" or "sha1") of what is left to
// read from `fd`; `path` names it in errors.
Result<std::string> FileDigestHex(int fd, const std::string& path, std::string_view algorithm);

}  // namespace kvr::provcommon
