// The update module's pure pieces, its layout and lock in a scratch folder,
// and the refusals of both checks against a real artifact server. Runs in the
// sandbox: the checks write the sandbox's /opt/kvr-agent. The applied update
// with its restart and guard is the e2e tests' (tests/e2e/update.test.js).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/spawn.h"
#include "support/artifact_server.h"
#include "support/loopback.h"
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
  // Up to three numeric parts count, a missing or non-numeric part reads as 0, and text after the
  // digits is dropped, so "1.2.3-rc1" equals "1.2.3" and "1.2.3a" is below "1.2.4". Parts compare
  // as numbers, which puts 1.4.0 below 1.10.0, and a part too long for an integer must still rank
  // above 1 instead of wrapping round.
  const Case compares[] = {
      {"1.4.0", "1.4.0", 0},  {"1.2.3-rc1", "1.2.3", 0}, {"1.2.3", "1.2.3.9", 0}, {"1.2", "1.2.0", 0},
      {"1.4.0", "1.10.0", -1}, {"2.0.0", "1.99.99", 1},  {"", "0.0.0", 0},        {"x.y.z", "0.0.0", 0},
      {"1.2.3a", "1.2.4", -1}, {"0.0.0-dev", "1.0.0", -1}, {"99999999999999999999999.0.0", "1.0.0", 1},
  };
  for (const Case& c : compares) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.compare);
    // Swapping the arguments must flip the sign, so each row checks both directions; a row with 0
    // stays 0.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.compare);
  }

  // Surrounding white space and one leading "v" go; a suffix such as "-dev" stays, so a normalised
  // version is not necessarily three plain numbers.
  EXPECT_EQ(normalizeVersion("  v1.4.0\n"), "1.4.0");
  EXPECT_EQ(normalizeVersion("vv1"), "v1") << "one v only";
  EXPECT_EQ(normalizeVersion("V1.4.0"), "V1.4.0") << "lower-case v only";
  EXPECT_EQ(normalizeVersion("v0.0.0-dev"), "0.0.0-dev");

  for (const char* yes : {"1.2.3", "0.0.0", "10.20.30"}) EXPECT_TRUE(isSemverLike(yes)) << yes;
  // The test is strict and trims nothing: "v1.2.3" and "1.2.3 " both fail. Text from outside
  // therefore has to pass through normalizeVersion first.
  for (const char* no : {"v1.2.3", "1.2", "1.2.3-rc1", "1.2.3.4", "1..3", "", "0.0.0-dev", "1.2.3 "}) {
    EXPECT_FALSE(isSemverLike(no)) << no;
  }

  // A release name may be wider than a plain version, since "0.0.0-dev" and a "+build_7" suffix
  // pass here, although isSemverLike turns the first of them down.
  for (const char* yes : {"1.2.3", "0.0.0-dev", "1.2.3+build_7"}) EXPECT_TRUE(isReleaseName(yes)) << yes;
  // The name becomes a folder below releases, so a slash, a leading dot, a space, an empty name
  // and a 65-character name are all refused. Were "../../etc" let through, the path built from it
  // would leave the releases folder.
  for (const std::string& no : std::vector<std::string>{"", ".", "..", "../../etc", "1.2/3", ".hidden", "1 2", std::string(65, '1')}) {
    EXPECT_FALSE(isReleaseName(no)) << no;
  }
}

TEST(UpdateManifest, DecodesLenientlyAndFailsOnWrongTypes) {
  // Field and platform keys match in any letter case here (MIN_SUPPORTED, Linux_AMD64), and
  // unknown fields such as "extra" are skipped. A version whose entry lacks linux_amd64 still gets
  // a map entry, with empty paths.
  auto manifest = decodeManifest(R"({
    "schema_version": 1, "latest": "1.5.0", "MIN_SUPPORTED": "1.0.0", "released_at": "2026-04-01T00:00:00Z",
    "extra": {"ignored": true},
    "channels": {"stable": "v1.4.0", "beta": "1.5.0"},
    "artifacts": {
      "1.4.0": {"linux_amd64": {"binary": "1.4.0/kvr-agent", "sha256": "1.4.0/kvr-agent.sha256"}, "linux_arm64": {}},
      "v1.5.0": {"Linux_AMD64": {"binary": "b", "sha256": "s", "holder": "h", "holder_sha256": "hs", "size": 7}},
      "1.3.0": {}
    }})");
  ASSERT_TRUE(manifest) << manifest.error().Text();
  EXPECT_EQ(manifest->schema_version, 1);
  EXPECT_EQ(manifest->min_supported, "1.0.0");
  EXPECT_EQ(manifest->channels.at("stable"), "v1.4.0");
  EXPECT_EQ(manifest->artifacts.at("1.4.0").binary, "1.4.0/kvr-agent");
  EXPECT_EQ(manifest->artifacts.at("1.4.0").sha256, "1.4.0/kvr-agent.sha256");
  // Because the "v" is not stripped from artifact keys, a lookup of "1.4.0" does not find
  // "v1.4.0". The refusal case "artifacts under v1.4.0" further down relies on this.
  EXPECT_EQ(manifest->artifacts.at("v1.5.0").binary, "b") << "keys are kept as written";
  EXPECT_EQ(manifest->artifacts.at("v1.5.0").holder, "h");
  EXPECT_EQ(manifest->artifacts.at("v1.5.0").holder_sha256, "hs");
  EXPECT_EQ(manifest->artifacts.at("1.4.0").holder, "") << "optional";
  EXPECT_EQ(manifest->artifacts.at("1.3.0").binary, "");

  // A known field of the wrong type fails the whole decode instead of falling back to a default.
  // That holds at every depth tried here, down to a holder given as true, and for a fraction where
  // a whole number belongs.
  for (const char* bad : {R"({"schema_version": "1"})", R"({"schema_version": 1.5})", R"({"channels": []})",
                          R"({"channels": {"stable": 1}})", R"({"artifacts": {"1.0.0": "x"}})",
                          R"({"artifacts": {"1.0.0": {"linux_amd64": {"binary": 3}}}})",
                          R"({"artifacts": {"1.0.0": {"linux_amd64": {"holder": true}}}})", "[1]", "{", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeManifest(bad));
  }
  // A missing schema_version decodes to 0 without an error, so a successful decode does not mean
  // the schema is supported; the check tests that separately and reports "unsupported manifest
  // schema".
  auto empty = decodeManifest("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->schema_version, 0);
}

