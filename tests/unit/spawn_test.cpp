/*
 * Starts real child processes through Start and Run and checks both what the child saw and what
 * the parent got back. A test fills a ProcessSpec, by hand or with Shell, and passes it to Run,
 * which returns the output and exit status together, or to Start, which returns a child to wait
 * for and signal. Much of the evidence is printed by the children themselves: arguments,
 * environment, descriptors, signal masks, ids. Some tests change settings of the whole test
 * process first, such as ignored signals or groups, and put them back so that later tests are not
 * affected.
 */
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/spawn.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;

// The script travels as one argument, so only the child's sh interprets its quotes, pipes and
// redirections. Callers may still set env or other fields on the result.
ProcessSpec Shell(std::string script) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", std::move(script)};
  return spec;
}

// A fresh directory under the system temporary directory, removed afterwards.
class TempDir {
 public:
  // mkdtemp overwrites the X's in place, so it needs the writable buffer of a non-const string.
  // Its result points into that buffer, and path_ takes a copy before the local string goes away.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kvr-spawn-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Only joins the text and creates nothing, so a test can also name a path that must not exist.
  // Returning a string lets results be concatenated into a PATH value.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

  // Writes `name` with `mode` and returns its path.
  std::string Write(const std::string& name, const std::string& text, fs::perms mode) const {
    std::string file = *this / name;
    fs::create_directories(fs::path(file).parent_path());
    // The temporary stream is closed at the end of this statement. The script must not be open for
    // writing when a child executes it, or the exec would fail with ETXTBSY.
    std::ofstream(file) << text;
    // Sets exactly the given mode, whatever the umask did when the file was created.
    fs::permissions(file, mode);
    return file;
  }

 private:
  std::string path_;
};

TEST(SpawnTest, ArgvEnvironmentAndDirectoryReachTheChild) {
  ProcessSpec spec;
  // With sh -c, the argument after the script becomes $0 and the next one $1. printf repeats its
  // format for each value, so four values give four fields ending in a bar, and "one two" staying
  // in one field shows that it was not split.
  spec.argv = {"sh", "-c", R"(printf '%s|' "$0" "$1" "$X" "$PWD")", "zero", "one two"};
  spec.env = {"X=hello world"};
  spec.dir = "/usr";
  auto run = kvr::Run(spec);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->output, "zero|one two|hello world|/usr|");
  EXPECT_TRUE(run->status.Success());
}

TEST(SpawnTest, AppendedEntriesReplaceEarlierOnesOfTheSameName) {
  ASSERT_EQ(::setenv("KVR_SPAWN_VAR", "inherited", 1), 0);
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"inherited", {}, "inherited"},
      {"appended wins", {"KVR_SPAWN_VAR=appended"}, "appended"},
      {"last appended wins", {"KVR_SPAWN_VAR=first", "KVR_SPAWN_OTHER=x", "KVR_SPAWN_VAR=second"}, "second"},
      {"empty value", {"KVR_SPAWN_VAR="}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prints two lines: the value the shell sees, then the number of entries with that name. For
    // "empty value" the result is an empty line and 1, so the entry is kept with an empty value
    // and not dropped.
    ProcessSpec spec = Shell(R"(printf '%s\n' "$KVR_SPAWN_VAR"; env | grep -c '^KVR_SPAWN_VAR=')");
    spec.env = c.env;
    auto run = kvr::Run(spec);
    ASSERT_TRUE(run) << run.error().Text();
    // Exactly one entry of the name reaches the child.
    EXPECT_EQ(run->output, c.want + "\n1\n");
  }
  ::unsetenv("KVR_SPAWN_VAR");
}

TEST(SpawnTest, NamesAreLookedUpOnTheChildsPath) {
  TempDir dir;
  // The kernel passes the script's path to the interpreter, so $0 reveals which candidate on PATH
  // was run. echo is built into sh, so the narrow PATH set below does not hinder it.
  const std::string script = "#!/bin/sh\necho \"$0\"\n";
  dir.Write("plain/kvr-probe", script, fs::perms(0644));
  const std::string runnable = dir.Write("bin/kvr-probe", script, fs::perms(0755));
  fs::create_directories(dir / "empty");

  ProcessSpec spec;
  // A name without a slash is searched for on PATH. Only the child's PATH lists these fresh
  // directories, so a search on the parent's PATH would find nothing.
  spec.argv = {"kvr-probe"};
  // Missing and non-executable candidates are passed over.
  spec.env = {"PATH=" + (dir / "missing") + ":" + (dir / "empty") + ":" + (dir / "plain") + ":" + (dir / "bin")};
  auto run = kvr::Run(spec);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->output, runnable + "\n");

  // Only the candidate without execute permission is left. The search then reports not found, with
  // kind NotExist, and not a permission error.
  spec.env = {"PATH=" + (dir / "plain")};
  auto missing = Start(spec);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "exec: \"kvr-probe\": executable file not found in $PATH");
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotExist);
}

