// Runs inside the sandbox: it writes under /opt/kvr, makes the Java link at
// /opt/kvr/runtime/java (to the machine's JDK), and serves the fixtures of
// tests/fixtures/forge and tests/fixtures/fabricproxy from a real nginx on
// loopback (tests/support/artifact_server).
#include "provision/minecraft/minecraft.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/spawn.h"
#include "core/text.h"
#include "provcommon/provcommon.h"
#include "provision/minecraft/internal.h"
#include "httpclient/httpclient.h"
#include "support/artifact_server.h"
#include "support/hostile_server.h"
#include "support/log_capture.h"

namespace kvr::provision::minecraft {
namespace {

namespace fs = std::filesystem;
using kvr::testing::ArtifactServer;
using kvr::testing::HostileServer;
using kvr::testing::LogCapture;

const fs::path kFixtures = fs::path(KVR_TESTS_DIR) / "fixtures";
const std::string kLink(kJavaLink);

// Turns a result into one string, so a table can hold either an expected error or "<ok>" and
// compare both with a single EXPECT_EQ.
template <typename T>
std::string errorText(const Result<T>& result) {
  return result ? std::string("<ok>") : result.error().Text();
}

// A failed read is recorded without ending the test, and the caller then gets an empty string. The
// error text is only evaluated when the check fails, so text.error() is not touched on success.
std::string readFile(const std::string& path) {
  auto text = ReadFile(path);
  EXPECT_TRUE(text) << text.error().Text();
  return text.value_or("");
}

// Makes the parent folders first, so a test can name a deep path straight away. ASSERT needs a
// void function and returns from this helper alone; the calling test goes on after a failure.
void writeFile(const std::string& path, std::string_view text, mode_t mode = 0644) {
  ASSERT_TRUE(MkdirAll(fs::path(path).parent_path(), 0755));
  ASSERT_TRUE(WriteFileAtomic(path, text, mode));
}

// lstat reports on a symbolic link itself, not on its target. The mask keeps the permission,
// set-id and sticky bits and drops the file type, so the result compares directly with 0644 or
// 0755.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A set makes the comparison independent of directory order, and comparing whole sets also shows
// any temporary file left behind.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Runs a fixture's build.sh with `out` as its argument.
void buildFixture(const char* fixture, const std::string& out) {
  ProcessSpec spec;
  spec.argv = {(kFixtures / fixture / "build.sh").string(), out};
  auto built = Run(spec);
  ASSERT_TRUE(built) << built.error().Text();
  ASSERT_TRUE(built->status.Success()) << fixture << " fixture build failed: " << built->output;
}

// The Java link where InstallJava puts it, to the machine's own java.
void linkRealJava() {
  fs::create_directories("/opt/kvr/runtime");
  // create_symlink throws when the name exists, so an old link goes first. canonical resolves the
  // whole chain behind /usr/bin/java, which leaves a link that points straight at the real binary.
  fs::remove(kLink);
  fs::create_symlink(fs::canonical("/usr/bin/java"), kLink);
}

// Captures what reaches descriptor 1 (progress lines and children's output)
// from construction until Lines().
class StdoutCapture {
 public:
  StdoutCapture() {
    // Text already buffered by stdio belongs to the old stdout. Without this flush it would land
    // in the capture file with the next flush and show up as a captured line.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    // O_TMPFILE gives a file without a name, so nothing has to be deleted from /tmp. Unlike a
    // pipe, a file does not block the writer when much output arrives before it is read.
    file_ = ::open("/tmp", O_TMPFILE | O_RDWR, 0600);
    ::dup2(file_, STDOUT_FILENO);
  }
  // Covers a test that returns early from a failed ASSERT before calling Lines(); later output
  // would otherwise keep going into the file.
  ~StdoutCapture() { restore(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Ends the capture before reading, so the failure messages of later checks reach the real
  // stdout. Anything printed after this call is no longer collected.
  std::vector<std::string> Lines() {
    restore();
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    // Descriptor 1 was a duplicate of file_ and shares its offset, which now stands at the end of
    // what was written. pread with its own offset starts from 0 regardless.
    for (off_t at = 0; (n = ::pread(file_, buf, sizeof buf, at)) > 0; at += n) text.append(buf, n);
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      // For a last line without a newline, end is npos and the count is huge; substr cuts it to
      // what is left. A final newline adds no empty line: "a\nb\n" gives two entries, while
      // "a\n\nb" gives three.
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

 private:
  // Runs from Lines() and again from the destructor; saved_ set to -1 makes the second call do
  // nothing. The flush must come before dup2, or text still in the stdio buffer would miss the
  // file.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  int saved_ = -1;
  int file_ = -1;
};

// Leaves world empty, so ServerDir fills in "world" and the fixed paths in these tests end in
// /world. The vmid 5001 comes back in the expected log lines.
state::Config minecraftConfig(std::string variant) {
  state::Config config;
  config.vmid = 5001;
  config.container_type = "game";
  config.game = "minecraft";
  config.variant = std::move(variant);
  config.version = "1.21.1";
  return config;
}

// ---- Java-call patch ---------------------------------------------------------

TEST(JavaCallPatch, PointsEveryBareCallAtTheLink) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // A call is the word java followed by a space. "javac x", a java at the end of a line and a java
  // before a tab stay as they are, and so does a call that already carries the full link path.
  const std::vector<Case> cases = {
      {"forge run.sh call", "java @user_jvm_args.txt @libraries/unix_args.txt \"$@\"\n",
       "/opt/kvr/runtime/java @user_jvm_args.txt @libraries/unix_args.txt \"$@\"\n"},
      {"already linked", "exec /opt/kvr/runtime/java -jar x\n", "exec /opt/kvr/runtime/java -jar x\n"},
      {"linked and bare", "/opt/kvr/runtime/java -a\njava -b\n", "/opt/kvr/runtime/java -a\n/opt/kvr/runtime/java -b\n"},
      {"end of a longer path", "exec /usr/bin/java -jar x", "exec /usr/bin//opt/kvr/runtime/java -jar x"},
      {"another runtime folder", "/opt/kvr/runtimes/java -x", "/opt/kvr/runtimes//opt/kvr/runtime/java -x"},
      {"two calls in a row", "java java x", "/opt/kvr/runtime/java /opt/kvr/runtime/java x"},
      {"no blank after java", "javac x\njava\njava\t-x", "javac x\njava\njava\t-x"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pointJavaCallsAtLink(c.input), c.want);
    // The install step and the repair step can both patch the same folder, so output fed back in
    // must come out unchanged. A second pass that matched the java inside the link path would
    // prefix it again.
    EXPECT_EQ(pointJavaCallsAtLink(c.want), c.want) << "patching twice changes nothing";
  }
}

TEST(JavaCallPatch, RewritesOnlyTopLevelScriptFiles) {
  const std::string dir = "/opt/kvr/patch";
  fs::remove_all(dir);
  const std::string call = "java -jar x\n";
  const std::string patched = "/opt/kvr/runtime/java -jar x\n";
  // Three names have a patched extension at the top level. notes.md and run.bat have other
  // extensions, and libraries/a.sh has the right one but sits a level down.
  for (const char* name : {"run.sh", "user_jvm_args.txt", "jvm.args", "notes.md", "run.bat", "libraries/a.sh"}) {
    writeFile(dir + "/" + name, call);
  }
  // A folder with a script's name and a script that is already patched: neither may be opened for
  // writing or reported, so both are absent from the expected lines.
  fs::create_directories(dir + "/folder.sh");
  writeFile(dir + "/done.sh", patched);

  StdoutCapture out;
  ASSERT_TRUE(patchForgeJavaCalls(dir));
  // The lines are expected in name order, jvm.args before run.sh, although run.sh was created
  // first. The result must not depend on the order in which the directory lists its entries.
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{
                             "[forge] patching java call in /opt/kvr/patch/jvm.args",
                             "[forge] patching java call in /opt/kvr/patch/run.sh",
                             "[forge] patching java call in /opt/kvr/patch/user_jvm_args.txt",
                         }));
  for (const char* name : {"run.sh", "user_jvm_args.txt", "jvm.args", "done.sh"}) EXPECT_EQ(readFile(dir + "/" + name), patched) << name;
  for (const char* name : {"notes.md", "run.bat", "libraries/a.sh"}) EXPECT_EQ(readFile(dir + "/" + name), call) << name;
  EXPECT_EQ(modeOf(dir + "/run.sh"), 0644u) << "a patched file keeps its mode";