TEST(UpdateManifest, ChecksumFileFirstField) {
  struct Case {
    const char* body;
    const char* want;  // nullptr: fails
  };
  const Case cases[] = {
      {"ABCDEF0123\n", "ABCDEF0123"},
      {"abc123  kvr-agent\n", "abc123"},
      {"\n\t  abc123 *kvr-agent", "abc123"},
      {" \n\t ", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The field ends at the first white space after it starts, so the file name and its "*" marker
    // drop off. Neither length nor letter case is touched: "abc123" passes although it is no full
    // digest, and a wrong one shows up when the file is verified.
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
    // nullopt stands for a variable that is not set and "" for one set to nothing; both end in the
    // default.
    std::optional<std::string_view> mode;
    std::optional<std::string_view> interval;
    bool enabled;
    const char* want_mode;
    // Compared for enabled rows alone, so the 0s in the "off" and "disabled" rows is a filler and
    // not a promise about the returned interval.
    Duration want_interval;
    std::vector<std::string> lines;
  };
  // Mode is trimmed and lower-cased, and an unknown one becomes "notify" with a warning. An
  // interval that is too small falls back to the 30-minute default and is not raised to the
  // minimum: "60s" is taken as it is, but "30s" gives 30 minutes. "-5m" parses and then counts as
  // too small, while "45" fails to parse for want of a unit.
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
    // The messages come back through lines, so the exact wording and order can be compared; a
    // warning precedes the line that states the settings in force.
    PeriodicSettings settings = periodicSettings(c.mode, c.interval, lines);
    EXPECT_EQ(settings.enabled, c.enabled);
    EXPECT_EQ(settings.mode, c.want_mode);
    if (c.enabled) {
      EXPECT_EQ(settings.interval, c.want_interval);
    }
    EXPECT_EQ(lines, c.lines);
  }

  struct Keep {
    std::optional<std::string_view> value;
    int want;
  };
  // The smallest count accepted here is 2: "1" and "-4" give the default of 3. No trimming is
  // done, so " 5" also gives 3, and "99999999999", which does not fit a 32-bit int, falls back
  // instead of overflowing.
  const Keep keeps[] = {{std::nullopt, 3}, {"", 3}, {"5", 5}, {"+2", 2}, {"1", 3}, {"-4", 3}, {" 5", 3}, {"x", 3},
                        {"99999999999", 3}};
  for (const Keep& k : keeps) EXPECT_EQ(keepReleases(k.value), k.want) << k.value.value_or("<unset>");
}

// A fake clock: sleeping moves it on, each check takes its scripted time.
TEST(UpdatePeriodic, FirstCheckAfterTheDelayThenTheGridWithMissedTicksDropped) {
  using Time = std::chrono::steady_clock::time_point;
  const Time zero{};
  Time now = zero;
  // Sleeping until a moment already past leaves the clock alone. This matters at 225 s, when the
  // overdue tick of 135 s is waited for: the check must start at once, and the clock must not run
  // backwards.
  const PeriodicClock clock{[&] { return now; }, [&](Time until) { now = std::max(now, until); }};
  // Interval 60 s from the end of the first check (15 s); the second takes
  // 150 s, so the ticks at 135 s and 195 s fall due during it: one runs at
  // once when it ends, the other is dropped, and the grid goes on at 255 s.
  const std::vector<Duration> takes = {5s, 150s, 1s, 1s};
  std::vector<std::pair<Duration, Duration>> checks;  // start, end
  runPeriodic(10s, 60s, clock, [&] {
    const Duration start = now - zero;
    // checks still holds just the finished checks at this point, so its size is the index of the
    // one now running. Adding the entry before this line would pick the next check's duration.
    now += takes[checks.size()];
    checks.emplace_back(start, now - zero);
    // Returning false ends runPeriodic; without it the loop would go on past the end of takes.
    return checks.size() < takes.size();
  });
  const std::vector<std::pair<Duration, Duration>> want = {{10s, 15s}, {75s, 225s}, {225s, 226s}, {255s, 256s}};
  EXPECT_EQ(checks, want);
  // Equal times are allowed, because the third check starts at 225 s, the very moment the second
  // one ends.
  for (std::size_t i = 1; i < checks.size(); ++i) EXPECT_GE(checks[i].first, checks[i - 1].second) << "no overlap";
}

TEST(UpdateLayout, PruneSelectionKeepsTheNewestAndTheProtected) {
  auto rel = [](const char* name) { return Rel{name, std::string("/r/") + name}; };
  // The order is mixed, so the selection has to sort by itself. The last two names and "0.0.0-dev"
  // are not plain versions: they are neither offered for removal nor counted. If "v9.9.9" took one
  // of the three places, 1.3.0 would wrongly be selected below.
  std::vector<Rel> releases = {rel("1.0.0"), rel("1.2.0"), rel("1.5.0"), rel("1.1.0"), rel("1.4.0"),
                               rel("1.3.0"), rel("0.0.0-dev"), rel("v9.9.9"), rel("1.10.0-rc1")};
  auto names = [](const std::vector<Rel>& rels) {
    std::vector<std::string> out;
    for (const Rel& r : rels) out.push_back(r.name);
    return out;
  };
  // current 1.5.0, previous 1.1.0: 1.5.0, 1.4.0, 1.3.0 are the newest three.
  EXPECT_EQ(names(pruneSelection(releases, {"/r/1.5.0", "/r/1.1.0"}, 3)), (std::vector<std::string>{"1.2.0", "1.0.0"}));
  // With nothing protected and two kept, 1.5.0 and 1.4.0 stay and the rest come back newest first;
  // the order is part of what is compared.
  EXPECT_EQ(names(pruneSelection(releases, {}, 2)), (std::vector<std::string>{"1.3.0", "1.2.0", "1.1.0", "1.0.0"}));
  EXPECT_EQ(names(pruneSelection(releases, {"/r/1.0.0"}, 10)), std::vector<std::string>{});
}

