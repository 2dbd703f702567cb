/*
 * Lists the mod jars in a server's "mods" folder and works out which server variant it runs.
 * ScanMods answers from a cache keyed by the cleaned root; on a miss it reads the folder, takes
 * each jar's metadata, fills blanks from the filename and uses the same metadata as evidence for
 * the variant. cacheMu guards the cache but is not held while the disk is read, so callers that
 * miss together each scan and the last store wins. A change on disk shows up once the entry
 * expires or InvalidateCache drops it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "mods/internal.h"
#include "mods/mods.h"

namespace kvr::mods {

// Replaceable, so expiry can be driven without waiting; the steady clock keeps changes of the wall
// clock from stretching or cutting an entry's life.
std::function<std::chrono::steady_clock::time_point()> cacheClock = [] { return std::chrono::steady_clock::now(); };

namespace {

constexpr std::chrono::seconds kCacheTTL{300};

struct cacheEntry {
  std::chrono::steady_clock::time_point expires_at;
  ScanResponse resp;
};

std::mutex cacheMu;
std::map<std::string, cacheEntry> scanCache;  // guarded by cacheMu

bool isIDChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Length of the UTF-8 sequence that starts at text[i]; an invalid byte
// counts alone, as a decoder that replaces it would.
size_t utf8Length(std::string_view text, size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 0x6, so two bytes. A stray
  // continuation byte matches no case and counts as one.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  if (i + n > text.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

std::string_view trimSuffix(std::string_view text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

struct DirEntry {
  std::string name;
  bool is_dir;
};

// The entries of `dir` sorted by name in byte order; a link is not a folder.
Result<std::vector<DirEntry>> readDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(ErrnoError("open", dir, errno));
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure; only errno tells the two apart, so it
  // must start at zero.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some filesystems do not report a type, so the entry itself is examined, without following a
    // link.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
  // Saved before closedir can overwrite it.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(ErrnoError("readdirent", dir, err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Follows links; a stat that fails for whatever reason counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Accepts 1 to 64 characters from isIDChar's set, which whatever sanitizeID returns satisfies.
bool IsValidModID(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return isIDChar(static_cast<unsigned char>(c)); });
}

// With "/" outside the set and ".." refused, an accepted name cannot lead out of its folder. Names
// with spaces fail too, so the scan leaves such jars out.
bool isSafeFilename(std::string_view name) {
  if (name.find("..") != std::string_view::npos) return false;
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return isIDChar(c) || c == '+';
  });
}

// Each character outside the set becomes one "_", however many bytes it takes: "Café Mod" gives
// "Caf__Mod". The result is never empty.
std::string sanitizeID(std::string_view text) {
  text = Trim(text);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (isIDChar(c)) {
      out += static_cast<char>(c);
      ++i;
    } else {
      out += '_';
      i += utf8Length(text, i);
    }
  }
  // Only ASCII is left by now, so the cut cannot split a character.
  if (out.size() > 64) out.resize(64);
  if (out.empty()) out = "unknown";
  return out;
}

EnabledState modEnabledState(std::string_view filename) {
  std::string lower = ToLower(filename);
  if (lower.ends_with(".jar")) return {true, true};
  if (lower.ends_with(".jar.disabled")) return {false, true};
  return {false, false};
}

// The last extension goes first, then a remaining ".jar": "sodium.jar.disabled" becomes
// "sodium.jar", then "sodium". A bare ".jar" leaves nothing and yields "unknown". The name keeps
// its spelling; only the id is sanitized.
FallbackName fallbackNameFromFilename(std::string_view filename) {
  std::string_view base = filename;
  size_t slash = base.find_last_of('/');
  size_t dot = base.find_last_of('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) base = base.substr(0, dot);
  base = trimSuffix(trimSuffix(base, ".jar"), ".disabled");
  base = Trim(base);
  std::string name = base.empty() ? "unknown" : std::string(base);
  return {sanitizeID(name), name};
}

std::string detectVariant(const std::string& root) { return detectVariantWithVersion(root, {}).variant; }

Detected detectVariantWithVersion(const std::string& root, const std::vector<jarMetadata>& evidence) {
  // The outer loop runs over the flags, not the jars, so a single Fabric jar outranks Forge jars
  // that come before it.
  for (bool jarMetadata::*flag : {&jarMetadata::has_fabric_meta, &jarMetadata::has_forge_meta,
                                  &jarMetadata::has_plugin_meta}) {
    // The first match in evidence order supplies both versions; for a scan that is filename order.
    auto it = std::find_if(evidence.begin(), evidence.end(), [&](const jarMetadata& m) { return m.*flag; });
    if (it == evidence.end()) continue;
    std::string variant = flag == &jarMetadata::has_fabric_meta  ? "fabric"
                          : flag == &jarMetadata::has_forge_meta ? "forge"
                                                                 : "paper";
    return {variant, it->minecraft_version, it->version};
  }
  // Without evidence from metadata the folder layout decides, and both versions stay empty. A
  // plugins folder that cannot be read is passed over, not reported.
  if (auto plugins = readDir(JoinPath(root, "plugins")); plugins) {
    for (const DirEntry& e : *plugins) {
      if (!e.is_dir && ToLower(e.name).ends_with(".jar")) return {"paper", "", ""};
    }
  }
  if (exists(JoinPath(root, "forge-server.toml")) || exists(JoinPath(root, "forge-client.toml")) ||
      exists(JoinPath(root, "config/forge-common.toml"))) {
    return {"forge", "", ""};
  }
  return {"unknown", "", ""};
}

Result<ScanResponse> scanModsUncached(const std::string& root) {
  const std::string dir = JoinPath(root, "mods");
  auto entries = readDir(dir);
  if (!entries) {
    // A missing mods folder is a valid, empty scan; other errors, such as denied access, are
    // returned.
    if (!Is(entries.error(), ErrorKind::NotExist)) return Fail(entries.error());
    return ScanResponse{.variant = detectVariant(root), .scan_timestamp = FormatRFC3339(std::chrono::system_clock::now())};
  }
  ScanResponse resp;
  std::vector<jarMetadata> evidence;
  for (const DirEntry& e : *entries) {
    if (e.is_dir) continue;
    EnabledState state = modEnabledState(e.name);
    if (!state.is_mod || !isSafeFilename(e.name)) continue;
    // A jar whose metadata cannot be read is still listed, with its filename-based id and name and
    // version "unknown", but gives no evidence.
    auto meta = parseJarMetadata(JoinPath(dir, e.name));
    auto [id, name] = fallbackNameFromFilename(e.name);
    std::string version = "unknown";
    if (meta) {
      if (auto v = Trim(meta->id); !v.empty()) id = sanitizeID(v);
      if (auto v = Trim(meta->name); !v.empty()) name = v;
      if (auto v = Trim(meta->version); !v.empty()) version = v;
      // Moved only after its fields have been read above. Disabled jars count as evidence as well.
      evidence.push_back(std::move(*meta));
    }
    resp.mods.push_back({std::move(id), std::move(name), std::move(version), e.name, state.enabled, "manual"});
  }
  // readDir sorted already; the mods keep that order.
  Detected detected = detectVariantWithVersion(root, evidence);
  resp.variant = std::move(detected.variant);
  resp.minecraft_version = std::move(detected.minecraft_version);
  resp.variant_version = std::move(detected.variant_version);
  resp.scan_timestamp = FormatRFC3339(std::chrono::system_clock::now());
  return resp;
}

Result<ScanResponse> ScanMods(const std::string& root) {
  // Cleaned first, so different spellings of one path share an entry and InvalidateCache finds it.
  const std::string key = CleanPath(root);
  {
    std::lock_guard lock(cacheMu);
    auto it = scanCache.find(key);
    // An entry is already stale at the exact moment it expires; it stays in the map until a new
    // scan overwrites it.
    if (it != scanCache.end() && cacheClock() < it->second.expires_at) return it->second.resp;
  }
  auto resp = scanModsUncached(key);
  // Failures are not cached, so the next call tries again.
  if (!resp) return Fail(resp.error());
  std::lock_guard lock(cacheMu);
  // The lifetime counts from the end of the scan, so a slow scan does not shorten it.
  scanCache[key] = cacheEntry{cacheClock() + kCacheTTL, *resp};
  return resp;
}

// An empty root clears the entries of every server, not just one.
void InvalidateCache(const std::string& root) {
  std::lock_guard lock(cacheMu);
  if (root.empty()) {
    scanCache.clear();
  } else {
    scanCache.erase(CleanPath(root));
  }
}

// Unknown versions are left out rather than written as empty texts, so readers must treat both
// keys as optional.
void WriteScanResponse(JsonWriter& out, const ScanResponse& scan) {
  out.BeginObject();
  out.Field("variant", scan.variant);
  if (!scan.minecraft_version.empty()) out.Field("minecraft_version", scan.minecraft_version);
  if (!scan.variant_version.empty()) out.Field("variant_version", scan.variant_version);
  out.Key("mods").BeginArray();
  for (const ModInfo& m : scan.mods) {
    out.BeginObject();
    out.Field("id", m.id).Field("name", m.name).Field("version", m.version).Field("filename", m.filename);
    out.Field("enabled", m.enabled).Field("source", m.source);
    out.EndObject();
  }
  out.EndArray();
  out.Field("total_count", static_cast<int64_t>(scan.mods.size()));
  out.Field("scan_timestamp", scan.scan_timestamp);
  out.EndObject();
}

}  // namespace kvr::mods
