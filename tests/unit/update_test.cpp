// The update module's pure pieces, its layout and lock in a scratch folder,
// and the refusals of both checks against a real artifact server. Runs in the
// sandbox: the checks write the sandbox's /opt/kvr-agent. The applied update
// with its restart and guard is the e2e tests' (tests/e2e/update.test.js).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "support/artifact_server.h"
#include "update/internal.h"

namespace kvr::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UpdateVersions, NormaliseCompareAndClassify) {
  struct Case {
    const char* a;
    const char* b;
    int compare;
  };
  // A missing or non-numeric part counts as 0, and a suffix or a fourth part is ignored, so
  // "1.2.3-rc1" equals "1.2.3". Parts compare as numbers, not text: 1.4.0 is below 1.10.0 although
  // "4" sorts after "1". The 23-digit major has to stay above 1, so an overflowing part may
  // neither wrap round nor fall back to 0.
  const Case compares[] = {
      {"1.4.0", "1.4.0", 0},  {"1.2.3-rc1", "1.2.3", 0}, {"1.2.3", "1.2.3.9", 0}, {"1.2", "1.2.0", 0},
      {"1.4.0", "1.10.0", -1}, {"2.0.0", "1.99.99", 1},  {"", "0.0.0", 0},        {"x.y.z", "0.0.0", 0},
      {"1.2.3a", "1.2.4", -1}, {"0.0.0-dev", "1.0.0", -1}, {"99999999999999999999999.0.0", "1.0.0", 1},
  };
  for (const Case& c : compares) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.compare);
    // Swapping the arguments must negate the result, which catches a comparison that treats its
    // two sides differently.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.compare);
  }

  // Surrounding whitespace goes before the prefix is looked at, otherwise the leading blanks would
  // hide the v.
  EXPECT_EQ(normalizeVersion("  v1.4.0\n"), "1.4.0");
  EXPECT_EQ(normalizeVersion("vv1"), "v1") << "one v only";
  EXPECT_EQ(normalizeVersion("V1.4.0"), "V1.4.0") << "lower-case v only";
  EXPECT_EQ(normalizeVersion("v0.0.0-dev"), "0.0.0-dev");

  // The match is strict and does no trimming of its own: exactly three non-empty numbers. A tagged
  // version has to pass through normalizeVersion first, since "v1.2.3" is refused here.
  for (const char* yes : {"1.2.3", "0.0.0", "10.20.30"}) EXPECT_TRUE(isSemverLike(yes)) << yes;
  for (const char* no : {"v1.2.3", "1.2", "1.2.3-rc1", "1.2.3.4", "1..3", "", "0.0.0-dev", "1.2.3 "}) {
    EXPECT_FALSE(isSemverLike(no)) << no;
  }

  // Looser than isSemverLike, because development builds and build suffixes are accepted too. What
  // it guards is the use of a version as a single folder name: separators, a leading dot, blanks
  // and a name of 65 characters are all refused.
  for (const char* yes : {"1.2.3", "0.0.0-dev", "1.2.3+build_7"}) EXPECT_TRUE(isReleaseName(yes)) << yes;
  for (const std::string& no : std::vector<std::string>{"", ".", "..", "../../etc", "1.2/3", ".hidden", "1 2", std::string(65, '1')}) {
    EXPECT_FALSE(isReleaseName(no)) << no;
  }
}

