// The embedded script set and its runner. Runs in the sandbox: the runtime
// installer writes /opt/kvr/runtimes and /etc/profile.d.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/spawn.h"
#include "executil/executil.h"
#include "executil/internal.h"
#include "scripts/scripts.h"
#include "support/artifact_server.h"
#include "support/log_capture.h"

namespace kvr::executil {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string without an error of its own, so the
// trouble shows up in the caller's comparison. Binary mode keeps the bytes as they are on disk.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(EmbeddedSetTest, HoldsEverySourceFileByteForByte) {
  const fs::path root = fs::path(KVR_SOURCE_DIR) / "src/scripts";
  std::vector<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().extension() == ".sh") {
      on_disk.push_back(fs::relative(entry.path(), root).string());
    }
  }
  // Directory iteration has no fixed order, so the disk list is sorted. The embedded list is
  // compared as it comes, which means Files() has to hand out its entries in this same byte order.
  std::sort(on_disk.begin(), on_disk.end());
  std::vector<std::string> embedded;
  for (const auto& file : scripts::Files()) {
    embedded.emplace_back(file.path);
    SCOPED_TRACE(file.path);
    EXPECT_EQ(file.contents, slurp(root / file.path));
  }
  EXPECT_EQ(embedded, on_disk);
  // The two lists could agree and both be short, for example after scripts were deleted from the
  // tree. The fixed count catches that, and it has to change whenever a script is added or
  // removed.
  EXPECT_EQ(embedded.size(), 12u);
}

TEST(EmbeddedPathTest, Normalises) {
  struct Case {
    std::string in, want;
  };
  // One leading slash or one leading "scripts/" is dropped, and dot segments are resolved. The
  // prefix goes only once: "scripts/scripts/x.sh" becomes "scripts/x.sh", not "x.sh".
  const Case cases[] = {
      {"scripts/devcontainer/go/install.sh", "devcontainer/go/install.sh"},
      {"/devcontainer/go/install.sh", "devcontainer/go/install.sh"},
      {"devcontainer//go/./install.sh", "devcontainer/go/install.sh"},
      {"devcontainer/lib/../go/install.sh", "devcontainer/go/install.sh"},
      {"scripts/scripts/x.sh", "scripts/x.sh"},
      {"install-agent.sh", "install-agent.sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeEmbeddedPath(c.in), c.want);
  }
}

TEST(EmbeddedPayloadTest, RuntimeScriptsGetTheLibraryInFront) {
  const auto library = scripts::Find("devcontainer/lib/common.sh");
  const auto go = scripts::Find("devcontainer/go/install.sh");
  ASSERT_TRUE(library && go);
  for (const char* path : {"scripts/devcontainer/go/install.sh", "/devcontainer/go/install.sh"}) {
    auto payload = loadEmbeddedPayload(normalizeEmbeddedPath(path));
    ASSERT_TRUE(payload) << payload.error().Text();
    // The payload is the shared library, one newline, then the script. The functions must be
    // defined before the script's first line uses them, and the newline keeps the two texts from
    // joining on one line.
    EXPECT_EQ(*payload, std::string(*library) + "\n" + std::string(*go));
  }
  auto alone = loadEmbeddedPayload("addons/codeserver/start.sh");
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, *scripts::Find("addons/codeserver/start.sh"));

  auto missing = loadEmbeddedPayload("devcontainer/rust/install.sh");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "embedded script missing: devcontainer/rust/install.sh: open devcontainer/rust/install.sh: file does not exist");
  // The kind has to survive the added prefix, so callers can test for a missing script without
  // parsing the text.
  EXPECT_TRUE(Is(missing.error(), ErrorKind::NotExist));
}

TEST(TailLogLinesTest, KeepsTheLastNonEmptyLines) {
  struct Case {
    std::string name, text;
    size_t max;
    std::vector<std::string> want;
  };
  // Each line is trimmed first and dropped if nothing remains; only then does the maximum count,
  // from the end. So "1\n2\n3\n4\n" with a maximum of 2 gives "3" and "4".
  const Case cases[] = {
      {"crlf and blanks", "a\r\n\r\n  b  \n\n\tc\r\n", 10, {"a", "b", "c"}},
      {"last of many", "1\n2\n3\n4\n", 2, {"3", "4"}},
      {"no final newline", "x\ny", 5, {"x", "y"}},
      {"empty", "", 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tailLogLines(c.text, c.max), c.want);
  }
}

