// The process record and every operation that starts, stops, feeds or
// inspects the game server and the dev shell.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/unique_fd.h"
#include "devcontainer/devcontainer.h"
#include "provcommon/provcommon.h"
#include "state/state.h"
#include "system/record.h"
#include "system/system.h"

namespace kvr::system {

using namespace std::chrono_literals;

std::function<void(Duration)> sleep_fn = [](Duration d) { std::this_thread::sleep_for(d); };
std::function<SystemTime()> now_fn = [] { return std::chrono::system_clock::now(); };

namespace detail {

std::mutex mu;
ProcessRecord record;

namespace {
std::mutex tasks_mu;
std::condition_variable tasks_cv;
int live_tasks = 0;  // guarded by tasks_mu

void finishTask() {
  std::lock_guard lock(tasks_mu);
  --live_tasks;
  tasks_cv.notify_all();
}
}  // namespace

Result<void> startTask(std::string_view what, std::function<void()> task) {
  {
    std::lock_guard lock(tasks_mu);
    ++live_tasks;
  }
  auto started = StartDetached(what, [task = std::move(task)]() mutable {
    task();
    task = nullptr;  // its captures (handles, terminal) go before the count does
    finishTask();
  });
  if (!started) {
    finishTask();
    return started;
  }
  return {};
}

void abandonStart(runtime::Held& process) {
  (void)process.SignalGroup(SIGKILL);
  (void)process.Wait();
  process.Collect();
  process.terminal()->Close();
}

}  // namespace detail

bool WaitForTasksForTest(Duration timeout) {
  std::unique_lock lock(detail::tasks_mu);
  return detail::tasks_cv.wait_for(lock, timeout, [] { return detail::live_tasks == 0; });
}

namespace {

using detail::mu;
using detail::record;

constexpr const char* kJava = "/opt/kvr/runtime/java";
constexpr int64_t kDefaultMemoryMB = 2048;
constexpr int64_t kMinInitialHeapMB = 512;
constexpr const char* kDevUser = "dev";
constexpr const char* kDevWorkspace = "/home/dev/workspace";
constexpr const char* kConsoleUnavailable = "server console not available";
constexpr const char* kExitTimeout = "timeout waiting for server process to exit";

// The server jar of a jar-started Minecraft runtime.
std::string resolveMinecraftRuntimeJar(const std::string& runtime, const std::string& dir) {
  Logf("[runtime] type={} jar=server.jar", runtime);
  return JoinPath(dir, "server.jar");
}

ProcessSpec buildServerCommand(const state::Config& config, const std::string& dir, const std::string& start_script) {
  ProcessSpec spec;
  spec.dir = dir;
  std::string variant = ToLower(Trim(config.variant));
  if (variant == "forge" || variant == "neoforge" || !EqualFold(config.game, "minecraft")) {
    spec.argv = {"/bin/bash", start_script};
    return spec;
  }
  std::string jar = resolveMinecraftRuntimeJar(provcommon::MinecraftRuntime(config), dir);
  int64_t max_heap = config.memory_mb < 1 ? kDefaultMemoryMB : config.memory_mb;
  int64_t initial_heap = std::min(max_heap, std::max(kMinInitialHeapMB, max_heap / 2));
  spec.argv = {kJava, fmt::format("-Xms{}M", initial_heap), fmt::format("-Xmx{}M", max_heap), "-jar", jar, "nogui"};
  return spec;
}

// A stop sequence holds mu and must reach its kill on time, so its commands
// take only what the console input takes at once: a server that stopped
// reading gets the kill without them. The failure is logged, not returned.
void writeStopCommand(runtime::Terminal& terminal, std::string_view line) {
  if (auto written = terminal.Write(line, Duration::zero()); !written) {
    Logf("[process] stop command not written cmd={} err={}", Quote(Trim(line)), written.error());
  }
}

}  // namespace

// Ends one dev shell's record entry when the shell exits: clears it if it is
// still this shell's, then reports how the shell ended.
void detail::watchDevShell(const std::shared_ptr<runtime::Held>& child) {
  auto status = child->Wait();
  child->Collect();
  std::lock_guard lock(mu);
  if (record.dev_cmd == child) {
    if (record.dev_pty) record.dev_pty->Close();
    record.dev_cmd.reset();
    record.dev_pty.reset();
  }
  if (!status) {
    state::RecordCrash(status.error());
  } else if (!status->Success()) {
    state::RecordCrash(Error(ExitStatusText(*status)));
  } else {
    state::SetState(state::AgentState::Idle);
  }
}

void detail::runStopSequence(runtime::Held& process) {
  runtime::Terminal& terminal = *process.terminal();
  writeStopCommand(terminal, "save-all flush\n");
  sleep_fn(2s);
  writeStopCommand(terminal, "stop\n");
  sleep_fn(4s);
  // The whole group: Forge's run.sh keeps Java as a child of the shell, and
  // a Java left behind would put a second server on the same world.
  (void)process.SignalGroup(SIGKILL);
}

void detail::runDevShellStop(runtime::Held& process) {
  writeStopCommand(*process.terminal(), "exit\n");
  sleep_fn(1s);
  (void)process.Signal(SIGKILL);
}

Result<void> StartServer(const state::Config& config) {
  // Before the lock: closing the sleep listener waits for its thread.
  detail::wakeForStart(config.vmid, "start");
  std::lock_guard lock(mu);
  if (record.server_cmd) return Fail(std::string(detail::kServerAlreadyRunning));

  std::string dir = provcommon::ServerDir(config);
  std::string start_script = JoinPath(dir, "start.sh");
  Logf("[process] vmid={} server start requested dir={}", config.vmid, dir);
  auto child = detail::startHeld("server", {config.vmid, config.container_type, dir, "server"},
                                 buildServerCommand(config, dir, start_script));
  if (!child) return Fail(Wrap("start server", child.error()));

  SystemTime start_time = now_fn();
  // The watch comes first: a server nobody waits for would stay "running"
  // after its exit. The watch takes mu only after the exit, so it sees the
  // record complete.
  if (auto watched = detail::startWatch(config, *child, start_time); !watched) {
    detail::abandonStart(**child);
    return Fail(Wrap("start server", watched.error()));
  }
  record.server_cmd = *child;
  record.server_pty = (*child)->terminal();
  record.server_start_time = start_time;
  ++record.server_starts;
  detail::publishServerLocked();

  // A start that follows a crash (the supervisor's restart, or a manual start
  // while the state still says "crashed") keeps counting the same run.
  if (state::GetState() != state::AgentState::Crashed) detail::resetRestartAttempts();
  state::ClearIntentionalStop();
  state::SetState(state::AgentState::Running);
  state::SetError(std::nullopt);
  state::SetReadyState(false, "", "");
  Logf("[process] vmid={} server process started", config.vmid);
  return {};
}

Result<void> StopServer() {
  std::lock_guard lock(mu);
  if (!record.server_cmd) return Fail("server not running");

  if (auto config = state::LoadConfig()) {
    Logf("[process] vmid={} stop requested", config->vmid);
  } else {
    Log("[process] stop requested");
  }
  state::SetState(state::AgentState::Stopping);
  state::MarkIntentionalStop();
  state::SetReadyState(false, "", "");
  // Kept by the holder: an agent that replaces this one mid-sequence sees
  // the exit as the stop it is, not as a crash.
  if (auto marked = record.server_cmd->MarkStopping(); !marked) {
    Logf("[process] stop not recorded on the holder err={}", marked.error());
  }
  detail::runStopSequence(*record.server_cmd);
  return {};
}

Result<void> WaitForServerExit(Duration timeout) {
  if (timeout <= Duration::zero()) return Fail(kExitTimeout);
  SystemTime deadline = now_fn() + std::chrono::duration_cast<SystemTime::duration>(timeout);
  while (now_fn() <= deadline) {
    {
      std::lock_guard lock(mu);
      if (!record.server_cmd) return {};
    }
    sleep_fn(200ms);
  }
  return Fail(kExitTimeout);
}

Result<void> StopServerAndWait(Duration timeout) {
  if (auto stopped = StopServer(); !stopped) return stopped;
  return WaitForServerExit(timeout);
}

Result<void> SendConsoleCommand(std::string_view command) {
  Terminal terminal;
  {
    std::lock_guard lock(mu);
    if (!record.server_pty) return Fail(kConsoleUnavailable);
    terminal = record.server_pty;
  }
  // Written outside the lock: a server that stops reading its console fills
  // the terminal's input, and the write then blocks until it reads again.
  std::string line(command);
  line += '\n';
  return terminal->Write(line);
}

namespace {

constexpr std::string_view kSaveConfirmation = "Saved the game";
constexpr std::size_t kMaxWatchedLine = 4096;

// Watches a terminal's output, from the moment it is made, for the line the
// server prints once "save-all" has written everything: "Saved the game"
// alone or after the log prefix ("[12:00:00] [Server thread/INFO]: ").
class SaveConfirmationWatch {
 public:
  explicit SaveConfirmationWatch(runtime::Terminal& terminal) {
    subscription_ = terminal.Subscribe([this](const runtime::Chunk& chunk) { take(*chunk); },
                                       [this](const Error& why) { end(why); });
  }

