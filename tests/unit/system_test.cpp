// Runs inside the sandbox: it writes /opt/kvr, /opt/kvr-agent and /home/dev,
// adds the user dev, and runs the fixture server under the machine's JVM.
// Bash scripts stand in for servers wherever only the process matters; the
// fixture server (tests/fixtures/mcserver) wherever Java, its console or the
// status exchange does.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/spawn.h"
#include "core/thread.h"
#include "holder/holder.h"
#include "minecraft/minecraft.h"
#include "provcommon/provcommon.h"
#include "state/config.h"
#include "state/state.h"
#include "system/system.h"

namespace kvr::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using state::AgentState;

// Guards against a hang, never a speed goal.
constexpr Duration kPatience = 60s;

// Polls in real time, also while FakeTime stands in for the wall clock, because it uses the steady
// clock and a real sleep. The condition is asked before the deadline is looked at, so it gets at
// least one look even with a patience of zero.
template <typename Done>
bool Eventually(Done done, Duration patience = kPatience) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Creates missing parent directories and replaces old content. The temporary stream closes at the
// end of the statement, so the text is in the file when the call returns.
void WriteText(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as "", the same as an empty one. Callers rely on this to poll
// for files a server has yet to write.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mode becomes 0744, whatever the file had before; the execute bit is needed where the script
// stands in for the java launcher.
void WriteScript(const std::string& path, std::string_view body) {
  WriteText(path, "#!/bin/bash\n" + std::string(body));
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Gone, or a zombie nobody reaped yet: either way it runs no more.
bool ProcessGone(pid_t pid) {
  // A process that is gone has no stat file, which reads as "" and so counts as gone below.
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  // The name field is in parentheses and may itself hold blanks and parentheses, so the last ") "
  // is the one that ends it. For "12 (a) b) S 1" the state two characters on is S.
  size_t paren = stat.rfind(") ");
  if (paren == std::string::npos) return true;
  char state = stat[paren + 2];
  return state == 'Z' || state == 'X';
}

// The processes this test started that nobody reaped yet, zombies included.
std::vector<pid_t> UnreapedChildren() {
  std::vector<pid_t> out;
  // The kernel lists children under the thread that forked them. Reading the main thread alone
  // would miss processes forked by background threads.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream in(ReadText(task.path() / "children"));
    for (pid_t pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

// Runs `call` and gives up on it (false) after kPatience: for calls that
// hang for good when the fault is back.
template <typename Call>
bool ReturnsInTime(Call call, decltype(call())& result) {
  // A future from std::async waits for its task in its destructor, so simply returning after the
  // timeout would hang here as well. A call given up on keeps running with whatever it captured by
  // reference, and result stays untouched.
  auto running = std::async(std::launch::async, std::move(call));
  if (running.wait_for(kPatience) != std::future_status::ready) {
    // Leaking the thread is the lesser harm: a test that hangs tells nothing.
    new auto(std::move(running));
    return false;
  }
  result = running.get();
  return true;
}

// Every line the logger writes, without its time prefix; safe to read while
// background tasks log.
class LogRecorder {
 public:
  // The sink captures this, so the recorder has to stay at its address until the destructor takes
  // the sink out again.
  LogRecorder() {
    SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // The first 20 characters are the time prefix; a shorter line is kept whole. Without the
      // prefix and the final newline, Has can compare complete lines.
      std::string message(line.size() >= 20 ? line.substr(20) : line);
      if (!message.empty() && message.back() == '\n') message.pop_back();
      lines_.push_back(std::move(message));
      cv_.notify_all();
    });
  }
  ~LogRecorder() { SetLogSinkForTest(nullptr); }

  // Until more than `seen` lines hold `needle`.
  bool WaitFor(std::string_view needle, int seen = 0) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return countLocked(needle) > seen; });
  }
  int Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    return countLocked(needle);
  }
  // Matches the entire line, while Count, Matching and WaitFor look for a part of one.
  bool Has(std::string_view line) const {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::vector<std::string> Matching(std::string_view needle) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  // For callers that already hold mu_: the mutex is not recursive, so calling Count from within
  // WaitFor would lock it a second time.
  int countLocked(std::string_view needle) const {
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(needle) != l.npos; }));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Lines are only added during a test. A loop over cases that needs a new occurrence of a known
  // line takes a count first and waits for more than that.
  std::vector<std::string> lines_;
};

// What a terminal printed, from its held tail on.
class Screen {
 public:
  explicit Screen(const Terminal& terminal) {
    // Asking for kRecentBytes of earlier output means a Screen made after the program printed its
    // first lines can still wait for them.
    subscription_ = terminal->Subscribe(
        [this](const runtime::Chunk& chunk) {
          std::lock_guard lock(mu_);
          text_ += *chunk;
          cv_.notify_all();
        },
        [](const Error&) {}, runtime::Terminal::kRecentBytes);
  }

  bool WaitFor(std::string_view needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return text_.find(needle) != std::string::npos; });
  }
  // On success match points into copy_, so it stays usable until the next call of this method or
  // the end of the Screen, whichever comes first.
  bool WaitForMatch(const std::regex& pattern, std::smatch& match) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      // An smatch holds iterators into the string it searched. New output may reallocate text_ at
      // any moment, so the search runs on a copy that the subscription does not touch.
      copy_ = text_;
      return std::regex_search(copy_, match, pattern);
    });
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::string copy_;  // what the last match points into
  runtime::Terminal::Subscription subscription_;  // last: unsubscribes before the rest goes
};

// A wall clock that moves only when slept on or advanced, for the stop
// sequence and the restart schedule. A sleep returns at once (after yielding,
// so that a polling loop does not starve the processes it waits for); a test
// that needs something to happen during a wait says so in an OnSleep hook.
class FakeTime {
 public:
  // Redirects the two replaceable functions to this object for the whole process. They have to be
  // put back before it is destroyed, which SystemTest::TearDown does. Eventually, the condition
  // variables and the readiness probe's clock stay on real time.
  void Install() {
    sleep_fn = [this](Duration d) { sleep(d); };
    now_fn = [this] { return Now(); };
  }
  // Replaces the previous hook; nullptr removes it. A sleep that has already copied the old hook
  // still runs it to its end.
  void OnSleep(std::function<void(Duration)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  SystemTime Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SystemTime::duration>(d);
  }
  std::vector<Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  void sleep(Duration d) {
    std::function<void(Duration)> hook;
    {
      std::lock_guard lock(mu_);
      // The clock moves before the hook runs, so a hook that asks for the time sees the end of the
      // wait.
      now_ += std::chrono::duration_cast<SystemTime::duration>(d);
      sleeps_.push_back(d);
      // Copied under the lock and called after it is released: hooks start servers, wait for
      // processes and may sleep or read the clock themselves, which would lock mu_ again.
      hook = hook_;
    }
    if (hook) hook(d);
    std::this_thread::yield();
  }

  std::mutex mu_;
  SystemTime now_ = std::chrono::system_clock::now();
  std::vector<Duration> sleeps_;
  std::function<void(Duration)> hook_;
};

// The vmid 5001 is the one in the expected log lines. Memory, ports, runtime and world stay unset;
// an empty variant and world still give a directory, as in /opt/kvr/valheim/vanilla/world.
state::Config GameConfig(std::string game, std::string variant) {
  state::Config config;
  config.vmid = 5001;
  config.container_type = "game";
  config.game = std::move(game);
  config.variant = std::move(variant);
  config.version = "1.21.1";
  return config;
}

// The fixture server jar, built once per test run with the machine's javac.
const std::string& FixtureJar() {
  // The initializer of a function-local static runs once, so later calls get the path without
  // building again.
  static const std::string jar = [] {
    std::string out = "/tmp/kvr-fixture-mcserver";
    ProcessSpec spec;
    spec.argv = {(fs::path(KVR_TESTS_DIR) / "fixtures/mcserver/build.sh").string(), out};
    auto built = Run(spec);
    if (!built || !built->status.Success()) {
      // An ASSERT cannot be used in a function that returns a value. The failure is recorded and
      // the path is returned all the same.
      ADD_FAILURE() << "fixture build failed: " << (built ? built->output : built.error().Text());
    }
    return out + "/server.jar";
  }();
  return jar;
}

// Gives each test empty /opt/kvr and /opt/kvr-agent trees, a saved game configuration, a log
// recorder and a fake clock. The clock stays real until the test calls time_.Install(), so tests
// that need a JVM to boot in real time install it later.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::ResetForTest();
    fs::remove_all("/opt/kvr");
    fs::remove_all("/opt/kvr-agent");
    // Has to follow the deletions above, because the configuration file lies below /opt/kvr-agent.
    ASSERT_TRUE(state::SaveConfig(GameConfig("valheim", "")));
  }

  void TearDown() override {
    // A failed test may leave a server or a shell behind: end them without
    // letting the supervisor restart them, then put the real seams back.
    kvr::refuse_thread_start = nullptr;
    // Hooks refer to locals of the test body, which are gone by now, and the steps below may
    // sleep.
    time_.OnSleep(nullptr);
    (void)EndSleep("test over");  // frees the game port for the next test
    // Repeats until the background tasks end, because a restart already under way can bring up
    // another server after the first kill. The intentional-stop mark goes first so that the exit
    // is not judged a crash and restarted. The negative pid reaches the whole process group,
    // including a JVM below a shell.
    EXPECT_TRUE(Eventually([] {
      if (auto pid = GetServerPID()) {
        state::MarkIntentionalStop();
        ::kill(-*pid, SIGKILL);
      }
      StopDevShell();
      return WaitForTasksForTest(100ms);
    })) << "background tasks outlived the test";
    // The functions come back after the tasks are waited for, since those tasks sleep and read the
    // time through them.
    sleep_fn = saved_sleep_;
    now_fn = saved_now_;
    restart_fn = saved_restart_;
    minecraft::query_status = saved_query_;
    minecraft::probe_now = saved_probe_now_;
    minecraft::probe_sleep = saved_probe_sleep_;
  }

  // A start.sh for the configuration's server directory; returns the directory.
  static std::string WriteStartScript(const state::Config& config, std::string_view body) {
    std::string dir = provcommon::ServerDir(config);
    WriteScript(dir + "/start.sh", body);
    return dir;
  }

  // The real JVM at the launcher's path, and the fixture as server.jar.
  static std::string InstallFixture(const state::Config& config, std::string_view fixture_properties) {
    std::string dir = provcommon::ServerDir(config);
    fs::create_directories(dir);
    fs::create_directories("/opt/kvr/runtime");
    // Cases in a loop install the fixture repeatedly, and create_symlink throws when the path
    // exists. The jar is overwritten below for the same reason.
    if (!fs::exists("/opt/kvr/runtime/java")) fs::create_symlink(fs::canonical("/usr/bin/java"), "/opt/kvr/runtime/java");
    fs::copy_file(FixtureJar(), dir + "/server.jar", fs::copy_options::overwrite_existing);
    WriteText(dir + "/fixture.properties", fixture_properties);
    return dir;
  }

  // The JVM reports its own pid in a file. It differs from GetServerPID when start.sh keeps Java
  // as a child, since the recorded pid is then the shell's.
  static pid_t FixturePid(const std::string& dir) {
    std::string text;
    EXPECT_TRUE(Eventually([&] {
      text = ReadText(dir + "/fixture.pid");
      return !text.empty();
    }));
    return static_cast<pid_t>(std::stoi(text));
  }

  // StopServer, then the record cleared. Under the fake clock the deadline
  // of WaitForServerExit passes within a few real milliseconds, so the wait
  // is for the event itself.
  static void StopAndWaitForExit() {
    ASSERT_TRUE(StopServer());
    ASSERT_TRUE(Eventually([] { return !GetServerPID(); })) << "the server outlived its stop";
  }

  // Skips both the old server and the gap in which the record is empty, between the exit and the
  // restart that follows the delay.
  static std::optional<pid_t> WaitForNewServer(pid_t old_pid) {
    std::optional<pid_t> pid;
    Eventually([&] {
      pid = GetServerPID();
      return pid && *pid != old_pid;
    });
    return pid;
  }

  // Members are built before SetUp runs, so lines logged during the setup are recorded too.
  LogRecorder log_;
  FakeTime time_;

 private:
  // These initializers run when the fixture is built, before a test can replace a function, so
  // they hold the real ones for TearDown.
  std::function<void(Duration)> saved_sleep_ = sleep_fn;
  std::function<SystemTime()> saved_now_ = now_fn;
  std::function<Result<void>(const state::Config&)> saved_restart_ = restart_fn;
  minecraft::QueryStatusFn saved_query_ = minecraft::query_status;
  std::function<std::chrono::steady_clock::time_point()> saved_probe_now_ = minecraft::probe_now;
  std::function<void(Duration)> saved_probe_sleep_ = minecraft::probe_sleep;
};