TEST(UpdateManifest, DecodesLenientlyAndFailsOnWrongTypes) {
  // Field names and the platform key match without regard to case ("MIN_SUPPORTED",
  // "Linux_AMD64"), and unknown fields such as "extra" and "size" are skipped. The platform level
  // is flattened away: each version maps straight to one pair of binary and checksum paths, which
  // stays empty when the platform is absent, as for 1.3.0.
  auto manifest = decodeManifest(R"({
    "schema_version": 1, "latest": "1.5.0", "MIN_SUPPORTED": "1.0.0", "released_at": "2026-04-01T00:00:00Z",
    "extra": {"ignored": true},
    "channels": {"stable": "v1.4.0", "beta": "1.5.0"},
    "artifacts": {
      "1.4.0": {"linux_amd64": {"binary": "1.4.0/kvr-agent", "sha256": "1.4.0/kvr-agent.sha256"}, "linux_arm64": {}},
      "v1.5.0": {"Linux_AMD64": {"binary": "b", "sha256": "s", "size": 7}},
      "1.3.0": {}
    }})");
  ASSERT_TRUE(manifest) << manifest.error().Text();
  EXPECT_EQ(manifest->schema_version, 1);
  EXPECT_EQ(manifest->min_supported, "1.0.0");
  EXPECT_EQ(manifest->channels.at("stable"), "v1.4.0");
  EXPECT_EQ(manifest->artifacts.at("1.4.0").binary, "1.4.0/kvr-agent");
  EXPECT_EQ(manifest->artifacts.at("1.4.0").sha256, "1.4.0/kvr-agent.sha256");
  EXPECT_EQ(manifest->artifacts.at("v1.5.0").binary, "b") << "keys are kept as written";
  EXPECT_EQ(manifest->artifacts.at("1.3.0").binary, "");

  // Leniency ends at types: a known field holding the wrong kind of value fails the whole decode
  // instead of being defaulted. 1.5 is not rounded to an integer, and a root that is not an
  // object, a cut-off text and an empty body fail as well.
  for (const char* bad : {R"({"schema_version": "1"})", R"({"schema_version": 1.5})", R"({"channels": []})",
                          R"({"channels": {"stable": 1}})", R"({"artifacts": {"1.0.0": "x"}})",
                          R"({"artifacts": {"1.0.0": {"linux_amd64": {"binary": 3}}}})", "[1]", "{", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeManifest(bad));
  }
  // Absent fields are no decoding error; they keep their defaults. Judging whether the content is
  // usable is left to the checks, which is why a missing stable channel is refused there and not
  // here.
  auto empty = decodeManifest("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->schema_version, 0);
}

