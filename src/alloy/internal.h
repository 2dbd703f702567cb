// The alloy module's internals, shared with its tests: the block scanner, the
// fixed values, and the collaborators it reaches the system through.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "alloy/alloy.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace kvr::alloy {

inline constexpr std::string_view kConfigPath = "/etc/alloy/config.alloy";
inline constexpr std::string_view kTempPath = "/etc/alloy/config.alloy.tmp";
inline constexpr std::string_view kService = "alloy";
inline constexpr std::string_view kListenHost = "127.0.0.1";
inline constexpr int kListenPort = 12345;
inline constexpr int kAttempts = 3;
// The collector's configuration is outside input; real ones are a few KiB.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// (start, end) of the block to replace; see ReplaceExternalLabelsBlock.
kvr::Result<std::pair<std::size_t, std::size_t>> externalLabelsRange(std::string_view text);
// The position just after the brace that closes the one at `open`, skipping
// strings and comments.
kvr::Result<std::size_t> matchingBraceEnd(std::string_view text, std::size_t open);
// name="value" pairs sorted by name, values in the %q form; for log lines.
std::string formatLabels(const LabelMap& labels);
// Every backslash doubled, then every double quote escaped.
std::string escapeAlloyString(std::string_view value);
// The first (in byte order) IPv4 address of the host's interfaces that is
// neither loopback nor link-local.
kvr::Result<std::string> localIPv4();
// Runs the program (no shell) and fails with "%s %s: %w: %s": the program,
// the arguments, the failure and the trimmed output.
kvr::Result<void> runSystemCommand(const std::string& program, const std::vector<std::string>& args);

// The permission bits and owner a replacement file takes over.
struct Ownership {
  mode_t mode = 0644;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct FileContent {
  std::string text;
  Ownership ownership;
};

// ---- collaborators ----
// Initialised to the real operations; tests replace them while no call runs.

// A regular file of at most kMaxConfigBytes, never opened through a link.
extern std::function<kvr::Result<FileContent>(const std::string& path)> readFile;
// Creates `path` afresh (a file or link already there is removed first, so
// nothing is written through a link) with the ownership, writes and flushes
// it; removes it again on failure.
extern std::function<kvr::Result<void>(const std::string& path, std::string_view data, const Ownership& ownership)>
    writeFile;
extern std::function<kvr::Result<void>(const std::string& path)> removeFile;
// Renames and flushes the directory.
extern std::function<kvr::Result<void>(const std::string& from, const std::string& to)> renameFile;
extern std::function<kvr::Result<void>(const std::string& program, const std::vector<std::string>& args)> runCommand;
extern std::function<void(Duration)> sleepFunc;
// A TCP connection to a numeric address: "dial tcp 127.0.0.1:12345: connect:
// connection refused", or "... i/o timeout" (kind Timeout).
extern std::function<kvr::Result<UniqueFd>(const std::string& host, int port, Duration timeout)> dialTimeout;
extern std::function<kvr::Result<std::string>()> localIPFunc;

}  // namespace kvr::alloy
