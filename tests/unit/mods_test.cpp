// Runs inside the sandbox: jars are built with zip, downloads come from a real
// nginx over HTTPS (tests/support/artifact_server), /tmp and /opt are
// separate file systems there.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/spawn.h"
#include "core/unique_fd.h"
#include "handlers/minecraft_policy.h"
#include "mods/internal.h"
#include "mods/mods.h"
#include "state/config.h"
#include "support/artifact_server.h"
#include "support/log_capture.h"

namespace kvr::mods {
namespace {

namespace fs = std::filesystem;
using kvr::testing::ArtifactServer;

// ---- helpers ------------------------------------------------------------------

std::string run(const std::vector<std::string>& argv, const std::string& dir = "") {
  // Runs a tool to its end and returns its output. A failed start or a non-zero exit is recorded
  // with EXPECT, which does not stop the test, so the caller goes on with the output there is, or
  // with an empty string if the process could not be run.
  ProcessSpec spec;
  spec.argv = argv;
  spec.dir = dir;
  auto out = Run(spec);
  EXPECT_TRUE(out && out->status.Success()) << argv[0] << ": " << (out ? out->output : out.error().Text());
  return out ? out->output : "";
}

void writeFile(const std::string& path, std::string_view content) {
  // An ofstream does not create folders, so the parents come first. The unnamed stream is closed
  // at the end of its statement, which means the content has been flushed when the function
  // returns.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
  auto text = ReadFile(path);
  // A failed read returns the error text in angle brackets instead of stopping, so a comparison
  // with the expected content fails and prints the reason.
  return text ? *text : "<" + text.error().Text() + ">";
}

struct Entry {
  std::string name;
  std::string content;
};

// A jar made by zip, its entries stored in the order given.
void makeJar(const std::string& jar, const std::vector<Entry>& entries) {
  // The entries are written as files below a fresh folder and zip runs inside it, so the names
  // stored in the jar are relative to that folder. They are passed in the order of the list, which
  // the tests on merge order depend on.
  char templ[] = "/tmp/kvr-jar-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  // The jar path is made absolute before zip changes to the temporary folder. A relative path
  // would put the jar into that folder, which is deleted at the end.
  std::vector<std::string> argv = {"zip", "-q", "-X", fs::absolute(jar).string()};
  for (const Entry& e : entries) {
    writeFile(std::string(templ) + "/" + e.name, e.content);
    argv.push_back(e.name);
  }
  fs::create_directories(fs::path(jar).parent_path());
  // Given an existing archive, zip adds to it. Removing the file first makes sure that the jar
  // holds just the entries listed here, and lets a test rebuild a jar under a name already used.
  fs::remove(jar);
  run(argv, templ);
  fs::remove_all(templ);
}

std::string randomText(size_t n, uint64_t seed) {
  // The same seed gives the same text on each run. One of 26 letters carries about 4.7 bits, so
  // deflate can shrink this text only to some 60 percent of its size. The tests use that to build
  // entries that are large yet have a low compression ratio.
  std::mt19937_64 gen(seed);
  std::string out(n, 'a');
  for (char& c : out) c = static_cast<char>('a' + gen() % 26);
  return out;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  // With the error code overload a folder that cannot be opened gives an empty list instead of an
  // exception. A missing folder and an empty one therefore look the same to callers. The names are
  // sorted because directory order is unspecified.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Owns one server root for the length of a test. mkdtemp picks a unique name below the base, so
// several roots can share a base. The base decides which file system the root lies on, which
// matters to the install tests.
class TempRoot {
 public:
  explicit TempRoot(const std::string& base) {
    fs::create_directories(base);
    std::string templ = base + "/root-XXXXXX";
    // mkdtemp replaces the six X characters in place, so the string holds the real folder name
    // only after this call.
    EXPECT_NE(mkdtemp(templ.data()), nullptr);
    path_ = templ;
  }
  ~TempRoot() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
    InvalidateCache("");
  }
  const std::string& path() const { return path_; }
  std::string mods() const { return path_ + "/mods"; }

 private:
  std::string path_;
};

const std::string kFabricSodium =
    R"({"schemaVersion":1,"id":"sodium","name":"Sodium","version":"0.5.3",)"
    R"("depends":{"fabricloader":">=0.12.0","minecraft":"~1.20.1"}})";
// The delimiter toml is needed because the text contains a closing parenthesis followed by a
// quote, in the value of loaderVersion, and that would end a plain raw string. The second [[mods]]
// table is there to show that its modId and version do not replace those of the first.
const std::string kModsToml = R"toml(modLoader="javafml"
loaderVersion="[47,)"
license="MIT"
# a comment = with an equals sign
[[mods]]
modId="examplemod"
version="1.0"
displayName="Example Mod"
[[mods]]
modId="second"
version="2.0"
)toml";

// ---- naming rules ---------------------------------------------------------------

TEST(Naming, SanitizeIDAndSafeFilenames) {
  struct Case {
    std::string in, want;
  };
  // Each result is also put through IsValidModID, so the two functions have to agree on the
  // alphabet and on the length. 70 characters are cut to 64, the longest id accepted further down.
  // Outer blanks are dropped, while an inner one becomes an underscore.
  for (const Case& c : std::vector<Case>{
           {"fabric-api-0.92.0+1.20.1", "fabric-api-0.92.0_1.20.1"},
           {"  My Mod  ", "My_Mod"},
           {"caf\xc3\xa9", "caf_"},         // one multi-byte character, one "_"
           {"a\xff" "b", "a_b"},            // an invalid byte alone
           {"", "unknown"},
           {std::string(70, 'x'), std::string(64, 'x')},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeID(c.in), c.want);
    EXPECT_TRUE(IsValidModID(sanitizeID(c.in)));
  }
  struct Safe {
    std::string name;
    bool want;
  };
  // File names follow looser rules than ids: a plus sign is accepted and the limit is 128
  // characters instead of 64. The .jar ending is not part of this check, as the 128 letters show.
  // The row with the zero byte passes its length, 6, because a plain literal would stop at that
  // byte and leave just "x".
  for (const Safe& c : std::vector<Safe>{{"sodium-0.5.3+mc1.20.1.jar", true},
                                         {"a..b.jar", false},
                                         {"dir/x.jar", false},
                                         {"x .jar", false},
                                         {"x~.jar", false},
                                         {std::string("x\0.jar", 6), false},
                                         {"caf\xc3\xa9.jar", false},
                                         {std::string(128, 'a'), true},
                                         {std::string(129, 'a'), false},
                                         {"", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSafeFilename(c.name), c.want);
  }
  EXPECT_TRUE(IsValidModID(std::string(64, 'a')));
  EXPECT_FALSE(IsValidModID(std::string(65, 'a')));
  EXPECT_FALSE(IsValidModID("a+b"));
}

TEST(Naming, EnabledStateAndFallbackNames) {
  struct Case {
    std::string file;
    bool is_mod, enabled;
    std::string id, name;
  };
  // The state ignores case, so Up.JAR.DISABLED counts as a disabled mod, but its name loses one
  // suffix and keeps .JAR, whereas Foo.jar.disabled loses both. The fallback name is worked out
  // for files that are no mods too, as pack.zip shows, and a name with nothing before .jar becomes
  // "unknown".
  for (const Case& c : std::vector<Case>{
           {"fabric-api-0.92.0+1.20.1.jar", true, true, "fabric-api-0.92.0_1.20.1", "fabric-api-0.92.0+1.20.1"},
           {"Foo.jar.disabled", true, false, "Foo", "Foo"},
           {"Big.JAR", true, true, "Big", "Big"},
           {"Up.JAR.DISABLED", true, false, "Up.JAR", "Up.JAR"},  // the suffixes are cut in exact case
           {"pack.zip", false, false, "pack", "pack"},
           {".jar", true, true, "unknown", "unknown"},
       }) {
    SCOPED_TRACE(c.file);
    EnabledState state = modEnabledState(c.file);
    EXPECT_EQ(state.is_mod, c.is_mod);
    EXPECT_EQ(state.enabled, c.enabled);
    FallbackName fallback = fallbackNameFromFilename(c.file);
    EXPECT_EQ(fallback.id, c.id);
    EXPECT_EQ(fallback.name, c.name);
  }
}

TEST(Naming, SplitKV) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // A row with nullopt is a line that yields no pair: without a separator, without a key, or with
  // a value that is empty once its quotes are gone. Quotes of both kinds are stripped in several
  // layers, which is how the nested ones around 1.0 disappear.
  for (const Case& c : std::vector<Case>{
           {R"(modId="examplemod")", std::pair{"modId", "examplemod"}},
           {"name: 'My Plugin'", std::pair{"name", "My Plugin"}},
           {"url: https://x", std::pair{"url", "https://x"}},  // the first ":" splits
           {"a = b: c", std::pair{"a", "b: c"}},               // "=" before ":"
           {R"(version = "'"1.0"'")", std::pair{"version", "1.0"}},
           {"novalue =", std::nullopt},
           {R"(empty = """)", std::nullopt},
           {"= value", std::nullopt},
           {"[[mods]]", std::nullopt},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(splitKV(c.line), c.want);
  }
}

TEST(Naming, VanillaPolicy) {
  // The checks build on one another, with one field changed before each. The fabric variant lifts
  // the lock, the profile "Vanilla-Fabric" brings it back although the variant is still fabric,
  // and another game lifts it again. The mixed case of the values shows that the comparison
  // ignores case.
  state::Config c;
  c.container_type = "Game";
  c.game = "MINECRAFT";
  c.variant = "Vanilla";
  EXPECT_TRUE(handlers::isVanillaModLocked(c));
  c.variant = "fabric";
  EXPECT_FALSE(handlers::isVanillaModLocked(c));
  c.internal_profile = "Vanilla-Fabric";
  EXPECT_TRUE(handlers::isVanillaModLocked(c));
  c.game = "terraria";
  EXPECT_FALSE(handlers::isVanillaModLocked(c));
  EXPECT_FALSE(handlers::isVanillaModLocked(std::nullopt));
  // The rule looks at the whole first component of a relative path, so "mods-removed/x.jar" does
  // not match by its prefix and "world/mods" does not match by its last part. Blanks around the
  // path are ignored.
  for (auto [rel, want] : std::vector<std::pair<std::string, bool>>{
           {"mods", true}, {" mods/x.jar ", true}, {"mods-removed/x.jar", false}, {"world/mods", false}}) {
    EXPECT_EQ(handlers::isModsPath(rel), want) << rel;
  }
}

// ---- metadata merges ---------------------------------------------------------------

TEST(Metadata, MergesOfEachShape) {
  struct Case {
    std::string name;
    // A plain function pointer, so that one table can drive the four merge functions, which share
    // this signature.
    void (*merge)(jarMetadata&, std::string_view);
    std::string text;
    jarMetadata want;
  };
  // The strings of the wanted value are id, name, version and minecraft_version in that order, and
  // an empty one means that nothing was merged. Values that are not strings are turned into text:
  // the number 1.20 loses its last zero and becomes "1.2", a version of 3 becomes "3", and null
  // gives an empty string.
  const std::vector<Case> cases = {
      {"fabric, object depends", mergeFabricMetadata, kFabricSodium, {"sodium", "Sodium", "0.5.3", "~1.20.1"}},
      {"fabric, list in depends", mergeFabricMetadata,
       R"({"id":" lith ","version":"1","depends":{"minecraft":[">=1.20", "<1.21"]}})", {"lith", "", "1", "[>=1.20 <1.21]"}},
      {"fabric, number in depends", mergeFabricMetadata, R"({"id":"n","depends":{"minecraft":1.20}})", {"n", "", "", "1.2"}},
      {"fabric, depends as a list", mergeFabricMetadata, R"({"id":"d","depends":[{"minecraft":"1.20"}]})", {"d", "", "", ""}},
      {"fabric, non-string id merges nothing", mergeFabricMetadata, R"({"id":5,"name":"N","depends":{"minecraft":"1"}})", {}},
      {"fabric, broken json", mergeFabricMetadata, R"({"id":"x",)", {}},
      {"mods.toml, first occurrence of each key", mergeModsTOMLMetadata, kModsToml,
       {"examplemod", "Example Mod", "1.0", "[47,)"}},
      {"mcmod.info list", mergeMCModInfoMetadata,
       R"([{"modid":"jei","name":"Just Enough Items","version":"4.16","mcversion":"1.12.2"},{"modid":"other"}])",
       {"jei", "Just Enough Items", "4.16", "1.12.2"}},
      {"mcmod.info list without mcversion", mergeMCModInfoMetadata, R"([{"modid":"x","version":3,"mcversion":null}])",
       {"x", "", "3", ""}},
      {"mcmod.info object", mergeMCModInfoMetadata, R"({"modid":"obj","name":"Obj"})", {"obj", "Obj", "", ""}},
      {"mcmod.info modList wrapper gives nothing", mergeMCModInfoMetadata,
       R"({"modListVersion":2,"modList":[{"modid":"w"}]})", {}},
      {"plugin.yml", mergePluginYAMLMetadata, "Name: EssentialsX\nversion: '2.20.1'\nmain: com.x.Main\n",
       {"", "EssentialsX", "2.20.1", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh value for each case, since a merge adds to what is already there and fields left by
    // an earlier case would hide a missing one.
    jarMetadata got;
    c.merge(got, c.text);
    EXPECT_EQ(got.id, c.want.id);
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(got.minecraft_version, c.want.minecraft_version);
  }
}

TEST(Metadata, FirstEntryWinsExceptTheFabricMinecraftDependency) {
  TempRoot root("/tmp/kvr-mods-test");
  const std::string jar = root.path() + "/both.jar";
  makeJar(jar, {{"mcmod.info", R"([{"modid":"forgeid","name":"Forge Name","mcversion":"1.12.2"}])"},
                {"fabric.mod.json", R"({"id":"fabricid","version":"2.0","depends":{"minecraft":"1.20.1"}})"},
                {"META-INF/MODS.TOML", "modId=\"tomlid\"\nversion=\"9\"\n"},
                {"sub/plugin.yml", "name: not top level\n"}});
  auto meta = parseJarMetadata(jar);
  ASSERT_TRUE(meta) << meta.error().Text();
  // The jar is read in entry order. mcmod.info supplies id and name but no version, so the version
  // comes from fabric.mod.json, ahead of the "9" in the TOML entry. The Minecraft version is the
  // exception: 1.12.2 was there first, yet the fabric value 1.20.1 replaces it. A plugin.yml below
  // a subfolder does not count.
  EXPECT_EQ(meta->id, "forgeid");
  EXPECT_EQ(meta->name, "Forge Name");
  EXPECT_EQ(meta->version, "2.0");
  EXPECT_EQ(meta->minecraft_version, "1.20.1");
  EXPECT_TRUE(meta->has_fabric_meta);
  EXPECT_TRUE(meta->has_forge_meta);  // the name is compared lower-cased
  EXPECT_FALSE(meta->has_plugin_meta);
}

// A metadata entry may hold 2 MiB of brackets (found by the mod_metadata fuzz
// target: the scan of such a jar overflowed the stack). Nested past the JSON
// bound, an entry gives nothing; within it, a list still reads as text.
TEST(Metadata, DeeplyNestedEntriesGiveNothing) {
  // A million brackets each way make 2,000,000 bytes, just under 2 MiB. The object form takes 6
  // bytes per level, so its 125,000 levels come to about 750,000 bytes. Both would exhaust the
  // stack of a parser that recursed without a bound.
  const int depth = 1'000'000;
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  std::string objects;
  for (int i = 0; i < depth / 8; ++i) objects += R"({"a":)";
  objects += "1" + std::string(depth / 8, '}');

  jarMetadata fabric;
  mergeFabricMetadata(fabric, R"({"id":"deep","depends":{"minecraft":)" + arrays + "}}");
  // The id stands in front of the nested part and is still empty, so a document that goes past the
  // bound is dropped as a whole and not merged up to the point of failure.
  EXPECT_EQ(fabric.id, "");
  jarMetadata info;
  mergeMCModInfoMetadata(info, R"({"modid":)" + objects + R"(,"name":"Deep"})");
  EXPECT_EQ(info.name, "");

  jarMetadata shallow;
  mergeFabricMetadata(shallow, R"({"id":"s","depends":{"minecraft":[[">=1.20"],"<1.21"]}})");
  EXPECT_EQ(shallow.minecraft_version, "[[>=1.20] <1.21]");
}

TEST(Metadata, LimitsAndBrokenJars) {
  TempRoot root("/tmp/kvr-mods-test");
  const std::string dir = root.path();
  // About 500:1: a megabyte of blanks behind a little random text. Valid
  // JSON, to show that it is refused and not merely unparsable.
  makeJar(dir + "/bomb.jar", {{"fabric.mod.json", R"({"id":"bomb","pad":")" + randomText(1800, 4) + "\"" +
                                                      std::string(1 << 20, ' ') + "}"}});
  // Three entries separate the two limits. This one has 3 MiB at a low ratio, so it can be refused
  // only for its size. The bomb has about 1 MiB and is refused for its ratio. ratio-ok.jar has the
  // size of the bomb and the low ratio of random text, and has to be read.
  makeJar(dir + "/large.jar", {{"fabric.mod.json", R"({"id":"large","x":")" + randomText(3 << 20, 1) + "\"}"}});
  makeJar(dir + "/ratio-ok.jar", {{"fabric.mod.json", R"({"id":"ok","x":")" + randomText(1 << 20, 2) + "\"}"}});
  makeJar(dir + "/plain.jar", {{"README.txt", "no metadata"}});
  writeFile(dir + "/text.jar", "this is not a zip archive\n");

  // The listing of unzip confirms the sizes the limits judge.
  std::string listing = run({"unzip", "-v", dir + "/bomb.jar"});
  // The pattern takes the uncompressed length before the method column and the compressed size
  // after it. The 1,800 letters pack into roughly 1.1 KB and the megabyte of blanks into about 1
  // KB, which puts the ratio near 500. If a change to the padding moved it out of the window, the
  // bomb would no longer test the limit it was built for.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(listing, m, std::regex(R"((\d+)\s+Defl:\S+\s+(\d+))"))) << listing;
  const double ratio = std::stod(m[1]) / std::stod(m[2]);
  EXPECT_GT(ratio, 400) << listing;
  EXPECT_LT(ratio, 600) << listing;

  for (const char* name : {"bomb.jar", "large.jar"}) {
    SCOPED_TRACE(name);
    auto meta = parseJarMetadata(dir + "/" + name);
    ASSERT_TRUE(meta) << meta.error().Text();
    EXPECT_EQ(meta->id, "");  // the entry contributes nothing
    // The flag depends on the presence of the entry, not on its content, so a jar whose metadata
    // was refused is still known to be a fabric mod.
    EXPECT_TRUE(meta->has_fabric_meta);
  }
  auto ok = parseJarMetadata(dir + "/ratio-ok.jar");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, "ok");
  auto plain = parseJarMetadata(dir + "/plain.jar");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "no metadata found");
  EXPECT_FALSE(parseJarMetadata(dir + "/text.jar"));
  // End records that announce a central directory too large to hold: 80 MiB,
  // and a million entries in the zip64 form.
  auto le = [](uint64_t v, int bytes) {
    // Zip records store their numbers with the low byte first: le(10, 2) gives the bytes 0a 00.
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  const std::string junk(4096, 'j');
  // The record declares 10 entries in a directory of 80 MiB, while the file itself is little more
  // than 4 KB. The refusal therefore has to come from the declared numbers, before memory is set
  // aside for them.
  writeFile(dir + "/huge-cd.jar", junk + "PK\x05\x06" + le(0, 4) + le(10, 2) + le(10, 2) + le(80u << 20, 4) + le(0, 4) + le(0, 2));
  // The first number, 44, is the length of the record after its signature and the length field
  // itself: 2 + 2 + 8 + 8 + 8 + 8 + 8. The directory size is just 1 MiB, so in this jar it is the
  // count of a million entries that has to be refused.
  const std::string z64 = "PK\x06\x06" + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 8) + le(1'000'000, 8) +
                          le(1'000'000, 8) + le(1 << 20, 8) + le(0, 8);
  // The locator holds the offset of the zip64 record, which begins right after the junk, at 4096.
  // A change in the order of the pieces below has to be followed here.
  const std::string locator = "PK\x06\x07" + le(0, 4) + le(junk.size(), 8) + le(1, 4);
  // Fields filled with 0xffff and 0xffffffff tell a reader to take the real values from the zip64
  // record, so the expected message names 1000000 entries and not 65535.
  writeFile(dir + "/many.jar", junk + z64 + locator + "PK\x05\x06" + le(0, 4) + le(0xffff, 2) + le(0xffff, 2) +
                                   le(0xffffffff, 4) + le(0xffffffff, 4) + le(0, 2));
  // The same oversized directory with a comment of 5,000 bytes behind it. The end record is then
  // no longer in the last bytes of the file, and a reader that looked only there would miss it.
  writeFile(dir + "/commented.jar", junk + "PK\x05\x06" + le(0, 4) + le(10, 2) + le(10, 2) + le(80u << 20, 4) +
                                        le(0, 4) + le(5000, 2) + std::string(5000, 'c'));
  EXPECT_EQ(parseJarMetadata(dir + "/commented.jar").error().Text(),
            "open " + dir + "/commented.jar: central directory too large (10 entries, 83886080 bytes)");
  EXPECT_EQ(parseJarMetadata(dir + "/huge-cd.jar").error().Text(),
            "open " + dir + "/huge-cd.jar: central directory too large (10 entries, 83886080 bytes)");
  EXPECT_EQ(parseJarMetadata(dir + "/many.jar").error().Text(),
            "open " + dir + "/many.jar: central directory too large (1000000 entries, 1048576 bytes)");
  // Opening a FIFO for reading normally waits until there is a writer, and here there is none. If
  // the parser opened the file in that way, the test would hang instead of failing.
  ASSERT_EQ(mkfifo((dir + "/fifo.jar").c_str(), 0600), 0);
  EXPECT_FALSE(parseJarMetadata(dir + "/fifo.jar"));  // and does not block
}

