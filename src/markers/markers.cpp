/*
 * Maps a marker name to a path under kDir, then either tests that path or, once the directory
 * exists, atomically replaces the file there.
 */
#include "markers/markers.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"

namespace kvr::markers {
namespace {

std::string markerPath(std::string_view name) { return fmt::format("{}/{}", kDir, name); }

}  // namespace

bool IsPresent(std::string_view name) {
  std::error_code ec;
  // A lookup that fails sets ec and reads as absent instead of throwing.
  return std::filesystem::exists(markerPath(name), ec);
}

Result<void> Write(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return Fail(fmt::format("invalid marker name: {}", name));
  }
  if (auto made = MkdirAll(std::string(kDir), 0755); !made) return made;
  return WriteFileAtomic(markerPath(name), "ok", 0644);
}

}  // namespace kvr::markers
