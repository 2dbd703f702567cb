/*
 * Downloads mod jars into a server's mods folder and later renames them to enable, disable or
 * remove them. An install checks the request, fetches over https from an allowed host into a
 * temporary folder, compares the digest and only then moves the jar to its final name. The later
 * actions scan the folder to turn a mod id into a file name, then rename it relative to open
 * folder descriptors. A successful change ends by calling InvalidateCache for the root, so the
 * next scan sees it. The host list and the timeout come from the environment at each use.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>

#include <boost/url/parse.hpp>

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "core/unique_fd.h"
#include "httpclient/httpclient.h"
#include "mods/internal.h"
#include "mods/mods.h"
#include "provcommon/provcommon.h"

namespace kvr::mods {

namespace {

constexpr std::chrono::seconds kDefaultDownloadTimeout{120};

struct ParsedURL {
  std::string scheme;
  std::string host;  // without port or IPv6 brackets
  std::string path;  // decoded
};

// Accepts relative references too, so scheme and host may come back empty; callers must check
// both. The path is decoded before anyone splits it: "/a%2Fb.jar" becomes "/a/b.jar", whose last
// element is "b.jar".
std::optional<ParsedURL> parseURL(std::string_view raw) {
  auto parsed = boost::urls::parse_uri_reference(raw);
  if (!parsed) return std::nullopt;
  return ParsedURL{std::string(parsed->scheme()), std::string(parsed->host_address()), std::string(parsed->path())};
}

bool isAllowedHTTPS(const std::optional<ParsedURL>& url) {
  return url && ToLower(url->scheme) == "https" && isAllowedHost(url->host);
}

// The last element of a slash-separated path: "." for "", "/" for slashes only.
std::string_view pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  // Trailing slashes are gone by now, so "/files/a.jar//" yields "a.jar". The result is a view
  // into the argument and lives no longer than it.
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isHexDigits(std::string_view text, bool upper_too) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_too && c >= 'A' && c <= 'F');
  });
}

// Returns two digits per byte, so 8 bytes give 16 characters; the byte 0xa7 becomes "a7". The
// generator is one per thread and needs no lock. It is not meant for secrets: copyIntoPlace relies
// on O_EXCL, not on the name, to avoid a clash.
std::string randomHex(size_t bytes) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(gen() & 0xff);
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

Result<std::string> digestFile(const std::string& path, std::string_view algorithm) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open", path, errno));
  return provcommon::FileDigestHex(fd.get(), path, algorithm);
}

// A rename that never replaces what is at the target (falling back to a
// plain rename where the file system cannot promise that).
int renameNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL is how a file system reports that it does not support the flag. Other errors, EEXIST
  // above all, go back to the caller through errno, which must be read before another call changes
  // it.
  if (errno != EINVAL) return -1;
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str());
}

// The folder `name` under `root`, opened without following a link at that
// last step (the game server's user may write the server root), and created
// with mode 0755 first when `create` is set.
Result<UniqueFd> openDirIn(const std::string& root, std::string_view name, bool create) {
  const std::string path = JoinPath(root, name);
  if (create) {
    if (auto ok = MkdirAll(root, 0755); !ok) return Fail(ok.error());
  }
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return Fail(ErrnoError("open", root, errno));
  // An existing entry is accepted here whatever it is; the openat below then refuses a link or a
  // plain file.
  if (create && ::mkdirat(root_fd.get(), std::string(name).c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir", path, errno));
  }
  // The returned descriptor stays on this folder even if its path is renamed or replaced later,
  // which is why callers pass it to the *at calls instead of building paths. Paths serve them for
  // error texts.
  UniqueFd fd(::openat(root_fd.get(), std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open", path, errno));
  return fd;
}

// With `follow` set, a link whose target is missing counts as absent; without it, the link itself
// counts as present. Any other failure of the stat call also reads as absent, so the rename that
// follows has the last word.
bool existsAt(int dir_fd, const std::string& name, bool follow) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

// chmod that never follows a link: a link keeps its target untouched.
Result<void> chmodNoFollow(int dir_fd, const std::string& dir, const std::string& name, mode_t mode) {
  // Linux answers EOPNOTSUPP when the entry is a link, and that counts as success because there is
  // nothing to change.
  if (::fchmodat(dir_fd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0 || errno == EOPNOTSUPP) return {};
  return Fail(ErrnoError("chmod", JoinPath(dir, name), errno));
}

// The shared download folder lives in /tmp, which everyone may write: each
// level is made without following a link and must be a real folder of ours
// that nobody else can write, before anything is made inside it.
Result<void> ensurePrivateTempDir() {
  // The parent comes first, since the check on a folder means little while others could swap it
  // from above.
  for (const std::string& dir : {std::string("/tmp/kvr-agent"), std::string(kTempDir)}) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir", dir, errno));
    struct stat st {};
    // lstat, not stat: a link planted under this name must show up as a link and fail the S_ISDIR
    // test.
    if (::lstat(dir.c_str(), &st) != 0) return Fail(ErrnoError("lstat", dir, errno));
    // The mask 022 picks the write bits of group and others: 0755 & 022 is 0 and passes, 0775 &
    // 022 is 020 and is refused. A folder that existed already is held to the same rule as a new
    // one.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
      return Fail(Errorf("{}: not a private folder (owner {}, mode {})", dir, st.st_uid, FormatOctal(st.st_mode & 07777)));
    }
  }
  return {};
}

// Copies the verified download into the mods folder under a name that the
// scanner and the game ignore, flushes it and renames it into place, so the
// jar appears whole or not at all: for a temporary folder on another file
// system than the server.
Result<void> copyIntoPlace(const std::string& from, int mods_fd, const std::string& mods_dir,
                           const std::string& name) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(ErrnoError("open", from, errno));
  std::string temp;
  UniqueFd out;
  for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
    temp = ".kvr-mod-" + randomHex(8) + ".tmp";
    // O_EXCL makes a taken name fail with EEXIST, and the loop then draws another, up to 100
    // times. Mode 0600 keeps the half-written copy from other users until the fchmod below.
    out.reset(::openat(mods_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0 && errno != EEXIST) return Fail(ErrnoError("open", JoinPath(mods_dir, temp), errno));
  }
  if (out.get() < 0) return Fail(ErrnoError("open", JoinPath(mods_dir, temp), EEXIST));
  const std::string temp_path = JoinPath(mods_dir, temp);
  auto copied = [&]() -> Result<void> {
    if (::fchmod(out.get(), 0644) != 0) return Fail(ErrnoError("chmod", temp_path, errno));
    std::string buf(256 * 1024, '\0');
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(ErrnoError("read", from, errno));
      if (n == 0) break;
      if (auto ok = WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), temp_path); !ok) return ok;
    }
    // Flushed before the rename, so that a crash cannot leave the final name on a jar whose data
    // never reached the disk.
    if (::fsync(out.get()) != 0) return Fail(ErrnoError("sync", temp_path, errno));
    // Closed by hand because the destructor has no way to report an error; release() keeps it from
    // closing the same number a second time.
    if (::close(out.release()) != 0) return Fail(ErrnoError("close", temp_path, errno));
    if (renameNoReplace(mods_fd, temp, mods_fd, name) != 0) {
      return Fail(ErrnoError2("rename", temp_path, JoinPath(mods_dir, name), errno));
    }
    return {};
  }();
  // Covers every failure inside the lambda, the rename included. After success the temporary name
  // no longer exists, so there is nothing to remove.
  if (!copied) ::unlinkat(mods_fd, temp.c_str(), 0);
  return copied;
}

using DigestCheck = std::function<Result<void>(const std::string& path)>;

// Runs the whole install: `check` gets the path of the finished download and decides whether it
// may go on. The callback is called at most once and before this returns, so it may capture the
// caller's locals by reference.
Result<ActionResponse> installVerified(const std::string& root, const std::string& url, const std::string& filename,
                                       const DigestCheck& check) {
  auto mods = openDirIn(root, "mods", true);
  if (!mods) return Fail(Wrap("create mods dir", mods.error()));
  const std::string mods_dir = JoinPath(root, "mods");
  // An early answer that spares a pointless download. The name may still be taken while the
  // download runs; the rename at the end has to deal with that.
  if (existsAt(mods->get(), filename, true)) return Fail(Errorf("mod already exists: {}", filename));

  if (auto ok = ensurePrivateTempDir(); !ok) return Fail(Wrap("create temp dir", ok.error()));
  std::string temp = std::string(kTempDir) + "/kvr-mod-XXXXXX.jar";
  // The 4 is the length of ".jar", the part after the six X that stays as written. The call fills
  // in the X in place, so `temp` holds the real name from here on.
  UniqueFd fd(::mkostemps(temp.data(), 4, O_CLOEXEC));
  if (fd.get() < 0) return Fail(Wrap("create temp file", ErrnoError("open", temp, errno)));
  // Removed on every way out, unless it was renamed away (another install
  // may take the free name then).
  struct RemoveTemp {
    // A reference, so `temp` must be declared before the guard and stay unchanged while it lives.
    const std::string& path;
    bool moved = false;
    ~RemoveTemp() {
      if (!moved) ::unlink(path.c_str());
    }
  } remove_temp{temp};
  // Only the name is needed from here: downloadArtifact opens the file again by path.
  if (::close(fd.release()) != 0) return Fail(Wrap("close temp file", ErrnoError("close", temp, errno)));

  if (auto ok = downloadArtifact(url, temp); !ok) return Fail(ok.error());
  if (auto ok = check(temp); !ok) return Fail(ok.error());

  // mkostemps created the file with mode 0600; without this the game server's user could not read
  // a jar owned by the agent.
  if (::chmod(temp.c_str(), 0644) != 0) return Fail(Wrap("chmod temp file", ErrnoError("chmod", temp, errno)));
  const std::string final_path = JoinPath(mods_dir, filename);
  if (renameNoReplace(AT_FDCWD, temp, mods->get(), filename) == 0) {
    remove_temp.moved = true;
  } else {
    const int err = errno;
    // EXDEV means that /tmp and the server lie on different file systems, where a rename cannot
    // work and a copy must. `moved` stays false then, so the guard still deletes the download.
    if (err != EXDEV) return Fail(Wrap("install mod", ErrnoError2("rename", temp, final_path, err)));
    if (auto ok = copyIntoPlace(temp, mods->get(), mods_dir, filename); !ok) return Fail(Wrap("install mod", ok.error()));
  }
  if (auto ok = chmodNoFollow(mods->get(), mods_dir, filename, 0644); !ok) return Fail(Wrap("set permissions", ok.error()));
  ::fsync(mods->get());
  InvalidateCache(root);
  return ActionResponse{true, "installed", true};
}

}  // namespace

// The variable replaces the built-in hosts rather than adding to them. Commas and blanks both
// separate, so "a.example, b.example" gives two hosts, while an unset, blank or "," value falls
// back to the defaults.
std::vector<std::string> allowedHosts() {
  const char* env = std::getenv("KVR_MOD_ALLOWED_HOSTS");
  std::vector<std::string> hosts;
  if (env != nullptr) {
    std::string list = env;
    std::replace(list.begin(), list.end(), ',', ' ');
    for (std::string_view host : SplitFields(list)) hosts.emplace_back(host);
  }
  if (hosts.empty()) hosts = {"artifacts.korvane.internal", "cdn.modrinth.com"};
  return hosts;
}

// Compares whole names: an entry "cdn.modrinth.com" does not admit "x.cdn.modrinth.com".
bool isAllowedHost(std::string_view host) {
  auto hosts = allowedHosts();
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return EqualFold(h, host); });
}

Result<void> validateArtifactURL(std::string_view raw) {
  auto url = parseURL(raw);
  if (!url) return Fail("invalid artifact_url");
  if (ToLower(url->scheme) != "https") return Fail("artifact_url must use https");
  if (!isAllowedHost(url->host)) return Fail("artifact_url host not allowed");
  return {};
}

Result<void> validateExpectedHash(std::string_view text) {
  if (text.size() <= 6 || !text.starts_with("sha256:")) return Fail("artifact_hash must start with sha256:");
  // 71 is the 7 characters of "sha256:" plus 64 digits. Capital digits may pass because VerifyHash
  // compares without regard to case.
  if (text.size() != 71) return Fail("artifact_hash must include 64 hex characters");
  if (!isHexDigits(text.substr(7), true)) return Fail("artifact_hash contains non-hex characters");
  return {};
}

// Returns bare lower-case digits, the form VerifyHashWithAlgorithm expects. Lowering comes first,
// so "SHA1:" is recognised too: with 40 digits the text has 45 characters, and dropping the 5 of
// the lead leaves 40. The lead is optional.
Result<std::string> normalizeExpectedHash(std::string_view raw, size_t length, std::string_view prefix) {
  std::string v(Trim(ToLower(raw)));
  const std::string lead = std::string(prefix) + ":";
  if (v.starts_with(lead)) v.erase(0, lead.size());
  if (v.size() != length) return Fail(Errorf("{} must include {} hex characters", prefix, length));
  if (!isHexDigits(v, false)) return Fail(Errorf("{} contains non-hex characters", prefix));
  return v;
}

Result<void> VerifyHash(const std::string& path, std::string_view expected) {
  if (auto ok = validateExpectedHash(expected); !ok) return ok;
  auto digest = digestFile(path, "sha256");
  if (!digest) return Fail(digest.error());
  if (!EqualFold(*digest, expected.substr(7))) return Fail("sha256 mismatch");
  return {};
}

// `expected` must be bare digits: a lead such as "sha1:" is not removed here and would end in a
// mismatch. An empty value fails before the file is opened.
Result<void> VerifyHashWithAlgorithm(const std::string& path, std::string_view expected, std::string_view algorithm) {
  std::string want(Trim(ToLower(expected)));
  if (want.empty()) return Fail("missing expected hash");
  auto digest = digestFile(path, algorithm);
  if (!digest) return Fail(digest.error());
  if (*digest != want) return Fail(Errorf("{} mismatch", algorithm));
  return {};
}

std::chrono::nanoseconds downloadTimeout() {
  const char* env = std::getenv("KVR_MOD_DOWNLOAD_TIMEOUT");
  if (env == nullptr) return kDefaultDownloadTimeout;
  auto parsed = ParseDuration(Trim(env));
  // Zero, negative and unreadable values fall back to the default, so the variable cannot switch
  // the timeout off.
  if (!parsed || *parsed < std::chrono::nanoseconds(1)) return kDefaultDownloadTimeout;
  return *parsed;
}

Result<void> downloadArtifact(const std::string& url, const std::string& destination) {
  httpclient::GetOptions options;
  // Rounded up, because a setting below one millisecond would otherwise be cut to 0.
  options.timeout = std::chrono::ceil<std::chrono::milliseconds>(downloadTimeout());
  // Applies the rules of validateArtifactURL to each redirect put to it, since an allowed host may
  // point elsewhere.
  options.approve_redirect = [](const std::string& next, int hops) -> Result<void> {
    if (hops >= 3) return Fail("too many redirects");
    auto target = parseURL(next);
    if (!target || ToLower(target->scheme) != "https") return Fail("redirected to non-https url");
    if (!isAllowedHost(target->host)) return Fail("redirected to disallowed host");
    return {};
  };
  UniqueFd out;
  // Opens the destination only once the final address, the status and any announced length have
  // passed, so an error page is never written as a jar. The sink depends on `out` being open by
  // then.
  options.on_response = [&](const httpclient::Response& response) -> Result<void> {
    if (response.final_url.empty()) return Fail("invalid download response");
    if (!isAllowedHTTPS(parseURL(response.final_url))) return Fail("final download url not allowed");
    if (response.status != 200) return Fail(Errorf("download failed: status {}", response.status));
    if (response.content_length && *response.content_length > kDownloadLimit) return Fail("artifact too large");
    out.reset(::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return Fail(ErrnoError("open", destination, errno));
    return {};
  };
  int64_t copied = 0;
  auto sink = [&](std::string_view chunk) -> Result<void> {
    // One byte beyond the limit is let through so that excess can be told from an exact fit. With
    // 10 bytes left to the limit and a chunk of 50, room is 11: 11 bytes are written, the count
    // passes the limit and the download fails. A body of exactly the limit succeeds.
    const auto room = static_cast<size_t>(kDownloadLimit + 1 - copied);
    chunk = chunk.substr(0, std::min(room, chunk.size()));
    if (auto ok = WriteAll(out.get(), chunk, destination); !ok) return ok;
    copied += static_cast<int64_t>(chunk.size());
    if (copied > kDownloadLimit) return Fail("artifact exceeds 200MB limit");
    return {};
  };
  auto response = httpclient::Get(url, options, sink);
  if (!response) return Fail(response.error());
  // Still closed means that on_response never opened the file, so there is no download to keep.
  if (out.get() < 0) return Fail("invalid download response");
  if (::fsync(out.get()) != 0) return Fail(ErrnoError("sync", destination, errno));
  if (::close(out.release()) != 0) return Fail(ErrnoError("close", destination, errno));
  return {};
}

// Prefers the last element of the URL path and otherwise builds a name from id and version. A name
// taken from the URL need not end in ".jar"; InstallCurated checks that afterwards.
std::string SafeInstallFilename(const InstallRequest& request) {
  if (auto url = parseURL(request.artifact_url)) {
    std::string_view base = pathBase(url->path);
    if (base != "." && base != "/" && isSafeFilename(base)) return std::string(base);
  }
  std::string_view version = Trim(request.version);
  if (!version.empty()) return sanitizeID(request.mod_id + "-" + std::string(version)) + ".jar";
  return sanitizeID(request.mod_id) + ".jar";
}

// Both branches finish checking the request before installVerified touches the disk or the
// network. An empty source means curated.
Result<ActionResponse> InstallCurated(const std::string& root, const InstallRequest& request) {
  std::string source(ToLower(Trim(request.source)));
  if (source.empty()) source = "curated";
  if (source == "curated") {
    if (!IsValidModID(request.mod_id)) return Fail("invalid mod_id");
    if (auto ok = validateArtifactURL(request.artifact_url); !ok) return Fail(ok.error());
    if (auto ok = validateExpectedHash(request.artifact_hash); !ok) return Fail(ok.error());
    std::string filename = SafeInstallFilename(request);
    if (!isSafeFilename(filename) || !ToLower(filename).ends_with(".jar")) return Fail("invalid artifact filename");
    return installVerified(root, request.artifact_url, filename,
                           [&](const std::string& path) { return VerifyHash(path, request.artifact_hash); });
  }
  if (source != "modrinth") return Fail("unsupported source");
  std::string url(Trim(request.download_url));
  if (url.empty()) return Fail("download_url required for modrinth source");
  std::string filename(Trim(request.filename));
  if (filename.empty() || !isSafeFilename(filename) || !ToLower(filename).ends_with(".jar")) {
    return Fail("invalid filename");
  }
  if (auto ok = validateArtifactURL(url); !ok) return Fail(ok.error());
  std::string algorithm;
  // Starts out as the error for a request without a hash. The stronger sha512 wins when both are
  // given, and a malformed sha512 fails the install instead of falling back to sha1.
  Result<std::string> hex = Fail("sha512 or sha1 required for modrinth source");
  if (!Trim(request.sha512).empty()) {
    algorithm = "sha512";
    hex = normalizeExpectedHash(request.sha512, 128, algorithm);
  } else if (!Trim(request.sha1).empty()) {
    algorithm = "sha1";
    hex = normalizeExpectedHash(request.sha1, 40, algorithm);
  }
  if (!hex) return Fail(hex.error());
  return installVerified(root, url, filename, [&](const std::string& path) {
    return VerifyHashWithAlgorithm(path, *hex, algorithm);
  });
}

// On success exactly one of the two names is set, and SetEnabled and DeleteMod build on that. An
// id with no file fails with kind NotExist, so callers can tell it from a bad id.
Result<ModFiles> ResolveByModID(const std::string& root, const std::string& mod_id) {
  if (!IsValidModID(mod_id)) return Fail("invalid mod_id");
  auto scan = ScanMods(root);
  if (!scan) return Fail(scan.error());
  ModFiles files;
  for (const ModInfo& mod : scan->mods) {
    if (mod.id != mod_id) continue;
    (mod.enabled ? files.enabled : files.disabled) = mod.filename;
  }
  if (!files.enabled.empty() && !files.disabled.empty()) return Fail("mod has both enabled and disabled files");
  if (files.enabled.empty() && files.disabled.empty()) return Fail(Error(ErrorKind::NotExist, "file does not exist"));
  return files;
}

Result<ActionResponse> SetEnabled(const std::string& root, const std::string& mod_id, bool enabled) {
  auto files = ResolveByModID(root, mod_id);
  if (!files) return Fail(files.error());
  const std::string action = enabled ? "enabled" : "disabled";
  // The file in the opposite state is the one to rename. If there is none, the mod is already as
  // wanted, and the call returns without touching the folder.
  const std::string& current = enabled ? files->disabled : files->enabled;
  if (current.empty()) return ActionResponse{true, action, true};  // already in that state
  // Disabling turns "a.jar" into "a.jar.disabled"; enabling cuts that suffix off again.
  std::string target = enabled ? current : current + ".disabled";
  if (enabled && target.ends_with(".disabled")) target.resize(target.size() - std::string_view(".disabled").size());

  auto mods = openDirIn(root, "mods", false);
  if (!mods) return Fail(Wrap(enabled ? "enable mod" : "disable mod", mods.error()));
  const std::string dir = JoinPath(root, "mods");
  if (existsAt(mods->get(), target, true)) {
    return Fail(Errorf("cannot {}: target file already exists", enabled ? "enable" : "disable"));
  }
  if (renameNoReplace(mods->get(), current, mods->get(), target) != 0) {
    return Fail(Wrap(enabled ? "enable mod" : "disable mod",
                     ErrnoError2("rename", JoinPath(dir, current), JoinPath(dir, target), errno)));
  }
  if (auto ok = chmodNoFollow(mods->get(), dir, target, 0644); !ok) return Fail(ok.error());
  InvalidateCache(root);
  return ActionResponse{true, action, true};
}

// Keeps the plain name when it is free. Otherwise the stamp and a counter go before the
// extensions, so "a.jar.disabled" becomes "a-<stamp>-1.jar.disabled" and still shows its state.
// Links are not followed, so even a dangling one counts as taken.
Result<std::string> uniqueRemovedPath(int dir_fd, const std::string& name) {
  if (!existsAt(dir_fd, name, false)) return name;
  std::string_view base = name;
  std::string ext;
  if (base.ends_with(".disabled")) {
    base.remove_suffix(9);
    ext = ".disabled";
  }
  if (base.ends_with(".jar")) {
    base.remove_suffix(4);
    ext = ".jar" + ext;
  }
  std::string stamp = FormatStampUTC(std::chrono::system_clock::now());
  stamp.pop_back();  // no zone letter
  for (int n = 1; n <= 100000; ++n) {
    std::string candidate = fmt::format("{}-{}-{}{}", base, stamp, n, ext);
    if (!existsAt(dir_fd, candidate, false)) return candidate;
  }
  return Fail(Errorf("no free name for {}", name));
}

// Moves the jar to mods-removed instead of erasing it, so it can be brought back by hand. Both
// folders are opened before a name is chosen, and the rename works on those same descriptors.
Result<ActionResponse> DeleteMod(const std::string& root, const std::string& mod_id) {
  auto files = ResolveByModID(root, mod_id);
  if (!files) return Fail(files.error());
  const std::string source = files->enabled.empty() ? files->disabled : files->enabled;
  auto removed = openDirIn(root, "mods-removed", true);
  if (!removed) return Fail(Wrap("create removed dir", removed.error()));
  auto mods = openDirIn(root, "mods", false);
  if (!mods) return Fail(Wrap("remove mod", mods.error()));
  auto target = uniqueRemovedPath(removed->get(), source);
  if (!target) return Fail(Wrap("remove mod", target.error()));
  const std::string removed_dir = JoinPath(root, "mods-removed");
  if (renameNoReplace(mods->get(), source, removed->get(), *target) != 0) {
    return Fail(Wrap("remove mod", ErrnoError2("rename", JoinPath(JoinPath(root, "mods"), source),
                                               JoinPath(removed_dir, *target), errno)));
  }
  if (auto ok = chmodNoFollow(removed->get(), removed_dir, *target, 0644); !ok) return Fail(ok.error());
  InvalidateCache(root);
  return ActionResponse{true, "deleted", true};
}

void WriteActionResponse(JsonWriter& out, const ActionResponse& action) {
  out.BeginObject();
  out.Field("success", action.success).Field("action", action.action).Field("restart_required", action.restart_required);
  out.EndObject();
}

}  // namespace kvr::mods
