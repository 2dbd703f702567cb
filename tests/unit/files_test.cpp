// The files module and its endpoints' pieces. Runs in the sandbox: the
// trees live under /tmp, a link to /etc reaches the sandbox's own copy, and
// the config file is the sandbox's.
#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/spawn.h"
#include "files/files.h"
#include "files/internal.h"
#include "handlers/files.h"
#include "handlers/handlers.h"
#include "state/config.h"
#include "state/state.h"
#include "support/log_capture.h"

namespace kvr::files {
namespace {

namespace fs = std::filesystem;

// ---- fixture helpers ----

void put(const std::string& path, std::string_view content, mode_t mode = 0644) {
  // The parent directories are created first, so a test can name a deep path such as
  // config/sub/a.json in one call. A failed ASSERT in here returns from this helper alone; the
  // calling test is marked failed but runs on.
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(RewriteFile(path, content, mode)) << path;
  // The explicit chmod settles the mode whatever the umask is and whatever mode a file already
  // there had. Tests that compare modes, such as 0640 carried over into a shadow copy, start from
  // this exact value.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A file that cannot be read gives its error text in angle brackets instead of stopping the test.
// An EXPECT_EQ on the content then fails and prints the reason, and a snapshot still gets a line
// that can be compared.
std::string slurp(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : "<" + text.error().Text() + ">";
}

// lstat looks at the name itself, so a dangling link counts as existing. The checks on planted
// links need this: following the link would report on its target. Any lstat failure reads as "not
// there".
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// lstat again, so for a link this is the link's own mode. The mask 07777 drops the file type bits
// and keeps the permission, set-id and sticky bits. If lstat fails, the test is marked failed and
// the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The target comes first and is stored as written: it may be missing, and a relative one is
// resolved from the directory of the link. For example "../server.properties" placed at
// config/link.json leads to server.properties in the root. The name at `at` must still be free, or
// symlink fails.
void link(const std::string& target, const std::string& at) {
  fs::create_directories(fs::path(at).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// A file or a directory tree, with everything stat tells about each entry.
std::string snapshot(const std::string& dir) {
  std::string out;
  std::error_code ec;
  // The path itself is the first entry, which is what makes this work on a single file such as
  // /etc/kvr-canary: opening an iterator on a file sets ec and gives the end iterator, so the loop
  // adds nothing. Links to directories are listed but not entered, the default of this iterator.
  std::vector<std::string> paths{dir};
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    paths.push_back(it->path());
  }
  // Directory order is unspecified and can differ between two walks of the same tree. Two
  // snapshots are compared as plain strings, so the order must be fixed.
  std::sort(paths.begin(), paths.end());
  for (const std::string& p : paths) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    // The access time is left out because slurp below reads the files and may move it. Owner,
    // mode, size and a modification time down to the nanosecond are enough to show a file that was
    // rewritten with equal content.
    out += fmt::format("{} mode={:o} uid={} gid={} size={} mtime={}.{}", p, st.st_mode, st.st_uid, st.st_gid,
                       st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // Content is read from regular files alone. Opening a FIFO for reading could block, and
    // reading a link would describe its target rather than the entry.
    if (S_ISREG(st.st_mode)) out += " content=" + slurp(p);
    out += '\n';
  }
  return out;
}

// Temporary names the operations use; none may outlive one.
std::vector<std::string> temporaries(const std::string& dir) {
  // The result is the list of paths rather than a count, so that comparing it with an empty vector
  // prints the stray names when a test fails. Files at any depth are found; a directory that
  // cannot be opened gives an empty list.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename();
    if (name.starts_with(".kvr-write-") || name.starts_with(".kvr-upload-") || name.starts_with(".kvr-metadata-")) {
      out.push_back(it->path());
    }
  }
  return out;
}

// Sets the access and modification time to now minus the age, in whole seconds. Call it after the
// last change to the entry: a later write to a file, or a new name in a directory, would make it
// fresh again. AT_SYMLINK_NOFOLLOW ages a link itself and leaves its target's times alone, which
// matters for links that point at canaries.
void ageBy(const std::string& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Builds a body source that hands out the data piece by piece and then returns 0, the end of the
// body; an empty string gives 0 at the first call. The remaining data sits behind a shared_ptr, so
// copies of the reader continue one stream instead of starting over. bytes_read, if given, must
// outlive the reader.
BodyReader bodyOf(std::string data, std::size_t* bytes_read = nullptr) {
  auto rest = std::make_shared<std::string>(std::move(data));
  return [rest, bytes_read](char* buf, std::size_t size) -> Result<std::size_t> {
    const std::size_t n = std::min(size, rest->size());
    std::copy_n(rest->data(), n, buf);
    rest->erase(0, n);
    if (bytes_read != nullptr) *bytes_read += n;
    return n;
  };
}

// A scratch area per test: <base>/world is the tree, with a sibling that
// shares its prefix and a folder outside, each holding canaries.
class FilesTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kvr-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base = tmpl;
    root = base + "/world";
    outside = base + "/outside";
    sibling = base + "/world2";
    fs::create_directories(root);
    // The canaries differ in mode and content and carry names that the hostile cases aim at
    // through links: a.json for config/a.json, x.log for logs/x.log, x.jar for mods/x.jar. An
    // operation that followed a link out of the tree would therefore find a real file to damage.
    put(outside + "/canary.txt", "outside canary\n", 0600);
    put(outside + "/a.json", "{\"outside\":true}\n", 0640);
    put(outside + "/x.log", "outside log\n");
    put(outside + "/x.jar", "outside jar");
    put(sibling + "/server.properties", "sibling=1\n");
    put("/etc/kvr-canary", "etc canary\n", 0600);
    // Taken last, because the snapshot holds modification times and the puts above set them. A
    // test that adds or removes something outside the tree must take it again, or TearDown reports
    // the test's own change.
    canaries = outsideState();
  }
  void TearDown() override {
    // Has to come before remove_all, which deletes the outside and sibling folders this compares.
    // Every FilesTest gets this check, so a test that merely runs operations still proves that the
    // canaries kept their state.
    EXPECT_EQ(outsideState(), canaries) << "something outside the tree changed";
    fs::remove_all(base);
    // The switch is a global that outlives the fixture. HostileTest turns it on for half of its
    // runs, and without the reset the tests after it would run on the walk too.
    force_nofollow_walk = false;
  }
  // Content, mode, owner and times of every canary, and the names in /etc.
  std::string outsideState() const {
    // Of /etc, the full state is taken for the canary alone; for the rest the sorted top-level
    // names are compared. This catches a file created in or deleted from /etc, while a change to
    // the content of another file there goes unnoticed here.
    std::string state = snapshot(outside) + snapshot(sibling) + snapshot("/etc/kvr-canary");
    std::set<std::string> sorted;
    for (const auto& e : fs::directory_iterator("/etc")) sorted.insert(e.path().filename());
    for (const auto& n : sorted) state += n + "\n";
    return state;
  }
  std::string at(std::string_view rel) const { return root + "/" + std::string(rel); }

  std::string base, root, outside, sibling, canaries;
};

::testing::AssertionResult failsWith(const Error& err, const Error& want) {
  // The match is by the error's identity as IsError sees it, not by text, so two errors with equal
  // wording stay apart and a wrapped one still matches. Returning an AssertionResult lets a failed
  // EXPECT_TRUE show both texts.
  if (IsError(err, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got \"" << err.Text() << "\", want \"" << want.Text() << "\"";
}

template <typename T>
::testing::AssertionResult failsWith(const Result<T>& r, const Error& want) {
  // A success has no error to compare, so it is turned into a failure before r.error() is touched;
  // the overload for Error does the rest.
  if (r) return ::testing::AssertionFailure() << "succeeded, want \"" << want.Text() << "\"";
  return failsWith(r.error(), want);
}

template <typename T>
::testing::AssertionResult notExist(const Result<T>& r) {
  // Missing paths are matched by kind and not by one fixed error, unlike failsWith: the hostile
  // table likewise uses a null pointer, not an error value, to mean not-exist.
  if (r) return ::testing::AssertionFailure() << "succeeded, want not-exist";
  if (Is(r.error(), ErrorKind::NotExist)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got \"" << r.error().Text() << "\", want not-exist";
}

// ---- policy ----

TEST(Policy, NormalizeRelativePath) {
  struct Case {
    // A std::string and not a char pointer, because one input holds a NUL byte in the middle and a
    // pointer would end there.
    std::string in;
    const char* want;  // nullptr: ErrInvalidPath
  };
  // Read "a/../../x" by depth: a gives 1, the first .. gives 0, the second would go above the
  // root, so it is refused, while "a/../b" stays at 0 and leaves "b". A "." adds no depth, hence
  // "./../x" fails. Outer spaces are trimmed, "..x" is an ordinary name, and percent sequences are
  // not decoded. Control bytes and 0x7f are refused, yet bytes from 0x80 up pass even when they
  // are not valid UTF-8.
  const Case cases[] = {
      {"", ""},
      {".", ""},
      {"  .  ", ""},
      {"a/..", ""},
      {"a//b/./c/", "a/b/c"},
      {" a/b ", "a/b"},
      {"a/../b", "b"},
      {"..x", "..x"},
      {"a/%2e%2e/b", "a/%2e%2e/b"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xff"},
      {"/etc/passwd", nullptr},
      {"../x", nullptr},
      {"..", nullptr},
      {"a/../../x", nullptr},
      {"./../x", nullptr},
      {"a/b/../../..", nullptr},
      {"a\tb", nullptr},
      {"a\x7f", nullptr},
      {std::string("a\0b", 3), nullptr},
      {"a\nb", nullptr},
      {"a\x1b[2J", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = normalizeRelativePath(c.in);
    if (c.want == nullptr) {
      EXPECT_TRUE(failsWith(got, ErrInvalidPath));
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The hidden names are judged on the normalized path, so a detour such as x/../.kvr-shadow does
  // not get round them. They count at the top level only and as whole names:
  // sub/.kvr_metadata.json and .kvr-shadowx below are ordinary paths.
  EXPECT_TRUE(failsWith(NormalizeVisiblePath(".kvr-shadow"), ErrForbiddenPath));
  EXPECT_TRUE(failsWith(NormalizeVisiblePath("x/../.kvr-shadow/ab/original"), ErrForbiddenPath));
  EXPECT_TRUE(failsWith(NormalizeVisiblePath(".kvr_metadata.json"), ErrForbiddenPath));
  EXPECT_EQ(NormalizeVisiblePath("sub/.kvr_metadata.json").value_or("?"), "sub/.kvr_metadata.json");
  EXPECT_EQ(NormalizeVisiblePath(".kvr-shadowx").value_or("?"), ".kvr-shadowx");
}

TEST(Policy, WithinRoot) {
  // Containment goes by path elements, not by characters: /srv/world is a string prefix of
  // /srv/world2 but not its parent. The root itself counts as inside, and a root of "/" needs care
  // because adding a slash to it would give "//", which no path starts with.
  EXPECT_TRUE(withinRoot("/srv/world", "/srv/world"));
  EXPECT_TRUE(withinRoot("/srv/world", "/srv/world/a/b"));
  EXPECT_TRUE(withinRoot("/srv/world", "/srv/world/..x"));
  EXPECT_TRUE(withinRoot("/", "/etc"));
  EXPECT_FALSE(withinRoot("/srv/world", "/srv/world2"));
  EXPECT_FALSE(withinRoot("/srv/world", "/srv/world2/server.properties"));
  EXPECT_FALSE(withinRoot("/srv/world", "/srv"));
  EXPECT_FALSE(withinRoot("/srv/world", "/etc/passwd"));
  EXPECT_FALSE(withinRoot("/srv/world", "relative"));
}

TEST(Policy, WriteDeleteAndUploadRules) {
  struct Case {
    const char* type;
    const char* rel;
    bool write;
    bool del;
    int64_t upload;  // 0: refused
  };
  // 262144000 is 250 times 1048576 and 104857600 is 100 times 1048576, so the limits are 250 MiB
  // for a jar and 100 MiB for a zip.
  constexpr int64_t jar = 262144000, zip = 104857600;
  // The rows pin where letter case matters. The type ignores it (DEV), and so do the endings in
  // config and mods (a.JSON, Pack.JAR); the folder name (Config) and the ending in logs
  // (latest.LOG) do not. Patterns cover one folder level, so config/sub/a.json and mods/sub/x.jar
  // are refused. A dev tree allows everything shown below it, but not the empty path, which is the
  // root itself.
  const Case cases[] = {
      {"game", "server.properties", true, false, 0},
      {"game", "config/a.JSON", true, false, 0},
      {"game", "config/b.toml", true, false, 0},
      {"game", "config/c.properties", true, false, 0},
      {"game", "config/a.yml", false, false, 0},
      {"game", "Config/a.json", false, false, 0},
      {"game", "config/sub/a.json", false, false, 0},
      {"game", "world/level.dat", false, false, 0},
      {"game", "logs/latest.log", false, true, 0},
      {"game", "logs/2024-01-01-1.log.gz", false, true, 0},
      {"game", "logs/latest.LOG", false, false, 0},
      {"game", "logs/sub/x.log", false, false, 0},
      {"game", "mods-removed/x.jar", false, true, 0},
      {"game", "mods-uploaded/anything", false, true, 0},
      {"game", "mods/Pack.JAR", false, false, jar},
      {"game", "mods/sub/x.jar", false, false, 0},
      {"game", "world/datapacks/x.zip", false, false, zip},
      {"game", "world/datapacks/x.jar", false, false, 0},
      {"game", "plugins/x.jar", false, false, 0},
      {"DEV", "any/deep/file.bin", true, true, jar},
      {"dev", "", false, false, 0},
      {"game", "", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.rel);
    EXPECT_EQ(isAllowedWrite(c.type, c.rel), c.write);
    EXPECT_EQ(isAllowedDelete(c.type, c.rel), c.del);
    // A refused upload has no limit, and value_or(0) maps that to the 0 of the table. This works
    // because no allowed row has a limit of 0.
    EXPECT_EQ(uploadLimitForPath(c.type, c.rel).value_or(0), c.upload);
  }
}

TEST(Policy, IsBinaryProbesTheFirst8192Bytes) {
  EXPECT_FALSE(isBinary(""));
  EXPECT_FALSE(isBinary("plain text\n\ttabs and caf\xc3\xa9"));
  EXPECT_TRUE(isBinary(std::string("a\0b", 3)));
  EXPECT_TRUE(isBinary("bad \xff byte"));
  // With 8191 letters in front, the byte c3 is at index 8191, the last one probed, and a9 at index
  // 8192 is outside. The probe thus ends in half a character, and the text counts as binary
  // although the whole string is valid UTF-8. ReadLimitsAndKinds relies on the same case for
  // cut.txt.
  std::string cut(8191, 'a');
  cut += "\xc3\xa9";  // the character straddles byte 8,192
  EXPECT_TRUE(isBinary(cut));
  std::string late(8192, 'a');
  late += std::string("\0\xff", 2);  // beyond the probe
  EXPECT_FALSE(isBinary(late));
}

TEST(Policy, FixedErrorsKeepTheirIdentity) {
  // Copies and wrapped errors must keep matching, because the layers above pick the HTTP status by
  // comparing with these constants; an unrelated error that happens to have the same words must
  // not match.
  const Error copy = ErrPathEscape;
  EXPECT_TRUE(IsError(copy, ErrPathEscape));
  EXPECT_TRUE(IsError(Wrap("upload", copy), ErrPathEscape));
  EXPECT_FALSE(IsError(copy, ErrForbiddenPath));
  EXPECT_FALSE(IsError(Error("path outside runtime root"), ErrPathEscape)) << "the text alone is not the error";
  // "Not a file" is different from "does not exist": the first is answered with 400, the second
  // with 404, so the kinds must not overlap.
  EXPECT_FALSE(Is(ErrNotFile, ErrorKind::NotExist));
  EXPECT_EQ(ErrWriteTooLarge.Text(), "file exceeds 1MB limit");
}

TEST(Policy, ParseRFC3339) {
  using namespace std::chrono;
  // The second input is the same instant in another zone: 23:18:26 minus the offset of two hours
  // is 21:18:26 UTC. A fraction is kept, .5 being 500 ms. The refused inputs show that the T, a
  // real calendar day (there is no 30 February) and a zone are all required.
  const SystemTime want = sys_days(year(2026) / 4 / 18) + hours(21) + minutes(18) + seconds(26);
  EXPECT_EQ(parseRFC3339("2026-04-18T21:18:26Z"), want);
  EXPECT_EQ(parseRFC3339("2026-04-18T23:18:26+02:00"), want);
  EXPECT_EQ(parseRFC3339("2026-04-18T21:18:26.5Z"), want + milliseconds(500));
  EXPECT_EQ(parseRFC3339("2026-04-18 21:18:26Z"), std::nullopt);
  EXPECT_EQ(parseRFC3339("2026-02-30T21:18:26Z"), std::nullopt);
  EXPECT_EQ(parseRFC3339("yesterday"), std::nullopt);
  EXPECT_EQ(parseRFC3339("2026-04-18T21:18:26"), std::nullopt);
}

// ---- hostile paths ----

// Every case runs against a fresh tree, with openat2 and with the O_NOFOLLOW
// walk; TearDown checks that nothing outside the tree changed.
struct HostileCase {
  const char* name;
  // Runs after the tree has been emptied and recreated, so a case plants just what it needs and
  // cannot lean on an earlier one.
  std::function<void(FilesTest&)> setup;
  std::function<Result<void>(FilesTest&)> op;
  const Error* want;  // nullptr: not-exist; &kAnyError: any failure
};
// A marker recognized by its address: the loop compares c.want with &kAnyError and does not look
// at its text. Used where the case demands a refusal but does not pin which one.
const Error kAnyError("any error");

// The operations return different types, and one table column can hold a single signature. The
// value is dropped and the error moved on unchanged, so its identity can still be checked.
template <typename T>
Result<void> discard(Result<T> r) {
  if (!r) return Fail(std::move(r.error()));
  return {};
}

// The parameter is the value given to force_nofollow_walk, so the whole table runs once for each
// way of opening paths and both must give the same errors.
class HostileTest : public FilesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostileTest, NothingOutsideTheTreeIsReadWrittenOrRemoved) {
  force_nofollow_walk = GetParam();
  // Makes an operation for the table. The name is captured by value because the lambda runs long
  // after this call has returned.
  auto read = [](std::string rel) {
    return [rel](FilesTest& t) { return discard(Read(t.root, rel)); };
  };
  auto none = [](FilesTest&) {};
  // The errors tell the stages apart. A bad spelling is ErrInvalidPath, a link that leads out is
  // ErrPathEscape, and a path that ends on an internal name is ErrForbiddenPath; changing a file
  // whose last element is a link gives ErrWriteDenied or ErrUploadDenied. In the nul case the
  // length 22 is 17 for server.properties, 1 for the NUL and 4 for "../x"; without it the string
  // would end at the NUL and the case would test nothing.
  const HostileCase cases[] = {
      {"dotdot", none, read("../outside/canary.txt"), &ErrInvalidPath},
      {"dotdot inside", none, read("a/../../outside/canary.txt"), &ErrInvalidPath},
      {"dotdot at the end", none, read("a/b/../../.."), &ErrInvalidPath},
      {"absolute", none, read("/etc/kvr-canary"), &ErrInvalidPath},
      {"tab", none, read("a\tb"), &ErrInvalidPath},
      {"del", none, read("a\x7f"), &ErrInvalidPath},
      {"nul", none, read(std::string("server.properties\0../x", 22)), &ErrInvalidPath},
      {"percent-encoded separators stay a name", none, read("..%2Foutside%2Fcanary.txt"), nullptr},
      {"list above the root", none, [](FilesTest& t) { return discard(List(t.root, "..")); }, &ErrInvalidPath},
      {"link to /etc", [](FilesTest& t) { link("/etc", t.at("etc")); }, read("etc/kvr-canary"), &ErrPathEscape},
      {"list a link to /etc", [](FilesTest& t) { link("/etc", t.at("etc")); },
       [](FilesTest& t) { return discard(List(t.root, "etc")); }, &ErrPathEscape},
      {"download through a link to /etc", [](FilesTest& t) { link("/etc/kvr-canary", t.at("c")); },
       [](FilesTest& t) { return discard(OpenDownload(t.root, "c")); }, &ErrPathEscape},
      {"link into the shadow directory",
       [](FilesTest& t) {
         // The requested name, peek, is harmless by itself. The case fails unless the check for
         // internal names is applied again to the path the link resolves to.
         put(t.at(".kvr-shadow/x/original"), "secret");
         link(".kvr-shadow", t.at("peek"));
       },
       read("peek/x/original"), &ErrForbiddenPath},
      {"link onto the metadata file",
       [](FilesTest& t) {
         put(t.at(".kvr_metadata.json"), "{}");
         link(".kvr_metadata.json", t.at("meta"));
       },
       read("meta"), &ErrForbiddenPath},
      {"sibling with the same prefix",
       [](FilesTest& t) { link(t.sibling + "/server.properties", t.at("sib")); }, read("sib"), &ErrPathEscape},
      {"relative link up and out", [](FilesTest& t) { link("../outside/canary.txt", t.at("up")); }, read("up"),
       &ErrPathEscape},
      {"dangling link", [](FilesTest& t) { link(t.base + "/nothing", t.at("gone")); }, read("gone"), nullptr},
      {"write through a final link",
       [](FilesTest& t) { link(t.outside + "/canary.txt", t.at("server.properties")); },
       [](FilesTest& t) { return discard(Write("game", t.root, "server.properties", "x=1\n")); }, &ErrWriteDenied},
      {"write through a parent link", [](FilesTest& t) { link(t.outside, t.at("config")); },
       [](FilesTest& t) { return discard(Write("game", t.root, "config/a.json", "{}")); }, &ErrPathEscape},
      {"write below a file", [](FilesTest& t) { put(t.at("f.txt"), "x"); },
       [](FilesTest& t) { return discard(Write("dev", t.root, "f.txt/x", "y")); }, &kAnyError},
      {"write the metadata file", none,
       [](FilesTest& t) { return discard(Write("dev", t.root, ".kvr_metadata.json", "{}")); }, &ErrForbiddenPath},
      {"write with the shadow directory planted as a link to /etc",
       [](FilesTest& t) {
         // An existing a.txt gives the write something to copy into the shadow directory. If the
         // planted link were followed, that copy would be made in /etc, where the list of names in
         // outsideState would show it.
         put(t.at("a.txt"), "a");
         link("/etc", t.at(".kvr-shadow"));
       },
       [](FilesTest& t) { return discard(Write("dev", t.root, "a.txt", "b")); }, &ErrPathEscape},
      {"write with a shadow original planted as a link",
       [](FilesTest& t) {
         // The file's own shadow directory is real and just the original inside it is a link. An
         // existing original must therefore be examined before it is accepted as a copy taken
         // earlier.
         put(t.at("a.txt"), "a");
         fs::create_directories(t.at(shadowRel("a.txt")));
         link(t.outside + "/canary.txt", t.at(shadowRel("a.txt") + "/original"));
       },
       [](FilesTest& t) { return discard(Write("dev", t.root, "a.txt", "b")); }, &ErrPathEscape},
      {"delete through a link", [](FilesTest& t) { link(t.outside + "/canary.txt", t.at("l")); },
       [](FilesTest& t) { return discard(Delete("dev", t.root, "l")); }, &ErrPathEscape},
      {"delete through a parent link", [](FilesTest& t) { link(t.outside, t.at("logs")); },
       [](FilesTest& t) { return discard(Delete("game", t.root, "logs/x.log")); }, &ErrPathEscape},
      {"delete a directory link to /etc", [](FilesTest& t) { link("/etc", t.at("etc")); },
       [](FilesTest& t) { return discard(Delete("dev", t.root, "etc/kvr-canary")); }, &ErrPathEscape},
      {"upload onto a link", [](FilesTest& t) { link(t.outside + "/x.jar", t.at("mods/x.jar")); },
       [](FilesTest& t) { return discard(Upload("game", t.root, "mods/x.jar", bodyOf("evil"), 0, true)); },
       &ErrUploadDenied},
      {"upload onto a directory", [](FilesTest& t) { fs::create_directories(t.at("mods/d.jar")); },
       [](FilesTest& t) { return discard(Upload("game", t.root, "mods/d.jar", bodyOf("evil"), 0, true)); },
       &ErrUploadDenied},
      {"upload through a parent link", [](FilesTest& t) { link(t.outside, t.at("mods")); },
       [](FilesTest& t) { return discard(Upload("game", t.root, "mods/new.jar", bodyOf("evil"), 0, true)); },
       &ErrPathEscape},
      {"upload below a file", [](FilesTest& t) { put(t.at("f.txt"), "x"); },
       [](FilesTest& t) { return discard(Upload("dev", t.root, "f.txt/x", bodyOf("evil"), 0, true)); },
       &ErrUploadDenied},
      {"upload into the shadow directory", none,
       [](FilesTest& t) { return discard(Upload("dev", t.root, ".kvr-shadow/x", bodyOf("evil"), 0, true)); },
       &ErrForbiddenPath},
      {"upload with the metadata file planted as a link",
       [](FilesTest& t) { link(t.outside + "/canary.txt", t.at(".kvr_metadata.json")); },
       [](FilesTest& t) { return discard(Upload("dev", t.root, "u.bin", bodyOf("data"), 0, false)); },
       &ErrPathEscape},
      {"revert through a final link",
       [](FilesTest& t) { link(t.outside + "/canary.txt", t.at("server.properties")); },
       [](FilesTest& t) { return discard(Revert("game", t.root, "server.properties")); }, &ErrWriteDenied},
      {"revert through a parent link", [](FilesTest& t) { link(t.outside, t.at("config")); },
       [](FilesTest& t) { return discard(Revert("game", t.root, "config/a.json")); }, &ErrPathEscape},
      {"revert from a planted original link",
       [](FilesTest& t) {
         // Here the danger runs the other way: a revert reads the original and puts its content
         // into the tree, so following this link would copy an outside file to where it can be
         // read.
         fs::create_directories(t.at(shadowRel("a.txt")));
         link(t.outside + "/canary.txt", t.at(shadowRel("a.txt") + "/original"));
       },
       [](FilesTest& t) { return discard(Revert("dev", t.root, "a.txt")); }, &ErrPathEscape},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes links as links and does not go through them, so clearing the last case's
    // tree leaves the canaries alone. TearDown would otherwise blame the operation for it.
    fs::remove_all(root);
    fs::create_directories(root);
    c.setup(*this);
    const Result<void> got = c.op(*this);
    // An ASSERT, since the lines below read got.error(), which exists only on failure. It ends the
    // whole table at the first case that succeeds.
    ASSERT_FALSE(got) << "succeeded";
    if (c.want == nullptr) {
      EXPECT_TRUE(Is(got.error(), ErrorKind::NotExist)) << got.error().Text();
    } else if (c.want != &kAnyError) {
      EXPECT_TRUE(failsWith(got.error(), *c.want));
    }
    // TearDown compares the same state, but after all cases; checking here names the guilty case
    // through SCOPED_TRACE.
    EXPECT_EQ(outsideState(), canaries) << "changed outside the tree";
    EXPECT_EQ(temporaries(root), std::vector<std::string>{});
  }
}

// The generator turns the parameter into a readable suffix, so a failure says which way of opening
// paths it came from.
INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, HostileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NoFollowWalk" : "Openat2"; });

// The configured tree swapped by someone who may write one of its parents:
// every operation refuses the tree itself, and nothing anywhere changes.
TEST_F(FilesTest, EveryOperationRefusesASwappedTree) {
  // Bait for the sweep. The name has the prefix the sweep looks for and the age of one hour is
  // past its ten-minute bound, so a sweep that entered /etc through a swapped root would delete
  // it.
  put("/etc/.kvr-upload-canary", "an old leftover name");
  ageBy("/etc/.kvr-upload-canary", std::chrono::hours(1));
  canaries = outsideState();
  struct Case {
    const char* name;
    std::function<std::string(FilesTest&)> setup;  // gives the configured root
    std::string rel;                               // an existing file through it
  };
  // In the first three cases the relative name reaches a real canary if the links are followed, so
  // a missing check would show up as a successful read or a changed file and not as a mere
  // not-exist.
  const Case cases[] = {
      {"the root a link to /", [](FilesTest& t) { link("/", t.base + "/ws"); return t.base + "/ws"; }, "etc/kvr-canary"},
      {"a parent a link",
       [](FilesTest& t) {
         // The last element, /home/etc below the base, is a real directory once the link is
         // followed. A check of the final element alone would accept it; every element on the way
         // has to be looked at.
         link("/", t.base + "/home");
         return t.base + "/home/etc";
       },
       "kvr-canary"},
      {"the root a relative link",
       [](FilesTest& t) {
         link("outside", t.base + "/rel");
         return t.base + "/rel";
       },
       "canary.txt"},
      {"a tree of another user",
       [](FilesTest& t) {
         put(t.base + "/theirs/a.txt", "theirs\n");
         // Nothing here is a link: the tree is a plain directory, and its owner alone, neither
         // root nor the dev user, is the reason for the refusal. A tree owned by dev is accepted,
         // as ChangesKeepOwnersAndGiveNewFilesToTheDevUser shows.
         EXPECT_EQ(::chown((t.base + "/theirs").c_str(), 4242, 4242), 0);
         return t.base + "/theirs";
       },
       "a.txt"},
      {"a file", [](FilesTest& t) { put(t.base + "/file", "x"); return t.base + "/file"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = c.setup(*this);
    // Taken after the setup and over the whole base, so it covers the planted links and the
    // foreign tree as well as the canaries.
    const std::string before = snapshot(base);
    // A name that does not exist yet, for example canary.txt.new, so that an upload is tried both
    // as a new file and, two lines on, over an existing one. The case with a file as its root has
    // no relative name and uses new.txt.
    const std::string new_rel = c.rel.empty() ? "new.txt" : c.rel + ".new";
    // From here on the root error must win over everything else, including the empty relative path
    // of the last case, which a usable tree would answer with another error.
    EXPECT_TRUE(failsWith(Read(tree, c.rel), ErrBadRoot));
    EXPECT_TRUE(failsWith(OpenDownload(tree, c.rel), ErrBadRoot));
    EXPECT_TRUE(failsWith(List(tree, ""), ErrBadRoot));
    EXPECT_TRUE(failsWith(Stat("dev", tree, c.rel), ErrBadRoot));
    EXPECT_TRUE(failsWith(ResolveWorldPath(tree, c.rel), ErrBadRoot));
    EXPECT_TRUE(failsWith(Write("dev", tree, c.rel, "owned\n"), ErrBadRoot));
    EXPECT_TRUE(failsWith(Upload("dev", tree, new_rel, bodyOf("owned\n"), 0, true), ErrBadRoot));
    EXPECT_TRUE(failsWith(Upload("dev", tree, c.rel, bodyOf("owned\n"), 0, true), ErrBadRoot));
    EXPECT_TRUE(failsWith(Delete("dev", tree, c.rel), ErrBadRoot));
    EXPECT_TRUE(failsWith(Revert("dev", tree, c.rel), ErrBadRoot));
    // These three cannot return an error, so the refusal shows as false, as a count of 0, and, for
    // the shadow cleanup, as the unchanged snapshots that follow.
    EXPECT_FALSE(isWritablePath("dev", tree, c.rel));
    EXPECT_EQ(sweepLeftovers(tree, std::chrono::system_clock::now()), 0u);
    cleanupShadowRoot(tree, std::chrono::system_clock::now());
    EXPECT_EQ(snapshot(base), before);
    EXPECT_EQ(outsideState(), canaries);
  }
  // A missing tree is still not-exist, and a real one works.
  EXPECT_TRUE(notExist(List(base + "/missing/world", "")));
  EXPECT_TRUE(List(root, ""));
  ::unlink("/etc/.kvr-upload-canary");
  // Removing the bait changed the list of names in /etc, so the baseline is renewed for TearDown.
  canaries = outsideState();
}

TEST_F(FilesTest, LinksThatStayInsideTheTreeWork) {
  put(at("real/a.txt"), "inside\n");
  link("real/a.txt", at("alias.txt"));
  link("real", at("dir-alias"));
  auto read = Read(root, "alias.txt");
  ASSERT_TRUE(read) << read.error().Text();
  // The answer carries the resolved path, not the requested one. Later calls on it therefore reach
  // the same file without the link, and the rules for writing are applied to the real place.
  EXPECT_EQ(read->path, "real/a.txt");
  EXPECT_EQ(read->content, "inside\n");
  auto listed = List(root, "dir-alias");
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->path, "real");
  // A dangling link inside the tree may be deleted; a link to a file inside too.
  link("nowhere", at("dangling"));
  EXPECT_EQ(Delete("dev", root, "dangling").value_or("?"), "dangling");
  // Unlike Read, Delete works on the name it was given: it returns alias.txt and removes the link.
  // The next line checks that the target survived.
  EXPECT_EQ(Delete("dev", root, "alias.txt").value_or("?"), "alias.txt");
  EXPECT_EQ(slurp(at("real/a.txt")), "inside\n") << "the link went, not its target";
}

// One thread swaps the final element and its parent between real entries
// and links out of the tree while the other changes them over and over.
TEST_F(FilesTest, RacesWithLinkSwapsNeverReachOutside) {
  put(at("x.txt"), "x\n");
  fs::create_directories(at("sub"));
  put(at("sub/x.txt"), "sub x\n");
  // With this file in place, sub/x.txt names a real file also while sub is a link to the outside
  // folder. An operation that checks sub and then opens the path by name again could hit it.
  put(outside + "/x.txt", "outside x\n");
  canaries = outsideState();

  std::atomic<bool> done{false};
  std::thread flipper([&] {
    for (int i = 0; !done.load(); ++i) {
      const bool to_link = i % 2 == 0;
      // The replacement is prepared under another name and renamed over x.txt. The rename is
      // atomic, so the main thread finds either the file or the link there, without a gap made by
      // this thread.
      const std::string tmp = at(".flip");
      fs::remove_all(tmp);
      if (to_link) {
        (void)::symlink((outside + "/canary.txt").c_str(), tmp.c_str());
        ::rename(tmp.c_str(), at("x.txt").c_str());
        // The directory needs two renames, so for a moment sub does not exist at all. Operations
        // that land in this gap fail, which the loop below accepts.
        const std::string dtmp = at(".flipdir");
        fs::remove_all(dtmp);
        (void)::symlink(outside.c_str(), dtmp.c_str());
        // A directory cannot be replaced by rename; move it aside first.
        ::rename(at("sub").c_str(), at(".subaside").c_str());
        ::rename(dtmp.c_str(), at("sub").c_str());
      } else {
        RewriteFile(tmp, "x\n", 0644);
        ::rename(tmp.c_str(), at("x.txt").c_str());
        ::unlink(at("sub").c_str());
        // Does nothing if the directory moved aside is still there, and supplies an empty one if
        // not, so that sub comes back as a real directory. It may come back without x.txt; the
        // uploads can create the file again.
        fs::create_directories(at(".subaside"));
        ::rename(at(".subaside").c_str(), at("sub").c_str());
      }
    }
  });
  constexpr int kRounds = 3000;
  int succeeded = 0;
  for (int i = 0; i < kRounds; ++i) {
    // i % 8 picks the path and i % 4 the operation, so in eight rounds each operation runs once on
    // each path: 0 to 3 on x.txt, 4 to 7 on sub/x.txt.
    const std::string rel = i % 8 < 4 ? "x.txt" : "sub/x.txt";
    // A single result may be success or refusal, depending on the moment, and is merely counted.
    // What the test proves comes from the canaries in TearDown.
    bool ok = false;
    switch (i % 4) {
      case 0: ok = Write("dev", root, rel, "written\n").has_value(); break;
      case 1: ok = Delete("dev", root, rel).has_value(); break;
      case 2: ok = Upload("dev", root, rel, bodyOf("uploaded\n"), 0, true).has_value(); break;
      case 3: ok = Revert("dev", root, rel).has_value(); break;
    }
    succeeded += ok ? 1 : 0;
  }
  // The flipper loops until it sees this flag, so it must be set before join. Between the start of
  // the thread and the join there is no ASSERT: leaving the test early would destroy a thread that
  // is still joinable, which ends the process.
  done = true;
  flipper.join();
  EXPECT_GT(succeeded, 0) << "the race never let an operation through";
  EXPECT_EQ(temporaries(root), std::vector<std::string>{});
}

// ---- reads ----

TEST_F(FilesTest, ListSortsDirectoriesFirstAndHidesInternalNames) {
  put(at("b.txt"), "b");
  put(at("A.txt"), "a");
  fs::create_directories(at("zdir"));
  fs::create_directories(at("Mdir"));
  // Three links with three fates: the one to zdir is listed as a directory, while the one that
  // leaves the tree and the dangling one do not appear at all.
  link("zdir", at("c-link-to-dir"));
  link("/etc", at("etc"));
  link("missing", at("dangling"));
  put(at(".kvr_metadata.json"), "{}");
  fs::create_directories(at(".kvr-shadow"));
  put(at("zdir/.kvr_metadata.json"), "{}");
  put(at("zdir/.kvr-shadow"), "x");
  put(at("zdir/visible"), "v");

  auto listed = List(root, "");
  ASSERT_TRUE(listed) << listed.error().Text();
  std::vector<std::string> names, paths, types;
  for (const Entry& e : listed->entries) {
    names.push_back(e.name);
    paths.push_back(e.path);
    types.push_back(e.type);
  }
  // Directories come first, and within a group the order ignores letter case: c before M before z,
  // A before b. By plain byte values Mdir would stand before c-link-to-dir.
  EXPECT_EQ(names, (std::vector<std::string>{"c-link-to-dir", "Mdir", "zdir", "A.txt", "b.txt"}));
  // A link shows its own name but the path of its target, which is why zdir occurs twice.
  EXPECT_EQ(paths, (std::vector<std::string>{"zdir", "Mdir", "zdir", "A.txt", "b.txt"}));
  EXPECT_EQ(types, (std::vector<std::string>{"dir", "dir", "dir", "file", "file"}));
  EXPECT_EQ(listed->path, "");
  EXPECT_EQ(listed->limit, 200);
  EXPECT_FALSE(listed->truncated);
  EXPECT_EQ(listed->entries[3].size, 1);
  EXPECT_TRUE(parseRFC3339(listed->entries[3].modified));

  auto sub = List(root, "zdir");
  ASSERT_TRUE(sub);
  // zdir holds three entries and one is listed. The listing hides the internal names in subfolders
  // too, although reading them there is allowed, as the check below shows.
  ASSERT_EQ(sub->entries.size(), 1u);
  EXPECT_EQ(sub->entries[0].path, "zdir/visible");
  EXPECT_TRUE(Read(root, "zdir/.kvr_metadata.json")) << "only the top-level name is internal";

  EXPECT_TRUE(failsWith(List(root, "b.txt"), ErrNotDir));
  EXPECT_TRUE(notExist(List(root, "nothing")));
}

TEST_F(FilesTest, ListStopsAt200AndCountsHiddenEntries) {
  // Zero-padded names make the alphabetical order equal to the numeric one. The last entry can
  // then be f199 only if the listing sorts all 250 names before it cuts to 200.
  for (int i = 0; i < 250; ++i) put(at(fmt::format("many/f{:03d}", i)), "");
  auto many = List(root, "many");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->entries.size(), 200u);
  EXPECT_TRUE(many->truncated);
  EXPECT_EQ(many->entries.back().name, "f199");

  for (int i = 0; i < 200; ++i) put(at(fmt::format("f{:03d}", i)), "");
  fs::create_directories(at(".kvr-shadow"));
  auto exact = List(root, "");
  ASSERT_TRUE(exact);
  // 200 visible files after "many": the directory comes first, so one falls off.
  EXPECT_EQ(exact->entries.size(), 200u);
  EXPECT_TRUE(exact->truncated);
  // Without "many" there are exactly 200 visible files plus the hidden .kvr-shadow, 201 names in
  // all. The flag is set from the count before hiding, so truncated is true even though no visible
  // entry is missing.
  fs::remove_all(at("many"));
  exact = List(root, "");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->entries.size(), 200u) << "all 200 visible entries";
  EXPECT_TRUE(exact->truncated) << "the hidden directory counts";
}

TEST_F(FilesTest, StatDescribesThePathAndWhatMayBeDone) {
  // The empty path is the root, whose name is taken from the last element of its location,
  // "world", while the path stays empty.
  auto top = Stat("game", root, "");
  ASSERT_TRUE(top) << top.error().Text();
  EXPECT_EQ(top->name, "world");
  EXPECT_EQ(top->path, "");
  EXPECT_EQ(top->type, "dir");
  EXPECT_FALSE(top->is_writable);
  EXPECT_FALSE(top->has_backup);
  EXPECT_EQ(top->source, std::nullopt);

  put(at("server.properties"), "motd=a\n");
  put(at("config/a.JSON"), "{}");
  put(at("config/sub/a.json"), "{}");
  link("../server.properties", at("config/link.json"));
  EXPECT_TRUE(Stat("game", root, "server.properties")->is_writable);
  EXPECT_TRUE(Stat("game", root, "config/a.JSON")->is_writable);
  EXPECT_FALSE(Stat("game", root, "config/sub/a.json")->is_writable);
  auto via_link = Stat("game", root, "config/link.json");
  ASSERT_TRUE(via_link);
  EXPECT_EQ(via_link->path, "server.properties") << "the resolved path decides";
  EXPECT_TRUE(via_link->is_writable);
  EXPECT_FALSE(Stat("dev", root, "config")->is_writable) << "a directory is not writable";

  // The first write creates the shadow copy, and has_backup reports just that.
  ASSERT_TRUE(Write("game", root, "server.properties", "motd=b\n"));
  EXPECT_TRUE(Stat("game", root, "server.properties")->has_backup);
  // The folder has to be made here because an upload does not create missing parents;
  // UploadLimitOverwriteAndMetadata checks that this fails as not-exist. The source read below
  // comes from the metadata record the upload leaves.
  fs::create_directories(at("mods"));
  ASSERT_TRUE(Upload("game", root, "mods/x.jar", bodyOf("jar"), 0, false));
  EXPECT_EQ(Stat("game", root, "mods/x.jar")->source, "user");
}

TEST_F(FilesTest, ReadLimitsAndKinds) {
  // 2097152 is 2 times 1048576, the largest size that is still read whole; the next file is one
  // byte longer and is refused outright instead of being cut.
  put(at("max.txt"), std::string(2097152, 'a'));
  put(at("over.txt"), std::string(2097153, 'a'));
  std::string cut(8191, 'a');
  put(at("cut.txt"), cut + "\xc3\xa9");
  put(at("nul.bin"), std::string("a\0b", 3));
  fs::create_directories(at("dir"));
  // Opening a FIFO for reading normally waits for a writer, and none comes here. The read has to
  // find out the type without blocking, or the test would hang.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);

  auto max = Read(root, "max.txt");
  ASSERT_TRUE(max) << max.error().Text();
  EXPECT_EQ(max->size, 2097152);
  EXPECT_FALSE(max->truncated);
  EXPECT_TRUE(failsWith(Read(root, "over.txt"), ErrTooLarge));
  EXPECT_TRUE(failsWith(Read(root, "cut.txt"), ErrBinaryFile));
  EXPECT_TRUE(failsWith(Read(root, "nul.bin"), ErrBinaryFile));
  EXPECT_TRUE(failsWith(Read(root, "dir"), ErrNotFile));
  EXPECT_TRUE(failsWith(Read(root, "fifo"), ErrNotFile)) << "and it did not hang";
  EXPECT_TRUE(notExist(Read(root, "missing.txt")));
  EXPECT_TRUE(failsWith(Read(root, ".kvr-shadow/x"), ErrForbiddenPath));
  // A root that does not exist is reported as not-exist and not as ErrBadRoot, which is for a root
  // that is there but unacceptable.
  EXPECT_TRUE(notExist(Read(base + "/no-such-root", "x")));
}

TEST_F(FilesTest, OpenDownloadGivesAnOpenFileOfTheResolvedTarget) {
  // The explicit length keeps the leading NUL, which would otherwise end the string at once. It
  // counts 3 control bytes, 15 characters of text and the closing NUL of the literal, 19 in all.
  // Read would refuse this as binary; a download takes it.
  put(at("real/big.bin"), std::string("\0\x01\x02 binary is fine", 19));
  link("real/big.bin", at("alias"));
  auto download = OpenDownload(root, "alias");
  ASSERT_TRUE(download) << download.error().Text();
  // Name and size describe the resolved target, so the file is offered as big.bin and not as
  // alias.
  EXPECT_EQ(download->name, "big.bin");
  EXPECT_EQ(download->size, 19);
  char buf[32];
  // The descriptor is open and stands at the start of the file. The caller can send from it
  // without opening the path again, so a later swap of the name does not change what is sent.
  EXPECT_EQ(::read(download->fd.get(), buf, sizeof buf), 19);
  EXPECT_NE(download->modified, SystemTime{});
  EXPECT_TRUE(failsWith(OpenDownload(root, "real"), ErrNotFile));
}

// ---- changes ----

TEST_F(FilesTest, WriteTakesTheShadowCopyOnce) {
  put(at("server.properties"), "motd=old\n", 0640);
  auto first = Write("game", root, "server.properties", "motd=new\n");
  ASSERT_TRUE(first) << first.error().Text();
  // The value tells whether this write took the shadow copy: true for the first one, false for the
  // second further down.
  EXPECT_TRUE(*first);
  EXPECT_EQ(slurp(at("server.properties")), "motd=new\n");
  EXPECT_EQ(modeOf(at("server.properties")), 0640u) << "the mode is carried over";
  const std::string shadow = shadowPath(root, "server.properties");
  // Skips the root and its slash and compares the next 12 characters, the length of
  // ".kvr-shadow/". The rest of the name is left open.
  EXPECT_EQ(shadow.substr(root.size() + 1, 12), ".kvr-shadow/");
  EXPECT_EQ(slurp(shadow + "/original"), "motd=old\n");
  EXPECT_EQ(modeOf(shadow + "/original"), 0640u);
  EXPECT_EQ(modeOf(shadow), 0755u);
  EXPECT_EQ(modeOf(shadow + "/metadata.json"), 0644u);
  auto meta = nlohmann::json::parse(slurp(shadow + "/metadata.json"));
  EXPECT_EQ(meta["path"], "server.properties");
  EXPECT_EQ(meta["created_at"], meta["last_modified_at"]);

  // An older record: the next write keeps path and created_at, moves the rest.
  put(shadow + "/metadata.json",
      R"({"path":"server.properties","created_at":"2020-01-01T00:00:00Z","last_modified_at":"2020-01-01T00:00:00Z"})"
      "\n");
  auto second = Write("game", root, "server.properties", "");
  ASSERT_TRUE(second);
  // The original already exists and must stay as it is. Taking it again would store "motd=new" and
  // lose the content from before the first edit, which is what a revert has to bring back.
  EXPECT_FALSE(*second);
  EXPECT_EQ(slurp(at("server.properties")), "") << "an empty body empties the file";
  EXPECT_EQ(slurp(shadow + "/original"), "motd=old\n");
  const std::string text = slurp(shadow + "/metadata.json");
  EXPECT_TRUE(text.starts_with(R"({"path":"server.properties","created_at":"2020-01-01T00:00:00Z","last_modified_at":"20)"))
      << text;
  // The old time directly followed by the closing quote and brace could only be last_modified_at,
  // the last key; created_at keeps the same time but is followed by a comma. The search thus shows
  // that just the second time moved.
  EXPECT_EQ(text.find("2020-01-01T00:00:00Z\"}"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\"}\n"));
}

// A link reports its own owner here, matching lchown in the tests that set one.
std::pair<uid_t, gid_t> ownerOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid};
}

// The sandbox's own /etc: a user "dev" the lookups find.
constexpr uid_t kDev = 1234;
void addDevUser() {
  // The entries stay in the sandbox's files for the rest of the process, so a second call must not
  // append them again. The ids written below have to equal kDev.
  if (LookupUser("dev")) return;
  std::ofstream(std::string("/etc/passwd"), std::ios::app) << "dev:x:1234:1234::/home/dev:/bin/sh\n";
  std::ofstream(std::string("/etc/group"), std::ios::app) << "dev:x:1234:\n";
  ASSERT_TRUE(LookupUser("dev"));
}

// A replaced file keeps its owner and mode; what the service creates in a
// dev tree is the dev user's, elsewhere root's.
TEST_F(FilesTest, ChangesKeepOwnersAndGiveNewFilesToTheDevUser) {
  addDevUser();
  // Three owners that cannot be confused: the dev user, a third party whose file is replaced, and
  // the root user the tests run as.
  const std::pair<uid_t, gid_t> dev{kDev, kDev}, other{4321, 4321}, agent{0, 0};
  auto own = [](const std::string& path, std::pair<uid_t, gid_t> ids) {
    ASSERT_EQ(::lchown(path.c_str(), ids.first, ids.second), 0) << path;
  };
  // The tree itself must belong to dev, since it is the place the new files are made in. put
  // creates files as root, so each own call has to follow the put it corrects.
  own(root, dev);
  put(at("app.js"), "old\n", 0750);
  own(at("app.js"), dev);
  put(at("theirs.sh"), "x", 0755);
  own(at("theirs.sh"), other);
  fs::create_directories(at("src"));
  own(at("src"), dev);

  ASSERT_TRUE(Write("dev", root, "app.js", "new\n"));
  EXPECT_EQ(ownerOf(at("app.js")), dev);
  EXPECT_EQ(modeOf(at("app.js")), 0750u);
  // Everything the write made on the side is checked: the shadow directory, the directory for this
  // file, the original and its record. If one of them stayed root's, the dev user could not manage
  // its own tree.
  for (const std::string& rel : std::vector<std::string>{".kvr-shadow", shadowRel("app.js"), shadowRel("app.js") + "/original",
                                shadowRel("app.js") + "/metadata.json"}) {
    EXPECT_EQ(ownerOf(at(rel)), dev) << rel;
  }
  ASSERT_TRUE(Upload("dev", root, "src/new.txt", bodyOf("n"), 0, false));
  EXPECT_EQ(ownerOf(at("src/new.txt")), dev);
  EXPECT_EQ(modeOf(at("src/new.txt")), 0644u);
  EXPECT_EQ(ownerOf(at(".kvr_metadata.json")), dev);
  // Overwriting keeps the third party's owner and the mode 0755, unlike the new file above, which
  // became dev's with 0644.
  ASSERT_TRUE(Upload("dev", root, "theirs.sh", bodyOf("y"), 0, true));
  EXPECT_EQ(ownerOf(at("theirs.sh")), other);
  EXPECT_EQ(modeOf(at("theirs.sh")), 0755u);
  ASSERT_TRUE(Delete("dev", root, "app.js"));
  // After the delete there is no file left whose owner could be carried over, so the owner is the
  // default for a dev tree. The mode 0750 comes from the shadow original, which kept it.
  ASSERT_TRUE(Revert("dev", root, "app.js"));
  EXPECT_EQ(slurp(at("app.js")), "old\n");
  EXPECT_EQ(ownerOf(at("app.js")), dev) << "recreated as the dev user's";
  EXPECT_EQ(modeOf(at("app.js")), 0750u);

  // A game tree: replacements keep their owner, new files are the agent's.
  const std::string game = base + "/game";
  put(game + "/server.properties", "motd=a\n", 0640);
  own(game + "/server.properties", other);
  fs::create_directories(game + "/mods");
  // The replaced file keeps its foreign owner, while the shadow copy made from it is root's, as
  // the last check shows: in a game tree, side files do not inherit the owner of the file they
  // were taken from.
  ASSERT_TRUE(Write("game", game, "server.properties", "motd=b\n"));
  EXPECT_EQ(ownerOf(game + "/server.properties"), other);
  ASSERT_TRUE(Upload("game", game, "mods/x.jar", bodyOf("jar"), 0, false));
  EXPECT_EQ(ownerOf(game + "/mods/x.jar"), agent);
  EXPECT_EQ(ownerOf(game + "/" + shadowRel("server.properties") + "/original"), agent);
}

TEST_F(FilesTest, WriteChecksSizeAndTextBeforeThePath) {
  put(at("server.properties"), "a=1\n");
  // 1048576 bytes is exactly the limit and passes; one byte more in the next line fails. That path
  // does not exist either, so getting the size error proves that the body is judged first.
  EXPECT_TRUE(Write("game", root, "server.properties", std::string(1048576, 'a')));
  EXPECT_TRUE(failsWith(Write("game", root, "config/missing.json", std::string(1048577, 'a')), ErrWriteTooLarge));
  EXPECT_TRUE(failsWith(Write("game", root, "config/missing.json", std::string("a\0", 2)), ErrBinaryFile));
  // The same path with an acceptable body now gives not-exist, first because its folder is missing
  // and then, once the folder has been made, because the file is.
  EXPECT_TRUE(notExist(Write("game", root, "config/missing.json", "{}")));
  fs::create_directories(at("config"));
  EXPECT_TRUE(notExist(Write("game", root, "config/missing.json", "{}"))) << "a write never creates a file";
  EXPECT_FALSE(exists(at("config/missing.json")));
  EXPECT_TRUE(failsWith(Write("game", root, "world/level.dat", "x"), ErrWriteDenied));
  fs::create_directories(at("d"));
  EXPECT_TRUE(failsWith(Write("dev", root, "d", "x"), ErrWriteDenied));
}

TEST_F(FilesTest, RevertRestoresThePreEditContentOnce) {
  put(at("server.properties"), "v1\n", 0600);
  ASSERT_TRUE(Write("game", root, "server.properties", "v2\n"));
  // Two edits before the revert: the result has to be v1, the state before the first, and not v2,
  // the state before the last.
  ASSERT_TRUE(Write("game", root, "server.properties", "v3\n"));
  auto reverted = Revert("game", root, "server.properties");
  ASSERT_TRUE(reverted) << reverted.error().Text();
  EXPECT_EQ(*reverted, "server.properties");
  EXPECT_EQ(slurp(at("server.properties")), "v1\n");
  EXPECT_EQ(modeOf(at("server.properties")), 0600u);
  // A revert uses up the shadow copy, so the second one finds nothing to restore. The next write
  // would start a new copy from the restored content.
  EXPECT_FALSE(exists(shadowPath(root, "server.properties")));
  EXPECT_TRUE(notExist(Revert("game", root, "server.properties")));

  // Dev: write, delete, revert brings the file back.
  put(at("src/main.go"), "package main\n");
  ASSERT_TRUE(Write("dev", root, "src/main.go", "broken"));
  ASSERT_TRUE(Delete("dev", root, "src/main.go"));
  EXPECT_TRUE(exists(shadowPath(root, "src/main.go"))) << "a delete leaves the shadow copy";
  ASSERT_TRUE(Revert("dev", root, "src/main.go"));
  EXPECT_EQ(slurp(at("src/main.go")), "package main\n");
  EXPECT_TRUE(failsWith(Revert("game", root, "world/level.dat"), ErrWriteDenied));
}

TEST_F(FilesTest, DeletePolicy) {
  put(at("logs/latest.log"), "log");
  put(at("logs/latest.LOG"), "log");
  fs::create_directories(at("empty"));
  EXPECT_EQ(Delete("game", root, "logs/latest.log").value_or("?"), "logs/latest.log");
  EXPECT_FALSE(exists(at("logs/latest.log")));
  EXPECT_TRUE(failsWith(Delete("game", root, "logs/latest.LOG"), ErrDeleteDenied));
  // A directory is refused even in a dev tree and even when empty; the rules for paths alone would
  // have allowed the name.
  EXPECT_TRUE(failsWith(Delete("dev", root, "empty"), ErrDeleteDenied));
  EXPECT_TRUE(notExist(Delete("dev", root, "nothing")));
}

TEST_F(FilesTest, UploadLimitOverwriteAndMetadata) {
  fs::create_directories(at("mods"));
  std::size_t read_bytes = 0;
  // Ten bytes against a limit of 10: the limit is inclusive. A limit argument of 0, as in other
  // calls here, does not mean zero bytes, since those calls store data.
  auto fits = Upload("game", root, "mods/a.jar", bodyOf(std::string(10, 'j'), &read_bytes), 10, false);
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->size, 10);
  EXPECT_FALSE(fits->overwritten);
  EXPECT_EQ(modeOf(at("mods/a.jar")), 0644u);

  read_bytes = 0;
  // The source holds 1000 bytes but just 11 are taken. Ten could still be a file that fits; the
  // eleventh proves the body too long, and reading stops there, so an endless body costs no more
  // than that.
  EXPECT_TRUE(failsWith(Upload("game", root, "mods/b.jar", bodyOf(std::string(1000, 'j'), &read_bytes), 10, false),
                        ErrWriteTooLarge));
  EXPECT_EQ(read_bytes, 11u) << "at most the limit plus one byte is read";
  EXPECT_FALSE(exists(at("mods/b.jar")));
  EXPECT_EQ(temporaries(root), std::vector<std::string>{});
  EXPECT_EQ(ErrWriteTooLarge.Text(), "file exceeds 1MB limit");

  EXPECT_TRUE(failsWith(Upload("game", root, "mods/a.jar", bodyOf("new"), 0, false), ErrAlreadyExists));
  EXPECT_EQ(slurp(at("mods/a.jar")), std::string(10, 'j'));
  // The same call with the overwrite flag set replaces the file, and the result says so. Without
  // the flag the old content must be untouched, as checked just above.
  auto again = Upload("game", root, "mods/a.jar", bodyOf("new"), 0, true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->overwritten);
  EXPECT_EQ(slurp(at("mods/a.jar")), "new");

  auto empty = Upload("game", root, "mods/empty.jar", bodyOf(""), 0, false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0);

  const std::string text = slurp(at(".kvr_metadata.json"));
  EXPECT_TRUE(text.ends_with("}\n"));
  auto meta = nlohmann::json::parse(text);
  EXPECT_EQ(meta["mods/a.jar"]["source"], "user");
  EXPECT_TRUE(parseRFC3339(meta["mods/a.jar"]["uploaded_at"].get<std::string>()));
  // The order of the keys is checked in the raw text, since the parsed object would not show how
  // the file was written.
  EXPECT_LT(text.find("mods/a.jar"), text.find("mods/empty.jar")) << "keys sorted";
  EXPECT_EQ(modeOf(at(".kvr_metadata.json")), 0644u);

  // The rules allow this path, but its folder is missing, so the answer is not-exist; the next
  // path fails on the rules themselves.
  EXPECT_TRUE(notExist(Upload("game", root, "world/datapacks/x.zip", bodyOf("zip"), 0, false)));
  EXPECT_TRUE(failsWith(Upload("game", root, "plugins/x.jar", bodyOf("jar"), 0, false), ErrUploadDenied));

  // A body that fails midway leaves nothing behind.
  int calls = 0;
  // Delivers one byte and then fails, so the upload has already begun when the error comes. The
  // error has to reach the caller with its own text, and both the target and the temporary file
  // must be absent.
  BodyReader broken = [&calls](char* buf, std::size_t) -> Result<std::size_t> {
    if (++calls > 1) return Fail(Error("connection reset"));
    buf[0] = 'x';
    return 1;
  };
  auto failed = Upload("game", root, "mods/broken.jar", broken, 0, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "connection reset");
  EXPECT_FALSE(exists(at("mods/broken.jar")));
  EXPECT_EQ(temporaries(root), std::vector<std::string>{});
}

TEST_F(FilesTest, MetadataThatDoesNotParseFailsTheUploadButNotStat) {
  put(at("u.bin"), "x");
  // "null" is valid JSON but not an object, so it gets past the parser and has to be caught by its
  // type.
  put(at(".kvr_metadata.json"), "null");
  EXPECT_EQ(Stat("dev", root, "u.bin")->source, std::nullopt);
  put(at(".kvr_metadata.json"), R"({"u.bin":{"source":"  "}})");
  EXPECT_EQ(Stat("dev", root, "u.bin")->source, std::nullopt) << "a blank source is none";
  put(at(".kvr_metadata.json"), "{not json");
  EXPECT_EQ(Stat("dev", root, "u.bin")->source, std::nullopt);
  // Stat treats a broken record as no source, but an upload must add to the record and cannot do
  // so without losing what is in there, so it fails. The file is put in place before the metadata
  // is updated, which is why v.bin exists afterwards.
  auto uploaded = Upload("dev", root, "v.bin", bodyOf("v"), 0, false);
  ASSERT_FALSE(uploaded);
  EXPECT_TRUE(exists(at("v.bin"))) << "the file stays when only the metadata failed";
}

// A full file system: a write or upload that cannot finish leaves the old
// file and no temporary file.
TEST_F(FilesTest, FailedWritesLeaveNoTemporaryFile) {
  const std::string small = base + "/small";
  fs::create_directories(small);
  // A file system of 256 KiB cannot hold the bodies of 1 MiB used below, four times its size. The
  // failure therefore comes from running out of space in the middle of writing. Mounting needs
  // root rights in the sandbox.
  ASSERT_EQ(::mount("kvr-files-test", small.c_str(), "tmpfs", 0, "size=256k"), 0) << ErrnoText(errno);
  put(small + "/server.properties", "keep\n");
  // The body has exactly the size a write still accepts, so it passes the size check and fails on
  // the disk. The old content must survive, which rules out writing over the file in place.
  auto written = Write("game", small, "server.properties", std::string(1048576, 'a'));
  ASSERT_FALSE(written);
  EXPECT_EQ(slurp(small + "/server.properties"), "keep\n");
  EXPECT_EQ(temporaries(small), std::vector<std::string>{});
  auto uploaded = Upload("dev", small, "big.bin", bodyOf(std::string(1048576, 'a')), 0, false);
  ASSERT_FALSE(uploaded);
  EXPECT_FALSE(exists(small + "/big.bin"));
  EXPECT_EQ(temporaries(small), std::vector<std::string>{});
  // Must happen before TearDown, because a directory that something is mounted on cannot be
  // removed.
  ASSERT_EQ(::umount(small.c_str()), 0);
}

TEST_F(FilesTest, CleanupRemovesShadowCopiesOlderThanSevenDays) {
  // One fixed time is used both for the records and for the cleanup, so the ages are exact however
  // long the test takes.
  const SystemTime now = std::chrono::system_clock::now();
  // Makes a shadow directory with an original and, unless modified is empty, a record with that
  // time. The time is written as given, which allows one that does not parse.
  auto shadowWith = [&](const std::string& name, const std::string& modified) {
    put(at(".kvr-shadow/" + name + "/original"), "o");
    if (!modified.empty()) {
      put(at(".kvr-shadow/" + name + "/metadata.json"),
          R"({"path":"x","created_at":"","last_modified_at":")" + modified + "\"}\n");
    }
  };
  // Eight and six days lie on either side of the bound of seven. If the age cannot be told,
  // because the time does not parse or the record is missing, the copy is kept: deleting it would
  // lose an original that may still be wanted.
  shadowWith("old", FormatRFC3339(now - std::chrono::hours(24 * 8)));
  shadowWith("recent", FormatRFC3339(now - std::chrono::hours(24 * 6)));
  shadowWith("malformed", "last week");
  shadowWith("nometa", "");
  put(at(".kvr-shadow/file"), "not a directory");
  cleanupShadowRoot(root, now);
  EXPECT_FALSE(exists(at(".kvr-shadow/old")));
  EXPECT_TRUE(exists(at(".kvr-shadow/recent/original")));
  EXPECT_TRUE(exists(at(".kvr-shadow/malformed/original")));
  EXPECT_TRUE(exists(at(".kvr-shadow/nometa/original")));
  EXPECT_TRUE(exists(at(".kvr-shadow/file")));
  cleanupShadowRoot(base + "/missing-root", now);  // silent
}

// The task's first round runs at once, on the configured tree: old shadow
// copies and the service's old temporaries go (logged), fresh ones and
// anything behind a link stay, and the further sweeps run after it.
TEST_F(FilesTest, CleanupTaskRunsARoundAtStart) {
  // The task finds its tree by itself, through the stored configuration and KVR_SERVER_ROOT, so
  // both must be in place before StartCleanup.
  state::Config config;
  config.vmid = 5001;
  config.container_type = "game";
  ASSERT_TRUE(state::SaveConfig(config));
  ::setenv("KVR_SERVER_ROOT", root.c_str(), 1);
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 8);
  put(at(".kvr-shadow/old/original"), "o");
  put(at(".kvr-shadow/old/metadata.json"),
      R"({"path":"x","created_at":"","last_modified_at":")" + FormatRFC3339(old) + "\"}\n");
  // Five leftovers covering the three prefixes, at the top, in folders, deep down and inside the
  // shadow directory. The count in the log check below has to match this list.
  const std::vector<std::string> stale = {".kvr-upload-0123456789abcdef", "mods/.kvr-upload-1",
                                          ".kvr-metadata-2", ".kvr-shadow/kept/.kvr-write-3", "a/b/c/.kvr-write-4"};
  for (const std::string& rel : stale) {
    put(at(rel), std::string(100, 'x'));
    // Eleven minutes is just past the bound of ten, and the nine minutes used further down are
    // just short of it.
    ageBy(at(rel), std::chrono::minutes(11));
  }
  // This shadow copy has no time in its record and is kept, while the stray temporary file in the
  // same directory goes. The two cleanups must not be confused.
  put(at(".kvr-shadow/kept/metadata.json"), "{}");
  put(at("mods/.kvr-upload-fresh"), "in use");
  put(at(".kvr-upload-old-dir/x"), "a directory is never removed");
  // Aged after the file inside was made, as adding a name updates the directory's own time. By
  // name and age it would qualify; its type is what spares it.
  ageBy(at(".kvr-upload-old-dir"), std::chrono::hours(1));
  put(at("mods/.kvr-upload-old-ish"), "ten minutes is the bound");
  ageBy(at("mods/.kvr-upload-old-ish"), std::chrono::minutes(9));
  // Old enough and rightly named, and reachable through two links: one to its folder and one to
  // the file itself. Neither may lead the sweep out of the tree.
  put(outside + "/.kvr-upload-outside", "behind a link");
  ageBy(outside + "/.kvr-upload-outside", std::chrono::hours(1));
  link(outside, at("linked"));
  link(outside + "/.kvr-upload-outside", at(".kvr-upload-link"));
  ageBy(at(".kvr-upload-link"), std::chrono::hours(1));
  canaries = outsideState();

  testing::LogCapture log;
  std::atomic<bool> swept{false};
  // The extra sweep runs after the built-in round, so once swept is true all removals are done and
  // can be checked without waiting longer. The flag is atomic because the task sets it from
  // another thread.
  StartCleanup({[&swept] { swept = true; }});
  StartCleanup({});  // once per process
  // 1000 waits of 10 ms make the 10 s named in the message; the loop ends as soon as the flag is
  // set.
  for (int i = 0; i < 1000 && !swept; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(swept) << "no round within 10 s";
  EXPECT_FALSE(exists(at(".kvr-shadow/old")));
  for (const std::string& rel : stale) EXPECT_FALSE(exists(at(rel))) << rel;
  EXPECT_TRUE(exists(at("mods/.kvr-upload-fresh")));
  EXPECT_TRUE(exists(at("mods/.kvr-upload-old-ish")));
  EXPECT_TRUE(exists(at(".kvr-upload-old-dir/x")));
  EXPECT_TRUE(exists(at(".kvr-upload-link"))) << "only regular files are leftovers";
  EXPECT_TRUE(exists(at(".kvr-shadow/kept/metadata.json")));
  const auto messages = log.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("[files] cleanup: removed leftover "); }),
            5);
  // One message is checked in full to its variable part: the absolute path and the size, 100
  // bytes, which is what the loop above wrote. The time after it differs from run to run and is
  // left open.
  EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                         [&](const std::string& m) {
                           return m.starts_with("[files] cleanup: removed leftover " + at("mods/.kvr-upload-1") +
                                                " (100 bytes, modified ");
                         }),
            messages.end())
      << fmt::format("{}", fmt::join(messages, "\n"));
  ::unsetenv("KVR_SERVER_ROOT");
}

