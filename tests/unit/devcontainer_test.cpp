// Runs inside the sandbox: it adds the user dev and writes /home/dev and /opt.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devcontainer/devcontainer.h"

namespace kvr::devcontainer {
namespace {

namespace fs = std::filesystem;

uid_t OwnerOf(const std::string& path, bool follow) {
  struct stat st{};
  EXPECT_EQ(follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

TEST(DevUserEnvironment, CreatesTheUserAndHandsItsHomeBack) {
  auto first = EnsureDevUserEnvironment();
  ASSERT_TRUE(first) << first.error().Text();
  passwd* dev = ::getpwnam("dev");
  ASSERT_NE(dev, nullptr);
  EXPECT_STREQ(dev->pw_dir, "/home/dev");
  EXPECT_STREQ(dev->pw_shell, "/bin/bash");
  EXPECT_NE(dev->pw_uid, 0U);
  EXPECT_TRUE(fs::exists("/home/dev/.profile"));  // the skeleton came along
  EXPECT_TRUE(fs::is_directory("/home/dev/workspace"));
  EXPECT_EQ(OwnerOf("/home/dev/workspace", false), dev->pw_uid);

  // Root leaves files in the home; links point out of it.
  fs::create_directories("/home/dev/workspace/build");
  std::ofstream("/home/dev/workspace/build/out.o") << "x";
  fs::create_directories("/opt/outside/dir");
  std::ofstream("/opt/outside/file") << "x";
  std::ofstream("/opt/outside/dir/inner") << "x";
  fs::create_symlink("/opt/outside/file", "/home/dev/link-to-file");
  fs::create_symlink("/opt/outside/dir", "/home/dev/workspace/link-to-dir");

  auto second = EnsureDevUserEnvironment();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(OwnerOf("/home/dev", false), dev->pw_uid);
  EXPECT_EQ(OwnerOf("/home/dev/workspace/build", false), dev->pw_uid);
  EXPECT_EQ(OwnerOf("/home/dev/workspace/build/out.o", false), dev->pw_uid);
  EXPECT_EQ(OwnerOf("/home/dev/link-to-file", false), dev->pw_uid);
  EXPECT_EQ(OwnerOf("/home/dev/workspace/link-to-dir", false), dev->pw_uid);
  EXPECT_EQ(OwnerOf("/opt/outside/file", true), 0U);
  EXPECT_EQ(OwnerOf("/opt/outside/dir", true), 0U);
  EXPECT_EQ(OwnerOf("/opt/outside/dir/inner", true), 0U);
}

// A second name of root's file, made in the home, stays root's: the walk
// must not hand over the file the link shares.
TEST(DevUserEnvironment, LeavesAHardLinkToAnotherOwnersFileAlone) {
  ASSERT_TRUE(EnsureDevUserEnvironment());
  fs::create_directories("/home/rootonly");
  std::ofstream("/home/rootonly/secret") << "x";
  ASSERT_EQ(::link("/home/rootonly/secret", "/home/dev/workspace/secret"), 0);
  std::ofstream("/home/dev/workspace/plain") << "x";

  auto walked = EnsureDevUserEnvironment();
  ASSERT_TRUE(walked) << walked.error().Text();
  EXPECT_EQ(OwnerOf("/home/rootonly/secret", false), 0U);
  EXPECT_NE(OwnerOf("/home/dev/workspace/plain", false), 0U);
}

// The user swaps a directory of the home for a link to a root-owned folder,
// over and over, while the walk runs: whatever the walk listed, nothing
// outside the home may change owner.
TEST(DevUserEnvironment, ASwapToALinkDuringTheWalkNeverReachesRootsFiles) {
  ASSERT_TRUE(EnsureDevUserEnvironment());
  constexpr int kFiles = 64;
  const std::string race = "/home/dev/workspace/race";
  const std::string canary = "/etc/kvr-canary";
  fs::create_directories(race + "/d");
  fs::create_directories(canary);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "/f" + std::to_string(i);
    std::ofstream(race + "/d" + name) << "x";
    std::ofstream(canary + name) << "x";
  }
  fs::create_symlink(canary, race + "/l");

  // "d" and "l" trade places atomically: each name is by turns the real
  // directory and the link.
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread racer([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, (race + "/d").c_str(), AT_FDCWD, (race + "/l").c_str(), RENAME_EXCHANGE) == 0) {
        swaps.fetch_add(1);
      }
    }
  });

  auto canaryChanged = [&] {
    if (OwnerOf(canary, false) != 0) return true;
    for (int i = 0; i < kFiles; ++i) {
      if (OwnerOf(canary + "/f" + std::to_string(i), false) != 0) return true;
    }
    return false;
  };
  int round = 0;
  bool changed = false;
  for (; round < 300 && !changed; ++round) {
    auto walked = EnsureDevUserEnvironment();
    ASSERT_TRUE(walked) << "round " << round << ": " << walked.error().Text();
    changed = canaryChanged();
  }
  stop.store(true);
  racer.join();
  EXPECT_FALSE(changed) << "a file of root's was handed to dev in round " << round;
  EXPECT_GT(swaps.load(), 0);
}

}  // namespace
}  // namespace kvr::devcontainer
