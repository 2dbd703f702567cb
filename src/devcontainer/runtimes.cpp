#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/fs.h"
#include "core/json.h"
#include "core/spawn.h"
#include "core/text.h"
#include "devcontainer/devcontainer.h"

namespace kvr::devcontainer {
namespace {

namespace fs = std::filesystem;

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

struct RuntimeCheck {
  const char* program_name;  // as the messages name it
  const char* program;
  const char* argument;
  const char* extra_name;    // a second file that must be there, or nullptr
  const char* extra;
};

Result<void> verify(const RuntimeCheck& check) {
  if (!exists(check.program)) return Fail(fmt::format("{} binary missing at {}", check.program_name, check.program));
  ProcessSpec spec;
  spec.argv = {check.program, check.argument};
  auto ran = Run(spec);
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

}  // namespace

std::string RuntimeInstallDir(std::string_view runtime, std::string_view version) {
  return "/opt/kvr/runtimes/" + ToLower(Trim(runtime)) + "/" + std::string(Trim(version));
}

bool RuntimeInstalled(std::string_view runtime, std::string_view version) {
  std::error_code ec;
  return fs::is_directory(RuntimeInstallDir(runtime, version), ec);
}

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
Result<void> Verify() {
  return verify({"dotnet", "/opt/kvr/runtimes/dotnet/current/dotnet", "--info", nullptr, nullptr});
}
}  // namespace dotnet

namespace go {
Result<void> Verify() { return verify({"go", "/opt/kvr/runtimes/go/bin/go", "version", nullptr, nullptr}); }
}  // namespace go

namespace java {
Result<void> Verify() { return verify({"java", "/opt/kvr/runtimes/java/bin/java", "-version", nullptr, nullptr}); }
}  // namespace java

namespace node {
Result<void> Verify() {
  return verify({"node", "/opt/kvr/runtimes/node/bin/node", "-v", "npm", "/opt/kvr/runtimes/node/bin/npm"});
}
}  // namespace node

namespace python {
Result<void> Verify() {
  return verify(
      {"python3", "/opt/kvr/runtimes/python/bin/python3", "--version", "pip3", "/opt/kvr/runtimes/python/bin/pip3"});
}
}  // namespace python

}  // namespace kvr::devcontainer
