/*
 * Runs programs as child processes through fork and execve. Start resolves the program, gathers
 * what the child needs in a Plan, forks, and then reads a close-on-exec pipe. In the child,
 * execChild sets up signals, descriptors, ids and directory and ends in execve; a checked step
 * that fails sends a ChildFailure down the pipe, which Start turns into its error, while end of
 * file counts as a started program. Child keeps the pid and the cached exit status in one State,
 * whose locks make waiting and signalling agree on whether the pid is still theirs.
 */
#include "core/spawn.h"
#include "core/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

extern char** environ;

namespace kvr {

namespace {

// What the child reports through the exec-error pipe before it gives up.
enum class Step : int { kChdir = 1, kExec = 2 };
struct ChildFailure {
  Step step;
  int err;
};

// Everything the child touches between fork and exec, built beforehand: the
// child may only make async-signal-safe calls, so it allocates nothing.
struct Plan {
  std::string path;
  std::vector<char*> argv;
  std::vector<std::string> env;
  // Points into the strings of env, so env must not change once this is filled.
  std::vector<char*> envp;
  const char* dir = nullptr;
  std::optional<Credential> credential;
  bool new_session = false;
  int controlling_tty = -1;
  int stdio[3] = {-1, -1, -1};
  int report_fd = -1;
  int max_fd = 0;
};

std::string_view envKey(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& entry : extra) {
    std::string_view key = envKey(entry);
    // The key is a view into extra, not into env, so erasing here cannot invalidate it. Of two
    // extra entries A=1 and A=2 only A=2 remains.
    std::erase_if(env, [&](const std::string& have) { return envKey(have) == key; });
    env.push_back(entry);
  }
  return env;
}

bool isExecutable(const std::string& path) {
  struct stat st{};
  // Directories carry execute permission too, hence the extra test. eaccess judges by the agent's
  // effective ids, so a child that switches user may still be refused by execve.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::eaccess(path.c_str(), X_OK) == 0;
}

Result<std::string> lookPath(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string_view search;
  for (const std::string& entry : env) {
    if (entry.starts_with("PATH=")) search = std::string_view(entry).substr(5);
  }
  // An empty PATH names no directory at all; an empty element is ".".
  for (size_t start = 0; !search.empty();) {
    size_t colon = search.find(':', start);
    // For "/bin::/usr/bin" the elements are "/bin", "" and "/usr/bin". Without a further colon the
    // count is npos, which takes the rest.
    std::string_view dir = search.substr(start, colon == std::string_view::npos ? colon : colon - start);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    if (isExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return Fail(Error(ErrorKind::NotExist, fmt::format("exec: \"{}\": executable file not found in $PATH", name)));
}

// execve takes C strings, so a NUL inside an argument would silently cut it short; Start refuses
// such input with EINVAL.
bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Moves a descriptor to 3 or above so that the child's dup2 onto 0..2 cannot
// overwrite it.
Result<void> liftAboveStdio(UniqueFd& fd) {
  if (fd.get() >= 3) return {};
  int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return Fail(Error(fmt::format("fcntl: {}", ErrnoText(errno))));
  fd.reset(lifted);
  return {};
}

[[noreturn]] void failChild(int report_fd, Step step) {
  // errno is saved before write can change it. _exit then leaves without running the agent's exit
  // handlers or flushing its copied stdio buffers.
  ChildFailure failure{step, errno};
  ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

void closeInherited(int keep, int max_fd) {
  // With keep 7 this closes 3 to 6 and 8 upwards. Keep 3 skips the first call, since the range 3
  // to 2 would be rejected. If close_range fails, the loop closes one descriptor at a time.
  bool ok = (keep == 3 || ::close_range(3, keep - 1, 0) == 0) && ::close_range(keep + 1, ~0U, 0) == 0;
  if (ok) return;
  for (int fd = 3; fd < max_fd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// Runs in the forked child with every signal blocked. Only async-signal-safe
// calls from here on; the credential calls are raw system calls because
// glibc's wrappers would try to reach threads the child does not have.
[[noreturn]] void execChild(const Plan& plan) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  // execve resets caught signals by itself but passes ignored ones on, so they are set to default
  // here. The result is ignored because the C library refuses its own reserved signals.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // Must come before TIOCSCTTY, which only a session leader may use.
  if (plan.new_session && ::setsid() < 0) failChild(plan.report_fd, Step::kExec);

  // Copy the sources above 2 first: any of them may itself be 0, 1 or 2.
  int lifted[4];
  // If stdout is to be 2 and stderr 1, direct dup2 calls would overwrite one source before it was
  // copied; the lifted copies keep both.
  const int sources[4] = {plan.stdio[0], plan.stdio[1], plan.stdio[2], plan.controlling_tty};
  for (int i = 0; i < 4; ++i) {
    lifted[i] = sources[i] < 0 ? -1 : ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
    if (sources[i] >= 0 && lifted[i] < 0) failChild(plan.report_fd, Step::kExec);
  }
  for (int i = 0; i < 3; ++i) {
    // dup2 leaves close-on-exec off on its target, so 0 to 2 survive execve while the lifted
    // copies do not.
    if (::dup2(lifted[i], i) < 0) failChild(plan.report_fd, Step::kExec);
  }
  if (lifted[3] >= 0 && ::ioctl(lifted[3], TIOCSCTTY, 0) < 0) failChild(plan.report_fd, Step::kExec);
  closeInherited(plan.report_fd, plan.max_fd);

  if (plan.credential) {
    // The user id goes last: once it is no longer root, the process may not change its groups.
    if (::syscall(SYS_setgroups, 0, nullptr) < 0) failChild(plan.report_fd, Step::kExec);
    if (::syscall(SYS_setgid, plan.credential->gid) < 0) failChild(plan.report_fd, Step::kExec);
    if (::syscall(SYS_setuid, plan.credential->uid) < 0) failChild(plan.report_fd, Step::kExec);
  }
  // After the switch, so that the directory is entered with the child's rights.
  if (plan.dir != nullptr && ::chdir(plan.dir) < 0) failChild(plan.report_fd, Step::kChdir);

  // The mask survives execve, so it has to be emptied here, after the dispositions were reset.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  failChild(plan.report_fd, Step::kExec);
}

ExitStatus decode(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.exited = true;
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

}  // namespace

std::string ExitStatusText(const ExitStatus& status) {
  if (status.exited) return fmt::format("exit status {}", status.code);
  // A number without a description, such as the real-time signal 40, gives "signal: signal 40".
  const char* description = ::sigdescr_np(status.signal);
  if (description == nullptr) return fmt::format("signal: signal {}", status.signal);
  std::string text = description;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return "signal: " + text;
}

// Lives on the heap because a mutex cannot move while Child can. Wait takes wait_mu before mu;
// signalling takes mu alone.
struct Child::State {
  explicit State(pid_t p) : pid(p) {}
  ~State() {
    if (!status) ::waitpid(pid, nullptr, WNOHANG);
  }

  const pid_t pid;
  std::mutex wait_mu;  // one waiter at a time; the others find the status cached
  std::mutex mu;       // guards status; a kill happens only under it
  std::optional<ExitStatus> status;
};

Child::Child(pid_t pid) : state_(std::make_unique<State>(pid)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const { return state_->pid; }

Result<ExitStatus> Child::Wait() {
  // Held across the blocking wait, unlike mu, so that other threads can still signal a running
  // child.
  std::lock_guard wait_lock(state_->wait_mu);
  {
    std::lock_guard lock(state_->mu);
    if (state_->status) return *state_->status;
  }
  // Wait without reaping: until the reap below, under mu, the pid stays a
  // zombie, so a concurrent Signal can never reach a process that reused it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return Fail(Error(fmt::format("wait: {}", ErrnoText(errno))));
  }
  std::lock_guard lock(state_->mu);
  // The child is a zombie by now, so this returns without delay. Reaping and storing the status
  // under one lock leaves signalUnlessReaped no moment in which the pid is free but status is
  // empty.
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED) != 0) {
    if (errno != EINTR) return Fail(Error(fmt::format("wait: {}", ErrnoText(errno))));
  }
  state_->status = decode(info);
  return *state_->status;
}

namespace {
Result<void> signalUnlessReaped(std::mutex& mu, const std::optional<ExitStatus>& status, pid_t target, int sig) {
  std::lock_guard lock(mu);
  if (status) return Fail(Error(ErrorKind::NotExist, "os: process already finished"));
  if (::kill(target, sig) != 0) return Fail(ErrnoError("kill", std::to_string(target), errno));
  return {};
}
}  // namespace

Result<void> Child::Signal(int sig) { return signalUnlessReaped(state_->mu, state_->status, state_->pid, sig); }

Result<void> Child::SignalGroup(int sig) {
  // A negative pid addresses the process group. Once the child is reaped this refuses too, even if
  // other group members live on.
  return signalUnlessReaped(state_->mu, state_->status, -state_->pid, sig);
}

Result<Credential> LookupUser(const char* name) {
  // getpwnam_r returns its error instead of setting errno; on ERANGE the buffer doubles, from
  // 16384 to 32768 and on. A return of 0 with found null is an unknown user.
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  int err;
  while ((err = ::getpwnam_r(name, &entry, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (err != 0) return Fail(Error(fmt::format("user: lookup username {}: {}", name, ErrnoText(err))));
  if (found == nullptr) return Fail(Error(ErrorKind::NotExist, fmt::format("user: unknown user {}", name)));
  return Credential{entry.pw_uid, entry.pw_gid};
}

Result<Child> Start(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Fail("exec: no command");
  Plan plan;
  plan.env = childEnvironment(spec.env);
  auto path = lookPath(spec.argv[0], plan.env);
  if (!path) return Fail(path.error());
  plan.path = std::move(*path);

  bool nul = hasNul(plan.path) || hasNul(spec.dir);
  for (const std::string& arg : spec.argv) nul = nul || hasNul(arg);
  for (const std::string& entry : plan.env) nul = nul || hasNul(entry);
  if (nul) return Fail(ErrnoError("fork/exec", plan.path, EINVAL));

  for (const std::string& arg : spec.argv) plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);
  for (std::string& entry : plan.env) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  if (!spec.dir.empty()) plan.dir = spec.dir.c_str();
  plan.credential = spec.credential;
  plan.new_session = spec.new_session;
  plan.controlling_tty = spec.controlling_tty;

  UniqueFd dev_null;
  const int given[3] = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (given[i] < 0 && dev_null.get() < 0) {
      dev_null.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (dev_null.get() < 0) return Fail(ErrnoError("open", "/dev/null", errno));
    }
    plan.stdio[i] = given[i] >= 0 ? given[i] : dev_null.get();
  }

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(Error(fmt::format("pipe2: {}", ErrnoText(errno))));
  UniqueFd report_read(ends[0]);
  UniqueFd report_write(ends[1]);
  if (auto lifted = liftAboveStdio(report_write); !lifted) return Fail(lifted.error());
  plan.report_fd = report_write.get();

  struct rlimit limit{};
  // An unlimited or very large limit is capped at 1048576, which fits an int and bounds the
  // fallback loop of closeInherited.
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (1U << 20)
                    ? static_cast<int>(limit.rlim_cur)
                    : (1 << 20);

  // Block everything across the fork so that no handler of the agent runs in
  // the child before it has reset the dispositions.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) execChild(plan);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Fail(ErrnoError("fork/exec", plan.path, fork_errno));

  // The agent's write end must be closed, or the read below would never see end of file.
  report_write.reset();
  dev_null.reset();
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  Child child(pid);
  if (n <= 0) return child;  // the exec closed the pipe

  (void)child.Wait();
  if (failure.step == Step::kChdir) return Fail(ErrnoError("chdir", spec.dir, failure.err));
  return Fail(ErrnoError("fork/exec", plan.path, failure.err));
}

Result<RunOutput> Run(const ProcessSpec& spec) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(Error(fmt::format("pipe2: {}", ErrnoText(errno))));
  UniqueFd out_read(ends[0]);
  UniqueFd out_write(ends[1]);

  ProcessSpec captured = spec;
  captured.stdout_fd = out_write.get();
  captured.stderr_fd = out_write.get();
  auto child = Start(captured);
  if (!child) return Fail(child.error());
  out_write.reset();

  RunOutput result;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(out_read.get(), buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Kept because the two calls below may change errno; they kill and reap the child so that a
      // failed read leaves none behind.
      int err = errno;
      (void)child->Signal(SIGKILL);
      (void)child->Wait();
      return Fail(ErrnoError("read", "output", err));
    }
  }
  // Waiting only after end of file matters: a child blocked on a full pipe would never exit.
  auto status = child->Wait();
  if (!status) return Fail(status.error());
  result.status = *status;
  return result;
}

}  // namespace kvr