// ---- starting ----

TEST_F(SystemTest, JarServersRunJavaWithTheHeapTable) {
  time_.Install();
  // The launcher records how it was called, then waits like a server for
  // its console.
  WriteScript("/opt/kvr/runtime/java", "echo \"$0 $* cwd=$PWD\" > launch.args\nread -r _\n");
  struct Case {
    std::string name;
    int64_t memory_mb;
    std::string runtime;
    std::string want_heap;
    std::string want_log;
  };
  // The first heap size is half the second, raised to the floor of 512 and capped at the second.
  // So 4096 gives 2048, 700 gives 512 because its half is 350, and 300 gives 300 because 512 would
  // exceed it. With no memory given the maximum is 2048. The logged type is the runtime, trimmed
  // and in lower case, or the variant when the runtime is empty.
  const Case cases[] = {
      {"no memory given", 0, "", "-Xms1024M -Xmx2048M", "[runtime] type=paper jar=server.jar"},
      {"between the floor and twice it", 700, "", "-Xms512M -Xmx700M", "[runtime] type=paper jar=server.jar"},
      {"half of a large heap", 4096, "", "-Xms2048M -Xmx4096M", "[runtime] type=paper jar=server.jar"},
      {"twice the floor", 1024, "", "-Xms512M -Xmx1024M", "[runtime] type=paper jar=server.jar"},
      {"below the floor", 300, "", "-Xms300M -Xmx300M", "[runtime] type=paper jar=server.jar"},
      {"runtime named in capitals", 1024, " Fabric ", "-Xms512M -Xmx1024M", "[runtime] type=fabric jar=server.jar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::Config config = GameConfig("minecraft", "paper");
    config.memory_mb = c.memory_mb;
    config.runtime = c.runtime;
    std::string dir = provcommon::ServerDir(config);
    fs::create_directories(dir);

    ASSERT_TRUE(StartServer(config));
    std::string args;
    ASSERT_TRUE(Eventually([&] {
      args = ReadText(dir + "/launch.args");
      // The newline is the last byte echo writes; a file that exists but is not complete yet gets
      // polled again.
      return args.ends_with("\n");
    }));
    EXPECT_EQ(args, "/opt/kvr/runtime/java " + c.want_heap + " -jar " + dir + "/server.jar nogui cwd=" + dir + "\n");
    EXPECT_TRUE(log_.Has(c.want_log));
    EXPECT_TRUE(log_.Has("[process] vmid=5001 server start requested dir=" + dir));
    EXPECT_TRUE(log_.Has("[process] vmid=5001 server process started"));
    EXPECT_EQ(state::GetState(), AgentState::Running);
    StopAndWaitForExit();
    // The cases share one directory. A leftover file would satisfy the next case's wait before its
    // launcher had run.
    fs::remove(dir + "/launch.args");
  }
}

TEST_F(SystemTest, ForgeNeoForgeAndOtherGamesRunStartScript) {
  time_.Install();
  struct Case {
    std::string name;
    std::string game;
    std::string variant;
  };
  // The variant is compared without regard to case or surrounding blanks, and it matters for
  // Minecraft alone: terraria with "paper" still runs start.sh and not a jar.
  const Case cases[] = {
      {"forge in capitals with blanks", "minecraft", "  Forge "},
      {"neoforge", "Minecraft", "NeoForge"},
      {"a steam game", "valheim", ""},
      {"a game that is not minecraft, whatever its variant", "terraria", "paper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::Config config = GameConfig(c.game, c.variant);
    // The script reports its interpreter through /proc, its own path, its argument count and its
    // directory, then waits for a console line like a server.
    std::string dir = WriteStartScript(
        config, "echo \"exe=$(readlink /proc/$$/exe) script=$0 args=$# cwd=$PWD\" > launch.args\nread -r _\n");

    ASSERT_TRUE(StartServer(config));
    std::string args;
    ASSERT_TRUE(Eventually([&] {
      args = ReadText(dir + "/launch.args");
      return args.ends_with("\n");
    }));
    size_t blank = args.find(' ');
    ASSERT_NE(blank, std::string::npos) << args;
    // Compares just the end of the path, because /bin may be a link and the kernel reports the
    // resolved file.
    EXPECT_TRUE(args.substr(0, blank).ends_with("bin/bash")) << args;
    EXPECT_EQ(args.substr(blank + 1), "script=" + dir + "/start.sh args=0 cwd=" + dir + "\n");
    // The "[runtime]" line belongs to the jar form, so its absence shows that no jar launch was
    // attempted.
    EXPECT_EQ(log_.Count("[runtime]"), 0);
    StopAndWaitForExit();
    fs::remove(dir + "/launch.args");
  }
}

TEST_F(SystemTest, SecondStartFailsAndLeavesTheStateAlone) {
  time_.Install();
  state::Config config = GameConfig("valheim", "");
  WriteStartScript(config, "read -r _\n");
  ASSERT_TRUE(StartServer(config));
  auto pid = GetServerPID();
  ASSERT_TRUE(pid);
  // Plants a state, an error and a stop mark that a normal start would overwrite. The refused
  // start has to fail before it touches them, and before it logs its request.
  state::SetState(AgentState::Starting);
  state::SetError(Error("earlier failure"));
  state::MarkIntentionalStop();

  auto again = StartServer(config);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "server already running");
  EXPECT_EQ(state::GetState(), AgentState::Starting);
  ASSERT_TRUE(state::GetError());
  EXPECT_EQ(state::GetError()->Text(), "earlier failure");
  EXPECT_TRUE(state::IsIntentionalStop());
  EXPECT_EQ(GetServerPID(), pid);
  EXPECT_EQ(log_.Count("server start requested"), 1);

  StopAndWaitForExit();
}

// The server is launched in its own directory, so a missing one fails at the chdir. The error
// names each layer it passed through, and the state stays Idle because nothing ever ran.
TEST_F(SystemTest, StartFailureLeavesTheRecordEmpty) {
  state::Config config = GameConfig("valheim", "");  // no server directory at all
  auto started = StartServer(config);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(),
            "start server: start holder: chdir /opt/kvr/valheim/vanilla/world: no such file or directory");
  EXPECT_FALSE(GetServerPID());
  EXPECT_EQ(state::GetState(), AgentState::Idle);
}

// ---- without a server ----

TEST_F(SystemTest, OperationsWithoutAServerFail) {
  struct Case {
    std::string name;
    std::function<Result<void>()> call;
    std::string want;
  };
  // The last two cases show that a wait of zero or less reports a timeout even though no server is
  // recorded.
  const Case cases[] = {
      {"stop", [] { return StopServer(); }, "server not running"},
      {"console command", [] { return SendConsoleCommand("list"); }, "server console not available"},
      {"save-off", [] { return RunMinecraftSaveOff(); }, "server console not available"},
      {"save-on", [] { return RunMinecraftSaveOn(); }, "server console not available"},
      {"console terminal",
       []() -> Result<void> {
         auto terminal = GetConsolePTY(GameConfig("minecraft", "paper"));
         if (!terminal) return Fail(terminal.error());
         return {};
       },
       "server console not available"},
      {"wait with zero", [] { return WaitForServerExit(0s); }, "timeout waiting for server process to exit"},
      {"wait with less", [] { return WaitForServerExit(-1s); }, "timeout waiting for server process to exit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.want);
  }
  EXPECT_FALSE(GetServerPID());
  EXPECT_EQ(state::GetState(), AgentState::Idle);
}

TEST_F(SystemTest, WaitForServerExitPollsUntilTheDeadline) {
  time_.Install();
  state::Config config = GameConfig("valheim", "");
  WriteStartScript(config, "read -r _\n");
  ASSERT_TRUE(StartServer(config));

  auto waited = WaitForServerExit(1s);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "timeout waiting for server process to exit");
  // The look at exactly 1.0 s does not end the wait yet: a sixth sleep takes the clock to 1.2 s,
  // past the deadline.
  EXPECT_EQ(time_.Sleeps(), std::vector<Duration>(6, 200ms));  // looks at 0, 0.2, ..., 1.0 s
  EXPECT_TRUE(GetServerPID());

  StopAndWaitForExit();
}

// ---- console ----