TEST(UpdateLayout, ProbeAddressFollowsTheListenAddress) {
  struct Case {
    const char* listen;
    const char* want;
  };
  // An empty or wildcard host means every interface and is no address to connect to, so it becomes
  // the loopback address of the same family: "[::]:9100" turns into "[::1]:9100". A specific host
  // is kept, as the agent may not be listening on loopback.
  const Case cases[] = {
      {":18888", "http://127.0.0.1:18888"},       {"0.0.0.0:9000", "http://127.0.0.1:9000"},
      {"127.0.0.2:9000", "http://127.0.0.2:9000"}, {"[::]:9100", "http://[::1]:9100"},
      {"[::1]:9100", "http://[::1]:9100"},         {"localhost:7000", "http://localhost:7000"},
  };
  for (const Case& c : cases) EXPECT_EQ(probeBaseURL(c.listen), c.want) << c.listen;
}

// Gives each test an empty install folder of its own. The functions under test take the Layout as
// an argument, so pointing its base at a scratch folder is enough to keep them out of the real
// installation.
class ScratchLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/kvr-update-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    layout_.base = dir;
  }
  void TearDown() override { fs::remove_all(layout_.base); }

  // The stream follows links: writing to program() once it is a link would overwrite the file in
  // the current release. Tests that want a plain program back remove the link first.
  static void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  static std::string ReadText(const std::string& path) { return ReadFile(path).value_or("<unreadable>"); }
  // Returns the link's text as stored, one step only, so a relative target can be told from an
  // absolute one. A path that is missing or is no link gives an empty string and no exception.
  static std::string Link(const std::string& path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
  }
  std::vector<std::string> Entries(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // The iterator's order is unspecified. After sorting, dot names come before letters, so a
    // forgotten temporary name would be the first entry.
    std::sort(names.begin(), names.end());
    return names;
  }

  Layout layout_;
};

TEST_F(ScratchLayout, FlatInstallMigratesThenSwitchesTwice) {
  WriteText(layout_.program(), "old program");
  WriteText(layout_.base + "/kvr-holder", "old holder");
  // The plain program and its holder are copied into releases/1.0.0, current is pointed there, and
  // the program's own path becomes a link through current. From then on a switch only has to move
  // current.
  ASSERT_TRUE(ensureCurrentSymlinks(layout_, "1.0.0"));
  for (const auto& [name, text] : {std::pair{"kvr-agent", "old program"}, {"kvr-holder", "old holder"}}) {
    const std::string copy = layout_.releases() + "/1.0.0/" + name;
    EXPECT_EQ(ReadText(copy), text);
    // WriteText creates the files without execute permission, so 0755 here has to come from the
    // migration itself.
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, static_cast<fs::perms>(0755)) << name;
  }
  EXPECT_EQ(Link(layout_.current()), "releases/1.0.0");
  EXPECT_EQ(Link(layout_.program()), layout_.current() + "/kvr-agent");
  EXPECT_EQ(ReadText(layout_.program()), "old program");

  // Present: nothing is touched, even with another version.
  ASSERT_TRUE(ensureCurrentSymlinks(layout_, "7.7.7"));
  EXPECT_FALSE(fs::exists(layout_.releases() + "/7.7.7"));

  WriteText(layout_.releases() + "/1.1.0/kvr-agent", "new program");
  // The arguments are the target and then the version now running. previous is taken from the
  // running version and not from where current led, which makes the difference in the switch to
  // 1.2.0 below.
  ASSERT_TRUE(updateSymlinks(layout_, "1.1.0", "1.0.0"));
  EXPECT_EQ(Link(layout_.current()), "releases/1.1.0");
  EXPECT_EQ(Link(layout_.previous()), "releases/1.0.0");
  EXPECT_EQ(ReadText(layout_.program()), "new program");

  // The restart into 1.1.0 never happened: 1.0.0 still runs, and it is what
  // a rollback from the next release must go back to, not 1.1.0.
  WriteText(layout_.releases() + "/1.2.0/kvr-agent", "newer");
  ASSERT_TRUE(updateSymlinks(layout_, "1.2.0", "1.0.0"));
  EXPECT_EQ(Link(layout_.previous()), "releases/1.0.0");
  EXPECT_EQ(Link(layout_.current()), "releases/1.2.0");
  // Going from 1.2.0 to 1.1.0 works like any other switch: the function does not compare the two
  // versions.
  ASSERT_TRUE(updateSymlinks(layout_, "1.1.0", "1.2.0"));
  EXPECT_EQ(Link(layout_.previous()), "releases/1.2.0") << "a second switch replaces previous";
  EXPECT_EQ(Entries(layout_.base),
            (std::vector<std::string>{"current", "kvr-agent", "kvr-holder", "previous", "releases"}))
      << "no temporary link is left";

  // A package installed over the layout puts a plain program back: that
  // program runs now, so it becomes its release and current again.
  fs::remove(layout_.program());
  WriteText(layout_.program(), "packaged 1.3.0");
  WriteText(layout_.base + "/kvr-holder", "packaged holder");
  // This call migrates although current exists, because the program is a plain file again; the
  // 7.7.7 call above found a link there and did nothing.
  ASSERT_TRUE(ensureCurrentSymlinks(layout_, "1.3.0"));
  EXPECT_EQ(ReadText(layout_.releases() + "/1.3.0/kvr-agent"), "packaged 1.3.0");
  EXPECT_EQ(ReadText(layout_.releases() + "/1.3.0/kvr-holder"), "packaged holder");
  EXPECT_EQ(Link(layout_.current()), "releases/1.3.0");
  EXPECT_EQ(Link(layout_.program()), layout_.current() + "/kvr-agent");

  // An installation from before the holder migrates without one.
  fs::remove(layout_.program());
  // A holder left at the base would be copied along, as it was for 1.3.0. The exact listing below
  // also shows that the copy leaves no temporary file in the release folder.
  fs::remove(layout_.base + "/kvr-holder");
  WriteText(layout_.program(), "packaged 1.3.1");
  ASSERT_TRUE(ensureCurrentSymlinks(layout_, "1.3.1"));
  EXPECT_EQ(Entries(layout_.releases() + "/1.3.1"), std::vector<std::string>{"kvr-agent"});
}

