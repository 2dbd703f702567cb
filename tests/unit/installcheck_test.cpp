// Runs inside the sandbox: the tool's paths are fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "artifacts.h"
#include "core/fs.h"

namespace kvr::provision {
namespace {

namespace fs = std::filesystem;

const std::string kArtifact = "minecraft/paper/1.20.1/server.jar";
const std::string kSource = "/opt/kvr/kpacks/minecraft/paper/1.20.1/server.jar";

class InstallCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all("/opt/kvr/kpacks");
    fs::remove_all("/tmp/server-test");
  }
  void writePack(std::string_view content) {
    ASSERT_TRUE(MkdirAll("/opt/kvr/kpacks/minecraft/paper/1.20.1", 0755));
    ASSERT_TRUE(WriteFileAtomic(kSource, content, 0644));
  }
};

TEST_F(InstallCheckTest, MissingPackFileCreatesNothing) {
  auto installed = InstallArtifact(kArtifact, "/tmp/server-test");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Text(), "artifact not found: " + kSource);
  EXPECT_FALSE(fs::exists("/tmp/server-test"));
}

TEST_F(InstallCheckTest, CopiesIntoNewOrExistingDirectoryReplacingTheJar) {
  writePack("jar bytes");
  ASSERT_TRUE(InstallArtifact(kArtifact, "/tmp/server-test"));
  EXPECT_EQ(*ReadFile("/tmp/server-test/server.jar"), "jar bytes");

  ASSERT_TRUE(WriteFileAtomic("/tmp/server-test/server.jar", std::string(100, 'x'), 0644));
  writePack("new");
  ASSERT_TRUE(InstallArtifact(kArtifact, "/tmp/server-test"));
  EXPECT_EQ(*ReadFile("/tmp/server-test/server.jar"), "new") << "truncated before the copy";
}

TEST_F(InstallCheckTest, FailuresNameTheirStep) {
  writePack("jar");
  ASSERT_TRUE(WriteFileAtomic("/tmp/server-test", "a file in the way", 0644));
  auto blocked = InstallArtifact(kArtifact, "/tmp/server-test");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Text(), "mkdir: mkdir /tmp/server-test: not a directory");

  fs::remove("/tmp/server-test");
  ASSERT_TRUE(MkdirAll("/tmp/server-test/server.jar", 0755));
  auto dst_dir = InstallArtifact(kArtifact, "/tmp/server-test");
  ASSERT_FALSE(dst_dir);
  EXPECT_EQ(dst_dir.error().Text(),
            "copy artifact: create dst: open /tmp/server-test/server.jar: is a directory");

  fs::remove_all("/opt/kvr/kpacks");
  ASSERT_TRUE(MkdirAll(kSource, 0755));
  fs::remove_all("/tmp/server-test");
  auto src_dir = InstallArtifact(kArtifact, "/tmp/server-test");
  ASSERT_FALSE(src_dir);
  EXPECT_EQ(src_dir.error().Text(), "copy artifact: copy: read " + kSource + ": is a directory");
}

}  // namespace
}  // namespace kvr::provision
