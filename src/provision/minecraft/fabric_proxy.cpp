// The system files of a vanilla server run on Fabric: FabricProxy-Lite (its
// release picked from a version map), the Fabric API and the proxy's
// configuration. Each file is replaced atomically and only when its content
// changed, and takes the owner of the server directory.
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/fs.h"
#include "core/unique_fd.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "httpclient/httpclient.h"
#include "provcommon/provcommon.h"
#include "provision/minecraft/internal.h"
#include "provision/minecraft/minecraft.h"

namespace kvr::provision::minecraft {
namespace {

constexpr std::string_view kFabricProxyLiteRoot = "minecraft/fabric/fabric-proxy-lite";
constexpr std::string_view kFabricAPIRoot = "minecraft/fabric/fabric-api";
constexpr std::string_view kFabricProxyConfigPath = "minecraft/fabric/FabricProxy-Lite.toml";

constexpr std::string_view kProxyMapName = "fabricproxy-lite";

Error invalidInput(std::string message) { return Error(ErrorKind::InvalidInput, std::move(message)); }

// ---- artifacts -----------------------------------------------------------

std::string artifactURL(std::string_view path) { return provcommon::BuildArtifactURL(CleanPath(path)); }

std::string proxyMapURL() { return artifactURL(fmt::format("{}/map.json", kFabricProxyLiteRoot)); }

std::string proxyArtifactURL(std::string_view release) {
  return artifactURL(fmt::format("{}/{}/FabricProxy-Lite-{}.jar", kFabricProxyLiteRoot, release, release));
}

// Bodies kept in memory, bounded so that a server sending without end
// cannot exhaust the agent: the map and the proxy configuration are a few
// kilobytes, the mods a few megabytes.
constexpr int64_t kMaxSmallArtifactBytes = int64_t{1} << 20;
constexpr int64_t kMaxSystemModBytes = int64_t{64} << 20;

// One GET, redirects followed, the whole body kept (at most `max_bytes`).
Result<std::string> fetchArtifact(const std::string& url, int64_t max_bytes) {
  httpclient::GetOptions options;
  options.max_body_bytes = max_bytes;
  options.on_response = [](const httpclient::Response& response) -> Result<void> {
    if (response.status != 200) return Fail(fmt::format("status {}", response.status));
    return {};
  };
  std::string body;
  auto got = httpclient::Get(url, options, [&body](std::string_view chunk) -> Result<void> {
    body.append(chunk);
    return {};
  });
  if (!got) return Fail(got.error());
  return body;
}

// ---- the version map, once per process ----------------------------------

std::mutex map_mu;
// Set by the first load, success or failure, and kept until the process ends.
std::optional<Result<ArtifactMap>> proxy_map;  // guarded by map_mu

// Callers that arrive during the first fetch wait for it and share its result.
Result<ArtifactMap> loadFabricProxyMap() {
  std::lock_guard lock(map_mu);
  if (!proxy_map) {
    auto bytes = fetchArtifact(proxyMapURL(), kMaxSmallArtifactBytes);
    if (bytes) {
      proxy_map.emplace(parseArtifactMap(*bytes, kProxyMapName));
    } else {
      proxy_map.emplace(std::unexpected(Wrap("read fabricproxy-lite map", bytes.error())));
    }
  }
  return *proxy_map;
}

Result<std::string> resolveProxyVersion(std::string_view minecraft_version) {
  return resolveMappedArtifactPath(minecraft_version, loadFabricProxyMap, kProxyMapName,
                                   [](const std::string& value) { return value; });
}

Result<std::string> resolveFabricAPIArtifactURL(std::string_view minecraft_version) {
  const std::string_view version = Trim(minecraft_version);
  if (version.empty()) return Fail(invalidInput("empty minecraft version"));
  if (auto parsed = parseVersion(version); !parsed) {
    return Fail(Wrap(fmt::format("invalid minecraft version {}", Quote(version)), parsed.error()));
  }
  return artifactURL(fmt::format("{}/{}/fabric-api.jar", kFabricAPIRoot, version));
}

// ---- ownership and modes ---------------------------------------------------

// Never through a final symbolic link: the server's own user can plant one
// where these folders and files go, and the agent runs as root. `name` is
// taken in the folder `dir_fd` (AT_FDCWD: `name` is a path); `path` names it
// in errors.
Result<void> setModeAndOwner(int dir_fd, const char* name, const std::string& path, mode_t mode, uid_t uid,
                             gid_t gid) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("chmod", path, errno));
  if (::fchmod(fd.get(), mode) != 0) return Fail(ErrnoError("chmod", path, errno));
  if (::fchown(fd.get(), uid, gid) != 0) return Fail(ErrnoError("chown", path, errno));
  return {};
}

