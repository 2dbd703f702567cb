// The backup module against real tools: archives are listed and extracted by
// GNU tar and bsdtar, GNU tar's archives are restored, hostile archives are
// refused, a full tmpfs fails the create, and a create killed with SIGKILL
// never leaves a listed backup that does not restore. Runs in the sandbox
// (the module's folders are fixed paths under /opt).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <iostream>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agenthttp/agenthttp.h"
#include "backup/backup.h"
#include "backup/internal.h"
#include "backup/tar_format.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "handlers/handlers.h"
#include "httpd/httpd.h"
#include "state/config.h"
#include "state/state.h"
#include "support/log_capture.h"

namespace kvr::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The last element is the server folder itself, so the world's files lie one level deeper, under
// kServerRoot + "/world". Paths inside an archive are relative to this folder, which is why they
// start with "world/" or name a file such as "ops.json".
const std::string kServerRoot = "/opt/kvr/minecraft/paper/world";

// The expected sidecar text and the log prefix in the create test spell these values out again, so
// a change here has to be made there too. Tests that need another configuration alter the returned
// copy.
state::Config minecraftConfig() {
  state::Config c;
  c.vmid = 5001;
  c.container_type = "game";
  c.game = "minecraft";
  c.variant = "paper";
  c.version = "1.21.1";
  c.world = "world";
  return c;
}

// Standard error is merged into the result, so comparing with "" checks that the tool neither
// printed nor complained. The redirection binds to the last command of an && chain. `status`, when
// given, receives the raw wait status from pclose, not a plain exit code.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  // The failure comes back as text, so the caller's comparison fails and shows it.
  if (p == nullptr) return "popen failed";
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

// Makes the parent folders first, so `path` needs a slash: without one, rfind gives npos and the
// whole path would be made as a folder. A failed ASSERT returns from this helper and marks the
// test failed, but the calling test goes on.
void writeFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  ASSERT_TRUE(MkdirAll(path.substr(0, path.rfind('/')), 0755));
  ASSERT_TRUE(RewriteFile(path, data, mode));
  // A mode passed when a file is created is narrowed by the umask, and snapshot() compares exact
  // mode bits, so they are set once more here.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The same seed gives the same bytes on each run. Random bytes hardly compress, so the archive
// stays about as large as the input; the full-disk test and the tests that look at single gzip
// members depend on that.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// name -> "mode size content-hash" of every file and folder below `root`
// (links left out), to compare trees.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  // A missing root gives an empty map, so a tree that was not restored shows up as mismatches
  // rather than as an exception from the iterator.
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    // lstat describes the link itself, and the iterator does not descend into linked folders by
    // default, so nothing outside `root` gets into the map.
    if (S_ISLNK(st.st_mode)) continue;
    // Folders are recorded by mode alone, which is how the 0700 of empty-dir is compared.
    // Modification times are not part of the value.
    std::string value = FormatOctal(st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) value += " " + std::to_string(st.st_size) + " " + *ReadFile(it->path());
    // The whole content is stored after the size, not a digest of it, so equal values mean equal
    // bytes.
    out[rel] = value;
  }
  return out;
}

// The test world: a world folder with a region file (2 MiB of random bytes,
// so several compressed members), odd modes, a shadow folder and a link that
// must stay out, plus two of the candidate files.
void makeWorld() {
  // This clears the server tree but not the backups, which lie under /opt/kvr-agent. Tests that
  // want an empty backup folder as well remove kRootDir themselves. The symlink call further down
  // would also fail if the old link were still there.
  fs::remove_all("/opt/kvr");
  // The shift binds before the or: 2 << 20 is 2097152, and with 123 that makes 2097275 bytes. It
  // is more than one 1 MiB member holds, and not a multiple of the tar block size, so padding is
  // exercised too.
  writeFile(kServerRoot + "/world/region/r.0.0.mca", randomBytes(2 << 20 | 123, 1));
  // A mode other than the default 0644, so a restore that ignored the stored mode would be
  // noticed.
  writeFile(kServerRoot + "/world/level.dat", "level", 0600);
  writeFile(kServerRoot + "/world/playerdata/a.dat", std::string(70000, 'a'));
  writeFile(kServerRoot + "/world/empty.txt", "");
  ASSERT_TRUE(MkdirAll(kServerRoot + "/world/empty-dir", 0700));
  ::chmod((kServerRoot + "/world/empty-dir").c_str(), 0700);
  // This folder lies beside the world folder, not in it, so the default paths do not reach it. The
  // test that names it as the world does.
  writeFile(kServerRoot + "/.kvr-shadow/old/level.dat", "shadow");
  // The link points at a file that exists, so code that followed it would have something to read
  // and would put it in the archive.
  ASSERT_EQ(::symlink("/etc/passwd", (kServerRoot + "/world/passwd-link").c_str()), 0);
  writeFile(kServerRoot + "/server.properties", "server-port=25565\n");
  writeFile(kServerRoot + "/ops.json", "[]\n");
  // Exists in the server folder but is not one of the candidate files. Restore tests check that it
  // is still there afterwards.
  writeFile(kServerRoot + "/not-backed-up.txt", "x");
}

// Records the order of hook calls. In the server tests the hooks run on the server's threads while
// the test thread reads, hence the lock, and get() returns a copy. Tests that clear `calls`
// directly do so between operations.
struct HookLog {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Replaces the module's process hooks with fakes driven by `running` and `save_off_error`, and
// records the calls in `hooks`. The hooks are globals that capture this fixture, so SetUp assigns
// each of them again for every test; a test may override one after that.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::ResetForTest();
    // Both the backups and the log are removed, because tests count list entries and log lines and
    // would otherwise see those of an earlier test.
    fs::remove_all(std::string(kRootDir));
    fs::remove(std::string(kBackupLogPath));
    makeWorld();
    // The module learns from this hook whether a server runs. The number 4242 only stands for
    // "some process"; the other hooks are faked as well, so no real process is involved.
    getServerPID = [this]() -> std::optional<pid_t> {
      if (running) return 4242;
      return std::nullopt;
    };
    runSaveOff = [this]() -> Result<void> {
      // Logged before the error is looked at, so a failed save-off still appears in the list.
      // SaveOffFailureStopsBeforeTheArchive relies on that.
      hooks.add("save-off");
      if (!save_off_error.empty()) return Fail(save_off_error);
      return {};
    };
    runSaveOn = [this]() -> Result<void> {
      hooks.add("save-on");
      return {};
    };
    stopServerAndWait = [this](Duration timeout) -> Result<void> {
      hooks.add("stop " + FormatDuration(timeout));
      // After the stop, getServerPID reports no server, as it would after a real one; the start
      // hook below turns it back.
      running = false;
      return {};
    };
    startServerReady = [this](const state::Config&) -> Result<void> {
      hooks.add("start");
      running = true;
      return {};
    };
  }
  // Takes away the small tmpfs that the full-disk test mounts. Where nothing is mounted the call
  // fails and its result is ignored. MNT_DETACH lets the unmount succeed even if something still
  // holds the folder open.
  void TearDown() override {
    ::umount2(std::string(kRootDir).c_str(), MNT_DETACH);
  }

  // Returns the log lines that contain the text, in the order written and without their time
  // stamp. A missing log gives an empty list, so callers can assert that nothing was logged. The
  // log is not cleared within a test, so counts include earlier operations.
  std::vector<std::string> logLines(std::string_view containing) {
    std::vector<std::string> out;
    auto text = ReadFile(std::string(kBackupLogPath));
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (line.find(containing) != std::string_view::npos) {
        // Without the "[time] " stamp.
        out.emplace_back(line.substr(line.find("] ") + 2));
      }
      // Ends the loop when the last line has no newline; with one, the rest becomes empty and the
      // loop condition ends it.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return out;
  }

  // Atomic because in the server tests the hooks read and set it on the server's threads while the
  // test sets it on its own.
  std::atomic<bool> running{false};
  // Empty means that the save-off hook succeeds; any other text becomes its error.
  std::string save_off_error;
  HookLog hooks;
};

// ---- ids and path rules ----

TEST(BackupRules, SafeIDAndSafeRel) {
  // `id` is what safeID must say and `rel` what safeRel must say. An id takes capitals, digits,
  // "_" and "-", so "abc" fails as an id but passes as a path. A path may hold spaces or a "."
  // step, but "a/.." is refused even though it would stay inside.
  struct Case {
    std::string_view text;
    bool id;
    bool rel;
  } cases[] = {
      {"20250131T235959Z", true, true}, {"20250131T235959Z_001", true, true}, {"A-B_9", true, true},
      {"", false, false},               {"abc", false, true},                  {"A/B", false, true},
      {"..", false, false},             {".", false, false},                    {"/etc", false, false},
      {"../x", false, false},           {"a/../../x", false, false},            {" world ", false, true},
      {"a/..", false, false},           {"x/./y", false, true},                 {"A B", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(safeID(c.text), c.id);
    EXPECT_EQ(safeRel(c.text), c.rel);
  }
}

TEST(BackupRules, SelectedPath) {
  // A root matches itself and whatever follows it after a slash. A shared beginning is not enough:
  // "world2/x" starts with "world" and "server.properties.bak" with "server.properties", and both
  // are outside.
  const std::vector<std::string> roots = {"world", "server.properties"};
  EXPECT_TRUE(selectedPath("world", roots));
  EXPECT_TRUE(selectedPath("world/region/r.0.0.mca", roots));
  EXPECT_TRUE(selectedPath("world/", roots));
  EXPECT_FALSE(selectedPath("world2/x", roots));
  EXPECT_FALSE(selectedPath("server.properties.bak", roots));
  EXPECT_FALSE(selectedPath("other", roots));
}

TEST_F(BackupTest, DefaultPathsKeepCandidateOrderAndSkipWhatIsMissingOrUnsafe) {
  auto config = minecraftConfig();
  // The world comes first and then the candidate files in their fixed order. The shadow folder and
  // not-backed-up.txt exist here too and are not chosen.
  EXPECT_EQ(defaultPaths(config, kServerRoot), (std::vector<std::string>{"world", "server.properties", "ops.json"}));
  config.world = "  ";
  EXPECT_EQ(defaultPaths(config, kServerRoot).front(), "world") << "a blank world is \"world\"";
  // Each of these names an existing folder, so they are dropped because of their form and not
  // because something is missing. The other candidates are still returned.
  for (const char* world : {"..", "/opt/kvr", "../world", "."}) {
    config.world = world;
    EXPECT_EQ(defaultPaths(config, kServerRoot), (std::vector<std::string>{"server.properties", "ops.json"})) << world;
  }
  // No "nether" folder exists, so it is skipped without an error, while the new config folder
  // takes its place after ops.json.
  config.world = "nether";
  writeFile(kServerRoot + "/config/paper.yml", "x");
  EXPECT_EQ(defaultPaths(config, kServerRoot), (std::vector<std::string>{"server.properties", "ops.json", "config"}));
  EXPECT_TRUE(defaultPaths(config, "/opt/nothing-here").empty());
}

TEST_F(BackupTest, NextBackupIDCountsUpAndRunsOut) {
  ASSERT_TRUE(MkdirAll(std::string(kRootDir), 0755));
  // A fixed moment built from the calendar date: 2025-01-31 at 23:59:59 UTC, which must give the
  // id 20250131T235959Z.
  const SystemTime now = std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + 23h + 59min + 59s;
  EXPECT_EQ(nextBackupID(now).value(), "20250131T235959Z");
  writeFile(std::string(kRootDir) + "/20250131T235959Z.tar.gz", "partial archive, no sidecar");
  EXPECT_EQ(nextBackupID(now).value(), "20250131T235959Z_001") << "an archive alone takes the id";
  // Takes the suffixes _001 to _999 with sidecars alone. Together with the bare id, held by the
  // archive above, that makes 1000 used names for this second, and the next request must fail
  // instead of reusing one.
  for (int i = 1; i < 1000; ++i) writeFile(fmt::format("{}/20250131T235959Z_{:03d}.json", kRootDir, i), "{}");
  auto id = nextBackupID(now);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "unable to allocate backup id");
}