  StdoutCapture again;
  ASSERT_TRUE(patchForgeJavaCalls(dir));
  EXPECT_EQ(again.Lines(), std::vector<std::string>{}) << "a patched folder is left alone";

  EXPECT_EQ(errorText(patchForgeJavaCalls("/opt/kvr/missing")), "open /opt/kvr/missing: no such file or directory");
}

TEST(JavaCallPatch, AFailedWriteStopsTheForgePatch) {
  // A read-only file system: the one place root cannot write.
  const std::string dir = "/opt/kvr/readonly";
  fs::create_directories(dir);
  ASSERT_EQ(::mount("kvr-test", dir.c_str(), "tmpfs", 0, nullptr), 0);
  // Unmounted on every way out, so later tests can clear /opt/kvr.
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount(dir.c_str()); }
  } unmount{dir};
  writeFile(dir + "/run.sh", "java -jar x\n");
  // The remount has to wait until run.sh is in place. From here on the script can still be read
  // and found to need a patch, but no file can be created beside it.
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

  StdoutCapture out;
  // The new text goes to a temporary file beside it, which cannot be made.
  EXPECT_EQ(std::regex_replace(errorText(patchForgeJavaCalls(dir)), std::regex(R"(\.kvr-\d+)"), ".kvr-N"),
            "write patched /opt/kvr/readonly/run.sh: open /opt/kvr/readonly/.kvr-N: read-only file system");
  // The same failed write counts as success with PatchWrites::Ignored. Both calls print their
  // line, so "patching java call" announces the attempt and does not prove that the file changed.
  EXPECT_TRUE(patchJavaCalls(dir, "[verify]", PatchWrites::Ignored));
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{"[forge] patching java call in /opt/kvr/readonly/run.sh",
                                                   "[verify] patching java call in /opt/kvr/readonly/run.sh"}));
}

// ---- Forge and NeoForge installers --------------------------------------------

class ForgeInstallTest : public ::testing::Test {
 protected:
  // One server and one build of the installer serve all tests of the suite. The tests only read
  // from the server, so they need no reset of its files between them.
  static void SetUpTestSuite() {
    auto started = ArtifactServer::Start();
    ASSERT_TRUE(started) << started.error().Text();
    server_ = std::move(*started);
    buildFixture("forge", "/tmp/kvr-fixture-forge");
    ASSERT_TRUE(server_->Put("minecraft/forge/1.21.1/installer.jar", readFile("/tmp/kvr-fixture-forge/installer.jar")));
    // Downloads without an error but cannot be run by Java, which separates a failed installer
    // from a failed download in the failure table.
    ASSERT_TRUE(server_->Put("minecraft/forge/broken.jar", "not a jar\n"));
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_EQ(::setenv("KVR_ARTIFACT_BASE_URL", server_->HttpURL("/").c_str(), 1), 0);
    // Clearing /opt/kvr also takes the Java link away, so linkRealJava has to follow. The
    // installer and the patched scripts both start Java through that link.
    fs::remove_all("/opt/kvr");
    linkRealJava();
  }
  // The variable belongs to the whole process; left set, it would point the tests of other suites
  // at this suite's server.
  void TearDown() override { ::unsetenv("KVR_ARTIFACT_BASE_URL"); }

  static std::unique_ptr<ArtifactServer> server_;
};

std::unique_ptr<ArtifactServer> ForgeInstallTest::server_;

// What differs between the two installers: the variant, the function to call, the name under which
// the jar is kept and the tag before the progress lines. The tests run the same checks over both.
struct Flavor {
  std::string variant;
  std::function<Result<void>(const state::Config&)> install;
  std::string installer;
  std::string tag;
};

// The order matters: FailuresNameTheirStep picks its flavor by index, 0 for Forge and 1 for
// NeoForge.
const std::vector<Flavor>& flavors() {
  static const std::vector<Flavor> all = {
      {"Forge", InstallMinecraftForge, "forge-installer.jar", "[forge]"},
      {"NeoForge", InstallMinecraftNeoForge, "neoforge-installer.jar", "[neoforge]"},
  };
  return all;
}

TEST_F(ForgeInstallTest, InstallerLaysOutAServerWhoseScriptsCallTheLink) {
  for (const Flavor& flavor : flavors()) {
    SCOPED_TRACE(flavor.variant);
    // Clears only the server tree between the flavors. The Java link made in SetUp lies under
    // /opt/kvr/runtime and must survive for the second round.
    fs::remove_all("/opt/kvr/minecraft");
    state::Config config = minecraftConfig(flavor.variant);
    // Starts with a slash here, while the failure table uses paths without one. Both spellings
    // have to reach the same place on the artifact server.
    config.artifact_path = "/minecraft/forge/1.21.1/installer.jar";
    const std::string dir = provcommon::ServerDir(config);

    StdoutCapture out;
    // The second install call is part of the failure message and runs only when the first one
    // failed. On success there is one install, so the captured lines below appear once.
    ASSERT_TRUE(flavor.install(config)) << errorText(flavor.install(config));
    // The last line says [forge] for NeoForge too, since both flavors share patchForgeJavaCalls
    // and its fixed tag. Only the first two lines carry the flavor's own tag.
    EXPECT_EQ(out.Lines(), (std::vector<std::string>{
                               flavor.tag + " downloading installer from: " + server_->HttpURL("/minecraft/forge/1.21.1/installer.jar"),
                               flavor.tag + " running installer in " + dir,
                               "[forge] patching java call in " + dir + "/run.sh",
                           }));

    const std::string args_file = "libraries/net/minecraftforge/forge/1.21.1-52.0.0/unix_args.txt";
    EXPECT_EQ(readFile(dir + "/run.sh"),
              "#!/usr/bin/env sh\n"
              "# Forge requires a configured set of both JVM and program arguments.\n"
              "# Add custom JVM arguments to the user_jvm_args.txt\n"
              "/opt/kvr/runtime/java @user_jvm_args.txt @" + args_file + " \"$@\"\n");
    EXPECT_EQ(modeOf(dir + "/run.sh"), 0755u);
    EXPECT_EQ(readFile(dir + "/run.bat").substr(0, 5), "java ") << "only .sh, .txt and .args files are patched";
    // The fixture's installer records how it was started: with --installServer, and with a PATH
    // that begins with the runtime folder ahead of the system folders.
    EXPECT_EQ(readFile(dir + "/installer.log"),
              "args=--installServer\n"
              "PATH=/opt/kvr/runtime:/opt/kvr/runtime/java:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n");
    EXPECT_EQ(readFile(dir + "/" + flavor.installer), readFile("/tmp/kvr-fixture-forge/installer.jar"))
        << "the installer stays in the server directory";

    // The patched script starts Java through the link, with no java on the PATH.
    ProcessSpec run;
    run.argv = {"/bin/bash", "./run.sh"};
    run.dir = dir;
    run.env = {"PATH=/nonexistent"};
    auto ran = kvr::Run(run);
    ASSERT_TRUE(ran) << ran.error().Text();
    EXPECT_TRUE(ran->status.Success()) << ran->output;
    EXPECT_EQ(ran->output, "fixture forge server running\n");

    // A second capture is fine while out still exists, because out.Lines() has already put the
    // real stdout back. The layout is right at the first check, so no correction lines appear.
    StdoutCapture verify;
    EXPECT_TRUE(VerifyMinecraftInstallWithRepair(config));
    EXPECT_EQ(verify.Lines(), (std::vector<std::string>{"[verify] runtime=" + ToLower(flavor.variant),
                                                        "[verify] Minecraft installation verified OK"}));
  }
}