TEST(UpdateManifest, ChecksumFileFirstField) {
  struct Case {
    const char* body;
    const char* want;  // nullptr: fails
  };
  // The body may be a bare digest or a sha256sum line, with or without the binary-mode asterisk.
  // Only the first whitespace-separated field is taken, in its original case, and its length is
  // not judged here: six characters pass.
  const Case cases[] = {
      {"ABCDEF0123\n", "ABCDEF0123"},
      {"abc123  kvr-agent\n", "abc123"},
      {"\n\t  abc123 *kvr-agent", "abc123"},
      {" \n\t ", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto field = sha256Field(c.body);
    if (c.want == nullptr) {
      ASSERT_FALSE(field);
      EXPECT_EQ(field.error().Text(), "empty sha256 file");
    } else {
      ASSERT_TRUE(field);
      EXPECT_EQ(*field, c.want);
    }
  }
}

TEST(UpdateSettings, ModeIntervalAndKeep) {
  struct Case {
    // nullopt stands for an unset variable and "" for one set to nothing; the table expects the
    // default for both.
    std::optional<std::string_view> mode;
    std::optional<std::string_view> interval;
    bool enabled;
    const char* want_mode;
    Duration want_interval;
    std::vector<std::string> lines;
  };
  // Both values are trimmed, and the mode is lower-cased. Every unusable value falls back to its
  // default, notify or 30 minutes, with a warning that comes before the summary line. 60s is
  // accepted while 30s is too small. "-5m" parses and then fails the minimum, whereas "45" has no
  // unit and fails to parse, hence the two different warnings.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, "notify", 30min, {"[update] periodic checks enabled (mode=notify interval=30m0s)"}},
      {" AUTO ", "45m", true, "auto", 45min, {"[update] periodic checks enabled (mode=auto interval=45m0s)"}},
      {"", " 1h30m ", true, "notify", 90min, {"[update] periodic checks enabled (mode=notify interval=1h30m0s)"}},
      {"off", "1h", false, "off", 0s, {"[update] periodic checks disabled (mode=off)"}},
      {"Disabled", std::nullopt, false, "disabled", 0s, {"[update] periodic checks disabled (mode=disabled)"}},
      {"weekly", "60s", true, "notify", 60s,
       {"[update] invalid mode \"weekly\", using \"notify\"",
        "[update] periodic checks enabled (mode=notify interval=1m0s)"}},
      {"auto", "30s", true, "auto", 30min,
       {"[update] KVR_AGENT_UPDATE_INTERVAL too small (30s), using 30m0s",
        "[update] periodic checks enabled (mode=auto interval=30m0s)"}},
      {"auto", "45", true, "auto", 30min,
       {"[update] invalid KVR_AGENT_UPDATE_INTERVAL=\"45\": missing unit in duration \"45\" (using 30m0s)",
        "[update] periodic checks enabled (mode=auto interval=30m0s)"}},
      {"notify", "-5m", true, "notify", 30min,
       {"[update] KVR_AGENT_UPDATE_INTERVAL too small (-5m0s), using 30m0s",
        "[update] periodic checks enabled (mode=notify interval=30m0s)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode.value_or("<unset>")) + " / " + std::string(c.interval.value_or("<unset>")));
    std::vector<std::string> lines;
    PeriodicSettings settings = periodicSettings(c.mode, c.interval, lines);
    EXPECT_EQ(settings.enabled, c.enabled);
    EXPECT_EQ(settings.mode, c.want_mode);
    // A disabled result promises nothing about its interval, so the 0s in those rows is not
    // compared.
    if (c.enabled) {
      EXPECT_EQ(settings.interval, c.want_interval);
    }
    EXPECT_EQ(lines, c.lines);
  }

  struct Keep {
    std::optional<std::string_view> value;
    int want;
  };
  // The smallest accepted count here is 2, and a 1 gives the default of 3. Unlike the mode and
  // interval, the value is not trimmed, so " 5" also gives 3, as does a number too large for an
  // int.
  const Keep keeps[] = {{std::nullopt, 3}, {"", 3}, {"5", 5}, {"+2", 2}, {"1", 3}, {"-4", 3}, {" 5", 3}, {"x", 3},
                        {"99999999999", 3}};
  for (const Keep& k : keeps) EXPECT_EQ(keepReleases(k.value), k.want) << k.value.value_or("<unset>");
}

TEST(UpdateLayout, PruneSelectionKeepsTheNewestAndTheProtected) {
  auto rel = [](const char* name) { return Rel{name, std::string("/r/") + name}; };
  // The order is deliberately mixed, so the selection has to sort by itself. The last three names
  // are not plain three-number versions: they neither use up a kept place nor get selected for
  // removal. If 1.10.0-rc1 counted, it would rank as the newest and push 1.3.0 out of the first
  // three.
  std::vector<Rel> releases = {rel("1.0.0"), rel("1.2.0"), rel("1.5.0"), rel("1.1.0"), rel("1.4.0"),
                               rel("1.3.0"), rel("0.0.0-dev"), rel("v9.9.9"), rel("1.10.0-rc1")};
  auto names = [](const std::vector<Rel>& rels) {
    std::vector<std::string> out;
    for (const Rel& r : rels) out.push_back(r.name);
    return out;
  };
  // current 1.5.0, previous 1.1.0: 1.5.0, 1.4.0, 1.3.0 are the newest three.
  EXPECT_EQ(names(pruneSelection(releases, {"/r/1.5.0", "/r/1.1.0"}, 3)), (std::vector<std::string>{"1.2.0", "1.0.0"}));
  // With nothing protected, 1.5.0 and 1.4.0 fill the two places and the other four are returned,
  // newest first.
  EXPECT_EQ(names(pruneSelection(releases, {}, 2)), (std::vector<std::string>{"1.3.0", "1.2.0", "1.1.0", "1.0.0"}));
  EXPECT_EQ(names(pruneSelection(releases, {"/r/1.0.0"}, 10)), std::vector<std::string>{});
}

TEST(UpdateLayout, ProbeAddressFollowsTheListenAddress) {
  struct Case {
    const char* listen;
    const char* want;
  };
  const Case cases[] = {
      {":18888", "http://127.0.0.1:18888"},       {"0.0.0.0:9000", "http://127.0.0.1:9000"},
      {"127.0.0.2:9000", "http://127.0.0.2:9000"}, {"[::]:9100", "http://[::1]:9100"},
      {"[::1]:9100", "http://[::1]:9100"},         {"localhost:7000", "http://localhost:7000"},
  };
  for (const Case& c : cases) EXPECT_EQ(probeBaseURL(c.listen), c.want) << c.listen;
}

// Gives each test its own empty base folder. Setting layout_.base is enough to move the whole
// layout there, because the tests take the other paths from the layout's methods.
class ScratchLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a modifiable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/kvr-update-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    layout_.base = dir;
  }
  void TearDown() override { fs::remove_all(layout_.base); }

  static void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary and closes at the end of this statement, so the text is written
    // out before the code under test reads it. An existing file is truncated.
    std::ofstream(path) << text;
  }
  // A file that cannot be read yields a marker text, so the comparison fails with a clear message.
  static std::string ReadText(const std::string& path) { return ReadFile(path).value_or("<unreadable>"); }
  static std::string Link(const std::string& path) {
    std::error_code ec;
    // Returns the link's own text without following it, so dangling links can be checked too. The
    // error_code overload gives "" for a missing path or a non-link instead of throwing.
    return fs::read_symlink(path, ec).string();
  }
  std::vector<std::string> Entries(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list. Dot files are included, which is what lets the tests spot leftover temporary links.
    std::sort(names.begin(), names.end());
    return names;
  }

  Layout layout_;
};

