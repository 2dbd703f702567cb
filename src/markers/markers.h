// Per-install markers: small files under /opt/kvr/.kvr whose presence says a
// step finished, so a later provisioning skips it.
// Thread-safety: no shared state; files are replaced atomically.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kvr::markers {

inline constexpr std::string_view kDir = "/opt/kvr/.kvr";

// kDir + "/" + name exists (of any kind, links followed).
bool IsPresent(std::string_view name);

// Writes "ok" (mode 0644) to kDir + "/" + name, creating kDir (0755). `name`
// must be one path element: a name with "/" or a "." / ".." name fails.
Result<void> Write(std::string_view name);

}  // namespace kvr::markers