// ---- create ----

TEST_F(BackupTest, CreateWritesAnArchiveThatGnuTarAndBsdtarReadAlike) {
  // With a server running, create has to switch saving off before it reads the world and on again
  // afterwards.
  running = true;
  auto made = Create(minecraftConfig());
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(hooks.get(), (std::vector<std::string>{"save-off", "save-on"}));
  EXPECT_EQ(made->type, "manual");
  EXPECT_EQ(made->reason, "");
  EXPECT_EQ(made->archive, made->id + ".tar.gz");
  EXPECT_EQ(made->paths, (std::vector<std::string>{"world", "server.properties", "ops.json"}));
  // The region file, level.dat, a.dat, empty.txt, server.properties and ops.json. Folders and the
  // manifest entry do not count.
  EXPECT_EQ(made->file_count, 6);
  // 2097275 + 5 + 70000 + 0 + 18 + 3 = 2167301, the content bytes of the six files without tar
  // headers or padding.
  EXPECT_EQ(made->total_bytes, (2 << 20 | 123) + 5 + 70000 + 0 + 18 + 3);

  const std::string archive = std::string(kRootDir) + "/" + made->archive;
  // Names in walk order, a folder before its contents, no link, no shadow,
  // the manifest last; the same from both readers.
  const std::string want =
      "world\nworld/empty-dir\nworld/empty.txt\nworld/level.dat\nworld/playerdata\nworld/playerdata/a.dat\n"
      "world/region\nworld/region/r.0.0.mca\nserver.properties\nops.json\nbackup_manifest.json\n";
  EXPECT_EQ(run("tar -tzf " + archive), want);
  EXPECT_EQ(run("bsdtar -tf " + archive), want);
  // pigz -t checks the compressed stream and its checksums and prints nothing when they are right,
  // so this covers the gzip layer apart from the tar layer.
  EXPECT_EQ(run("pigz -t " + archive), "");
  for (const char* tool : {"tar -xzf", "bsdtar -xf"}) {
    SCOPED_TRACE(tool);
    // Each tool starts from an empty folder; otherwise files left by the first could hide what the
    // second failed to write.
    fs::remove_all("/tmp/extract");
    fs::create_directories("/tmp/extract");
    EXPECT_EQ(run(fmt::format("cd /tmp/extract && {} {}", tool, archive)), "");
    auto got = snapshot("/tmp/extract");
    auto source = snapshot(kServerRoot);
    for (const auto& path : made->paths) {
      for (const auto& [name, value] : source) {
        // The added slash keeps a name that merely begins with a selected path from counting as
        // part of it.
        if (name == path || name.starts_with(path + "/")) {
          if (name.find(".kvr-shadow") != std::string::npos) continue;
          // The lookup inserts an empty string for a name that was not extracted, so a missing
          // file is reported here like a wrong one.
          EXPECT_EQ(got[name], value) << name;
        }
      }
    }
    EXPECT_EQ(got.count("world/passwd-link"), 0u);
    EXPECT_EQ(got.count("world/.kvr-shadow"), 0u);
    auto manifest = ReadFile("/tmp/extract/backup_manifest.json");
    ASSERT_TRUE(manifest);
    // The copy inside the archive must equal the sidecar byte for byte, counts included.
    EXPECT_EQ(*manifest, *ReadFile(std::string(kRootDir) + "/" + made->id + ".json"));
    // A snapshot value begins with the mode in octal, so its first four characters are the
    // permissions.
    EXPECT_EQ(got["backup_manifest.json"].substr(0, 4), "0644");
  }

  // The sidecar: indented, keys in order, newline at the end.
  auto sidecar = ReadFile(std::string(kRootDir) + "/" + made->id + ".json");
  ASSERT_TRUE(sidecar);
  // In the format string doubled braces stand for single ones; {0} is the id, used twice, {1} the
  // creation time and {2} the byte total. No "reason" key appears, since the reason of a manual
  // backup is empty.
  EXPECT_EQ(*sidecar, fmt::format(R"({{
  "id": "{0}",
  "created_at_utc": "{1}",
  "type": "manual",
  "container_type": "game",
  "game": "minecraft",
  "variant": "paper",
  "version": "1.21.1",
  "vmid": 5001,
  "archive": "{0}.tar.gz",
  "paths": [
    "world",
    "server.properties",
    "ops.json"
  ],
  "file_count": 6,
  "total_bytes": {2}
}}
)",
                                  made->id, made->created_at_utc, made->total_bytes));

  const std::string prefix = "vmid=5001 type=game game=minecraft variant=paper version=1.21.1 ";
  auto create_lines = logLines("action=backup_create");
  ASSERT_FALSE(create_lines.empty());
  EXPECT_EQ(create_lines.front(), prefix + "action=backup_create status=begin requested_type=manual reason= prune=true");
  // The path list is logged with each name quoted and a space between them, without commas.
  // Comparing the whole vector also checks that the step is logged exactly once.
  EXPECT_EQ(logLines("step=metadata"),
            std::vector<std::string>{prefix + "action=backup_create step=metadata id=" + made->id + " archive=" +
                                     made->archive + " root=/opt/kvr-agent/backups server_root=" + kServerRoot +
                                     R"( paths=["world" "server.properties" "ops.json"])"});
  // Compared only up to "bytes=", so the rest of the line is left open. The archive's compressed
  // size is not pinned down by this test.
  EXPECT_TRUE(create_lines.back().starts_with(prefix + "action=backup_create status=complete id=" + made->id +
                                              " archive=" + made->archive + " paths=3 files=6 bytes="))
      << create_lines.back();

}

TEST_F(BackupTest, TheShadowFolderStaysOutEvenWhenNamedAsTheWorld) {
  auto config = minecraftConfig();
  config.world = ".kvr-shadow";
  // serverDir is a replaceable global. It is pointed at kServerRoot whatever the configuration's
  // world says, and put back directly after Create, before an assertion could leave the test with
  // it still changed.
  const auto real_server_dir = serverDir;
  serverDir = [](const state::Config&) { return kServerRoot; };
  auto made = Create(config);
  serverDir = real_server_dir;
  ASSERT_TRUE(made) << made.error().Text();
  // The shadow folder exists and its name is an acceptable path, so it stays in the manifest's
  // list. The archive writer is what leaves its contents out, as the listing below shows.
  EXPECT_EQ(made->paths, (std::vector<std::string>{".kvr-shadow", "server.properties", "ops.json"}));
  EXPECT_EQ(run("tar -tzf " + std::string(kRootDir) + "/" + made->archive),
            "server.properties\nops.json\nbackup_manifest.json\n");
  // One line is expected for each entry of the skipped tree: the folder, its "old" folder and the
  // file, parents first.
  const std::string skip = "action=archive_write step=skip_internal backup_id=" + made->id + " path=";
  const std::vector<std::string> skipped = {skip + ".kvr-shadow", skip + ".kvr-shadow/old",
                                            skip + ".kvr-shadow/old/level.dat"};
  EXPECT_EQ(logLines("step=skip_internal"), skipped);
}

TEST_F(BackupTest, EmptyServerRootArchivesOnlyTheManifest) {
  // The server folder is gone altogether. Create must treat that as nothing to back up and not as
  // an error.
  fs::remove_all("/opt/kvr");
  auto made = Create(minecraftConfig());
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(made->paths.empty());
  EXPECT_EQ(run("tar -tzf " + std::string(kRootDir) + "/" + made->archive), "backup_manifest.json\n");
  // An empty list is written as [] and not as null.
  EXPECT_NE(ReadFile(std::string(kRootDir) + "/" + made->id + ".json")->find("\"paths\": []"), std::string::npos);
  EXPECT_TRUE(hooks.get().empty()) << "no server, no save control";
  EXPECT_EQ(logLines("step=save_off").size(), 1u);
  EXPECT_NE(logLines("step=save_off")[0].find("status=skipped id=" + made->id + " reason=server_not_running"),
            std::string::npos);
}