TEST_F(SystemTest, ConsoleCommandIsTextAndOneNewlineInOneWrite) {
  state::Config config = GameConfig("valheim", "");
  // Raw mode: the script sees the bytes exactly as written, and one read
  // takes whatever one write delivered.
  WriteStartScript(config, "stty raw -echo\necho ready\ndd bs=64 count=1 2>/dev/null | od -An -tx1\nread -r _\n");
  ASSERT_TRUE(StartServer(config));
  auto terminal = GetConsolePTY(config);
  ASSERT_TRUE(terminal);
  Screen screen(*terminal);
  // Waits until stty has taken effect. A command sent earlier would be echoed and handled line by
  // line, and the dump would not show the raw bytes.
  ASSERT_TRUE(screen.WaitFor("ready"));

  ASSERT_TRUE(SendConsoleCommand("abcdef"));
  // The dump holds the six letters and one 0a. The needle ends in a bare newline because raw mode
  // also stops the terminal from turning it into a carriage return and a newline.
  EXPECT_TRUE(screen.WaitFor(" 61 62 63 64 65 66 0a\n")) << screen.text();

  time_.Install();
  StopAndWaitForExit();
}

// Saving goes off, then the flush is waited for until the server confirms
// it; an unconfirmed flush turns saving back on. The script answers
// "save-all flush" as the file "mode" says.
TEST_F(SystemTest, SaveOffWaitsForTheServersConfirmation) {
  state::Config config = GameConfig("valheim", "");
  // The script logs each command to got.txt and reads the mode file anew at every flush, so one
  // server serves all the cases. A mode that matches no branch, such as "never", gets no answer.
  std::string dir = WriteStartScript(config, R"sh(stty -echo
say() { printf '[12:00:00] [Server thread/INFO]: %s\n' "$1"; }
while read -r line; do
  echo "$line" >> got.txt
  [ "$line" = "save-all flush" ] || continue
  case "$(cat mode)" in
    now) say "Saving the game (this may take a moment!)"; say "Saved the game" ;;
    colour) printf '\033[0;32m[12:00:00 INFO]: Saved the game\033[m\r\n' ;;
    late) say "Saving the game (this may take a moment!)"
          until [ -e release ]; do sleep 0.05; done
          say "Saved the game" ;;
    chat) say "<bob> Saved the game"; say "Saved the games" ;;
    exit) exit 0 ;;
  esac
done
)sh");
  ASSERT_TRUE(StartServer(config));
  const std::string timeout = "no save confirmation (\"Saved the game\") from the server within 300ms";
  // The "colour" line has escape codes and another prefix but still confirms. The "chat" lines do
  // not: one is a player's message and the other merely begins with the expected words. "exit" has
  // to come last because it ends the server the cases share.
  struct Case {
    std::string mode;
    std::string want;  // "" for a confirmed flush
  } cases[] = {
      {"now", ""}, {"colour", ""}, {"late", ""}, {"never", timeout}, {"chat", timeout},
      {"exit", "server output ended before the save confirmation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(dir + "/got.txt");
    WriteText(dir + "/mode", c.mode + "\n");
    if (c.mode == "exit") state::MarkIntentionalStop();  // no restart after it
    // Nothing replaces the clock here, so an unconfirmed case takes its bound in real time; it is
    // kept short. Confirmed cases get the full patience.
    const Duration bound = c.want.empty() ? kPatience : Duration(300ms);
    // Runs on another thread because in the "late" case this one has to release the confirmation
    // while the call is waiting.
    auto call = std::async(std::launch::async, [bound] { return RunMinecraftSaveOff(bound); });
    if (c.mode == "late") {
      ASSERT_TRUE(Eventually([&] { return ReadText(dir + "/got.txt").find("save-all flush") != std::string::npos; }));
      // A wait of zero only asks whether the call has finished. The server has already received
      // the flush at this point, so a call that ignores the confirmation would have had its chance
      // to return.
      EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "returned before the confirmation";
      WriteText(dir + "/release", "");
    }
    auto result = call.get();
    if (c.want.empty()) {
      EXPECT_TRUE(result) << result.error().Text();
      EXPECT_EQ(ReadText(dir + "/got.txt"), "save-off\nsave-all flush\n");
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Text().starts_with(c.want)) << result.error().Text();
    // The server is gone, so nobody is left to receive a "save-on".
    if (c.mode == "exit") continue;
    EXPECT_TRUE(Is(result.error(), ErrorKind::Timeout));
    // The command is written before the call returns, but the script logs it when it gets to it,
    // hence the polling.
    EXPECT_TRUE(Eventually([&] { return ReadText(dir + "/got.txt") == "save-off\nsave-all flush\nsave-on\n"; }))
        << ReadText(dir + "/got.txt");
  }
  ASSERT_TRUE(Eventually([] { return !GetServerPID(); }));
}

TEST_F(SystemTest, TailLatestLogReturnsTheLastBytes) {
  state::Config config = GameConfig("valheim", "");
  std::string path = provcommon::ServerDir(config) + "/logs/latest.log";
  std::string big;
  // The pattern repeats every 23 letters, so a tail cut at a wrong offset shows. The right one
  // starts at 100000 - 65536 = 34464, which is letter 10 of the cycle, a "k"; the head of the log
  // would start with "a".
  for (int i = 0; i < 100000; ++i) big += static_cast<char>('a' + i % 23);
  struct Case {
    std::string name;
    std::string content;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"a short log whole", "0123456789", 65536, "0123456789"},
      {"a long log's tail", big, 65536, big.substr(100000 - 65536)},
      {"exactly the maximum", big.substr(0, 65536), 65536, big.substr(0, 65536)},
      {"an empty log", "", 65536, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(path, c.content);
    auto tail = TailLatestLog(config, c.max);
    ASSERT_TRUE(tail) << tail.error().Text();
    EXPECT_EQ(*tail, c.want);
  }

  fs::remove(path);
  auto missing = TailLatestLog(config, 65536);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "open log: open /opt/kvr/valheim/vanilla/world/logs/latest.log: no such file or directory");
}

// ---- stopping ----

TEST_F(SystemTest, StopKillsTheWholeGroupOfAServerIgnoringStop) {
  // Forge's run.sh keeps Java as a child of the shell. The hangup that the
  // shell's end sends it only starts a shutdown that takes its time.
  state::Config config = GameConfig("minecraft", "forge");
  // The fixture saves on request but ignores "stop", and its shutdown hook would hold a polite end
  // back for ten minutes. Within the test, only a kill ends it.
  std::string dir = InstallFixture(config, "ignore-stop=true\nshutdown-hook-ms=600000\n");
  // Without exec the shell stays as the parent and would print "java ended" if it survived its
  // child.
  WriteStartScript(config, "/opt/kvr/runtime/java -Xms64M -Xmx64M -jar server.jar nogui\necho java ended\n");
  time_.Install();

  ASSERT_TRUE(StartServer(config));
  auto terminal = GetConsolePTY(config);
  ASSERT_TRUE(terminal);
  Screen screen(*terminal);
  // The prompt for help ends the startup; commands sent before it would not test the stop sequence
  // alone.
  ASSERT_TRUE(screen.WaitFor("For help, type")) << screen.text();
  pid_t java = FixturePid(dir);
  auto shell = GetServerPID();
  ASSERT_TRUE(shell);
  ASSERT_NE(java, *shell);

  // Each wait of the sequence lasts until the server acted on the command
  // before it.
  auto logged = [&](std::string_view line) {
    return Eventually([&] { return ReadText(dir + "/logs/latest.log").find(line) != std::string::npos; });
  };
  bool alive_before_kill = false;
  // The sequence sleeps 2 s after "save-all flush" and 4 s after "stop". The fake clock skips
  // both, so the hook holds each one until the log shows that the server handled the command. Java
  // must still be alive after the second, or the kill would prove nothing.
  time_.OnSleep([&](Duration d) {
    if (d == 2s) {
      EXPECT_TRUE(logged("Saved the game"));
    }
    if (d == 4s) {
      EXPECT_TRUE(logged("Ignoring stop"));
      alive_before_kill = !ProcessGone(java);
    }
  });
  ASSERT_TRUE(StopServer());
  EXPECT_EQ(time_.Sleeps(), (std::vector<Duration>{2s, 4s}));
  EXPECT_TRUE(alive_before_kill);
  EXPECT_TRUE(log_.Has("[process] vmid=5001 stop requested"));

  ASSERT_TRUE(Eventually([] { return !GetServerPID(); }));
  // The record follows the shell, which is the process that was started. Java's end has to be
  // checked separately.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(java); })) << "java outlived its shell";
  std::string log = ReadText(dir + "/logs/latest.log");
  size_t saved = log.find("Saved the game");
  size_t ignored = log.find("Ignoring stop");
  EXPECT_NE(saved, std::string::npos) << log;
  EXPECT_NE(ignored, std::string::npos) << log;
  EXPECT_LT(saved, ignored);
  // Had just Java been killed, the shell would have gone on to its echo.
  EXPECT_EQ(screen.text().find("java ended"), std::string::npos);

  // The exit is judged on a background task, so the state is looked at once the tasks have ended.
  ASSERT_TRUE(WaitForTasksForTest(kPatience));
  EXPECT_EQ(state::GetState(), AgentState::Idle);
  EXPECT_FALSE(state::IsIntentionalStop());
  EXPECT_EQ(state::GetCrashCount(), 0);
  EXPECT_FALSE(state::GetLastCrash());
  EXPECT_TRUE(log_.Has("[process] vmid=5001 server exited after intentional stop"));
}

// A server that stops reading its console fills the terminal's input. The
// commands then fail, and the stop sequence must still reach its kill on
// schedule and leave the record clear.
TEST_F(SystemTest, ServerThatNeverReadsItsConsoleIsStillStopped) {
  time_.Install();
  state::Config config = GameConfig("valheim", "");
  // The exec replaces the shell, so nothing is left that would read the terminal.
  WriteStartScript(config, "exec sleep 100000\n");
  ASSERT_TRUE(StartServer(config));

  Result<void> full;
  // If a full terminal made the write block, the loop would hang for good; the bounded call turns
  // that into a failure.
  ASSERT_TRUE(ReturnsInTime(
      [] {
        for (int i = 0; i < 100000; ++i) {  // 40 MB of commands: far beyond any terminal's input
          if (auto sent = SendConsoleCommand(std::string(400, 'x')); !sent) return sent;
        }
        return Result<void>{};
      },
      full))
      << "a console command blocked on the full input";
  ASSERT_FALSE(full) << "every command went in";
  EXPECT_EQ(full.error().Text(), "console input full");

  Result<void> stopped;
  ASSERT_TRUE(ReturnsInTime([] { return StopServer(); }, stopped)) << "the stop sequence blocked on the full input";
  ASSERT_TRUE(stopped) << stopped.error().Text();
  // Both waits take place although neither command could be written, so the kill keeps its usual
  // schedule.
  EXPECT_EQ(time_.Sleeps(), (std::vector<Duration>{2s, 4s}));
  EXPECT_TRUE(log_.Has("[process] stop command not written cmd=\"save-all flush\" err=console input full"));
  EXPECT_TRUE(log_.Has("[process] stop command not written cmd=\"stop\" err=console input full"));

  ASSERT_TRUE(Eventually([] { return !GetServerPID(); })) << "the kill never came";
  ASSERT_TRUE(WaitForTasksForTest(kPatience));
  EXPECT_EQ(state::GetState(), AgentState::Idle);
  EXPECT_EQ(state::GetCrashCount(), 0);
  auto console = SendConsoleCommand("list");
  ASSERT_FALSE(console);
  EXPECT_EQ(console.error().Text(), "server console not available");
  // A killed server must be waited for as well, or it would stay as a zombie.
  EXPECT_EQ(UnreapedChildren(), std::vector<pid_t>{});
  ASSERT_TRUE(StartServer(config)) << "the record still holds the old server";
  StopAndWaitForExit();
}

