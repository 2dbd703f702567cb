/*
 * Turns the container configuration into JSON and back, and keeps its stored copy on disk. Saving
 * runs from SaveConfig through MarshalConfig to WriteConfigMembers; loading reads the text, hands
 * it to ParseConfig and then fills in a missing container type. The key names appear both in the
 * parser's bindings and in the writer, so a field added to one must be added to the other or it is
 * lost between save and load.
 */
#include "state/config.h"

#include <fmt/format.h>

#include "core/fs.h"
#include "core/json.h"

namespace kvr::state {

Result<Config> ParseConfig(std::string_view text) {
  Config c;
  JsonFields fields;
  fields.Bind("vmid", c.vmid)
      .Bind("container_ip", c.container_ip)
      .Bind("container_type", c.container_type)
      .Bind("runtime", c.runtime)
      .Bind("internal_profile", c.internal_profile)
      .Bind("version", c.version)
      .Bind("addons", c.addons)
      .Bind("enable_code_server", c.enable_code_server)
      .Bind("game", c.game)
      .Bind("variant", c.variant)
      .Bind("world", c.world)
      .Bind("ports", c.ports)
      .Bind("artifact_path", c.artifact_path)
      .Bind("java_path", c.java_path)
      .Bind("memory_mb", c.memory_mb)
      .Bind("steam_user", c.steam_user)
      .Bind("steam_pass", c.steam_pass)
      .Bind("steam_auth", c.steam_auth)
      .Bind("admin_user", c.admin_user)
      .Bind("admin_pass", c.admin_pass)
      .Bind("sleep_after_seconds", c.sleep_after_seconds)
      .Bind("sleep_motd", c.sleep_motd);
  // The bindings refer to the members of `c`, so decoding fills it in place; on failure the record
  // is dropped, never returned half filled.
  if (auto decoded = fields.Decode(text); !decoded) return Fail(decoded.error());
  return c;
}

// Writes members only: the caller opens and closes the object, as MarshalConfig does.
void WriteConfigMembers(JsonWriter& out, const Config& c, bool include_secrets) {
  auto optional_text = [&out](std::string_view key, const std::string& value) {
    if (!value.empty()) out.Field(key, value);
  };
  out.Field("vmid", c.vmid);
  optional_text("container_ip", c.container_ip);
  optional_text("container_type", c.container_type);
  optional_text("runtime", c.runtime);
  optional_text("internal_profile", c.internal_profile);
  out.Field("version", c.version);
  if (!c.addons.empty()) out.Key("addons").StringList(c.addons);
  if (c.enable_code_server) out.Field("enable_code_server", true);
  out.Field("game", c.game);
  out.Field("variant", c.variant);
  out.Field("world", c.world);
  out.Key("ports");
  // No ports gives null, while a present but empty list goes through IntList, which keeps the two
  // apart.
  if (c.ports) {
    out.IntList(*c.ports);
  } else {
    out.Null();
  }
  out.Field("artifact_path", c.artifact_path);
  out.Field("java_path", c.java_path);
  out.Field("memory_mb", c.memory_mb);
  optional_text("steam_user", c.steam_user);
  if (include_secrets) {
    optional_text("steam_pass", c.steam_pass);
    optional_text("steam_auth", c.steam_auth);
  }
  optional_text("admin_user", c.admin_user);
  if (include_secrets) optional_text("admin_pass", c.admin_pass);
  // Leaving out zero loses nothing, since a parsed record starts with 0.
  if (c.sleep_after_seconds != 0) out.Field("sleep_after_seconds", c.sleep_after_seconds);
  optional_text("sleep_motd", c.sleep_motd);
}

std::string MarshalConfig(const Config& config) {
  JsonWriter out(JsonWriter::Style::Indented);
  out.BeginObject();
  // The secrets must be included, or a save followed by a load would lose the passwords.
  WriteConfigMembers(out, config, /*include_secrets=*/true);
  out.EndObject();
  return out.Finish(/*trailing_newline=*/false);
}

Result<void> SaveConfig(const Config& config) {
  if (auto made = MkdirAll(std::string(kConfigDir), 0755); !made) return made;
  // Owner-only mode, because the text holds passwords in the clear.
  return WriteFileAtomic(std::string(kConfigPath), MarshalConfig(config), 0600);
}

namespace {
// Game ids start with 5, dev ids with 6; otherwise a runtime means dev.
std::string defaultContainerType(const Config& c) {
  // Only the first decimal digit counts: 5012 is "game", 6012 is "dev", and 1012 is "dev" only
  // with a runtime set.
  std::string id = fmt::format("{}", c.vmid);
  if (id.front() == '5') return "game";
  if (id.front() == '6') return "dev";
  if (!c.runtime.empty()) return "dev";
  return "game";
}
}  // namespace

Result<Config> LoadConfig() {
  auto text = ReadFile(std::string(kConfigPath));
  if (!text) return Fail(text.error());
  auto config = ParseConfig(*text);
  if (!config) return config;
  // An explicit type wins over the id. The default goes into the returned record only; the file
  // stays as it was.
  if (config->container_type.empty()) config->container_type = defaultContainerType(*config);
  return config;
}

}  // namespace kvr::state