// ---- the scan ------------------------------------------------------------------

TEST(Scan, ListsModsAndDetectsTheVariant) {
  TempRoot root("/tmp/kvr-mods-test");
  const std::string mods = root.mods();
  makeJar(mods + "/b-sodium.jar", {{"fabric.mod.json", kFabricSodium}});
  makeJar(mods + "/a-forge.jar.disabled", {{"META-INF/mods.toml", kModsToml}});
  makeJar(mods + "/c-lithium.JAR", {{"fabric.mod.json", R"({"id":"lithium","version":"0.11","depends":{"minecraft":"1.21"}})"}});
  // A megabyte of zeros is refused for its ratio, so this jar has to be listed under its file name
  // with the version "unknown".
  makeJar(mods + "/d-bomb.jar", {{"fabric.mod.json", std::string(1 << 20, '0')}});
  writeFile(mods + "/e-broken.jar", "not a zip");
  writeFile(mods + "/with space.jar", "x");
  writeFile(mods + "/pack.zip", "x");
  fs::create_directories(mods + "/folder.jar");
  fs::create_symlink(mods + "/b-sodium.jar", mods + "/f-link.jar");

  // Nine names lie in the folder and six are expected. The one with a space, the zip and the
  // directory called folder.jar are left out. The broken archive stays in, and so does the
  // symbolic link, which shows the metadata of the jar it leads to.
  auto scan = scanModsUncached(root.path());
  ASSERT_TRUE(scan) << scan.error().Text();
  JsonWriter out;
  WriteScanResponse(out, *scan);
  // The versions come from the first fabric jar by name: "~1.20.1" and "0.5.3" belong to b-sodium,
  // not to c-lithium with 1.21 and 0.11. The forge jar sorts first but is disabled, and it does
  // not decide the variant here. The lithium metadata has no name, so that field falls back to the
  // file name while the id is kept.
  const std::string want =
      R"({"variant":"fabric","minecraft_version":"~1.20.1","variant_version":"0.5.3","mods":[)"
      R"({"id":"examplemod","name":"Example Mod","version":"1.0","filename":"a-forge.jar.disabled","enabled":false,"source":"manual"},)"
      R"({"id":"sodium","name":"Sodium","version":"0.5.3","filename":"b-sodium.jar","enabled":true,"source":"manual"},)"
      R"({"id":"lithium","name":"c-lithium","version":"0.11","filename":"c-lithium.JAR","enabled":true,"source":"manual"},)"
      R"({"id":"d-bomb","name":"d-bomb","version":"unknown","filename":"d-bomb.jar","enabled":true,"source":"manual"},)"
      R"({"id":"e-broken","name":"e-broken","version":"unknown","filename":"e-broken.jar","enabled":true,"source":"manual"},)"
      R"({"id":"sodium","name":"Sodium","version":"0.5.3","filename":"f-link.jar","enabled":true,"source":"manual"}],)"
      R"("total_count":6,"scan_timestamp":")" +
      scan->scan_timestamp + R"("})";
  EXPECT_EQ(out.str(), want);
  // The timestamp was copied from the scan into the expected text, so that comparison cannot
  // notice a wrong format. It is checked here on its own.
  EXPECT_TRUE(std::regex_match(scan->scan_timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(Scan, VariantWithoutModsFolderAndForgeBeforePaperEvidence) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing", {}, "unknown"},
           {"a plugin jar", {"plugins/Essentials.JAR"}, "paper"},
           {"a plugin folder only", {"plugins/x.jar/"}, "unknown"},
           {"forge-server.toml", {"forge-server.toml"}, "forge"},
           {"config/forge-common.toml", {"config/forge-common.toml"}, "forge"},
           {"plugins before forge files", {"plugins/a.jar", "forge-client.toml"}, "paper"},
       }) {
    SCOPED_TRACE(c.name);
    TempRoot root("/tmp/kvr-mods-test");
    for (const std::string& f : c.files) {
      // A trailing slash in the table asks for a folder instead of a file. The row
      // "plugins/x.jar/" uses it to show that a folder with a jar's name is no evidence of a
      // plugin.
      if (f.ends_with("/")) {
        fs::create_directories(root.path() + "/" + f);
      } else {
        writeFile(root.path() + "/" + f, "x");
      }
    }
    auto scan = ScanMods(root.path());
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->variant, c.want);
    EXPECT_TRUE(scan->mods.empty());
    JsonWriter out;
    WriteScanResponse(out, *scan);
    // One search covers both minecraft_version and variant_version: keys without a value are left
    // out of the JSON. The list of mods, in contrast, is written even when it is empty.
    EXPECT_EQ(out.str().find("_version"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find(R"("mods":[],"total_count":0)"), std::string::npos) << out.str();
  }
  // Forge metadata wins over plugin metadata, whatever the file order.
  TempRoot root("/tmp/kvr-mods-test");
  makeJar(root.mods() + "/a-plugin.jar", {{"plugin.yml", "name: P\nversion: 1\n"}});
  makeJar(root.mods() + "/b-forge.jar", {{"META-INF/mods.toml", kModsToml}});
  auto scan = ScanMods(root.path());
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->variant, "forge");
  EXPECT_EQ(scan->minecraft_version, "[47,)");
  EXPECT_EQ(scan->variant_version, "1.0");
}