TEST_F(ScratchLayout, FlatInstallMigratesThenSwitchesTwice) {
  // The starting point is a flat install: the program is a plain file in the base folder, with no
  // releases and no links.
  WriteText(layout_.program(), "old program");
  ASSERT_TRUE(ensureCurrentSymlinks(layout_, "1.0.0"));
  EXPECT_EQ(ReadText(layout_.releases() + "/1.0.0/kvr-agent"), "old program");
  // The file was written without execute bits, so 0755 can only come from the migration.
  EXPECT_EQ(fs::status(layout_.releases() + "/1.0.0/kvr-agent").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  // The program link goes through current, so the program path resolves as kvr-agent, then
  // current, then releases/1.0.0. Repointing current alone is therefore enough to change which
  // program runs.
  EXPECT_EQ(Link(layout_.current()), "releases/1.0.0");
  EXPECT_EQ(Link(layout_.program()), layout_.current() + "/kvr-agent");
  EXPECT_EQ(ReadText(layout_.program()), "old program");

  // Present: nothing is touched, even with another version.
  ASSERT_TRUE(ensureCurrentSymlinks(layout_, "7.7.7"));
  EXPECT_FALSE(fs::exists(layout_.releases() + "/7.7.7"));

  WriteText(layout_.releases() + "/1.1.0/kvr-agent", "new program");
  // The old target of current moves into previous as part of the switch: current goes from 1.0.0
  // to 1.1.0 and previous becomes 1.0.0. The release folder has to be filled beforehand.
  ASSERT_TRUE(updateSymlinks(layout_, "1.1.0"));
  EXPECT_EQ(Link(layout_.current()), "releases/1.1.0");
  EXPECT_EQ(Link(layout_.previous()), "releases/1.0.0");
  EXPECT_EQ(ReadText(layout_.program()), "new program");

  WriteText(layout_.releases() + "/1.2.0/kvr-agent", "newer");
  ASSERT_TRUE(updateSymlinks(layout_, "1.2.0"));
  EXPECT_EQ(Link(layout_.previous()), "releases/1.1.0") << "a second switch replaces previous";
  EXPECT_EQ(Link(layout_.current()), "releases/1.2.0");
  EXPECT_EQ(Entries(layout_.base), (std::vector<std::string>{"current", "kvr-agent", "previous", "releases"}))
      << "no temporary link is left";
}

TEST_F(ScratchLayout, ReplaceSymlinkTakesThePlaceOfADirectoryAndStaleTempLinksGo) {
  // The file inside makes current a non-empty directory. Renaming a link over a directory fails,
  // so replaceSymlink has to clear it out of the way first.
  WriteText(layout_.current() + "/junk", "x");
  ASSERT_TRUE(replaceSymlink("releases/1.0.0", layout_.current()));
  EXPECT_EQ(Link(layout_.current()), "releases/1.0.0");

  // The leftover link points nowhere, so cleanup must look at the link itself and not its target.
  // The plain file with the same prefix, and current, which is a link without it, both have to
  // survive.
  fs::create_symlink("releases/9.9.9", layout_.base + "/.kvr-current-0123456789abcdef");
  WriteText(layout_.base + "/.kvr-notalink", "kept");
  removeStaleTempLinks(layout_);
  EXPECT_EQ(Entries(layout_.base), (std::vector<std::string>{".kvr-notalink", "current"}));
}

TEST_F(ScratchLayout, PruneRemovesOldReleasesButNeverCurrentPreviousOrOthers) {
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0", "1.4.0", "1.5.0", "0.0.0-dev"}) {
    WriteText(layout_.releases() + "/" + v + "/kvr-agent", v);
  }
  // A file named like the highest version must not be ranked. If it were, it would take one of the
  // three places and 1.3.0 would be deleted.
  WriteText(layout_.releases() + "/2.0.0", "a file, not a release");
  // The three newest are 1.5.0, 1.4.0 and 1.3.0, and 1.1.0 survives only because previous points
  // to it. That leaves 1.2.0 and 1.0.0 to be removed. The targets are relative to the base folder,
  // the same form updateSymlinks leaves behind.
  fs::create_symlink("releases/1.5.0", layout_.current());
  fs::create_symlink("releases/1.1.0", layout_.previous());
  ASSERT_TRUE(pruneOldReleases(layout_, 3));
  EXPECT_EQ(Entries(layout_.releases()),
            (std::vector<std::string>{"0.0.0-dev", "1.1.0", "1.3.0", "1.4.0", "1.5.0", "2.0.0"}));

  // Both links now dangle as well, and pruning still has to report success.
  fs::remove_all(layout_.releases());
  EXPECT_TRUE(pruneOldReleases(layout_, 3)) << "no releases folder is fine";
}

