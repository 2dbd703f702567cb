// What every provisioning-related module agrees on about a container's files:
// where its server lives on disk. Pure functions; thread-safe.
#pragma once

#include <string>

#include "state/config.h"

namespace kvr::provcommon {

// The one server directory of a configuration:
// "/opt/kvr/" + game + "/" + variant + "/" + world, each lower-cased but not
// trimmed, with "unknown", "vanilla" and "world" standing in for empty values,
// then cleaned lexically: repeated "/", "." and ".." are resolved without
// looking at the disk.
std::string ServerDir(const state::Config& config);

}  // namespace kvr::provcommon