TEST_F(SystemTest, DevShellThatNeverReadsItsConsoleIsStillStopped) {
  time_.Install();
  state::Config config;
  config.vmid = 6001;
  config.container_type = "dev";
  ASSERT_TRUE(state::SaveConfig(config));
  auto shell = StartDevShell();
  ASSERT_TRUE(shell) << shell.error().Text();
  Screen screen(*shell);
  // Prints the shell's pid and then replaces the shell by sleep, which keeps the pid but reads
  // nothing.
  ASSERT_TRUE((*shell)->Write("echo \"S=$$\"; exec sleep 100000\n"));
  std::smatch match;
  // The terminal echoes the typed line too, but there S= is followed by $$ and not by digits. The
  // carriage return shows that the whole number has arrived.
  ASSERT_TRUE(screen.WaitForMatch(std::regex(R"(S=([0-9]+)\r)"), match)) << screen.text();
  const pid_t shell_pid = std::stoi(match[1]);

  Result<void> full;
  ASSERT_TRUE(ReturnsInTime(
      [&] {
        // Lines of 100 bytes, up to 10 MB in total; the loop ends at the first write that fails.
        for (int i = 0; i < 100000; ++i) {
          if (auto written = (*shell)->Write(std::string(99, 'x') + "\n"); !written) return written;
        }
        return Result<void>{};
      },
      full))
      << "a write blocked on the full input";
  ASSERT_FALSE(full);

  bool returned = false;
  ASSERT_TRUE(ReturnsInTime(
      [] {
        StopDevShell();
        return true;
      },
      returned))
      << "the dev shell's stop blocked on the full input";
  EXPECT_TRUE(log_.Has("[process] stop command not written cmd=\"exit\" err=console input full"));
  EXPECT_TRUE(Eventually([&] { return ProcessGone(shell_pid); })) << "the shell was not killed";
  ASSERT_TRUE(WaitForTasksForTest(kPatience));
  // An end by signal counts as a crash even during a requested stop, unlike a shell that obeys
  // "exit" and leaves the state Idle.
  EXPECT_EQ(state::GetState(), AgentState::Crashed);  // killed
  // Asking for a dev container's console starts a shell when none is recorded. A different
  // generation shows that it is a new terminal and not the dead one.
  auto next = GetConsolePTY(config);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_NE((*next)->generation(), (*shell)->generation()) << "the record still holds the killed shell";
}

// A process whose watcher cannot start would never be waited for: a zombie
// that stays "running" for good. The start fails instead and leaves nothing.
TEST_F(SystemTest, StartsWhoseThreadsCannotStartFailAndLeaveNothing) {
  time_.Install();
  state::Config server = GameConfig("valheim", "");
  WriteStartScript(server, "exec sleep 100000\n");
  state::Config dev;
  dev.vmid = 6001;
  dev.container_type = "dev";
  struct Case {
    std::string refused;
    std::function<Result<void>()> start;
    std::string want;
  };
  // "holder client" appears twice because the server and the dev shell each start one, and each
  // path has to clean up after itself.
  const Case cases[] = {
      {"supervisor", [&] { return StartServer(server); },
       "start server: start supervisor: resource temporarily unavailable"},
      {"holder client", [&] { return StartServer(server); },
       "start server: start holder client: resource temporarily unavailable"},
      {"dev shell watcher",
       []() -> Result<void> {
         if (auto shell = StartDevShell(); !shell) return Fail(shell.error());
         return {};
       },
       "start dev shell: start dev shell watcher: resource temporarily unavailable"},
      {"holder client",
       [&]() -> Result<void> {
         if (auto shell = GetConsolePTY(dev); !shell) return Fail(shell.error());
         return {};
       },
       "start dev shell: start holder client: resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused + " for " + c.want);
    state::ResetForTest();
    // Refuses the one thread named by the case and lets the others start, so the failure comes
    // after the process has been launched.
    kvr::refuse_thread_start = [&](std::string_view what) { return what == c.refused; };
    auto started = c.start();
    // Lifted at once, because the second start further down needs the same thread.
    kvr::refuse_thread_start = nullptr;
    ASSERT_FALSE(started) << "started without its " << c.refused;
    EXPECT_EQ(started.error().Text(), c.want);
    // An empty list means that the launched process was not merely killed but also waited for.
    EXPECT_EQ(UnreapedChildren(), std::vector<pid_t>{}) << "the process was left behind";
    EXPECT_FALSE(GetServerPID());
    EXPECT_EQ(state::GetState(), AgentState::Idle);
    EXPECT_FALSE(state::GetError());

    // Nothing of the failed start is left in the record.
    ASSERT_TRUE(c.start());
    // The loop serves both kinds of start: a server has a recorded pid and is stopped here, a dev
    // shell by the call after it.
    if (GetServerPID()) StopAndWaitForExit();
    StopDevShell();
    ASSERT_TRUE(WaitForTasksForTest(kPatience));
  }
}

// Nobody subscribes to the terminal: the drain alone keeps the server from
// blocking on its first megabyte of output.
TEST_F(SystemTest, UnwatchedServerFloodingItsTerminalGetsReadyAndStops) {
  state::Config config = GameConfig("minecraft", "paper");
  config.memory_mb = 256;
  config.ports = std::vector<int64_t>{25610};
  // One megabyte at startup is far more than a terminal buffers, so the server gets ready only if
  // something keeps reading its output.
  std::string dir = InstallFixture(config, "startup-bytes=1048576\nplayers=alice\n");
  // The port has to match config.ports, which is where the readiness probe looks.
  WriteText(dir + "/server.properties", "server-port=25610\n");

  ASSERT_TRUE(StartServerReady(config));
  EXPECT_TRUE(state::GetReady());
  EXPECT_EQ(state::GetReadySource(), "minecraft_ping");
  EXPECT_EQ(state::GetState(), AgentState::Running);
  auto status = minecraft::QueryStatus("127.0.0.1", 25610, 767);
  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_EQ(status->players.sample.size(), 1U);
  EXPECT_EQ(status->players.sample[0].name, "alice");

  // Installed after the server is ready, since the JVM needed real time to start; from here on the
  // waits of the stop cost none.
  time_.Install();
  ASSERT_TRUE(RunMinecraftSaveOff());
  // The server takes its commands in order: once it acted on "stop", it has
  // acted on every one before.
  time_.OnSleep([&](Duration d) {
    // The 4 s wait follows "stop"; holding it lets the server act on the command before the kill.
    if (d == 4s) {
      EXPECT_TRUE(Eventually([&] {
        return ReadText(dir + "/logs/latest.log").find("Stopping the server") != std::string::npos;
      }));
    }
  });
  StopAndWaitForExit();
  std::string log = ReadText(dir + "/logs/latest.log");
  // 256 is below the floor of 512, so both heap sizes are 256.
  EXPECT_NE(log.find("JVM arguments: -Xms256M -Xmx256M"), std::string::npos) << log;
  EXPECT_NE(log.find("Automatic saving is now disabled"), std::string::npos) << log;
  EXPECT_NE(log.find("Stopping the server"), std::string::npos) << log;
  ASSERT_TRUE(WaitForTasksForTest(kPatience));
  EXPECT_EQ(state::GetState(), AgentState::Idle);
  EXPECT_FALSE(state::GetReady());
}

// ---- crash supervision ----

TEST_F(SystemTest, CrashesAreClassifiedByTheFirstMatchingLine) {
  time_.Install();
  int restarts = 0;
  // Counts the restarts without making any, so the background tasks can end after a single crash.
  restart_fn = [&](const state::Config&) -> Result<void> {
    ++restarts;
    return {};
  };
  struct Case {
    std::string name;
    std::string log;  // logs/latest.log before the start; empty: none
    std::string exit;
    std::string want_class;
    int want_code;
    int want_signal;
    std::string want_error;
  };
  // The log decides first, and within it the earliest line that matches any pattern, whatever its
  // case: "SuperPlugin" on line one beats the missing class on line two. Without a match the exit
  // status decides. A signal gives exit code -1 and its own number, with SIGKILL set apart as
  // "killed"; an exit 0 that nobody asked for still counts as a crash.
  const Case cases[] = {
      {"out of memory", "Starting\njava.lang.OutOfMemoryError: Java heap space\n", "exit 1", "oom", 1, 0,
       "exit status 1"},
      {"an earlier weak match beats a later strong one",
       "Error: Could Not Find Or Load Main Class net.minecraft.Main\njava.lang.OutOfMemoryError: Java heap space\n",
       "exit 1", "missing_dependency", 1, 0, "exit status 1"},
      {"plugin anywhere in a line", "Loaded SuperPlugin v2\njava.lang.ClassNotFoundException: x\n", "exit 1",
       "mod_or_plugin_error", 1, 0, "exit status 1"},
      {"missing class", "java.lang.NoClassDefFoundError: net/minecraft/Thing\n", "exit 1", "missing_dependency", 1, 0,
       "exit status 1"},
      {"killed", "", "kill -KILL $$", "killed", -1, 9, "signal: killed"},
      {"another signal", "Done (1.2s)!\n", "kill -SEGV $$", "signaled_exit", -1, 11, "signal: segmentation fault"},
      {"non-zero exit", "Done (1.2s)!\n", "exit 3", "nonzero_exit", 3, 0, "exit status 3"},
      {"clean exit nobody asked for", "", "exit 0", "unexpected_exit", 0, 0, "server exited unexpectedly"},
  };
  state::Config config = GameConfig("valheim", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the crash count and the last crash, so the count of 1 below belongs to this case.
    state::ResetForTest();
    restarts = 0;
    std::string dir = WriteStartScript(config, c.exit + "\n");
    // A log left by the case before would classify this crash too.
    fs::remove_all(dir + "/logs");
    if (!c.log.empty()) WriteText(dir + "/logs/latest.log", c.log);

    ASSERT_TRUE(StartServer(config));
    ASSERT_TRUE(WaitForTasksForTest(kPatience));
    auto crash = state::GetLastCrash();
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->classification, c.want_class);
    EXPECT_EQ(crash->exit_code, c.want_code);
    EXPECT_EQ(crash->signal, c.want_signal);
    // The fake clock does not follow real time, so however long the script took, the uptime is 0.
    EXPECT_EQ(crash->uptime_seconds, 0);
    EXPECT_EQ(state::GetState(), AgentState::Crashed);
    ASSERT_TRUE(state::GetError());
    EXPECT_EQ(state::GetError()->Text(), c.want_error);
    EXPECT_EQ(state::GetCrashCount(), 1);
    EXPECT_TRUE(log_.Has(fmt::format("[process] vmid=5001 server crashed exit_code={} signal={} uptime=0s",
                                      c.want_code, c.want_signal)));
    EXPECT_EQ(restarts, 1);
  }
}

