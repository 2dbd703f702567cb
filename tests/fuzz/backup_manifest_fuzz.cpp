// libFuzzer target for backup sidecars. A sidecar that decodes names its
// archive inside the backups folder whatever its "archive" says, and its
// manifest written again decodes to one that writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backup/internal.h"

namespace backup = kvr::backup;

namespace {
constexpr std::string_view kID = "20260101T000000Z";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = backup::parseManifest(text, kID);
  if (!manifest) return 0;
  if (manifest->id != kID) std::abort();

  const std::string archive = backup::archivePath(*manifest);
  const std::string folder = std::string(backup::kRootDir) + "/";
  if (!archive.starts_with(folder)) std::abort();
  const std::string_view name = std::string_view(archive).substr(folder.size());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) std::abort();

  const std::string stored = backup::marshalManifest(*manifest);
  auto again = backup::parseManifest(stored, kID);
  if (!again || backup::marshalManifest(*again) != stored) std::abort();
  return 0;
}