TEST(Scan, CachedForFiveMinutesPerCleanedRoot) {
  TempRoot root("/tmp/kvr-mods-test");
  auto now = std::chrono::steady_clock::now();
  // The cache reads its time through this hook, so the test can move five minutes ahead without
  // waiting. The lambda refers to the local variable, and adding to it below is all that is needed
  // to advance the clock.
  cacheClock = [&] { return now; };
  makeJar(root.mods() + "/a.jar", {{"fabric.mod.json", kFabricSodium}});
  // The first scan names the root with a trailing slash and the later ones without it. They have
  // to share one cache entry, otherwise the scan at 299 seconds would already see b.jar.
  auto first = ScanMods(root.path() + "/");
  ASSERT_TRUE(first);
  writeFile(root.mods() + "/b.jar", "new");
  now += std::chrono::seconds(299);
  auto cached = ScanMods(root.path());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->mods.size(), 1u);
  EXPECT_EQ(cached->scan_timestamp, first->scan_timestamp);
  // This makes the age exactly 300 seconds. The entry was still used at 299, so the limit itself
  // already counts as expired.
  now += std::chrono::seconds(1);
  auto expired = ScanMods(root.path());
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->mods.size(), 2u);

  writeFile(root.mods() + "/c.jar", "new");
  // The scan at 300 seconds filled the cache again, so c.jar stays unseen until the entry is
  // dropped. The double slash in the next call shows that the root is cleaned there as well.
  EXPECT_EQ(ScanMods(root.path())->mods.size(), 2u);
  InvalidateCache(root.path() + "//");
  EXPECT_EQ(ScanMods(root.path())->mods.size(), 3u);
  // The hook outlives the test, but the variable its lambda refers to does not, so the real clock
  // has to be put back before returning.
  cacheClock = [] { return std::chrono::steady_clock::now(); };
}

