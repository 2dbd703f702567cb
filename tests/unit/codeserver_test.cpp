// Runs inside the sandbox: it writes /opt/kvr and sees only the sandbox's
// processes in /proc.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "addons/addons.h"
#include "codeserver/codeserver.h"
#include "codeserver/internal.h"
#include "core/fs.h"
#include "core/spawn.h"
#include "core/text.h"
#include "support/artifact_server.h"
#include "support/log_capture.h"

namespace kvr::codeserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates the parent folder first, because an ofstream makes no directories and would drop the
// text without a word. The temporary stream closes at the end of the statement, so the text is in
// the file before the caller goes on.
void WritePidFile(std::string_view text) {
  fs::create_directories(fs::path(kPidFile).parent_path());
  std::ofstream(std::string(kPidFile), std::ios::trunc) << text;
}

// Gives a fixed word for an unreadable file, so one EXPECT_EQ can check either the content or the
// deletion.
std::string PidFile() {
  auto text = ReadFile(std::string(kPidFile));
  return text ? *text : "<none>";
}

// A process whose command line looks like the addon's.
class FakeCodeServer {
 public:
  FakeCodeServer() {
    ProcessSpec spec;
    // The words after the command string become $0, $1 and so on, which puts "code-server
    // --bind-addr ..." on the command line of a plain shell. The trailing ":" keeps bash from
    // replacing itself with sleep, which would lose that command line.
    spec.argv = {"/bin/bash", "-c", "sleep 60; :", "code-server", "--bind-addr", "0.0.0.0:6000"};
    auto started = Start(spec);
    EXPECT_TRUE(started);
    child_.emplace(std::move(*started));
  }
  // Waiting after the kill reaps the child, so no zombie with this pid is left in /proc for a
  // later search.
  ~FakeCodeServer() {
    (void)child_->Signal(SIGKILL);
    (void)child_->Wait();
  }
  pid_t pid() const { return child_->pid(); }

 private:
  std::optional<Child> child_;
};

class CodeServerTest : public ::testing::Test {
 protected:
  // Clears what an earlier test left, since the tests begin by expecting nothing installed and
  // nothing running.
  void SetUp() override { fs::remove_all("/opt/kvr"); }
};

TEST_F(CodeServerTest, InstalledIsTheMarker) {
  EXPECT_FALSE(Installed());
  fs::create_directories(fs::path(kInstallMarker).parent_path());
  // Creating the file is enough: it stays empty, and Installed() must still say yes.
  std::ofstream(std::string(kInstallMarker));
  EXPECT_TRUE(Installed());
}