  // Until the confirmation, the end of the output or `timeout`.
  Result<void> Wait(Duration timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return seen_ || ended_; })) {
      return Fail(Error(ErrorKind::Timeout, fmt::format("no save confirmation (\"{}\") from the server within {}",
                                                        kSaveConfirmation, FormatDuration(timeout))));
    }
    if (seen_) return {};
    return Fail(Errorf("server output ended before the save confirmation: {}", ended_why_));
  }

 private:
  // On the drain thread: only copies and signals.
  void take(std::string_view data) {
    std::lock_guard lock(mu_);
    for (char c : data) {
      if (seen_) return;
      if (c == '\n' || c == '\r') {
        if (confirms(line_)) {
          seen_ = true;
          cv_.notify_all();
        }
        line_.clear();
      } else if (line_.size() < kMaxWatchedLine) {
        line_ += c;
      }
    }
  }

  void end(const Error& why) {
    std::lock_guard lock(mu_);
    ended_ = true;
    ended_why_ = why.Text();
    cv_.notify_all();
  }

  // The line without colour escapes ("ESC [ ... letter"), then trimmed.
  static bool confirms(std::string_view raw) {
    std::string line;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
        i += 2;
        while (i < raw.size() && !((raw[i] >= 'A' && raw[i] <= 'Z') || (raw[i] >= 'a' && raw[i] <= 'z'))) ++i;
        continue;
      }
      line += raw[i];
    }
    const std::string_view text = Trim(line);
    if (text == kSaveConfirmation) return true;
    return text.ends_with(kSaveConfirmation) &&
           text.substr(0, text.size() - kSaveConfirmation.size()).ends_with("]: ");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string line_;  // guarded by mu_: the line read so far
  bool seen_ = false;  // guarded by mu_
  bool ended_ = false;  // guarded by mu_
  std::string ended_why_;  // guarded by mu_
  runtime::Terminal::Subscription subscription_;  // last: unsubscribes before the rest goes
};

}  // namespace

