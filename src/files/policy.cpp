// The path policy: normalisation, hidden names, the write/delete/upload
// rules, the binary probe, and the fixed errors.
#include <array>

#include <openssl/evp.h>

#include "core/fs.h"
#include "core/text.h"
#include "files/internal.h"

namespace kvr::files {

namespace {

// The fixed errors get kinds past core's own, so that identity survives
// copies and wrapping without a text comparison.
constexpr int kFirstKind = 0x100;
// The index is added to kFirstKind, so index 2 becomes kind 0x102. Each error needs an index of
// its own, because IsError compares kinds and two errors sharing one could not be told apart.
Error fixedError(int index, const char* text) {
  return Error(static_cast<ErrorKind>(kFirstKind + index), text);
}

bool isDev(std::string_view container_type) { return EqualFold(container_type, "dev"); }

// Empty segments are kept: "a//b" gives three parts and "" gives one empty part, so the result has
// at least one element. The parts are views into rel and must not outlive its buffer.
std::vector<std::string_view> splitRel(std::string_view rel) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    parts.push_back(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// From the last "." of the name to its end, lower-cased; "" without a ".".
std::string lowerExt(std::string_view name) {
  // The last dot counts, so "a.tar.gz" gives ".gz", and a name that is nothing but ".json" gives
  // ".json".
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : ToLower(name.substr(dot));
}

}  // namespace

const Error ErrInvalidPath = fixedError(0, "invalid path");
const Error ErrPathEscape = fixedError(1, "path outside runtime root");
const Error ErrForbiddenPath = fixedError(2, "path not allowed");
const Error ErrNotFile = fixedError(3, "path is not a file");
const Error ErrNotDir = fixedError(4, "path is not a directory");
const Error ErrTooLarge = fixedError(5, "file exceeds 2MB limit");
const Error ErrWriteTooLarge = fixedError(6, "file exceeds 1MB limit");
const Error ErrBinaryFile = fixedError(7, "binary file");
const Error ErrDeleteDenied = fixedError(8, "delete not allowed for this path");
const Error ErrWriteDenied = fixedError(9, "write not allowed for this path");
const Error ErrUploadDenied = fixedError(10, "upload denied");
const Error ErrAlreadyExists = fixedError(11, "file already exists");
const Error ErrBadRoot = fixedError(12, "runtime root is not a directory owned by root or the dev user");

bool IsError(const Error& err, const Error& fixed) { return Is(err, fixed.kind()); }

// The runtime root comes back as an empty string, whether it was asked for as "", "." or a path
// that cleans to ".". Callers therefore test rel.empty() to recognise the root.
Result<std::string> normalizeRelativePath(std::string_view rel) {
  rel = Trim(rel);
  if (rel.empty() || rel == ".") return std::string();
  if (rel.front() == '/') return Fail(ErrInvalidPath);
  // Bytes below 0x80 are whole code points in UTF-8 (an undecodable byte
  // counts as U+FFFD), so a byte test finds every control character.
  for (const char c : rel) {
    // Where plain char is signed, bytes from 0x80 up would be negative and fall below 0x20, which
    // would refuse names with non-ASCII letters.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return Fail(ErrInvalidPath);
  }
  std::string cleaned = CleanPath(rel);
  if (cleaned == ".") return std::string();
  // Tested after cleaning, when climbing parts can stand only at the front: "a/../../b" has become
  // "../b" and is refused, while a name such as "..b" passes.
  if (cleaned == ".." || cleaned.starts_with("../")) return Fail(ErrInvalidPath);
  return cleaned;
}

// The hidden test runs on the normalised form, so a detour such as "x/../" in front of a hidden
// name does not get past it.
Result<std::string> normalizeAndCheckVisibleRel(std::string_view rel) {
  auto normalized = normalizeRelativePath(rel);
  if (!normalized) return normalized;
  if (isHiddenInternalPath(*normalized)) return Fail(ErrForbiddenPath);
  return normalized;
}

Result<std::string> NormalizeVisiblePath(std::string_view rel) { return normalizeAndCheckVisibleRel(rel); }

// Takes a single name, not a path. List applies it to directory entries, while
// isHiddenInternalPath compares a whole path relative to the root.
bool isHiddenInternalName(std::string_view name) { return name == kShadowDir || name == kMetadataFile; }

bool isTemporaryName(std::string_view name) { return name.starts_with(".kvr-"); }

// The character after the prefix must be a slash; otherwise a sibling whose name merely begins
// with kShadowDir would count as part of it.
bool isShadowPath(std::string_view rel) {
  return rel == kShadowDir || (rel.starts_with(kShadowDir) && rel.size() > kShadowDir.size() &&
                               rel[kShadowDir.size()] == '/');
}

bool isHiddenInternalPath(std::string_view rel) { return isShadowPath(rel) || rel == kMetadataFile; }

// Compares text alone and does not look at links on disk. With root "/srv/a", the target
// "/srv/a/b" is inside, but "/srv/ab" is not, because its character at index 6 is "b" and not a
// slash.
bool withinRoot(std::string_view root, std::string_view target) {
  const std::string r = CleanPath(root);
  const std::string t = CleanPath(target);
  // A lexical relation needs both sides absolute or both relative.
  if ((r.front() == '/') != (t.front() == '/')) return false;
  if (t == r) return true;
  // Needs its own case: the last test would look for a slash at index 1, which "/etc" does not
  // have.
  if (r == "/") return true;
  if (r == ".") return t != ".." && !t.starts_with("../") && t.front() != '/';
  return t.size() > r.size() && t.starts_with(r) && t[r.size()] == '/';
}

// Expects a normalised path. Outside dev the match is on exact depth: "config/a.json" and
// "config/A.JSON" pass, "config/sub/a.json" has three parts and fails. Folder names are compared
// with case, the extension without.
bool isAllowedWrite(std::string_view container_type, std::string_view rel) {
  if (isDev(container_type)) return !rel.empty();
  if (rel == "server.properties") return true;
  const auto parts = splitRel(rel);
  if (parts.size() != 2 || parts[0] != "config") return false;
  const std::string ext = lowerExt(parts[1]);
  return ext == ".json" || ext == ".toml" || ext == ".properties";
}

// Outside dev only direct children of three folders qualify, so the folders themselves and deeper
// paths are refused. Unlike the write rule, the log suffixes are compared with case:
// "logs/a.log.gz" passes, "logs/a.LOG" does not.
bool isAllowedDelete(std::string_view container_type, std::string_view rel) {
  if (isDev(container_type)) return !rel.empty();
  const auto parts = splitRel(rel);
  if (parts.size() != 2 || parts[1].empty()) return false;
  if (parts[0] == "logs") return parts[1].ends_with(".log") || parts[1].ends_with(".log.gz");
  return parts[0] == "mods-removed" || parts[0] == "mods-uploaded";
}

// A path that fits no rule gets nullopt rather than a limit of zero. Outside dev "mods/A.JAR" gets
// the jar limit, while "mods/sub/a.jar" has three parts and gets nullopt.
std::optional<int64_t> uploadLimitForPath(std::string_view container_type, std::string_view rel) {
  if (isDev(container_type)) {
    if (rel.empty()) return std::nullopt;
    return kJarUploadLimit;
  }
  const auto parts = splitRel(rel);
  if (parts.size() == 2 && parts[0] == "mods" && ToLower(parts[1]).ends_with(".jar")) return kJarUploadLimit;
  if (parts.size() == 3 && parts[0] == "world" && parts[1] == "datapacks" && ToLower(parts[2]).ends_with(".zip")) {
    return kDatapackUploadLimit;
  }
  return std::nullopt;
}

bool isBinary(std::string_view data) {
  if (data.empty()) return false;
  const std::string_view probe = data.substr(0, kBinaryProbe);
  // A NUL byte is valid UTF-8, so the encoding test below would let it through.
  if (probe.find('\0') != std::string_view::npos) return true;
  return !ValidUTF8(probe);
}

// The folder name is the SHA-256 of the path's bytes, 64 hex digits, so a path of any depth maps
// to one flat folder. Two spellings of one file give different folders, so callers must pass the
// same normalised form each time.
std::string shadowRel(std::string_view rel) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(rel.data(), rel.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kShadowDir);
  out += '/';
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xAF is written as "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::string shadowPath(std::string_view resolved_root, std::string_view rel) {
  return JoinPath(resolved_root, shadowRel(rel));
}

}  // namespace kvr::files
