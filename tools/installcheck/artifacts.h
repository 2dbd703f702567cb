// Installs a server jar from the local artifact pack directory. Stand-alone:
// the install check program's own provisioning unit.
#pragma once

#include <string>

#include "core/error.h"

namespace kvr::provision {

inline constexpr const char* kPackDir = "/opt/kvr/kpacks";

// Copies <pack dir>/<artifact> to <dest dir>/server.jar, creating dest dir.
// A dest dir that is a link, or owned by another user than the one running
// the tool, is refused ("mkdir: unsafe destination <dir>: ...").
// Errors: "artifact not found: <source>", "mkdir: <cause>", "copy artifact: <cause>".
Result<void> InstallArtifact(const std::string& artifact, const std::string& dest_dir);

// Streams src into a new file beside dst, flushed and renamed over dst: a
// failed copy leaves dst as it was, and a link at dst is replaced, never
// written through. The new file has the mode and owner of the regular file
// it replaces, otherwise 0666 before the umask.
// Errors: "open src: <cause>", "create dst: <cause>", "copy: <cause>".
Result<void> CopyFile(const std::string& src, const std::string& dst);

}  // namespace kvr::provision
