// Runs inside the sandbox: it writes /opt/kvr.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/spawn.h"
#include "devcontainer/devcontainer.h"
#include "markers/markers.h"
#include "support/artifact_server.h"
#include "support/log_capture.h"

namespace kvr::devcontainer {
namespace {

namespace fs = std::filesystem;

// The temporary stream is flushed and closed when its statement ends, so the file is complete
// before a caller runs or reads it. Truncating replaces the text of an existing file but keeps its
// permission bits.
void WriteText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

// Only the body is passed in; the interpreter line is prepended here. The mode becomes 0700,
// because a file from WriteText alone has no execute bit and could not be started.
void WriteScript(const fs::path& path, std::string_view body) {
  WriteText(path, "#!/bin/sh\n" + std::string(body));
  fs::permissions(path, fs::perms::owner_all);
}

class RuntimesTest : public ::testing::Test {
 protected:
  // Every test begins with no runtimes and no markers. An absent tree is not an error for
  // remove_all.
  void SetUp() override { fs::remove_all("/opt/kvr"); }
};

TEST_F(RuntimesTest, InstallDirAndInstalled) {
  // The id is trimmed and lower-cased, the version trimmed, before they become path parts.
  EXPECT_EQ(RuntimeInstallDir(" Node ", " 20.11.1 "), "/opt/kvr/runtimes/node/20.11.1");
  EXPECT_FALSE(RuntimeInstalled("node", "20.11.1"));
  // Something existing at the path is not enough, it has to be a directory. The file is removed
  // again below because create_directories cannot make a folder where a plain file stands.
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

  // Same layout that Provision writes: two-space indent and no final newline.
  WriteText(kReadyMarkerPath, "{\n  \"ready_at\": \"2026-04-18T21:18:26Z\",\n  \"runtime\": \"node\"\n}");
  EXPECT_TRUE(IsProvisioned());
  auto info = ReadReadyMarker();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->ready_at, "2026-04-18T21:18:26Z");
  EXPECT_EQ(info->runtime, "node");

  // A number where a string is expected makes the read fail, while IsProvisioned, which goes by
  // existence, still answers true.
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
  // A script exits with the status of its last command, so a body such as [ "$1" = version ]
  // succeeds only if Verify passes exactly that argument. With another argument it exits 1 and the
  // expected "" would not match.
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
         // Written as an empty file without an execute bit: npm only has to be present, it is not
         // run.
         WriteText("/opt/kvr/runtimes/node/bin/npm", "");
       }, ""},
      {"python missing", python::Verify, [] {}, "python3 binary missing at /opt/kvr/runtimes/python/bin/python3"},
      {"python without pip3", python::Verify,
       [] { WriteScript("/opt/kvr/runtimes/python/bin/python3", "[ \"$1\" = --version ]\n"); },
       "pip3 missing at /opt/kvr/runtimes/python/bin/pip3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases reuse paths, so leftovers would change results. The script from "java fails" has mode
    // 0700, and overwriting it with WriteText would keep that mode, so "java not executable" would
    // no longer get permission denied.
    fs::remove_all("/opt/kvr");
    c.arrange();
    auto verified = c.verify();
    EXPECT_EQ(verified ? std::string{} : verified.error().Text(), c.want);
  }
}

// A file that cannot be opened gives "", the same as an empty one.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string errorText(const Result<void>& result) { return result ? std::string{} : result.error().Text(); }

// Runtime and version go in untouched, so tests can pass odd case and spaces. The vmid 7001 and
// type dev reappear in the log lines that the provisioning test expects.
state::Config devConfig(std::string runtime, std::string version) {
  state::Config config;
  config.vmid = 7001;
  config.container_type = "dev";
  config.runtime = std::move(runtime);
  config.version = std::move(version);
  return config;
}

