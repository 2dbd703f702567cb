// POST /config and the provisioning worker it hands the "provision" slot to.

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "agenthttp/control.h"
#include "agenthttp/reply.h"
#include "alloy/alloy.h"
#include "codeserver/codeserver.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "core/thread.h"
#include "devcontainer/devcontainer.h"
#include "provcommon/provcommon.h"
#include "provision/minecraft/minecraft.h"
#include "provision/provision.h"
#include "state/state.h"
#include "system/system.h"

namespace kvr::agenthttp {

using namespace std::chrono_literals;

// The worker thread calls through these without a lock, so replace them only while no worker runs.
std::function<Result<void>(const state::Config&)> provision_all = provision::ProvisionAll;
std::function<bool()> dev_is_provisioned = devcontainer::IsProvisioned;
std::function<bool(std::string_view, std::string_view)> dev_runtime_installed = devcontainer::RuntimeInstalled;
std::function<Result<void>(const state::Config&)> codeserver_install = codeserver::Install;
std::function<Result<void>(const state::Config&)> codeserver_start = codeserver::Start;
std::function<Result<void>()> codeserver_verify = codeserver::Verify;
std::function<bool()> codeserver_installed = codeserver::Installed;
std::function<bool()> codeserver_running = codeserver::Running;

// The clock and the sleep of waitForForgeServerProperties. Replace them as a pair: with a fixed
// clock and no file, the wait would never reach its deadline.
std::function<std::chrono::steady_clock::time_point()> properties_wait_now = std::chrono::steady_clock::now;
std::function<void(Duration)> properties_wait_sleep = [](Duration d) { std::this_thread::sleep_for(d); };

namespace {

namespace fs = std::filesystem;

using state::AgentState;

// Sent as soon as the worker's thread exists, so it says nothing about the outcome; later failures
// reach the caller through the agent state and the log.
constexpr std::string_view kAccepted = R"({"ok": true, "state": "installing"})";
constexpr Duration kForgePropertiesTimeout = 120s;
constexpr Duration kForgePropertiesPoll = 2s;
constexpr Duration kForgeStopWait = 20s;

// One worker at a time (the slot sees to that); the handle is kept so the
// next request, or a test, can join the one before.
std::mutex worker_mu;
// A jthread joins when it is destroyed, so a normal process exit waits for a running worker.
std::jthread worker;  // guarded by worker_mu

// The error_code overload does not throw on a failed lookup; a path that cannot be examined counts
// as missing.
bool pathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// For these games ensureProvisioned skips the installed check and runs the pipeline on every
// request.
bool isSteamGame(std::string_view game) {
  std::string lowered = ToLower(game);
  return lowered == "rust" || lowered == "valheim" || lowered == "terraria" || lowered == "projectzomboid";
}

bool isForgeVariant(std::string_view variant) {
  std::string lowered = ToLower(variant);
  return lowered == "forge" || lowered == "neoforge";
}

// Chooses the two-start path in startProvisionedGame. Case is ignored: "Minecraft" with "NeoForge"
// matches, while "forge" under another game does not.
bool isForgeLikeMinecraft(const state::Config& config) {
  return ToLower(config.game) == "minecraft" && isForgeVariant(config.variant);
}

// A name that becomes one element of the server directory and a line of
// server.properties: no separators, no control characters, no "." or "..".
bool validPathElement(std::string_view name) {
  if (name == "." || name == "..") return false;
  // The bytes must be unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be negative,
  // fall below 0x20 and be refused. An empty name passes, as do names that merely contain dots,
  // such as "a..b".
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The refusal of a configuration whose names would leave the server
// directory or break a line of server.properties.
std::optional<std::string_view> invalidName(const state::Config& config) {
  // The first bad name decides the reply, in the order game, variant, world.
  if (!validPathElement(config.game)) return "invalid game";
  if (!validPathElement(config.variant)) return "invalid variant";
  if (!validPathElement(config.world)) return "invalid world";
  return std::nullopt;
}

// The error is stored before the state changes, so whoever sees the Error state finds its reason
// already set.
void failWith(const Error& err) {
  state::SetError(err);
  state::SetState(AgentState::Error);
}

// Installs and, for Minecraft, verifies, moving the state from Installing to Idle, or to Error
// through failWith. Idle here only means that the install is done; for a game,
// startProvisionedGame then moves on to Starting.
Result<void> runProvisionPipeline(const state::Config& config) {
  state::SetState(AgentState::Installing);
  state::SetInstallStep("provision_all");
  if (auto provisioned = provision_all(config); !provisioned) {
    failWith(provisioned.error());
    return provisioned;
  }
  if (ToLower(config.game) == "minecraft") {
    if (auto verified = provision::minecraft::VerifyMinecraftInstallWithRepair(config); !verified) {
      // The state keeps the plain error; only the returned one, which the worker logs, carries the
      // "minecraft verification failed" prefix.
      failWith(verified.error());
      return Fail(Wrap("minecraft verification failed", verified.error()));
    }
  }
  state::SetInstallStep("");
  state::SetState(AgentState::Idle);
  return {};
}

// Picks the check by the lowered name, so "Node" and "node" are the same, but the error quotes the
// runtime as configured. A new runtime needs a branch here, or its container fails after
// provisioning.
Result<void> verifyDevRuntime(const state::Config& config) {
  std::string runtime = ToLower(config.runtime);
  if (runtime == "go") return devcontainer::go::Verify();
  if (runtime == "java") return devcontainer::java::Verify();
  if (runtime == "node") return devcontainer::node::Verify();
  if (runtime == "dotnet") return devcontainer::dotnet::Verify();
  if (runtime == "python") return devcontainer::python::Verify();
  return Fail(fmt::format("unsupported devcontainer runtime: {}", config.runtime));
}

Result<void> ensureDevCodeServer(const state::Config& config) {
  bool wanted = config.enable_code_server;
  // Either the flag or an addon named "codeserver", in any case, asks for it.
  for (const std::string& addon : config.addons) wanted = wanted || EqualFold(addon, "codeserver");
  if (!wanted) return {};
  // Install and start are skipped when already done, so repeated requests are cheap; the
  // verification below runs each time.
  if (!codeserver_installed()) {
    if (auto installed = codeserver_install(config); !installed) {
      return Fail(Wrap("code-server install failed", installed.error()));
    }
  }
  if (!codeserver_running()) {
    if (auto started = codeserver_start(config); !started) {
      return Fail(Wrap("code-server start failed", started.error()));
    }
  }
  if (auto verified = codeserver_verify(); !verified) {
    return Fail(Wrap("code-server verification failed", verified.error()));
  }
  // Asked once more after the verification, because a process that started may have exited since.
  if (!codeserver_running()) return Fail("code-server did not stay running");
  return {};
}

// Brings the container to a provisioned state and repeats only what is needed. Dev containers are
// finished here; for a game, success means that startProvisionedGame may run.
Result<void> ensureProvisioned(const state::Config& config) {
  if (config.container_type == "dev") {
    // A provisioned container goes through the pipeline again when the requested runtime and
    // version are not the installed ones.
    if (!dev_is_provisioned() || !dev_runtime_installed(config.runtime, config.version)) {
      if (auto provisioned = runProvisionPipeline(config); !provisioned) return provisioned;
    }
    if (auto verified = verifyDevRuntime(config); !verified) return verified;
    if (auto ensured = ensureDevCodeServer(config); !ensured) return ensured;
    // Needed for the path that skipped the pipeline, which would otherwise have set Idle; an error
    // left by an earlier attempt is cleared too.
    state::SetState(AgentState::Idle);
    state::SetError(std::nullopt);
    return {};
  }

  // The directory is created before the installed check looks at it. A failure to create it is not
  // reported here.
  const fs::path dir = provcommon::ServerDir(config);
  (void)MkdirAll(dir.string(), 0755);
  if (!isSteamGame(config.game)) {
    // Whole installs only: one that stopped half-way is provisioned again.
    auto installed = provision::CheckInstalled(config);
    // A complete install returns without touching the agent state; the start that follows sets it.
    if (installed) return {};
    Logf("[http] vmid={} action=config status=provisioning reason={}", config.vmid, Quote(installed.error().Text()));
  }
  return runProvisionPipeline(config);
}

// Polls until the file exists. The look comes before the deadline test, so a file already there
// succeeds even with a zero timeout. With 120 s and a 2 s poll, on a clock that only the sleep
// moves, the look at 120 s is not yet past the deadline, so the last one comes at 122 s.
Result<void> waitForForgeServerProperties(Duration timeout, const state::Config& config) {
  const fs::path properties = fs::path(provcommon::ServerDir(config)) / "server.properties";
  const auto deadline = properties_wait_now() + timeout;
  for (;;) {
    if (pathExists(properties)) return {};
    if (properties_wait_now() > deadline) return Fail("forge server.properties not found before timeout");
    properties_wait_sleep(kForgePropertiesPoll);
  }
}

// Forge and NeoForge write server.properties on their first run; the agent's
// settings are enforced over it between a stop and a second start.
Result<void> startForgeFirstRun(const state::Config& config, std::chrono::steady_clock::time_point started) {
  // The common failure exit: logs, puts the agent in the Error state and hands the error back for
  // the caller to return. An empty `phase` leaves out the lifecycle line. `log_format` is inserted
  // as plain text, not used as a format string.
  auto fail = [&](const Error& err, std::string_view log_format, std::string_view phase,
                  std::string_view lifecycle_word) -> Result<void> {
    Logf("[http] vmid={} {}: {}", config.vmid, log_format, err);
    failWith(err);
    if (!phase.empty()) lifecycleLog(config, phase, 1, started, fmt::format("{} err={}", lifecycle_word, err));
    return Fail(err);
  };

  // This run serves only to get server.properties written, so the code waits for the file and not
  // for readiness; the second start uses StartServerReady.
  if (auto launched = system::StartServer(config); !launched) {
    return fail(launched.error(), "start error", "start", "start_failed");
  }
  lifecycleLog(config, "start", 1, started, "process_started");
  lifecycleLog(config, "forge_post", 1, started, "begin");

  if (auto written = waitForForgeServerProperties(kForgePropertiesTimeout, config); !written) {
    return fail(written.error(), "forge post-start error", "", "");
  }
  (void)system::StopServer();
  // The result of the stop is ignored because this wait decides. The settings are enforced only
  // after the exit, so the first run can no longer write over them.
  if (auto exited = system::WaitForServerExit(kForgeStopWait); !exited) {
    return fail(exited.error(), "forge stop wait error", "forge_post", "stop_wait_failed");
  }
  if (auto enforced = provision::minecraft::EnforceForgeServerProperties(config); !enforced) {
    return fail(enforced.error(), "forge post-start error", "forge_post", "enforce_failed");
  }
  // Announced again because the server has been stopped in between: the second start must not
  // inherit a ready state from the first run.
  state::SetState(AgentState::Starting);
  state::SetReadyState(false, "", "");
  if (auto restarted = system::StartServerReady(config); !restarted) {
    return fail(restarted.error(), "restart error", "forge_post", "restart_failed");
  }
  lifecycleLog(config, "forge_post", 1, started, "complete");
  return {};
}

// Readiness is cleared before the launch, so an earlier server's ready state is not reported for
// the new one. Forge variants branch off after that and do their own error reporting.
Result<void> startProvisionedGame(const state::Config& config, std::chrono::steady_clock::time_point started) {
  state::SetState(AgentState::Starting);
  state::SetReadyState(false, "", "");
  lifecycleLog(config, "start", 1, started, "start_requested");
  if (isForgeLikeMinecraft(config)) return startForgeFirstRun(config, started);
  auto ready = system::StartServerReady(config);
  if (ready) {
    lifecycleLog(config, "start", 1, started, "process_started");
    return {};
  }
  Logf("[http] vmid={} start error: {}", config.vmid, ready.error());
  failWith(ready.error());
  lifecycleLog(config, "start", 1, started, fmt::format("start_failed err={}", ready.error()));
  return ready;
}

void runConfigWorker(const state::Config& config, state::SlotRelease& release) {
  Logf("[http] vmid={} async provision+start begin", config.vmid);
  const auto started = std::chrono::steady_clock::now();
  lifecycleLog(config, "config_async", 1, started, "begin");
  if (auto provisioned = ensureProvisioned(config); !provisioned) {
    Logf("[http] vmid={} provision error: {}", config.vmid, provisioned.error());
  } else if (config.container_type == "dev" || startProvisionedGame(config, started)) {
    Logf("[http] vmid={} async provision+start complete", config.vmid);
  }
  release.Run();
}

}  // namespace

httpd::Response handleConfig(const httpd::Request& request) {
  if (request.method != "POST") return textError(405, "POST only");
  auto guard = beginHTTPOperation("provision", true, "provisioning container");
  if (guard.conflict) return *guard.conflict;

  auto parsed = state::ParseConfig(request.body);
  if (!parsed) {
    guard.release();
    return textError(400, "bad json");
  }
  const state::Config& config = *parsed;
  if (auto refused = invalidName(config)) {
    guard.release();
    return textError(400, *refused);
  }
  Logf("[http] vmid={} action=config status=received type={} runtime={} game={} variant={} version={}", config.vmid,
       config.container_type, config.runtime, config.game, config.variant, config.version);

  if (auto saved = state::SaveConfig(config); !saved) {
    guard.release();
    Logf("[http] vmid={} action=config status=save_failed err={}", config.vmid, saved.error());
    return textError(500, fmt::format("save config failed: {}", saved.error()));
  }
  // A server of the old configuration that crashed is not brought back.
  system::CancelPendingRestarts();
  if (auto labelled = alloy::EnsureConfig(config); !labelled) {
    Logf("[http] vmid={} action=config status=alloy_failed non_fatal=true err={}", config.vmid, labelled.error());
  }

  std::lock_guard lock(worker_mu);
  if (worker.joinable()) worker.join();
  auto started = StartThread<std::jthread>(
      "config worker", [config, release = state::SlotRelease(std::move(guard.release))]() mutable {
        runConfigWorker(config, release);
      });
  if (!started) {
    // The slot went with the callable; the stored configuration stays.
    Logf("[http] vmid={} action=config status=worker_failed err={}", config.vmid, started.error());
    return textError(500, fmt::format("provisioning not started: {}", started.error()));
  }
  worker = std::move(*started);
  return jsonReply(202, std::string(kAccepted));
}

// Holds worker_mu while it waits, so a request that reaches the hand-over meanwhile blocks until
// the worker ends. With no worker, or one already joined, it returns at once.
void WaitForConfigWorkerForTest() {
  std::lock_guard lock(worker_mu);
  if (worker.joinable()) worker.join();
}

}  // namespace kvr::agenthttp