// The walk is bounded in depth: a leftover deeper than 32 levels stays.
TEST_F(FilesTest, SweepStopsAtItsDepthBound) {
  std::string deep;
  // Builds 33 nested directories, so the old file at the bottom is one level beyond the bound
  // while the one in the first directory is well within it.
  for (int i = 0; i < 33; ++i) deep += "d/";
  put(at(deep + ".kvr-upload-deep"), "x");
  put(at("d/.kvr-upload-shallow"), "x");
  ageBy(at(deep + ".kvr-upload-deep"), std::chrono::hours(1));
  ageBy(at("d/.kvr-upload-shallow"), std::chrono::hours(1));
  testing::LogCapture log;
  // One removal is counted, the shallow file, although both are old enough.
  EXPECT_EQ(sweepLeftovers(root, std::chrono::system_clock::now()), 1u);
  EXPECT_TRUE(exists(at(deep + ".kvr-upload-deep")));
  EXPECT_FALSE(exists(at("d/.kvr-upload-shallow")));
  // The 34 entries are the 33 directories and the shallow file. The innermost directory is seen as
  // an entry but not entered, so the file in it is neither counted nor removed. The message makes
  // an incomplete sweep visible.
  EXPECT_EQ(log.messages().back(),
            fmt::format("[files] cleanup: stopped in {} after 34 entries (a bound of depth 32 or 200000 entries)", root));
}

}  // namespace
}  // namespace kvr::files