TEST_F(BackupTest, ArchiveFailureStillTurnsSavesOnAndLeavesNoSidecar) {
  running = true;
  // A socket in the world cannot be archived: the archive step fails.
  const std::string sock = kServerRoot + "/world/zz.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto made = Create(minecraftConfig());
  ::close(fd);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "archive/tar: unsupported file type for world/zz.sock");
  // save-on must follow although the archive failed, or the server would go on without saving its
  // world.
  EXPECT_EQ(hooks.get(), (std::vector<std::string>{"save-off", "save-on"}));
  auto deferred = logLines("step=save_on");
  ASSERT_EQ(deferred.size(), 1u);
  // "deferred" marks the save-on that is run on the way out after a failure.
  EXPECT_NE(deferred[0].find("step=save_on status=deferred id="), std::string::npos);
  auto last = logLines("action=backup_create").back();
  EXPECT_NE(last.find("action=backup_create status=failed elapsed_ms="), std::string::npos) << last;
  EXPECT_NE(last.find(" err=archive/tar: unsupported file type for world/zz.sock"), std::string::npos) << last;
  EXPECT_TRUE(List()->empty());
}

TEST_F(BackupTest, SaveOffFailureStopsBeforeTheArchive) {
  running = true;
  save_off_error = "server console not available";
  auto made = Create(minecraftConfig());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "disable minecraft saves: server console not available");
  // No save-on here: saving was not switched off, so there is nothing to undo.
  EXPECT_EQ(hooks.get(), std::vector<std::string>{"save-off"});
  EXPECT_TRUE(logLines("step=archive_write").empty());
}

TEST_F(BackupTest, FullDiskFailsWithTheWriteErrorAndNoSidecar) {
  running = true;
  ASSERT_TRUE(MkdirAll(std::string(kRootDir), 0755));
  // The world holds over 2 MiB of random bytes, which compression cannot bring under 1 MiB, so the
  // archive write is bound to run out of room. Mounting needs root, and the folder has to exist
  // first as the mount point. TearDown unmounts it.
  ASSERT_EQ(::mount("kvr-full", std::string(kRootDir).c_str(), "tmpfs", 0, "size=1m"), 0) << ErrnoText(errno);
  auto made = Create(minecraftConfig());
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().Text().find("no space left on device"), std::string::npos) << made.error().Text();
  EXPECT_EQ(hooks.get(), (std::vector<std::string>{"save-off", "save-on"}));
  // Neither a sidecar nor the partial archive: the failed create gives the
  // room it took back.
  for (const auto& entry : fs::directory_iterator(std::string(kRootDir))) ADD_FAILURE() << "left " << entry.path();
  EXPECT_TRUE(List()->empty());
}

TEST_F(BackupTest, NonMinecraftConfigurationsAreRefused) {
  auto config = minecraftConfig();
  // Only the game is wrong here, which gives the game's message. Below, the container type is
  // wrong as well and its message wins, so the type is checked first.
  config.game = "valheim";
  EXPECT_EQ(Create(config).error().Text(), "backups are only implemented for minecraft");
  config.container_type = "dev";
  EXPECT_EQ(Create(config).error().Text(), "backups are only available for game containers");
  EXPECT_EQ(requireMinecraft(std::nullopt).error().Text(), "config required");
  config = minecraftConfig();
  // Both fields are compared without regard to case.
  config.container_type = "GAME";
  config.game = "Minecraft";
  EXPECT_TRUE(requireMinecraft(config));
}

TEST_F(BackupTest, ProgressCountsUpToTheTotal) {
  Manifest manifest;
  // The caller fills in the id and the paths; writeArchive adds the totals to the same object,
  // which is why total_bytes can be read from it afterwards.
  manifest.id = "P";
  manifest.paths = {"world"};
  ASSERT_TRUE(MkdirAll(std::string(kRootDir), 0755));
  std::vector<std::pair<int64_t, int64_t>> seen;
  ArchiveOptions options;
  options.workers = 2;
  // The vector has no lock of its own, so the test counts on the callback not running twice at
  // once, even with two compression workers.
  options.progress = [&](int64_t done, int64_t total) { seen.emplace_back(done, total); };
  ASSERT_TRUE(writeArchive(kServerRoot, "/opt/kvr-agent/backups/p.tar.gz", manifest, options));
  ASSERT_GE(seen.size(), 2u);
  // Equal neighbours are allowed, since a report may come without new bytes; going backwards is
  // not. The last report must have done equal to total.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first);
  EXPECT_EQ(seen.back(), std::make_pair(manifest.total_bytes, manifest.total_bytes));
}

// The default compression threads count the CPUs the agent may use, not the
// machine's.
TEST(BackupWorkers, HalfTheUsableCPUs) {
  ::unsetenv("KVR_BACKUP_WORKERS");
  // The present CPU set is kept so that it can be put back; the affinity applies to this thread
  // and to threads it starts later.
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  // Takes the first two CPUs out of the allowed set instead of CPUs 0 and 1, because a container
  // may not be allowed to use those, and setting a forbidden set fails.
  for (int cpu = 0, picked = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &two);
      ++picked;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  const int workers = CompressionWorkers();
  ::setenv("KVR_BACKUP_WORKERS", "7", 1);
  // The three results are gathered first and compared at the end, after the variable and the
  // affinity are put back, so a failed check cannot leave later tests pinned to two CPUs.
  const int set = CompressionWorkers();
  ::setenv("KVR_BACKUP_WORKERS", "0", 1);
  const int refused = CompressionWorkers();
  ::unsetenv("KVR_BACKUP_WORKERS");
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  // Two usable CPUs give 2 / 2 = 1 worker, however many the machine has.
  EXPECT_EQ(workers, 1);
  EXPECT_EQ(set, 7);
  // "0" is not a usable count, so the setting is ignored and the half of two CPUs applies again.
  EXPECT_EQ(refused, 1);
}

// ---- list, prune, delete ----

TEST_F(BackupTest, ListSkipsBadSidecarsAndSortsNewestFirst) {
  EXPECT_TRUE(List().value().empty()) << "no folder is an empty list";
  // The file name and the id inside are separate arguments, so that a sidecar can be written whose
  // two ids disagree. "paths" is null here and must be read as an empty list.
  auto sidecar = [](const std::string& file_id, const std::string& id, const std::string& created, const char* type) {
    writeFile(fmt::format("{}/{}.json", kRootDir, file_id),
              fmt::format(R"({{"id":"{}","created_at_utc":"{}","type":"{}","paths":null}})", id, created, type));
  };
  // Written in the order January, March, February, so a list in file creation order would fail.
  // January's blank type is checked at the end of the sorted list.
  sidecar("20250101T000000Z", "20250101T000000Z", "2025-01-01T00:00:00Z", "");
  sidecar("20250301T000000Z", "20250301T000000Z", "2025-03-01T00:00:00Z", "checkpoint");
  sidecar("20250201T000000Z", "20250201T000000Z", "2025-02-01T00:00:00Z", "manual");
  // The id inside differs from the file's name. List leaves it out without an error, while reading
  // it directly reports the mismatch.
  sidecar("20250401T000000Z", "OTHER", "2025-04-01T00:00:00Z", "manual");
  // Valid JSON, but lowercase letters are not allowed in an id. The two after it are text that
  // does not parse and a folder with a sidecar's name.
  writeFile(std::string(kRootDir) + "/lower.json", R"({"id":"lower"})");
  writeFile(std::string(kRootDir) + "/20250501T000000Z.json", "{not json");
  ASSERT_TRUE(MkdirAll(std::string(kRootDir) + "/20250601T000000Z.json", 0755));
  auto list = List();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& m : *list) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"20250301T000000Z", "20250201T000000Z", "20250101T000000Z"}));
  EXPECT_EQ(list->back().type, "manual") << "a blank type reads as manual";
  EXPECT_TRUE(list->back().paths.empty());
  EXPECT_EQ(readManifestSidecar("20250401T000000Z").error().Text(), "backup manifest id mismatch");
  EXPECT_EQ(readManifestSidecar("lower").error().Text(), "invalid backup id");
}

TEST_F(BackupTest, ManualBackupPrunesToTenCountingCheckpoints) {
  // Eleven backups one second apart, even ones manual and odd ones checkpoints. For i = 0 the id
  // is 20240100T000000Z, for i = 10 it is 20240101T000000Z, so ids sort like the times.
  for (int i = 0; i < 11; ++i) {
    const std::string id = fmt::format("2024010{}T00000{}Z", i / 10, i % 10);
    writeFile(fmt::format("{}/{}.json", kRootDir, id),
              fmt::format(R"({{"id":"{}","created_at_utc":"2024-01-01T00:00:{:02d}Z","type":"{}","archive":"{}.tar.gz"}})",
                          id, i, i % 2 ? "checkpoint" : "manual", id));
    writeFile(fmt::format("{}/{}.tar.gz", kRootDir, id), "old");
  }
  // Without a sidecar it is not a listed backup, so pruning neither counts nor removes it.
  writeFile(std::string(kRootDir) + "/ORPHAN.tar.gz", "no sidecar");
  auto made = Create(minecraftConfig());
  ASSERT_TRUE(made);
  auto list = List().value();
  // The new one makes twelve; the limit of ten removes i = 0, a manual one, and i = 1, a
  // checkpoint. Both kinds count toward this limit.
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front().id, made->id);
  EXPECT_EQ(list.back().created_at_utc, "2024-01-01T00:00:02Z") << "the two oldest went";
  EXPECT_FALSE(fs::exists(std::string(kRootDir) + "/20240100T000000Z.tar.gz"));
  EXPECT_FALSE(fs::exists(std::string(kRootDir) + "/20240100T000001Z.json"));
  EXPECT_TRUE(fs::exists(std::string(kRootDir) + "/ORPHAN.tar.gz"));
  // A checkpoint prunes only checkpoints: the four left and itself, to three.
  EXPECT_TRUE(createCheckpoint(minecraftConfig(), ""));
  list = List().value();
  // The ten hold checkpoints 3, 5, 7 and 9. The new one makes five, and keeping three removes 3
  // and 5: 10 + 1 - 2 = 9. The six manual backups are untouched.
  EXPECT_EQ(list.size(), 9u);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const Manifest& m) { return m.type == "checkpoint"; }), 3);
}

