#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "mods/internal.h"

namespace kvr::mods {

namespace {

using Json = nlohmann::ordered_json;

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void fill(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

// A value as plain text: a string as it is, a number in its shortest form,
// a list as its items between brackets, separated by blanks.
std::string plainText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::number_integer:
      return fmt::format("{}", value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("{}", value.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("{}", value.get<double>());
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ' ';
        out += plainText(value[i]);
      }
      return out + "]";
    }
    default:
      return value.dump();
  }
}

// The member `key` of an object: the exact key, else one that differs only
// in letter case, as the record decoder binds them.
const Json* member(const Json& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Splits on newlines, trims, drops blank lines and "#" comments.
template <typename F>
void forEachKV(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.starts_with('#')) continue;
    if (auto kv = splitKV(line)) f(kv->first, kv->second);
  }
}

void mergeModInfoMap(jarMetadata& meta, const Json& object) {
  auto take = [&](const char* key, std::string& field) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return;
    fill(field, Trim(plainText(*it)));
  };
  take("modid", meta.id);
  take("name", meta.name);
  take("version", meta.version);
  take("mcversion", meta.minecraft_version);
}

std::string zipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Reads one entry whole when its sizes from the central directory keep
// within `limit` and the compression ratio; the read is bounded as well, so
// an entry that lies about its size still stops at limit + 1 bytes.
Result<std::string> readZipEntryLimited(zip_t* archive, zip_uint64_t index, const std::string& name,
                                        int64_t limit) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) {
    return Fail(Errorf("stat zip entry {}: {}", name, zip_strerror(archive)));
  }
  const uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  const uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  if (size > static_cast<uint64_t>(limit)) return Fail(Errorf("zip entry too large: {}", name));
  if (compressed > 0 && size / compressed > static_cast<uint64_t>(kMaxCompressionRatio)) {
    return Fail(Errorf("zip entry compression ratio too high: {}", name));
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return Fail(Errorf("open zip entry {}: {}", name, zip_strerror(archive)));
  // Sized for what the entry declares; an entry that holds more grows the
  // buffer, but never past limit + 1.
  const size_t cap = static_cast<size_t>(limit) + 1;
  std::string out;
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() == cap) break;
      out.resize(std::min(cap, std::max<size_t>(out.size() * 2, static_cast<size_t>(size) + 1)));
    }
    zip_int64_t n = zip_fread(file.get(), out.data() + have, out.size() - have);
    if (n < 0) return Fail(Errorf("read zip entry {}: {}", name, zip_file_strerror(file.get())));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > static_cast<size_t>(limit)) return Fail(Errorf("zip entry too large after read: {}", name));
  out.resize(have);
  return out;
}