TEST(Scan, UnreadableModsFolderFails) {
  TempRoot root("/tmp/kvr-mods-test");
  // A missing mods folder is an ordinary empty scan, as the variant test shows. A regular file
  // under that name makes opening it as a folder fail for another reason, and that has to reach
  // the caller.
  writeFile(root.mods(), "a file where the folder should be");
  auto scan = ScanMods(root.path());
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().Text(), "open " + root.mods() + ": not a directory");
}

// ---- digests and validation ----------------------------------------------------------

TEST(Digest, AgreesWithTheCoreutilsTools) {
  TempRoot root("/tmp/kvr-mods-test");
  const std::string file = root.path() + "/blob.jar";
  writeFile(file, randomText(3 << 20, 7));
  // The tools print the digest, a blank and the file name, so the digest is cut at the first
  // blank. Taking it from coreutils keeps the expected value independent of the code under test.
  auto sum = [&](const char* tool) {
    std::string out = run({tool, file});
    return out.substr(0, out.find(' '));
  };
  const std::string sha256 = sum("sha256sum"), sha512 = sum("sha512sum"), sha1 = sum("sha1sum");
  ASSERT_EQ(sha256.size(), 64u);

  EXPECT_TRUE(VerifyHash(file, "sha256:" + sha256));
  std::string upper = sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(VerifyHash(file, "sha256:" + upper));
  EXPECT_TRUE(VerifyHashWithAlgorithm(file, sha512, "sha512"));
  std::string sha1_upper = sha1;
  for (char& c : sha1_upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(VerifyHashWithAlgorithm(file, " " + sha1_upper + " ", "sha1"));

  std::string wrong = sha256;
  // Changing one digit keeps the value at 64 hex characters, so the failure has to come from
  // comparing digests and not from a check of the format.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_EQ(VerifyHash(file, "sha256:" + wrong).error().Text(), "sha256 mismatch");
  // The digits are shifted by one place and filled up with a zero, which again leaves the 40
  // characters of a SHA-1 digest.
  EXPECT_EQ(VerifyHashWithAlgorithm(file, sha1.substr(1) + "0", "sha1").error().Text(), "sha1 mismatch");
  EXPECT_EQ(VerifyHashWithAlgorithm(file, sha512, "md5").error().Text(), "unsupported hash algorithm");
  EXPECT_EQ(VerifyHashWithAlgorithm(file, "  ", "sha1").error().Text(), "missing expected hash");
  EXPECT_EQ(VerifyHash(root.path() + "/none", "sha256:" + sha256).error().Text(),
            "open " + root.path() + "/none: no such file or directory");
}

TEST(Validation, RefusalsBeforeAnyDownload) {
  ::setenv("KVR_MOD_ALLOWED_HOSTS", "", 1);  // the defaults
  const std::string hash = "sha256:" + std::string(64, 'a');
  const std::string sha512 = std::string(128, 'b');
  struct Case {
    std::string name;
    // Fields not named in a row keep their defaults, and a row without a source goes through the
    // curated checks.
    InstallRequest req;
    std::string want;
  };
  // A row breaks the rule it names and meets those tested before it, so the table also fixes an
  // order. For curated installs the host is judged before the digest: the row with the port has no
  // artifact_hash at all and still has to report the host. The name derived from the URL comes
  // last, which is why that row carries a valid digest. In the short digest, 70 characters are the
  // 7 of the prefix and 63 digits.
  const std::vector<Case> cases = {
      {"unknown source", {.source = "curseforge"}, "unsupported source"},
      {"curated id", {.mod_id = "a/b"}, "invalid mod_id"},
      {"curated url scheme", {.mod_id = "x", .artifact_url = "http://artifacts.korvane.internal/x.jar"},
       "artifact_url must use https"},
      {"curated url host", {.mod_id = "x", .artifact_url = "https://evil.example/x.jar", .artifact_hash = hash},
       "artifact_url host not allowed"},
      {"host with port still checked", {.mod_id = "x", .artifact_url = "https://cdn.modrinth.com.evil:443/x.jar"},
       "artifact_url host not allowed"},
      {"unparsable url", {.mod_id = "x", .artifact_url = "https://a b/"}, "invalid artifact_url"},
      {"hash prefix", {.mod_id = "x", .artifact_url = "https://ARTIFACTS.korvane.internal/x.jar", .artifact_hash = "SHA256:" + std::string(64, 'a')},
       "artifact_hash must start with sha256:"},
      {"hash 63 digits", {.mod_id = "x", .artifact_url = "https://artifacts.korvane.internal/x.jar", .artifact_hash = hash.substr(0, 70)},
       "artifact_hash must include 64 hex characters"},
      {"hash not hex", {.mod_id = "x", .artifact_url = "https://artifacts.korvane.internal/x.jar", .artifact_hash = "sha256:" + std::string(64, 'g')},
       "artifact_hash contains non-hex characters"},
      {"safe name without .jar", {.mod_id = "x", .artifact_url = "https://artifacts.korvane.internal/download", .artifact_hash = hash},
       "invalid artifact filename"},
      {"modrinth url", {.source = " MODRINTH ", .filename = "a.jar"}, "download_url required for modrinth source"},
      {"modrinth name", {.source = "modrinth", .download_url = "https://cdn.modrinth.com/a.jar", .filename = "a.zip"},
       "invalid filename"},
      {"modrinth digests blank", {.source = "modrinth", .download_url = "https://cdn.modrinth.com/a.jar", .filename = "a.jar", .sha512 = " ", .sha1 = ""},
       "sha512 or sha1 required for modrinth source"},
      {"modrinth sha512 length", {.source = "modrinth", .download_url = "https://cdn.modrinth.com/a.jar", .filename = "a.jar", .sha512 = "sha512:abc"},
       "sha512 must include 128 hex characters"},
      {"modrinth sha1 hex", {.source = "modrinth", .download_url = "https://cdn.modrinth.com/a.jar", .filename = "a.jar", .sha1 = std::string(40, 'z')},
       "sha1 contains non-hex characters"},
      {"modrinth host", {.source = "modrinth", .download_url = "https://modrinth.com/a.jar", .filename = "a.jar", .sha512 = sha512},
       "artifact_url host not allowed"},
  };
  TempRoot root("/tmp/kvr-mods-test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = InstallCurated(root.path(), c.req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // A refused request must not even create the mods folder, which an install makes when it is
  // missing.
  EXPECT_TRUE(listDir(root.path()).empty());
  // Here the prefix is accepted in capitals and the digits come back in lower case. That differs
  // from artifact_hash, where the table above has "SHA256:" refused.
  EXPECT_EQ(normalizeExpectedHash("SHA512:" + std::string(128, 'B'), 128, "sha512").value(), std::string(128, 'b'));
  ::unsetenv("KVR_MOD_ALLOWED_HOSTS");
}

TEST(Validation, InstallFileNames) {
  struct Case {
    InstallRequest req;
    std::string want;
  };
  // The name is the last component of the URL path, without the query, if it will do as a jar
  // name. Otherwise it is built from mod_id and version: "a%20b.jar" would hold a blank and gives
  // "x.jar", and a URL ending in ".." with version "1 0" gives "x-1_0.jar". The 70 letters of the
  // last mod_id are cut to 64 before .jar is added.
  for (const Case& c : std::vector<Case>{
           {{.mod_id = "x", .artifact_url = "https://h/mods/sodium-0.5.3.jar?sig=1"}, "sodium-0.5.3.jar"},
           {{.mod_id = "x", .artifact_url = "https://h/mods/sodium.jar/"}, "sodium.jar"},
           {{.mod_id = "x", .artifact_url = "https://h/a%20b.jar"}, "x.jar"},
           {{.mod_id = "x", .version = " 1.0 ", .artifact_url = "https://h/"}, "x-1.0.jar"},
           {{.mod_id = "x", .version = "1 0", .artifact_url = "https://h/.."}, "x-1_0.jar"},
           {{.mod_id = std::string(70, 'm')}, std::string(64, 'm') + ".jar"},
       }) {
    SCOPED_TRACE(c.req.artifact_url);
    EXPECT_EQ(SafeInstallFilename(c.req), c.want);
  }
}

TEST(Validation, DownloadTimeout) {
  // Zero, negative and unreadable values fall back to the default of 120 seconds. "45" is among
  // them because a duration needs a unit. Blanks around a good value are ignored. Nanoseconds
  // serve as the common type, since seconds and milliseconds both convert to them without loss.
  for (auto [text, want] : std::vector<std::pair<const char*, std::chrono::nanoseconds>>{
           {nullptr, std::chrono::seconds(120)},
           {"0s", std::chrono::seconds(120)},
           {"-5s", std::chrono::seconds(120)},
           {"abc", std::chrono::seconds(120)},
           {"45", std::chrono::seconds(120)},
           {" 1m30s ", std::chrono::seconds(90)},
           {"250ms", std::chrono::milliseconds(250)}}) {
    SCOPED_TRACE(text ? text : "unset");
    // A null pointer stands for a variable that is not set, which is a different case from one set
    // to bad text.
    if (text) {
      ::setenv("KVR_MOD_DOWNLOAD_TIMEOUT", text, 1);
    } else {
      ::unsetenv("KVR_MOD_DOWNLOAD_TIMEOUT");
    }
    EXPECT_EQ(downloadTimeout(), want);
  }
  ::unsetenv("KVR_MOD_DOWNLOAD_TIMEOUT");
}

// ---- installs over HTTPS ------------------------------------------------------------

class InstallTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one server, one jar and its three digests. They
  // have to treat these as read-only, because a change to the served files would carry over into
  // later tests.
  static void SetUpTestSuite() {
    auto started = ArtifactServer::Start();
    ASSERT_TRUE(started) << started.error().Text();
    server_ = std::move(*started);
    // The random padding keeps the jar at roughly 600 KB even after compression. The test with the
    // small file system depends on this, as the jar must not fit into its 256 KB.
    makeJar(server_->root() + "/sodium.jar", {{"fabric.mod.json", kFabricSodium}, {"pad.bin", randomText(1 << 20, 3)}});
    jar_ = readFile(server_->root() + "/sodium.jar");
    std::string sum = run({"sha256sum", server_->root() + "/sodium.jar"});
    // The cuts are the lengths of the digests in hex: 64 digits for SHA-256, 128 for SHA-512 and
    // 40 for SHA-1. What follows in the output is the file name.
    sha256_ = sum.substr(0, 64);
    sum = run({"sha512sum", server_->root() + "/sodium.jar"});
    sha512_ = sum.substr(0, 128);
    sum = run({"sha1sum", server_->root() + "/sodium.jar"});
    sha1_ = sum.substr(0, 40);
    // 200 MiB + 1, sparse: served without a length under /unsized/.
    ASSERT_TRUE(server_->Put("other.jar", "another body"));
    // The stream just creates an empty file, and resize_file then extends it to 209,715,201 bytes,
    // one more than 200 MiB, without writing any data.
    std::ofstream(server_->root() + "/huge.jar").close();
    fs::resize_file(server_->root() + "/huge.jar", (200u << 20) + 1);
  }
  static void TearDownTestSuite() { server_.reset(); }
  // The host list is set again before each test because TearDown removes it. The timeout is
  // removed there too, so that a short one cannot reach the next test.
  void SetUp() override { ::setenv("KVR_MOD_ALLOWED_HOSTS", "artifacts.test, artifacts.korvane.internal", 1); }
  void TearDown() override {
    ::unsetenv("KVR_MOD_ALLOWED_HOSTS");
    ::unsetenv("KVR_MOD_DOWNLOAD_TIMEOUT");
  }

  // Builds a request for an allowed host. Without a hash it uses the digest of sodium.jar, so a
  // caller that asks for other content and wants success has to pass its own.
  static InstallRequest curated(const std::string& path, std::string hash = "") {
    return {.mod_id = "sodium",
            .artifact_url = server_->HttpsURL(path, "artifacts.test"),
            .artifact_hash = hash.empty() ? "sha256:" + sha256_ : hash};
  }
  // Looks into the download folder shared by installs. Because listDir gives an empty list for a
  // missing folder, the check also holds if that folder was not made at all.
  static void expectNoTemporaryFiles() { EXPECT_EQ(listDir(std::string(kTempDir)), std::vector<std::string>{}); }

  static std::unique_ptr<ArtifactServer> server_;
  static std::string jar_, sha256_, sha512_, sha1_;
};

std::unique_ptr<ArtifactServer> InstallTest::server_;
std::string InstallTest::jar_, InstallTest::sha256_, InstallTest::sha512_, InstallTest::sha1_;

TEST_F(InstallTest, InstallsWholeAcrossFileSystemsAndWithin) {
  struct stat tmp_st {}, opt_st {};
  ASSERT_EQ(stat("/tmp", &tmp_st), 0);
  ASSERT_EQ(stat("/opt", &opt_st), 0);
  // rename cannot move a file from one file system to another. If both paths lay on the same one,
  // the copying branch would not be exercised and the test would say nothing about it.
  ASSERT_NE(tmp_st.st_dev, opt_st.st_dev) << "the sandbox should give /opt its own file system";
  ::umask(077);  // the jar's mode must not depend on it
  for (const char* base : {"/opt/kvr/minecraft/fabric", "/tmp/kvr-same-fs"}) {
    SCOPED_TRACE(base);
    const bool crosses = std::string_view(base).starts_with("/opt");
    TempRoot root(base);
    // The scan puts an empty result into the cache. The later scan can find one mod only if the
    // install dropped that entry.
    auto scan = ScanMods(root.path());  // cached empty scan, dropped by the install
    ASSERT_TRUE(scan);
    // What appears in the mods folder: across file systems a hidden copy
    // renamed into place, within one the download itself.
    fs::create_directories(root.mods());
    // The watch is set before the install, since inotify does not report what happened earlier.
    // The events wait in the kernel queue and are read after the install has returned.
    UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(inotify_add_watch(watch.get(), root.mods().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    auto done = InstallCurated(root.path(), curated("/sodium.jar"));
    ASSERT_TRUE(done) << done.error().Text();
    std::vector<std::string> created, moved_in;
    alignas(inotify_event) char events[4096];
    // The descriptor is non-blocking, so once the queue is empty read returns -1 and the loop
    // ends. With a blocking descriptor the test would wait here for good.
    for (ssize_t n; (n = ::read(watch.get(), events, sizeof events)) > 0;) {
      for (char* p = events; p < events + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        ((e->mask & IN_CREATE) ? created : moved_in).emplace_back(e->name);
        // An event is a fixed header followed by a padded name of e->len bytes, so the step to the
        // next one differs from event to event.
        p += sizeof(inotify_event) + e->len;
      }
    }
    // Across file systems the folder sees one file created under a hidden name and then renamed to
    // sodium.jar. Within one file system the finished download is moved in, so nothing is created
    // there. In both cases the name sodium.jar appears with the content already complete.
    if (crosses) {
      ASSERT_EQ(created.size(), 1u);
      EXPECT_TRUE(std::regex_match(created[0], std::regex(R"(\.kvr-mod-[0-9a-f]{16}\.tmp)"))) << created[0];
    } else {
      EXPECT_EQ(created, std::vector<std::string>{});
    }
    EXPECT_EQ(moved_in, std::vector<std::string>{"sodium.jar"});
    EXPECT_TRUE(done->success);
    EXPECT_EQ(done->action, "installed");
    EXPECT_TRUE(done->restart_required);
    EXPECT_EQ(listDir(root.mods()), std::vector<std::string>{"sodium.jar"});
    EXPECT_EQ(readFile(root.mods() + "/sodium.jar"), jar_);
    struct stat st {};
    ASSERT_EQ(stat((root.mods() + "/sodium.jar").c_str(), &st), 0);
    // With the umask 077 a file created with mode 0644 would end up as 0600. Finding 0644 shows
    // that the mode is set explicitly.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ScanMods(root.path())->mods.size(), 1u);
    expectNoTemporaryFiles();

    // A second install of the same file is refused and does not replace the first.
    auto again = InstallCurated(root.path(), curated("/sodium.jar"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "mod already exists: sodium.jar");
  }
  ::umask(022);
}

TEST_F(InstallTest, ModrinthDigests) {
  TempRoot root("/opt/kvr/minecraft/fabric");
  InstallRequest req{.source = "MODRINTH",
                     .download_url = " " + server_->HttpsURL("/sodium.jar", "artifacts.korvane.internal") + " ",
                     .filename = "sodium-modrinth.jar",
                     .sha512 = "SHA512:" + sha512_};
  // The whole string is turned to capitals, prefix included, while the URL has blanks around it.
  // Both have to be accepted for this source.
  for (char& c : req.sha512) c = static_cast<char>(std::toupper(c));
  auto done = InstallCurated(root.path(), req);
  ASSERT_TRUE(done) << done.error().Text();
  // The same jar is installed a second time under another name and with SHA-1 alone. It succeeds
  // because the check for an existing mod goes by file name and not by content. The name comes
  // from the request, not from the URL.
  req.filename = "by-sha1.jar";
  req.sha512 = "";
  req.sha1 = "sha1:" + sha1_;
  done = InstallCurated(root.path(), req);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(listDir(root.mods()), (std::vector<std::string>{"by-sha1.jar", "sodium-modrinth.jar"}));
  EXPECT_EQ(readFile(root.mods() + "/by-sha1.jar"), jar_);
  expectNoTemporaryFiles();
}

TEST_F(InstallTest, RedirectsUpToTwoBetweenAllowedHttpsHosts) {
  const std::string to_internal = "/to-host/artifacts.korvane.internal";
  // The first path takes one redirect. The second takes two, first to the other allowed host and
  // from there by a 301 to the jar. The installed name is still sodium.jar, the last component of
  // the URL that was requested.
  for (const std::string& path : {std::string("/redirect/302/sodium.jar"), to_internal + "/redirect/301/sodium.jar"}) {
    SCOPED_TRACE(path);
    TempRoot root("/opt/kvr/minecraft/fabric");
    auto done = InstallCurated(root.path(), curated(path));
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(readFile(root.mods() + "/sodium.jar"), jar_);
  }
}

TEST_F(InstallTest, RefusedDownloadsLeaveNothing) {
  auto url = [](std::string_view path, std::string_view host = "artifacts.test") {
    return server_->HttpsURL(path, host);
  };
  struct Case {
    std::string name;
    std::string path;
    std::string want;
    const char* timeout = nullptr;
  };
  // The expected errors name the URL of the hop that was refused, so after three redirects it is
  // the final address and not the first one. The two size rows reach different checks: a declared
  // length is refused as "too large", while a body without a length has to be counted as it
  // arrives and is stopped at the limit.
  const std::vector<Case> cases = {
      {"three redirects", "/redirect/302/redirect/302/redirect/302/sodium.jar",
       "Get \"" + url("/sodium.jar") + "\": too many redirects"},
      {"a hop to http", "/to-http/sodium.jar",
       "Get \"" + server_->HttpURL("/sodium.jar", "artifacts.test") + "\": redirected to non-https url"},
      {"a hop to a host not on the list", "/to-host/localhost/sodium.jar",
       "Get \"" + url("/sodium.jar", "localhost") + "\": redirected to disallowed host"},
      {"not found", "/missing.jar", "download failed: status 404"},
      {"server error", "/error/500", "download failed: status 500"},
      {"a 300 MiB length", "/big", "artifact too large"},
      {"200 MiB + 1 without a length", "/unsized/huge.jar", "artifact exceeds 200MB limit"},
      {"a slow body past the timeout", "/slow/sodium.jar",
       "Get \"" + url("/slow/sodium.jar") + "\": context deadline exceeded", "1s"},
      {"another file than the digest names", "/other.jar", "sha512 mismatch"},
  };
  // One root serves the whole table, so a file left by one case would also show up in the listings
  // after the next ones.
  TempRoot root("/opt/kvr/minecraft/fabric");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.timeout) ::setenv("KVR_MOD_DOWNLOAD_TIMEOUT", c.timeout, 1);
    InstallRequest req{.source = "modrinth", .download_url = url(c.path), .filename = "sodium.jar", .sha512 = sha512_};
    auto got = InstallCurated(root.path(), req);
    ::unsetenv("KVR_MOD_DOWNLOAD_TIMEOUT");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(listDir(root.mods()), std::vector<std::string>{});
    expectNoTemporaryFiles();
  }
  // The digest is well formed but belongs to other content, so the refusal can come only after the
  // download. It repeats the last row of the table for the curated source, where the digest is a
  // SHA-256.
  auto curated_mismatch = InstallCurated(root.path(), curated("/sodium.jar", "sha256:" + std::string(64, '0')));
  ASSERT_FALSE(curated_mismatch);
  EXPECT_EQ(curated_mismatch.error().Text(), "sha256 mismatch");
  EXPECT_EQ(listDir(root.mods()), std::vector<std::string>{});
  expectNoTemporaryFiles();
}

TEST_F(InstallTest, TheSharedTempFolderMustBeOurOwn) {
  TempRoot root("/opt/kvr/minecraft/fabric");
  // Earlier installs may have created this folder, and the link below can only be made once the
  // name is free.
  fs::remove_all("/tmp/kvr-agent");
  fs::create_directories("/tmp/elsewhere");
  fs::create_directory_symlink("/tmp/elsewhere", "/tmp/kvr-agent");
  auto linked = InstallCurated(root.path(), curated("/sodium.jar"));
  ASSERT_FALSE(linked);
  // Mode 0777 is what Linux reports for a symbolic link itself. The owner and mode therefore
  // belong to the link and not to the folder behind it, which shows that the check does not follow
  // it.
  EXPECT_EQ(linked.error().Text(), "create temp dir: /tmp/kvr-agent: not a private folder (owner 0, mode 0777)");
  EXPECT_TRUE(listDir("/tmp/elsewhere").empty());  // nothing made through the link
  fs::remove("/tmp/kvr-agent");

  fs::create_directories(std::string(kTempDir));
  // Only the inner folder changes hands here, while its parent still belongs to root. The message
  // names the inner one, so checking just the top folder would not be enough.
  ASSERT_EQ(::chown(std::string(kTempDir).c_str(), 1000, 1000), 0);
  auto foreign = InstallCurated(root.path(), curated("/sodium.jar"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), "create temp dir: /tmp/kvr-agent/mods: not a private folder (owner 1000, mode 0755)");
  fs::remove_all("/tmp/kvr-agent");
  EXPECT_EQ(listDir(root.mods()), std::vector<std::string>{});
  // The same request works once the folder is gone, so the refusals were due to the folder, and
  // the install makes a proper one by itself.
  ASSERT_TRUE(InstallCurated(root.path(), curated("/sodium.jar")));
}

TEST_F(InstallTest, AFailedCopyIntoTheModsFolderLeavesNothing) {
  // A server root on a file system too small for the jar: the copy from
  // /tmp fails part way.
  TempRoot root("/opt/kvr/minecraft/small");
  ASSERT_EQ(mount("kvr-small", root.path().c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
  auto got = InstallCurated(root.path(), curated("/sodium.jar"));
  ASSERT_FALSE(got);
  // The middle of the temporary name is random, so the text is compared at its two ends. The start
  // shows that the copy in the mods folder failed and not the download, which had its space in
  // /tmp.
  EXPECT_TRUE(got.error().Text().starts_with("install mod: write " + root.mods() + "/.kvr-mod-")) << got.error().Text();
  EXPECT_TRUE(got.error().Text().ends_with(".tmp: no space left on device")) << got.error().Text();
  EXPECT_EQ(listDir(root.mods()), std::vector<std::string>{});
  expectNoTemporaryFiles();
  // The root has to be unmounted before its destructor runs, because a folder cannot be removed
  // while a file system is mounted on it.
  ASSERT_EQ(umount(root.path().c_str()), 0);
}

// ---- enable, disable, delete ------------------------------------------------------------

TEST(Changes, EnableDisableAndDelete) {
  TempRoot root("/opt/kvr/minecraft/forge");
  const std::string mods = root.mods();
  makeJar(mods + "/sodium.jar", {{"fabric.mod.json", kFabricSodium}});
  // These two jars share an id but not a file name. Mods are looked up by the id in their
  // metadata, so together they count as one mod that is both enabled and disabled.
  makeJar(mods + "/y.jar.disabled", {{"fabric.mod.json", R"({"id":"twice"})"}});
  makeJar(mods + "/x.jar", {{"fabric.mod.json", R"({"id":"twice"})"}});
  makeJar(mods + "/taken.jar.disabled", {{"fabric.mod.json", R"({"id":"taken"})"}});
  writeFile(mods + "/taken.jar", "in the way");  // its own id is "taken" too, by file name
  ::chmod((mods + "/sodium.jar").c_str(), 0600);

  auto off = SetEnabled(root.path(), "sodium", false);
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_EQ(off->action, "disabled");
  EXPECT_TRUE(fs::exists(mods + "/sodium.jar.disabled"));
  struct stat st {};
  ASSERT_EQ(stat((mods + "/sodium.jar.disabled").c_str(), &st), 0);
  // The jar was 0600 before, so disabling does more than rename: it also sets the mode to 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Already disabled: success, nothing touched.
  auto again = SetEnabled(root.path(), "sodium", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->action, "disabled");
  auto on = SetEnabled(root.path(), "sodium", true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->action, "enabled");
  EXPECT_TRUE(fs::exists(mods + "/sodium.jar"));

  // The unary plus turns each lambda into a plain function pointer. The list needs a single
  // element type, and the three lambdas would otherwise have three different ones.
  for (auto op : {+[](const std::string& r) { return SetEnabled(r, "twice", true); },
                  +[](const std::string& r) { return SetEnabled(r, "twice", false); },
                  +[](const std::string& r) { return DeleteMod(r, "twice"); }}) {
    auto both = op(root.path());
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().Text(), "mod has both enabled and disabled files");
  }
  auto taken = SetEnabled(root.path(), "taken", true);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "mod has both enabled and disabled files");
  // As other.jar the unreadable file has the fallback id "other" and no longer clashes. The new
  // taken.jar carries an id of its own, so "taken" now means just the disabled file. The id check
  // passes, and what stops the enabling is the occupied file name.
  fs::rename(mods + "/taken.jar", mods + "/other.jar");
  makeJar(mods + "/taken.jar", {{"fabric.mod.json", R"({"id":"not-taken"})"}});
  // The files were changed directly and not through the module, so a cached scan would still show
  // the old ids.
  InvalidateCache(root.path());
  auto blocked = SetEnabled(root.path(), "taken", true);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Text(), "cannot enable: target file already exists");

  auto unknown = SetEnabled(root.path(), "nothing", true);
  ASSERT_FALSE(unknown);
  // Callers can tell an unknown mod from other failures by the kind of the error and need not
  // compare its text. A malformed id is reported separately below.
  EXPECT_TRUE(Is(unknown.error(), ErrorKind::NotExist));
  EXPECT_TRUE(Is(DeleteMod(root.path(), "nothing").error(), ErrorKind::NotExist));
  EXPECT_EQ(SetEnabled(root.path(), "bad id", true).error().Text(), "invalid mod_id");

  // Delete: into mods-removed, numbered once the name is taken there.
  auto deleted = DeleteMod(root.path(), "sodium");
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(deleted->action, "deleted");
  makeJar(mods + "/sodium.jar", {{"fabric.mod.json", kFabricSodium}});
  ASSERT_TRUE(DeleteMod(root.path(), "sodium"));
  makeJar(mods + "/sodium.jar", {{"fabric.mod.json", kFabricSodium}});
  ASSERT_TRUE(DeleteMod(root.path(), "sodium"));
  auto removed = listDir(root.path() + "/mods-removed");
  ASSERT_EQ(removed.size(), 3u);
  // The plain name comes last because a hyphen sorts before a full stop. It belongs to the first
  // deletion, and the two later ones had to take numbered names.
  EXPECT_EQ(removed[2], "sodium.jar");
  EXPECT_TRUE(std::regex_match(removed[0], std::regex(R"(sodium-\d{8}T\d{6}-1\.jar)"))) << removed[0];
  // If both later deletions fall within the same second, they get the same time stamp and the
  // counter goes on to 2. Otherwise it starts at 1 again, so either digit is right.
  EXPECT_TRUE(std::regex_match(removed[1], std::regex(R"(sodium-\d{8}T\d{6}-[12]\.jar)"))) << removed[1];
  EXPECT_FALSE(fs::exists(mods + "/sodium.jar"));
}

TEST(Changes, RemovedNamesKeepTheirExtensions) {
  TempRoot root("/tmp/kvr-mods-test");
  // These names exist in the folder, so each of them needs a new one. free.jar does not and is
  // returned unchanged.
  for (const char* name : {"a.jar.disabled", "b.disabled", "c"}) writeFile(root.path() + "/" + name, "x");
  int fd = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(uniqueRemovedPath(fd, "free.jar").value(), "free.jar");
  // The stamp and the counter go in front of the extension, and ".jar.disabled" counts as one. A
  // deleted mod therefore still shows whether it was disabled. A name without an extension gets
  // them at its end.
  for (auto [name, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"a.jar.disabled", R"(a-\d{8}T\d{6}-1\.jar\.disabled)"},
           {"b.disabled", R"(b-\d{8}T\d{6}-1\.disabled)"},
           {"c", R"(c-\d{8}T\d{6}-1)"}}) {
    auto got = uniqueRemovedPath(fd, name);
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::regex_match(*got, std::regex(pattern))) << *got;
  }
  ::close(fd);
}