// Every restore takes a checkpoint; the checkpoints keep to the newest three,
// and a restore of an older one spares it.
TEST_F(BackupTest, RestoreCheckpointsKeepToTheNewestThree) {
  running = true;
  auto manual = Create(minecraftConfig());
  ASSERT_TRUE(manual);
  std::vector<std::string> checkpoints;
  for (int i = 0; i < 5; ++i) {
    // The same manual backup is restored each time; each round takes its own checkpoint first, and
    // the manual one must survive all five.
    auto restored = Restore(minecraftConfig(), manual->id);
    ASSERT_TRUE(restored) << restored.error().Text();
    checkpoints.push_back(restored->checkpoint.id);
  }
  auto ids = [] {
    std::vector<std::string> out;
    const auto list = List().value();
    for (const auto& m : list) out.push_back(m.id);
    return out;
  };
  // Of five checkpoints the first two are pruned. The manual backup is older than all of them and
  // stays, since this pruning looks at checkpoints only.
  EXPECT_EQ(ids(), (std::vector<std::string>{checkpoints[4], checkpoints[3], checkpoints[2], manual->id}));
  const auto files = std::distance(fs::directory_iterator(std::string(kRootDir)), fs::directory_iterator());
  EXPECT_EQ(files, 8) << "an archive and a sidecar each, nothing left of the pruned";
  // One line per restore, including the first three rounds, which had nothing to remove.
  EXPECT_EQ(logLines("step=prune_checkpoints").size(), 5u);

  // The sixth checkpoint would push checkpoints[2] out of the newest three, while it is the very
  // backup being restored. It is kept, so four checkpoints remain for the moment.
  auto oldest = Restore(minecraftConfig(), checkpoints[2]);
  ASSERT_TRUE(oldest) << oldest.error().Text();
  EXPECT_EQ(ids(), (std::vector<std::string>{oldest->checkpoint.id, checkpoints[4], checkpoints[3], checkpoints[2],
                                             manual->id}))
      << "the restored one was spared";
}

TEST_F(BackupTest, DeleteRemovesEitherFileAndReportsNeither) {
  writeFile(std::string(kRootDir) + "/A1.json", R"({"id":"A1","archive":"../../elsewhere/custom.tar.gz"})");
  writeFile(std::string(kRootDir) + "/custom.tar.gz", "x");
  writeFile("/opt/kvr-agent/elsewhere/custom.tar.gz", "not ours");
  // Spaces around the id are trimmed before it is checked.
  EXPECT_TRUE(Delete(" A1 "));
  EXPECT_FALSE(fs::exists(std::string(kRootDir) + "/custom.tar.gz"));
  EXPECT_TRUE(fs::exists("/opt/kvr-agent/elsewhere/custom.tar.gz")) << "only the last element names the file";
  EXPECT_FALSE(fs::exists(std::string(kRootDir) + "/A1.json"));

  // Only the sidecar exists and it names no archive. Removing one of the two files is enough for
  // success; the second call finds neither and must report NotExist, which the route turns into
  // 404.
  writeFile(std::string(kRootDir) + "/A2.json", R"({"id":"A2"})");
  EXPECT_TRUE(Delete("A2")) << "the archive already gone";
  auto gone = Delete("A2");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrorKind::NotExist));
  // " " trims to nothing and is refused like the empty id. Each of these fails the id check, so
  // the error differs from that of a well-formed id that does not exist.
  for (const char* bad : {"", "a2", "A/2", "..", " "}) EXPECT_EQ(Delete(bad).error().Text(), "invalid backup id") << bad;
}

// ---- restore ----

TEST_F(BackupTest, RestoreBringsBackEveryByteAfterACheckpoint) {
  running = true;
  auto made = Create(minecraftConfig());
  ASSERT_TRUE(made);
  const auto before = snapshot(kServerRoot);
  // Change the world: edit, add, remove; and plant a link where the world was.
  writeFile(kServerRoot + "/world/level.dat", "changed");
  writeFile(kServerRoot + "/world/new.dat", "new");
  fs::remove_all(kServerRoot + "/world/playerdata");
  fs::remove_all(kServerRoot + "/ops.json");
  writeFile("/opt/outside/keep.txt", "outside");
  // The edited world is moved outside and a link to it is put in its place. A restore that wrote
  // through the link would overwrite the files in /opt/outside/world.
  fs::rename(kServerRoot + "/world", "/opt/outside/world");
  ASSERT_EQ(::symlink("/opt/outside/world", (kServerRoot + "/world").c_str()), 0);
  // What a restore killed a moment ago left: taken away, however young.
  writeFile(kServerRoot + "/.kvr-restore-00000000000000dd/new/world/level.dat", "half");
  // Drops the calls made by the first create, so that the comparison below covers the restore
  // alone.
  hooks.calls.clear();

  auto restored = Restore(minecraftConfig(), made->id);
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(restored->backup.id, made->id);
  EXPECT_EQ(restored->checkpoint.type, "checkpoint");
  EXPECT_EQ(restored->checkpoint.reason, "pre_restore");
  // The first pair comes from the checkpoint, taken while the server still runs; only then is it
  // stopped, its files replaced, and started again.
  EXPECT_EQ(hooks.get(), (std::vector<std::string>{"save-off", "save-on", "stop 30s", "start"}));
  EXPECT_EQ(state::GetState(), state::AgentState::Starting) << "set before the start hook, which is faked";

  auto after = snapshot(kServerRoot);
  for (const auto& [name, value] : before) {
    // The shadow folder is not part of the backup, so its state is not compared.
    if (name.find(".kvr-shadow") != std::string::npos) continue;
    if (name.starts_with("world") || name == "server.properties" || name == "ops.json") {
      EXPECT_EQ(after[name], value) << name;
    }
  }
  // A backed-up folder is replaced as a whole: a file added after the backup is gone, not merged
  // in.
  EXPECT_EQ(after.count("world/new.dat"), 0u);
  // symlink_status looks at the path itself. Following it would report a folder for the planted
  // link as well.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(kServerRoot + "/world"))) << "the link was replaced";
  // The moved copy still has the edit made before the restore.
  EXPECT_EQ(*ReadFile("/opt/outside/world/level.dat"), "changed") << "nothing written through the link";
  EXPECT_EQ(*ReadFile("/opt/outside/keep.txt"), "outside");
  EXPECT_EQ(*ReadFile(kServerRoot + "/not-backed-up.txt"), "x");
  EXPECT_FALSE(fs::exists(kServerRoot + "/backup_manifest.json"));
  EXPECT_FALSE(fs::exists(kServerRoot + "/.kvr-restore-00000000000000dd"));

  // The checkpoint is listed and holds the state before the restore.
  auto list = List().value();
  ASSERT_EQ(list.size(), 2u);
  // Either position is accepted, so this check does not depend on how the two are ordered.
  EXPECT_TRUE(list[0].id == restored->checkpoint.id || list[1].id == restored->checkpoint.id);
  auto lines = logLines("action=backup_restore");
  EXPECT_NE(lines.back().find("action=backup_restore status=complete backup_id=" + made->id +
                              " checkpoint_id=" + restored->checkpoint.id + " elapsed_ms="),
            std::string::npos);
  EXPECT_EQ(logLines("step=stop_server status=begin").size(), 1u);
  EXPECT_NE(logLines("step=stop_server status=begin")[0].find("timeout=30s"), std::string::npos);
}

TEST_F(BackupTest, RestoreTakesGnuTarArchivesOfTheSameLayout) {
  ASSERT_TRUE(MkdirAll(std::string(kRootDir), 0755));
  const auto before = snapshot(kServerRoot + "/world");
  // Runs inside the server folder so that the names are relative, as in the module's own archives.
  // The shadow folder and the link are left out as the module would. The archive holds no
  // backup_manifest.json, so a restore has to work without one.
  ASSERT_EQ(run("cd " + kServerRoot + " && tar --exclude=.kvr-shadow --exclude=passwd-link -czf "
                "/opt/kvr-agent/backups/GNU.tar.gz world server.properties"),
            "");
  // The sidecar is written by hand; the restore takes the archive name and the expected paths from
  // it.
  writeFile(std::string(kRootDir) + "/GNU.json",
            R"({"id":"GNU","created_at_utc":"2025-01-01T00:00:00Z","archive":"GNU.tar.gz","paths":["world","server.properties"]})");
  // With the world deleted, whatever is found afterwards must have come out of the archive.
  fs::remove_all(kServerRoot + "/world");
  auto restored = Restore(minecraftConfig(), "GNU");
  ASSERT_TRUE(restored) << restored.error().Text();
  auto after = snapshot(kServerRoot + "/world");
  for (const auto& [name, value] : before) {
    if (name.find(".kvr-shadow") == std::string::npos) {
      EXPECT_EQ(after[name], value) << name;
    }
  }
}

TEST_F(BackupTest, RestoreRefusesBadIdsAndMissingArchivesBeforeTheCheckpoint) {
  for (const char* id : {"", "lower", "A/B"}) {
    EXPECT_EQ(Restore(minecraftConfig(), id).error().Text(), "invalid backup id") << id;
  }
  // The sidecar is valid but names an archive that does not exist. That has to be noticed before
  // the checkpoint and before the server is stopped.
  writeFile(std::string(kRootDir) + "/NOARCHIVE.json", R"({"id":"NOARCHIVE","archive":"NOARCHIVE.tar.gz"})");
  EXPECT_EQ(Restore(minecraftConfig(), "NOARCHIVE").error().Text(),
            "stat /opt/kvr-agent/backups/NOARCHIVE.tar.gz: no such file or directory");
  // The one entry is the sidecar written above.
  EXPECT_EQ(List()->size(), 1u) << "no checkpoint was taken";
  EXPECT_TRUE(hooks.get().empty());
}