uint64_t readLE(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// libzip holds the whole central directory in memory, with an entry record
// per file: a jar that announces more than the limits is refused before it
// is opened. The numbers come from the end-of-central-directory record (its
// zip64 form when present); an archive without one is left to libzip.
Result<void> checkCentralDirectory(int fd, const std::string& path, int64_t file_size) {
  constexpr int64_t kEOCD = 22;
  // The record ends the file unless a comment follows it: look at the last
  // 4 KiB first, and at the whole reach of a comment only when needed.
  std::string tail;
  int64_t at = -1;
  for (int64_t reach : {int64_t{4096}, kEOCD + 0xffff}) {
    const int64_t window = std::min(file_size, reach);
    if (window < kEOCD || static_cast<int64_t>(tail.size()) == window) return {};
    tail.assign(static_cast<size_t>(window), '\0');
    if (::pread(fd, tail.data(), tail.size(), file_size - window) != window) return {};
    const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
    for (at = window - kEOCD; at >= 0; --at) {
      if (t[at] == 'P' && t[at + 1] == 'K' && t[at + 2] == 5 && t[at + 3] == 6) break;
    }
    if (at >= 0) break;
  }
  if (at < 0) return {};
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  uint64_t entries = readLE(t + at + 10, 2);
  uint64_t cd_size = readLE(t + at + 12, 4);
  if (at >= 20 && t[at - 20] == 'P' && t[at - 19] == 'K' && t[at - 18] == 6 && t[at - 17] == 7) {
    unsigned char z64[56];
    const auto offset = static_cast<off_t>(readLE(t + at - 20 + 8, 8));
    if (::pread(fd, z64, sizeof z64, offset) == sizeof z64 && readLE(z64, 4) == 0x06064b50) {
      entries = readLE(z64 + 32, 8);
      cd_size = readLE(z64 + 40, 8);
    }
  }
  if (entries > static_cast<uint64_t>(kMaxZipEntries) || cd_size > static_cast<uint64_t>(kMaxCentralDirectory)) {
    return Fail(Errorf("open {}: central directory too large ({} entries, {} bytes)", path, entries, cd_size));
  }
  return {};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> splitKV(std::string_view line) {
  size_t at = line.find('=');
  if (at == std::string_view::npos) at = line.find(':');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view key = Trim(line.substr(0, at));
  std::string_view value = Trim(line.substr(at + 1));
  while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
  if (key.empty() || value.empty()) return std::nullopt;
  return std::pair{std::string(key), std::string(value)};
}

void mergeFabricMetadata(jarMetadata& meta, std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc || !doc->is_object()) return;
  std::string id, name, version;
  JsonFields fields;
  fields.Bind("id", id).Bind("name", name).Bind("version", version);
  if (!fields.Decode(*doc)) return;
  fill(meta.id, Trim(id));
  fill(meta.name, Trim(name));
  fill(meta.version, Trim(version));
  const Json* depends = member(*doc, "depends");
  if (depends == nullptr || !depends->is_object()) return;
  auto minecraft = depends->find("minecraft");
  if (minecraft == depends->end() || minecraft->is_null()) return;
  // The one field a later entry overrides: the Minecraft dependency.
  meta.minecraft_version = Trim(plainText(*minecraft));
}

void mergeModsTOMLMetadata(jarMetadata& meta, std::string_view text) {
  forEachKV(text, [&](const std::string& key, const std::string& value) {
    if (key == "modId") fill(meta.id, value);
    else if (key == "version") fill(meta.version, value);
    else if (key == "displayName") fill(meta.name, value);
    else if (key == "loaderVersion") fill(meta.minecraft_version, value);
  });
}

void mergeMCModInfoMetadata(jarMetadata& meta, std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return;
  if (doc->is_array()) {
    bool all_objects = true;
    for (const Json& item : *doc) all_objects = all_objects && (item.is_object() || item.is_null());
    if (all_objects && !doc->empty() && (*doc)[0].is_object()) mergeModInfoMap(meta, (*doc)[0]);
    return;
  }
  if (doc->is_object()) mergeModInfoMap(meta, *doc);
}

void mergePluginYAMLMetadata(jarMetadata& meta, std::string_view text) {
  forEachKV(text, [&](const std::string& key, const std::string& value) {
    std::string lower = ToLower(key);
    if (lower == "name") fill(meta.name, value);
    else if (lower == "version") fill(meta.version, value);
  });
}

Result<jarMetadata> parseJarMetadata(const std::string& path) {
  // Non-blocking, so a link to a FIFO cannot hold the scan; only regular
  // files are opened as archives.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Fail(ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open {}: not a regular file", path));
  // Only the end of the jar and a few entries are read: readahead would
  // fetch much more of a large jar from the disk.
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_RANDOM);
  if (auto ok = checkCentralDirectory(fd.get(), path, st.st_size); !ok) return Fail(ok.error());
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(fd.get(), ZIP_RDONLY, &code));
  if (!archive) return Fail(Errorf("open {}: {}", path, zipErrorText(code)));
  fd.release();  // the archive owns it now

  struct Known {
    std::string_view name;
    bool jarMetadata::*flag;
    void (*merge)(jarMetadata&, std::string_view);
  };
  static constexpr Known kKnown[] = {
      {"fabric.mod.json", &jarMetadata::has_fabric_meta, mergeFabricMetadata},
      {"meta-inf/mods.toml", &jarMetadata::has_forge_meta, mergeModsTOMLMetadata},
      {"mcmod.info", nullptr, mergeMCModInfoMetadata},
      {"plugin.yml", &jarMetadata::has_plugin_meta, mergePluginYAMLMetadata},
  };
  jarMetadata meta;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    const std::string lower = asciiLower(raw);
    for (const Known& known : kKnown) {
      if (lower != known.name) continue;
      if (known.flag != nullptr) meta.*known.flag = true;
      auto data = readZipEntryLimited(archive.get(), static_cast<zip_uint64_t>(i), raw, kMetadataEntryLimit);
      if (data) known.merge(meta, *data);
    }
  }
  if (meta.id.empty() && meta.name.empty() && meta.version.empty() && !meta.has_fabric_meta &&
      !meta.has_forge_meta && !meta.has_plugin_meta) {
    return Fail("no metadata found");
  }
  return meta;
}

}  // namespace kvr::mods
