// libFuzzer target for whole jars: the central-directory bounds, libzip's
// reading and the bounded reads of the four metadata entries. The input is
// the jar's bytes, in a memory file opened by path as the scan opens a jar.
// A jar that gives metadata gives it within the entry bound.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mods/internal.h"

namespace mods = kvr::mods;

namespace {
int jar = -1;
std::string path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  jar = ::memfd_create("fuzz.jar", MFD_CLOEXEC);
  if (jar < 0) std::abort();
  path = "/proc/self/fd/" + std::to_string(jar);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (::ftruncate(jar, 0) != 0) std::abort();
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::pwrite(jar, data + at, size - at, static_cast<off_t>(at));
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  auto meta = mods::parseJarMetadata(path);
  if (!meta) return 0;
  for (const std::string* field : {&meta->id, &meta->name, &meta->version, &meta->minecraft_version}) {
    if (field->size() > static_cast<std::size_t>(mods::kMetadataEntryLimit)) std::abort();
  }
  if (meta->id.empty() && meta->name.empty() && meta->version.empty() && !meta->has_fabric_meta &&
      !meta->has_forge_meta && !meta->has_plugin_meta) {
    std::abort();
  }
  return 0;
}