TEST(SpawnTest, StartFailuresReadAsThePlatformWordsThem) {
  TempDir dir;
  const std::string not_executable = dir.Write("data.txt", "x", fs::perms(0644));
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string dir;
    std::string want;
    ErrorKind kind;
  };
  // The prefix of each text names the step that failed: "fork/exec" with the program, "chdir" with
  // the directory, or "exec" when there is nothing to run. The NUL case passes the length 3, since
  // a string built from the bare literal would end after "a".
  const Case cases[] = {
      {"missing program", {"/nonexistent/kvr-prog"}, "",
       "fork/exec /nonexistent/kvr-prog: no such file or directory", ErrorKind::NotExist},
      {"not executable", {not_executable}, "", "fork/exec " + not_executable + ": permission denied",
       ErrorKind::Permission},
      {"missing directory", {"/bin/true"}, "/nonexistent/kvr-dir",
       "chdir /nonexistent/kvr-dir: no such file or directory", ErrorKind::NotExist},
      {"argument with a NUL", {"/bin/echo", std::string("a\0b", 3)}, "", "fork/exec /bin/echo: invalid argument",
       ErrorKind::Other},
      {"no command", {}, "", "exec: no command", ErrorKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec;
    spec.argv = c.argv;
    spec.dir = c.dir;
    auto child = Start(spec);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().Text(), c.want);
    EXPECT_EQ(child.error().kind(), c.kind);
  }
  // Children that failed to exec were reaped by Start.
  errno = 0;
  // With WNOHANG, waitpid gives 0 for a child still running and a pid for an unreaped one. Only a
  // process with no children at all gets -1 and ECHILD, so earlier tests must not leave any behind
  // either.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SpawnTest, ExitStatusesAndTheirTexts) {
  struct Case {
    std::string script;
    ExitStatus want;
    std::string text;
  };
  // The wanted status lists exited, code and signal. $$ is the shell's own pid, so the shell
  // itself dies of the signal and does not report a child's death as an exit code.
  const Case cases[] = {
      {"exit 0", {true, 0, 0}, "exit status 0"},
      {"exit 3", {true, 3, 0}, "exit status 3"},
      {"kill -KILL $$", {false, 0, SIGKILL}, "signal: killed"},
      {"kill -TERM $$", {false, 0, SIGTERM}, "signal: terminated"},
      {"ulimit -c 0; kill -SEGV $$", {false, 0, SIGSEGV}, "signal: segmentation fault"},
      {"kill -USR1 $$", {false, 0, SIGUSR1}, "signal: user defined signal 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto run = kvr::Run(Shell(c.script));
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_EQ(run->status.exited, c.want.exited);
    EXPECT_EQ(run->status.code, c.want.code);
    EXPECT_EQ(run->status.signal, c.want.signal);
    EXPECT_EQ(ExitStatusText(run->status), c.text);
    // Children killed by a signal also carry code 0, so Success has to look at exited as well as
    // code.
    EXPECT_EQ(run->status.Success(), c.script == "exit 0");
  }
  // Signals without a description, like the real-time ones.
  EXPECT_EQ(ExitStatusText({false, 0, SIGRTMIN + 2}), fmt::format("signal: signal {}", SIGRTMIN + 2));
}

TEST(SpawnTest, NoDescriptorOfTheAgentReachesTheChild) {
  // Descriptors opened without close-on-exec, as libraries do.
  std::vector<int> open_fds;
  for (int i = 0; i < 3; ++i) open_fds.push_back(::open("/dev/null", O_RDONLY));
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // dup never copies the close-on-exec flag, so this makes six inheritable descriptors beyond the
  // standard ones. One that leaked would add a line to the listing below.
  open_fds.insert(open_fds.end(), {ends[0], ends[1], ::dup(ends[1])});

  // ls's own descriptor for the directory is the lowest free one: 3.
  ProcessSpec spec;
  spec.argv = {"/bin/ls", "/proc/self/fd"};
  auto run = kvr::Run(spec);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->output, "0\n1\n2\n3\n");

  spec.argv = {"readlink", "/proc/self/fd/0"};
  run = kvr::Run(spec);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->output, "/dev/null\n") << "an unset stdin is /dev/null";

  for (int fd : open_fds) ::close(fd);
}