class RunnerTest : public ::testing::Test {
 protected:
  // find_embedded is shared by the whole process, and the replacement captures this fixture.
  // Without the reset, a later test would call a lambda whose fixture is gone.
  void TearDown() override { find_embedded = scripts::Find; }

  // Serves `files` in place of the embedded set.
  void useScripts(std::map<std::string, std::string> files) {
    fake_ = std::move(files);
    find_embedded = [this](std::string_view path) -> std::optional<std::string_view> {
      auto it = fake_.find(std::string(path));
      if (it == fake_.end()) return std::nullopt;
      // The view points into fake_, so the map must stay unchanged while a script is being looked
      // up and run.
      return it->second;
    };
  }

  std::map<std::string, std::string> fake_;
};

TEST_F(RunnerTest, FailureLogsTheLastTenNonEmptyLines) {
  std::string script;
  for (int i = 1; i <= 30; ++i) {
    // Odd numbers print a plain line, even ones a line ending in CRLF plus an empty line. The
    // script thus emits 45 lines, of which 30 have text, and the expected tail is line21 to
    // line30.
    script += i % 2 ? fmt::format("echo line{}\n", i) : fmt::format("printf 'line{}\\r\\n\\n'\n", i);
  }
  script += "exit 2\n";
  useScripts({{"fail.sh", script}});
  testing::LogCapture log;
  auto result = RunEmbeddedScript("scripts/fail.sh");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "exit status 2");
  // The path is logged in its normalised form, without the "scripts/" it was called with, and the
  // output lines follow the failed status.
  std::vector<std::string> want = {
      "[provision] action=run_embedded_script path=fail.sh",
      "[provision] action=run_embedded_script status=failed path=fail.sh err=exit status 2",
  };
  for (int i = 21; i <= 30; ++i) want.push_back(fmt::format("[provision] path=fail.sh output=line{}", i));
  EXPECT_EQ(log.messages(), want);
}

TEST_F(RunnerTest, StandardErrorIsCapturedToo) {
  // The two streams are read apart, so only one of them is used per script.
  useScripts({{"err.sh", "echo 'no such runtime' >&2\nexit 1\n"}});
  testing::LogCapture log;
  ASSERT_FALSE(RunEmbeddedScript("err.sh"));
  EXPECT_EQ(log.messages().back(), "[provision] path=err.sh output=no such runtime");
}

TEST_F(RunnerTest, ExtraEntriesReplaceInheritedOnesAndSuccessIsLogged) {
  ::setenv("RUNTIME", "python", 1);
  // The exit codes tell the two checks apart: 3 means the inherited RUNTIME=python won over the
  // extra entry, 1 means KEPT did not reach the script.
  useScripts({{"env.sh", "set -eu\n[ \"$RUNTIME\" = go ] || exit 3\n[ \"$KEPT\" = yes ]\n"}});
  ::setenv("KEPT", "yes", 1);
  testing::LogCapture log;
  auto result = RunEmbeddedScript("env.sh", {"RUNTIME=go"});
  ::unsetenv("RUNTIME");
  ::unsetenv("KEPT");
  // The variables are removed before this assertion, since a fatal failure would leave the test
  // and carry them into later ones.
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(log.messages().back(), "[provision] action=run_embedded_script status=ok path=env.sh");
}

TEST_F(RunnerTest, LargeScriptsAndOutputsDoNotStall) {
  // More than a pipe holds in both directions at once.
  std::string script = "cat >/dev/null <<'PAD'\n" + std::string(200 * 1024, 'x') + "\nPAD\n";
  // The 100,000 bytes exceed the 64 KiB a Linux pipe holds by default, so a runner that waited for
  // the exit before reading would leave the script blocked on its output.
  script += "head -c 100000 /dev/zero | tr '\\0' 'y'; echo; echo done >&2\n";
  useScripts({{"big.sh", script}});
  testing::LogCapture log;
  auto result = RunEmbeddedScript("big.sh");
  ASSERT_TRUE(result) << result.error().Text();
}