// A restore when the server is not running calls none of the hooks that
// need it; one whose stop or start fails reports it, and the checkpoint
// taken before is there to go back to.
TEST_F(BackupTest, RestoreAroundHooksThatFail) {
  running = true;
  auto made = Create(minecraftConfig());
  ASSERT_TRUE(made);
  // `hooks` lists the expected calls in order. The cases run on one world and one backup, one
  // after the other, so each sets up what it depends on again.
  struct Case {
    std::string name;
    bool running;
    std::string stop_error, start_error;
    std::vector<std::string> hooks;
    std::string want;  // "" for success
    bool replaced;     // the world is the backup's afterwards
  } cases[] = {
      {"stopped server", false, "", "", {"start"}, "", true},
      {"stop fails", true, "timeout waiting for server process to exit", "",
       {"save-off", "save-on", "stop 30s"}, "timeout waiting for server process to exit", false},
      {"start fails", true, "", "server did not become ready", {"save-off", "save-on", "stop 30s", "start"},
       "server did not become ready", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the live world differ from the backup, so that "level" afterwards means replaced and
    // "changed" means left alone.
    writeFile(kServerRoot + "/world/level.dat", "changed");
    const auto listed = List()->size();
    running = c.running;
    hooks.calls.clear();
    if (!c.running) {
      // A stopped server has no console: the save hooks would fail.
      save_off_error = "server console not available";
    }
    // Replaces the fixture's hook for this round, so that the stop can fail with the case's
    // message. `running` stays true then, as with a server that would not exit.
    stopServerAndWait = [&](Duration timeout) -> Result<void> {
      hooks.add("stop " + FormatDuration(timeout));
      if (!c.stop_error.empty()) return Fail(c.stop_error);
      running = false;
      return {};
    };
    startServerReady = [&](const state::Config&) -> Result<void> {
      hooks.add("start");
      if (!c.start_error.empty()) return Fail(c.start_error);
      running = true;
      return {};
    };
    auto restored = Restore(minecraftConfig(), made->id);
    // The setting belongs to the stopped case only; the next rounds take their checkpoint with
    // saving switched off and on.
    save_off_error.clear();
    EXPECT_EQ(hooks.get(), c.hooks);
    if (c.want.empty()) {
      EXPECT_TRUE(restored) << restored.error().Text();
    } else {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().Text(), c.want);
      EXPECT_TRUE(logLines("action=backup_restore status=failed").back().ends_with(" err=" + c.want));
    }
    // The stop comes before the files are touched, so its failure leaves the world as it was. The
    // start comes after, so its failure leaves the backup's files in place.
    EXPECT_EQ(*ReadFile(kServerRoot + "/world/level.dat"), c.replaced ? "level" : "changed");
    // Holds in all three rounds because three cases make three checkpoints, which is just as many
    // as the pruning keeps.
    EXPECT_EQ(List()->size(), listed + 1) << "the checkpoint stays";
    auto list = List().value();
    // Unpacks the newest backup, the checkpoint, into a scratch folder directly, with no hooks, no
    // further checkpoint and no change to the server folder.
    auto checkpoint = restoreArchive("/tmp/checkpoint", std::string(kRootDir) + "/" + list.front().archive,
                                     list.front().paths);
    ASSERT_TRUE(checkpoint) << checkpoint.error().Text();
    EXPECT_EQ(*ReadFile("/tmp/checkpoint/world/level.dat"), "changed") << "it holds the world from before";
    fs::remove_all("/tmp/checkpoint");
  }
}

// A backed-up path that is a link is neither followed at create (it may lead
// out of the server root) nor replaced at restore.
TEST_F(BackupTest, PathsThatAreLinksStayOutAndStayPut) {
  running = true;
  writeFile("/opt/outside/world/secret.dat", "outside");
  writeFile("/opt/outside/server.properties", "outside");
  struct Case {
    std::string path;
    std::string target;
  } cases[] = {{"world", "/opt/outside/world"}, {"server.properties", "/opt/outside/server.properties"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case starts from a fresh tree, since the one before left a link where a path had been.
    makeWorld();
    writeFile("/opt/outside/world/secret.dat", "outside");
    writeFile("/opt/outside/server.properties", "outside");
    fs::remove_all(std::string(kRootDir));
    fs::remove_all(kServerRoot + "/" + c.path);
    // The target exists and has content, so both following the link at create and writing through
    // it at restore would be visible.
    ASSERT_EQ(::symlink(c.target.c_str(), (kServerRoot + "/" + c.path).c_str()), 0);
    auto made = Create(minecraftConfig());
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ(std::count(made->paths.begin(), made->paths.end(), c.path), 0);
    const std::string names = run("tar -tzf " + std::string(kRootDir) + "/" + made->archive);
    EXPECT_EQ(names.find(c.path + "\n"), std::string::npos) << names;
    EXPECT_EQ(names.find("secret.dat"), std::string::npos) << names;
    // Counted before the restore, whose checkpoint goes over the same tree with the link still in
    // it.
    EXPECT_EQ(logLines("step=skip_link path=" + c.path).size(), 1u);

    auto restored = Restore(minecraftConfig(), made->id);
    ASSERT_TRUE(restored) << restored.error().Text();
    // The path is not in the manifest, so the restore has no reason to touch it and the link must
    // survive.
    EXPECT_TRUE(fs::is_symlink(kServerRoot + "/" + c.path)) << "the link is left alone";
    EXPECT_EQ(*ReadFile("/opt/outside/world/secret.dat"), "outside");
    EXPECT_EQ(*ReadFile("/opt/outside/server.properties"), "outside");
    EXPECT_EQ(*ReadFile(kServerRoot + "/ops.json"), "[]\n") << "the rest came back";
  }
}

// A gzip-compressed tar of the given entries, written with our header
// writer and gzip(1), under kRootDir with a sidecar listing `paths`.
// `raw`, when given, is the tar stream instead of the entries.
void hostileBackup(const std::string& id, const std::vector<TarEntry>& entries, const std::vector<std::string>& paths,
                   bool truncate = false, const std::string& raw = {}) {
  std::string tar = raw;
  for (const auto& e : entries) {
    appendTarHeader(tar, e);
    // Only regular files get content. The other types end at the header whatever size it claims,
    // which lets the HUGESIZE case state a size near the 64-bit limit without writing any data.
    if (e.type == '0') {
      tar += std::string(static_cast<std::size_t>(e.size), 'h');
      tar.append(tarPadding(e.size), '\0');
    }
  }
  // A tar archive ends with two zero blocks of 512 bytes. They are added to raw streams too, so
  // those fail for their names and not for a missing end.
  tar.append(1024, '\0');
  const std::string path = std::string(kRootDir) + "/" + id + ".tar";
  writeFile(path, tar);
  // gzip replaces X.tar with X.tar.gz, the name that the sidecar below gives.
  ASSERT_EQ(run("gzip -f " + path), "");
  if (truncate) {
    // For TRUNCATED the gzip header takes 10 bytes and the stored name "TRUNCATED.tar" with its
    // NUL 14, so 24 in all. Forty bytes leave only 16 of compressed data, and the stream breaks
    // off in the middle.
    ASSERT_EQ(::truncate((path + ".gz").c_str(), 40), 0);
  }
  JsonWriter paths_json;
  paths_json.StringList(paths);
  writeFile(std::string(kRootDir) + "/" + id + ".json",
            fmt::format(R"({{"id":"{}","archive":"{}.tar.gz","paths":{}}})", id, id, paths_json.str()));
}

// A ustar header block whose name and prefix fields hold exactly the given
// bytes, NULs included.
std::string rawHeader(std::string_view name, std::string_view prefix, char type, int64_t size) {
  std::string block;
  // Starts from a regular header so that mode, size, type and magic are right, then overwrites the
  // name fields. The placeholder "x" is short, so a single 512-byte block is expected from the
  // call.
  appendTarHeader(block, TarEntry{"x", 0644, 0, 0, size, 0, type});
  // The ustar name field is the first 100 bytes, and the prefix field is the 155 bytes from offset
  // 345. Both are cleared first and copied by length, which keeps embedded NULs that a string copy
  // would stop at.
  std::memset(block.data(), 0, 100);
  std::memcpy(block.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::memset(block.data() + 345, 0, 155);
  std::memcpy(block.data() + 345, prefix.data(), std::min<std::size_t>(prefix.size(), 155));
  // The checksum at offset 148 is defined as the byte sum with its own 8 bytes taken as spaces. It
  // has to be worked out after the name and prefix are in place.
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  // Writes six octal digits and a NUL and leaves the eighth byte a space, the usual form. The
  // largest sum, 512 * 255 = 130560, is 377000 in octal and fits in six digits.
  std::snprintf(block.data() + 148, 8, "%06o", sum);
  return block;
}

// A header with content `data`, padded to whole blocks.
std::string rawEntry(std::string_view name, std::string_view prefix, char type, std::string_view data) {
  // The size field is taken from the data, so header and content agree. For "hhh" the padding is
  // 512 - 3 = 509 NULs.
  std::string out = rawHeader(name, prefix, type, static_cast<int64_t>(data.size()));
  out += data;
  out.append(tarPadding(static_cast<int64_t>(data.size())), '\0');
  return out;
}

TEST_F(BackupTest, HostileArchivesFailWithTheirMessageAndWriteNothingOutside) {
  // Three bytes of content, which hostileBackup fills with 'h'. The entries from `typed` have size
  // 0 and differ only in their type flag.
  auto file = [](std::string name) { return TarEntry{std::move(name), 0644, 0, 0, 3, 0, '0'}; };
  auto typed = [](std::string name, char type) { return TarEntry{std::move(name), 0644, 0, 0, 0, 0, type}; };
  // A size whose padding overflows the count skipped after the entry (pax
  // allows up to 19 digits); seen while writing the backup_archive fuzz target.
  const TarEntry huge_dir{"world/d", 0755, 0, 0, INT64_MAX - 100, 0, '5'};
  // Four steps up from a file in the unpacked world reach the folder above
  // the server root; a NUL after each ".." hides it from every check that
  // reads the whole name.
  using namespace std::string_literals;
  // The "s" suffix makes a std::string with its length; a plain literal would end at the first
  // NUL. The text has 26 bytes.
  const std::string climb = "world/..\0/..\0/..\0/..\0/evil"s;
  const std::string record = "path=" + climb + "\n";
  // A pax record starts with its own total length, digits and space included. Here "path=" + 26
  // bytes + newline is 32, and two digits and a space make 35. Adding 3 is right only while the
  // total has two digits.
  const std::string pax_record = std::to_string(record.size() + 3) + " " + record;
  // The pax header comes first and renames the entry after it. That entry's own name, world/evil,
  // is acceptable, so a reader that checked the header block alone would let it through.
  const std::string nul_pax = rawEntry("PaxHeaders.0/evil", "", 'x', pax_record) + rawEntry("world/evil", "", '0', "hhh");
  // The GNU form of the same: an 'L' entry whose content is the long name with a closing NUL. That
  // last NUL is part of the format; the ones inside are what must be refused.
  const std::string nul_gnu =
      rawEntry("././@LongLink", "", 'L', climb + "\0"s) + rawEntry("world/evil", "", '0', "hhh");
  const std::string nul_ustar = rawEntry(climb, "", '0', "hhh");
  // Taking 5 bytes off removes "/evil", so the prefix holds the climb and the name is just "evil".
  // A reader joins the two with a slash, which gives the full path again.
  const std::string nul_prefix = rawEntry("evil", climb.substr(0, climb.size() - 5), '0', "hhh");
  // `want` is the exact error text, for the result and for the log. `raw` replaces `entries` in
  // the cases whose names a TarEntry does not express. Several cases put a good file first, so the
  // refusal comes after something was unpacked.
  struct Case {
    std::string id;
    std::vector<TarEntry> entries;
    std::vector<std::string> paths;
    bool truncate;
    std::string want;
    std::string raw = {};
  } cases[] = {
      {"DOTDOT", {file("world/ok"), file("../evil")}, {"world"}, false, "archive contains unsafe path: ../evil"},
      {"ABS", {file("/opt/evil")}, {"world"}, false, "archive contains unsafe path: /opt/evil"},
      {"INNERDOTDOT", {file("world/../../evil")}, {"world"}, false, "archive contains unsafe path: world/../../evil"},
      {"OUTSIDE", {file("world/ok"), file("config/evil")}, {"world"}, false,
       "archive contains unexpected path: config/evil"},
      {"SYMLINK", {typed("world/link", '2')}, {"world"}, false, "unsupported archive entry type for world/link"},
      {"HARDLINK", {typed("world/hard", '1')}, {"world"}, false, "unsupported archive entry type for world/hard"},
      {"DEVICE", {typed("world/null", '3')}, {"world"}, false, "unsupported archive entry type for world/null"},
      {"FIFO", {typed("world/fifo", '6')}, {"world"}, false, "unsupported archive entry type for world/fifo"},
      {"TRUNCATED", {file("world/ok")}, {"world"}, true, "unexpected EOF"},
      {"HUGESIZE", {huge_dir, file("world/ok")}, {"world"}, false, "archive/tar: invalid tar header"},
      {"UNSAFEMANIFEST", {file("world/ok")}, {"world", "..", "server.properties"}, false,
       "backup contains unsafe path: .."},
      {"NULPAX", {}, {"world"}, false, "archive/tar: entry name contains NUL", nul_pax},
      {"NULGNU", {}, {"world"}, false, "archive/tar: entry name contains NUL", nul_gnu},
      {"NULUSTAR", {}, {"world"}, false, "archive/tar: entry name contains NUL", nul_ustar},
      {"NULPREFIX", {}, {"world"}, false, "archive/tar: entry name contains NUL", nul_prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Gives each case an untouched server tree, so damage done by one cannot be mistaken for that
    // of the next.
    makeWorld();
    hostileBackup(c.id, c.entries, c.paths, c.truncate, c.raw);
    auto restored = Restore(minecraftConfig(), c.id);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().Text(), c.want);
    // These are places the names aim at: one step above the server folder, the folder itself,
    // /opt, and further up for the names with NULs.
    EXPECT_FALSE(fs::exists("/opt/kvr/minecraft/paper/evil"));
    EXPECT_FALSE(fs::exists(kServerRoot + "/evil"));
    EXPECT_FALSE(fs::exists("/opt/evil"));
    EXPECT_FALSE(fs::exists("/opt/kvr/minecraft/evil"));
    EXPECT_FALSE(fs::exists(kServerRoot + "/world/link"));
    EXPECT_TRUE(fs::exists(kServerRoot + "/not-backed-up.txt"));
    // Refused before any path was replaced: the server's files are as they were.
    EXPECT_EQ(ReadFile(kServerRoot + "/world/level.dat").value_or(""), "level");
    EXPECT_EQ(fs::file_size(kServerRoot + "/world/region/r.0.0.mca"), 2u << 20 | 123);
    EXPECT_EQ(ReadFile(kServerRoot + "/server.properties").value_or(""), "server-port=25565\n");
    // The good entry in front of the bad one must not appear either: nothing goes into place until
    // the whole archive has been accepted.
    EXPECT_FALSE(fs::exists(kServerRoot + "/world/ok"));
    // The folder into which a restore unpacks first has to be gone after a failure too.
    for (const auto& e : fs::directory_iterator(kServerRoot)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".kvr-restore-")) << e.path();
    }
    auto last = logLines("action=backup_restore status=failed");
    ASSERT_FALSE(last.empty());
    EXPECT_NE(last.back().find("requested_id=" + c.id + " elapsed_ms="), std::string::npos);
    EXPECT_TRUE(last.back().ends_with(" err=" + c.want)) << last.back();
  }
}