TEST_F(ForgeInstallTest, FailuresNameTheirStep) {
  struct Case {
    std::string name;
    // Index into flavors().
    size_t flavor;
    std::string artifact_path;
    std::string want;
    bool installer_ran;
  };
  const std::vector<Case> cases = {
      {"forge without artifact", 0, "", "artifact_path missing for forge install", false},
      {"neoforge without artifact", 1, "", "artifact_path missing for neoforge install", false},
      {"installer not on the server", 0, "minecraft/forge/missing.jar", "forge installer download failed: exit status 22", false},
      {"artifact server unreachable", 1, "http://127.0.0.1:1/installer.jar", "neoforge installer download failed: exit status 7", false},
      {"installer exits non-zero", 0, "minecraft/forge/broken.jar", "forge installer failed: exit status 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A run.sh left by an earlier case or test would break the check below that no failed install
    // produces one.
    fs::remove_all("/opt/kvr/minecraft");
    const Flavor& flavor = flavors()[c.flavor];
    state::Config config = minecraftConfig(flavor.variant);
    config.artifact_path = c.artifact_path;
    const std::string dir = provcommon::ServerDir(config);

    StdoutCapture out;
    EXPECT_EQ(errorText(flavor.install(config)), c.want);
    const auto lines = out.Lines();
    // The installer is announced after the download and before it starts. Finding this line
    // therefore tells a failed installer from a step that failed earlier, even where the error
    // text alone would do.
    const bool ran = std::find(lines.begin(), lines.end(), flavor.tag + " running installer in " + dir) != lines.end();
    EXPECT_EQ(ran, c.installer_ran);
    EXPECT_TRUE(fs::is_directory(dir)) << "the server directory is made first";
    EXPECT_FALSE(fs::exists(dir + "/run.sh"));
  }
}

// ---- server.properties after the first Forge start ------------------------------

TEST(EnforceForgeServerProperties, TurnsOnlineModeOffKeepingEverythingElse) {
  struct Case {
    std::string name;
    std::string variant;
    std::string world;
    std::optional<std::string> input;  // nullopt: no file
    std::string want;                  // the file afterwards, or the error
  };
  // Each line that starts with the setting is replaced whole, so a carriage return on it goes too.
  // When no line matches, a newline and the setting are appended: "motd=A" becomes
  // "motd=A\nonline-mode=false", while a file that already ends in a newline gets a blank line
  // between. The appended setting has no newline after it.
  const std::vector<Case> cases = {
      {"setting in the middle", "forge", "", "motd=A\nonline-mode=true\nmax-players=20\n",
       "motd=A\nonline-mode=false\nmax-players=20\n"},
      {"every setting line replaced", "neoforge", "", "online-mode=true\nx=1\nonline-mode=\n",
       "online-mode=false\nx=1\nonline-mode=false\n"},
      {"missing, with a final newline", "forge", "", "motd=A\nmax-players=20\n",
       "motd=A\nmax-players=20\n\nonline-mode=false"},
      {"missing, without a final newline", "forge", "", "motd=A", "motd=A\nonline-mode=false"},
      {"empty file", "forge", "", "", "\nonline-mode=false"},
      {"carriage returns stay on other lines", "forge", "", "motd=A\r\nonline-mode=true\r\n",
       "motd=A\r\nonline-mode=false\n"},
      {"commented setting is not the setting", "forge", "", "#online-mode=true\n", "#online-mode=true\n\nonline-mode=false"},
      {"variant in mixed case, own world", "NeoForge", "Survival", "online-mode=true\n", "online-mode=false\n"},
      {"forge without the file", "forge", "",  std::nullopt,
       "read server.properties: open /opt/kvr/minecraft/forge/world/server.properties: no such file or directory"},
      {"paper without the file", "paper", "", std::nullopt, "<ok>"},
      {"paper file left alone", "paper", "", "online-mode=true\n", "online-mode=true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/opt/kvr");
    state::Config config = minecraftConfig(c.variant);
    config.world = c.world;
    const std::string path = provcommon::ServerDir(config) + "/server.properties";
    // 0640 differs from the usual 0644, so the mode check below can tell a mode that was carried
    // over from one given to a new file.
    if (c.input) writeFile(path, *c.input, 0640);

    auto enforced = EnforceForgeServerProperties(config);
    // Without the file, Forge reports the failed read and Paper returns success because the step
    // does not apply to it. Neither may create the file.
    if (!c.input) {
      EXPECT_EQ(errorText(enforced), c.want);
      EXPECT_FALSE(fs::exists(path));
      continue;
    }
    ASSERT_TRUE(enforced) << enforced.error().Text();
    EXPECT_EQ(readFile(path), c.want);
    EXPECT_EQ(modeOf(path), 0640u) << "the old mode carries over";
  }
}

// ---- verification and repair ------------------------------------------------------

TEST(VerifyMinecraftInstall, ChecksCorrectsOnceAndChecksAgain) {
  const std::string paper = "/opt/kvr/minecraft/paper/world";
  const std::string forge = "/opt/kvr/minecraft/forge/world";
  const std::string jdk = "/opt/kvr/runtime/jdk-17";
  // The target is a one-line shell script, not a Java. Verification looks at where the link leads
  // and does not run it, so a regular file is enough here.
  auto validLink = [&] {
    writeFile(jdk + "/bin/java", "#!/bin/sh\n", 0755);
    fs::create_symlink(jdk + "/bin/java", kLink);
  };
  // Builds everything a Forge check asks for and leaves the text and mode of run.sh to the case,
  // so a failure can only come from those two.
  auto forgeLayout = [&](std::string_view run_sh, mode_t mode) {
    writeFile(forge + "/run.sh", run_sh, mode);
    writeFile(forge + "/user_jvm_args.txt", "# args\n");
    fs::create_directories(forge + "/libraries");
  };
  const std::string missing_jar =
      "server.jar missing in " + paper + ": stat " + paper + "/server.jar: no such file or directory";
  // The full course of a failure that cannot be corrected: check, correction, second check, and
  // then the second check's error is returned. The correction supplies no server.jar, so both
  // checks fail alike.
  const std::vector<std::string> missing_jar_lines = {
      "[verify] runtime=paper",
      "[verify] Install verification failed: " + missing_jar,
      "[verify] Attempting automatic correction of Minecraft install",
      "[verify] Attempt 2 after correction",
      "[verify] runtime=paper",
      "[verify] Install verification failed: " + missing_jar,
  };

  struct Case {
    std::string name;
    std::string variant;
    // When set, it chooses the checks in place of the variant: " Fabric " with variant vanilla is
    // trimmed, lower-cased and printed as runtime=fabric. The server directory still follows the
    // variant, here minecraft/vanilla. Empty leaves the choice to the variant.
    std::string runtime;
    std::function<void()> setup;
    std::string want;                 // the error, or "<ok>"
    std::vector<std::string> lines;   // the whole output; empty: not checked
  };
  // The Java link is checked before the variant's files: the dangling-link and no-link cases have
  // no server.jar either, yet report the link. Without a server directory the script patch also
  // fails, which adds one line between the correction and the second attempt; the other six stay
  // the same.
  const std::vector<Case> cases = {
      {"paper install", "paper", "", [&] { validLink(); writeFile(paper + "/server.jar", "jar"); }, "<ok>",
       {"[verify] runtime=paper", "[verify] found=server.jar", "[verify] Minecraft installation verified OK"}},
      {"missing server.jar", "paper", "", [&] { validLink(); fs::create_directories(paper); }, missing_jar,
       missing_jar_lines},
      {"no server directory", "paper", "", validLink, missing_jar,
       {missing_jar_lines[0], missing_jar_lines[1], missing_jar_lines[2],
        "[verify] ensureScriptsPatched failed: open " + paper + ": no such file or directory", missing_jar_lines[3],
        missing_jar_lines[4], missing_jar_lines[5]}},
      {"relative link target", "Quilt", "",
       [&] {
         // The link's target has to be resolved against the link's own folder: jdk-17/bin/java
         // under /opt/kvr/runtime. The empty file passes, and the variant Quilt is lower-cased for
         // the path.
         writeFile(jdk + "/bin/java", "", 0755);
         fs::create_symlink("jdk-17/bin/java", kLink);
         writeFile("/opt/kvr/minecraft/quilt/world/server.jar", "jar");
       },
       "<ok>", {"[verify] runtime=quilt", "[verify] found=server.jar", "[verify] Minecraft installation verified OK"}},
      {"fabric runtime serves vanilla", "vanilla", " Fabric ",
       [&] { validLink(); writeFile("/opt/kvr/minecraft/vanilla/world/server.jar", "jar"); }, "<ok>",
       {"[verify] runtime=fabric", "[verify] found=server.jar", "[verify] Minecraft installation verified OK"}},
      {"forge with a bare java call", "forge", "",
       [&] { validLink(); forgeLayout("java @user_jvm_args.txt \"$@\"\n", 0755); }, "<ok>",
       {"[verify] runtime=forge",
        "[verify] Install verification failed: run.sh does not reference /opt/kvr/runtime/java",
        "[verify] Attempting automatic correction of Minecraft install",
        "[verify] patching java call in " + forge + "/run.sh",
        "[verify] Attempt 2 after correction",
        "[verify] runtime=forge",
        "[verify] Minecraft installation verified OK"}},
      {"link to a folder", "paper", "",
       [&] {
         // The link resolves, but to a folder and not a file. server.jar is present, so the link
         // is the only fault. The correction cannot mend it, says so, and the second check still
         // runs.
         fs::create_directories(jdk);
         fs::create_symlink(jdk, kLink);
         writeFile(paper + "/server.jar", "jar");
       },
       "java symlink invalid: " + jdk,
       {"[verify] runtime=paper",
        "[verify] Install verification failed: java symlink invalid: " + jdk,
        "[verify] Attempting automatic correction of Minecraft install",
        "[verify] ensureJavaSymlink failed: java runtime invalid or missing",
        "[verify] Attempt 2 after correction",
        "[verify] runtime=paper",
        "[verify] Install verification failed: java symlink invalid: " + jdk}},
      {"dangling link", "paper", "", [&] { fs::create_symlink("jdk-17/bin/java", kLink); },
       "java symlink invalid: " + jdk + "/bin/java", {}},
      {"regular file at the link", "paper", "", [&] { writeFile(kLink, "", 0755); },
       "expected java symlink at /opt/kvr/runtime/java, found non-symlink", {}},
      {"no link", "paper", "", [] {},
       "java symlink missing at /opt/kvr/runtime/java: lstat /opt/kvr/runtime/java: no such file or directory", {}},
      {"unknown variant", "Spigot", "", validLink, "unknown minecraft variant: spigot", {}},
      {"forge without run.sh", "forge", "", validLink,
       "forge requires run.sh but it is missing: stat " + forge + "/run.sh: no such file or directory", {}},
      {"run.sh not executable is not corrected", "neoforge", "",
       [&] {
         // The script already calls the link, so the missing execute bit is the only fault. The
         // correction changes the mode of start.sh but not of run.sh, and the error therefore
         // survives the second attempt.
         validLink();
         const std::string dir = "/opt/kvr/minecraft/neoforge/world";
         writeFile(dir + "/run.sh", "/opt/kvr/runtime/java x\n", 0644);
       },
       "run.sh is not executable (/opt/kvr/minecraft/neoforge/world/run.sh)", {}},
      {"forge without user_jvm_args.txt", "forge", "",
       [&] {
         validLink();
         // 0700 passes the executable check, and the text passes the link check, so verification
         // gets as far as the missing arguments file. The Forge cases each go one check further
         // than the one before.
         writeFile(forge + "/run.sh", "/opt/kvr/runtime/java x\n", 0700);
       },
       "forge user_jvm_args.txt missing: stat " + forge + "/user_jvm_args.txt: no such file or directory", {}},
      {"forge libraries is a file", "forge", "",
       [&] {
         validLink();
         writeFile(forge + "/run.sh", "/opt/kvr/runtime/java x\n", 0755);
         writeFile(forge + "/user_jvm_args.txt", "");
         // The path exists, so stat succeeds and the error ends without a reason. The next case
         // has no such path and shows the same message with the stat error after it.
         writeFile(forge + "/libraries", "");
       },
       "forge libraries folder missing or not a directory", {}},
      {"forge without libraries", "forge", "",
       [&] {
         validLink();
         writeFile(forge + "/run.sh", "/opt/kvr/runtime/java x\n", 0755);
         writeFile(forge + "/user_jvm_args.txt", "");
       },
       "forge libraries folder missing or not a directory: stat " + forge + "/libraries: no such file or directory", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some setups create the link directly, and create_symlink does not make parent folders. The
    // runtime folder is therefore put back after clearing the tree.
    fs::remove_all("/opt/kvr");
    fs::create_directories("/opt/kvr/runtime");
    c.setup();
    state::Config config = minecraftConfig(c.variant);
    config.runtime = c.runtime;

    StdoutCapture out;
    EXPECT_EQ(errorText(VerifyMinecraftInstallWithRepair(config)), c.want);
    const auto lines = out.Lines();
    if (!c.lines.empty()) {
      EXPECT_EQ(lines, c.lines);
    }
  }
}

TEST(VerifyMinecraftInstall, CorrectionMakesStartScriptExecutable) {
  struct Case {
    mode_t before;
    mode_t after;
    bool printed;
  };
  // The new mode is the old one combined with 0755, not just with the execute bits: 0606 becomes
  // 0757, where adding 0111 would give 0717. 0700 can already be executed by its owner and stays
  // as it is, without a line.
  const Case cases[] = {{0644, 0755, true}, {0606, 0757, true}, {0700, 0700, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatOctal(c.before));
    fs::remove_all("/opt/kvr");
    const std::string start = "/opt/kvr/minecraft/paper/world/start.sh";
    writeFile(start, "#!/bin/bash\n", c.before);
    // chmod is not subject to the umask, so the script starts with exactly the mode of the case,
    // including the unusual 0606.
    ASSERT_EQ(::chmod(start.c_str(), c.before), 0);

    StdoutCapture out;
    // Verification has to fail, as there is neither a Java link nor a server.jar. That failure is
    // what sets off the correction under test.
    EXPECT_FALSE(VerifyMinecraftInstallWithRepair(minecraftConfig("paper")));
    const auto lines = out.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[verify] made start.sh executable"), c.printed ? 1 : 0);
    EXPECT_EQ(modeOf(start), c.after);
  }
}

// The server's user can write its folder; what root reads and rewrites there
// is never reached through a planted link, and a FIFO never blocks it.
TEST(ForgeFiles, PlantedLinksAndFifosAreNeverFollowed) {
  const std::string canary = "/etc/kvr-canary";
  const std::string forge = "/opt/kvr/minecraft/forge/world";
  const std::string paper = "/opt/kvr/minecraft/paper/world";
  // Puts a link to root's file where the code expects one of the server's own. The canary holds
  // both a java call and online-mode=true, so whichever rewrite followed the link would change its
  // text.
  auto plant = [&](const std::string& at) {
    fs::remove_all("/opt/kvr");
    writeFile(canary, "java -jar root.jar\nonline-mode=true\n", 0600);
    ASSERT_TRUE(MkdirAll(fs::path(at).parent_path(), 0755));
    fs::create_symlink(canary, at);
  };
  auto expectCanaryUntouched = [&] {
    EXPECT_EQ(readFile(canary), "java -jar root.jar\nonline-mode=true\n");
    EXPECT_EQ(modeOf(canary), 0600u);
  };
  {
    SCOPED_TRACE("java-call patch");
    plant(forge + "/run.sh");
    StdoutCapture out;
    // The link counts as a file that cannot be read: the patch passes over it, prints nothing and
    // still succeeds. Reading server.properties through a link, further down, is an error instead.
    EXPECT_TRUE(patchForgeJavaCalls(forge)) << "skipped as an unreadable file";
    EXPECT_TRUE(patchJavaCalls(forge, "[verify]", PatchWrites::Ignored));
    EXPECT_EQ(out.Lines(), std::vector<std::string>{});
    expectCanaryUntouched();
  }
  {
    SCOPED_TRACE("online-mode enforcement");
    plant(forge + "/server.properties");
    EXPECT_EQ(errorText(EnforceForgeServerProperties(minecraftConfig("forge"))),
              "read server.properties: open " + forge + "/server.properties: is a symbolic link");
    expectCanaryUntouched();
    fs::remove(forge + "/server.properties");
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the test. The link was removed first because mkfifo fails on an existing
    // name.
    ASSERT_EQ(::mkfifo((forge + "/server.properties").c_str(), 0644), 0);
    EXPECT_EQ(errorText(EnforceForgeServerProperties(minecraftConfig("forge"))),
              "read server.properties: read " + forge + "/server.properties: not a regular file");
  }
  {
    SCOPED_TRACE("start.sh made executable by the correction");
    plant(paper + "/start.sh");
    StdoutCapture out;
    // The canary's mode 0600 has no execute bit, so a chmod that followed the link would turn it
    // into 0755. The mode check in expectCanaryUntouched catches that.
    EXPECT_FALSE(VerifyMinecraftInstallWithRepair(minecraftConfig("paper")));
    const auto lines = out.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[verify] made start.sh executable"), 0);
    expectCanaryUntouched();
  }
  // The canary lies outside /opt/kvr, so clearing that tree does not remove it.
  fs::remove(canary);
}

// ---- version maps ---------------------------------------------------------------

TEST(VersionMap, ParsesVersions) {
  struct Case {
    std::string input;
    Version want;
    std::string error;
  };
  // Blanks are trimmed around the text and around each segment, and a sign is accepted. An empty
  // segment is reported with the whole trimmed text, a bad one with just the segment. A number too
  // large for its type is an error and does not wrap around.
  const std::vector<Case> cases = {
      {"1.21.1", {1, 21, 1}, ""},
      {" 1 . 20 \t", {1, 20}, ""},
      {"+1.-2", {1, -2}, ""},
      {"7", {7}, ""},
      {"", {}, "empty version"},
      {" \n", {}, "empty version"},
      {"1..2", {}, "invalid version \"1..2\""},
      {" 1.20. ", {}, "invalid version \"1.20.\""},
      {"1.x", {}, "invalid version segment \"x\""},
      {"1.2a", {}, "invalid version segment \"2a\""},
      {"1.99999999999999999999", {}, "invalid version segment \"99999999999999999999\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parseVersion(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().Text();
      EXPECT_EQ(*parsed, c.want);
    } else {
      EXPECT_EQ(errorText(parsed), c.error);
    }
  }

  // The shorter version is filled up with zeros: {1, 20} compares as {1, 20, 0}, equal to the one
  // here and below {1, 20, 1} in the next line.
  EXPECT_EQ(compareVersions({1, 20}, {1, 20, 0}), 0);
  EXPECT_LT(compareVersions({1, 20}, {1, 20, 1}), 0);
  EXPECT_GT(compareVersions({1, 21}, {1, 20, 9}), 0);
  EXPECT_LT(compareVersions({1, 9}, {1, 10}), 0) << "segments compare as numbers";
}

TEST(VersionMap, ParsesRanges) {
  struct Case {
    std::string input;
    std::optional<std::pair<Version, Version>> want;
  };
  // A range is two versions around a single hyphen, so "1-2-3" is none. The parser keeps the
  // bounds as written, even 1.21-1.20; rejecting a reversed range is left to parseArtifactMap.
  const std::vector<Case> cases = {
      {"1.20.5-1.20.6", std::pair{Version{1, 20, 5}, Version{1, 20, 6}}},
      {" 1.20 - 1.20.4 ", std::pair{Version{1, 20}, Version{1, 20, 4}}},
      {"1.21-1.20", std::pair{Version{1, 21}, Version{1, 20}}},
      {"1.20.5", std::nullopt},
      {"1-2-3", std::nullopt},
      {"a-1", std::nullopt},
      {"1.20-", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto range = parseVersionRange(c.input);
    // Stops before the bounds are read from c.want, which holds nothing for input that is not a
    // range.
    ASSERT_EQ(range.has_value(), c.want.has_value());
    if (range) {
      EXPECT_EQ(range->lower, c.want->first);
      EXPECT_EQ(range->upper, c.want->second);
    }
  }
}

TEST(VersionMap, ChecksTheMap) {
  struct Case {
    std::string name;
    std::string json;
    std::string want;  // the error, or "<ok>"
  };
  // Bounds may be equal, so 1.20-1.20 is a valid range of one version. A JSON null decodes without
  // an error but leaves the map empty, and it is refused with the same message as {}.
  const std::vector<Case> cases = {
      {"versions and ranges", R"({"1.21.1": "2.9.0", " 1.20.5-1.20.6 ": "2.8.0", "1.20-1.20": "x"})", "<ok>"},
      {"not an object", R"(["1.21.1"])", "parse fabricproxy-lite map: json: cannot decode array into an object"},
      {"a value that is not text", R"({"1.21.1": 2})",
       "parse fabricproxy-lite map: json: cannot decode number into a text for key \"1.21.1\""},
      {"not JSON", "{", "parse fabricproxy-lite map: invalid JSON: "},
      {"empty object", "{}", "fabricproxy-lite map is empty"},
      {"null", "null", "fabricproxy-lite map is empty"},
      {"blank value", R"({"1.21.1": " "})", "fabricproxy-lite map contains empty key or value"},
      {"blank key", R"({"": "2.9.0"})", "fabricproxy-lite map contains empty key or value"},
      {"reversed range", R"({"1.21.1": "2.9.0", " 1.20.6-1.20.5 ": "2.8.0"})",
       "invalid fabricproxy-lite range \"1.20.6-1.20.5\""},
      {"key that is no version", R"({"1.x": "2.9.0"})",
       "invalid fabricproxy-lite version key \"1.x\": invalid version segment \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = parseArtifactMap(c.json, "fabricproxy-lite");
    // A want that ends in ": " is compared as a prefix, because what follows is the JSON parser's
    // own wording.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(errorText(map).starts_with(c.want)) << errorText(map);
    } else {
      EXPECT_EQ(errorText(map), c.want);
    }
  }
  // Blanks are trimmed for the checks but not in the result, so code that looks up a key or uses a
  // value has to deal with them itself.
  auto map = parseArtifactMap(R"({" 1.21.1 ": " 2.9.0 "})", "fabricproxy-lite");
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (ArtifactMap{{" 1.21.1 ", " 2.9.0 "}})) << "kept as in the JSON";
}

TEST(VersionMap, ResolvesExactKeysBeforeRanges) {
  // 1.20.6 is both a key of its own and the upper end of a range. The exact key must win, giving
  // 2.8.1, while 1.20.5 falls to the range and gives 2.8.0.
  const ArtifactMap map = {{"1.21.1", "2.9.0"}, {"1.20.5-1.20.6", "2.8.0"}, {"1.20.6", "2.8.1"}, {"1.20-1.20.4", "2.7.0"}};
  int loads = 0;
  const MapLoader load = [&]() -> Result<ArtifactMap> {
    ++loads;
    return map;
  };
  const ValueToPath to_path = [](const std::string& value) { return "r/" + value; };
  struct Case {
    std::string version;
    std::string want;  // the path, or the error
  };
  const std::vector<Case> cases = {
      {"1.21.1", "r/2.9.0"},
      {" 1.21.1\n", "r/2.9.0"},
      {"1.20.6", "r/2.8.1"},
      {"1.20.5", "r/2.8.0"},
      {"1.20.5.0", "r/2.8.0"},
      {"1.20", "r/2.7.0"},
      {"1.20.0", "r/2.7.0"},
      {"1.20.4", "r/2.7.0"},
      {"1.20.4.1", "no fabricproxy-lite mapping for minecraft version \"1.20.4.1\""},
      {"1.19", "no fabricproxy-lite mapping for minecraft version \"1.19\""},
      {"1.21.1.1", "no fabricproxy-lite mapping for minecraft version \"1.21.1.1\""},
      {"  ", "empty minecraft version"},
      {"1.x", "invalid minecraft version \"1.x\": invalid version segment \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto path = resolveMappedArtifactPath(c.version, load, "fabricproxy-lite", to_path);
    EXPECT_EQ(path ? *path : path.error().Text(), c.want);
  }
  // Even the blank and the malformed version count as a load, so the counter must equal the number
  // of cases.
  EXPECT_EQ(loads, static_cast<int>(cases.size())) << "the map is loaded before the version is looked at";

  // The version is empty as well, but the loader's error is the one returned, unchanged and
  // without a prefix.
  const MapLoader broken = []() -> Result<ArtifactMap> { return Fail("read fabricproxy-lite map: status 500"); };
  EXPECT_EQ(errorText(resolveMappedArtifactPath("", broken, "fabricproxy-lite", to_path)),
            "read fabricproxy-lite map: status 500");
}

// ---- Fabric proxy injection --------------------------------------------------------

constexpr uid_t kServerUid = 1000;
// Different from root's 0, so a file that keeps the owner of the process that wrote it fails
// expectOwnedByServerUser.
constexpr gid_t kServerGid = 1000;

class FabricProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = ArtifactServer::Start();
    ASSERT_TRUE(started) << started.error().Text();
    server_ = std::move(*started);
    buildFixture("fabricproxy", server_->root());
    // Keeps the content of each file the build put under the server's root, keyed by its relative
    // path. restoreArtifactServer writes these back after tests that replace or delete artifacts.
    for (const auto& entry : fs::recursive_directory_iterator(server_->root())) {
      if (entry.is_regular_file()) {
        artifacts_[fs::relative(entry.path(), server_->root())] = readFile(entry.path());
      }
    }
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    restoreArtifactServer();
    // The fetched map, or the error from fetching it, is kept for the whole process. Without the
    // reset a test would work with the map of the one before it.
    ResetFabricProxyMapForTest();
    fs::remove_all("/opt/kvr");
    makeServerDir();
  }
  void TearDown() override {
    ::unsetenv("KVR_ARTIFACT_BASE_URL");
    ResetFabricProxyMapForTest();
    // The limit is global, and one failure case lowers it to a one-second window. Put back here,
    // it cannot cut off slow downloads in later tests.
    httpclient::SetStallLimit(httpclient::kDefaultStallLimit);
  }

  // Puts back the fixture files a test changed or removed, and the base URL.
  static void restoreArtifactServer() {
    // Rewrites every fixture file whether or not it changed. Files a test added under a new name
    // are not removed.
    for (const auto& [rel, content] : artifacts_) ASSERT_TRUE(server_->Put(rel, content));
    ASSERT_EQ(::setenv("KVR_ARTIFACT_BASE_URL", server_->HttpURL("/").c_str(), 1), 0);
  }

  // The server directory as the platform hands it over: its user's, 0750.
  static void makeServerDir() {
    ASSERT_TRUE(MkdirAll(kDir, 0755));
    // Only the last folder changes hands; its parents stay root's. chmod comes as a separate step
    // so that the mode is exactly 0750 whatever the umask.
    ASSERT_EQ(::chown(kDir.c_str(), kServerUid, kServerGid), 0);
    ASSERT_EQ(::chmod(kDir.c_str(), 0750), 0);
  }

  static state::Config vanillaFabric(std::string version = "1.21.1") {
    state::Config config = minecraftConfig("vanilla");
    config.runtime = "fabric";
    config.internal_profile = "vanilla-fabric";
    config.version = std::move(version);
    return config;
  }

  // Path of an artifact on disk, under the served root. Tests use it to read the expected content
  // or to delete the file and so provoke a 404.
  static std::string artifact(std::string_view rel) { return server_->root() + "/minecraft/fabric/" + std::string(rel); }

  // Identifies one written state of a file. A replacement by rename changes the inode and a
  // rewrite in place changes the modification time, so two equal stamps mean the content was not
  // written again.
  struct Stamp {
    ino_t inode;
    timespec mtime;
    bool operator==(const Stamp& o) const {
      return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
    // GoogleTest finds this by argument-dependent lookup and uses it to print a failed comparison
    // readably.
    friend void PrintTo(const Stamp& s, std::ostream* os) {
      *os << "inode " << s.inode << " mtime " << s.mtime.tv_sec << "." << s.mtime.tv_nsec;
    }
  };
  static Stamp stamp(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_mtim};
  }

  static void expectOwnedByServerUser(const std::string& path, mode_t mode) {
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
    EXPECT_EQ(st.st_uid, kServerUid) << path;
    EXPECT_EQ(st.st_gid, kServerGid) << path;
  }

  // The constants below are built from this one. Static members are initialized in the order of
  // their definition here, so it has to stay first.
  static inline const std::string kDir = "/opt/kvr/minecraft/vanilla/world";
  static inline const std::string kProxyJar = kDir + "/mods/fabricproxy-lite.jar";
  static inline const std::string kApiJar = kDir + "/mods/fabric-api.jar";
  static inline const std::string kToml = kDir + "/config/FabricProxy-Lite.toml";
  static std::unique_ptr<ArtifactServer> server_;
  static std::map<std::string, std::string> artifacts_;  // path under the root -> content
};

std::unique_ptr<ArtifactServer> FabricProxyTest::server_;
std::map<std::string, std::string> FabricProxyTest::artifacts_;

// The log of a full run, in the order of the work: mods folder, proxy jar, API jar, config folder,
// configuration. Only the two folder lines depend on created; installed=true is logged on a re-run
// as well, even when no file had to be written.
std::vector<std::string> injectionLines(bool created) {
  const std::string c = created ? "true" : "false";
  return {
      "[provision] vmid=5001 profile=vanilla-fabric step=mods_dir created=" + c,
      "[mods] vmid=5001 type=system name=fabricproxy-lite source=artifact version=2.9.0",
      "[mods] vmid=5001 type=system name=fabricproxy-lite installed=true",
      "[mods] vmid=5001 type=system name=fabric-api source=artifact",
      "[mods] vmid=5001 type=system name=fabric-api installed=true",
      "[provision] vmid=5001 profile=vanilla-fabric step=config_dir created=" + c,
      "[mods] vmid=5001 type=system name=FabricProxy-Lite.toml installed=true",
  };
}

TEST_F(FabricProxyTest, InstallsTheSystemFilesAsTheServerUser) {
  {
    LogCapture logs;
    auto injected = InjectFabricProxyLite(vanillaFabric());
    ASSERT_TRUE(injected) << injected.error().Text();
    EXPECT_EQ(logs.messages(), injectionLines(true));
  }
  // The map turns Minecraft 1.21.1 into proxy version 2.9.0, while the API jar is filed under the
  // Minecraft version itself. Both get fixed names in mods, so another version replaces the jar
  // and does not add a second one.
  EXPECT_EQ(readFile(kProxyJar), readFile(artifact("fabric-proxy-lite/2.9.0/FabricProxy-Lite-2.9.0.jar")));
  EXPECT_EQ(readFile(kApiJar), readFile(artifact("fabric-api/1.21.1/fabric-api.jar")));
  EXPECT_EQ(readFile(kToml), readFile(artifact("FabricProxy-Lite.toml")));
  expectOwnedByServerUser(kDir + "/mods", 0750);
  expectOwnedByServerUser(kDir + "/config", 0750);
  for (const std::string& file : {kProxyJar, kApiJar, kToml}) expectOwnedByServerUser(file, 0644);
  // The exact set of names also proves that no temporary download stayed behind.
  EXPECT_EQ(namesIn(kDir + "/mods"), (std::set<std::string>{"fabricproxy-lite.jar", "fabric-api.jar"}));
  EXPECT_EQ(namesIn(kDir + "/config"), (std::set<std::string>{"FabricProxy-Lite.toml"}));
}

TEST_F(FabricProxyTest, UnchangedArtifactsAreNotRewrittenAndChangedOnesAreReplaced) {
  ASSERT_TRUE(InjectFabricProxyLite(vanillaFabric()));
  const Stamp proxy = stamp(kProxyJar), api = stamp(kApiJar), toml = stamp(kToml);
  // Drift that a re-run puts right without touching the content.
  ASSERT_EQ(::chmod(kApiJar.c_str(), 0600), 0);
  // chown and chmod leave the inode and the modification time alone, so the stamps taken above
  // still match afterwards unless a file's content was written again.
  ASSERT_EQ(::chown(kToml.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((kDir + "/mods").c_str(), 0700), 0);

  {
    LogCapture logs;
    ASSERT_TRUE(InjectFabricProxyLite(vanillaFabric()));
    EXPECT_EQ(logs.messages(), injectionLines(false));
  }
  EXPECT_EQ(stamp(kProxyJar), proxy);
  EXPECT_EQ(stamp(kApiJar), api);
  EXPECT_EQ(stamp(kToml), toml);
  expectOwnedByServerUser(kDir + "/mods", 0750);
  for (const std::string& file : {kProxyJar, kApiJar, kToml}) expectOwnedByServerUser(file, 0644);
  EXPECT_EQ(namesIn(kDir + "/mods"), (std::set<std::string>{"fabricproxy-lite.jar", "fabric-api.jar"}));
  EXPECT_EQ(namesIn(kDir + "/config"), (std::set<std::string>{"FabricProxy-Lite.toml"}));

  const std::string new_api = "a new fabric-api build\n";
  const std::string new_toml = "secret = \"rotated\"\n";
  ASSERT_TRUE(server_->Put("minecraft/fabric/fabric-api/1.21.1/fabric-api.jar", new_api));
  ASSERT_TRUE(server_->Put("minecraft/fabric/FabricProxy-Lite.toml", new_toml));
  ASSERT_TRUE(InjectFabricProxyLite(vanillaFabric()));
  EXPECT_EQ(readFile(kApiJar), new_api);
  EXPECT_EQ(readFile(kToml), new_toml);
  EXPECT_NE(stamp(kApiJar).inode, api.inode) << "replaced by rename, not rewritten in place";
  EXPECT_NE(stamp(kToml).inode, toml.inode);
  // This artifact did not change, so its file must be untouched although the two others were
  // replaced in the same run.
  EXPECT_EQ(stamp(kProxyJar), proxy);
  for (const std::string& file : {kProxyJar, kApiJar, kToml}) expectOwnedByServerUser(file, 0644);
  EXPECT_EQ(namesIn(kDir + "/mods"), (std::set<std::string>{"fabricproxy-lite.jar", "fabric-api.jar"}));
  EXPECT_EQ(namesIn(kDir + "/config"), (std::set<std::string>{"FabricProxy-Lite.toml"}));
}

TEST_F(FabricProxyTest, FailuresEndTheInjectionWithTheirLogLine) {
  // The download goes to a hidden temporary file in the mods folder itself, so the final rename
  // stays within one directory. The digits vary, hence a pattern; fabric-api uses the same prefix.
  const std::string tmp_name = R"(/opt/kvr/minecraft/vanilla/world/mods/\.fabricproxy-lite-[0-9]+\.jar\.tmp)";
  HostileServer endless(HostileServer::Mode::Endless);
  HostileServer huge(HostileServer::Mode::HugeLength);
  HostileServer silent(HostileServer::Mode::Silent);
  const std::string hostile_map = R"(read fabricproxy-lite map: Get "http://127\.0\.0\.1:\d+/minecraft/fabric/fabric-proxy-lite/map\.json": )";
  // The returned setup keeps a reference to the server, so the servers must outlive the cases.
  // Declaring them earlier in this function ensures that.
  auto serve_from = [](const HostileServer& server) {
    return [&server] { ::setenv("KVR_ARTIFACT_BASE_URL", server.URL("/").c_str(), 1); };
  };
  struct Case {
    std::string name;
    std::string version;
    std::function<void()> setup;
    std::string want;      // regular expression for the error
    std::string log_name;  // the name= of the error line
  };
  // Each case breaks a later or a different step. 1.20.5 is in the map, so the proxy jar installs
  // and the missing fabric-api is what fails. The folder at the API jar's place lets the download
  // finish and makes the rename fail.
  const std::vector<Case> cases = {
      {"empty version", " ", [] {}, "empty minecraft version", "fabricproxy-lite"},
      {"no mapping", "1.19.4", [] {}, R"(no fabricproxy-lite mapping for minecraft version "1\.19\.4")",
       "fabricproxy-lite"},
      {"no fabric-api for a mapped version", "1.20.5", [] {}, "install fabric-api: status 404", "fabric-api"},
      {"map is not an object", "1.21.1", [] { ASSERT_TRUE(server_->Put("minecraft/fabric/fabric-proxy-lite/map.json", "[]")); },
       R"(parse fabricproxy-lite map: json: cannot decode array into an object)", "fabricproxy-lite"},
      {"map with a reversed range", "1.21.1",
       [] { ASSERT_TRUE(server_->Put("minecraft/fabric/fabric-proxy-lite/map.json", R"({"1.21.1-1.20": "2.9.0"})")); },
       R"(invalid fabricproxy-lite range "1\.21\.1-1\.20")", "fabricproxy-lite"},
      {"map missing", "1.21.1", [] { fs::remove(artifact("fabric-proxy-lite/map.json")); },
       "read fabricproxy-lite map: status 404", "fabricproxy-lite"},
      {"artifact server down", "1.21.1", [] { ::setenv("KVR_ARTIFACT_BASE_URL", "http://127.0.0.1:1", 1); },
       R"(read fabricproxy-lite map: Get "http://127\.0\.0\.1:1/minecraft/fabric/fabric-proxy-lite/map\.json": connection refused)",
       "fabricproxy-lite"},
      {"map without end", "1.21.1", serve_from(endless), hostile_map + "response body larger than 1 MB",
       "fabricproxy-lite"},
      {"map announced as 1 TiB", "1.21.1", serve_from(huge), hostile_map + "response body larger than 1 MB",
       "fabricproxy-lite"},
      {"artifact server that never answers", "1.21.1",
       [&] {
         // Shortens the wait to one second so the silent server is given up quickly. TearDown
         // restores the default, so the cases after this one run with the short window too.
         httpclient::SetStallLimit({.bytes_per_second = 1024, .window = std::chrono::seconds(1)});
         serve_from(silent)();
       },
       hostile_map + "stalled: less than 1024 bytes/s for 1s", "fabricproxy-lite"},
      {"no server directory", "1.21.1", [] { fs::remove_all(kDir); },
       "stat server dir: stat /opt/kvr/minecraft/vanilla/world: no such file or directory", "fabricproxy-lite"},
      {"a folder where a mod goes", "1.21.1", [] { fs::create_directories(kApiJar + "/x"); },
       "install fabric-api: rename " + tmp_name + " " + kApiJar + ": is a directory", "fabric-api"},
      {"configuration missing", "1.21.1", [] { fs::remove(artifact("FabricProxy-Lite.toml")); },
       "install FabricProxy-Lite.toml: status 404", "fabricproxy-lite-config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/opt/kvr");
    makeServerDir();
    // The map or error kept from the previous case would otherwise answer this one, and its setup
    // would have no effect.
    ResetFabricProxyMapForTest();
    c.setup();

    LogCapture logs;
    const std::string err = errorText(InjectFabricProxyLite(vanillaFabric(c.version)));
    // regex_match needs the whole error to fit, so unexpected text before or after the pattern
    // fails the case.
    EXPECT_TRUE(std::regex_match(err, std::regex(c.want))) << err;
    const auto lines = logs.messages();
    ASSERT_FALSE(lines.empty());
    // The last line logged carries the same text as the returned error, and its name tells which
    // of the three files was being installed.
    EXPECT_EQ(lines.back(), "[mods] vmid=5001 type=system name=" + c.log_name + " error=" + err);
    // Failures before the mods folder is made, such as an unusable map, leave nothing to search,
    // and directory_iterator would throw on a missing path.
    if (fs::is_directory(kDir + "/mods")) {
      for (const auto& entry : fs::directory_iterator(kDir + "/mods")) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << "temporary file left: " << entry.path();
      }
    }

    // Undoes the changes of this case to the fixtures and the base URL, so the next one starts
    // from a working server.
    restoreArtifactServer();
  }
}

TEST_F(FabricProxyTest, PlantedLinksAndFifosAreReplacedNotFollowed) {
  const std::string canary = "/etc/kvr-canary";
  writeFile(canary, "root's own file\n", 0600);
  ASSERT_TRUE(MkdirAll(kDir + "/mods", 0755));
  fs::create_symlink(canary, kApiJar);
  // Comparing the old jar with the new one means reading what is there. A plain open of this FIFO
  // would wait for a writer and hang, so finishing at all is part of the check.
  ASSERT_EQ(::mkfifo(kProxyJar.c_str(), 0644), 0);
  LogCapture quiet;
  auto injected = InjectFabricProxyLite(vanillaFabric());
  ASSERT_TRUE(injected) << injected.error().Text();
  EXPECT_EQ(readFile(canary), "root's own file\n");
  EXPECT_EQ(modeOf(canary), 0600u);
  for (const std::string& path : {kApiJar, kProxyJar}) {
    // symlink_status does not follow a link. With fs::status, a link left in place would pass as
    // the regular file it points to.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    expectOwnedByServerUser(path, 0644);
  }
  fs::remove(canary);

  // The mods folder itself swapped for a link to a folder of root's.
  const std::string canary_dir = "/etc/kvr-canary.d";
  fs::create_directories(canary_dir);
  fs::remove_all(kDir + "/mods");
  fs::create_directory_symlink(canary_dir, kDir + "/mods");
  // A linked file is replaced, but a linked folder makes the injection fail, since every file
  // written below it would end up in the target.
  EXPECT_FALSE(InjectFabricProxyLite(vanillaFabric()));
  EXPECT_TRUE(fs::is_empty(canary_dir)) << "nothing written into the link's target";
  fs::remove_all(canary_dir);
}

TEST_F(FabricProxyTest, TheMapIsFetchedOncePerProcess) {
  const std::string map = artifact("fabric-proxy-lite/map.json");
  // Kept so the same map can be served again after the removal. Success after the reset then shows
  // that the earlier error came from the stored result and not from the map.
  const std::string map_text = readFile(map);

  fs::remove(map);
  EXPECT_EQ(errorText(InjectFabricProxyLite(vanillaFabric())), "read fabricproxy-lite map: status 404");
  ASSERT_TRUE(server_->Put("minecraft/fabric/fabric-proxy-lite/map.json", map_text));
  EXPECT_EQ(errorText(InjectFabricProxyLite(vanillaFabric())), "read fabricproxy-lite map: status 404")
      << "a failed fetch is kept until the agent restarts";

  ResetFabricProxyMapForTest();
  ASSERT_TRUE(InjectFabricProxyLite(vanillaFabric()));
  // A second fetch would turn 1.21.1 into 0.0.1 and ask for a jar of that version, which this test
  // does not provide.
  ASSERT_TRUE(server_->Put("minecraft/fabric/fabric-proxy-lite/map.json", R"({"1.21.1": "0.0.1"})"));
  EXPECT_TRUE(InjectFabricProxyLite(vanillaFabric())) << "the map first fetched is used";
}

TEST_F(FabricProxyTest, OtherConfigurationsGetNothing) {
  struct Case {
    std::string name;
    std::function<void(state::Config&)> change;
    bool injected;
  };
  // Each refused case changes one field of a configuration that would be served: the variant, the
  // profile or the container type. The accepted case shows that letter case does not matter;
  // ServerDir lower-cases the path too, so kApiJar is still the right place to look.
  const std::vector<Case> cases = {
      {"vanilla-fabric in any letter case", [](state::Config& c) {
         c.container_type = "Game";
         c.game = "MINECRAFT";
         c.variant = "Vanilla";
         c.internal_profile = "Vanilla-Fabric";
       }, true},
      {"fabric variant", [](state::Config& c) { c.variant = "fabric"; }, false},
      {"no profile", [](state::Config& c) { c.internal_profile = ""; }, false},
      {"dev container", [](state::Config& c) { c.container_type = "dev"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/opt/kvr");
    makeServerDir();
    state::Config config = vanillaFabric();
    c.change(config);
    LogCapture logs;
    // A configuration that does not qualify is a success and not an error, so a caller need not
    // test for it first. It also leaves no log line, as the last check shows.
    ASSERT_TRUE(InjectFabricProxyLite(config));
    EXPECT_EQ(fs::exists(kApiJar), c.injected);
    EXPECT_EQ(logs.messages().empty(), !c.injected);
  }
}

}  // namespace
}  // namespace kvr::provision::minecraft