TEST(SpawnTest, SignalMaskAndIgnoredSignalsAreReset) {
  // The agent blocks SIGINT and SIGTERM in every thread; ignored signals
  // would survive the exec too.
  sigset_t blocked, old_mask;
  // The set must be emptied before signals are added, since its initial content is undefined.
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  // The mask belongs to the calling thread, and a forked child starts with a copy of it.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  auto old_hup = std::signal(SIGHUP, SIG_IGN);

  ProcessSpec spec;
  // grep is run directly, so it reads its own status with no shell in between to alter signals.
  // Signal n is bit n-1 of each mask: SIGINT (2) and SIGTERM (15) left blocked would read ...4002,
  // and SIGHUP (1) and SIGPIPE (13) left ignored ...1001.
  spec.argv = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  auto run = kvr::Run(spec);

  // Restored before the result is asserted, because a failing ASSERT leaves the test at once.
  std::signal(SIGHUP, old_hup);
  std::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(SpawnTest, CredentialSwitchLeavesNoSupplementaryGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Give the agent supplementary groups of its own that must not follow the child.
  std::vector<gid_t> old_groups(static_cast<size_t>(::getgroups(0, nullptr)));
  // The call with size 0 only returned the count, which sized the vector that this call fills.
  ASSERT_GE(::getgroups(static_cast<int>(old_groups.size()), old_groups.data()), 0);
  const gid_t agent_groups[] = {0, 4};
  ASSERT_EQ(::setgroups(2, agent_groups), 0);

  ProcessSpec spec;
  // id -G prints the group id alone when there are no supplementary groups, so the same gid is
  // expected twice. With uid and gid 65534, all three lines read 65534; an inherited group would
  // be added to the last.
  spec.argv = {"/bin/sh", "-c", "id -u; id -g; id -G"};
  spec.credential = Credential{nobody->pw_uid, nobody->pw_gid};
  auto run = kvr::Run(spec);
  ::setgroups(old_groups.size(), old_groups.data());
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->output, fmt::format("{0}\n{1}\n{1}\n", nobody->pw_uid, nobody->pw_gid));
}

TEST(SpawnTest, NewSessionLeadsItsOwnSessionAndGroup) {
  // Fields 5 and 6 of /proc/PID/stat: process group and session.
  for (bool new_session : {false, true}) {
    SCOPED_TRACE(new_session);
    ProcessSpec spec = Shell("cut -d' ' -f5,6 /proc/$$/stat");
    spec.new_session = new_session;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    spec.stdout_fd = ends[1];
    auto child = Start(spec);
    ::close(ends[1]);
    ASSERT_TRUE(child) << child.error().Text();
    std::string out;
    char buf[256];
    // read returns 0 only once every copy of the write end is closed. The parent therefore closes
    // its own copy right after Start; otherwise this loop would never end.
    for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(ends[0]);
    ASSERT_TRUE(child->Wait());
    const pid_t pid = child->pid();
    // A session leader has its own pid as group and session, so pid 4321 prints "4321 4321".
    // Without a new session the child stays in the test's group and session.
    EXPECT_EQ(out, new_session ? fmt::format("{0} {0}\n", pid) : fmt::format("{} {}\n", ::getpgrp(), ::getsid(0)));
  }
}

TEST(SpawnTest, WaitersShareOneReapAndSignalsEndWithIt) {
  ProcessSpec spec;
  spec.argv = {"sleep", "100"};
  auto child = Start(spec);
  ASSERT_TRUE(child) << child.error().Text();

  // Two waiters block at once; a signal from a third thread ends the child.
  auto first = std::async(std::launch::async, [&] { return child->Wait(); });
  auto second = std::async(std::launch::async, [&] { return child->Wait(); });
  // The signal may arrive before or after the waiters block, and the outcome must be the same. A
  // pending Wait must not hold Signal back, or the sleep would run its full 100 seconds.
  ASSERT_TRUE(child->Signal(SIGTERM));
  for (auto* waiter : {&first, &second}) {
    auto status = waiter->get();
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(ExitStatusText(*status), "signal: terminated");
  }
  // The kernel hands out an exit status once, so a Wait after the reap has to answer from a kept
  // copy.
  auto again = child->Wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signal, SIGTERM);

  // After the reap the pid is free for others: nothing is sent.
  for (auto result : {child->Signal(SIGKILL), child->SignalGroup(SIGKILL)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "os: process already finished");
    EXPECT_EQ(result.error().kind(), ErrorKind::NotExist);
  }
}

TEST(SpawnTest, RunInterleavesBothStreamsAndDrainsLargeOutput) {
  // This order is only certain if both streams go into one pipe. Exit code 4 is no error of Run:
  // it arrives in the status.
  auto run = kvr::Run(Shell("echo out; echo err >&2; echo out2; exit 4"));
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->output, "out\nerr\nout2\n");
  EXPECT_EQ(ExitStatusText(run->status), "exit status 4");

  // Far more than a pipe holds: the child only finishes if Run reads as it goes.
  run = kvr::Run(Shell("head -c 1000000 /dev/zero"));
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->output, std::string(1000000, '\0'));
}

}  // namespace
}  // namespace kvr
