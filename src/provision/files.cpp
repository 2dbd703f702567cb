// The files the agent writes for the game server itself, in a folder the
// server's own user can write. Each is replaced through a temporary file and
// a rename: an existing file keeps its mode and owner (operators may have
// changed them), a new one gets the mode given here, and a planted link is
// refused rather than written through.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/fs.h"
#include "core/text.h"
#include "provcommon/provcommon.h"
#include "provision/provision.h"

namespace kvr::provision {
namespace {

bool isForgeLike(const state::Config& config) {
  const std::string variant = ToLower(config.variant);
  return variant == "forge" || variant == "neoforge";
}

// One single-quoted shell word; an embedded quote becomes '\''.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

Result<void> WriteEula(const state::Config& config) {
  const std::string dir = provcommon::ServerDir(config);
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Wrap("mkdir for eula", r.error()));
  return RewriteFile(dir + "/eula.txt", "eula=true\n", 0644);
}

Result<void> WriteServerProperties(const state::Config& config) {
  // Forge and NeoForge write their own file on first start.
  if (isForgeLike(config)) return {};
  const std::string dir = provcommon::ServerDir(config);
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Wrap("mkdir for server.properties", r.error()));

  const int64_t port = config.ports && !config.ports->empty() ? config.ports->front() : 25565;
  // Whatever the port, the query port is the next number (wrapping, never UB).
  const auto query_port = static_cast<int64_t>(static_cast<uint64_t>(port) + 1);
  const std::string text = fmt::format(
      "motd={}\nserver-port={}\nquery.port={}\nallow-flight=true\nonline-mode=false\ndifficulty=normal\n"
      "max-players=20\n",
      config.world.empty() ? "Korvane Server" : config.world, port, query_port);
  return RewriteFile(dir + "/server.properties", text, 0644);
}

namespace {

// The dedicated server program each Steam game installs into its directory,
// on the configuration's first port or the game's usual one.
std::optional<std::string> steamServerCommand(const state::Config& config) {
  const std::string game = ToLower(config.game);
  auto port = [&config](int64_t fallback) {
    return config.ports && !config.ports->empty() && config.ports->front() > 0 ? config.ports->front() : fallback;
  };
  if (game == "rust") {
    return fmt::format(
        "export LD_LIBRARY_PATH=\"$PWD/RustDedicated_Data/Plugins/x86_64:${{LD_LIBRARY_PATH:-}}\"\n"
        "exec ./RustDedicated -batchmode -nographics +server.port {}\n",
        port(28015));
  }
  if (game == "valheim") {
    return fmt::format("exec ./valheim_server.x86_64 -nographics -batchmode -port {}\n", port(2456));
  }
  if (game == "terraria") return fmt::format("exec ./TerrariaServer.bin.x86_64 -port {}\n", port(7777));
  if (game == "projectzomboid") return fmt::format("exec /bin/bash ./start-server.sh -port {}\n", port(16261));
  return std::nullopt;
}

}  // namespace

Result<void> WriteStartScript(const state::Config& config) {
  const std::string dir = provcommon::ServerDir(config);
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Wrap("mkdir for start.sh", r.error()));

  const bool forge = isForgeLike(config);
  const int64_t max_heap = config.memory_mb >= 1 ? config.memory_mb : (forge ? 4096 : 2048);
  const int64_t initial_heap = std::min(max_heap, std::max<int64_t>(512, max_heap / 2));
  std::string text = "#!/bin/bash\ncd " + shellQuote(dir) + "\n";
  if (forge) {
    text += fmt::format(
        "\n"
        "export JAVA_TOOL_OPTIONS=\"-Xms{}M -Xmx{}M\"\n"
        "\n"
        "if [ -f \"./run.sh\" ]; then\n"
        "    exec /bin/bash ./run.sh\n"
        "elif [ -f \"./run\" ]; then\n"
        "    exec /bin/bash ./run\n"
        "else\n"
        "    echo \"ERROR: Forge run script not found!\"\n"
        "    exit 1\n"
        "fi\n",
        initial_heap, max_heap);
  } else if (auto steam = steamServerCommand(config)) {
    text += *steam;
  } else {
    text += fmt::format("exec {} -Xms{}M -Xmx{}M -jar server.jar nogui\n", kJavaLink, initial_heap, max_heap);
  }
  if (auto r = RewriteFile(dir + "/start.sh", text, 0755); !r) return Fail(Wrap("write start.sh", r.error()));
  return {};
}

}  // namespace kvr::provision