TEST_F(CodeServerTest, RunningTrustsOnlyAMatchingLivePid) {
  EXPECT_FALSE(Running());
  WritePidFile("abc");
  EXPECT_FALSE(Running());
  EXPECT_EQ(PidFile(), "<none>") << "an invalid pid file is deleted";
  // The test's own pid is certainly alive, so only the look at the command line can reject it.
  WritePidFile(std::to_string(::getpid()));
  EXPECT_FALSE(Running()) << "a live process that is not code-server";
  EXPECT_EQ(PidFile(), "<none>");

  // Started while no pid file exists, so the next Running() can find it only by searching the
  // processes.
  FakeCodeServer server;
  // The process found in /proc is recorded.
  ASSERT_TRUE(Running());
  EXPECT_EQ(PidFile(), std::to_string(server.pid()));
  EXPECT_EQ(fs::status(std::string(kPidFile)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  WritePidFile(" " + std::to_string(server.pid()) + "\n");
  EXPECT_TRUE(Running()) << "trimmed";
  WritePidFile("999999");
  EXPECT_TRUE(Running()) << "a dead pid gives way to the search";
  EXPECT_EQ(PidFile(), std::to_string(server.pid()));
}

// Success reads as an empty string, so one EXPECT_EQ covers both outcomes and prints the error
// text when it was not expected.
std::string errorText(const Result<void>& result) { return result ? std::string{} : result.error().Text(); }

// False both when the shell could not be run and when the command exits with a non-zero status.
bool sh(const std::string& command) {
  auto ran = kvr::Run({.argv = {"/bin/sh", "-c", command}});
  return ran && ran->status.Success();
}

// A stand-in release: bin/code-server records its arguments and the
// PASSWORD it was given and stays up. Asked to, it exits at once, as the real
// one does on a bad configuration, or it ignores SIGTERM and, like the real
// one's server process, leaves a child that a kill of it alone does not end.
constexpr std::string_view kFakeProgram = R"(#!/bin/bash
printf '%s\n' "$@" > /tmp/fake-code-server.args
printf '%s' "${PASSWORD-}" > /tmp/fake-code-server.password
if [ -e /tmp/fake-code-server.exit-at-once ]; then
  echo "error: EADDRINUSE: address already in use 0.0.0.0:6000"
  exit 1
fi
if [ -e /tmp/fake-code-server.ignore-term ]; then
  trap '' TERM
  sleep 600 &
  echo $! > /tmp/fake-code-server.child
fi
while :; do sleep 0.1; done
)";

// Uses lstat, so a symbolic link reports its own owner and not its target's. A path that cannot be
// read gives -1, which does not match the dev user.
uid_t ownerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The scripts against a real artifact server, as root with a real dev user.
class CodeServerAddonTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The user is created only if absent, so a second run works too. A
  // failed ASSERT returns early and leaves server_ null, which SetUp checks before it uses the
  // server.
  static void SetUpTestSuite() {
    ASSERT_TRUE(sh("id dev >/dev/null 2>&1 || useradd -m -s /bin/bash dev"));
    auto started = testing::ArtifactServer::Start();
    ASSERT_TRUE(started) << started.error().Text();
    // Ownership passes to the raw static pointer here; TearDownTestSuite deletes it.
    server_ = started->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    (void)Stop();
    // The editor is stopped before this, while the files it runs from still exist.
    fs::remove_all("/opt/kvr");
    fs::remove_all("/home/dev/.config");
    // Flag files left by another test would change how the fake program behaves, and old argument
    // files would pass for new ones.
    sh("rm -f /tmp/fake-code-server.*");
    ::setenv("KVR_ARTIFACT_BASE_URL", server_->HttpURL("/").c_str(), 1);
    // Built anew for each test, because one of them deletes the archive from the server.
    putRelease();
  }
  void TearDown() override {
    (void)Stop();
    ::unsetenv("KVR_ARTIFACT_BASE_URL");
  }

  // Packs the fake program under one versioned top folder, as the tar command's -C makes the entry
  // names start there. The staging folder is emptied first, so nothing from an earlier release
  // gets into the archive.
  void putRelease() {
    const fs::path staging = fs::path(server_->root()) / "staging/code-server-4.100.3-linux-amd64";
    fs::remove_all(staging.parent_path());
    fs::create_directories(staging / "bin");
    std::ofstream(staging / "bin/code-server") << kFakeProgram;
    std::ofstream(staging / "README.md") << "fake\n";
    const fs::path artifact = fs::path(server_->root()) / "addons/code-server/code-server.tar.gz";
    fs::create_directories(artifact.parent_path());
    ASSERT_TRUE(sh("tar -czf " + artifact.string() + " -C " + staging.parent_path().string() +
                   " code-server-4.100.3-linux-amd64"));
  }

  state::Config config() const {
    state::Config c;
    c.vmid = 7002;
    c.container_type = "dev";
    c.enable_code_server = true;
    return c;
  }

  // Runs `fn` with the scripts' output kept out of the test log.
  template <typename Fn>
  auto quietly(Fn fn) {
    testing::LogCapture log;
    ::testing::internal::CaptureStdout();
    // The result is kept until the capture has ended, so the caller's assertion runs, and prints,
    // with standard output back in place.
    auto result = fn();
    ::testing::internal::GetCapturedStdout();
    return result;
  }

  static testing::ArtifactServer* server_;
};

testing::ArtifactServer* CodeServerAddonTest::server_ = nullptr;

// Returns 0 for an absent or unparsable file. No process a test could start has that pid, so
// callers check for a value above 0.
int64_t recordedPid() {
  auto text = ReadFile(std::string(kPidFile));
  if (!text) return 0;
  auto pid = ParseInt(Trim(*text));
  return pid ? *pid : 0;
}

