// Runs inside the sandbox: it writes /opt/kvr and downloads from a real nginx
// on loopback (tests/support/artifact_server). The Java runtime is a real one
// made with jlink (tests/fixtures/java-runtime); hostile archives are written
// here with libarchive, so every entry type and name can be produced.
#include <algorithm>
#include <csignal>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/spawn.h"
#include "provcommon/provcommon.h"
#include "provision/minecraft/minecraft.h"
#include "provision/provision.h"
#include "support/artifact_server.h"
#include "support/curl_wording.h"
#include "support/log_capture.h"

namespace kvr::provision {
namespace {

namespace fs = std::filesystem;
using kvr::testing::ArtifactServer;
using kvr::testing::LogCapture;

// The installer unpacks here first. The tests expect it to be gone after a successful install and
// still present after a broken archive. Several expected messages and paths below spell the name
// out, so changing it here alone would not be enough.
const std::string kScratch = "/opt/kvr/runtime/tmp-extract";

// Missing parent folders are made first. The stream is a temporary, so it is closed and flushed by
// the end of the statement and the next line can read the file. Truncating an existing file keeps
// its owner and mode, and a link at the path would be followed.
void writeText(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string, so a comparison with "" does not prove
// that the file exists. Pair it with exists() where that matters.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat looks at the name itself, so a link whose target is gone still counts as existing. With
// stat, an absence check on a leftover dangling link would pass by mistake.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The mask keeps the setuid, setgid and sticky bits as well as the permissions, so an unexpected
// special bit fails a comparison too. If lstat fails, the test is marked failed and the zeroed
// struct gives mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Success becomes the empty string, which lets one expected text in a case table cover both
// outcomes. Failure texts pass through OlderCurlWording before they are compared, so expected
// strings must match its result and not the raw error.
std::string errorText(const Result<void>& r) {
  return r ? "" : kvr::testing::OlderCurlWording(r.error().Text());
}

// One tar entry as libarchive writes it; names are taken as given.
struct Entry {
  std::string name;
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO
  // For a hard link this is the target as well, although `type` stays AE_IFREG.
  std::string content{};     // file bytes, or the target of a link
  // The default has no execute bit, so an entry for bin/java arrives non-executable unless a case
  // says otherwise. The install tests use that to see whether the installer sets the bit itself.
  mode_t perm = 0644;
  // Takes precedence over `type` when the header is built, and the entry then gets neither a size
  // nor data.
  bool hardlink = false;
};

// Builds the whole archive in memory, with entries in the order given, so a case can put a link
// before a file that would pass through it. Passing false for `gzip` yields a bare tar.
std::string tarGz(const std::vector<Entry>& entries, bool gzip = true) {
  std::string out;
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        // The string travels as libarchive's client data because a lambda used as a C callback
        // cannot capture. The callback has to return the number of bytes it took, since a smaller
        // count means a partial write and a negative one an error.
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    // Tested before the type, because a hard link keeps the regular file type and would otherwise
    // fall into the last branch and be given the length of its target's name as a size.
    if (e.hardlink) {
      archive_entry_set_hardlink(entry, e.content.c_str());
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.content.c_str());
    } else if (e.type == AE_IFCHR) {
      // Device 1,3 is the null device on Linux. Writing the header needs no privilege, as no
      // device node is made here.
      archive_entry_set_rdev(entry, makedev(1, 3));
    } else if (e.type == AE_IFREG) {
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    // Must follow the header and match the size declared in it. The other entry kinds consist of a
    // header alone.
    if (e.type == AE_IFREG && !e.hardlink) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end-of-archive blocks and the gzip trailer through the callback, so `out`
  // is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The raw format writes one entry's bytes with no tar header, so the result is a gzip stream
// around exactly `data`. That is how hand-made tar bytes, or text that is no tar at all, get a
// valid gzip layer.
std::string gzipped(std::string_view data) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* sink, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_write_header(a, entry);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// One ustar member written by hand, for headers libarchive's writer will not
// produce (a hard link that declares a size, which libarchive then reports
// as a regular file with a link name).
std::string ustarMember(std::string_view name, char type, std::string_view body, std::string_view link = "",
                        std::optional<size_t> declared_size = std::nullopt) {
  // A tar header is one 512-byte block of fixed-offset fields. Starting with zeros means unused
  // fields are valid and every text field written below keeps its terminating NUL.
  std::string h(512, '\0');
  // Copies at most 99 bytes to leave a NUL in the 100-byte field. A longer name is cut without an
  // error, and so is a longer link target below.
  name.copy(h.data(), 99);
  fmt::format_to_n(h.data() + 100, 7, "{:07o}", 0644);
  fmt::format_to_n(h.data() + 108, 7, "{:07o}", 0);
  fmt::format_to_n(h.data() + 116, 7, "{:07o}", 0);
  // The declared size may disagree with the body on purpose: a declared 5 with an empty body
  // writes 00000000005 and no data block follows. Without a declared size the true length is used.
  fmt::format_to_n(h.data() + 124, 11, "{:011o}", declared_size.value_or(body.size()));
  fmt::format_to_n(h.data() + 136, 11, "{:011o}", 0);
  h[156] = type;
  link.copy(h.data() + 157, 99);
  // The literal is split because "\000" would be read as a single octal escape. As two pieces it
  // gives the magic with its NUL and then the two version digits, 8 bytes in all.
  std::string_view("ustar\0" "00", 8).copy(h.data() + 257, 8);
  // The checksum is defined over the header with its own field filled with spaces. This has to
  // come after all other fields are set and before the sum, or readers reject the block.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  // Six octal digits are enough: 512 bytes of 255 sum to 130560, which is 377000 in octal. The
  // last two bytes of the field stay spaces.
  fmt::format_to_n(h.data() + 148, 7, "{:06o}", sum);
  std::string body_padded(body);
  // Tar data fills whole blocks, so the length is rounded up to a multiple of 512: 0 stays 0, 10
  // becomes 512 and 513 becomes 1024.
  body_padded.resize((body.size() + 511) / 512 * 512, '\0');
  return h + body_padded;
}

// A runtime whose java is a script: enough wherever the runtime is not run.
std::string tinyRuntime() {
  // One top folder holding bin/java is the layout the installer accepts. The folder's name carries
  // over, so this runtime ends up in /opt/kvr/runtime/tiny.
  return tarGz({{.name = "tiny", .type = AE_IFDIR, .perm = 0755},
                {.name = "tiny/bin/java", .content = "#!/bin/sh\necho tiny\n", .perm = 0755}});
}

// Answers every connection with a 200 that announces more body than it
// sends, then closes: a download broken half-way.
class TruncatingServer {
 public:
  TruncatingServer() {
    // The port in the address stays 0, so the kernel picks a free one and getsockname reads it
    // back. Test runs therefore do not compete for a fixed port.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the listening socket at once. It handles one
    // connection at a time until accept fails.
    thread_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        std::string request;
        char buf[4096];
        // The request is read to its blank line before the reply. Closing a socket with unread
        // input can send a reset, and the client would then report a different error from the
        // short body the tests expect.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(conn, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        // Announces 100000 bytes and sends 1000, which is where the 99000 bytes remaining in the
        // expected messages come from. Changing either number means changing those texts.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'j');
        (void)!::write(conn, reply.data(), reply.size());
        ::close(conn);
      }
    });
  }
  // Shutting the socket down makes the blocked accept fail, which ends the thread's loop. The
  // descriptor is closed only after the join, so the thread can never call accept on a number that
  // has been reused for something else.
  ~TruncatingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // The path must begin with a slash, as it is appended directly to the port.
  std::string URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Runs tests/fixtures/<script> with one argument.
Result<void> buildFixture(const std::string& script, const std::string& arg) {
  ProcessSpec spec;
  spec.argv = {(fs::path(KVR_TESTS_DIR) / "fixtures" / script).string(), arg};
  auto built = kvr::Run(spec);
  // Two separate failures: the script could not be run at all, or it ran and exited badly. The
  // second carries the script's output, so a broken fixture explains itself in the test log.
  if (!built) return Fail(built.error());
  if (!built->status.Success()) return Fail(Errorf("{}: {}: {}", script, ExitStatusText(built->status), built->output));
  return {};
}

// One artifact server serves the whole suite, while /opt/kvr, the base URL and the three
// provisioner hooks are reset around each test. The tests share fixed paths and process-wide
// state, so they cannot run in parallel on one filesystem.
class ProvisionTest : public ::testing::Test {
 protected:
  // The umask is fixed first, because the expected 0644 and 0755 modes depend on it: 0666 less 022
  // is 0644. The server has to be up before the build, since the runtime archive is written under
  // its root.
  static void SetUpTestSuite() {
    ::umask(022);
    auto started = ArtifactServer::Start();
    ASSERT_TRUE(started) << started.error().Text();
    server_ = std::move(*started);
    auto built = buildFixture("java-runtime/build.sh", server_->root() + "/java");
    ASSERT_TRUE(built) << built.error().Text();
    ASSERT_TRUE(server_->Put("java/tiny.tar.gz", tinyRuntime()));
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // Cleared before a test and not after it, so a failed test leaves its files for inspection and
    // the next one still starts from nothing.
    fs::remove_all("/opt/kvr");
    ::setenv("KVR_ARTIFACT_BASE_URL", server_->HttpURL("/").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KVR_ARTIFACT_BASE_URL");
    // The hooks are globals, and some tests set them to lambdas that capture locals by reference.
    // Left in place, such a hook would be called later with dangling references.
    steam_install_fn = saved_steam_;
    devcontainer_provision_fn = saved_dev_;
    addons_provision_fn = saved_addons_;
  }

  // Sets nothing but java_path, so InstallJava has to manage with that alone. GoogleTest allows
  // one stdout capture at a time, so a caller must not already be capturing.
  static Result<void> installJava(const std::string& java_path, std::string* out = nullptr) {
    state::Config config;
    config.java_path = java_path;
    ::testing::internal::CaptureStdout();
    auto r = InstallJava(config);
    std::string printed = ::testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = std::move(printed);
    return r;
  }

  static std::unique_ptr<ArtifactServer> server_;
  // A new fixture object is built for each test before its body runs, so these copies are taken
  // before the test can replace a hook.
  const Provisioner saved_steam_ = steam_install_fn;
  const Provisioner saved_dev_ = devcontainer_provision_fn;
  const Provisioner saved_addons_ = addons_provision_fn;
};

std::unique_ptr<ArtifactServer> ProvisionTest::server_;

// Uses no fixture and touches only the environment variable, which it unsets at the end so that no
// setting leaks into later tests.
TEST(BuildArtifactURL, JoinsBaseAndPathOrKeepsAURL) {
  struct Case {
    std::string name;
    std::optional<std::string> base;  // KVR_ARTIFACT_BASE_URL; nullopt: unset
    std::string input;
    std::string want;
  };
  // The rule behind the rows is that trailing slashes of the base and leading slashes of the path
  // collapse into one, while slashes further inside are kept. Only a lower-case http or https
  // scheme makes the input a full URL, and that is returned without any clean-up.
  const Case cases[] = {
      {"default base", std::nullopt, "java/jdk.tar.gz", "http://artifacts.korvane.internal:8080/java/jdk.tar.gz"},
      {"empty setting means the default", "", "/a", "http://artifacts.korvane.internal:8080/a"},
      {"one slash each side", "http://h:1/", "/a/b", "http://h:1/a/b"},
      {"base with two slashes", "http://h:1/base//", "a/b", "http://h:1/base/a/b"},
      {"path with leading slashes", "http://h:1", "///a", "http://h:1/a"},
      {"https URL unchanged", "http://h:1", "https://cdn.example/x.jar", "https://cdn.example/x.jar"},
      {"http URL unchanged", "http://h:1", "http://other:2//x", "http://other:2//x"},
      {"scheme in capitals is a path", "http://h:1", "HTTP://x", "http://h:1/HTTP://x"},
      {"another scheme is a path", "http://h:1", "ftp://x", "http://h:1/ftp://x"},
      {"empty path", "http://h:1", "", "http://h:1/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.base) {
      ::setenv("KVR_ARTIFACT_BASE_URL", c.base->c_str(), 1);
    } else {
      ::unsetenv("KVR_ARTIFACT_BASE_URL");
    }
    EXPECT_EQ(provcommon::BuildArtifactURL(c.input), c.want);
  }
  ::unsetenv("KVR_ARTIFACT_BASE_URL");
}

// Each route must end in the same installed tree, so the checks are shared and only the source
// address differs. The final step runs the installed Java, which a wrongly unpacked tree would
// fail.
TEST_F(ProvisionTest, InstallsTheRealRuntimeOverHttpHttpsAndRedirects) {
  const std::string java_dir = "/opt/kvr/runtime/jdk-17-min";
  struct Case {
    std::string name;
    std::string java_path;
  };
  const Case cases[] = {
      {"artifact path under the base", "/java/jdk-17-min.tar.gz"},
      {"https URL", server_->HttpsURL("/java/jdk-17-min.tar.gz", "artifacts.korvane.internal")},
      {"redirect", server_->HttpURL("/redirect/302/java/jdk-17-min.tar.gz")},
      {"redirect from http to https", server_->HttpURL("/to-https/java/jdk-17-min.tar.gz")},
  };
  // The runtime is the machine's JDK cut down by jlink: it reports the same
  // version as the machine's java.
  ProcessSpec machine_java;
  // Java prints its version on stderr, so this comparison relies on Run putting that stream into
  // `output`.
  machine_java.argv = {"java", "-version"};
  auto machine = kvr::Run(machine_java);
  ASSERT_TRUE(machine) << machine.error().Text();
  // Only the first line is compared, because the later ones describe the build and the VM and can
  // differ in a cut-down runtime.
  const std::string version_line = machine->output.substr(0, machine->output.find('\n'));
  // Guards the comparison below: an empty line would be found in any output, and a notice printed
  // before the version would make the check meaningless.
  ASSERT_NE(version_line.find("version \""), std::string::npos) << machine->output;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/opt/kvr");
    // What an earlier run left: a scratch folder, the same runtime with a
    // stale file, another runtime, and a plain file where the link belongs.
    writeText(kScratch + "/old/leftover", "x");
    writeText(java_dir + "/stale", "x");
    writeText("/opt/kvr/runtime/jdk-16/bin/java", "x");
    writeText("/opt/kvr/runtime/java", "not a link");

    std::string printed;
    auto r = installJava(c.java_path, &printed);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(printed, "[java] Installed runtime: " + java_dir + " -> /opt/kvr/runtime/java\n");
    // The link leads to the binary itself and not to the runtime folder, since the start scripts
    // execute /opt/kvr/runtime/java directly.
    EXPECT_EQ(fs::read_symlink("/opt/kvr/runtime/java"), java_dir + "/bin/java");
    EXPECT_FALSE(exists(kScratch));
    EXPECT_FALSE(exists(java_dir + "/stale"));
    // Replacing one runtime must leave others alone, while the stale file above shows that the
    // same runtime is replaced as a whole and not merged.
    EXPECT_TRUE(exists("/opt/kvr/runtime/jdk-16/bin/java"));
    EXPECT_EQ(modeOf("/opt/kvr/runtime"), 0755);
    // The archive's permission bits survive: the JVM starts child processes
    // through lib/jspawnhelper, and the license files stay read-only.
    EXPECT_EQ(modeOf(java_dir + "/bin/java"), 0755);
    EXPECT_EQ(modeOf(java_dir + "/lib/jspawnhelper"), 0755);
    EXPECT_EQ(modeOf(java_dir + "/legal/java.base/LICENSE"), 0444);

    ProcessSpec spec;
    // Running through the link also checks that the launcher finds its libraries from the real
    // location behind it.
    spec.argv = {"/opt/kvr/runtime/java", "-version"};
    auto ran = kvr::Run(spec);
    ASSERT_TRUE(ran) << ran.error().Text();
    EXPECT_TRUE(ran->status.Success()) << ran->output;
    EXPECT_NE(ran->output.find(version_line), std::string::npos) << ran->output;
  }
}

// Entries whose name leads outside fail the whole install, whereas links and special files are
// dropped and the rest is installed. The absolute name is a third kind: its leading slash is
// ignored and it lands inside the scratch folder.
TEST_F(ProvisionTest, ArchiveEntriesStayInsideTheScratchFolder) {
  const std::string java = "#!/bin/sh\n";
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    // Compared in full, so a row fixes both the step that refuses the archive and the name that is
    // reported.
    std::string want_err;                // empty: installs
    std::vector<std::string> present{};  // after the install
    std::vector<std::string> absent{};
    // Holds uncompressed tar bytes, which are gzipped before they are served.
    std::string raw_tar{};  // used in place of `entries` when set
  };
  // The sibling row matters because /opt/kvr/runtime/tmp-extract-x begins with the scratch
  // folder's own path, so a plain text prefix test would let it through. The escaped folder is
  // reported with a trailing slash because the tar writer adds one to folder names. In the
  // symbolic link row, jdk/up is skipped first, so jdk/up/planted creates a real folder there. The
  // raw tar ends with 1024 zero bytes, the two empty blocks that close an archive.
  const std::vector<Case> cases = {
      {"parent reference",
       {{.name = "jdk/bin/java", .content = java}, {.name = "../x", .content = "evil"}},
       "extract java: illegal path in archive: ../x",
       {},
       {"/opt/kvr/runtime/x", "/opt/kvr/runtime/java"}},
      {"parent reference inside the name",
       {{.name = "jdk/bin/java", .content = java}, {.name = "a/../../x", .content = "evil"}},
       "extract java: illegal path in archive: a/../../x",
       {},
       {"/opt/kvr/runtime/x"}},
      {"sibling sharing the folder's name as a prefix",
       {{.name = "../tmp-extract-x/y", .content = "evil"}},
       "extract java: illegal path in archive: ../tmp-extract-x/y",
       {},
       {"/opt/kvr/runtime/tmp-extract-x"}},
      {"folder entry leaving",
       {{.name = "../../escaped", .type = AE_IFDIR, .perm = 0755}},
       "extract java: illegal path in archive: ../../escaped/",
       {},
       {"/opt/kvr/escaped"}},
      {"absolute names are joined inside",
       {{.name = "/opt/bin/java", .content = java, .perm = 0600}},
       "",
       {"/opt/kvr/runtime/opt/bin/java"},
       {"/opt/bin"}},
      {"symbolic links are skipped",
       {{.name = "jdk/bin/java", .content = java},
        {.name = "jdk/bin/passwd", .type = AE_IFLNK, .content = "/etc/passwd"},
        {.name = "jdk/up", .type = AE_IFLNK, .content = "../../.."},
        {.name = "jdk/up/planted", .content = "stays inside"}},
       "",
       {"/opt/kvr/runtime/jdk/up/planted"},
       {"/opt/kvr/runtime/jdk/bin/passwd", "/opt/kvr/planted"}},
      {"hard links are skipped",
       {{.name = "jdk/bin/java", .content = java},
        {.name = "jdk/bin/hard", .content = "jdk/bin/java", .hardlink = true},
        {.name = "jdk/bin/shadow", .content = "/etc/shadow", .hardlink = true}},
       "",
       {},
       {"/opt/kvr/runtime/jdk/bin/hard", "/opt/kvr/runtime/jdk/bin/shadow"}},
      {"a hard link declaring a size is skipped too",
       {},
       "",
       {},
       {"/opt/kvr/runtime/jdk/bin/hard"},
       ustarMember("jdk/bin/java", '0', java) + ustarMember("jdk/bin/hard", '1', "", "/etc/shadow", 5) +
           std::string(1024, '\0')},
      {"devices and FIFOs are skipped",
       {{.name = "jdk/bin/java", .content = java},
        {.name = "jdk/null", .type = AE_IFCHR, .perm = 0666},
        {.name = "jdk/fifo", .type = AE_IFIFO}},
       "",
       {},
       {"/opt/kvr/runtime/jdk/null", "/opt/kvr/runtime/jdk/fifo"}},
      {"a folder and a file at the top",
       {{.name = "jdk/bin/java", .content = java}, {.name = "README", .content = "x"}},
       "java extract: unexpected folder layout in /opt/kvr/runtime/tmp-extract",
       {},
       {"/opt/kvr/runtime/jdk"}},
      {"only a file at the top",
       {{.name = "java", .content = java}},
       "java extract: unexpected folder layout in /opt/kvr/runtime/tmp-extract"},
      {"nothing at all", {}, "java extract: unexpected folder layout in /opt/kvr/runtime/tmp-extract"},
      {"no bin/java in the folder",
       {{.name = "jdk/release", .content = "x"}},
       "chmod java binary: chmod /opt/kvr/runtime/jdk/bin/java: no such file or directory",
       {},
       {"/opt/kvr/runtime/java"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/opt/kvr");
    // A number per case gives every archive its own name on the server, so no row can be handed
    // another row's bytes.
    const std::string path = fmt::format("hostile/{}.tar.gz", n++);
    ASSERT_TRUE(server_->Put(path, c.raw_tar.empty() ? tarGz(c.entries) : gzipped(c.raw_tar)));
    EXPECT_EQ(errorText(installJava(path)), c.want_err);
    for (const std::string& p : c.present) EXPECT_TRUE(exists(p)) << p;
    for (const std::string& p : c.absent) EXPECT_FALSE(exists(p)) << p;
    // Successful rows alone have a link to read, and read_symlink throws when there is none.
    if (c.want_err.empty()) {
      const std::string link = fs::read_symlink("/opt/kvr/runtime/java");
      // The archives give bin/java mode 0644, or 0600 in the absolute-name row, so 0755 can come
      // only from the installer.
      EXPECT_EQ(modeOf(link), 0755) << "bin/java is made executable whatever the archive says";
      EXPECT_FALSE(exists(kScratch));
    }
  }
}

TEST_F(ProvisionTest, BadDownloadsFailAndTheNextRunStartsClean) {
  const std::string real = readText(server_->root() + "/java/jdk-17-min.tar.gz");
  // Half of a valid gzip stream starts to unpack and then runs out, so this fails during
  // extraction and leaves files behind. The text and empty inputs fail at the gzip header instead.
  ASSERT_TRUE(server_->Put("java/truncated.tar.gz", real.substr(0, real.size() / 2)));
  ASSERT_TRUE(server_->Put("java/plain.tar", tarGz({{.name = "jdk/bin/java", .content = "x"}}, false)));
  ASSERT_TRUE(server_->Put("java/text.tar.gz", "this is not an archive\n"));
  ASSERT_TRUE(server_->Put("java/text.gz", gzipped("this is not an archive\n")));
  ASSERT_TRUE(server_->Put("java/empty.tar.gz", ""));
  TruncatingServer truncating;
  struct Case {
    std::string name;
    std::string java_path;
    std::string want;
    // False for failures that come before a good response, so that a wrong path or a dead server
    // changes nothing on disk. The dropped connection does get its 200 first and keeps the
    // default.
    bool runtime_root_made = true;  // the runtime area is touched only after a 200
  };
  const std::string cut = truncating.URL("/java.tar.gz");
  // Port 1 on loopback is expected to have no listener, which gives an immediate refusal and no
  // timeout.
  const Case cases[] = {
      {"no java_path", "", "java_path missing in config", false},
      {"404", "java/missing.tar.gz", "download java: status 404 Not Found", false},
      {"500 after a redirect", server_->HttpURL("/redirect/301/error/500"),
       "download java: status 500 Internal Server Error", false},
      {"connection refused", "http://127.0.0.1:1/java.tar.gz",
       R"(download java from http://127.0.0.1:1/java.tar.gz: Get "http://127.0.0.1:1/java.tar.gz": connection refused)",
       false},
      {"connection dropped in the body", cut,
       "download java from " + cut + ": Get \"" + cut + "\": transfer closed with 99000 bytes remaining to read"},
      {"truncated archive", "java/truncated.tar.gz", "extract java: truncated gzip input"},
      {"tar without gzip", "java/plain.tar", "extract java: gzip: invalid header"},
      {"not an archive", "java/text.tar.gz", "extract java: gzip: invalid header"},
      {"gzip but not tar", "java/text.gz", "extract java: Unrecognized archive format"},
      {"empty body", "java/empty.tar.gz", "extract java: gzip: invalid header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/opt/kvr");
    EXPECT_EQ(errorText(installJava(c.java_path)), c.want);
    EXPECT_EQ(exists("/opt/kvr/runtime"), c.runtime_root_made);
    // Whatever went wrong, no link may appear, as its presence would make a broken runtime look
    // usable.
    EXPECT_FALSE(exists("/opt/kvr/runtime/java"));
  }

  // The truncated archive left part of a runtime in the scratch folder; the
  // next install clears it before extracting.
  ASSERT_NE(errorText(installJava("java/truncated.tar.gz")), "");
  ASSERT_TRUE(exists(kScratch + "/jdk-17-min"));
  // If the leftovers stayed, the scratch folder would hold both jdk-17-min and tiny at the top,
  // and the install would stop with the unexpected layout error.
  ASSERT_TRUE(installJava("java/tiny.tar.gz"));
  EXPECT_FALSE(exists(kScratch));
  EXPECT_FALSE(exists("/opt/kvr/runtime/jdk-17-min"));
  EXPECT_EQ(fs::read_symlink("/opt/kvr/runtime/java"), "/opt/kvr/runtime/tiny/bin/java");
}

// The vmid appears literally in the expected log lines. Java comes from the tiny archive, so tests
// that get past the Java step do not pay for unpacking a full runtime.
state::Config gameConfig(std::string game, std::string variant) {
  state::Config config;
  config.vmid = 5001;
  config.container_type = "game";
  config.game = std::move(game);
  config.variant = std::move(variant);
  config.java_path = "java/tiny.tar.gz";
  return config;
}

// Most rows stop at a chosen failure, because the error and the log lines together show which
// variant, runtime and artifact path the dispatcher settled on without a full install.
TEST_F(ProvisionTest, DispatchNormalisesAndNamesWhatItCannotInstall) {
  struct Case {
    std::string name;
    state::Config config;
    std::string want_err;
    // Compared as a complete ordered list, so a row that leaves it empty also requires that
    // nothing was logged.
    std::vector<std::string> want_logs{};
  };
  // Takes the config by value, applies the change and returns it, so a row can adjust a few fields
  // inside an initializer.
  auto with = [](state::Config config, auto change) {
    change(config);
    return config;
  };
  // In the fabric row the configured archive does exist on the server, so the 404 proves that the
  // path was replaced before the download. The rows with a cleared or wrong java_path show that
  // Java is installed before the jar: they fail there, although no jar is available either.
  const Case cases[] = {
      {"vanilla becomes fabric, with the jar path from the trimmed version",
       with(gameConfig("Minecraft", " Vanilla "),
            [](state::Config& c) {
              c.version = " 1.21.1 ";
              c.java_path.clear();
            }),
       "java install failed: java_path missing in config",
       {"[provision] vmid=5001 action=normalize original_variant=vanilla runtime=fabric profile=vanilla-fabric",
        "[provision] vmid=5001 variant=vanilla normalized_runtime=fabric",
        "[provision] vmid=5001 artifact_override=true source=fabric path=minecraft/fabric/1.21.1/server.jar"}},
      {"fabric takes the artifact server's fabric jar",
       with(gameConfig("minecraft", "FABRIC"),
            [](state::Config& c) {
              c.version = "1.20.4";
              c.artifact_path = "java/tiny.tar.gz";  // served, but replaced
            }),
       "fabric install failed: bad status 404 Not Found",
       {"[provision] vmid=5001 action=normalize variant=fabric runtime=fabric profile=none",
        "[provision] vmid=5001 artifact_override=true source=fabric path=minecraft/fabric/1.20.4/server.jar"}},
      {"vanilla outside a game container keeps its empty runtime",
       with(gameConfig("minecraft", "vanilla"), [](state::Config& c) { c.container_type.clear(); }),
       "unsupported runtime: "},
      {"vanilla with another runtime, named as given",
       with(gameConfig("minecraft", "vanilla"),
            [](state::Config& c) {
              c.container_type.clear();
              c.runtime = "Paper ";
            }),
       "unsupported runtime: Paper "},
      {"vanilla with a fabric runtime in capitals is installed as fabric",
       with(gameConfig("minecraft", "vanilla"),
            [](state::Config& c) {
              c.container_type = "vm";
              c.runtime = "FABRIC";
              c.artifact_path = "minecraft/fabric/none/server.jar";
            }),
       "fabric install failed: bad status 404 Not Found"},
      {"unknown variant lower-cased", gameConfig("minecraft", "Spigot"), "unsupported minecraft variant: spigot"},
      {"variant not trimmed", gameConfig("minecraft", "paper "), "unsupported minecraft variant: paper "},
      {"jar variant without its jar", with(gameConfig("minecraft", "Purpur"),
                                           [](state::Config& c) { c.artifact_path = "missing/purpur.jar"; }),
       "minecraft jar install failed: bad status 404 Not Found"},
      {"java failure wrapped", with(gameConfig("minecraft", "paper"), [](state::Config& c) { c.java_path = "nope"; }),
       "java install failed: download java: status 404 Not Found"},
      {"Steam game in any case, SteamCMD first", gameConfig("VALHEIM", ""),
       "steamcmd install failed: steamcmd not found at /opt/kvr/steamcmd/steamcmd.sh"},
      {"unknown game, quoted", gameConfig("Doom \"2\"", "vanilla"),
       R"(unsupported container identity (containerType="game" game="Doom \"2\""))"},
      {"DEV is not a dev container", with(state::Config{}, [](state::Config& c) { c.container_type = "DEV"; }),
       R"(unsupported container identity (containerType="DEV" game=""))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/opt/kvr");
    // Lives for one iteration, so messages from one row cannot be counted in the next.
    LogCapture logs;
    ::testing::internal::CaptureStdout();
    auto r = ProvisionAll(c.config);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(errorText(r), c.want_err);
    EXPECT_EQ(logs.messages(), c.want_logs);
  }
}

// The hooks record their calls in order, so the test sees the pipeline's sequence without running
// SteamCMD or any addon.
TEST_F(ProvisionTest, SteamGamesGetAStartScriptAndAddonsRunLast) {
  std::vector<std::string> calls;
  std::vector<std::string> addons_seen;
  steam_install_fn = [&](const state::Config& c) -> Result<void> {
    calls.push_back("steam " + c.game);
    return {};
  };
  addons_provision_fn = [&](const state::Config& c) -> Result<void> {
    calls.push_back("addons");
    // Checked inside the hook because order cannot be told from the files once everything has
    // finished.
    EXPECT_TRUE(exists("/opt/kvr/rust/vanilla/world/start.sh")) << "addons come after the start script";
    addons_seen = c.addons;
    return {};
  };

  state::Config config = gameConfig("Rust", "");
  config.java_path.clear();  // never needed by a Steam game
  ASSERT_TRUE(ProvisionAll(config));
  // With no addons configured the addons hook is not called at all, not even with an empty list.
  EXPECT_EQ(calls, std::vector<std::string>{"steam Rust"});
  // The game name is lower-cased for the folder although the hook above received it as "Rust". The
  // empty variant and world become vanilla and world.
  EXPECT_EQ(readText("/opt/kvr/rust/vanilla/world/start.sh"),
            "#!/bin/bash\ncd '/opt/kvr/rust/vanilla/world'\n"
            "export LD_LIBRARY_PATH=\"$PWD/RustDedicated_Data/Plugins/x86_64:${LD_LIBRARY_PATH:-}\"\n"
            "exec ./RustDedicated -batchmode -nographics +server.port 28015\n");

  calls.clear();
  config.addons = {"metrics", "CodeServer"};
  config.enable_code_server = true;  // a game container gets no addon added
  ASSERT_TRUE(ProvisionAll(config));
  EXPECT_EQ(calls, (std::vector<std::string>{"steam Rust", "addons"}));
  EXPECT_EQ(addons_seen, (std::vector<std::string>{"metrics", "CodeServer"}));

  steam_install_fn = [](const state::Config&) -> Result<void> { return Fail("steamcmd install failed: boom"); };
  // Removes the script written by the two successful runs, which would otherwise hide whether the
  // failed one wrote anything.
  fs::remove_all("/opt/kvr");
  EXPECT_EQ(errorText(ProvisionAll(config)), "steamcmd install failed: boom");
  EXPECT_FALSE(exists("/opt/kvr/rust/vanilla/world/start.sh"));
}

TEST_F(ProvisionTest, DevContainersGetTheCodeServerAddonWhenAskedFor) {
  struct Case {
    std::string name;
    bool enable_code_server;
    std::vector<std::string> addons;
    // Keeps "not called" apart from "called with an empty list", which a plain vector could not
    // express.
    std::optional<std::vector<std::string>> want;  // what the addons provisioner gets; nullopt: not called
  };
  const Case cases[] = {
      {"switched on, none listed", true, {}, std::vector<std::string>{"codeserver"}},
      {"switched on, others listed", true, {"python-tools"}, std::vector<std::string>{"python-tools", "codeserver"}},
      {"listed in another case", true, {"CodeServer"}, std::vector<std::string>{"CodeServer"}},
      {"listed, not switched on", false, {"codeserver"}, std::vector<std::string>{"codeserver"}},
      {"neither", false, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are fresh in each iteration, and so are the hooks, because the lambdas refer to these
    // locals and must not outlive them.
    std::vector<std::string> dev_saw;
    std::optional<std::vector<std::string>> addons_saw;
    devcontainer_provision_fn = [&](const state::Config& config) -> Result<void> {
      dev_saw = config.addons;
      return {};
    };
    addons_provision_fn = [&](const state::Config& config) -> Result<void> {
      addons_saw = config.addons;
      return {};
    };
    state::Config config;
    config.container_type = "dev";
    config.enable_code_server = c.enable_code_server;
    config.addons = c.addons;
    ASSERT_TRUE(ProvisionAll(config));
    // The dev hook must still see the list as configured. Only the addons hook gets the extended
    // one.
    EXPECT_EQ(dev_saw, c.addons) << "the addon is added after the runtime is provisioned";
    EXPECT_EQ(addons_saw, c.want);
  }

  // The real addons provisioner compares exactly, so an entry in another
  // letter case is refused rather than installed.
  devcontainer_provision_fn = [](const state::Config&) -> Result<void> { return {}; };
  // Puts the real provisioner back for the last check. The dev container hook stays replaced, so
  // the only error that can surface is the addon's.
  addons_provision_fn = saved_addons_;
  state::Config config;
  config.container_type = "dev";
  config.enable_code_server = true;
  config.addons = {"CodeServer"};
  EXPECT_EQ(errorText(ProvisionAll(config)), "unsupported addon: CodeServer");
}

// Whole files are compared and not fragments, because the shell and the game server read them
// literally and a lost newline or quote would change what runs.
TEST_F(ProvisionTest, StartFilesByteForByte) {
  struct Case {
    std::string name;
    state::Config config;
    std::string dir;
    std::optional<std::string> properties;  // nullopt: not written
    std::string start;
  };
  // No port list and an empty one are different inputs, hence the optional. Both must lead to the
  // default port.
  auto config = [](std::string variant, std::string world, std::optional<std::vector<int64_t>> ports,
                   int64_t memory_mb) {
    state::Config c = gameConfig("minecraft", std::move(variant));
    c.world = std::move(world);
    c.ports = std::move(ports);
    c.memory_mb = memory_mb;
    return c;
  };
  auto jar_start = [](const std::string& cd, int xms, int xmx) {
    return fmt::format("#!/bin/bash\ncd {}\nexec /opt/kvr/runtime/java -Xms{}M -Xmx{}M -jar server.jar nogui\n", cd,
                       xms, xmx);
  };
  auto forge_start = [](const std::string& cd, int xms, int xmx) {
    return fmt::format(
        "#!/bin/bash\ncd {}\n\nexport JAVA_TOOL_OPTIONS=\"-Xms{}M -Xmx{}M\"\n\n"
        "if [ -f \"./run.sh\" ]; then\n    exec /bin/bash ./run.sh\n"
        "elif [ -f \"./run\" ]; then\n    exec /bin/bash ./run\n"
        "else\n    echo \"ERROR: Forge run script not found!\"\n    exit 1\nfi\n",
        cd, xms, xmx);
  };
  // The query port is one above the server port, so 25565 gives 25566 and -1 gives 0.
  auto properties = [](std::string_view motd, int64_t port, int64_t query) {
    return fmt::format(
        "motd={}\nserver-port={}\nquery.port={}\nallow-flight=true\nonline-mode=false\ndifficulty=normal\n"
        "max-players=20\n",
        motd, port, query);
  };
  // The starting heap is half the maximum, raised to at least 512 but never above the maximum:
  // 6144 gives 3072, 800 gives 512 and not 400, and 300 gives 300. With memory 0 the defaults are
  // 1024 and 2048 for jar servers, 2048 and 4096 for Forge. The folder uses the world in lower
  // case while motd keeps it as typed. A quote in the path closes the shell string, adds an
  // escaped quote and opens it again.
  const Case cases[] = {
      {"paper with world and port", config("Paper", "Survival", std::vector<int64_t>{25570, 25571}, 6144),
       "/opt/kvr/minecraft/paper/survival", properties("Survival", 25570, 25571),
       jar_start("'/opt/kvr/minecraft/paper/survival'", 3072, 6144)},
      {"defaults", config("quilt", "", std::nullopt, 0), "/opt/kvr/minecraft/quilt/world",
       properties("Korvane Server", 25565, 25566), jar_start("'/opt/kvr/minecraft/quilt/world'", 1024, 2048)},
      {"empty port list", config("purpur", "w", std::vector<int64_t>{}, 1024), "/opt/kvr/minecraft/purpur/w",
       properties("w", 25565, 25566), jar_start("'/opt/kvr/minecraft/purpur/w'", 512, 1024)},
      {"port taken whatever its value", config("paper", "w", std::vector<int64_t>{-1}, 800),
       "/opt/kvr/minecraft/paper/w", properties("w", -1, 0), jar_start("'/opt/kvr/minecraft/paper/w'", 512, 800)},
      {"small heap", config("paper", "w", std::nullopt, 300), "/opt/kvr/minecraft/paper/w",
       properties("w", 25565, 25566), jar_start("'/opt/kvr/minecraft/paper/w'", 300, 300)},
      {"forge without memory", config("forge", "", std::nullopt, 0), "/opt/kvr/minecraft/forge/world", std::nullopt,
       forge_start("'/opt/kvr/minecraft/forge/world'", 2048, 4096)},
      {"neoforge in mixed case", config("NeoForge", "", std::nullopt, 3000), "/opt/kvr/minecraft/neoforge/world",
       std::nullopt, forge_start("'/opt/kvr/minecraft/neoforge/world'", 1500, 3000)},
      {"blank and quote in the folder", config("paper", "it's my world", std::nullopt, 0),
       "/opt/kvr/minecraft/paper/it's my world", properties("it's my world", 25565, 25566),
       jar_start(R"('/opt/kvr/minecraft/paper/it'\''s my world')", 1024, 2048)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/opt/kvr");
    // The three writers run in pipeline style on an empty tree, so the first also has to create
    // the server folder.
    ASSERT_TRUE(WriteEula(c.config));
    // Succeeds for the Forge variants as well, where it writes nothing.
    ASSERT_TRUE(WriteServerProperties(c.config));
    ASSERT_TRUE(WriteStartScript(c.config));
    EXPECT_EQ(readText(c.dir + "/eula.txt"), "eula=true\n");
    EXPECT_EQ(modeOf(c.dir + "/eula.txt"), 0644);
    if (c.properties) {
      EXPECT_EQ(readText(c.dir + "/server.properties"), *c.properties);
      EXPECT_EQ(modeOf(c.dir + "/server.properties"), 0644);
    } else {
      EXPECT_FALSE(exists(c.dir + "/server.properties"));
    }
    EXPECT_EQ(readText(c.dir + "/start.sh"), c.start);
    EXPECT_EQ(modeOf(c.dir + "/start.sh"), 0755);
    EXPECT_EQ(modeOf(c.dir), 0755);
  }
}

// Covers a second provisioning run over a folder that already belongs to the game server's user.
// Contents are renewed, while owner and mode of existing files must survive the replacement.
TEST_F(ProvisionTest, StartFilesAreReplacedKeepingOwnerAndModes) {
  const std::string dir = "/opt/kvr/minecraft/paper/world";
  fs::create_directories(dir);
  // Giving files to another user needs root, so the test fails here when it is run without it.
  ASSERT_EQ(::chown(dir.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  writeText(dir + "/server.properties", "motd=edited by hand\nview-distance=32\n");
  ASSERT_EQ(::chmod((dir + "/server.properties").c_str(), 0600), 0);
  // The group differs from the folder's, so the later check can tell a file that kept its own
  // group from one that inherited the folder's.
  ASSERT_EQ(::chown((dir + "/server.properties").c_str(), 1000, 1001), 0);
  writeText(dir + "/start.sh", "old");
  ASSERT_EQ(::chmod((dir + "/start.sh").c_str(), 0700), 0);
  // A reader holding the old script keeps it whole: the name moves to a new file.
  std::ifstream reader(dir + "/start.sh");

  const state::Config config = gameConfig("minecraft", "paper");
  ASSERT_TRUE(WriteEula(config));
  ASSERT_TRUE(WriteServerProperties(config));
  ASSERT_TRUE(WriteStartScript(config));

  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // This file did not exist before, so it gets the default mode, unlike the other two.
  EXPECT_EQ(modeOf(dir + "/eula.txt"), 0644);
  EXPECT_EQ(modeOf(dir + "/server.properties"), 0600);
  ASSERT_EQ(::stat((dir + "/server.properties").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u) << "the operator's file stays theirs";
  EXPECT_EQ(st.st_gid, 1001u);
  EXPECT_EQ(modeOf(dir + "/start.sh"), 0700);
  // The first 20 bytes are exactly the motd line with its newline. The hand-edited text is gone
  // although the file's owner and mode were kept.
  EXPECT_EQ(readText(dir + "/server.properties").substr(0, 20), "motd=Korvane Server\n");
  EXPECT_TRUE(readText(dir + "/start.sh").starts_with("#!/bin/bash\n"));
  // Opened before the rewrite and read after it. An overwrite in place would show the new script
  // here, or a mixture if bash were reading it at that moment.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "old");
  // Temporary files carry the .kvr- prefix, and none may remain once the writers have returned.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kvr-")) << entry.path();
  }

  // A path that cannot be a folder names the step.
  writeText("/opt/kvr/minecraft/file", "x");
  // The variant names the plain file made above, so the server folder would have to lie beneath a
  // file and mkdir stops there.
  state::Config blocked = gameConfig("minecraft", "file");
  EXPECT_EQ(errorText(WriteEula(blocked)),
            "mkdir for eula: mkdir /opt/kvr/minecraft/file: not a directory");
  EXPECT_EQ(errorText(WriteServerProperties(blocked)),
            "mkdir for server.properties: mkdir /opt/kvr/minecraft/file: not a directory");
  EXPECT_EQ(errorText(WriteStartScript(blocked)), "mkdir for start.sh: mkdir /opt/kvr/minecraft/file: not a directory");
  // Here the folder can be created but the script's own name is taken by a folder, so the error
  // comes from the write step and not from mkdir.
  fs::create_directories("/opt/kvr/minecraft/paper/blocked/start.sh");
  blocked = gameConfig("minecraft", "paper");
  blocked.world = "blocked";
  EXPECT_EQ(errorText(WriteStartScript(blocked)),
            "write start.sh: open /opt/kvr/minecraft/paper/blocked/start.sh: is a directory");
}

// The server's own user can write its folder: a link planted at a start
// file's name is refused, and nothing is written through it.
TEST_F(ProvisionTest, PlantedLinksAreNotWrittenThrough) {
  const std::string dir = "/opt/kvr/minecraft/paper/world";
  const std::string canary = "/etc/kvr-canary";
  writeText(canary, "root's own file\n");
  // The writers create files as 0644 or 0755, so 0600 also reveals a mode change made through the
  // link, even if the content were untouched.
  ASSERT_EQ(::chmod(canary.c_str(), 0600), 0);
  const state::Config config = gameConfig("minecraft", "paper");
  struct Case {
    std::string file;
    std::function<Result<void>(const state::Config&)> write;
    // WriteStartScript alone wraps its open error with the step's name; the other two return it
    // bare.
    std::string want_prefix;
  };
  const Case cases[] = {
      {"eula.txt", WriteEula, ""},
      {"server.properties", WriteServerProperties, ""},
      {"start.sh", WriteStartScript, "write start.sh: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = dir + "/" + c.file;
    fs::create_symlink(canary, path);
    EXPECT_EQ(errorText(c.write(config)), c.want_prefix + "open " + path + ": is a symbolic link");
    EXPECT_EQ(readText(canary), "root's own file\n");
    EXPECT_EQ(modeOf(canary), 0600);
    // The link is refused but not removed, so what was found stays visible to the operator.
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file";

    // Nor a FIFO (opening it would block) or any other non-file.
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    EXPECT_EQ(errorText(c.write(config)), c.want_prefix + "open " + path + ": not a regular file");
  }
  // This file lies outside /opt/kvr, so the fixture's clean-up would not remove it.
  fs::remove(canary);
}

// A write cut short (here by the file-size limit, as a full disk or a crash
// would cut it) leaves the old files whole under their names.
TEST_F(ProvisionTest, AWriteCutShortLeavesTheOldStartFiles) {
  const std::string dir = "/opt/kvr/minecraft/paper/world";
  const std::string old_start = "#!/bin/bash\nexec old\n";
  writeText(dir + "/start.sh", old_start);
  writeText(dir + "/server.properties", "motd=mine\n");
  const state::Config config = gameConfig("minecraft", "paper");

  struct rlimit saved{};
  // The limit applies to the whole process, log and test output files included. It is therefore
  // lowered for the two writer calls only.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which kills the process by default. Ignored, it lets
  // write fail with an error that the code under test can return.
  auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privilege. Sixteen bytes is
  // less than either new file needs; the old files were written before the limit applied.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Results are stored and checked later. An assertion that returned here would leave the small
  // limit and the ignored signal in force for the rest of the run.
  const std::string start_err = errorText(WriteStartScript(config));
  const std::string properties_err = errorText(WriteServerProperties(config));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);

  EXPECT_NE(start_err.find("file too large"), std::string::npos) << start_err;
  EXPECT_NE(properties_err.find("file too large"), std::string::npos) << properties_err;
  EXPECT_EQ(readText(dir + "/start.sh"), old_start);
  EXPECT_EQ(readText(dir + "/server.properties"), "motd=mine\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory order is unspecified, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"server.properties", "start.sh"})) << "no temporary file";
}

// Each expected file is taken away in turn and then replaced by something of the wrong kind. Both
// must be reported as missing, so a name that merely exists is not enough.
TEST_F(ProvisionTest, AnInstallIsCompleteOnlyWithEveryFileItsPipelineWrites) {
  const std::vector<std::string> jar = {"server.jar", "eula.txt", "server.properties", "start.sh"};
  const std::vector<std::string> vanilla = {"server.jar", "eula.txt", "server.properties", "start.sh",
                                            "mods/fabricproxy-lite.jar", "mods/fabric-api.jar",
                                            "config/FabricProxy-Lite.toml"};
  const std::vector<std::string> forge = {"run.sh", "user_jvm_args.txt", "libraries/", "eula.txt", "start.sh"};
  struct Case {
    std::string variant;
    std::vector<std::string> files;  // a trailing "/" marks a folder
  };
  const Case cases[] = {{"paper", jar}, {"Fabric", jar}, {"vanilla", vanilla}, {"forge", forge}, {"NeoForge", forge}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    state::Config config = gameConfig("minecraft", c.variant);
    config.version = "1.21.1";
    const std::string dir = provcommon::ServerDir(config);
    // Rebuilds the complete install each time, so that exactly one thing is wrong in a check and
    // the path in the error is unambiguous.
    auto lay_out = [&] {
      fs::remove_all("/opt/kvr");
      // The file is empty and not executable, yet the complete layout passes: the check asks
      // whether Java is present, not whether it runs.
      writeText("/opt/kvr/runtime/jdk/bin/java", "");
      fs::create_symlink("/opt/kvr/runtime/jdk/bin/java", "/opt/kvr/runtime/java");
      for (const std::string& f : c.files) {
        if (f.ends_with('/')) {
          fs::create_directories(dir + "/" + f);
        } else {
          writeText(dir + "/" + f, "x");
        }
      }
    };
    lay_out();
    EXPECT_EQ(errorText(CheckInstalled(config)), "");
    for (const std::string& f : c.files) {
      SCOPED_TRACE(f);
      lay_out();
      // The slash is only the table's marker for a folder. It is cut off because the error names
      // the path without it, so libraries/ is reported as libraries.
      const std::string path = dir + "/" + (f.ends_with('/') ? f.substr(0, f.size() - 1) : f);
      fs::remove_all(path);
      EXPECT_EQ(errorText(CheckInstalled(config)), "install incomplete: " + path + " missing");
      // Something else at the name is not what the pipeline wrote.
      if (f.ends_with('/')) {
        writeText(path, "x");
      } else {
        // The target is an ordinary file that normally exists, so a check that followed links
        // would accept it.
        fs::create_symlink("/etc/hostname", path);
      }
      EXPECT_EQ(errorText(CheckInstalled(config)), "install incomplete: " + path + " missing");
    }
    lay_out();
    // The link itself is still there with its target gone. This one name has to be checked through
    // the link, unlike the server files above.
    fs::remove("/opt/kvr/runtime/jdk/bin/java");
    EXPECT_EQ(errorText(CheckInstalled(config)), "install incomplete: /opt/kvr/runtime/java missing");
  }
}

// The generated scripts, run by bash from elsewhere, enter a folder whose
// name needs quoting and start what they promise.
TEST_F(ProvisionTest, GeneratedStartScriptsRun) {
  // A script in place of Java prints its folder and one argument per line, which shows where the
  // start script changed to and how its words were split.
  writeText("/opt/kvr/runtime/java", "#!/bin/bash\necho \"pwd=$PWD\"\nfor a in \"$@\"; do echo \"arg=$a\"; done\n");
  ASSERT_EQ(::chmod("/opt/kvr/runtime/java", 0755), 0);
  auto run = [](const std::string& dir) {
    ProcessSpec spec;
    spec.argv = {"/bin/bash", dir + "/start.sh"};
    // Starting in the root folder means the relative server.jar and ./run.sh work only if the
    // script's own cd succeeds.
    spec.dir = "/";
    auto out = kvr::Run(spec);
    EXPECT_TRUE(out) << out.error().Text();
    return out ? *out : RunOutput{};
  };

  state::Config paper = gameConfig("minecraft", "paper");
  paper.world = "it's a \"world\" $HOME";
  paper.memory_mb = 4096;
  ASSERT_TRUE(WriteStartScript(paper));
  // The world is lower-cased, so the name contains a literal $home. If the shell expanded it, the
  // variable would normally be empty and cd would miss the folder.
  const std::string paper_dir = "/opt/kvr/minecraft/paper/it's a \"world\" $home";
  RunOutput out = run(paper_dir);
  EXPECT_TRUE(out.status.Success()) << out.output;
  EXPECT_EQ(out.output, "pwd=" + paper_dir + "\narg=-Xms2048M\narg=-Xmx4096M\narg=-jar\narg=server.jar\narg=nogui\n");

  state::Config forge = gameConfig("minecraft", "forge");
  forge.world = "it's mine";
  ASSERT_TRUE(WriteStartScript(forge));
  const std::string forge_dir = "/opt/kvr/minecraft/forge/it's mine";
  out = run(forge_dir);
  // Nothing has been installed yet, so neither run script exists and the last branch must report
  // that and exit with 1.
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.output, "ERROR: Forge run script not found!\n");
  // Written without an execute bit, which works because the start script hands it to /bin/bash.
  // Reading JAVA_TOOL_OPTIONS there shows that the variable is exported to the child.
  writeText(forge_dir + "/run", "echo \"run pwd=$PWD opts=$JAVA_TOOL_OPTIONS\"\n");
  out = run(forge_dir);
  EXPECT_TRUE(out.status.Success()) << out.output;
  EXPECT_EQ(out.output, "run pwd=" + forge_dir + " opts=-Xms2048M -Xmx4096M\n");
  // The run file from the step before is still present, so this proves that run.sh is preferred
  // when both exist.
  writeText(forge_dir + "/run.sh", "echo run.sh first\n");
  EXPECT_EQ(run(forge_dir).output, "run.sh first\n");
}

TEST_F(ProvisionTest, ServerJarArrivesWholeOrNotAtAll) {
  const std::string dir = "/opt/kvr/minecraft/paper/world";
  // The bytes contain no NUL, so building a string from the literal keeps them all.
  const std::string jar_bytes = "PK\x03\x04 a small server jar";
  ASSERT_TRUE(server_->Put("minecraft/paper/1.21.1/server.jar", jar_bytes));
  TruncatingServer truncating;
  struct Case {
    std::string name;
    std::string artifact_path;
    // Decides what must remain after a failure: the old bytes unchanged, or no server.jar when
    // there was none.
    std::optional<std::string> old_jar;  // server.jar before the install
    std::string want_err;
  };
  const std::string cut = truncating.URL("/server.jar");
  const std::string cut_err = "write server.jar: Get \"" + cut + "\": transfer closed with 99000 bytes remaining to read";
  const Case cases[] = {
      {"404", "minecraft/paper/9.9/server.jar", std::nullopt, "bad status 404 Not Found"},
      {"connection refused", "http://127.0.0.1:1/server.jar", "old",
       R"(download server jar: Get "http://127.0.0.1:1/server.jar": connection refused)"},
      {"body cut short", cut, std::nullopt, cut_err},
      {"body cut short over an old jar", cut, "old", cut_err},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/opt/kvr");
    if (c.old_jar) writeText(dir + "/server.jar", *c.old_jar);
    state::Config config = gameConfig("minecraft", "paper");
    config.artifact_path = c.artifact_path;
    EXPECT_EQ(errorText(minecraft::InstallMinecraftJar(config)), c.want_err);
    EXPECT_EQ(exists(dir + "/server.jar"), c.old_jar.has_value());
    EXPECT_EQ(readText(dir + "/server.jar"), c.old_jar.value_or(""));
    // Counts everything in the folder, so a partial download under any name is noticed. Iterating
    // also requires that the folder exists, even after a 404.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), c.old_jar ? 1 : 0)
        << "no temporary file stays behind";
  }

  // A whole body becomes server.jar (0666 less the umask), and with the Java
  // link in place the install passes its check.
  fs::remove_all("/opt/kvr");
  ASSERT_TRUE(installJava("java/tiny.tar.gz"));
  // A leftover at the temporary name must not block the download or end up in the result; the
  // checks below expect it to be gone.
  writeText(dir + "/.kvr-server.jar", "left by a killed agent");
  state::Config config = gameConfig("minecraft", "paper");
  config.artifact_path = "/minecraft/paper/1.21.1/server.jar";
  ::testing::internal::CaptureStdout();
  auto installed = minecraft::InstallMinecraftJar(config);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(installed) << errorText(installed) << "\n" << printed;
  EXPECT_EQ(readText(dir + "/server.jar"), jar_bytes);
  EXPECT_EQ(modeOf(dir + "/server.jar"), 0644);
  EXPECT_FALSE(exists(dir + "/.kvr-server.jar"));
  // The install runs its own verification before it returns, which is why the Java runtime had to
  // be installed first.
  EXPECT_NE(printed.find("[verify] Minecraft installation verified OK"), std::string::npos) << printed;
}

// Every Minecraft variant, from the artifact server to an install that passes
// the check the provisioning pipeline runs next.
TEST_F(ProvisionTest, EveryMinecraftVariantInstallsAndPassesItsCheck) {
  // Kept outside /opt/kvr, which is wiped before every variant.
  const std::string fixtures = "/tmp/kvr-provision-fixtures";
  // The third script writes straight into the server's root, so its output can be downloaded as it
  // is. The other two leave jars that are published below under the paths the cases use.
  for (auto [script, out] : {std::pair{"mcserver/build.sh", fixtures}, std::pair{"forge/build.sh", fixtures},
                             std::pair{"fabricproxy/build.sh", server_->root()}}) {
    auto built = buildFixture(script, out);
    ASSERT_TRUE(built) << built.error().Text();
  }
  const std::string server_jar = readText(fixtures + "/server.jar");
  const std::string installer = readText(fixtures + "/installer.jar");
  for (const char* variant : {"fabric", "paper", "purpur", "quilt"}) {
    ASSERT_TRUE(server_->Put(fmt::format("minecraft/{}/1.21.1/server.jar", variant), server_jar));
  }
  ASSERT_TRUE(server_->Put("minecraft/forge/1.21.1-52.0.0/installer.jar", installer));
  ASSERT_TRUE(server_->Put("minecraft/neoforge/21.1.0/installer.jar", installer));

  struct Case {
    std::string variant;
    std::string artifact_path;
    std::vector<std::string> files;  // in the server directory afterwards
    bool forge_layout = false;
  };
  const std::vector<std::string> jar_files = {"server.jar", "eula.txt", "server.properties", "start.sh"};
  // The Vanilla row names a path that is not published and the fabric row has none, so both can
  // succeed only if the path is derived from the version. The other rows use their own artifact
  // path, given as a relative path, a full URL or a redirect.
  const Case cases[] = {
      {"Vanilla", "ignored/for/vanilla.jar",
       {"server.jar", "eula.txt", "server.properties", "start.sh", "mods/fabricproxy-lite.jar", "mods/fabric-api.jar",
        "config/FabricProxy-Lite.toml"}},
      {"fabric", "", jar_files},
      {"Paper", "minecraft/paper/1.21.1/server.jar", jar_files},
      {"purpur", server_->HttpsURL("/minecraft/purpur/1.21.1/server.jar"), jar_files},
      {"quilt", server_->HttpURL("/redirect/301/minecraft/quilt/1.21.1/server.jar"), jar_files},
      {"forge", "minecraft/forge/1.21.1-52.0.0/installer.jar",
       {"forge-installer.jar", "run.sh", "user_jvm_args.txt", "eula.txt", "start.sh"}, true},
      {"NeoForge", "/minecraft/neoforge/21.1.0/installer.jar",
       {"neoforge-installer.jar", "run.sh", "user_jvm_args.txt", "eula.txt", "start.sh"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    fs::remove_all("/opt/kvr");
    state::Config config = gameConfig("minecraft", c.variant);
    config.version = "1.21.1";
    // The full runtime is needed because the tiny one's java only echoes a word and cannot run an
    // installer jar.
    config.java_path = "java/jdk-17-min.tar.gz";
    config.artifact_path = c.artifact_path;
    config.memory_mb = 1024;
    LogCapture quiet;
    ::testing::internal::CaptureStdout();
    auto provisioned = ProvisionAll(config);
    // Called as a separate step because a later stage runs the same check on its own. Both calls
    // finish before any assertion, so the capture is closed even when one fails and its output can
    // be shown.
    auto verified = minecraft::VerifyMinecraftInstallWithRepair(config);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(provisioned) << provisioned.error().Text() << "\n" << printed;
    EXPECT_TRUE(verified) << verified.error().Text() << "\n" << printed;

    const std::string dir = provcommon::ServerDir(config);
    for (const std::string& f : c.files) EXPECT_TRUE(exists(dir + "/" + f)) << f;
    EXPECT_EQ(exists(dir + "/server.properties"), !c.forge_layout) << "Forge servers write their own";
    const std::string start = readText(dir + "/start.sh");
    if (c.forge_layout) {
      // The configured 1024 is halved for the starting heap, giving 512 in both kinds of start
      // script.
      EXPECT_NE(start.find("export JAVA_TOOL_OPTIONS=\"-Xms512M -Xmx1024M\"\n"), std::string::npos) << start;
      // The installed run script has to name the managed Java. A bare java would depend on
      // whatever PATH holds when the server starts.
      EXPECT_NE(readText(dir + "/run.sh").find("/opt/kvr/runtime/java "), std::string::npos);
    } else {
      EXPECT_EQ(readText(dir + "/server.jar"), server_jar);
      EXPECT_NE(start.find("exec /opt/kvr/runtime/java -Xms512M -Xmx1024M -jar server.jar nogui\n"),
                std::string::npos)
          << start;
    }
  }
}

}  // namespace
}  // namespace kvr::provision