TEST_F(ScratchLayout, LockIsExclusiveFreeWhenStaleAndRemovedOnRelease) {
  // The mere presence of the file must not count as a held lock, or a crash would block updates
  // until someone deleted it.
  WriteText(layout_.lockFile(), "");  // left by a process that died holding it
  auto first = UpdateLock::Acquire(layout_);
  ASSERT_TRUE(first) << first.error().Text();

  // Both attempts come from one process, so the lock must exclude a second holder there too. POSIX
  // record locks taken with fcntl would not do that by themselves, as they belong to the process.
  auto second = UpdateLock::Acquire(layout_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "update already in progress");

  first->Release();
  EXPECT_FALSE(fs::exists(layout_.lockFile()));
  auto third = UpdateLock::Acquire(layout_);
  ASSERT_TRUE(third);
  EXPECT_TRUE(fs::exists(layout_.lockFile()));

  // A link in the lock's place is never followed.
  third->Release();
  // The link's target does not exist, so an open that followed the link and created the file would
  // leave "elsewhere" behind. That makes its absence the proof.
  fs::create_symlink(layout_.base + "/elsewhere", layout_.lockFile());
  EXPECT_FALSE(UpdateLock::Acquire(layout_));
  EXPECT_FALSE(fs::exists(layout_.base + "/elsewhere"));
}