TEST_F(ScratchLayout, ReplaceSymlinkTakesThePlaceOfADirectoryAndStaleTempLinksGo) {
  // Makes current a directory with something in it. A rename cannot put a link over a directory,
  // so replaceSymlink has to clear the directory away first.
  WriteText(layout_.current() + "/junk", "x");
  ASSERT_TRUE(replaceSymlink("releases/1.0.0", layout_.current()));
  EXPECT_EQ(Link(layout_.current()), "releases/1.0.0");

  // The target does not exist, so the clean-up must look at the link itself: a test that follows
  // links would report the name as missing and leave it. The regular file written next shares the
  // ".kvr-" prefix but must stay.
  fs::create_symlink("releases/9.9.9", layout_.base + "/.kvr-current-0123456789abcdef");
  WriteText(layout_.base + "/.kvr-notalink", "kept");
  removeStaleTempLinks(layout_);
  EXPECT_EQ(Entries(layout_.base), (std::vector<std::string>{".kvr-notalink", "current"}));
}

TEST_F(ScratchLayout, PruneRemovesOldReleasesButNeverCurrentPreviousOrOthers) {
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0", "1.4.0", "1.5.0", "0.0.0-dev"}) {
    WriteText(layout_.releases() + "/" + v + "/kvr-agent", v);
  }
  // If this file counted as a release it would be the newest and push 1.3.0 out of the three that
  // are kept.
  WriteText(layout_.releases() + "/2.0.0", "a file, not a release");
  fs::create_symlink("releases/1.5.0", layout_.current());
  fs::create_symlink("releases/1.1.0", layout_.previous());
  // 1.5.0, 1.4.0 and 1.3.0 stay as the newest three and 1.1.0 stays because previous leads to it,
  // so four plain versions survive a limit of three. 1.0.0 and 1.2.0 go.
  ASSERT_TRUE(pruneOldReleases(layout_, 3));
  EXPECT_EQ(Entries(layout_.releases()),
            (std::vector<std::string>{"0.0.0-dev", "1.1.0", "1.3.0", "1.4.0", "1.5.0", "2.0.0"}));

  fs::remove_all(layout_.releases());
  EXPECT_TRUE(pruneOldReleases(layout_, 3)) << "no releases folder is fine";
}

TEST_F(ScratchLayout, LockIsExclusiveFreeWhenStaleAndRemovedOnRelease) {
  WriteText(layout_.lockFile(), "");  // left by a process that died holding it
  auto first = UpdateLock::Acquire(layout_);
  ASSERT_TRUE(first) << first.error().Text();

  // Both attempts come from one process, so the lock has to work within a process too. A POSIX
  // record lock would not refuse here, since it belongs to the process as a whole.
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
  // The link's target does not exist. Opening the lock through the link with a create flag would
  // make that file, so its absence afterwards shows that the link was not followed.
  fs::create_symlink(layout_.base + "/elsewhere", layout_.lockFile());
  EXPECT_FALSE(UpdateLock::Acquire(layout_));
  EXPECT_FALSE(fs::exists(layout_.base + "/elsewhere"));
}

TEST_F(ScratchLayout, StatusFileIsIndentedAndReadBack) {
  EXPECT_EQ(readStatus(layout_).status, "") << "missing file: empty result";

  Result result{"error", "1.0.0", "", "update already in progress", "2026-04-18T21:18:26Z"};
  writeStatus(layout_, result);
  // Empty fields are left out, so the empty target has no line here and reads back as "". The text
  // ends at the brace with no newline, and the comparison is exact.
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

  // A damaged file reads like a missing one, as an empty result, so a caller cannot tell the two
  // apart from the status alone.
  WriteText(layout_.statusFile(), "{not json");
  EXPECT_EQ(readStatus(layout_).status, "");
}

// The guard script itself, run with /bin/sh as its unit would run it, with
// no wait. The previous release's program is a stand-in probe that records
// its arguments and input and exits with the status in probe.exit; a fake
// systemctl on PATH records its calls.
class GuardScript : public ScratchLayout {
 protected:
  void SetUp() override {
    // Has to run first: it creates the scratch folder from which log_ and every path below are
    // built.
    ScratchLayout::SetUp();
    log_ = layout_.base + "/log";
    fs::create_directories(log_);
    fs::create_directories(layout_.stateDir());
    WriteExecutable(layout_.base + "/bin/systemctl", "echo \"$*\" >>" + log_ + "/systemctl\n");
    WriteExecutable(layout_.releases() + "/1.0.0/kvr-agent", "echo \"$*\" >>" + log_ + "/probe.args\ncat >" + log_ +
                                                                   "/probe.input\nexit $(cat " + log_ + "/probe.exit)\n");
    // Written without execute permission. The guard has to probe with the previous release's
    // program, since the new one may be the very thing that does not start.
    WriteText(layout_.releases() + "/1.1.0/kvr-agent", "the new release");
    fs::create_symlink("releases/1.1.0", layout_.current());
    fs::create_symlink("releases/1.0.0", layout_.previous());
    fs::create_symlink(layout_.current() + "/kvr-agent", layout_.program());
  }

  static void WriteExecutable(const std::string& path, const std::string& body) {
    WriteText(path, "#!/bin/sh\n" + body);
    fs::permissions(path, static_cast<fs::perms>(0755));
  }

  ExitStatus RunGuard(const std::string& token_copy = "") {
    ProcessSpec spec;
    // With "sh -c" the word after the script becomes $0, so the guard's own arguments start at $1.
    // Dropping "guard" would shift each of them by one.
    spec.argv = {"/bin/sh", "-c", std::string(kGuardScript), "guard"};
    for (std::string& arg : guardArguments(layout_, "1.1.0", "http://127.0.0.1:1", token_copy, 0s)) {
      spec.argv.push_back(std::move(arg));
    }
    // The scratch bin folder comes first so that the fake systemctl is found before a real one;
    // the rest of PATH still supplies tools such as cat.
    spec.env = {"PATH=" + layout_.base + "/bin:" + std::getenv("PATH")};
    auto ran = kvr::Run(spec);
    EXPECT_TRUE(ran) << ran.error().Text();
    output_ = ran ? ran->output : "";
    return ran ? ran->status : ExitStatus{};
  }

