// The script set compiled into the agent (src/scripts at build time): the
// runtime installers and their library, the code-server scripts, and the
// deployment scripts shipped alongside. Read-only data; safe from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace kvr::scripts {

struct EmbeddedFile {
  std::string_view path;  // relative to the set's root, forward slashes
  std::string_view contents;
};

// The file at `path` (relative to the set's root, already normalised), or
// nothing when the set has no such file.
std::optional<std::string_view> Find(std::string_view path);

// Every file of the set, in lexical order of path.
const std::vector<EmbeddedFile>& Files();

namespace detail {
const std::vector<EmbeddedFile>& embeddedFiles();
}  // namespace detail

}  // namespace kvr::scripts