// The same through a real JVM: its own out-of-memory error, its exit code
// and signal, and what it logged to latest.log.
TEST_F(SystemTest, FixtureCrashesUnderTheJvmAreClassified) {
  time_.Install();
  std::vector<state::Config> restarted;
  restart_fn = [&](const state::Config& config) -> Result<void> {
    restarted.push_back(config);
    return {};
  };
  struct Case {
    std::string crash;
    std::string want_class;
    int want_code;
    int want_signal;
    std::string want_line;  // in the log tail
  };
  // The killed JVM cannot log its own end, so the expected line is the last one of its startup.
  // The other cases leave their error or status in the log.
  const Case cases[] = {
      {"oom", "oom", 1, 0, "java.lang.OutOfMemoryError: Java heap space"},
      {"noclassdef", "missing_dependency", 1, 0, "java.lang.NoClassDefFoundError: net/minecraft/world/level/Missing"},
      {"signal:KILL", "killed", -1, 9, "For help, type"},
      {"exit:3", "nonzero_exit", 3, 0, "Exiting with status 3"},
  };
  state::Config config = GameConfig("minecraft", "paper");
  // A maximum of 64 is below the floor of 512, so the JVM starts with both heap sizes at 64 MB.
  config.memory_mb = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crash);
    state::ResetForTest();
    restarted.clear();
    InstallFixture(config, "crash=" + c.crash + "\n");

    ASSERT_TRUE(StartServer(config));
    ASSERT_TRUE(WaitForTasksForTest(kPatience));
    auto crash = state::GetLastCrash();
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->classification, c.want_class);
    EXPECT_EQ(crash->exit_code, c.want_code);
    EXPECT_EQ(crash->signal, c.want_signal);
    EXPECT_TRUE(std::any_of(crash->log_tail.begin(), crash->log_tail.end(),
                            [&](const std::string& line) { return line.find(c.want_line) != line.npos; }))
        << ::testing::PrintToString(crash->log_tail);
    EXPECT_EQ(state::GetState(), AgentState::Crashed);
    // The restart is handed the configuration the crashed server ran with, checked here by its
    // variant.
    ASSERT_EQ(restarted.size(), 1U);
    EXPECT_EQ(restarted[0].variant, "paper");
  }
}

TEST_F(SystemTest, CrashReportKeepsTheLastFortyLinesAndLogsTwenty) {
  time_.Install();
  restart_fn = [](const state::Config&) -> Result<void> { return {}; };
  state::Config config = GameConfig("valheim", "");
  std::string dir = WriteStartScript(config, "exit 2\n");
  std::string log;
  // Each entry has leading blanks, a carriage return and an empty line after it. The report trims
  // the lines and does not count the empty ones, so 45 entries are 45 lines.
  for (int i = 1; i <= 45; ++i) log += fmt::format("  line {}\r\n\n", i);
  WriteText(dir + "/logs/latest.log", log);

  ASSERT_TRUE(StartServer(config));
  ASSERT_TRUE(WaitForTasksForTest(kPatience));
  auto crash = state::GetLastCrash();
  ASSERT_TRUE(crash);
  std::vector<std::string> want;
  // The last 40 of 45 lines are 6 to 45; the last 20, which go to the log, are 26 to 45.
  for (int i = 6; i <= 45; ++i) want.push_back(fmt::format("line {}", i));
  EXPECT_EQ(crash->log_tail, want);

  auto printed = log_.Matching("[process] vmid=5001 ");
  auto header = std::find(printed.begin(), printed.end(), "[process] vmid=5001 crash log tail:");
  ASSERT_NE(header, printed.end());
  std::vector<std::string> after(header + 1, std::min(header + 21, printed.end()));
  std::vector<std::string> want_printed;
  for (int i = 26; i <= 45; ++i) want_printed.push_back(fmt::format("[process] vmid=5001 line {}", i));
  EXPECT_EQ(after, want_printed);
}

TEST_F(SystemTest, FourQuickCrashesEndInError) {
  time_.Install();
  state::Config config = GameConfig("valheim", "");
  // Exits at once on each start, so no run lasts long enough to start the count over.
  WriteStartScript(config, "exit 1\n");

  ASSERT_TRUE(StartServer(config));
  ASSERT_TRUE(WaitForTasksForTest(kPatience));

  EXPECT_EQ(log_.Matching("restart"),
            (std::vector<std::string>{"[process] vmid=5001 restart attempt=1 delay=30s",
                                      "[process] vmid=5001 restart attempt=2 delay=1m0s",
                                      "[process] vmid=5001 restart attempt=3 delay=2m0s",
                                      "[process] vmid=5001 restart limit reached attempts=3"}));
  std::vector<Duration> delays;
  // Shorter sleeps belong to other waits; the restart delays double from 30 s to 60 s and 120 s.
  for (Duration d : time_.Sleeps()) {
    if (d >= 30s) delays.push_back(d);
  }
  EXPECT_EQ(delays, (std::vector<Duration>{30s, 60s, 120s}));
  // The first start and three restarts make four. The fourth crash finds the limit of three
  // attempts used up and ends in Error with no further delay.
  EXPECT_EQ(log_.Count("server process started"), 4);
  EXPECT_EQ(state::GetState(), AgentState::Error);
  ASSERT_TRUE(state::GetError());
  EXPECT_EQ(state::GetError()->Text(), "server crashed repeatedly");
  EXPECT_EQ(state::GetCrashCount(), 4);
}

TEST_F(SystemTest, CrashAfterStableUptimeStartsANewRun) {
  time_.Install();
  state::Config config = GameConfig("valheim", "");
  // Whatever line arrives on the console ends the script with status 1, so the test picks the
  // moment of each crash.
  WriteStartScript(config, "read -r _\nexit 1\n");
  ASSERT_TRUE(StartServer(config));

  auto crash = [&](Duration uptime) {
    auto pid = GetServerPID();
    ASSERT_TRUE(pid);
    // Stands in for the time the server ran, since the uptime is measured on the fake clock.
    time_.Advance(uptime);
    ASSERT_TRUE(SendConsoleCommand("crash"));
    ASSERT_TRUE(WaitForNewServer(*pid));
  };
  crash(1s);
  crash(1s);
  EXPECT_EQ(state::GetCrashCount(), 2);
  // Two crashes after 1 s each raised the count to 2 and the delay to 1m0s. An uptime of 45 s
  // counts as stable, so this crash is attempt 1 again, with a delay of 30s and a crash count of
  // 1.
  crash(45s);

  EXPECT_EQ(log_.Matching("restart attempt="),
            (std::vector<std::string>{"[process] vmid=5001 restart attempt=1 delay=30s",
                                      "[process] vmid=5001 restart attempt=2 delay=1m0s",
                                      "[process] vmid=5001 restart attempt=1 delay=30s"}));
  EXPECT_EQ(state::GetCrashCount(), 1);
  EXPECT_TRUE(log_.Has("[process] vmid=5001 server crashed exit_code=1 signal=0 uptime=45s"));
  StopAndWaitForExit();
}

