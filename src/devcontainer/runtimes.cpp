/*
 * Installs the language runtimes of a dev container, checks them, and keeps the files that record
 * the outcome. The per-runtime functions supply a row of constants, and the shared helpers install
 * and verify do the work. Two kinds of marker are kept apart: an install marker per runtime and
 * version, which turns a repeated install into a no-op, and one ready marker for the container.
 * Installs are looked for in a directory named after the version, while the checks run programs at
 * fixed paths without one, so a passing check does not tell which version ran.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/fs.h"
#include "core/json.h"
#include "core/spawn.h"
#include "core/text.h"
#include "core/time.h"
#include "devcontainer/devcontainer.h"
#include "executil/executil.h"
#include "markers/markers.h"

namespace kvr::devcontainer {
namespace {

namespace fs = std::filesystem;

// The error_code overload does not throw for a failed lookup: a path that cannot be examined
// counts as absent, and so does a dangling link.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// One row per Verify. Only extra is tested for null, so a row that sets it must set extra_name
// too, for the message.
struct RuntimeCheck {
  const char* program_name;  // as the messages name it
  const char* program;
  const char* argument;
  const char* extra_name;    // a second file that must be there, or nullptr
  const char* extra;
};

// Existence is tested first so that a missing program gets its own message instead of a failed
// start. The extra file comes last and is only looked for, not run.
Result<void> verify(const RuntimeCheck& check) {
  if (!exists(check.program)) return Fail(fmt::format("{} binary missing at {}", check.program_name, check.program));
  ProcessSpec spec;
  spec.argv = {check.program, check.argument};
  auto ran = Run(spec);
  // Brings two failures under one message: the program could not be started, or it ran and did not
  // exit with success.
  std::optional<Error> failure;
  if (!ran) {
    failure = ran.error();
  } else if (!ran->status.Success()) {
    failure = Error(ExitStatusText(ran->status));
  }
  if (failure) return Fail(Wrap(fmt::format("{} runtime not executable", check.program_name), *failure));
  if (check.extra != nullptr && !exists(check.extra)) {
    return Fail(fmt::format("{} missing at {}", check.extra_name, check.extra));
  }
  return {};
}

struct RuntimeInstaller {
  const char* id;
  const char* script;
  const char* archive_ext;
};

// The marker is the first thing tested and the last thing written. While it is present nothing
// else is looked at, not even the install directory; when the script fails it stays unwritten, so
// the next call does not stop at it.
Result<void> install(const RuntimeInstaller& runtime, const state::Config& config) {
  const std::string marker = InstallMarkerName(runtime.id, config.version);
  if (markers::IsPresent(marker)) return {};
  if (!RuntimeInstalled(runtime.id, config.version)) {
    // The trimmed version, as the catalog check and the install directory
    // use it: a stray blank would otherwise land in the script's URL and
    // folder while RuntimeInstalled looks elsewhere.
    auto ran = executil::RunEmbeddedScript(
        runtime.script, {fmt::format("RUNTIME={}", runtime.id), fmt::format("ARCHIVE_EXT={}", runtime.archive_ext),
                         fmt::format("RUNTIME_VERSION={}", Trim(config.version))});
    if (!ran) return Fail(Wrap(fmt::format("{} devcontainer install failed", runtime.id), ran.error()));
  }
  return markers::Write(marker);
}

}  // namespace

// Slashes become underscores so that the result is a single file name: "go" with " 1.22/rc1 "
// gives devcontainer-go-1.22_rc1. The runtime is used as passed, neither trimmed nor lower-cased.
std::string InstallMarkerName(std::string_view runtime, std::string_view version) {
  std::string name = fmt::format("devcontainer-{}-{}", runtime, Trim(version));
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

std::string ReadyMarkerPath() { return std::string(kReadyMarkerPath); }

Result<void> WriteReadyMarker(std::string_view runtime) {
  if (auto made = MkdirAll(std::string(markers::kDir), 0755); !made) return made;
  JsonWriter out(JsonWriter::Style::Indented);
  out.BeginObject().Field("ready_at", FormatRFC3339(std::chrono::system_clock::now())).Field("runtime", runtime);
  out.EndObject();
  return WriteFileAtomic(ReadyMarkerPath(), out.Finish(false), 0644);
}

std::string RuntimeInstallDir(std::string_view runtime, std::string_view version) {
  return "/opt/kvr/runtimes/" + ToLower(Trim(runtime)) + "/" + std::string(Trim(version));
}

// A plain file at that path, or an error while looking it up, gives false.
bool RuntimeInstalled(std::string_view runtime, std::string_view version) {
  std::error_code ec;
  return fs::is_directory(RuntimeInstallDir(runtime, version), ec);
}

// Looks at existence alone: a marker whose content does not decode still counts here, while
// ReadReadyMarker fails on it.
bool IsProvisioned() { return exists(std::string(kReadyMarkerPath)); }

Result<ReadyInfo> ReadReadyMarker() {
  auto text = ReadFile(std::string(kReadyMarkerPath));
  if (!text) return Fail(text.error());
  ReadyInfo info;
  JsonFields fields;
  fields.Bind("ready_at", info.ready_at).Bind("runtime", info.runtime);
  if (auto decoded = fields.Decode(*text); !decoded) return Fail(decoded.error());
  return info;
}

namespace dotnet {
Result<void> Install(const state::Config& config) {
  return install({"dotnet", "devcontainer/dotnet/install.sh", "tar.gz"}, config);
}

Result<void> Verify() {
  return verify({"dotnet", "/opt/kvr/runtimes/dotnet/current/dotnet", "--info", nullptr, nullptr});
}
}  // namespace dotnet

namespace go {
Result<void> Install(const state::Config& config) {
  return install({"go", "devcontainer/go/install.sh", "tar.gz"}, config);
}

Result<void> Verify() { return verify({"go", "/opt/kvr/runtimes/go/bin/go", "version", nullptr, nullptr}); }
}  // namespace go

namespace java {
Result<void> Install(const state::Config& config) {
  return install({"java", "devcontainer/java/install.sh", "tar.gz"}, config);
}

Result<void> Verify() { return verify({"java", "/opt/kvr/runtimes/java/bin/java", "-version", nullptr, nullptr}); }
}  // namespace java

namespace node {
Result<void> Install(const state::Config& config) {
  return install({"node", "devcontainer/node/install.sh", "tar.xz"}, config);
}

Result<void> Verify() {
  return verify({"node", "/opt/kvr/runtimes/node/bin/node", "-v", "npm", "/opt/kvr/runtimes/node/bin/npm"});
}
}  // namespace node

namespace python {
Result<void> Install(const state::Config& config) {
  return install({"python", "devcontainer/python/install.sh", "tar.xz"}, config);
}

Result<void> Verify() {
  return verify(
      {"python3", "/opt/kvr/runtimes/python/bin/python3", "--version", "pip3", "/opt/kvr/runtimes/python/bin/pip3"});
}
}  // namespace python

}  // namespace kvr::devcontainer