TEST_F(RunnerTest, MissingScriptFailsBeforeAnythingRuns) {
  useScripts({});
  testing::LogCapture log;
  auto result = RunEmbeddedScript("nope.sh");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "embedded script missing: nope.sh: open nope.sh: file does not exist");
  // Not even the opening action line is logged, so the lookup comes before it.
  EXPECT_TRUE(log.messages().empty());
}

// The real installer library, against a real artifact server.
TEST(RuntimeInstallerTest, MissingArchiveExtAbortsBeforeDownloading) {
  testing::LogCapture log;
  auto result = RunEmbeddedScript("devcontainer/go/install.sh",
                                  {"RUNTIME=go", "RUNTIME_VERSION=1.22.1", "ARCHIVE_EXT=",
                                   "KVR_ARTIFACT_BASE_URL=http://127.0.0.1:1"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "exit status 1");
  const auto messages = log.messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_NE(messages.back().find("ARCHIVE_EXT required"), std::string::npos) << messages.back();
  // A download attempt would leave an artifact_fetch line in the log. Its absence shows that the
  // check on ARCHIVE_EXT stops the script earlier.
  for (const auto& line : messages) EXPECT_EQ(line.find("artifact_fetch"), std::string::npos) << line;
}

TEST(RuntimeInstallerTest, InstallsLinksAndProfileThenSkipsTheDownload) {
  auto server = testing::ArtifactServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  // go-1.22.1.tar.gz with one top folder, as the upstream archives are.
  const fs::path staging = fs::path((*server)->root()) / "staging";
  fs::create_directories(staging / "go/bin");
  { std::ofstream(staging / "go/bin/go") << "#!/bin/sh\necho go version go1.22.1\n"; }
  // The path is built from the same runtime, version and extension that the environment below
  // passes, so these have to change together.
  const fs::path artifact = fs::path((*server)->root()) / "devcontainer/go/1.22.1/go-1.22.1.tar.gz";
  fs::create_directories(artifact.parent_path());
  // With -C, the archive holds "go/..." rather than the staging path. The installer has to strip
  // that top folder, as the binary is expected at 1.22.1/bin/go.
  auto tar = kvr::Run({.argv = {"tar", "-czf", artifact.string(), "-C", staging.string(), "go"}});
  ASSERT_TRUE(tar && tar->status.Success());

  const std::vector<std::string> env = {"RUNTIME=go", "RUNTIME_VERSION=1.22.1", "ARCHIVE_EXT=tar.gz",
                                        "KVR_ARTIFACT_BASE_URL=" + (*server)->HttpURL("/") };
  {
    testing::LogCapture log;
    auto result = RunEmbeddedScript("devcontainer/go/install.sh", env);
    ASSERT_TRUE(result) << result.error().Text();
  }
  const fs::path root = "/opt/kvr/runtimes/go";
  EXPECT_EQ(fs::read_symlink(root / "current"), root / "1.22.1");
  // The bin link goes through "current" instead of naming the version, so moving the one link
  // "current" is enough to switch versions.
  EXPECT_EQ(fs::read_symlink(root / "bin"), root / "current/bin");
  EXPECT_EQ(slurp(root / "bin/go"), "#!/bin/sh\necho go version go1.22.1\n");
  struct stat st {};
  ASSERT_EQ(::stat((root / "1.22.1/bin/go").c_str(), &st), 0);
  // The stream above creates its file without execute bits, so 0755 cannot come from the archive;
  // the installer has to set it.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(slurp("/etc/profile.d/kvr-go.sh"), "export PATH=\"/opt/kvr/runtimes/go/bin:$PATH\"\n");
  ASSERT_EQ(::stat("/etc/profile.d/kvr-go.sh", &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  // A second run finds the version folder: no download, links kept.
  fs::remove(artifact);
  // The archive is gone from the server, so a run that still tried to fetch it would fail here.
  auto again = RunEmbeddedScript("devcontainer/go/install.sh", env);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(fs::read_symlink(root / "current"), root / "1.22.1");
}

}  // namespace
}  // namespace kvr::executil