TEST_F(SystemTest, DelayedRestartActsOnlyOnAnUnchangedWorld) {
  time_.Install();
  state::Config config = GameConfig("valheim", "");
  std::string dir = provcommon::ServerDir(config);
  struct Case {
    std::string name;
    std::function<void()> during_delay;
    std::string want_log;
    AgentState want_state;
    std::string want_error;  // empty: none
    int want_starts;
  };
  // Held outside the case so that the backup's slot stays taken until the restart has been decided
  // and checked.
  state::ReleaseFn release;
  // The first four cases change the world during the delay, and the restart steps aside with a
  // reason, leaving the state it found. In the last two the restart is tried and fails, which ends
  // in Error. The start counts include the first launch, hence 2 where somebody started the server
  // by hand.
  const Case cases[] = {
      {"a server started by hand", [&] { ASSERT_TRUE(StartServer(config)); },
       "[process] vmid=5001 restart attempt=1 skipped reason=server_running", AgentState::Running, "", 2},
      {"files being installed", [] { state::SetState(AgentState::Installing); },
       "[process] vmid=5001 restart attempt=1 skipped reason=operation_in_progress", AgentState::Installing,
       "exit status 1", 1},
      {"a backup being restored",
       [&] { release = state::TryStartOperation("backup_restore", true, "restoring backup").release; },
       "[process] vmid=5001 restart attempt=1 skipped reason=operation_in_progress", AgentState::Crashed,
       "exit status 1", 1},
      {"a new configuration, of a dev container",
       [] {
         CancelPendingRestarts();
         state::SetState(AgentState::Idle);
         state::SetError(std::nullopt);
       },
       "[process] vmid=5001 restart attempt=1 skipped reason=config_changed", AgentState::Idle, "", 1},
      {"the restart's supervisor refused",
       [] { kvr::refuse_thread_start = [](std::string_view what) { return what == "supervisor"; }; },
       "[process] vmid=5001 restart attempt=1 failed err=start server: start supervisor: resource temporarily "
       "unavailable",
       AgentState::Error, "start server: start supervisor: resource temporarily unavailable", 1},
      {"the server directory gone", [&] { fs::remove_all(dir); },
       "[process] vmid=5001 restart attempt=1 failed err=start server: start holder: chdir " + dir +
           ": no such file or directory",
       AgentState::Error, "start server: start holder: chdir " + dir + ": no such file or directory", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::ResetForTest();
    // Crashes at once the first time, then waits like a server.
    WriteStartScript(config, "if [ -e crash-once ]; then rm crash-once; exit 1; fi\nread -r _\n");
    WriteText(dir + "/crash-once", "");
    // The recorder keeps lines from earlier cases, and several cases share the same text, so both
    // counts are taken before the start.
    int starts_before = log_.Count("server process started");
    int seen = log_.Count(c.want_log);
    time_.OnSleep([&](Duration d) {
      // 30 s is the delay of the first attempt. The hook runs before that sleep returns, so the
      // restart finds the change already made.
      if (d == 30s) c.during_delay();
    });

    ASSERT_TRUE(StartServer(config));
    ASSERT_TRUE(log_.WaitFor(c.want_log, seen));
    time_.OnSleep(nullptr);
    // A running server keeps its supervisor task alive, so waiting for the tasks to end would time
    // out in this case.
    if (c.want_state == AgentState::Running) {
      EXPECT_TRUE(GetServerPID());
    } else {
      ASSERT_TRUE(WaitForTasksForTest(kPatience));
    }
    EXPECT_EQ(state::GetState(), c.want_state);
    auto err = state::GetError();
    EXPECT_EQ(err ? err->Text() : "", c.want_error);
    EXPECT_EQ(log_.Count("server process started") - starts_before, c.want_starts);

    if (GetServerPID()) {
      StopAndWaitForExit();
    }
    // The exchange empties the variable before calling what it held, so the next case does not
    // release the slot a second time.
    if (release) std::exchange(release, nullptr)();
    kvr::refuse_thread_start = nullptr;
  }
}

// A restart stops the server and starts it again as soon as the record is
// empty. The old exit must already be judged by then, or it is taken for a
// crash of the new server.
TEST_F(SystemTest, RestartRightAfterTheExitIsNoCrash) {
  time_.Install();
  state::Config config = GameConfig("valheim", "");
  // Ends on "stop" and skips other lines, such as the flush sent before it.
  WriteStartScript(config, "while read -r line; do [ \"$line\" = stop ] && exit 0; done\n");
  ASSERT_TRUE(StartServer(config));

  // The window is narrow; enough rounds make a half-judged exit show.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> saw_half_judged{false};
    Result<void> restarted;
    std::thread restarter([&] {
      // Spins without a sleep to catch the very moment the record empties; a poll every few
      // milliseconds would miss the window.
      while (GetServerPID()) {
      }
      // Read before the new start, which sets the state itself and would cover up an exit that was
      // not judged yet.
      saw_half_judged = state::GetState() == AgentState::Stopping || state::IsIntentionalStop();
      restarted = StartServer(config);
    });
    ASSERT_TRUE(StopServer());
    // The join also makes restarted readable here, as the other thread has written it by then.
    restarter.join();
    EXPECT_FALSE(saw_half_judged);
    ASSERT_TRUE(restarted) << restarted.error().Text();
  }
  EXPECT_EQ(state::GetState(), AgentState::Running);
  EXPECT_EQ(state::GetCrashCount(), 0);
  EXPECT_EQ(log_.Count("server crashed"), 0);
  // One line for each of the 100 rounds; the final stop comes after this check.
  EXPECT_EQ(log_.Count("server exited after intentional stop"), 100);
  StopAndWaitForExit();
}

// ---- readiness ----

TEST_F(SystemTest, FailedReadinessSetsErrorOnlyWhileStillRunning) {
  time_.Install();
  WriteScript("/opt/kvr/runtime/java", "read -r _\n");
  struct Case {
    std::string name;
    std::string variant;
    bool stop_during_wait;
    std::string want_timeout;
    AgentState want_state;
  };
  const Case cases[] = {
      {"a jar server that never answers", "paper", false, "1m0s", AgentState::Error},
      {"forge is given five minutes", "forge", false, "5m0s", AgentState::Error},
      {"stopped during the wait", "paper", true, "1m0s", AgentState::Idle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::ResetForTest();
    state::Config config = GameConfig("minecraft", c.variant);
    std::string dir = WriteStartScript(config, "read -r _\n");  // forge's form; the jar form uses the launcher

    auto probe_clock = std::chrono::steady_clock::now();
    bool stopped = false;
    // The probe has a clock of its own, apart from time_. Here each probe sleep moves it at once,
    // so waits of one and five minutes pass without real delay.
    minecraft::probe_now = [&] { return probe_clock; };
    minecraft::probe_sleep = [&](Duration d) {
      probe_clock += d;
      // Stops the server from within the first probe sleep, once. The wait goes on until its
      // timeout, but it then finds the state Idle.
      if (c.stop_during_wait && !stopped) {
        stopped = true;
        StopAndWaitForExit();
      }
    };
    minecraft::query_status = [](const std::string&, int64_t, int64_t) -> Result<minecraft::StatusResponse> {
      return Fail("dial tcp 127.0.0.1:25565: connect: connection refused");
    };

    auto ready = StartServerReady(config);
    ASSERT_FALSE(ready);
    std::string want = "minecraft readiness probe timeout after " + c.want_timeout +
                       ": dial tcp 127.0.0.1:25565: connect: connection refused";
    EXPECT_EQ(ready.error().Text(), want);
    // Error is set just for a server that still counts as running; one stopped meanwhile keeps
    // Idle and has no error. The readiness fields report the failed probe in either case.
    EXPECT_EQ(state::GetState(), c.want_state);
    auto err = state::GetError();
    EXPECT_EQ(err ? err->Text() : "", c.want_state == AgentState::Error ? want : "");
    EXPECT_FALSE(state::GetReady());
    EXPECT_EQ(state::GetReadySource(), "minecraft_ping");
    EXPECT_EQ(state::GetReadyError(), want);
    // The process is left running when the wait fails.
    EXPECT_EQ(GetServerPID().has_value(), !c.stop_during_wait);

    if (GetServerPID()) {
      StopAndWaitForExit();
    }
    ASSERT_TRUE(WaitForTasksForTest(kPatience));
  }
}

TEST_F(SystemTest, WaitForReadyNeedsAConfigAndProbesOnlyMinecraft) {
  auto none = WaitForReady(std::nullopt, 60s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "config required");

  minecraft::query_status = [](const std::string&, int64_t, int64_t) -> Result<minecraft::StatusResponse> {
    ADD_FAILURE() << "a steam game was probed";
    return Fail("unexpected probe");
  };
  // A game without a probe succeeds at once, but readiness stays unset and no source is named, so
  // success here does not mean that the server answered.
  EXPECT_TRUE(WaitForReady(GameConfig("valheim", ""), 60s));
  EXPECT_FALSE(state::GetReady());
  EXPECT_EQ(state::GetReadySource(), "");
}

// ---- dev shell ----

TEST_F(SystemTest, DevShellIsSharedRunsAsDevAndStopsWithExit) {
  state::Config config;
  config.vmid = 6001;
  config.container_type = "dev";
  config.runtime = "node";
  ASSERT_TRUE(state::SaveConfig(config));

  auto shell = StartDevShell();
  ASSERT_TRUE(shell) << shell.error().Text();
  auto again = GetConsolePTY(config);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), shell->get());
  EXPECT_EQ(state::GetState(), AgentState::Running);

  passwd* dev = ::getpwnam("dev");
  ASSERT_NE(dev, nullptr);
  Screen screen(*shell);
  // The shell reports its user, groups, directory, home, terminal type and pid in one line. The
  // echo of the typed command cannot match the pattern below, as it has $$ and not digits after
  // S=.
  ASSERT_TRUE((*shell)->Write("echo \"U=$(id -un) G=$(id -G) P=$(pwd) H=$HOME T=$TERM S=$$\"\n"));
  std::smatch match;
  ASSERT_TRUE(screen.WaitForMatch(std::regex(R"(U=(\S+) G=([0-9 ]+) P=(\S+) H=(\S+) T=(\S+) S=([0-9]+)\r)"), match))
      << screen.text();
  const pid_t shell_pid = std::stoi(match[6]);
  EXPECT_EQ(match[1], "dev");
  EXPECT_EQ(match[2], std::to_string(dev->pw_gid));  // no supplementary groups
  EXPECT_EQ(match[3], "/home/dev/workspace");
  EXPECT_EQ(match[4], "/home/dev");
  EXPECT_EQ(match[5], "xterm-256color");

  // The wait after "exit" lasts until the shell acted on it.
  time_.Install();
  // The stop sleeps 1 s after "exit" before it would kill. Holding that wait until the shell is
  // gone gives a clean end, which leaves Idle and no crash.
  time_.OnSleep([&](Duration d) {
    if (d == 1s) {
      EXPECT_TRUE(Eventually([&] { return ProcessGone(shell_pid); }));
    }
  });
  StopDevShell();
  time_.OnSleep(nullptr);
  ASSERT_TRUE(WaitForTasksForTest(kPatience));
  EXPECT_EQ(state::GetState(), AgentState::Idle);
  EXPECT_EQ(state::GetCrashCount(), 0);

  // A shell that ends with an error on its own is a crash, and the next
  // console request starts a fresh one.
  auto second = GetConsolePTY(config);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->generation(), (*shell)->generation());
  // Same terminal, but nobody called StopDevShell: a non-zero exit by itself is a crash.
  ASSERT_TRUE((*second)->Write("exit 3\n"));
  ASSERT_TRUE(WaitForTasksForTest(kPatience));
  EXPECT_EQ(state::GetState(), AgentState::Crashed);
  ASSERT_TRUE(state::GetError());
  EXPECT_EQ(state::GetError()->Text(), "exit status 3");
  auto third = GetConsolePTY(config);
  ASSERT_TRUE(third);
  EXPECT_NE((*third)->generation(), (*second)->generation());
  StopDevShell();
}

// ---- adopting the holders an earlier agent left ----

// A holder as an earlier agent leaves it: its child runs `script` in /,
// nobody is connected.
holder::Launched LeaveHolder(const holder::Labels& labels, const std::string& script) {
  static int count = 0;
  holder::LaunchSpec spec;
  spec.program = HolderProgram();
  // The counter makes the socket name unique, since a test may leave several holders with the same
  // role and vmid.
  spec.socket = fmt::format("{}/{}-{}-left{}.sock", HolderFolder(), labels.role, labels.vmid, ++count);
  spec.process.argv = {"/bin/bash", "-c", script};
  spec.process.dir = "/";
  spec.labels = labels;
  EXPECT_TRUE(holder::PrepareFolder(HolderFolder()));
  auto launched = holder::Launch(spec);
  EXPECT_TRUE(launched) << launched.error().Text();
  // A failed launch has already been reported above; the empty result just keeps the caller going.
  return launched ? *launched : holder::Launched{};
}

