// Server processes under holders: where the holder program and its sockets
// are, starting a process under a new holder, and adopting at start the
// holders an earlier agent left.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include <unistd.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/service.h"
#include "provcommon/provcommon.h"
#include "state/state.h"
#include "system/record.h"
#include "system/system.h"

namespace kvr::system {

namespace {

using detail::mu;
using detail::record;

bool matchesServer(const holder::Labels& labels, const std::optional<state::Config>& config) {
  return config && config->container_type != "dev" && labels.vmid == config->vmid &&
         labels.container_type == config->container_type && labels.dir == provcommon::ServerDir(*config);
}

bool matchesDevShell(const holder::Labels& labels, const std::optional<state::Config>& config) {
  return config && config->container_type == "dev" && labels.vmid == config->vmid;
}

SystemTime fromUnixMs(int64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }

// With mu held.
void adoptServerLocked(const state::Config& config, const std::shared_ptr<runtime::Held>& process) {
  const holder::Info& info = process->info();
  const SystemTime start_time = fromUnixMs(info.started_at_ms);
  if (auto watched = detail::startWatch(config, process, start_time); !watched) {
    Logf("[holder] vmid={} server not adopted pid={} err={}", config.vmid, info.child_pid, watched.error());
    return;
  }
  record.server_cmd = process;
  record.server_pty = process->terminal();
  record.server_start_time = start_time;
  ++record.server_starts;
  detail::publishServerLocked();
  detail::resetRestartAttempts();
  state::SetState(state::AgentState::Running);
  state::SetReadyState(false, "", "");
  Logf("[holder] vmid={} server adopted pid={} started_at={}{}", config.vmid, info.child_pid,
       FormatRFC3339(start_time), info.exit ? " (exited while no agent was there)" : "");
  if (info.exit) return;  // the watch judges it at once
  if (info.stopping) {
    // An earlier agent was stopping it: the stop goes on.
    (void)detail::startTask("adopted stop", [] { (void)StopServer(); });
    return;
  }
  (void)detail::startTask("adopted readiness", [config] { (void)detail::awaitReady(config); });
}

void adoptDevShellLocked(const std::shared_ptr<runtime::Held>& process) {
  if (auto watched = detail::startTask("dev shell watcher", [process] { detail::watchDevShell(process); }); !watched) {
    Logf("[holder] dev shell not adopted pid={} err={}", process->pid(), watched.error());
    return;
  }
  record.dev_cmd = process;
  record.dev_pty = process->terminal();
  state::SetState(state::AgentState::Running);
  Logf("[holder] dev shell adopted pid={}", process->pid());
}

// A holder that matches no stored configuration: its process is stopped the
// way its role is stopped, in the background, and its status collected.
void stopUnmatched(const std::shared_ptr<runtime::Held>& process) {
  const holder::Info& info = process->info();
  Logf("[holder] {} role={} vmid={} type={} dir={} matches no stored configuration: stopping pid={}",
       process->socket(), info.labels.role, info.labels.vmid, Quote(info.labels.container_type),
       Quote(info.labels.dir), info.child_pid);
  auto started = detail::startTask("unmatched holder stop", [process] {
    if (!process->info().exit) {
      (void)process->MarkStopping();
      if (process->info().labels.role == "devshell") {
        detail::runDevShellStop(*process);
      } else {
        detail::runStopSequence(*process);
      }
    }
    auto status = process->Wait();
    process->Collect();
    Logf("[holder] {} stopped: {}", process->socket(), status ? ExitStatusText(*status) : status.error().Text());
  });
  if (!started) Logf("[holder] {} not stopped err={}", process->socket(), started.error());
}

}  // namespace

std::string HolderProgram() {
  if (const char* env = std::getenv("KVR_HOLDER_BIN"); env != nullptr && *env != '\0') return env;
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "kvr-holder";
  std::string path(self, static_cast<size_t>(n));
  return JoinPath(path.substr(0, path.rfind('/')), "kvr-holder");
}

std::string HolderFolder() {
  if (const char* env = std::getenv("KVR_HOLDER_DIR"); env != nullptr && *env != '\0') return env;
  return holder::kDefaultFolder;
}

Result<std::shared_ptr<runtime::Held>> detail::startHeld(std::string_view role, holder::Labels labels,
                                                         ProcessSpec spec) {
  const std::string folder = HolderFolder();
  if (auto prepared = holder::PrepareFolder(folder); !prepared) return Fail(prepared.error());
  holder::LaunchSpec launch;
  launch.program = HolderProgram();
  // The start time keeps names apart from a holder still waiting to be collected.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_fn().time_since_epoch()).count();
  launch.socket = JoinPath(folder, fmt::format("{}-{}-{}.sock", role, labels.vmid, now_ms));
  launch.prefix = OwnScopeCommand("kvr-holder " + launch.socket);
  launch.process = std::move(spec);
  launch.labels = std::move(labels);
  return runtime::Held::Start(launch);
}

void AdoptHolders(const std::optional<state::Config>& config) {
  const std::string folder = HolderFolder();
  if (auto prepared = holder::PrepareFolder(folder); !prepared) {
    Logf("[holder] no holders adopted: {}", prepared.error());
    return;
  }
  auto sockets = holder::List(folder);
  if (!sockets) {
    Logf("[holder] no holders adopted: {}", sockets.error());
    return;
  }
  std::vector<std::shared_ptr<runtime::Held>> found;
  for (const std::string& socket : *sockets) {
    auto process = runtime::Held::Adopt(socket);
    if (!process) {
      // Nobody listens: the holder of this socket is gone (killed before it
      // could remove it). The name is freed; anything else is left alone.
      if (process.error().Text().find("connection refused") != std::string::npos && ::unlink(socket.c_str()) == 0) {
        Logf("[holder] {} removed: no holder listens", socket);
      } else {
        Logf("[holder] {} not adopted: {}", socket, process.error());
      }
      continue;
    }
    found.push_back(std::move(*process));
  }
  // Running processes first, then the newest exit: an exited holder beside a
  // running one of the same server is an earlier run whose restart was made
  // by an agent that ended before it collected the exit.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    const bool a_exited = a->info().exit.has_value(), b_exited = b->info().exit.has_value();
    if (a_exited != b_exited) return !a_exited;
    return a->info().started_at_ms > b->info().started_at_ms;
  });
  for (const std::shared_ptr<runtime::Held>& process : found) {
    const holder::Labels& labels = process->info().labels;
    const bool server = labels.role == "server" && matchesServer(labels, config);
    const bool shell = labels.role == "devshell" && matchesDevShell(labels, config);
    std::lock_guard lock(mu);
    if (server && !record.server_cmd) {
      adoptServerLocked(*config, process);
    } else if (shell && !record.dev_cmd) {
      adoptDevShellLocked(process);
    } else if ((server || shell) && process->info().exit) {
      Logf("[holder] {} an earlier run, exited ({}): collected", process->socket(), ExitStatusText(process->info().exit->status));
      process->Collect();
    } else {
      stopUnmatched(process);
    }
  }
}

}  // namespace kvr::system