TEST_F(ScratchLayout, StatusFileIsIndentedAndReadBack) {
  EXPECT_EQ(readStatus(layout_).status, "") << "missing file: empty result";

  // The fields are status, current, target, error and checked_at_utc. The empty target is left out
  // of the JSON below and reads back as "".
  Result result{"error", "1.0.0", "", "update already in progress", "2026-04-18T21:18:26Z"};
  writeStatus(layout_, result);
  EXPECT_EQ(ReadText(layout_.statusFile()),
            "{\n"
            "  \"status\": \"error\",\n"
            "  \"current\": \"1.0.0\",\n"
            "  \"error\": \"update already in progress\",\n"
            "  \"checked_at_utc\": \"2026-04-18T21:18:26Z\"\n"
            "}");
  EXPECT_EQ((fs::status(layout_.statusFile()).permissions() & fs::perms::all), static_cast<fs::perms>(0644));
  Result back = readStatus(layout_);
  EXPECT_EQ(back.status, "error");
  EXPECT_EQ(back.current, "1.0.0");
  EXPECT_EQ(back.target, "");
  EXPECT_EQ(back.error, "update already in progress");
  EXPECT_EQ(back.checked_at_utc, "2026-04-18T21:18:26Z");

  // A broken file reads the same as a missing one: an empty result and no error for the caller to
  // handle.
  WriteText(layout_.statusFile(), "{not json");
  EXPECT_EQ(readStatus(layout_).status, "");
}