// ---- the endpoints' pieces ----

namespace kvr::handlers {
namespace {

// Both the file and the variable outlast the test that calls this. A test that needs the state
// without a configuration therefore unlinks the file first.
void storeConfig(std::string type, std::string root) {
  state::Config config;
  config.vmid = 5001;
  config.container_type = std::move(type);
  config.game = "minecraft";
  config.variant = "paper";
  ASSERT_TRUE(state::SaveConfig(config));
  ::setenv("KVR_SERVER_ROOT", root.c_str(), 1);
}

TEST(FilesHandlers, WriteFilesErrorMapsInOrder) {
  using namespace files;
  struct Case {
    Error err;
    int status;
    std::string body;
  };
  // Fixed errors are matched even when wrapped, and the reply has the bare text without the
  // "upload" in front. A system error goes by kind: ENOENT becomes a 404 with a general text that
  // leaves out the path, and anything else, such as EACCES, a 500 with the full text.
  const Case cases[] = {
      {ErrInvalidPath, 400, R"({"error":"invalid path"})"},
      {ErrPathEscape, 403, R"({"error":"path outside runtime root"})"},
      {ErrForbiddenPath, 403, R"({"error":"path not allowed"})"},
      {ErrDeleteDenied, 403, R"({"error":"delete not allowed for this path"})"},
      {ErrWriteDenied, 403, R"({"error":"write not allowed for this path"})"},
      {ErrUploadDenied, 403, R"({"error":"upload denied"})"},
      {ErrAlreadyExists, 409, R"({"error":"file already exists"})"},
      {ErrNotDir, 400, R"({"error":"path is not a directory"})"},
      {ErrNotFile, 400, R"({"error":"path is not a file"})"},
      {ErrBinaryFile, 400, R"({"error":"binary file"})"},
      {ErrTooLarge, 413, R"({"error":"file exceeds 2MB limit"})"},
      {Wrap("upload", ErrWriteTooLarge), 413, R"({"error":"file exceeds 1MB limit"})"},
      {ErrnoError("open", "/srv/x", ENOENT), 404, R"({"error":"path not found"})"},
      {ErrnoError("open", "/srv/x", EACCES), 500, R"({"error":"open /srv/x: permission denied"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Text());
    const httpd::Response reply = writeFilesError(c.err);
    EXPECT_EQ(reply.status, c.status);
    // The replies end in a newline, which the table leaves out.
    EXPECT_EQ(reply.body, c.body + "\n");
    EXPECT_EQ(reply.HeaderValue("Content-Type"), "application/json");
  }
}

TEST(FilesHandlers, RequireFileContainer) {
  ::unlink(std::string(state::kConfigPath).c_str());
  auto none = requireFileContainer();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 400);
  EXPECT_EQ(none.error().body, "{\"error\":\"no config loaded\"}\n");
  // A type that is neither of the supported ones: a configuration is present, so the answer
  // differs from the one above.
  storeConfig("Steam-VM", "/srv/world");
  auto other = requireFileContainer();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().body, "{\"error\":\"unsupported container type\"}\n");
  // The type is compared without regard to case but not rewritten, so code that receives the
  // config has to compare it the same way.
  storeConfig("GAME", "/srv/world");
  auto game = requireFileContainer();
  ASSERT_TRUE(game);
  EXPECT_EQ(game->root, "/srv/world");
  EXPECT_EQ(game->config.container_type, "GAME") << "passed on as stored";
}

// A change waits for nothing: while another operation holds the slot it gets
// the guard's 409 before its configuration or body is looked at; afterwards
// the slot is free again.
TEST(FilesHandlers, ChangesTakeTheOperationSlot) {
  ::unlink(std::string(state::kConfigPath).c_str());
  httpd::Request put;
  put.method = "PUT";
  put.raw_query = "path=server.properties";
  put.body = "motd=x\n";
  // Takes the slot as another operation would. With no configuration stored, a 409 below can come
  // only from a guard that runs before the configuration is read.
  auto running = state::TryStartOperation("restart", false, "restarting server");
  ASSERT_TRUE(running.started);
  const httpd::Response conflict = HandleGameFilesRoot(put);
  EXPECT_EQ(conflict.status, 409);
  // The message ends with the start time, so the comparison stops after the first two digits of
  // the year.
  EXPECT_TRUE(conflict.body.starts_with("{\"error\":\"operation already in progress: restart since 20")) << conflict.body;
  httpd::Request revert;
  revert.method = "POST";
  EXPECT_EQ(HandleGameFilesRevert(revert).status, 409);
  httpd::Request upload;
  upload.method = "POST";
  upload.headers = {{"Content-Type", "text/plain"}};
  EXPECT_EQ(HandleGameFilesUpload(upload).status, 409) << "before the content type is looked at";
  running.release();

  // The same request as before, now with the slot free, gets as far as the configuration. It fails
  // there, and the next line checks that the slot is given back on this early return too.
  EXPECT_EQ(HandleGameFilesRoot(put).body, "{\"error\":\"no config loaded\"}\n");
  EXPECT_FALSE(state::GetOperation().in_progress) << "released on the way out";
  httpd::Request get;
  get.method = "GET";
  // The method is checked ahead of the configuration, which is still missing here; the answer
  // would otherwise be "no config loaded".
  EXPECT_EQ(HandleGameFilesRoot(get).body, "{\"error\":\"PUT or DELETE only\"}\n");
  EXPECT_EQ(HandleGameFilesRevert(get).body, "{\"error\":\"POST only\"}\n");
  EXPECT_EQ(HandleGameFilesUpload(get).body, "{\"error\":\"POST only\"}\n");
  EXPECT_EQ(HandleGameFilesUpload(upload).body, "{\"error\":\"no config loaded\"}\n");
  EXPECT_FALSE(state::GetOperation().in_progress);
}

TEST(FilesHandlers, LogValuesAndDisposition) {
  // An ordinary value, spaces included, is logged as it is. One with a line break is quoted and
  // the break escaped, so a file name cannot start a line of its own that looks like a log entry.
  EXPECT_EQ(logValue("mods/a b.jar"), "mods/a b.jar");
  EXPECT_EQ(logValue("x\n[agent] forged"), "\"x\\n[agent] forged\"");
  EXPECT_EQ(attachmentDisposition("a.jar"), "attachment; filename=\"a.jar\"");
  // The carriage return and the line feed each become a space, hence two between a and b. Left in,
  // they would end the header and let the file name add another.
  EXPECT_EQ(attachmentDisposition("a\r\nb"), "attachment; filename=\"a  b\"");
}

TEST(FilesHandlers, UploadTakesTheFirstFilePart) {
  char tmpl[] = "/tmp/kvr-upload-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  ASSERT_TRUE(MkdirAll(root + "/mods", 0755));
  FileContainer container;
  // Filled in by hand, since uploadFromParts takes the container as an argument and needs no
  // stored configuration.
  container.config.vmid = 7;
  container.config.container_type = "game";
  container.root = root;

  // Gives a counter and a source of parts. The state is shared through pointers, so copies of the
  // source go on where the last one stopped. The counter rises when a part is handed out, whether
  // or not its data is read; an empty list gives nullopt, the end of the body.
  auto partsOf = [](std::vector<std::pair<std::string, std::string>> parts) {
    auto list = std::make_shared<std::vector<std::pair<std::string, std::string>>>(std::move(parts));
    auto reads = std::make_shared<int>(0);
    return std::pair{reads, NextUploadPart([list, reads]() -> Result<std::optional<UploadPart>> {
      if (list->empty()) return std::nullopt;
      auto [name, data] = list->front();
      list->erase(list->begin());
      ++*reads;
      auto rest = std::make_shared<std::string>(data);
      return UploadPart{name, [rest](char* buf, std::size_t size) -> Result<std::size_t> {
                          const std::size_t n = std::min(size, rest->size());
                          std::copy_n(rest->data(), n, buf);
                          rest->erase(0, n);
                          return n;
                        }};
    })};
  };

  testing::LogCapture log;
  // A part under another name, the wanted one, and a second "file". The first is to be skipped and
  // the second stored; two reads instead of three show that the source is not asked again after
  // that.
  auto [reads, next] = partsOf({{"note", "skip me"}, {"file", "jar bytes"}, {"file", "never read"}});
  const httpd::Response ok = uploadFromParts(container, "mods/x.jar", false, next);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"overwritten":false,"path":"mods/x.jar","size":9,"uploaded":true})" "\n");
  EXPECT_EQ(*reads, 2) << "parts after the file are not read";
  // The same target without the overwrite flag, so the answer is the 409 and the log gets its line
  // for a failure. A success is logged with the size and the result, a failure with the flag that
  // was asked for and the error.
  auto again = partsOf({{"file", "more"}});
  const httpd::Response exists = uploadFromParts(container, "mods/x.jar", false, again.second);
  EXPECT_EQ(exists.status, 409);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "[files] vmid=7 type=game action=upload path=mods/x.jar size=9 overwritten=false status=ok",
                "[files] vmid=7 type=game action=upload path=mods/x.jar overwrite=false status=failed "
                "err=file already exists"}));

  auto wrong = partsOf({{"upload", "data"}});
  EXPECT_EQ(uploadFromParts(container, "mods/y.jar", false, wrong.second).body,
            "{\"error\":\"missing file part\"}\n");
  // Fails while looking for the next part, before any file data. The reply has one fixed text for
  // this, and the reason "bad boundary" is not passed on to the client.
  NextUploadPart broken = []() -> Result<std::optional<UploadPart>> { return Fail(Error("bad boundary")); };
  const httpd::Response invalid = uploadFromParts(container, "mods/y.jar", false, broken);
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, "{\"error\":\"invalid multipart body\"}\n");

  // A body that breaks off inside the file part is the body's fault (400),
  // not the file service's, and leaves nothing behind.
  auto sent = std::make_shared<bool>(false);
  NextUploadPart cut = [sent]() -> Result<std::optional<UploadPart>> {
    return UploadPart{"file", [sent](char* buf, std::size_t) -> Result<std::size_t> {
                        // The kind InvalidInput is what marks this as the sender's fault. The
                        // client gets the same fixed 400 as above, while the log line checked
                        // below keeps the detail "cut short".
                        if (*sent) return Fail(Error(ErrorKind::InvalidInput, "invalid multipart body: cut short"));
                        *sent = true;
                        buf[0] = 'x';
                        return 1;
                      }};
  };
  const httpd::Response broken_body = uploadFromParts(container, "mods/z.jar", false, cut);
  EXPECT_EQ(broken_body.status, 400);
  EXPECT_EQ(broken_body.body, "{\"error\":\"invalid multipart body\"}\n");
  EXPECT_EQ(log.messages().back(),
            "[files] vmid=7 type=game action=upload path=mods/z.jar overwrite=false status=failed "
            "err=invalid multipart body: cut short");
  // The folder must hold just the file from the first upload: no y.jar, no z.jar and no temporary
  // file from the body that broke off.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/mods")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"x.jar"});
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kvr::handlers