TEST_F(SystemTest, AdoptsTheConfiguredServerAndStopsEveryOtherHolder) {
  time_.Install();
  state::Config config = GameConfig("valheim", "");
  const std::string dir = WriteStartScript(config, "read -r _\n");
  // An earlier run of the same server that exited, its restart made by an
  // agent that ended before it collected the exit.
  const holder::Launched earlier = LeaveHolder({config.vmid, config.container_type, dir, "server"}, "exit 7");
  // The child must have ended before the adoption, which would otherwise find two live servers
  // with matching labels.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(earlier.child_pid); }));
  const holder::Launched ours = LeaveHolder({config.vmid, config.container_type, dir, "server"},
                                            "echo adopted-up; while read -r line; do echo \"got $line\"; done");
  // Each differs from the configuration in one label and is stopped the way
  // its role is: the first ignores everything but the kill, the others
  // leave on their role's stop command.
  const std::vector<holder::Launched> strangers = {
      LeaveHolder({config.vmid + 1, config.container_type, dir, "server"}, "trap '' TERM HUP INT; exec sleep 100000"),
      LeaveHolder({config.vmid, config.container_type, "/opt/kvr/elsewhere", "server"},
                  "while read -r line; do [ \"$line\" = stop ] && exit 4; done"),
      LeaveHolder({config.vmid, "dev", "/home/dev/workspace", "devshell"},
                  "while read -r line; do [ \"$line\" = exit ] && exit 5; done"),
  };
  // A socket whose holder is gone: nobody listens on it.
  const std::string stale = HolderFolder() + "/server-5001-gone.sock";
  {
    // Binding creates the socket file and closing the descriptor does not remove it, which leaves
    // a path that refuses connections.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and at most its size minus one is copied, so the path stays
    // terminated.
    stale.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }

  // The stop sequences' waits end once the strangers that obey them left.
  time_.OnSleep([&](Duration d) {
    // The waits are those after "stop" (4 s) and after "exit" (1 s). The stranger that ignores
    // everything is not waited for and gets the kill.
    if (d == 4s) Eventually([&] { return ProcessGone(strangers[1].child_pid); });
    if (d == 1s) Eventually([&] { return ProcessGone(strangers[2].child_pid); });
  });
  AdoptHolders(config);
  EXPECT_EQ(GetServerPID(), ours.child_pid);
  EXPECT_EQ(state::GetState(), AgentState::Running);
  auto pty = GetConsolePTY(config);
  ASSERT_TRUE(pty) << pty.error().Text();
  Screen screen(*pty);
  // The line was printed before this agent connected, so it can only come from what the holder
  // kept.
  EXPECT_TRUE(screen.WaitFor("adopted-up")) << "the terminal's tail is the holder's";
  ASSERT_TRUE(SendConsoleCommand("hello"));
  EXPECT_TRUE(screen.WaitFor("got hello"));

  for (const holder::Launched& stranger : strangers) {
    EXPECT_TRUE(Eventually([&] { return ProcessGone(stranger.child_pid); })) << "pid " << stranger.child_pid;
  }
  EXPECT_TRUE(Eventually([&] { return log_.Count("stopped: ") == 3; }));
  // Each stranger ended its own way: the kill for the first, status 4 after "stop" and status 5
  // after "exit". The last two show that the stop command matched the role.
  EXPECT_EQ(log_.Count("stopped: signal: killed"), 1);
  EXPECT_EQ(log_.Count("stopped: exit status 4"), 1);
  EXPECT_EQ(log_.Count("stopped: exit status 5"), 1);
  EXPECT_EQ(log_.Count("matches no stored configuration"), 3);
  EXPECT_EQ(log_.Count("an earlier run, exited (exit status 7): collected"), 1);
  EXPECT_FALSE(state::GetLastCrash()) << "an earlier run's exit is no crash of the adopted server";
  EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
  // The one holder left is that of the adopted server.
  EXPECT_EQ(holder::List(HolderFolder())->size(), 1u) << "the strangers' holders were collected and left";

  StopAndWaitForExit();
  EXPECT_EQ(state::GetState(), AgentState::Idle);
  EXPECT_FALSE(state::GetLastCrash());
}

// The child exited while no agent was there: the kept status decides, as it
// would have had an agent watched.
TEST_F(SystemTest, AnExitWhileNoAgentWasThereIsJudgedFromTheKeptStatus) {
  time_.Install();
  state::Config config = GameConfig("valheim", "");
  const std::string dir = WriteStartScript(config, "read -r _\n");
  struct Case {
    std::string name;
    bool stop_begun;  // the earlier agent had begun the stop sequence
    AgentState want_state;
    int want_restarts;
  };
  const Case cases[] = {
      {"a crash", false, AgentState::Crashed, 1},
      {"a stop begun by the earlier agent", true, AgentState::Idle, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::ResetForTest();
    std::atomic<int> restarts{0};
    // Notes how many holders exist while the restart is being made, to check the order of restart
    // and collection.
    std::atomic<size_t> holders_at_restart{0};
    restart_fn = [&](const state::Config&) -> Result<void> {
      ++restarts;
      holders_at_restart = holder::List(HolderFolder())->size();
      return {};
    };
    const holder::Launched left =
        LeaveHolder({config.vmid, config.container_type, dir, "server"}, "read -r _; echo bye; exit 3");
    // The earlier agent's last moments: the input that ends the child.
    std::vector<std::string> sockets = *holder::List(HolderFolder());
    ASSERT_EQ(sockets.size(), 1u);
    std::promise<void> exited;
    holder::Client::Handlers handlers;
    // The holder reports the child's end to its client; the test waits for that before it
    // disconnects, so the status is kept by the time AdoptHolders runs.
    handlers.on_exit = [&](const holder::ChildExit&) { exited.set_value(); };
    auto earlier = holder::Client::Connect(sockets[0], std::move(handlers));
    ASSERT_TRUE(earlier) << earlier.error().Text();
    if (c.stop_begun) {
      // The mark is kept by the holder and not by the agent, so it is still there for the next
      // agent and makes the same exit 3 an intentional stop.
      ASSERT_TRUE((*earlier)->MarkStopping());
    }
    // One line ends the script's read, and it exits with status 3.
    ASSERT_TRUE((*earlier)->Write("go\n", 5s));
    ASSERT_EQ(exited.get_future().wait_for(kPatience), std::future_status::ready);
    (*earlier)->Close();

    AdoptHolders(config);
    ASSERT_TRUE(WaitForTasksForTest(kPatience));
    EXPECT_EQ(state::GetState(), c.want_state);
    EXPECT_EQ(restarts.load(), c.want_restarts);
    auto crash = state::GetLastCrash();
    if (c.want_restarts > 0) {
      // The holder must still be there during the restart. If the exit were collected first, an
      // agent that ended in between would leave no trace of the crash for the next one.
      EXPECT_EQ(holders_at_restart.load(), 1u) << "the exit was collected before the restart was made";
      ASSERT_TRUE(crash);
      EXPECT_EQ(crash->exit_code, 3);
      EXPECT_EQ(crash->classification, "nonzero_exit");
    } else {
      EXPECT_FALSE(crash);
    }
    EXPECT_FALSE(GetServerPID());
    EXPECT_TRUE(ProcessGone(left.child_pid));
    EXPECT_EQ(holder::List(HolderFolder())->size(), 0u) << "the status was collected and the holder left";
  }
}

// ---- sleeping when empty ----

// One exchange with 127.0.0.1:port as a client would make it: the handshake
// with `next_state` (1 status, 2 login), then a status request or a login
// start; the first reply packet's id and string, "" when nothing came.
std::string GameExchange(int64_t port, int next_state) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds each receive, so a peer that accepts but stays silent ends in "" and not in a hang.
  timeval bound{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Puts the body's length in front of it as a varint, which is how a packet is framed.
    auto packet = [](std::string body) {
      std::string out;
      minecraft::AppendVarInt(out, body.size());
      return out + body;
    };
    std::string handshake;
    minecraft::AppendVarInt(handshake, 0);
    minecraft::AppendVarInt(handshake, 767);
    minecraft::AppendString(handshake, "localhost");
    // The port goes out as two bytes, high one first: 25565 is 0x63 0xdd.
    handshake += static_cast<char>(port >> 8);
    handshake += static_cast<char>(port & 0xff);
    minecraft::AppendVarInt(handshake, static_cast<uint64_t>(next_state));
    // A single zero byte, the packet id, is the complete status request. A login start has the
    // same id, followed by a name and 16 bytes.
    std::string second(1, '\0');
    if (next_state == 2) {
      minecraft::AppendString(second, "alice");
      second += std::string(16, '\x01');
    }
    std::string out = packet(handshake) + packet(second);
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t got; (got = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      reply.append(buf, static_cast<size_t>(got));
      // The view is taken anew each round, because appending may move the reply. ReadVarInt
      // advances it past the length, so what is left is compared with the packet's body alone.
      std::string_view in = reply;
      auto length = minecraft::ReadVarInt(in);
      if (length && in.size() >= static_cast<size_t>(*length)) break;
    }
  }
  ::close(fd);
  std::string_view in = reply;
  // The first varint is the packet's length and the second its id; a reply too short for both
  // counts as nothing.
  if (!minecraft::ReadVarInt(in) || !minecraft::ReadVarInt(in)) return "";
  auto text = minecraft::ReadString(in);
  return text ? std::string(*text) : "";
}

// Adds a server that falls asleep after one idle minute on the fake clock. The idle watch's own
// sleeps move that clock, so the minute passes quickly unless a test holds the watch with
// HoldIdleWatch. The JVM still starts and stops in real time.
class SleepTest : public SystemTest {
 protected:
  // The fixture under the fake clock, saved as the configuration (the wake
  // reads it back), sleeping after a minute.
  state::Config InstallSleepy(std::string_view fixture_properties) {
    state::Config config = GameConfig("minecraft", "paper");
    config.sleep_after_seconds = 60;
    InstallFixture(config, fixture_properties);
    EXPECT_TRUE(state::SaveConfig(config));
    time_.Install();
    // The exit waits of a stop are given real time to see the JVM go; the
    // idle watch's polls wait while the clock is held.
    time_.OnSleep([this](Duration d) {
      if (d == 200ms) std::this_thread::sleep_for(10ms);
      // The hook runs after the clock has moved but before the sleep returns, so a held watch
      // stands still and counts no further idle time.
      if (d == SleepPollInterval()) {
        std::unique_lock lock(hold_mu_);
        hold_cv_.wait(lock, [&] { return !held_; });
      }
    });
    // The probe pauses in real time because the JVM needs it to boot; with an instant sleep the
    // probe would just spin.
    minecraft::probe_sleep = [](Duration) { std::this_thread::sleep_for(50ms); };
    return config;
  }

