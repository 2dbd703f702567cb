// Runs inside the sandbox: it writes /opt/kvr and sees only the sandbox's
// processes in /proc.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "codeserver/codeserver.h"
#include "core/fs.h"
#include "core/spawn.h"

namespace kvr::codeserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void WritePidFile(std::string_view text) {
  fs::create_directories(fs::path(kPidFile).parent_path());
  std::ofstream(std::string(kPidFile), std::ios::trunc) << text;
}

std::string PidFile() {
  auto text = ReadFile(std::string(kPidFile));
  return text ? *text : "<none>";
}

// A process whose command line looks like the addon's.
class FakeCodeServer {
 public:
  FakeCodeServer() {
    ProcessSpec spec;
    spec.argv = {"/bin/bash", "-c", "sleep 60; :", "code-server", "--bind-addr", "0.0.0.0:6000"};
    auto started = Start(spec);
    EXPECT_TRUE(started);
    child_.emplace(std::move(*started));
  }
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
  void SetUp() override { fs::remove_all("/opt/kvr"); }
};

TEST_F(CodeServerTest, InstalledIsTheMarker) {
  EXPECT_FALSE(Installed());
  fs::create_directories(fs::path(kInstallMarker).parent_path());
  std::ofstream(std::string(kInstallMarker));
  EXPECT_TRUE(Installed());
}

TEST_F(CodeServerTest, RunningTrustsOnlyAMatchingLivePid) {
  EXPECT_FALSE(Running());
  WritePidFile("abc");
  EXPECT_FALSE(Running());
  EXPECT_EQ(PidFile(), "<none>") << "an invalid pid file is deleted";
  WritePidFile(std::to_string(::getpid()));
  EXPECT_FALSE(Running()) << "a live process that is not code-server";
  EXPECT_EQ(PidFile(), "<none>");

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

}  // namespace
}  // namespace kvr::codeserver