// The catalog, the installers and the whole provisioning against a real
// artifact server.
class DevProvisionTest : public ::testing::Test {
 protected:
  // One server serves the whole suite. A failed ASSERT only leaves this function, so server_ stays
  // null and SetUp then fails each test. release() hands ownership to the raw pointer, which
  // TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    auto started = testing::ArtifactServer::Start();
    ASSERT_TRUE(started) << started.error().Text();
    server_ = started->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Restores the install tree, the base URL and the catalog, and may be called again within a
  // test. Archives put under the server root by earlier tests stay there.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    fs::remove_all("/opt/kvr");
    ::setenv("KVR_ARTIFACT_BASE_URL", server_->HttpURL("/").c_str(), 1);
    // Holds the id node twice, in different case and with different versions, plus fields the
    // loader does not need. The selection and loading tests depend on these details.
    putCatalog(R"({"runtimes": [
      {"id": "NODE", "versions": ["20.11.1", "lts/iron"]},
      {"id": "go", "versions": ["1.22.1"], "extra": true},
      {"id": "node", "versions": ["v20.11.1"]}
    ], "generated": "today"})");
  }
  void TearDown() override { ::unsetenv("KVR_ARTIFACT_BASE_URL"); }

  // A failed ASSERT returns from this helper only; the calling test carries on, marked as failed.
  void putCatalog(std::string_view text) { ASSERT_TRUE(server_->Put("devcontainer/_catalog.json", text)); }

  // go-<version>.tar.gz with one top folder and a bin/go that prints its version.
  void putGoArchive(const std::string& version) {
    // Cleared first so that files from an earlier version cannot end up in the archive.
    const fs::path staging = fs::path(server_->root()) / "staging";
    fs::remove_all(staging);
    WriteScript(staging / "go/bin/go", "echo go version go" + version + "\n");
    const fs::path artifact = fs::path(server_->root()) / "devcontainer/go" / version / ("go-" + version + ".tar.gz");
    fs::create_directories(artifact.parent_path());
    // With -C the entries start at go/ instead of carrying the staging path.
    auto tar = kvr::Run({.argv = {"tar", "-czf", artifact.string(), "-C", staging.string(), "go"}});
    ASSERT_TRUE(tar && tar->status.Success());
  }

  static testing::ArtifactServer* server_;
};

testing::ArtifactServer* DevProvisionTest::server_ = nullptr;

TEST_F(DevProvisionTest, ValidatesTheSelectionAgainstTheCatalog) {
  struct Case {
    const char* name;
    state::Config config;
    std::string want;
  };
  // "Node" matches the first entry, "NODE", and the search stops there, so v20.11.1, listed only
  // in the third entry, is refused. A version of " " trims to empty and counts as missing.
  const Case cases[] = {
      {"id in any case", devConfig("Node", "20.11.1"), ""},
      {"version trimmed", devConfig(" node ", "20.11.1 "), ""},
      {"a slash in the version", devConfig("node", "lts/iron"), ""},
      {"exact versions only; a later entry of the id is not consulted", devConfig("node", "v20.11.1"),
       "unsupported node version: v20.11.1"},
      {"unknown runtime", devConfig("Rust", "1.0"), "unsupported dev runtime: rust"},
      {"no runtime", devConfig("", "1.0"), "dev runtime missing"},
      {"no version", devConfig("go", " "), "dev runtime version missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    EXPECT_EQ(errorText(ValidateRuntimeSelection(c.config)), c.want);
  }

  testing::LogCapture log;
  auto catalog = LoadCatalog();
  ASSERT_TRUE(catalog) << catalog.error().Text();
  // Both node entries are kept; loading does not merge duplicates, and the unknown fields do not
  // make it fail.
  ASSERT_EQ(catalog->runtimes.size(), 3u);
  EXPECT_EQ(catalog->runtimes[1].id, "go");
  EXPECT_EQ(catalog->runtimes[1].versions, std::vector<std::string>{"1.22.1"});
  const std::string url = server_->HttpURL("/devcontainer/_catalog.json");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"[provision] action=load_catalog url=" + url,
                                                      "[provision] action=load_catalog status=ok runtimes=3"}));
}