  // Until the watch has polled through `span` of fake time.
  void LetTimePass(Duration span) {
    // Measured on the fake clock, which moves only when something sleeps, so this needs a running
    // idle watch.
    const SystemTime until = time_.Now() + std::chrono::duration_cast<SystemTime::duration>(span);
    ASSERT_TRUE(Eventually([&] { return time_.Now() >= until; }));
  }

  void TearDown() override {
    // Has to come first: a watch blocked in the hook would never end, and the base class waits for
    // the background tasks.
    HoldIdleWatch(false);
    SystemTest::TearDown();
  }

  // While held, an idle watch cannot count a woken server's idle time, so
  // a test sees it awake before it falls asleep again.
  void HoldIdleWatch(bool held) {
    std::lock_guard lock(hold_mu_);
    held_ = held;
    hold_cv_.notify_all();
  }

  // The pid alone is not enough, as it is recorded well before the server answers.
  static bool AwakeAndReady() {
    return GetServerPID() && state::GetState() == AgentState::Running && state::GetReady();
  }

 private:
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool held_ = false;  // guarded by hold_mu_
};

TEST_F(SleepTest, EmptyServerSleepsAnswersOnItsPortAndWakesOnALoginOrAStart) {
  const state::Config config = InstallSleepy("");
  // The count of wakes may carry over from an earlier test, so the checks compare with this value.
  const uint64_t wakes_before = GetSleepInfo().wakes;
  auto started = StartServerReady(config);
  ASSERT_TRUE(started) << started.error().Text();
  const SystemTime ready_at = time_.Now();

  ASSERT_TRUE(Eventually([] { return IsAsleep(); }));
  EXPECT_GE(GetSleepInfo().since - ready_at, std::chrono::seconds(60)) << "asleep before the idle time was up";
  EXPECT_FALSE(GetServerPID());
  EXPECT_EQ(state::GetState(), AgentState::Idle);
  EXPECT_FALSE(state::GetReady());
  EXPECT_EQ(state::GetReadyError(), "asleep");
  EXPECT_TRUE(log_.WaitFor("[sleep] vmid=5001 asleep after "));
  // An intentional stop: nothing recorded, nothing left to restart it.
  ASSERT_TRUE(WaitForTasksForTest(kPatience));
  EXPECT_FALSE(state::GetLastCrash());
  EXPECT_EQ(state::GetCrashCount(), 0);
  EXPECT_FALSE(GetServerPID());

  // The agent answers with the server's own version and slots, 0 online.
  auto status = minecraft::QueryStatus("127.0.0.1", 25565, 767);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->version.name, "1.21.1");
  EXPECT_EQ(status->players.max, 20);
  EXPECT_EQ(status->players.online, 0);
  EXPECT_NE(GameExchange(25565, 1).find(state::kDefaultSleepMotd), std::string::npos);
  // Being listed in a client's server browser must not start the server; only the login further
  // down does.
  EXPECT_TRUE(IsAsleep()) << "a status ping woke it";

  // Held before the login. The watch could otherwise run through another idle minute before the
  // test sees the server awake.
  HoldIdleWatch(true);
  // The joining player gets a message from the agent, because the real server is not up yet.
  EXPECT_EQ(GameExchange(25565, 2), R"({"text":"Starting - join again in a few seconds"})");
  ASSERT_TRUE(Eventually(AwakeAndReady)) << "a login attempt did not start the server";
  EXPECT_FALSE(IsAsleep());
  EXPECT_EQ(GetSleepInfo().wakes, wakes_before + 1);
  EXPECT_TRUE(log_.Has("[sleep] vmid=5001 waking: login attempt"));

  // The timer starts over, and a start (what /start and /restart call) wakes it too.
  HoldIdleWatch(false);
  ASSERT_TRUE(Eventually([] { return IsAsleep(); }));
  HoldIdleWatch(true);
  // A start while asleep first has to free the port the agent answers on, then launches and counts
  // as a wake.
  ASSERT_TRUE(StartServerReady(config));
  EXPECT_TRUE(AwakeAndReady());
  EXPECT_EQ(GetSleepInfo().wakes, wakes_before + 2);
  EXPECT_EQ(state::GetCrashCount(), 0);
}

// The sleep outlives its agent: the next one answers on the port again
// with the same answer, and a join still wakes the server.
TEST_F(SleepTest, ASleepGoesOnUnderTheNextAgent) {
  const state::Config config = InstallSleepy("");
  ASSERT_TRUE(StartServerReady(config));
  ASSERT_TRUE(Eventually([] { return IsAsleep(); }));
  ASSERT_TRUE(WaitForTasksForTest(kPatience));
  const SleepInfo before = GetSleepInfo();

  // Stands in for the end of the agent: the listener goes, while the record on disk stays for
  // ResumeSleep.
  ForgetSleepForTest();
  EXPECT_FALSE(minecraft::QueryStatus("127.0.0.1", 25565, 767)) << "the ended agent's listener still answers";
  ResumeSleep(config);
  EXPECT_TRUE(IsAsleep());
  // The record stores milliseconds, so the finer part of the original time is lost on the way.
  EXPECT_EQ(GetSleepInfo().since, std::chrono::time_point_cast<std::chrono::milliseconds>(before.since));
  EXPECT_EQ(GetSleepInfo().wakes, before.wakes);
  EXPECT_EQ(state::GetReadyError(), "asleep");
  auto status = minecraft::QueryStatus("127.0.0.1", 25565, 767);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->version.name, "1.21.1");
  EXPECT_EQ(status->players.max, 20);
  EXPECT_NE(GameExchange(25565, 1).find(state::kDefaultSleepMotd), std::string::npos);

  HoldIdleWatch(true);
  EXPECT_EQ(GameExchange(25565, 2), R"({"text":"Starting - join again in a few seconds"})");
  ASSERT_TRUE(Eventually(AwakeAndReady));
  EXPECT_FALSE(fs::exists("/opt/kvr-agent/state/sleep.json")) << "a wake leaves no record behind";

  // A record that no configuration asks for any more is dropped.
  StopAndWaitForExit();
  HoldIdleWatch(false);
  ASSERT_TRUE(WaitForTasksForTest(kPatience));
  // Written by hand once the server is gone, so the following call finds a record although the
  // configuration no longer allows sleep.
  WriteText("/opt/kvr-agent/state/sleep.json", R"({"since_ms":1,"wakes":0,"port":25565})");
  state::Config awake = config;
  // Zero turns sleep off; the record is then deleted and not kept for a later change.
  awake.sleep_after_seconds = 0;
  ResumeSleep(awake);
  EXPECT_FALSE(IsAsleep());
  EXPECT_FALSE(fs::exists("/opt/kvr-agent/state/sleep.json"));
}

TEST_F(SleepTest, AWakeWhoseLaunchFailsEndsInError) {
  const state::Config config = InstallSleepy("");
  ASSERT_TRUE(StartServerReady(config));
  ASSERT_TRUE(Eventually([] { return IsAsleep(); }));
  ASSERT_TRUE(WaitForTasksForTest(kPatience));

  // Refuses the supervisor of the server that the wake launches, so the login is answered but no
  // server comes up.
  kvr::refuse_thread_start = [](std::string_view what) { return what == "supervisor"; };
  EXPECT_EQ(GameExchange(25565, 2), R"({"text":"Starting - join again in a few seconds"})");
  ASSERT_TRUE(log_.WaitFor("[sleep] vmid=5001 wake failed err="));
  ASSERT_TRUE(WaitForTasksForTest(kPatience));
  EXPECT_EQ(state::GetState(), AgentState::Error);
  auto err = state::GetError();
  EXPECT_EQ(err ? err->Text() : "", "start server: start supervisor: resource temporarily unavailable");
  EXPECT_FALSE(GetServerPID());
  EXPECT_FALSE(IsAsleep());
  // The failed wake must leave the operation slot free, or later operations would be refused.
  EXPECT_FALSE(state::GetOperation().in_progress);
}

TEST_F(SleepTest, NoSleepWhilePlayersAreOnlineOrAnOperationHoldsTheSlot) {
  struct Case {
    std::string name;
    std::string fixture;
    bool hold_slot;
  };
  const Case cases[] = {
      {"a player online", "players=alice\n", false},
      {"a backup running", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::ResetForTest();
    const state::Config config = InstallSleepy(c.fixture);
    std::optional<state::SlotRelease> slot;
    // SlotRelease keeps the slot until it is reset or goes out of scope, which covers a case that
    // ends early.
    if (c.hold_slot) slot.emplace(state::TryStartOperation("backup_create", true, "creating backup").release);
    ASSERT_TRUE(StartServerReady(config));

    // Ten times the configured idle minute, so a watch that ignored the player or the operation
    // would have put the server to sleep.
    LetTimePass(10min);
    EXPECT_FALSE(IsAsleep());
    EXPECT_TRUE(GetServerPID());
    // Idle time counts from when the slot is free again, not from the start.
    if (slot) {
      slot.reset();
      const SystemTime freed = time_.Now();
      ASSERT_TRUE(Eventually([] { return IsAsleep(); }));
      // At least a full minute has to pass after the release; the ten minutes before it do not
      // count.
      EXPECT_GE(GetSleepInfo().since - freed, std::chrono::seconds(60));
    } else {
      StopAndWaitForExit();
    }
    ASSERT_TRUE(WaitForTasksForTest(kPatience));
    (void)EndSleep("case over");
  }
}

TEST_F(SleepTest, OnlyMinecraftGameContainersSleep) {
  state::Config config = GameConfig("valheim", "");
  config.sleep_after_seconds = 60;
  EXPECT_FALSE(SleepEnabled(config));
  WriteStartScript(config, "read -r _\n");
  time_.Install();
  ASSERT_TRUE(StartServerReady(config));
  EXPECT_TRUE(log_.Has("[sleep] vmid=5001 sleep_after_seconds ignored: not a Minecraft game container"));
  StopAndWaitForExit();
  // A server alone leaves no task after its exit, so this wait would time out if an idle watch
  // were still polling.
  ASSERT_TRUE(WaitForTasksForTest(kPatience)) << "an idle watch runs for a game that cannot sleep";

  state::Config minecraft = GameConfig("minecraft", "paper");
  // Without sleep_after_seconds even a Minecraft server stays awake; one second is enough to
  // enable sleeping.
  EXPECT_FALSE(SleepEnabled(minecraft));
  minecraft.sleep_after_seconds = 1;
  EXPECT_TRUE(SleepEnabled(minecraft));
}

}  // namespace
}  // namespace kvr::system
