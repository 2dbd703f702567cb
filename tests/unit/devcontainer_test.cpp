// Runs inside the sandbox: it adds the user dev and writes /home/dev and /opt.
#include <filesystem>
#include <fstream>

#include <pwd.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace kvr::devcontainer