// One long sequence on purpose: install, start, start again, restart, reinstall and stop each
// depend on the state the step before left behind.
TEST_F(CodeServerAddonTest, InstallStartRestartAndStopTheRealScripts) {
  EXPECT_EQ(errorText(Start(config())), "code-server addon not installed");
  EXPECT_EQ(errorText(Verify()), "code-server addon marker missing");

  // Something dev could plant at a fixed name in /tmp is never written through.
  fs::create_symlink("/opt/kvr/planted", "/tmp/code-server.tar.gz");
  ASSERT_EQ(errorText(quietly([&] { return Install(config()); })), "");
  // The link pointed at a name that did not exist, so a write through it would have created this
  // file.
  EXPECT_FALSE(fs::exists("/opt/kvr/planted"));
  fs::remove("/tmp/code-server.tar.gz");
  EXPECT_TRUE(Installed());
  EXPECT_EQ(errorText(Verify()), "");
  EXPECT_EQ(fs::read_symlink("/usr/local/bin/code-server"), kProgram);
  EXPECT_TRUE(fs::exists("/opt/kvr/services/code-server/README.md"));
  EXPECT_TRUE(sh("! ls -d /tmp/kvr-code-server.* /tmp/tmp.* 2>/dev/null")) << "the download and extraction are removed";
  const std::string config_file = "/home/dev/.config/code-server/config.yaml";
  EXPECT_EQ(*ReadFile(config_file), "bind-addr: 0.0.0.0:6000\nauth: password\ndisable-telemetry: true\n");
  const uid_t dev = LookupUser("dev")->uid;
  EXPECT_EQ(ownerOf(config_file), dev);
  auto password = ReadFile(std::string(kPasswordFile));
  ASSERT_TRUE(password);
  EXPECT_GE(password->size(), 16u);
  EXPECT_EQ(fs::status(std::string(kPasswordFile)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_EQ(errorText(quietly([&] { return Start(config()); })), "");
  ASSERT_TRUE(Running());
  const int64_t first = recordedPid();
  ASSERT_GT(first, 0);
  // The owner of a /proc/<pid> directory is the user the process runs as.
  EXPECT_EQ(ownerOf("/proc/" + std::to_string(first)), dev) << "runs as dev";
  EXPECT_EQ(*ReadFile("/tmp/fake-code-server.args"),
            "--bind-addr\n0.0.0.0:6000\n--auth\npassword\n--disable-telemetry\n/home/dev/workspace\n");
  EXPECT_EQ(*ReadFile("/tmp/fake-code-server.password"), *password) << "the password arrives in the environment";
  EXPECT_EQ(ReadFile(config_file)->find(*password), std::string::npos);

  ASSERT_EQ(errorText(quietly([&] { return Start(config()); })), "");
  EXPECT_EQ(recordedPid(), first) << "already running: nothing launched";

  ASSERT_EQ(errorText(quietly([&] { return Restart(config()); })), "");
  ASSERT_TRUE(Running());
  const int64_t second = recordedPid();
  EXPECT_NE(second, first);
  // Asks about the old process itself, since a new number in the pid file would not show that the
  // old one has ended.
  EXPECT_FALSE(pidMatchesCodeServer(first));

  // A reinstall stops the running editor, skips the download (the program is
  // there), and rewrites the configuration and the marker; the password stays.
  fs::remove(fs::path(server_->root()) / "addons/code-server/code-server.tar.gz");
  // The configuration is spoiled, and the marker removed next, so the checks after Install pass
  // only if it wrote both again. With the archive gone from the server, a download would fail.
  ASSERT_TRUE(sh("echo 'auth: none' > " + config_file));
  fs::remove(std::string(kInstallMarker));
  ASSERT_EQ(errorText(quietly([&] { return Install(config()); })), "");
  EXPECT_FALSE(Running()) << "not started again by Install";
  EXPECT_TRUE(Installed());
  EXPECT_EQ(*ReadFile(config_file), "bind-addr: 0.0.0.0:6000\nauth: password\ndisable-telemetry: true\n");
  EXPECT_EQ(*ReadFile(std::string(kPasswordFile)), *password);

  ASSERT_EQ(errorText(quietly([&] { return Start(config()); })), "");
  ASSERT_EQ(errorText(Stop()), "");
  EXPECT_FALSE(Running());
  EXPECT_FALSE(fs::exists(std::string(kPidFile)));
}

TEST_F(CodeServerAddonTest, StopKillsAnEditorThatIgnoresTerm) {
  ASSERT_TRUE(quietly([&] { return Install(config()); }));
  // The flag must exist before Start, because the fake program looks for it once, at launch.
  ASSERT_TRUE(sh("touch /tmp/fake-code-server.ignore-term"));
  ASSERT_EQ(errorText(quietly([&] { return Start(config()); })), "");
  const int64_t pid = recordedPid();
  ASSERT_TRUE(pidMatchesCodeServer(pid));
  auto child = ReadFile("/tmp/fake-code-server.child");
  ASSERT_TRUE(child);
  const std::string child_cmdline = "/proc/" + std::string(Trim(*child)) + "/cmdline";
  ASSERT_FALSE(ReadFile(child_cmdline).value_or("").empty());
  ASSERT_EQ(errorText(Stop()), "");
  EXPECT_FALSE(pidMatchesCodeServer(pid));
  // An ended process that nobody has reaped yet still has a cmdline file, but an empty one; a
  // reaped one has none. value_or("") treats both as ended.
  EXPECT_TRUE(ReadFile(child_cmdline).value_or("").empty()) << "its child went with it";
  EXPECT_FALSE(Running());
  EXPECT_FALSE(fs::exists(std::string(kPidFile)));
}

TEST_F(CodeServerAddonTest, StartReportsAnEditorThatExitsRightAfterLaunch) {
  ASSERT_TRUE(quietly([&] { return Install(config()); }));
  ASSERT_TRUE(sh("touch /tmp/fake-code-server.exit-at-once"));
  // Captures by hand instead of through quietly(), because the messages are examined after Start
  // returns.
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  auto started = Start(config());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(errorText(started), "exit status 1");
  EXPECT_TRUE(fs::exists("/tmp/fake-code-server.args")) << "it was launched";
  EXPECT_FALSE(Running());
  EXPECT_FALSE(fs::exists(std::string(kPidFile)));
  // The log says why: the script's verdict and the editor's own last words.
  const auto messages = log.messages();
  for (const std::string want : {"[code-server][ERROR] process exited after launch",
                                 "error: EADDRINUSE: address already in use 0.0.0.0:6000"}) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), "[provision] path=addons/codeserver/start.sh output=" + want),
              messages.end())
        << want;
  }
}