// A restore whose archive stops at a member boundary, before its
// end-of-archive blocks, is cut short, not complete.
TEST_F(BackupTest, ArchiveCutAtAMemberBoundaryIsTruncated) {
  // The region file alone is larger than 1 MiB and does not compress, so the archive has more than
  // one gzip member.
  auto made = Create(minecraftConfig());
  ASSERT_TRUE(made);
  const std::string archive = std::string(kRootDir) + "/" + made->archive;
  auto text = ReadFile(archive).value();
  // The first member holds the first 1 MiB of the stream; its length is in its header.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // The length is stored with the lowest byte first in bytes 16 to 19, inside the extra field of
  // the gzip header. It covers the whole member, header and trailer included, so it is also where
  // the second one begins.
  const uint32_t first = p[16] | p[17] << 8 | p[18] << 16 | static_cast<uint32_t>(p[19]) << 24;
  ASSERT_LT(first, text.size());
  // A flipped byte inside the first member fails its checksum (or its
  // decoding), read ahead in parallel or one member at a time.
  for (const char* workers : {"1", "4"}) {
    SCOPED_TRACE(workers);
    ::setenv("KVR_BACKUP_WORKERS", workers, 1);
    std::string damaged = text;
    // One bit is flipped halfway through the member, well inside the compressed data. Depending on
    // where it lands, decoding fails or the checksum does, so both messages are accepted.
    damaged[first / 2] = static_cast<char>(damaged[first / 2] ^ 0x40);
    ASSERT_TRUE(RewriteFile(archive, damaged, 0644));
    auto broken = Restore(minecraftConfig(), made->id);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().Text() == "gzip: invalid checksum" || broken.error().Text() == "flate: corrupt input")
        << broken.error().Text();
    // A member claiming more output than deflate can make of its bytes is
    // refused before any room is made for it.
    std::string inflated = text;
    // 32 bytes are taken off for header and trailer, deflate yields at most about 1032 bytes per
    // byte, and 1 more passes that. This member holds close to a megabyte of random data, so the
    // product is near a thousand million and the minimum, 64 << 20 = 67108864, is what gets
    // written.
    const uint64_t most = std::min<uint64_t>(uint64_t{first - 32} * 1032 + 1, 64u << 20);
    // The member's claimed output size sits right after its length, in bytes 20 to 23, also lowest
    // byte first.
    for (int i = 0; i < 4; ++i) inflated[20 + i] = static_cast<char>(most >> (8 * i));
    ASSERT_TRUE(RewriteFile(archive, inflated, 0644));
    auto claimed = Restore(minecraftConfig(), made->id);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().Text(), "gzip: invalid header");
    // What is left is a complete and valid gzip member. Only the missing end blocks of the tar
    // stream show that the archive was cut.
    ASSERT_TRUE(RewriteFile(archive, text.substr(0, first), 0644));
    auto restored = Restore(minecraftConfig(), made->id);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().Text(), "unexpected EOF");
  }
  ::unsetenv("KVR_BACKUP_WORKERS");
}

// Creates killed with SIGKILL at random points: whatever is listed after
// restores byte for byte.
TEST_F(BackupTest, KilledCreatesNeverLeaveABrokenListedBackup) {
  // The fixed seed repeats the same delays on each run; where in the create they strike still
  // depends on the machine.
  std::mt19937 gen(7);
  for (int round = 0; round < 12; ++round) {
    // The child gets a copy of the fixture with its fake hooks and the same folders. It leaves
    // with _exit, so that no gtest or exit code of the parent runs a second time.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)Create(minecraftConfig());
      ::_exit(0);
    }
    // Between 0 and 60 ms, so that kills can fall before, during and after the archive write.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(gen)));
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure it has gone before the next round starts, so two creates do
    // not run at once.
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  // However many of the killed ones finished (that depends on the machine's
  // load), a create after them works on what they left.
  ASSERT_TRUE(Create(minecraftConfig()));
  // The creates do not change the world, so one snapshot serves for the backups of all rounds.
  const auto source = snapshot(kServerRoot + "/world");
  auto list = List().value();
  bool one_worker = false;
  for (const auto& m : list) {
    SCOPED_TRACE(m.id);
    // Every other one read one member at a time rather than in parallel.
    one_worker = !one_worker;
    if (one_worker) {
      ::setenv("KVR_BACKUP_WORKERS", "1", 1);
    } else {
      ::unsetenv("KVR_BACKUP_WORKERS");
    }
    fs::remove_all("/tmp/restored");
    ASSERT_TRUE(restoreArchive("/tmp/restored", std::string(kRootDir) + "/" + m.archive, m.paths));
    auto got = snapshot("/tmp/restored/world");
    for (const auto& [name, value] : source) {
      if (name.find(".kvr-shadow") == std::string::npos) {
        EXPECT_EQ(got[name], value) << name;
      }
    }
  }
  ::unsetenv("KVR_BACKUP_WORKERS");
  // Under a backup's name there is only ever a whole archive, listed or not.
  ASSERT_FALSE(list.empty());
  int partial = 0;
  for (const auto& entry : fs::directory_iterator(std::string(kRootDir))) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".kvr-")) ++partial;
    // Temporary names begin with ".kvr-" and may be incomplete. Any other archive must be whole,
    // even if the kill came before its sidecar was written.
    if (!name.ends_with(".tar.gz") || name.starts_with(".kvr-")) continue;
    fs::remove_all("/tmp/restored");
    // An archive without a sidecar has no path list of its own. The newest listed one fits, since
    // every round backed up the same tree.
    EXPECT_TRUE(restoreArchive("/tmp/restored", entry.path().string(), list.front().paths)) << name;
  }
  std::cout << list.size() - 1 << " of 12 killed creates were complete, " << partial << " left a temporary file\n";
}

