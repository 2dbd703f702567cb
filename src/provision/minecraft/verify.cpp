// The check of a finished Minecraft install, and the one correction pass a
// failed check gets before it is run again. Progress goes to standard output.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/unique_fd.h"
#include "core/text.h"
#include "provcommon/provcommon.h"
#include "provision/minecraft/internal.h"
#include "provision/minecraft/minecraft.h"

namespace kvr::provision::minecraft {
namespace {

// Upper limit handed to ReadRegularFile for run.sh: 1 << 20 is 1048576 bytes.
constexpr size_t kMaxRunScriptBytes = size_t{1} << 20;
// One execute bit of the three is enough: 0744 & 0111 leaves 0100 and passes, 0644 & 0111 leaves
// 0.
constexpr mode_t kAnyExecute = S_IXUSR | S_IXGRP | S_IXOTH;
// The folder of kJavaLink: a relative link target starts there.
constexpr std::string_view kJavaLinkDir = "/opt/kvr/runtime";

// readlink neither ends its result with a null byte nor reports truncation, so a count that fills
// the buffer may be a cut-off target. Only a shorter count is accepted: a target of exactly 256
// bytes takes a second round with 512.
Result<std::string> readLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(ErrnoError("readlink", path, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Follows links, so a dangling one fails like a missing file. Type and mode are left to the
// caller.
Result<struct stat> statPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  return st;
}

// Looks at the link itself first, then at what it leads to: a regular file at kJavaLink fails even
// if it is a working program.
Result<void> verifyJavaSymlink() {
  const std::string link(kJavaLink);
  struct stat st{};
  if (::lstat(link.c_str(), &st) != 0) {
    return Fail(Wrap(fmt::format("java symlink missing at {}", link), ErrnoError("lstat", link, errno)));
  }
  if (!S_ISLNK(st.st_mode)) return Fail(fmt::format("expected java symlink at {}, found non-symlink", link));
  auto target = readLink(link);
  if (!target) return Fail(Wrap("readlink java symlink", target.error()));
  // A target such as jdk/bin/java becomes /opt/kvr/runtime/jdk/bin/java. Left relative, stat would
  // look for it from the agent's working directory.
  if (!target->starts_with('/')) *target = JoinPath(kJavaLinkDir, *target);
  auto resolved = statPath(*target);
  // The failed stat must be tested first: there is no st_mode to read in an error result.
  if (!resolved || S_ISDIR(resolved->st_mode)) return Fail(fmt::format("java symlink invalid: {}", *target));
  return {};
}

Result<void> verifyServerJar(const std::string& dir) {
  if (auto found = statPath(JoinPath(dir, "server.jar")); !found) {
    return Fail(Wrap(fmt::format("server.jar missing in {}", dir), found.error()));
  }
  printLine("[verify] found=server.jar");
  return {};
}

// A plain text search: one mention of kJavaLink anywhere in run.sh satisfies it.
Result<void> verifyJavaPatchedInScripts(const std::string& dir) {
  auto text = ReadRegularFile(JoinPath(dir, "run.sh"), kMaxRunScriptBytes);
  if (!text) return Fail(Wrap("read run.sh failed", text.error()));
  if (text->find(kJavaLink) == std::string::npos) return Fail("run.sh does not reference /opt/kvr/runtime/java");
  return {};
}

// Stops at the first failure, so the error names one problem even when several exist. The content
// of run.sh is read last, once the layout around it is known to be there.
Result<void> verifyForgeLayout(const std::string& dir) {
  const std::string run_sh = JoinPath(dir, "run.sh");
  auto run = statPath(run_sh);
  if (!run) return Fail(Wrap("forge requires run.sh but it is missing", run.error()));
  if ((run->st_mode & kAnyExecute) == 0) return Fail(fmt::format("run.sh is not executable ({})", run_sh));
  if (auto args = statPath(JoinPath(dir, "user_jvm_args.txt")); !args) {
    return Fail(Wrap("forge user_jvm_args.txt missing", args.error()));
  }
  constexpr std::string_view kNoLibraries = "forge libraries folder missing or not a directory";
  auto libraries = statPath(JoinPath(dir, "libraries"));
  if (!libraries) return Fail(Wrap(std::string(kNoLibraries), libraries.error()));
  if (!S_ISDIR(libraries->st_mode)) return Fail(std::string(kNoLibraries));
  return verifyJavaPatchedInScripts(dir);
}

// The runtime shown and matched: the configured runtime, else the variant.
std::string verifyRuntime(const state::Config& config) {
  // A runtime of blanks counts as unset: it trims to an empty string and the variant is used.
  std::string runtime = ToLower(Trim(config.runtime));
  return runtime.empty() ? ToLower(config.variant) : runtime;
}

Result<void> verifyMinecraftInstallOnce(const state::Config& config) {
  const std::string dir = provcommon::ServerDir(config);
  const std::string runtime = verifyRuntime(config);
  printLine(fmt::format("[verify] runtime={}", runtime));
  if (auto link = verifyJavaSymlink(); !link) return link;
  // The runtime decides before the variant does: a vanilla server normalised to runtime fabric
  // ends here, and no variant is looked at.
  if (runtime == "fabric") return verifyServerJar(dir);
  const std::string variant = ToLower(config.variant);
  if (variant == "vanilla" || variant == "paper" || variant == "purpur" || variant == "fabric" || variant == "quilt") {
    return verifyServerJar(dir);
  }
  if (variant == "forge" || variant == "neoforge") return verifyForgeLayout(dir);
  // The correction does not change the configuration, so an unknown variant fails the second check
  // as well.
  return Fail(fmt::format("unknown minecraft variant: {}", variant));
}

// Nothing here can bring back a broken Java link: that takes a new InstallJava.
void ensureJavaSymlink() {
  if (!verifyJavaSymlink()) printLine("[verify] ensureJavaSymlink failed: java runtime invalid or missing");
}

// A failure is printed and not returned, so the start.sh step still runs.
void ensureScriptsPatched(const std::string& dir) {
  if (auto patched = patchJavaCalls(dir, "[verify]", PatchWrites::Ignored); !patched) {
    printLine(fmt::format("[verify] ensureScriptsPatched failed: {}", patched.error()));
  }
}

// Never through a link: the server's user can plant one at start.sh.
void ensureStartScriptExecutable(const std::string& dir) {
  const std::string path = JoinPath(dir, "start.sh");
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type check and the
  // mode change both go through this descriptor, so they concern the same file even if the name is
  // replaced in between.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & kAnyExecute) != 0) return;
  // Adds bits and removes none: 0660 becomes 0775. The mask drops the file type, which st_mode
  // also carries.
  if (::fchmod(fd.get(), (st.st_mode & 07777) | 0755) == 0) printLine("[verify] made start.sh executable");
}

// Every step runs whatever the others did; the check after it decides.
void correctMinecraftInstall(const state::Config& config) {
  printLine("[verify] Attempting automatic correction of Minecraft install");
  const std::string dir = provcommon::ServerDir(config);
  ensureJavaSymlink();
  ensureScriptsPatched(dir);
  ensureStartScriptExecutable(dir);
}

}  // namespace

// Checks at most twice. The first error only reaches standard output; the caller gets the second
// one, which describes the install as the correction left it.
Result<void> VerifyMinecraftInstallWithRepair(const state::Config& config) {
  auto first = verifyMinecraftInstallOnce(config);
  if (first) {
    printLine("[verify] Minecraft installation verified OK");
    return {};
  }
  printLine(fmt::format("[verify] Install verification failed: {}", first.error()));
  correctMinecraftInstall(config);
  printLine("[verify] Attempt 2 after correction");
  auto second = verifyMinecraftInstallOnce(config);
  if (second) {
    printLine("[verify] Minecraft installation verified OK");
    return {};
  }
  printLine(fmt::format("[verify] Install verification failed: {}", second.error()));
  return second;
}

}  // namespace kvr::provision::minecraft
