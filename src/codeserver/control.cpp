// Install, start and stop of code-server through its embedded scripts and
// its pid file.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "codeserver/codeserver.h"
#include "codeserver/internal.h"
#include "core/service.h"
#include "core/fs.h"
#include "core/text.h"
#include "executil/executil.h"

namespace kvr::codeserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kStopPolls = 20;
constexpr auto kStopPoll = 250ms;
constexpr auto kKillPoll = 50ms;

bool exists(std::string_view path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

void removePidFile() {
  std::error_code ec;
  fs::remove(fs::path(kPidFile), ec);
}

// kill(2) in the wording callers test with errorsIsProcessDone.
Result<void> signalProcess(int64_t pid, int sig) {
  if (::kill(static_cast<pid_t>(pid), sig) == 0) return {};
  if (errno == ESRCH) return Fail("os: process already finished");
  return Fail(Error(ErrnoText(errno)));
}

// The group to kill with `pid`: its own when it leads one (start.sh gives
// code-server a session of its own), never the agent's.
pid_t killTarget(int64_t pid) {
  const pid_t p = static_cast<pid_t>(pid);
  return ::getpgid(p) == p && p != ::getpgrp() ? -p : p;
}

bool onSearchPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, program);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::vector<std::string> launchEnv(const state::Config& config) {
  std::vector<std::string> env = {"CODE_SERVER_PORT=6000", "CODE_SERVER_WORKSPACE=/home/dev/workspace"};
  if (config.vmid != 0) env.push_back(fmt::format("VMID={}", config.vmid));
  return env;
}

bool errorsIsProcessDone(const Error& err) {
  return ToLower(err.Text()).find("process already finished") != std::string::npos;
}

Result<void> Install(const state::Config& config) {
  if (Running()) {
    if (auto stopped = Stop(); !stopped) return Fail(Wrap("codeserver stop failed before install", stopped.error()));
  }
  if (auto ran = executil::RunEmbeddedScript("addons/codeserver/install.sh", launchEnv(config)); !ran) {
    return Fail(Wrap("codeserver install failed", ran.error()));
  }
  return {};
}

Result<void> Start(const state::Config& config) {
  if (!Installed()) return Fail("code-server addon not installed");
  if (Running()) return {};
  // Outside the agent's unit, so that the editor outlives an agent restart
  // like the servers do; the pid file finds it again.
  if (auto ran = executil::RunEmbeddedScript("addons/codeserver/start.sh", launchEnv(config),
                                             OwnScopeCommand("kvr code-server"));
      !ran) {
    return ran;
  }
  if (!Running()) return Fail("code-server did not stay running");
  return {};
}

Result<void> Stop() {
  auto text = ReadFile(std::string(kPidFile));
  if (!text) {
    if (Is(text.error(), ErrorKind::NotExist)) return {};
    return Fail(Wrap("read code-server pid", text.error()));
  }
  auto pid = ParseInt(Trim(*text));
  if (!pid || *pid <= 0) {
    removePidFile();
    return Fail("invalid code-server pid");
  }
  // A pid that no longer runs code-server may have been handed to another
  // process since: it is never signalled.
  if (pidMatchesCodeServer(*pid)) {
    if (auto sent = signalProcess(*pid, SIGTERM); !sent && !errorsIsProcessDone(sent.error())) {
      return Fail(Wrap("stop code-server", sent.error()));
    }
  }
  for (int poll = 0; poll < kStopPolls; ++poll) {
    if (!Running()) {
      removePidFile();
      return {};
    }
    std::this_thread::sleep_for(kStopPoll);
  }
  if (pidMatchesCodeServer(*pid)) {
    // code-server's server child notices a killed parent only seconds later
    // and holds the port until then: the kill takes the whole group.
    const pid_t target = killTarget(*pid);
    if (auto sent = signalProcess(target, SIGKILL); !sent && !errorsIsProcessDone(sent.error())) {
      return Fail(Wrap("kill code-server", sent.error()));
    }
    // SIGKILL lands asynchronously; a status read right after Stop must not
    // find the process and record it again, nor a start find the port taken.
    for (int poll = 0; poll < kStopPolls && (pidMatchesCodeServer(*pid) || (target < 0 && ::kill(target, 0) == 0));
         ++poll) {
      std::this_thread::sleep_for(kKillPoll);
    }
  }
  removePidFile();
  return {};
}

Result<void> Restart(const state::Config& config) {
  if (auto stopped = Stop(); !stopped) return stopped;
  return Start(config);
}

Result<void> Verify() {
  if (!exists(kInstallMarker)) return Fail("code-server addon marker missing");
  if (!exists(kProgram)) return Fail(fmt::format("code-server binary missing at {}", kProgram));
  if (!onSearchPath("code-server")) return Fail("code-server binary not found in PATH");
  return {};
}

}  // namespace kvr::codeserver
