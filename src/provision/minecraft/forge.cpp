// Forge-style installs: the installer fetched with curl and run with
// --installServer, then the Java calls of the scripts it generated pointed at
// the agent's Java link. NeoForge shares all of it (neoforge.cpp).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/spawn.h"
#include "httpclient/httpclient.h"
#include "provcommon/provcommon.h"
#include "provision/minecraft/internal.h"
#include "provision/minecraft/minecraft.h"

namespace kvr::provision::minecraft {
namespace {

// The installer must find the agent's Java before any other on the machine.
constexpr std::string_view kInstallerPath =
    "PATH=/opt/kvr/runtime:/opt/kvr/runtime/java:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Installer scripts and argument files are small; a larger file (or a link,
// or a FIFO) at such a name is not the installer's and is left alone.
constexpr size_t kMaxScriptBytes = size_t{1} << 20;

constexpr std::string_view kLinkedCall = "/opt/kvr/runtime/java ";
constexpr std::string_view kBareCall = "java ";

// Runs the child with the agent's standard output and error; a child that
// cannot start or exits unsuccessfully is the error.
Result<void> runWithAgentOutput(ProcessSpec spec) {
  spec.stdout_fd = STDOUT_FILENO;
  spec.stderr_fd = STDERR_FILENO;
  std::fflush(stdout);
  auto child = Start(spec);
  if (!child) return Fail(child.error());
  auto status = child->Wait();
  if (!status) return Fail(status.error());
  if (!status->Success()) return Fail(ExitStatusText(*status));
  return {};
}

bool isScript(std::string_view name) {
  return name.ends_with(".sh") || name.ends_with(".txt") || name.ends_with(".args");
}

// The names in `dir`, sorted, without "." and "..".
Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(ErrnoError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(ErrnoError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void printLine(std::string_view line) {
  fmt::print(stdout, "{}\n", line);
  std::fflush(stdout);
}

std::string pointJavaCallsAtLink(std::string_view text) {
  constexpr size_t kPrefixLen = kLinkedCall.size() - kBareCall.size();
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find(kBareCall); at != std::string_view::npos; at = text.find(kBareCall, at + kBareCall.size())) {
    const bool linked = at >= kPrefixLen && text.substr(at - kPrefixLen, kLinkedCall.size()) == kLinkedCall;
    if (linked) continue;
    out.append(text.substr(from, at - from));
    out.append(kLinkedCall);
    from = at + kBareCall.size();
  }
  out.append(text.substr(from));
  return out;
}

Result<void> patchJavaCalls(const std::string& dir, std::string_view tag, PatchWrites writes) {
  auto names = listDir(dir);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    if (!isScript(name)) continue;
    const std::string path = JoinPath(dir, name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto text = ReadRegularFile(path, kMaxScriptBytes);
    if (!text) continue;
    const std::string patched = pointJavaCallsAtLink(*text);
    if (patched == *text) continue;
    printLine(fmt::format("{} patching java call in {}", tag, path));
    auto written = RewriteFile(path, patched, 0755);
    if (!written && writes == PatchWrites::MustSucceed) {
      return Fail(Wrap(fmt::format("write patched {}", path), written.error()));
    }
  }
  return {};
}

Result<void> patchForgeJavaCalls(const std::string& dir) {
  return patchJavaCalls(dir, "[forge]", PatchWrites::MustSucceed);
}

Result<void> installForgeFlavor(const state::Config& config, const ForgeFlavor& flavor) {
  const std::string dir = provcommon::ServerDir(config);
  if (auto made = MkdirAll(dir, 0755); !made) return Fail(Wrap("mkdir server dir", made.error()));
  if (config.artifact_path.empty()) return Fail(fmt::format("artifact_path missing for {} install", flavor.name));

  const std::string url = provcommon::BuildArtifactURL(config.artifact_path);
  const std::string installer = JoinPath(dir, flavor.installer);

  printLine(fmt::format("{} downloading installer from: {}", flavor.tag, url));
  ProcessSpec download;
  // The same stall bound as every other download: a server that stops
  // sending fails the install instead of holding it for good.
  const httpclient::StallLimit stall = httpclient::CurrentStallLimit();
  download.argv = {"curl",
                   "--connect-timeout",
                   "30",
                   "--speed-limit",
                   std::to_string(stall.bytes_per_second),
                   "--speed-time",
                   std::to_string(stall.window.count()),
                   "-fLo",
                   std::string(flavor.installer),
                   url};
  download.dir = dir;
  if (auto fetched = runWithAgentOutput(std::move(download)); !fetched) {
    return Fail(Wrap(fmt::format("{} installer download failed", flavor.name), fetched.error()));
  }

  printLine(fmt::format("{} running installer in {}", flavor.tag, dir));
  ProcessSpec install;
  install.argv = {std::string(kJavaLink), "-jar", installer, "--installServer"};
  install.dir = dir;
  install.env = {std::string(kInstallerPath)};
  if (auto installed = runWithAgentOutput(std::move(install)); !installed) {
    return Fail(Wrap(fmt::format("{} installer failed", flavor.name), installed.error()));
  }

  if (auto patched = patchForgeJavaCalls(dir); !patched) return Fail(Wrap("patch java calls", patched.error()));
  return {};
}

Result<void> InstallMinecraftForge(const state::Config& config) {
  return installForgeFlavor(config, {.name = "forge", .tag = "[forge]", .installer = "forge-installer.jar"});
}

}  // namespace kvr::provision::minecraft
