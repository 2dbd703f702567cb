// After the first start of a Forge or NeoForge server: the server.properties
// it wrote is made to run offline, behind the platform's proxy.
#include <string>
#include <string_view>

#include "core/fs.h"
#include "core/text.h"
#include "provcommon/provcommon.h"
#include "provision/minecraft/internal.h"
#include "provision/minecraft/minecraft.h"

namespace kvr::provision::minecraft {
namespace {

// The server writes a few kilobytes; more is not its file.
constexpr size_t kMaxPropertiesBytes = size_t{1} << 20;

constexpr std::string_view kOnlineModeKey = "online-mode=";
constexpr std::string_view kOnlineModeOff = "online-mode=false";

// Every line is kept as split at "\n", so a final newline leaves an empty last
// line: an appended setting follows it, and the text then ends without one.
std::string forceOnlineModeOff(std::string_view text) {
  std::string out;
  bool found = false;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (start > 0) out += '\n';
    if (line.starts_with(kOnlineModeKey)) {
      out += kOnlineModeOff;
      found = true;
    } else {
      out += line;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!found) {
    out += '\n';
    out += kOnlineModeOff;
  }
  return out;
}

}  // namespace

Result<void> EnforceForgeServerProperties(const state::Config& config) {
  const std::string variant = ToLower(config.variant);
  if (variant != "forge" && variant != "neoforge") return {};
  const std::string path = JoinPath(provcommon::ServerDir(config), "server.properties");
  auto text = ReadRegularFile(path, kMaxPropertiesBytes);
  if (!text) return Fail(Wrap("read server.properties", text.error()));
  if (auto written = RewriteFile(path, forceOnlineModeOff(*text), 0644); !written) {
    return Fail(Wrap("write server.properties", written.error()));
  }
  return {};
}

}  // namespace kvr::provision::minecraft