  std::string log_;
  std::string output_;
};

TEST_F(GuardScript, RollsBackOnlyOnTheProbesUnhealthyVerdict) {
  struct Case {
    const char* name;
    // Runs after a fresh SetUp. The lambdas capture this and read log_ and layout_ when called, so
    // they see the new folder; paths captured by value here would name one already deleted.
    std::function<void()> arrange;
    int want_exit;
    bool probed;
    bool rolled_back;
  };
  // Exit status 1 from the probe is the verdict "unhealthy" and the one status here that rolls
  // back; the guard itself still ends with 0. A shell reports 126 for a file it finds but may not
  // execute. That says nothing about the new release, so the guard passes it on and leaves the
  // links alone.
  const Case cases[] = {
      {"healthy", [this] { WriteText(log_ + "/probe.exit", "0"); }, 0, true, false},
      // A release that never comes up, or answers with another version.
      {"unhealthy", [this] { WriteText(log_ + "/probe.exit", "1"); }, 0, true, true},
      {"the probe cannot run",
       [this] { fs::permissions(layout_.releases() + "/1.0.0/kvr-agent", static_cast<fs::perms>(0644)); },
       126, false, false},
      {"no previous link", [this] { fs::remove(layout_.previous()); }, 0, false, false},
      {"previous leads nowhere",
       [this] {
         fs::remove(layout_.previous());
         fs::create_symlink("releases/0.9.0", layout_.previous());
       },
       0, false, false},
      {"the switch was undone",
       [this] {
         fs::remove(layout_.current());
         // current no longer leads to the 1.1.0 that the guard was given, so there is no switch
         // left to undo and the probe is not run.
         fs::create_symlink("releases/1.0.0", layout_.current());
       },
       0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already called SetUp once before the body, hence the tear-down first. Each
    // case then starts from new links and empty logs, and a probe.args left by one case cannot
    // satisfy the next.
    TearDown();
    SetUp();
    c.arrange();
    // Recorded after arranging, because the case with the undone switch changes current itself;
    // what counts is that the guard leaves it as it found it.
    const std::string current_arranged = Link(layout_.current());
    ExitStatus status = RunGuard();
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, c.want_exit) << output_;
    EXPECT_EQ(fs::exists(log_ + "/probe.args"), c.probed) << output_;
    if (c.rolled_back) {
      EXPECT_EQ(ReadText(log_ + "/probe.args"), "--probe http://127.0.0.1:1 1.1.0\n");
      EXPECT_EQ(Link(layout_.current()), "releases/1.0.0");
      EXPECT_EQ(Link(layout_.program()), layout_.current() + "/kvr-agent");
      EXPECT_EQ(ReadText(layout_.rejectedFile()), "1.1.0\n");
      EXPECT_EQ(readRejected(layout_), "1.1.0");
      EXPECT_EQ(ReadText(log_ + "/systemctl"), "restart --no-block kvr-agent\n");
    } else {
      EXPECT_EQ(Link(layout_.current()), current_arranged);
      EXPECT_FALSE(fs::exists(layout_.rejectedFile()));
      EXPECT_FALSE(fs::exists(log_ + "/systemctl"));
    }
    EXPECT_EQ(Entries(layout_.base).front(), "bin") << "no temporary name is left";
    // After a rollback the state folder holds the rejected version's file and nothing else; in the
    // other cases it stays empty.
    EXPECT_EQ(Entries(layout_.stateDir()).size(), c.rolled_back ? 1u : 0u);
  }
}

TEST_F(GuardScript, TokenReachesTheProbeOnItsInputOnly) {
  WriteText(log_ + "/probe.exit", "0");
  const std::string copy = layout_.base + "/.kvr-guard-token-x";
  WriteText(copy, "copied-token\n");
  RunGuard(copy);
  // The file ends in a newline and the probe's input does not, so the guard strips it before
  // handing the token over.
  EXPECT_EQ(ReadText(log_ + "/probe.input"), "copied-token");
  EXPECT_FALSE(fs::exists(copy)) << "the copy goes once read";
  EXPECT_EQ(ReadText(log_ + "/probe.args"), "--probe http://127.0.0.1:1 1.1.0\n");

  // A token file is read after the wait; one that cannot be read counts as
  // an agent that cannot start.
  ASSERT_EQ(::setenv("KVR_AGENT_TOKEN_FILE", (layout_.base + "/token").c_str(), 1), 0);
  WriteText(layout_.base + "/token", "file-token\n");
  RunGuard();
  EXPECT_EQ(ReadText(log_ + "/probe.input"), "file-token");
  fs::remove(layout_.base + "/token");
  // Clears the record of the two earlier runs; otherwise the check below that no probe ran would
  // find their file.
  fs::remove(log_ + "/probe.args");
  RunGuard();
  ::unsetenv("KVR_AGENT_TOKEN_FILE");
  EXPECT_FALSE(fs::exists(log_ + "/probe.args"));
  // A rollback without any probe, unlike the 126 case above: the unreadable token is itself taken
  // as proof that the new release cannot start.
  EXPECT_EQ(Link(layout_.current()), "releases/1.0.0");
  EXPECT_EQ(readRejected(layout_), "1.1.0");
}