// ---- leftovers ----

// `path` (not a link's target) last changed `age` ago.
void age(const std::string& path, std::chrono::seconds ago) {
  const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - ago.count();
  // The first element is the access time and the second the modification time. AT_SYMLINK_NOFOLLOW
  // makes a link itself old and leaves its target as it was.
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(BackupTest, SweepTakesOnlyOldLeftoversOfItsOwn) {
  // SweepLeftovers takes no arguments, so the saved configuration is what leads it to the server
  // folder with the .kvr-restore- items.
  ASSERT_TRUE(state::SaveConfig(minecraftConfig()));
  const std::string dir(kRootDir);
  // A minute past the limit, so an old item does not sit exactly on the boundary while the test
  // runs.
  const auto old = std::chrono::duration_cast<std::chrono::seconds>(kLeftoverAge) + 60s;
  writeFile("/opt/outside/target", "not ours");
  writeFile("/opt/outside/dir/keep", "not ours");
  // `old` decides whether the item is aged past the limit, `removed` whether the sweep must take
  // it. Several old items must stay, so age alone is not enough.
  struct Item {
    std::string path;
    bool old;
    bool removed;
  } items[] = {
      {dir + "/20250101T000000Z.tar.gz", true, true},        // no sidecar names it
      {dir + "/20250102T000000Z.tar.gz", false, false},      // too young
      {dir + "/KEPT.tar.gz", true, false},                   // its sidecar
      {dir + "/KEPT.json", true, false},
      {dir + "/custom.tar.gz", true, false},                 // named by another sidecar
      {dir + "/NAMED.json", true, false},
      {dir + "/BROKEN.tar.gz", true, false},                 // its sidecar does not read
      {dir + "/BROKEN.json", true, false},
      {dir + "/.kvr-20250103T000000Z.tar.gz", true, true},   // a killed create's archive
      {dir + "/.kvr-123456789", true, true},                 // a killed sidecar write
      {dir + "/.kvr-20250104T000000Z.tar.gz", false, false},  // being written
      {dir + "/notes.txt", true, false},                     // not ours
      {kServerRoot + "/.kvr-restore-00000000000000aa", true, true},
      {kServerRoot + "/.kvr-restore-00000000000000bb", false, false},
  };
  for (const auto& item : items) {
    if (item.path.find(".kvr-restore-") != std::string::npos) {
      // The same layout as a restore in progress: a "new" folder with unpacked files and an "old"
      // one beside it, so the sweep has to remove a whole tree.
      writeFile(item.path + "/new/world/level.dat", "half");
      ASSERT_TRUE(MkdirAll(item.path + "/old", 0700));
    } else if (item.path.ends_with("KEPT.json")) {
      // Names no archive, so KEPT.tar.gz can be tied to it by the id alone. NAMED.json below
      // covers the other way, an archive whose file name differs from the id.
      writeFile(item.path, R"({"id":"KEPT"})");
    } else if (item.path.ends_with("NAMED.json")) {
      writeFile(item.path, R"({"id":"NAMED","archive":"custom.tar.gz"})");
    } else {
      // For BROKEN.json this "x" is not JSON. An archive whose sidecar cannot be read must be
      // kept, since it may still be a backup.
      writeFile(item.path, "x");
    }
    // Comes after the contents are written, because creating something in a folder sets its
    // modification time to now.
    if (item.old) age(item.path, old);
  }
  // Links are never followed, nor taken for leftovers.
  ASSERT_EQ(::symlink("/opt/outside/target", (dir + "/LINK.tar.gz").c_str()), 0);
  // Leads to a folder with a file in it, under a name like that of a real leftover. Removing
  // through the link would delete "keep".
  ASSERT_EQ(::symlink("/opt/outside/dir", (kServerRoot + "/.kvr-restore-00000000000000cc").c_str()), 0);
  age(dir + "/LINK.tar.gz", old);
  age(kServerRoot + "/.kvr-restore-00000000000000cc", old);

  testing::LogCapture log;
  {
    // Holds the operation slot as a running restore would. The sweep must then do nothing at all,
    // since the folders it looks for could be in use.
    auto op = state::TryStartOperation("backup_restore", true, "restoring backup");
    ASSERT_TRUE(op.started);
    // Gives the slot back at the end of the block, so that the second sweep finds it free.
    state::SlotRelease release(std::move(op.release));
    SweepLeftovers();
    for (const auto& item : items) EXPECT_TRUE(fs::exists(item.path)) << "nothing while a restore runs: " << item.path;
  }
  SweepLeftovers();
  std::vector<std::string> removed;
  for (const auto& line : log.messages()) {
    for (const auto& item : items) {
      // The space in front and the " (" or line end behind make sure the whole path was logged,
      // not a longer one that contains it.
      if (line.find(" " + item.path + " (") != std::string::npos || line.ends_with(" " + item.path)) {
        removed.push_back(item.path);
      }
    }
  }
  std::vector<std::string> want;
  for (const auto& item : items) {
    if (item.removed) want.push_back(item.path);
    // symlink_status does not follow links, so the check is about the item itself.
    EXPECT_EQ(fs::exists(fs::symlink_status(item.path)), !item.removed) << item.path;
  }
  // Sorted because the order of removal does not matter. A path logged twice would still make the
  // lists differ.
  std::sort(removed.begin(), removed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want) << "each removal is logged";
  EXPECT_TRUE(fs::is_symlink(dir + "/LINK.tar.gz"));
  EXPECT_TRUE(fs::is_symlink(kServerRoot + "/.kvr-restore-00000000000000cc"));
  EXPECT_EQ(*ReadFile("/opt/outside/target"), "not ours");
  EXPECT_EQ(*ReadFile("/opt/outside/dir/keep"), "not ours");
}

// ---- the endpoints, over a real server ----

int freePort() {
  // The port in the address is left at 0, so the kernel picks a free one on the loopback
  // interface; getsockname then tells which. The socket is closed so that the server can bind to
  // that port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A status of 0 means that no reply came: the connection was refused, or the server closed it
// without an answer.
struct Reply {
  int status = 0;
  std::string body;
};

// One request on a new connection; the reply as read until the server closes.
Reply call(int port, const std::string& method, const std::string& target, const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The empty reply is what start() sees while the server is not listening yet, and it simply
  // tries again.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  // "Connection: close" makes the server end the connection after its answer, which is how the
  // read loop below knows that the reply is complete.
  const std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                                          method, target, body.size(), body);
  (void)!::write(fd, request.data(), request.size());
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  Reply reply;
  // The status follows "HTTP/1.1 ", which is 9 characters. A shorter text cannot hold a
  // three-digit code and leaves the status at 0.
  if (text.size() > 12) reply.status = std::atoi(text.c_str() + 9);
  if (auto end = text.find("\r\n\r\n"); end != std::string::npos) reply.body = text.substr(end + 4);
  return reply;
}

// Adds a real HTTP server on a loopback port to the faked hooks of BackupTest. Requests run on the
// server's threads, so hooks and counters are used from there as well as from the test.
class BackupServerTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    // The routes read the configuration from where it is saved, so it has to be there before the
    // first request.
    ASSERT_TRUE(state::SaveConfig(minecraftConfig()));
    start({});
  }
  void TearDown() override {
    // The server goes first, so that no request is still using the handlers when the replaced ones
    // are put back.
    stop();
    handlers::loadBackupConfig = state::LoadConfig;
    handlers::restoreBackup = Restore;
    BackupTest::TearDown();
  }
  void start(httpd::ServerOptions options) {
    port_ = freePort();
    options.address = "127.0.0.1:" + std::to_string(port_);
    server_ = std::make_unique<httpd::Server>(options, agenthttp::NewMux());
    // ListenAndServe blocks until the shutdown, so it gets its own thread, which stop() joins.
    serving_ = std::thread([this] { (void)server_->ListenAndServe(); });
    // Waits for the first 200 from /health, at most 500 tries 10 ms apart, about five seconds.
    // Without it the first request of a test could come before the server listens.
    for (int i = 0; i < 500 && call(port_, "GET", "/health").status != 200; ++i) std::this_thread::sleep_for(10ms);
  }
  void stop() {
    // Lets TearDown call it again after a test has stopped the server itself. The order below
    // matters: shut down, wait for the thread that uses the server, and only then destroy it.
    if (!server_) return;
    (void)server_->Shutdown(5s);
    serving_.join();
    server_.reset();
  }
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return call(port_, method, target, body);
  }

  int port_ = 0;
  std::unique_ptr<httpd::Server> server_;
  std::thread serving_;
};