TEST_F(CodeServerAddonTest, StopReadsThePidFileWarily) {
  EXPECT_EQ(errorText(Stop()), "") << "no pid file: nothing to stop";

  WritePidFile("abc");
  EXPECT_EQ(errorText(Stop()), "invalid code-server pid");
  EXPECT_FALSE(fs::exists(std::string(kPidFile)));

  // A pid that belongs to another program is never signalled.
  WritePidFile(std::to_string(::getpid()));
  // The pid is the test's own, so a Stop that signalled whatever the file names would hit this
  // very process.
  EXPECT_EQ(errorText(Stop()), "");
  EXPECT_FALSE(fs::exists(std::string(kPidFile)));
}

TEST(CodeServerPiecesTest, LaunchEnvAndProcessDone) {
  state::Config config;
  EXPECT_EQ(launchEnv(config),
            (std::vector<std::string>{"CODE_SERVER_PORT=6000", "CODE_SERVER_WORKSPACE=/home/dev/workspace"}));
  config.vmid = 42;
  // The default config adds no VMID entry; once vmid is set, it comes last in the list.
  EXPECT_EQ(launchEnv(config).back(), "VMID=42");

  EXPECT_TRUE(errorsIsProcessDone(Error("os: process already finished")));
  // The match looks through the wrapping text and ignores case.
  EXPECT_TRUE(errorsIsProcessDone(Wrap("stop", Error("Process Already Finished"))));
  EXPECT_FALSE(errorsIsProcessDone(Error("operation not permitted")));
}

TEST(AddonsTest, InstallsEachListedEntryAndRefusesOthers) {
  int installs = 0;
  // The hook is a global and this lambda holds a reference to a local counter, so it has to be
  // replaced before the test ends.
  addons::codeserver_install = [&](const state::Config&) -> Result<void> {
    ++installs;
    return {};
  };
  state::Config config;
  config.addons = {"codeserver", "codeserver"};
  EXPECT_TRUE(addons::Provision(config));
  EXPECT_EQ(installs, 2);

  // The first entry installs and brings the count from 2 to 3. "CodeServer" differs in case and is
  // refused, so the third entry is not reached.
  config.addons = {"codeserver", "CodeServer", "codeserver"};
  EXPECT_EQ(errorText(addons::Provision(config)), "unsupported addon: CodeServer");
  EXPECT_EQ(installs, 3) << "stops at the first refusal";

  addons::codeserver_install = [](const state::Config&) -> Result<void> { return Fail("codeserver install failed: x"); };
  config.addons = {"codeserver"};
  EXPECT_EQ(errorText(addons::Provision(config)), "codeserver install failed: x");
  // Puts the real function back for whatever runs later in this process.
  addons::codeserver_install = Install;
}

}  // namespace
}  // namespace kvr::codeserver
