/*
 * Decides whether code-server is installed and whether it is running. Running first tries the pid
 * recorded in the pid file and accepts it only when the process exists and its command line
 * matches. Otherwise it deletes the file, searches /proc and records the pid it finds, so asking
 * the question can change the file on disk.
 */
#include <algorithm>
#include <optional>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "codeserver/codeserver.h"
#include "codeserver/internal.h"
#include "core/fs.h"
#include "core/text.h"

namespace kvr::codeserver {
namespace {

namespace fs = std::filesystem;

bool isCodeServerCommandLine(std::string cmdline) {
  if (cmdline.empty()) return false;
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  return cmdline.find("code-server") != std::string::npos && cmdline.find("0.0.0.0:6000") != std::string::npos;
}

// Signal 0 delivers nothing and only checks the target. The pid must be positive, since kill
// treats 0 and negative values as process groups.
bool processExists(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

}  // namespace

bool pidMatchesCodeServer(int64_t pid) {
  if (pid <= 0) return false;
  auto cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline && isCodeServerCommandLine(std::move(*cmdline));
}

Result<int64_t> findRunningPID() {
  std::vector<std::string> paths;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      paths.push_back(it->path().string() + "/cmdline");
    }
  }
  // Sorted as text, so "/proc/100/cmdline" comes before "/proc/99/cmdline": with several matches
  // the result is repeatable but not the lowest pid.
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    auto cmdline = ReadFile(path);
    // A process may end between the listing and this read; it is then skipped like one that does
    // not match.
    if (!cmdline || !isCodeServerCommandLine(std::move(*cmdline))) continue;
    std::string dir = fs::path(path).parent_path().filename().string();
    if (auto pid = ParseInt(dir); pid && *pid > 0) return *pid;
  }
  return Fail("code-server process not found");
}

bool Installed() {
  std::error_code ec;
  return fs::exists(fs::path(kInstallMarker), ec);
}

bool Running() {
  const std::string pid_file(kPidFile);
  if (auto text = ReadFile(pid_file)) {
    auto pid = ParseInt(Trim(*text));
    // The command line is checked as well because the system can give a finished process's number
    // to an unrelated one.
    if (pid && *pid > 0 && processExists(*pid) && pidMatchesCodeServer(*pid)) return true;
    std::error_code ec;
    fs::remove(pid_file, ec);
  }
  auto found = findRunningPID();
  if (!found) return false;
  (void)WriteFileAtomic(pid_file, std::to_string(*found), 0644);
  return true;
}

}  // namespace kvr::codeserver