TEST_F(DevProvisionTest, CatalogFailuresComeBeforeTheSelectionCheck) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  // The parse cases give only the start of the message, since the parser's own detail follows the
  // colon. The oversized body is 1048576 + 1 spaces, which is not valid JSON either, so its
  // message shows that the size is checked before parsing.
  const Case cases[] = {
      {"unreachable", [] { ::setenv("KVR_ARTIFACT_BASE_URL", "http://127.0.0.1:1", 1); },
       R"(fetch dev runtime catalog: Get "http://127.0.0.1:1/devcontainer/_catalog.json": connection refused)"},
      {"missing", [] { fs::remove(fs::path(server_->root()) / "devcontainer/_catalog.json"); },
       "fetch dev runtime catalog: status 404"},
      {"not JSON", [this] { putCatalog("{\"runtimes\": ["); }, "parse dev runtime catalog: "},
      {"wrong type", [this] { putCatalog(R"({"runtimes": [{"id": 5}]})"); }, "parse dev runtime catalog: "},
      {"too big", [this] { putCatalog(std::string((1 << 20) + 1, ' ')); },
       "read dev runtime catalog: catalog exceeds 1 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case, which may have changed the base URL, deleted the catalog or
    // replaced it.
    SetUp();
    c.arrange();
    testing::LogCapture log;
    // An empty runtime still reports the catalog's failure.
    const std::string got = errorText(ValidateRuntimeSelection(devConfig("", "")));
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
}

TEST_F(DevProvisionTest, InstallRunsTheInstallerOnceAndTrustsItsMarker) {
  putGoArchive("1.22.1");
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  auto installed = go::Install(devConfig("go", " 1.22.1 "));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_TRUE(markers::IsPresent("devcontainer-go-1.22.1"));
  EXPECT_EQ(ReadText("/opt/kvr/.kvr/devcontainer-go-1.22.1"), "ok");
  EXPECT_TRUE(RuntimeInstalled("go", "1.22.1")) << "the trimmed version names the folder";
  // Verify looks in /opt/kvr/runtimes/go/bin/go, a path without the version, so the install has to
  // make the program reachable there as well as create the 1.22.1 folder.
  EXPECT_TRUE(go::Verify());

  // The marker alone counts, even with the runtime gone.
  fs::remove_all("/opt/kvr/runtimes");
  // With the archive gone too, a second installer run could not succeed, so success here comes
  // from the marker.
  fs::remove_all(fs::path(server_->root()) / "devcontainer/go");
  EXPECT_TRUE(go::Install(devConfig("go", "1.22.1")));
  EXPECT_FALSE(fs::exists("/opt/kvr/runtimes/go"));

  // An install folder without its marker gets the marker, no installer run.
  fs::create_directories("/opt/kvr/runtimes/node/lts/iron");
  // The version's slash makes nested folders, lts then iron, but becomes an underscore in the
  // marker name, since markers::Write refuses a name that contains a slash.
  EXPECT_TRUE(node::Install(devConfig("node", "lts/iron")));
  EXPECT_TRUE(markers::IsPresent("devcontainer-node-lts_iron"));
  for (const char* name : {"a/b", "..", ""}) EXPECT_FALSE(markers::Write(name)) << "not one file name: " << name;

  // A failing installer leaves no marker.
  ::testing::internal::CaptureStderr();
  // No test puts a python archive on the server, so the installer fails and its exit status ends
  // up in the error.
  auto failed = python::Install(devConfig("python", "3.12.2"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errorText(failed), "python devcontainer install failed: exit status 22");
  EXPECT_FALSE(markers::IsPresent("devcontainer-python-3.12.2"));
}

TEST_F(DevProvisionTest, ProvisionEndsWithTheReadyMarker) {
  putGoArchive("1.22.1");
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  // The log lines keep "Go" as given, while the ready marker stores the lower-cased "go".
  auto provisioned = Provision(devConfig("Go", "1.22.1"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(provisioned) << provisioned.error().Text();
  EXPECT_TRUE(fs::is_directory("/home/dev/workspace"));
  EXPECT_TRUE(IsProvisioned());
  EXPECT_EQ(ReadyMarkerPath(), "/opt/kvr/.kvr/devcontainer_ready.json");
  const std::string marker = ReadText(ReadyMarkerPath());
  auto info = ReadReadyMarker();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->runtime, "go");
  // Compares the exact bytes. The time comes from the parsed marker because it differs on each
  // run.
  EXPECT_EQ(marker, "{\n  \"ready_at\": \"" + info->ready_at + "\",\n  \"runtime\": \"go\"\n}");
  // A UTC time such as 2026-04-18T21:18:26Z has 10 + 1 + 8 + 1 = 20 characters, so fractions of a
  // second or a numeric offset would fail.
  EXPECT_EQ(info->ready_at.size(), 20u) << info->ready_at;
  struct stat st {};
  ASSERT_EQ(::stat(ReadyMarkerPath().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits, so the mode must
  // be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const auto lines = log.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[provision] vmid=7001 type=dev runtime=Go version=1.22.1 action=dev_provision status=begin");
  EXPECT_EQ(lines.back(), "[provision] vmid=7001 type=dev runtime=Go version=1.22.1 action=dev_provision status=ok");

  // Each failing step is logged and returned; no marker is written.
  fs::remove(ReadyMarkerPath());
  {
    testing::LogCapture failing;
    // 9.9 is not in the catalog, so this stops at the selection check.
    EXPECT_EQ(errorText(Provision(devConfig("go", "9.9"))), "unsupported go version: 9.9");
    EXPECT_EQ(failing.messages().back(),
              "[provision] vmid=7001 type=dev runtime=go version=9.9 action=dev_provision status=failed "
              "err=unsupported go version: 9.9");
  }
  // Listing rust lets it pass the selection check, so the failure comes from the later choice of
  // an installer, with a different message from the one for an id missing from the catalog.
  putCatalog(R"({"runtimes": [{"id": "rust", "versions": ["1"]}]})");
  EXPECT_EQ(errorText(Provision(devConfig("rust", "1"))), "unsupported dev container runtime: rust");
  // Covers both failures above, as the marker of the successful run was removed before them.
  EXPECT_FALSE(IsProvisioned());
}

}  // namespace
}  // namespace kvr::devcontainer
