// The container configuration record and its one stored copy,
// "/opt/kvr-agent/config/payload.json". There is no cache: every reader loads a
// fresh record. Thread-safe: the functions touch only the file, and a store
// replaces it by rename, so a reader sees the old or the new file whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kvr {
class JsonWriter;
}

namespace kvr::state {

inline constexpr std::string_view kConfigDir = "/opt/kvr-agent/config";
inline constexpr std::string_view kConfigPath = "/opt/kvr-agent/config/payload.json";

struct Config {
  int64_t vmid = 0;
  std::string container_ip;
  std::string container_type;
  std::string runtime;
  std::string internal_profile;
  std::string version;
  std::vector<std::string> addons;
  bool enable_code_server = false;
  std::string game;
  std::string variant;
  std::string world;
  std::optional<std::vector<int64_t>> ports;  // nullopt is stored as null
  std::string artifact_path;
  std::string java_path;
  int64_t memory_mb = 0;
  std::string steam_user;
  std::string steam_pass;  // secret
  std::string steam_auth;  // secret
  std::string admin_user;
  std::string admin_pass;  // secret
  // Minecraft game containers only: seconds with nobody online before the
  // server is stopped and the agent answers on its port (0: never).
  int64_t sleep_after_seconds = 0;
  std::string sleep_motd;  // shown while asleep; empty: kDefaultSleepMotd
};

inline constexpr std::string_view kDefaultSleepMotd = "Asleep - join to wake it";

// Parses a record with the lenient rules (exact key, then ignoring case;
// unknown keys ignored; a wrong JSON type fails with InvalidInput). No defaults.
Result<Config> ParseConfig(std::string_view text);

// Writes the record's members in declared order, leaving out the empty
// optional ones; with `include_secrets` false the three secrets are left out.
void WriteConfigMembers(JsonWriter& out, const Config& config, bool include_secrets);

// The stored form: two-space indented, no trailing newline.
std::string MarshalConfig(const Config& config);

// Creates the directory (0755) and replaces the file atomically with mode 0600.
Result<void> SaveConfig(const Config& config);

// Reads and parses the file, then applies the container-type default. The
// read error keeps its kind (NotExist when there is no file).
Result<Config> LoadConfig();

}  // namespace kvr::state