TEST(Changes, ModeChangesNeverFollowALink) {
  TempRoot root("/opt/kvr/minecraft/forge");
  const std::string secret = root.path() + "/secret.txt";
  writeFile(secret, "private");
  ::chmod(secret.c_str(), 0600);
  fs::create_directories(root.mods());
  // The target is no archive, so the mod gets its id, "evil", from the file name. Enabling a mod
  // sets mode 0644. A chmod that followed the link would open up the secret file from 0600 to that
  // mode.
  fs::create_symlink(secret, root.mods() + "/evil.jar.disabled");
  auto on = SetEnabled(root.path(), "evil", true);
  ASSERT_TRUE(on) << on.error().Text();
  // The link itself was renamed and still is a link, so its target was neither moved nor copied.
  EXPECT_TRUE(fs::is_symlink(root.mods() + "/evil.jar"));
  struct stat st {};
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Changes, AModsFolderThatIsALinkIsNotWrittenThrough) {
  TempRoot root("/opt/kvr/minecraft/forge");
  fs::create_directories(root.path() + "/elsewhere");
  makeJar(root.path() + "/elsewhere/x.jar", {{"fabric.mod.json", R"({"id":"x"})"}});
  fs::create_directory_symlink(root.path() + "/elsewhere", root.mods());
  auto off = SetEnabled(root.path(), "x", false);
  ASSERT_FALSE(off);
  // What the link leads to is a folder, so "not a directory" refers to the link itself: the mods
  // folder is opened without following it. The jar behind it keeps its name.
  EXPECT_EQ(off.error().Text(), "disable mod: open " + root.mods() + ": not a directory");
  EXPECT_TRUE(fs::exists(root.path() + "/elsewhere/x.jar"));
}

}  // namespace
}  // namespace kvr::mods