Result<void> syncOwnershipAndPerms(const std::string& path, const struct stat& reference) {
  return setModeAndOwner(AT_FDCWD, path.c_str(), path, reference.st_mode & 0777, reference.st_uid, reference.st_gid);
}

// A folder held open for the work inside it: its user can swap the name for
// a link meanwhile, but everything is done relative to the folder itself.
struct Folder {
  std::string path;
  UniqueFd fd;
};

Result<Folder> openFolder(const std::string& path) {
  Folder folder{.path = path, .fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
  if (folder.fd.get() < 0) return Fail(ErrnoError("open", path, errno));
  return folder;
}

// ---- atomic installs -------------------------------------------------------

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data) { ok_ = ok_ && EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1; }
  Result<std::string> Digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, out, &len) != 1) return Fail("sha256: digest failed");
    return std::string(reinterpret_cast<const char*>(out), len);
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

// The SHA-256 of `name` in the folder against that of `data`; a file that
// cannot be read counts as different, and so does a link or a FIFO the
// server's user put there (it is then replaced, never followed).
Result<bool> sameFileChecksum(const Folder& folder, const std::string& name, std::string_view data) {
  Sha256 wanted;
  wanted.Update(data);
  auto want = wanted.Digest();
  if (!want) return Fail(want.error());

  UniqueFd fd(::openat(folder.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Sha256 found;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    found.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  auto have = found.Digest();
  if (!have) return Fail(have.error());
  return *have == *want;
}

struct TempName {
  std::string_view prefix;
  std::string_view suffix;
};
// Mods: ends in ".tmp", so one left by a killed agent is never loaded as a
// second copy of the mod.
constexpr TempName kSystemModTemp{".fabricproxy-lite-", ".jar.tmp"};
constexpr TempName kSystemFileTemp{"kvr-system-file-", ""};

// Creates a new file in the folder named prefix + a random number + suffix;
// returns its descriptor and name.
Result<std::pair<UniqueFd, std::string>> createTemp(const Folder& folder, const TempName& name) {
  std::string file;
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint32_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return Fail(fmt::format("getrandom: {}", ErrnoText(errno)));
    file = fmt::format("{}{}{}", name.prefix, r, name.suffix);
    UniqueFd fd(::openat(folder.fd.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0) return std::pair{std::move(fd), file};
    if (errno != EEXIST) break;
  }
  return Fail(ErrnoError("open", JoinPath(folder.path, file), errno));
}

// Puts `data` at `name` in the folder through a temporary file renamed over
// it, so a reader sees the old content or the whole new one. The temporary
// file is removed on every failure.
Result<void> replaceFile(const Folder& folder, const std::string& name, std::string_view data,
                         const TempName& temp_name) {
  auto temp = createTemp(folder, temp_name);
  if (!temp) return Fail(temp.error());
  auto& [fd, tmp] = *temp;
  const std::string tmp_path = JoinPath(folder.path, tmp);
  auto fail = [&](std::string_view op, int err) {
    fd.reset();
    ::unlinkat(folder.fd.get(), tmp.c_str(), 0);
    return Fail(ErrnoError(op, tmp_path, err));
  };
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::renameat(folder.fd.get(), tmp.c_str(), folder.fd.get(), name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(folder.fd.get(), tmp.c_str(), 0);
    return Fail(ErrnoError2("rename", tmp_path, JoinPath(folder.path, name), err));
  }
  return {};
}

// Content already in place is not written again; mode and owner (those of
// the destination's folder) are set either way.
Result<void> installAtomically(const std::string& url, const std::string& dest, const TempName& temp_name,
                               mode_t mode, int64_t max_bytes) {
  auto bytes = fetchArtifact(url, max_bytes);
  if (!bytes) return Fail(bytes.error());
  const size_t slash = dest.rfind('/');
  const std::string name = dest.substr(slash + 1);
  auto folder = openFolder(dest.substr(0, slash));
  if (!folder) return Fail(folder.error());
  struct stat reference{};
  if (::fstat(folder->fd.get(), &reference) != 0) return Fail(ErrnoError("stat", folder->path, errno));
  auto same = sameFileChecksum(*folder, name, *bytes);
  if (!same) return Fail(same.error());
  if (!*same) {
    if (auto replaced = replaceFile(*folder, name, *bytes, temp_name); !replaced) return replaced;
  }
  return setModeAndOwner(folder->fd.get(), name.c_str(), dest, mode, reference.st_uid, reference.st_gid);
}

// Into the mods folder, with its owner.
Result<void> installSystemMod(const std::string& url, const std::string& dest) {
  return installAtomically(url, dest, kSystemModTemp, 0644, kMaxSystemModBytes);
}

// Into the destination's folder, with its owner.
Result<void> installSystemFile(const std::string& url, const std::string& dest, mode_t mode) {
  return installAtomically(url, dest, kSystemFileTemp, mode, kMaxSmallArtifactBytes);
}

// ---- folders ---------------------------------------------------------------

struct SystemDir {
  std::string path;
  bool created = false;
};

// `name` in the server directory, made if missing and given the server
// directory's permission bits, owner and group. `what` names it in errors:
// "stat <what> dir", "create <what> dir", "sync <what> dir ownership".
Result<SystemDir> ensureSystemDir(const std::string& server_dir, std::string_view name, std::string_view what) {
  struct stat server{};
  if (::stat(server_dir.c_str(), &server) != 0) {
    return Fail(Wrap("stat server dir", ErrnoError("stat", server_dir, errno)));
  }
  SystemDir dir{.path = JoinPath(server_dir, name)};
  struct stat st{};
  if (::lstat(dir.path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(Wrap(fmt::format("stat {} dir", what), ErrnoError("lstat", dir.path, errno)));
    dir.created = true;
  }
  if (auto made = MkdirAll(dir.path, server.st_mode & 0777); !made) {
    return Fail(Wrap(fmt::format("create {} dir", what), made.error()));
  }
  if (auto synced = syncOwnershipAndPerms(dir.path, server); !synced) {
    return Fail(Wrap(fmt::format("sync {} dir ownership", what), synced.error()));
  }
  return dir;
}

struct ModsDir {
  std::string dir;
  std::string proxy_jar;
};

Result<ModsDir> ensureSystemModsDir(const state::Config& config) {
  auto mods = ensureSystemDir(provcommon::ServerDir(config), "mods", "mods");
  if (!mods) return Fail(mods.error());
  Logf("[provision] vmid={} profile=vanilla-fabric step=mods_dir created={}", config.vmid, mods->created);
  return ModsDir{.dir = mods->path, .proxy_jar = JoinPath(mods->path, "fabricproxy-lite.jar")};
}

Result<void> installFabricProxyConfig(const state::Config& config) {
  auto dir = ensureSystemDir(provcommon::ServerDir(config), "config", "config");
  if (!dir) return Fail(dir.error());
  if (auto installed = installSystemFile(artifactURL(kFabricProxyConfigPath), JoinPath(dir->path, "FabricProxy-Lite.toml"),
                                         0644);
      !installed) {
    return Fail(Wrap("install FabricProxy-Lite.toml", installed.error()));
  }
  Logf("[provision] vmid={} profile=vanilla-fabric step=config_dir created={}", config.vmid, dir->created);
  Logf("[mods] vmid={} type=system name=FabricProxy-Lite.toml installed=true", config.vmid);
  return {};
}

bool shouldInjectFabricProxyLite(const state::Config& config) {
  return EqualFold(config.container_type, "game") && EqualFold(config.game, "minecraft") &&
         EqualFold(config.variant, "vanilla") && EqualFold(config.internal_profile, "vanilla-fabric");
}

}  // namespace

// ---- version maps ------------------------------------------------------------

Result<Version> parseVersion(std::string_view text) {
  const std::string_view trimmed = Trim(text);
  if (trimmed.empty()) return Fail(invalidInput("empty version"));
  Version version;
  size_t start = 0;
  for (;;) {
    const size_t dot = trimmed.find('.', start);
    const std::string_view segment =
        Trim(trimmed.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (segment.empty()) return Fail(invalidInput(fmt::format("invalid version {}", Quote(trimmed))));
    auto number = ParseInt(segment);
    if (!number) return Fail(invalidInput(fmt::format("invalid version segment {}", Quote(segment))));
    version.push_back(*number);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return version;
}

int compareVersions(const Version& a, const Version& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const int64_t x = i < a.size() ? a[i] : 0;
    const int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::optional<VersionRange> parseVersionRange(std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  auto lower = parseVersion(text.substr(0, dash));
  auto upper = parseVersion(text.substr(dash + 1));
  if (!lower || !upper) return std::nullopt;
  return VersionRange{.lower = std::move(*lower), .upper = std::move(*upper)};
}

Result<ArtifactMap> parseArtifactMap(std::string_view json, std::string_view name) {
  const std::string parse_step = fmt::format("parse {} map", name);
  auto document = ParseJson(json);
  if (!document) return Fail(Wrap(parse_step, document.error()));
  if (!document->is_null() && !document->is_object()) {
    return Fail(Wrap(parse_step, invalidInput(fmt::format("json: cannot decode {} into an object", document->type_name()))));
  }
  ArtifactMap map;
  if (document->is_object()) {
    for (const auto& [key, value] : document->items()) {
      if (!value.is_string()) {
        return Fail(Wrap(parse_step, invalidInput(fmt::format("json: cannot decode {} into a text for key {}",
                                                              value.type_name(), Quote(key)))));
      }
      map[key] = value.get<std::string>();
    }
  }
  if (map.empty()) return Fail(invalidInput(fmt::format("{} map is empty", name)));
  for (const auto& [raw_key, raw_value] : map) {
    const std::string_view key = Trim(raw_key);
    if (key.empty() || Trim(raw_value).empty()) {
      return Fail(invalidInput(fmt::format("{} map contains empty key or value", name)));
    }
    if (auto range = parseVersionRange(key)) {
      if (compareVersions(range->lower, range->upper) > 0) {
        return Fail(invalidInput(fmt::format("invalid {} range {}", name, Quote(key))));
      }
    } else if (auto version = parseVersion(key); !version) {
      return Fail(Wrap(fmt::format("invalid {} version key {}", name, Quote(key)), version.error()));
    }
  }
  return map;
}

Result<std::string> resolveMappedArtifactPath(std::string_view minecraft_version, const MapLoader& load,
                                              std::string_view name, const ValueToPath& to_path) {
  auto map = load();
  if (!map) return Fail(map.error());
  const std::string_view trimmed = Trim(minecraft_version);
  if (trimmed.empty()) return Fail(invalidInput("empty minecraft version"));
  auto version = parseVersion(trimmed);
  if (!version) return Fail(Wrap(fmt::format("invalid minecraft version {}", Quote(trimmed)), version.error()));
  if (auto exact = map->find(std::string(trimmed)); exact != map->end()) return to_path(exact->second);
  for (const auto& [key, value] : *map) {
    auto range = parseVersionRange(key);
    if (range && compareVersions(range->lower, *version) <= 0 && compareVersions(*version, range->upper) <= 0) {
      return to_path(value);
    }
  }
  return Fail(fmt::format("no {} mapping for minecraft version {}", name, Quote(trimmed)));
}

void ResetFabricProxyMapForTest() {
  std::lock_guard lock(map_mu);
  proxy_map.reset();
}

// ---- injection -----------------------------------------------------------------

std::vector<std::string> FabricProxyFiles(const state::Config& config) {
  if (!shouldInjectFabricProxyLite(config)) return {};
  return {"mods/fabricproxy-lite.jar", "mods/fabric-api.jar", "config/FabricProxy-Lite.toml"};
}

Result<void> InjectFabricProxyLite(const state::Config& config) {
  if (!shouldInjectFabricProxyLite(config)) return {};
  const int64_t vmid = config.vmid;
  auto failed = [vmid](std::string_view name, Error err) {
    Logf("[mods] vmid={} type=system name={} error={}", vmid, name, err);
    return Fail(std::move(err));
  };

  auto mods = ensureSystemModsDir(config);
  if (!mods) return failed("fabricproxy-lite", mods.error());
  auto release = resolveProxyVersion(config.version);
  if (!release) return failed("fabricproxy-lite", release.error());
  Logf("[mods] vmid={} type=system name=fabricproxy-lite source=artifact version={}", vmid, *release);
  if (auto installed = installSystemMod(proxyArtifactURL(*release), mods->proxy_jar); !installed) {
    return failed("fabricproxy-lite", Wrap("install fabricproxy-lite", installed.error()));
  }
  Logf("[mods] vmid={} type=system name=fabricproxy-lite installed=true", vmid);

  auto api_url = resolveFabricAPIArtifactURL(config.version);
  if (!api_url) return failed("fabric-api", api_url.error());
  Logf("[mods] vmid={} type=system name=fabric-api source=artifact", vmid);
  if (auto installed = installSystemMod(*api_url, JoinPath(mods->dir, "fabric-api.jar")); !installed) {
    return failed("fabric-api", Wrap("install fabric-api", installed.error()));
  }
  Logf("[mods] vmid={} type=system name=fabric-api installed=true", vmid);

  if (auto configured = installFabricProxyConfig(config); !configured) {
    return failed("fabricproxy-lite-config", configured.error());
  }
  return {};
}

}  // namespace kvr::provision::minecraft
