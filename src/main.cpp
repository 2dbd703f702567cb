// kvr-agent: serves the control API until SIGINT or SIGTERM, then shuts the
// HTTP server down gracefully. Nothing else is stopped: the game server and
// other children keep running if the service manager leaves them alive.
#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <cstdlib>
#include <pthread.h>
#include <algorithm>
#include <optional>
#include <string>
#include <unistd.h>

#include "agenthttp/agenthttp.h"
#include "core/dynlib.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/service.h"
#include "core/thread.h"
#include "backup/backup.h"
#include "files/files.h"
#include "httpclient/httpclient.h"
#include "httpd/httpd.h"
#include "mods/mods.h"
#include "state/config.h"
#include "system/system.h"
#include "update/update.h"
#include "version/version.h"

namespace {

constexpr const char* kLogDir = "/opt/kvr-agent/logs";
constexpr const char* kAgentLog = "/opt/kvr-agent/logs/agent.log";
constexpr const char* kLifecycleLog = "/opt/kvr-agent/logs/lifecycle.log";
constexpr std::chrono::seconds kShutdownDeadline{10};

// One io thread per core the agent may run on, two to four. They never
// block, so threads beyond the cores only wait behind each other
// (bench/http_load.sh on two cores, /health at 50 connections: p99 7.8 ms with
// four threads, 0.8 ms with two); four fan a fast console out to 50 clients.
std::size_t ioThreads() {
  return static_cast<std::size_t>(std::clamp(kvr::UsableCPUCount(), 2, 4));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kvr;

  // The self-update's tools; the service runs the program without arguments.
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--probe") return update::ProbeMain(argc - 2, argv + 2);
  if (mode == "--version" && argc == 2) {
    std::printf("kvr-agent %.*s\n", static_cast<int>(version::AgentVersion.size()), version::AgentVersion.data());
    return 0;
  }
  if (argc > 1) {
    std::fputs("usage: kvr-agent [--version | --probe BASE_URL VERSION]\n", stderr);
    return 2;
  }

  // Blocked before any thread exists, so only the sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A fixed threshold: blocks of 256 KiB and more (a backup's 1 MiB slots,
  // file reads) are mapped and unmapped on their own. With glibc's sliding
  // threshold they moved into the arenas after the first free and stayed
  // there, each backup on another handler thread's arena (bench/soak.sh:
  // 7.7 MiB to 69 MiB over ten backups).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  Logf("[agent] starting Korvane Agent {}", version::AgentVersion);
  httpclient::SetUserAgent(version::AgentVersion);
  (void)MkdirAll(kLogDir, 0755);  // the two opens below report a failure
  if (auto opened = InitLogFile(kAgentLog); !opened) {
    Logf("[agent] warning: log file init failed: {}", opened.error());
  } else {
    Log("[agent] file logging enabled");
  }
  if (auto opened = OpenLifecycleLog(kLifecycleLog); !opened) {
    Logf("[agent] warning: lifecycle log init failed: {}", opened.error());
  } else {
    Log("[agent] lifecycle logging enabled");
  }

  // Before any thread: it takes the token out of the environment.
  auto access = agenthttp::LoadAccessControl();
  if (!access) {
    Logf("[agent] access control: {}", access.error());
    CloseLog();
    return 1;
  }
  // A token from the environment is gone from it now; the rollback guard of a
  // self-update gets its own copy (a token file it reads itself).
  if (access->token && std::getenv("KVR_AGENT_TOKEN_FILE") == nullptr) update::SetEnvironmentToken(access->token);

  httpd::ServerOptions options;
  options.address = ListenAddress();
  // Under a notify-type unit the service manager counts the agent as started
  // only once it accepts connections; elsewhere NOTIFY_SOCKET is unset.
  options.on_listening = [] {
    if (auto notified = NotifyServiceManager("READY=1"); !notified) {
      Logf("[agent] warning: service manager notification failed: {}", notified.error());
    }
  };
  // The holders of an earlier agent are taken over once the port is ours
  // (an agent that cannot bind it takes nothing) and before any request is
  // served (so no /start can put a second server on an adopted world); the
  // readiness of an adopted server is probed in the background.
  options.on_bound = [] {
    auto loaded = state::LoadConfig();
    const std::optional<state::Config> config = loaded ? std::optional<state::Config>(std::move(*loaded)) : std::nullopt;
    system::AdoptHolders(config);
    system::ResumeSleep(config);
  };
  options.access = std::move(*access);
  options.io_threads = ioThreads();
  for (const std::string& line : httpd::ApplyLimitSettings(options, [](const char* name) -> std::optional<std::string> {
         const char* value = std::getenv(name);
         if (value == nullptr) return std::nullopt;
         return value;
       })) {
    Log(line);
  }
  auto mux = agenthttp::NewMux();
  system::InitAutoStart();
  // Shadow copies and the file service's leftovers, then these sweeps, at
  // start and every 6 hours.
  files::StartCleanup({mods::SweepLeftovers, backup::SweepLeftovers});
  update::StartPeriodic(version::AgentVersion);
  httpd::Server server(options, std::move(mux));

  // Detached: the entry leaves through _exit below, while this thread may
  // still be in ListenAndServe (a request that outlived the deadline).
  auto serving = StartDetached("http server", [&server, address = options.address] {
    Logf("[agent] listening on {}", address);
    if (auto served = server.ListenAndServe(); !served) {
      Logf("[agent] http server error: {}", served.error());
      _exit(1);
    }
  });
  if (!serving) {
    Logf("[agent] http server error: {}", serving.error());
    _exit(1);
  }

  // Start-up is done: the library pages only it touched (relocation, set-up
  // code) go back to the page cache, read again if ever needed.
  ReleaseIdleMemory();
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);

  Log("[agent] shutdown signal received");
  if (auto stopped = server.Shutdown(kShutdownDeadline); !stopped) {
    Logf("[agent] http shutdown error: {}", stopped.error());
  } else {
    Log("[agent] http server stopped gracefully");
  }
  Log("[agent] exiting");
  CloseLog();
  // Handler threads may still run; leave without running destructors under them.
  _exit(0);
}