// Each case serves its manifest (and files) and expects a check's words.
TEST(UpdateChecks, RefusalsAreReportedInTheResultAndTheStatusFile) {
  auto server = testing::ArtifactServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  // The trailing slash and blanks are there on purpose: the base URL has to be cleaned up before
  // paths are joined to it. The variable is process-wide, so it is unset at the end of the test.
  ASSERT_EQ(::setenv("KVR_ARTIFACT_BASE_URL", ((*server)->HttpURL("/") + "  ").c_str(), 1), 0);
  const Layout layout = installLayout();
  fs::remove_all(layout.base);
  fs::create_directories(layout.base);
  std::ofstream(layout.program()) << "the running program";

  const std::string sum_of_x = "2D711642B726B04401627CA9FBAC32F5C8530FB1903CC4DB02258717921A4881";  // sha256("x")
  // extra is pasted in after the artifacts object, so it must bring its own leading comma.
  auto manifest = [](std::string stable, std::string artifacts, std::string extra = "") {
    return R"({"schema_version":1,"channels":{"stable":")" + stable + R"("},"artifacts":{)" + artifacts + "}" + extra + "}";
  };
  auto artifact = [](std::string version, std::string binary, std::string sum) {
    return "\"" + version + R"(":{"linux_amd64":{"binary":")" + binary + R"(","sha256":")" + sum + R"("}})";
  };
  struct Case {
    const char* name;
    const char* running;
    std::string manifest;  // empty: none served
    const char* available_status;
    const char* update_status;
    // Left empty when the wording is not compared, as for the decode failure and the noop rows.
    std::string update_error;
  };
  const std::string good = artifact("1.4.0", "1.4.0/kvr-agent", "1.4.0/sum");
  // CheckAvailable only compares versions, so it reports "available" even where the artifacts are
  // unusable; CheckAndUpdate goes on and finds the fault. They also differ on direction: running
  // 1.5.0 with stable 1.4.0 is a noop for the first, while the second follows the channel down and
  // fails on the missing artifacts. "../../etc" has no numeric parts, compares as 0.0.0 and so is
  // not newer than 1.0.0.
  const Case cases[] = {
      {"no manifest", "v1.0.0", "", "error", "error", "manifest status 404"},
      {"not a manifest", "v1.0.0", R"({"schema_version":"1"})", "error", "error", ""},
      {"schema 2", "v1.0.0", R"({"schema_version":2,"channels":{"stable":"1.4.0"}})", "error", "error",
       "unsupported manifest schema: 2"},
      {"no stable", "v1.0.0", R"({"schema_version":1,"channels":{"beta":"1.4.0"}})", "error", "error",
       "missing stable channel version"},
      {"already there", "v1.4.0", manifest("v1.4.0", good), "noop", "noop", ""},
      {"newer running: followed down", "v1.5.0", manifest("1.4.0", ""), "noop", "error",
       "missing artifacts for target version"},
      {"artifacts under v1.4.0", "v1.0.0", manifest("1.4.0", artifact("v1.4.0", "b", "s")), "available", "error",
       "missing artifacts for target version"},
      {"below min_supported", "v1.0.0", manifest("1.4.0", good, R"(,"min_supported":"v1.5.0")"), "available", "error",
       "target below min_supported"},
      {"no paths", "v1.0.0", manifest("1.4.0", artifact("1.4.0", "", "1.4.0/sum")), "available", "error",
       "artifact paths missing"},
      {"a target that climbs", "v1.0.0", manifest("../../etc", artifact("../../etc", "b", "s")), "noop", "error",
       "invalid target version \"../../etc\""},
      {"binary missing", "v1.0.0", manifest("1.4.0", artifact("1.4.0", "nothing", "1.4.0/sum")), "available",
       "error", "download binary: status 404"},
      {"checksum file blank", "v1.0.0", manifest("1.4.0", artifact("1.4.0", "1.4.0/kvr-agent", "blank")),
       "available", "error", "download sha256: empty sha256 file"},
      {"checksum differs", "v1.0.0", manifest("1.4.0", artifact("1.4.0", "1.4.0/kvr-agent", "other")), "available",
       "error", "sha256 verify failed: checksum mismatch"},
  };
  // Manifest paths are relative to agents/ on the server, so "1.4.0/kvr-agent" in a manifest is
  // fetched from here.
  ASSERT_TRUE((*server)->Put("agents/1.4.0/kvr-agent", "x"));
  ASSERT_TRUE((*server)->Put("agents/1.4.0/sum", sum_of_x + "  kvr-agent\n"));
  ASSERT_TRUE((*server)->Put("agents/blank", " \n\t"));
  // Only the first two digits change, from 2D to 00. The digest keeps its full length and valid
  // digits, so the refusal comes from the comparison and not from its form.
  ASSERT_TRUE((*server)->Put("agents/other", "00" + sum_of_x.substr(2)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the row that serves no manifest could pick up one from an earlier run instead
    // of getting its 404.
    fs::remove((*server)->root() + "/agents/manifest.json");
    if (!c.manifest.empty()) {
      ASSERT_TRUE((*server)->Put("agents/manifest.json", c.manifest));
    }

    Result available = CheckAvailable(c.running);
    EXPECT_EQ(available.status, c.available_status) << available.error;
    EXPECT_EQ(available.current, normalizeVersion(c.running));
    Result updated = CheckAndUpdate(c.running);
    EXPECT_EQ(updated.status, c.update_status);
    if (!c.update_error.empty()) {
      EXPECT_EQ(updated.error, c.update_error);
    }
    if (std::string_view(c.update_status) == "noop") {
      // The channel may say "v1.4.0", but the result carries the normalised version.
      EXPECT_EQ(updated.target, "1.4.0");
    }
    // Refusals are recorded too: the status file has to match what CheckAndUpdate just returned.
    EXPECT_EQ(readStatus(layout).error, updated.error);
    EXPECT_EQ(readStatus(layout).checked_at_utc, updated.checked_at_utc);
    EXPECT_FALSE(fs::exists(layout.lockFile())) << "removed on return";
    // current may not exist while updates are being refused. The error_code keeps that from
    // throwing, and the empty path passes as not switched.
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(layout.current(), ec).string(), "releases/1.4.0") << "no switch";
  }
  EXPECT_FALSE(fs::exists("/etc/kvr-agent.new"));
  EXPECT_TRUE(fs::exists(layout.releases() + "/1.4.0/kvr-agent.new")) << "a failed download stays for pruning";

  {
    auto held = UpdateLock::Acquire(layout);
    ASSERT_TRUE(held);
    // The test itself holds the lock, so the update is refused before it can start. The refusal
    // still reaches the status file, which means that file is written without owning the lock.
    Result busy = CheckAndUpdate("v1.0.0");
    EXPECT_EQ(busy.status, "error");
    EXPECT_EQ(busy.error, "update already in progress");
    EXPECT_EQ(readStatus(layout).error, "update already in progress");
  }
  ::unsetenv("KVR_ARTIFACT_BASE_URL");
  fs::remove_all(layout.base);
}

}  // namespace
}  // namespace kvr::update