namespace kvr::mods {
namespace {

// Sets the access and modification times of a path back by the given age. It has to come after the
// last write, which would renew the modification time. Links are not followed, so a link can be
// aged without touching its target.
void ageBy(const std::string& path, std::chrono::minutes age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What killed installs leave: downloads older than the download timeout (at
// least ten minutes) and old cross-device copies in the server's mods
// folder; nothing else, and nothing in a download folder that is not ours.
TEST(Sweep, RemovesOnlyOldLeftoversOfInstalls) {
  // Starts with a new download folder owned by the test's user, since one left by another test
  // could have the wrong owner or mode.
  fs::remove_all("/tmp/kvr-agent");
  fs::create_directories(std::string(kTempDir));
  TempRoot root("/opt/kvr/sweep");
  state::Config config;
  config.vmid = 5001;
  config.container_type = "game";
  ASSERT_TRUE(state::SaveConfig(config));
  ::setenv("KVR_SERVER_ROOT", root.path().c_str(), 1);
  ::setenv("KVR_MOD_DOWNLOAD_TIMEOUT", "30m", 1);
  const std::string dl(kTempDir);
  struct File {
    std::string path;
    int minutes;
    bool removed;
  };
  // The timeout of 30 minutes set above is the limit. In the download folder the file of 45
  // minutes goes, while the one of 20 stays because its download could still be running. other.jar
  // and sodium.jar are old enough at 60 minutes, but their names are not those an install gives
  // its temporary files.
  const std::vector<File> files = {
      {dl + "/kvr-mod-old.jar", 45, true},          {dl + "/kvr-mod-running.jar", 20, false},
      {dl + "/kvr-mod-fresh.jar", 0, false},        {dl + "/other.jar", 60, false},
      {root.mods() + "/.kvr-mod-0a.tmp", 45, true}, {root.mods() + "/.kvr-mod-0b.tmp", 1, false},
      {root.mods() + "/sodium.jar", 60, false},
  };
  for (const File& f : files) {
    writeFile(f.path, "jar");
    ageBy(f.path, std::chrono::minutes(f.minutes));
  }
  fs::create_directories("/tmp/elsewhere");
  writeFile("/tmp/elsewhere/x.jar", "not ours");
  // The link has a matching name and is made 60 minutes old, so age and name would both allow its
  // removal. It must stay because it is not a regular file.
  fs::create_symlink("/tmp/elsewhere/x.jar", dl + "/kvr-mod-link.jar");
  ageBy(dl + "/kvr-mod-link.jar", std::chrono::minutes(60));

  // The capture has to exist before the sweep, whose messages are the only record of what it
  // removed.
  kvr::testing::LogCapture log;
  SweepLeftovers();
  for (const File& f : files) EXPECT_EQ(fs::exists(f.path), !f.removed) << f.path;
  EXPECT_TRUE(fs::is_symlink(dl + "/kvr-mod-link.jar"));
  EXPECT_EQ(readFile("/tmp/elsewhere/x.jar"), "not ours");
  const auto messages = log.messages();
  // There is one message for each file removed and none for those that were kept. The download
  // folder is swept before the mods folder, and the 3 bytes are the text "jar".
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with("[mods] cleanup: removed leftover " + dl + "/kvr-mod-old.jar (3 bytes, modified "))
      << messages[0];
  EXPECT_TRUE(messages[1].starts_with("[mods] cleanup: removed leftover " + root.mods() + "/.kvr-mod-0a.tmp ("))
      << messages[1];

  // A download folder that others may write is left alone.
  ASSERT_EQ(::chmod(dl.c_str(), 0777), 0);
  // The first sweep deleted this file, so it is made again, old enough to be removed. Compared
  // with that sweep only the mode of the folder differs, and this alone has to keep the file in
  // place.
  writeFile(dl + "/kvr-mod-old.jar", "jar");
  ageBy(dl + "/kvr-mod-old.jar", std::chrono::minutes(60));
  SweepLeftovers();
  EXPECT_TRUE(fs::exists(dl + "/kvr-mod-old.jar"));
  ::unsetenv("KVR_SERVER_ROOT");
  ::unsetenv("KVR_MOD_DOWNLOAD_TIMEOUT");
  // The folder is still writable by everyone. If it stayed, later installs would refuse to use it.
  fs::remove_all("/tmp/kvr-agent");
  fs::remove_all("/tmp/elsewhere");
}

}  // namespace
}  // namespace kvr::mods
