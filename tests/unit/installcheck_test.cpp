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
// The path InstallArtifact is expected to look up for kArtifact: the pack root /opt/kvr/kpacks
// followed by the relative name. The two constants and the folder made in writePack have to change
// together, because error texts are compared with kSource.
const std::string kSource = "/opt/kvr/kpacks/minecraft/paper/1.20.1/server.jar";

class InstallCheckTest : public ::testing::Test {
 protected:
  // The tests work on fixed paths, so what one leaves behind would be met by the next. remove_all
  // treats a path that does not exist as success, so the first run needs no special case.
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

  // The old jar is made longer than the new one: 100 bytes against 3. A copy that wrote over it
  // without truncating would leave 97 stale bytes and fail the comparison below.
  ASSERT_TRUE(WriteFileAtomic("/tmp/server-test/server.jar", std::string(100, 'x'), 0644));
  writePack("new");
  ASSERT_TRUE(InstallArtifact(kArtifact, "/tmp/server-test"));
  EXPECT_EQ(*ReadFile("/tmp/server-test/server.jar"), "new");
}

TEST_F(InstallCheckTest, AReplacedJarKeepsItsModeAndOwner) {
  writePack("new");
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  // Neither mode is 0644, the mode of the pack file, so a mode taken from the source would show.
  // The second case has different uid and gid, which would expose swapped arguments. Giving a file
  // to uid 1000 needs root.
  for (const Case c : {Case{0600, 0, 0}, Case{0750, 1000, 1001}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(MkdirAll("/tmp/server-test", 0755));
    ASSERT_TRUE(WriteFileAtomic("/tmp/server-test/server.jar", "old", c.mode));
    ASSERT_EQ(::chown("/tmp/server-test/server.jar", c.uid, c.gid), 0);
    ASSERT_TRUE(InstallArtifact(kArtifact, "/tmp/server-test"));
    EXPECT_EQ(*ReadFile("/tmp/server-test/server.jar"), "new");
    struct stat st{};
    ASSERT_EQ(::stat("/tmp/server-test/server.jar", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
  }
}

// /tmp/server-test can be made by any local user before the tool runs.
TEST_F(InstallCheckTest, RefusesADestinationAnotherUserControls) {
  writePack("jar");
  const std::string canary = "/etc/kvr-canary";
  ASSERT_TRUE(WriteFileAtomic(canary, "root's own file", 0600));
  ASSERT_TRUE(MkdirAll("/tmp/elsewhere", 0755));
  // A write that followed the folder link and then this one would land in the canary, which is why
  // its content is compared after both refusals.
  fs::create_symlink(canary, "/tmp/elsewhere/server.jar");

  fs::create_directory_symlink("/tmp/elsewhere", "/tmp/server-test");
  auto linked = InstallArtifact(kArtifact, "/tmp/server-test");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(), "mkdir: unsafe destination /tmp/server-test: a symbolic link");

  // Removing the symbolic link leaves /tmp/elsewhere in place. A real folder now takes its name,
  // and it changes owner after the link inside has been made.
  fs::remove("/tmp/server-test");
  ASSERT_TRUE(MkdirAll("/tmp/server-test", 0777));
  fs::create_symlink(canary, "/tmp/server-test/server.jar");
  ASSERT_EQ(::chown("/tmp/server-test", 1000, 1000), 0);
  auto foreign = InstallArtifact(kArtifact, "/tmp/server-test");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), "mkdir: unsafe destination /tmp/server-test: owned by uid 1000");
  EXPECT_EQ(*ReadFile(canary), "root's own file");

  // Root's own folder: a link at server.jar is replaced, not written through.
  ASSERT_EQ(::chown("/tmp/server-test", 0, 0), 0);
  ASSERT_TRUE(InstallArtifact(kArtifact, "/tmp/server-test"));
  EXPECT_EQ(*ReadFile(canary), "root's own file");
  EXPECT_FALSE(fs::is_symlink("/tmp/server-test/server.jar"));
  EXPECT_EQ(*ReadFile("/tmp/server-test/server.jar"), "jar");
  fs::remove_all("/tmp/elsewhere");
  fs::remove(canary);
}

TEST_F(InstallCheckTest, AFailedCopyLeavesTheOldJar) {
  writePack("new jar");
  ASSERT_TRUE(MkdirAll("/tmp/server-test", 0755));
  ASSERT_TRUE(WriteFileAtomic("/tmp/server-test/server.jar", "old jar", 0644));
  // The source cannot be read: a folder where the jar should be.
  fs::remove_all("/opt/kvr/kpacks");
  // The test runs as root, whom permission bits would not keep from reading, so a folder at the
  // source path is used to make the read itself fail.
  ASSERT_TRUE(MkdirAll(kSource, 0755));
  ASSERT_FALSE(InstallArtifact(kArtifact, "/tmp/server-test"));
  EXPECT_EQ(*ReadFile("/tmp/server-test/server.jar"), "old jar");
  // Exactly one entry may remain, the old server.jar. A partly written copy left beside it would
  // raise the count to 2.
  EXPECT_EQ(std::distance(fs::directory_iterator("/tmp/server-test"), fs::directory_iterator()), 1)
      << "no temporary file";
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

  // The destination is cleared as well, so that the source is now the one thing wrong and the
  // error has to come from the read step.
  fs::remove_all("/opt/kvr/kpacks");
  ASSERT_TRUE(MkdirAll(kSource, 0755));
  fs::remove_all("/tmp/server-test");
  auto src_dir = InstallArtifact(kArtifact, "/tmp/server-test");
  ASSERT_FALSE(src_dir);
  EXPECT_EQ(src_dir.error().Text(), "copy artifact: copy: read " + kSource + ": is a directory");
}

}  // namespace
}  // namespace kvr::provision
