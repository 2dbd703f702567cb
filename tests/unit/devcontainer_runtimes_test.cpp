// Runs inside the sandbox: it writes /opt/kvr.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "devcontainer/devcontainer.h"

namespace kvr::devcontainer {
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

void WriteScript(const fs::path& path, std::string_view body) {
  WriteText(path, "#!/bin/sh\n" + std::string(body));
  fs::permissions(path, fs::perms::owner_all);
}

class RuntimesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all("/opt/kvr"); }
};

TEST_F(RuntimesTest, InstallDirAndInstalled) {
  EXPECT_EQ(RuntimeInstallDir(" Node ", " 20.11.1 "), "/opt/kvr/runtimes/node/20.11.1");
  EXPECT_FALSE(RuntimeInstalled("node", "20.11.1"));
  WriteText("/opt/kvr/runtimes/node/20.11.1", "a file, not a directory");
  EXPECT_FALSE(RuntimeInstalled("node", "20.11.1"));
  fs::remove("/opt/kvr/runtimes/node/20.11.1");
  fs::create_directories("/opt/kvr/runtimes/node/20.11.1");
  EXPECT_TRUE(RuntimeInstalled("NODE", "20.11.1 "));
}

TEST_F(RuntimesTest, ReadyMarker) {
  EXPECT_FALSE(IsProvisioned());
  auto missing = ReadReadyMarker();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open /opt/kvr/.kvr/devcontainer_ready.json: no such file or directory");

  WriteText(kReadyMarkerPath, "{\n  \"ready_at\": \"2026-04-18T21:18:26Z\",\n  \"runtime\": \"node\"\n}");
  EXPECT_TRUE(IsProvisioned());
  auto info = ReadReadyMarker();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->ready_at, "2026-04-18T21:18:26Z");
  EXPECT_EQ(info->runtime, "node");

  WriteText(kReadyMarkerPath, "{\"ready_at\": 5}");
  EXPECT_TRUE(IsProvisioned()) << "exists, even unreadable";
  EXPECT_FALSE(ReadReadyMarker());
}

TEST_F(RuntimesTest, VerifyChecksProgramRunAndPackageManager) {
  struct Case {
    const char* name;
    std::function<Result<void>()> verify;
    std::function<void()> arrange;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"go missing", go::Verify, [] {}, "go binary missing at /opt/kvr/runtimes/go/bin/go"},
      {"go runs", go::Verify, [] { WriteScript("/opt/kvr/runtimes/go/bin/go", "[ \"$1\" = version ]\n"); }, ""},
      {"java fails", java::Verify, [] { WriteScript("/opt/kvr/runtimes/java/bin/java", "exit 3\n"); },
       "java runtime not executable: exit status 3"},
      {"java not executable", java::Verify, [] { WriteText("/opt/kvr/runtimes/java/bin/java", "x"); },
       "java runtime not executable: fork/exec /opt/kvr/runtimes/java/bin/java: permission denied"},
      {"dotnet through current", dotnet::Verify,
       [] { WriteScript("/opt/kvr/runtimes/dotnet/current/dotnet", "[ \"$1\" = --info ]\n"); }, ""},
      {"node without npm", node::Verify, [] { WriteScript("/opt/kvr/runtimes/node/bin/node", "[ \"$1\" = -v ]\n"); },
       "npm missing at /opt/kvr/runtimes/node/bin/npm"},
      {"node with npm", node::Verify, [] {
         WriteScript("/opt/kvr/runtimes/node/bin/node", "exit 0\n");
         WriteText("/opt/kvr/runtimes/node/bin/npm", "");
       }, ""},
      {"python missing", python::Verify, [] {}, "python3 binary missing at /opt/kvr/runtimes/python/bin/python3"},
      {"python without pip3", python::Verify,
       [] { WriteScript("/opt/kvr/runtimes/python/bin/python3", "[ \"$1\" = --version ]\n"); },
       "pip3 missing at /opt/kvr/runtimes/python/bin/pip3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/opt/kvr");
    c.arrange();
    auto verified = c.verify();
    EXPECT_EQ(verified ? std::string{} : verified.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace kvr::devcontainer