TEST_F(BackupServerTest, RoutesAnswerWithTheirStatuses) {
  // Each row is refused before anything is changed, so they share one server and need no set-up
  // between them. The same malformed id gives 400 from the delete route and 500 from the restore
  // route.
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;
  } refusals[] = {
      {"PUT", "/game/backups", "", 405, R"({"error":"GET or POST only"})"},
      {"GET", "/game/backups/restore", "", 405, R"({"error":"POST only"})"},
      {"POST", "/game/backups/X", "", 405, R"({"error":"DELETE only"})"},
      {"DELETE", "/game/backups/", "", 400, R"({"error":"backup id required"})"},
      {"DELETE", "/game/backups/a/b", "", 400, R"({"error":"backup id required"})"},
      {"DELETE", "/game/backups/lower", "", 400, R"({"error":"invalid backup id"})"},
      {"DELETE", "/game/backups/NOPE", "", 404, R"({"error":"backup not found"})"},
      {"POST", "/game/backups/restore", "", 400, R"({"error":"backup id required"})"},
      {"POST", "/game/backups/restore", "not json", 400, R"({"error":"backup id required"})"},
      {"POST", "/game/backups/restore?id=lower", "", 500, R"({"error":"invalid backup id"})"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = Call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    // JSON replies end with a newline.
    EXPECT_EQ(reply.body, c.want + "\n");
  }
  EXPECT_EQ(Call("GET", "/game/backups").body, "{\"backups\":[]}\n");

  auto created = Call("POST", "/game/backups");
  ASSERT_EQ(created.status, 200) << created.body;
  auto listed = Call("GET", "/game/backups");
  // The created backup, without its final newline, must appear unchanged as the only element of
  // the list.
  EXPECT_EQ(listed.body, "{\"backups\":[" + created.body.substr(0, created.body.size() - 1) + "]}\n");
  const std::string id = ParseJson(created.body).value()["id"].get<std::string>();
  // One slash after the id is accepted, while "a/b" above is not.
  auto deleted = Call("DELETE", "/game/backups/" + id + "/");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"deleted\":true,\"id\":\"" + id + "\"}\n");
  // A slot left taken by one of the routes would have every later operation answered with 409.
  EXPECT_FALSE(state::GetOperation().in_progress) << "every route released the slot";
}

TEST_F(BackupServerTest, ConfigurationGateAndRestoreIdSources) {
  std::vector<std::string> restored_ids;
  // Records the id that the route passes on and returns just enough for a reply, so this test is
  // about where the id comes from and restores nothing.
  handlers::restoreBackup = [&](const state::Config&, std::string_view id) -> Result<RestoreResult> {
    restored_ids.emplace_back(id);
    RestoreResult result;
    result.backup.id = std::string(id);
    result.checkpoint.id = "CP";
    return result;
  };
  // Both places give an id. The query wins, its %20 is decoded and the spaces are trimmed: " Q1 "
  // becomes "Q1".
  auto reply = Call("POST", "/game/backups/restore?id=%20Q1%20", R"({"id":"B1"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.starts_with(R"({"backup":{"id":"Q1",)")) << reply.body;
  EXPECT_NE(reply.body.find(R"("checkpoint":{"id":"CP",)"), std::string::npos);
  EXPECT_TRUE(reply.body.ends_with(",\"restored\":true}\n")) << reply.body;
  // An empty id in the query counts as none, so the one in the body is used, trimmed in the same
  // way.
  EXPECT_EQ(Call("POST", "/game/backups/restore?id=", R"({"id":" B2 "})").status, 200);
  EXPECT_EQ(restored_ids, (std::vector<std::string>{"Q1", "B2"}));

  auto steam = minecraftConfig();
  steam.game = "valheim";
  // The lambda captures `steam` by reference, so the change of container_type further down takes
  // effect without another assignment.
  handlers::loadBackupConfig = [&]() -> Result<state::Config> { return steam; };
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/game/backups"}, {"POST", "/game/backups"}, {"POST", "/game/backups/restore?id=X"},
           {"DELETE", "/game/backups/X"}}) {
    auto r = Call(method, target);
    EXPECT_EQ(r.status, 501) << target;
    EXPECT_EQ(r.body, "{\"error\":\"backups are only implemented for minecraft\"}\n");
  }
  // This configuration would give 501, so 405 shows that the method is checked before it.
  EXPECT_EQ(Call("GET", "/game/backups/restore").status, 405) << "the method first";
  steam.container_type = "dev";
  EXPECT_EQ(Call("GET", "/game/backups").body, "{\"error\":\"not a game container\"}\n");
  // An error while loading gets one fixed message; the text "no file" does not reach the client.
  handlers::loadBackupConfig = []() -> Result<state::Config> { return Fail("no file"); };
  EXPECT_EQ(Call("DELETE", "/game/backups/X").body, "{\"error\":\"no config loaded\"}\n");
  EXPECT_EQ(Call("PATCH", "/game/backups").status, 405) << "a wrong method before the configuration";
}

// A create that outlasts the write timeout: the client loses the reply, the
// backup still completes and is listed, and the slot shows it meanwhile.
TEST_F(BackupServerTest, LongCreateOutlastsTheWriteTimeout) {
  // The fixture's server uses default options. It is replaced by one with a write timeout of one
  // second, so that the timeout passes while the create is held up.
  stop();
  httpd::ServerOptions options;
  options.write_timeout = 1s;
  start(options);
  running = true;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the create in its save-off step until `release` is set. The lambda refers to local
  // variables, so the test must not end before the create has come past this point.
  runSaveOff = [&]() -> Result<void> {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return {};
  };
  auto reply = Call("POST", "/game/backups");  // returns when the server gives up on the reply
  EXPECT_EQ(reply.status, 0) << reply.body;
  auto status = ParseJson(Call("GET", "/status").body).value();
  EXPECT_EQ(status["operationType"], "backup_create");
  EXPECT_EQ(status["operationMessage"], "flushing minecraft saves");
  EXPECT_TRUE(status["operationProgress"].is_null()) << "no bytes yet";
  // Sets the progress by hand from the test, since the blocked create has not got that far, to see
  // how /status shows it. It is cleared again afterwards.
  state::SetOperationProgress(state::OperationProgress{5, 10});
  EXPECT_NE(Call("GET", "/status").body.find(R"("operationMessage":"flushing minecraft saves",)"
                                             R"("operationProgress":{"doneBytes":5,"totalBytes":10},)"),
            std::string::npos);
  state::SetOperationProgress(std::nullopt);
  // The create still holds the slot although its client has lost the reply, so a restore is turned
  // away.
  EXPECT_EQ(Call("POST", "/game/backups/restore?id=X").status, 409);
  EXPECT_EQ(Call("GET", "/game/backups").body, "{\"backups\":[]}\n") << "listing takes no slot";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Waits up to 3000 * 10 ms = 30 s for the create to give up the slot. The list is read after
  // that, when the backup should be complete.
  for (int i = 0; i < 3000 && state::GetOperation().in_progress; ++i) std::this_thread::sleep_for(10ms);
  auto list = ParseJson(Call("GET", "/game/backups").body).value();
  ASSERT_EQ(list["backups"].size(), 1u);
  EXPECT_EQ(list["backups"][0]["file_count"], 6);
}


// Player statistics as the server writes them: one JSON object per player,
// compressible about fivefold, as its first files a world's first gzip
// member well over the reader's first read.
std::string statsJson(unsigned seed, std::size_t size) {
  // The seed gives each player file its own content, while the repeated key names keep it easy to
  // compress.
  std::mt19937 gen(seed);
  static const char* const kinds[] = {"mined", "used", "crafted", "picked_up", "killed", "custom"};
  std::string out = "{\"stats\":{";
  // Stops at the first entry that reaches `size`, so the result is a little longer than asked.
  while (out.size() < size) {
    out += fmt::format("\"minecraft:{}\":{{\"minecraft:item_{}\":{},\"minecraft:block_{}\":{}}},",
                       kinds[gen() % 6], gen() % 900, gen() % 100000, gen() % 700, gen() % 5000);
  }
  // Every entry above ends with a comma. This last key has none after it, which keeps the object
  // valid JSON.
  out += "\"minecraft:custom\":{}},\"DataVersion\":3955}\n";
  return out;
}

// A backup made and restored through the routes brings every byte back,
// whatever the first member holds and however many threads read it.
TEST_F(BackupServerTest, RoundTripThroughTheRoutesIsByteIdentical) {
  // `make` changes the fresh world before the backup, mostly to decide what the first gzip member
  // contains.
  struct World {
    std::string name;
    std::function<void()> make;
  } worlds[] = {
      {"compressible first",
       [] {
         for (unsigned i = 0; i < 4; ++i) {
           // Four files of 900 << 10 = 921600 bytes or slightly more. "advancements" sorts before
           // the other names in the world folder, so they come first in the archive.
           writeFile(fmt::format("{}/world/advancements/{:08x}-player.json", kServerRoot, i), statsJson(i, 900 << 10));
         }
       }},
      {"stored first", [] { writeFile(kServerRoot + "/world/DIM-1/region/r.0.0.mca", randomBytes(1536 << 10, 5)); }},
      {"tiny", [] { fs::remove_all(kServerRoot + "/world/region"); }},
  };
  for (const auto& world : worlds) {
    for (const char* workers : {"1", "2", "8"}) {
      SCOPED_TRACE(world.name + ", " + workers + " workers");
      // Three worlds times three worker counts make nine rounds, each with an empty backup folder
      // and a fresh tree. `make` has to follow makeWorld, which deletes the server folder.
      fs::remove_all(std::string(kRootDir));
      makeWorld();
      world.make();
      ::setenv("KVR_BACKUP_WORKERS", workers, 1);
      const auto before = snapshot(kServerRoot);
      auto created = Call("POST", "/game/backups");
      ASSERT_EQ(created.status, 200) << created.body;
      const std::string id = ParseJson(created.body).value()["id"].get<std::string>();
      if (world.name == "compressible first") {
        auto text = ReadFile(std::string(kRootDir) + "/" + id + ".tar.gz").value();
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        // The lower three bytes of the member's length, read as in the truncation test. If this
        // fails, the test data no longer reaches the case it was made for, even if the restore
        // works.
        EXPECT_GT(p[16] | p[17] << 8 | p[18] << 16, 64 << 10) << "the first member outgrows the first read";
      }
      // The world is deleted and one file changed, so both a missing and an existing path have to
      // be brought back.
      fs::remove_all(kServerRoot + "/world");
      writeFile(kServerRoot + "/server.properties", "changed\n");
      auto restored = Call("POST", "/game/backups/restore?id=" + id);
      ASSERT_EQ(restored.status, 200) << restored.body;
      auto after = snapshot(kServerRoot);
      for (const auto& [name, value] : before) {
        if (name.starts_with(".kvr-shadow")) continue;
        EXPECT_EQ(after[name], value) << name;
      }
      // The other direction: nothing may be there that was not there before, such as the manifest
      // or a folder the restore worked in.
      for (const auto& [name, value] : after) EXPECT_EQ(before.count(name), 1u) << "new: " << name;
    }
  }
  ::unsetenv("KVR_BACKUP_WORKERS");
}

}  // namespace
}  // namespace kvr::backup
