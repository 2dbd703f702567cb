// Installs a server jar from the local artifact pack directory. Stand-alone:
// the install check program's own provisioning unit.
#pragma once

#include <string>

#include "core/error.h"

namespace kvr::provision {

inline constexpr const char* kPackDir = "/opt/kvr/kpacks";

// Copies <pack dir>/<artifact> to <dest dir>/server.jar, creating dest dir.
// Errors: "artifact not found: <source>", "mkdir: <cause>", "copy artifact: <cause>".
Result<void> InstallArtifact(const std::string& artifact, const std::string& dest_dir);

// Streams src into dst (created or truncated, 0666 before the umask).
// Errors: "open src: <cause>", "create dst: <cause>", "copy: <cause>". A partly
// written dst stays in place.
Result<void> CopyFile(const std::string& src, const std::string& dst);

}  // namespace kvr::provision