// The probe mode against a real server: the files health and version stand
// for the agent's routes.
TEST(UpdateProbe, HealthyOnlyWithBothRoutesAndTheVersionWithItsV) {
  auto server = testing::ArtifactServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_TRUE((*server)->Put("agent/health", "ok"));
  ASSERT_TRUE((*server)->Put("agent/version", "{\"version\":\"v1.4.0\"}\n"));
  ASSERT_TRUE((*server)->Put("plain/health", "ok"));
  ASSERT_TRUE((*server)->Put("plain/version", "{\"version\":\"1.4.0\"}\n"));
  // Nothing listens on this port, so connecting is refused at once and the test needs no timeout.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  struct Case {
    std::string base;
    const char* target;
    std::string want_error;  // a part of it; empty: healthy
  };
  // The target is given without its "v" but the route must answer with it, so "/plain", which
  // reports "1.4.0", fails for target 1.4.0. /health is asked first, as the 404 case shows. The
  // redirect leads to the healthy "/agent", so that case would pass if the redirect were followed.
  const Case cases[] = {
      {(*server)->HttpURL("/agent"), "1.4.0", ""},
      {(*server)->HttpURL("/agent"), "1.5.0", "/version does not report v1.5.0: \"{\\\"version\\\":\\\"v1.4.0\\\"}\""},
      {(*server)->HttpURL("/plain"), "1.4.0", "/version does not report v1.4.0"},
      {(*server)->HttpURL("/missing"), "1.4.0", "/health: status 404"},
      {closed, "1.4.0", "/health: Get \"" + closed + "/health\": connection refused"},
      // The token never follows a redirect.
      {(*server)->HttpURL("/redirect/301/agent"), "1.4.0", "redirected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.target);
    auto probed = probeAgent(c.base, c.target, "token");
    if (c.want_error.empty()) {
      EXPECT_TRUE(probed) << probed.error().Text();
    } else {
      ASSERT_FALSE(probed);
      EXPECT_NE(probed.error().Text().find(c.want_error), std::string::npos) << probed.error().Text();
    }
  }
}

// Each case serves its manifest (and files) and expects a check's words.
TEST(UpdateChecks, RefusalsAreReportedInTheResultAndTheStatusFile) {
  auto server = testing::ArtifactServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  // The trailing slash and the two spaces are deliberate input: the base has to be tidied before
  // paths are joined to it, or the served files would not be found.
  ASSERT_EQ(::setenv("KVR_ARTIFACT_BASE_URL", ((*server)->HttpURL("/") + "  ").c_str(), 1), 0);
  const Layout layout = installLayout();
  fs::remove_all(layout.base);
  fs::create_directories(layout.base);
  std::ofstream(layout.program()) << "the running program";

  // Upper case, while the apply test publishes the same digest in lower case. The holder cases
  // expect an error about the holder, so the spelling of the program's sum must not be reported as
  // a mismatch.
  const std::string sum_of_x = "2D711642B726B04401627CA9FBAC32F5C8530FB1903CC4DB02258717921A4881";  // sha256("x")
  auto manifest = [](std::string stable, std::string artifacts, std::string extra = "") {
    return R"({"schema_version":1,"channels":{"stable":")" + stable + R"("},"artifacts":{)" + artifacts + "}" + extra + "}";
  };
  // The holder text is pasted straight after the sha256 value, so it has to bring its own leading
  // comma, as the lambda below does; extra in the manifest lambda follows the same rule.
  auto artifact = [](std::string version, std::string binary, std::string sum, std::string holder = "") {
    return "\"" + version + R"(":{"linux_amd64":{"binary":")" + binary + R"(","sha256":")" + sum + "\"" + holder + "}}";
  };
  auto holder = [](std::string path, std::string sum) {
    return R"(,"holder":")" + path + R"(","holder_sha256":")" + sum + "\"";
  };
  struct Case {
    const char* name;
    const char* running;
    std::string manifest;  // empty: none served
    const char* available_status;
    const char* update_status;
    std::string update_error;
  };
  const std::string good = artifact("1.4.0", "1.4.0/kvr-agent", "1.4.0/sum");
  // The two checks differ on purpose of use: the first only compares versions, so it can say
  // "available" where the update then fails on artifacts. With 1.5.0 running and stable at 1.4.0
  // the first says "noop", but the update follows the channel down. "../../etc" ranks no higher
  // than 1.0.0, hence "noop", and the update refuses the name itself.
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
      {"holder without its checksum", "v1.0.0",
       manifest("1.4.0", artifact("1.4.0", "1.4.0/kvr-agent", "1.4.0/sum", R"(,"holder":"1.4.0/kvr-agent")")),
       "available", "error", "holder artifact paths incomplete"},
      {"holder missing", "v1.0.0",
       manifest("1.4.0", artifact("1.4.0", "1.4.0/kvr-agent", "1.4.0/sum", holder("nothing", "1.4.0/sum"))),
       "available", "error", "download holder: status 404"},
      {"holder checksum blank", "v1.0.0",
       manifest("1.4.0", artifact("1.4.0", "1.4.0/kvr-agent", "1.4.0/sum", holder("1.4.0/kvr-agent", "blank"))),
       "available", "error", "download holder sha256: empty sha256 file"},
      {"holder checksum differs", "v1.0.0",
       manifest("1.4.0", artifact("1.4.0", "1.4.0/kvr-agent", "1.4.0/sum", holder("1.4.0/kvr-agent", "other"))),
       "available", "error", "holder sha256 verify failed: checksum mismatch"},
  };
  ASSERT_TRUE((*server)->Put("agents/1.4.0/kvr-agent", "x"));
  ASSERT_TRUE((*server)->Put("agents/1.4.0/sum", sum_of_x + "  kvr-agent\n"));
  ASSERT_TRUE((*server)->Put("agents/blank", " \n\t"));
  // Replaces the first two digits, so the sum keeps its proper length and fails on its value
  // alone.
  ASSERT_TRUE((*server)->Put("agents/other", "00" + sum_of_x.substr(2)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's manifest would otherwise still be served, and a case with an empty
    // manifest would not get its 404.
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
      EXPECT_EQ(updated.target, "1.4.0");
    }
    // The update writes its result to the status file on refusals and no-ops alike, so both must
    // agree after every case.
    EXPECT_EQ(readStatus(layout).error, updated.error);
    EXPECT_EQ(readStatus(layout).checked_at_utc, updated.checked_at_utc);
    EXPECT_FALSE(fs::exists(layout.lockFile())) << "removed on return";
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(layout.current(), ec).string(), "releases/1.4.0") << "no switch";
  }
  EXPECT_FALSE(fs::exists("/etc/kvr-agent.new"));
  EXPECT_TRUE(fs::exists(layout.releases() + "/1.4.0/kvr-agent.new")) << "a failed download stays for pruning";
  // Several cases have a good program and a bad holder. The program still has no final name after
  // them, so it must keep its ".new" name until the holder has been verified as well.
  EXPECT_FALSE(fs::exists(layout.releases() + "/1.4.0/kvr-agent")) << "no release folder looks whole";

  {
    auto held = UpdateLock::Acquire(layout);
    ASSERT_TRUE(held);
    Result busy = CheckAndUpdate("v1.0.0");
    EXPECT_EQ(busy.status, "error");
    EXPECT_EQ(busy.error, "update already in progress");
    // The refused run still writes the status file, although it does not hold the lock.
    EXPECT_EQ(readStatus(layout).error, "update already in progress");
  }
  ::unsetenv("KVR_ARTIFACT_BASE_URL");
  fs::remove_all(layout.base);
}

