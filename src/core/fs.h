// File-system helpers whose errors name the operation and the path
// ("open /x: no such file or directory", kind NotExist where it applies).
// Thread-safe as the underlying calls are.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"

namespace kvr {

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Creates `path` and missing parents with `mode` (before the umask); an
// existing directory is fine.
Result<void> MkdirAll(const std::string& path, mode_t mode);

// Replaces `path` atomically: writes a temporary file in the same directory
// (".kvr-" prefix, created with `mode` from the start), sets `mode` exactly
// (regardless of the umask), flushes it to stable storage, renames it over
// `path` and flushes the directory. The temporary file is removed on every
// failure path.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates or truncates `path` (`mode` before the umask, for a new file) and
// writes `data`: for files the server itself also rewrites, whose mode and
// owner must stay as they are.
Result<void> WriteFileInPlace(const std::string& path, std::string_view data, mode_t mode);

// Lexical cleaning: repeated "/" collapsed, "." dropped, "x/.." folded, a
// trailing "/" dropped; "" becomes "."; "/.." stays "/".
std::string CleanPath(std::string_view path);
// Joins with "/" and cleans.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace kvr
