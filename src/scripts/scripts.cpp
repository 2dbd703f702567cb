/*
 * Serves lookups in the embedded script table by a linear scan that compares paths byte for byte.
 */
#include "scripts/scripts.h"

namespace kvr::scripts {

const std::vector<EmbeddedFile>& Files() { return detail::embeddedFiles(); }

std::optional<std::string_view> Find(std::string_view path) {
  for (const EmbeddedFile& file : Files()) {
    if (file.path == path) return file.contents;
  }
  return std::nullopt;
}

}  // namespace kvr::scripts