Duration SaveConfirmTimeout() {
  if (const char* env = std::getenv("KVR_SAVE_CONFIRM_TIMEOUT"); env != nullptr) {
    if (auto d = ParseDuration(env); d && *d > Duration::zero() && *d <= std::chrono::hours(1)) return *d;
  }
  return kSaveConfirmTimeout;
}

Result<void> RunMinecraftSaveOff(Duration confirm_timeout) {
  Terminal terminal;
  {
    std::lock_guard lock(mu);
    if (!record.server_pty) return Fail(kConsoleUnavailable);
    terminal = record.server_pty;
  }
  // Saving off first, so that nothing the server writes after the flush
  // lands in the archive half-done; then the flush, watched from before it
  // is sent.
  if (auto sent = SendConsoleCommand("save-off"); !sent) return sent;
  Result<void> flushed = [&]() -> Result<void> {
    SaveConfirmationWatch watch(*terminal);
    if (auto sent = SendConsoleCommand("save-all flush"); !sent) return sent;
    return watch.Wait(confirm_timeout);
  }();
  if (!flushed) {
    // The backup will not go on: saving goes back on at once.
    if (auto on = SendConsoleCommand("save-on"); !on) {
      Logf("[process] save-on after a failed flush not sent err={}", on.error());
    }
    return flushed;
  }
  return {};
}