// An update applied with fake systemd-run and systemctl on PATH: each
// records its first argument and where "current" leads at that moment, and
// exits with the status in its .exit file.
TEST(UpdateApply, GuardFirstLinksBackOnFailureRejectedVersionSkipped) {
  auto server = testing::ArtifactServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_EQ(::setenv("KVR_ARTIFACT_BASE_URL", (*server)->HttpURL("/").c_str(), 1), 0);
  const Layout layout = installLayout();
  fs::remove_all(layout.base);
  fs::create_directories(layout.base);
  std::ofstream(layout.program()) << "the running program";
  std::ofstream(layout.base + "/kvr-holder") << "the running holder";
  const std::string fake = "/tmp/kvr-update-fake";
  fs::remove_all(fake);
  for (const char* tool : {"systemd-run", "systemctl"}) {
    const std::string path = fake + "/" + tool;
    fs::create_directories(fake);
    // The link is read while the tool runs, which lets the log prove the order of scheduling,
    // switching and restarting. A missing .exit file counts as success. The stream is a temporary
    // and closes at the end of the statement, so the script is complete before anything runs it.
    std::ofstream(path) << "#!/bin/sh\necho \"$1 current=$(readlink " << layout.current() << ")\" >>" << path
                        << ".log\nexit $(cat " << path << ".exit 2>/dev/null || echo 0)\n";
    fs::permissions(path, static_cast<fs::perms>(0755));
  }
  // Kept so that the end of the test can restore it; the environment belongs to the whole process
  // and later tests would otherwise search the deleted folder first.
  const std::string path_before = std::getenv("PATH");
  ASSERT_EQ(::setenv("PATH", (fake + ":" + path_before).c_str(), 1), 0);
  // A tool that was not called has no log, which reads as an empty list.
  auto calls = [&](const char* tool) {
    std::vector<std::string> lines;
    std::ifstream in(fake + "/" + tool + ".log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  auto setExit = [&](const char* tool, int code) { std::ofstream(fake + "/" + tool + ".exit") << code; };
  auto link = [](const std::string& path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
  };
  // The artifacts entry is fixed at 1.4.0, so naming another stable version publishes one without
  // artifacts; the 1.5.0 step below uses that.
  auto manifest = [&](const std::string& stable) {
    return (*server)->Put("agents/manifest.json",
                          R"({"schema_version":1,"channels":{"stable":")" + stable +
                              R"("},"artifacts":{"1.4.0":{"linux_amd64":{"binary":"1.4.0/kvr-agent","sha256":"1.4.0/sum"}}}})");
  };
  ASSERT_TRUE((*server)->Put("agents/1.4.0/kvr-agent", "x"));
  ASSERT_TRUE((*server)->Put("agents/1.4.0/sum", "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\n"));
  ASSERT_TRUE(manifest("1.4.0"));

  // The guard cannot be scheduled: nothing is switched, nothing restarted.
  setExit("systemd-run", 1);
  Result result = CheckAndUpdate("v1.0.0");
  EXPECT_EQ(result.status, "error");
  EXPECT_EQ(result.error, "schedule rollback guard: exit status 1");
  // The migration comes before the guard is scheduled, so a failure there leaves current in place
  // but creates no previous link.
  EXPECT_EQ(link(layout.current()), "releases/1.0.0") << "migrated only";
  EXPECT_FALSE(fs::exists(layout.previous()));
  EXPECT_EQ(calls("systemctl"), std::vector<std::string>{});

  // The restart request fails: the links go back, the status says so.
  setExit("systemd-run", 0);
  setExit("systemctl", 1);
  result = CheckAndUpdate("v1.0.0");
  EXPECT_EQ(result.status, "error");
  EXPECT_EQ(result.error, "restart: exit status 1");
  EXPECT_EQ(readStatus(layout).status, "error");
  EXPECT_EQ(link(layout.current()), "releases/1.0.0");
  // There was no previous link before the switch, so undoing it means removing the link and not
  // just pointing it elsewhere.
  EXPECT_FALSE(fs::exists(layout.previous()));
  EXPECT_EQ(link(layout.program()), layout.current() + "/kvr-agent");

  // Applied: the guard was scheduled before the switch.
  fs::remove(fake + "/systemd-run.log");
  fs::remove(fake + "/systemctl.log");
  setExit("systemctl", 0);
  result = CheckAndUpdate("v1.0.0");
  EXPECT_EQ(result.status, "updated") << result.error;
  // current still leads to 1.0.0 when the guard is scheduled and to 1.4.0 when the restart is
  // requested. Scheduling first means that no switch can happen without a guard waiting for it.
  EXPECT_EQ(calls("systemd-run"), std::vector<std::string>{"--unit current=releases/1.0.0"});
  EXPECT_EQ(calls("systemctl"), std::vector<std::string>{"restart current=releases/1.4.0"});
  EXPECT_EQ(link(layout.current()), "releases/1.4.0");
  EXPECT_EQ(link(layout.previous()), "releases/1.0.0");
  // The manifest names no holder: the running release's goes with it.
  const std::string copied_holder = layout.release("1.4.0") + "/kvr-holder";
  EXPECT_EQ(ReadFile(copied_holder).value_or(""), "the running holder");
  EXPECT_EQ(fs::status(copied_holder).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // " v " normalises to nothing. The call then succeeds without starting systemd-run, so the count
  // of calls stays at one.
  EXPECT_TRUE(scheduleRollbackGuard(layout, " v "));
  EXPECT_EQ(calls("systemd-run").size(), 1u) << "no guard for an empty target";

  // Asked again before the restart took effect: 1.0.0 still runs, and
  // previous must keep leading to it.
  result = CheckAndUpdate("v1.0.0");
  EXPECT_EQ(result.status, "error");
  EXPECT_EQ(result.error, "target already current, restart pending");
  EXPECT_EQ(link(layout.previous()), "releases/1.0.0");
  EXPECT_EQ(calls("systemd-run").size(), 1u);

  // A running version without its release folder has nothing to go back to.
  result = CheckAndUpdate("v1.2.0");
  // current already leads to 1.4.0 at this point, so the running release is looked for before the
  // "restart pending" test; otherwise that message would appear here.
  EXPECT_EQ(result.error, "running release \"1.2.0\" is not installed");

  // The guard rolled 1.4.0 back: neither check offers it again, and the
  // status reports it, until the stable channel names another version.
  fs::remove(layout.current());
  fs::create_symlink("releases/1.0.0", layout.current());
  std::ofstream(layout.rejectedFile()) << "1.4.0\n";
  // The rejected version comes from the guard's own file and the status from the last update, so
  // ReadStatus has to combine the two.
  EXPECT_EQ(ReadStatus().rejected, "1.4.0");
  EXPECT_EQ(ReadStatus().status, "error");
  for (auto check : {CheckAndUpdate, CheckAvailable}) {
    result = check("v1.0.0");
    EXPECT_EQ(result.status, "error");
    EXPECT_EQ(result.error, "target was rolled back");
    EXPECT_EQ(result.rejected, "1.4.0");
    JsonWriter out;
    WriteResult(out, result);
    EXPECT_EQ(out.Finish(false), R"({"status":"error","current":"1.0.0","target":"1.4.0","rejected":"1.4.0","error":"target was rolled back","checked_at_utc":")" + result.checked_at_utc + R"("})");
  }
  EXPECT_EQ(calls("systemd-run").size(), 1u);
  EXPECT_EQ(link(layout.current()), "releases/1.0.0");
  ASSERT_TRUE(manifest("1.5.0"));
  result = CheckAvailable("v1.0.0");
  EXPECT_EQ(result.status, "available");
  EXPECT_TRUE(fs::exists(layout.rejectedFile())) << "only an update clears it";
  result = CheckAndUpdate("v1.0.0");
  // The rejected mark is gone although this update fails: it is cleared once the target is a
  // different version, before the artifacts are looked up.
  EXPECT_EQ(result.error, "missing artifacts for target version");
  EXPECT_EQ(result.rejected, "");
  EXPECT_FALSE(fs::exists(layout.rejectedFile()));
  EXPECT_EQ(ReadStatus().rejected, "");

  // A release with its own holder: checked like the program, and it, not
  // the running one, goes into the release folder.
  const std::string sum_of_x = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
  const std::string sum_of_h = "aaa9402664f1a41f40ebbc52c9993eb66aeb366602958fdfaa283b71e64db123";  // sha256("h")
  // Every version published here reuses the program stored under 1.4.0; just the version and the
  // holder's checksum path vary, so a failure can be put down to the holder.
  auto publish = [&](const std::string& version, const std::string& holder_sum) {
    return (*server)->Put("agents/manifest.json",
                          R"({"schema_version":1,"channels":{"stable":")" + version + R"("},"artifacts":{")" +
                              version + R"(":{"linux_amd64":{"binary":"1.4.0/kvr-agent","sha256":"1.4.0/sum",)" +
                              R"("holder":"h/kvr-holder","holder_sha256":")" + holder_sum + R"("}}}})");
  };
  ASSERT_TRUE((*server)->Put("agents/h/kvr-holder", "h"));
  ASSERT_TRUE((*server)->Put("agents/h/good", sum_of_h + "  kvr-holder\n"));
  ASSERT_TRUE((*server)->Put("agents/h/bad", sum_of_x + "  kvr-holder\n"));
  ASSERT_TRUE(publish("1.6.0", "h/bad"));
  // Drops the call logged by the applied update, so that the empty list below speaks for this
  // attempt alone.
  fs::remove(fake + "/systemd-run.log");
  result = CheckAndUpdate("v1.0.0");
  EXPECT_EQ(result.error, "holder sha256 verify failed: checksum mismatch");
  EXPECT_EQ(link(layout.current()), "releases/1.0.0") << "no switch";
  EXPECT_EQ(calls("systemd-run"), std::vector<std::string>{}) << "no guard either";
  EXPECT_FALSE(fs::exists(layout.release("1.6.0") + "/kvr-holder"));
  EXPECT_FALSE(fs::exists(layout.release("1.6.0") + "/kvr-agent"));
  ASSERT_TRUE(publish("1.6.0", "h/good"));
  // Runs over whatever the failed attempt left in the 1.6.0 folder, so a leftover download must
  // not block the retry.
  result = CheckAndUpdate("v1.0.0");
  EXPECT_EQ(result.status, "updated") << result.error;
  EXPECT_EQ(link(layout.current()), "releases/1.6.0");
  EXPECT_EQ(ReadFile(layout.release("1.6.0") + "/kvr-holder").value_or(""), "h");
  EXPECT_EQ(fs::status(layout.release("1.6.0") + "/kvr-holder").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(layout.release("1.6.0") + "/kvr-holder.new"));

  // No holder beside the running program: the update goes on without one
  // (the agent names it when it starts a server).
  fs::remove(layout.current());
  fs::create_symlink("releases/1.0.0", layout.current());
  fs::remove(layout.release("1.0.0") + "/kvr-holder");
  ASSERT_TRUE(manifest("1.4.0"));
  // The earlier update to 1.4.0 copied the running holder into this folder; without the removal
  // the last check would find that old copy.
  fs::remove_all(layout.release("1.4.0"));
  result = CheckAndUpdate("v1.0.0");
  EXPECT_EQ(result.status, "updated") << result.error;
  EXPECT_EQ(link(layout.current()), "releases/1.4.0");
  EXPECT_FALSE(fs::exists(layout.release("1.4.0") + "/kvr-holder"));

  ::setenv("PATH", path_before.c_str(), 1);
  ::unsetenv("KVR_ARTIFACT_BASE_URL");
  fs::remove_all(fake);
  fs::remove_all(layout.base);
}

}  // namespace
}  // namespace kvr::update