Result<void> RunMinecraftSaveOn() {
  if (auto sent = SendConsoleCommand("save-on"); !sent) return sent;
  sleep_fn(500ms);
  return {};
}

namespace {

// Guards `published` alone; taken under mu by the writer, never held while
// taking another lock.
std::mutex published_mu;
std::optional<ServerInfo> published;  // guarded by published_mu

}  // namespace

void detail::publishServerLocked() {
  std::optional<ServerInfo> info;
  if (record.server_cmd) info = ServerInfo{record.server_cmd->pid(), record.server_start_time};
  std::lock_guard lock(published_mu);
  published = info;
}

std::optional<ServerInfo> GetServerInfo() {
  std::lock_guard lock(published_mu);
  return published;
}

std::optional<pid_t> GetServerPID() {
  auto info = GetServerInfo();
  if (!info) return std::nullopt;
  return info->pid;
}

Result<Terminal> GetConsolePTY(const state::Config& config) {
  if (config.container_type == "dev") return StartDevShell();
  std::lock_guard lock(mu);
  if (!record.server_pty) return Fail(kConsoleUnavailable);
  return record.server_pty;
}

Result<Terminal> StartDevShell() {
  std::lock_guard lock(mu);
  if (record.dev_pty && record.dev_cmd) return record.dev_pty;

  if (auto prepared = devcontainer::EnsureDevUserEnvironment(); !prepared) {
    return Fail(Wrap("prepare dev environment", prepared.error()));
  }
  ProcessSpec spec;
  struct stat st{};
  if (::stat("/bin/bash", &st) == 0) {
    spec.argv = {"/bin/bash", "-l", "-i"};
  } else {
    spec.argv = {"/bin/sh", "-i"};
  }
  spec.dir = kDevWorkspace;
  auto ids = LookupUser(kDevUser);
  if (!ids) return Fail(Wrap("lookup dev user", ids.error()));
  spec.env = {"HOME=/home/dev", "USER=dev", "LOGNAME=dev", "TERM=xterm-256color"};
  spec.credential = *ids;

  auto config = state::LoadConfig();
  holder::Labels labels{config ? config->vmid : 0, config ? config->container_type : "dev", kDevWorkspace, "devshell"};
  auto child = detail::startHeld("devshell", std::move(labels), std::move(spec));
  if (!child) return Fail(Wrap("start dev shell", child.error()));
  if (auto watched = detail::startTask("dev shell watcher", [child = *child] { detail::watchDevShell(child); });
      !watched) {
    detail::abandonStart(**child);
    return Fail(Wrap("start dev shell", watched.error()));
  }
  record.dev_cmd = *child;
  record.dev_pty = (*child)->terminal();
  state::SetState(state::AgentState::Running);
  state::SetError(std::nullopt);
  return record.dev_pty;
}

void StopDevShell() {
  std::lock_guard lock(mu);
  if (!record.dev_cmd) return;
  detail::runDevShellStop(*record.dev_cmd);
  if (record.dev_pty) record.dev_pty->Close();
  record.dev_pty.reset();
  record.dev_cmd.reset();
  state::SetState(state::AgentState::Idle);
}

Result<std::string> TailLatestLog(const state::Config& config, size_t max_bytes) {
  std::string path = JoinPath(provcommon::ServerDir(config), "logs/latest.log");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Wrap("open log", ErrnoError("open", path, errno)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(Wrap("stat log", ErrnoError("stat", path, errno)));

  auto size = static_cast<uint64_t>(st.st_size);
  bool partial = size > max_bytes;
  off_t offset = partial ? static_cast<off_t>(size - max_bytes) : 0;
  std::string out;
  char buf[16384];
  while (!partial || out.size() < max_bytes) {
    size_t want = partial ? std::min(sizeof buf, max_bytes - out.size()) : sizeof buf;
    ssize_t n = ::pread(fd.get(), buf, want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) {
      // The file shrank under us: the tail asked for is not there whole.
      if (partial) return Fail("unexpected EOF");
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

}  // namespace kvr::system
