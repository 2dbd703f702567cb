// The installation layout: release directories, the current, previous and
// program links, the migration of a flat installation, pruning, the service
// restart and the rollback guard.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/secret.h"
#include "core/service.h"
#include "core/spawn.h"
#include "update/internal.h"

namespace kvr::update {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTempPrefix = ".kvr-";
// How long the restarted agent has to come up before the guard asks it.
constexpr std::chrono::seconds kGuardDelay{25};

}  // namespace

// The values come in as positional arguments: $1 probe base URL, $2 target
// version, $3 previous link, $4 current link, $5 program link, $6 unit, $7
// the access token file or "" (read after the sleep, as the restarted agent
// reads it), $8 the agent's private copy of a token it was given in its
// environment, or "" (read and removed at once), $9 the rejected-version
// record, $10 the seconds to wait.
//
// The probe is the previous release's own program (`--probe`): it needs
// nothing the package does not ship, and it is the release that scheduled
// this guard, the one a rollback starts. Only its verdict "unhealthy" (exit 1) rolls
// back; a probe that cannot run decides nothing. The token goes to it on its
// standard input (printf is a shell builtin), never on a command line. A
// switch that was undone (a failed restart) or replaced by a later update
// since is left alone. The rejected version is recorded before the links
// go back, so the restarted agent does not apply it again. Links and the
// record are replaced by renaming, never removed first.
const std::string_view kGuardScript = R"guard(base=$1 target=$2 previous=$3 current=$4 program=$5 unit=$6 token_file=$7 token_copy=$8 record=$9 delay=${10}
token= unreadable=
if [ -n "$token_copy" ]; then
  token=$(cat -- "$token_copy") || unreadable=1
  rm -f -- "$token_copy"
fi
sleep "$delay"
if [ "$(readlink -- "$current")" != "releases/$target" ]; then
  echo "current no longer leads to $target: nothing to check"
  exit 0
fi
prev=$(readlink -f -- "$previous") || prev=
if [ -z "$prev" ] || [ ! -d "$prev" ]; then
  echo "no previous release: $target stays"
  exit 0
fi
if [ -n "$token_file" ]; then
  token=$(cat -- "$token_file") || unreadable=1
fi
if [ -z "$unreadable" ]; then
  verdict=0
  printf '%s' "$token" | "$prev/kvr-agent" --probe "$base" "$target" || verdict=$?
  if [ "$verdict" = 0 ]; then
    exit 0
  elif [ "$verdict" != 1 ]; then
    echo "probe could not run (status $verdict): $target stays" >&2
    exit "$verdict"
  fi
else
  echo "access token unreadable: $target counts as unhealthy" >&2
fi
name=${prev##*/}
tmp=${record%/*}/.kvr-guard-$$
if ! { (set -C && printf '%s\n' "$target" >"$tmp") && mv -f -- "$tmp" "$record"; }; then
  rm -f -- "$tmp"
  echo "could not record $target as rejected" >&2
fi
tmp=${current%/*}/.kvr-guard-$$
relink() {
  if ! { ln -sfn -- "$1" "$tmp" && mv -fT -- "$tmp" "$2"; }; then
    rm -f -- "$tmp"
    exit 1
  fi
}
echo "rolling back from $target to $name"
relink "releases/$name" "$current"
relink "$current/kvr-agent" "$program"
exec systemctl restart --no-block "$unit"
)guard";

namespace {

std::string dirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string tempName(const std::string& dir, const std::string& name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{}/{}{}-{:016x}", dir, kTempPrefix, name, random());
}

// A rename only reaches the disk with its directory.
void syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

std::optional<std::string> resolve(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

// Removes whatever is at `path`: a link itself, a directory with its
// contents; nothing there is fine.
kvr::Result<void> removeEntry(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(ErrnoError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove", path, errno));
    return {};
  }
  std::error_code ec;
  stdfs::remove_all(path, ec);
  if (ec) return Fail(ErrnoError("remove", path, ec.value()));
  return {};
}

kvr::Result<void> runSystemCommand(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  auto ran = Run(spec);
  if (!ran) return Fail(ran.error());
  if (!ran->status.Success()) {
    std::string_view output = Trim(ran->output);
    if (output.empty()) return Fail(ExitStatusText(ran->status));
    return Fail(fmt::format("{}: {}", ExitStatusText(ran->status), output));
  }
  return {};
}

std::string agentUnit() {
  const char* unit = std::getenv("KVR_AGENT_UNIT");
  return unit != nullptr && *unit != '\0' ? unit : "kvr-agent";
}

// The file the agent read its access token from; the guard needs the token
// for /version.
std::string tokenFile() {
  const char* file = std::getenv("KVR_AGENT_TOKEN_FILE");
  return file != nullptr ? file : "";
}

// A token given in KVR_AGENT_TOKEN: gone from the environment by now, so the
// guard gets a private copy. Set before any thread starts.
std::shared_ptr<const kvr::Secret> environment_token;

}  // namespace

Layout installLayout() { return Layout{"/opt/kvr-agent"}; }

kvr::Result<void> replaceSymlink(const std::string& target, const std::string& link) {
  const std::string dir = dirOf(link);
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = tempName(dir, baseOf(link));
    int made;
    do {
      made = ::symlink(target.c_str(), temp.c_str());
    } while (made != 0 && errno == EINTR);
    if (made == 0) break;
    if (errno != EEXIST || attempt == 3) return Fail(ErrnoError2("symlink", target, link, errno));
  }
  struct stat st{};
  if (::lstat(link.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto removed = removeEntry(link); !removed) {
      ::unlink(temp.c_str());
      return Fail(removed.error());
    }
  }
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(ErrnoError2("symlink", target, link, err));
  }
  syncDir(dir);
  return {};
}

namespace {

// Reads `fd` (opened from `path`) to its end in 64 KiB chunks; stops at the
// first error of the read or of `sink`.
kvr::Result<void> readChunks(int fd, const std::string& path,
                             const std::function<kvr::Result<void>(std::string_view)>& sink) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(ErrnoError("read", path, errno));
    if (got == 0) return {};
    if (auto taken = sink(std::string_view(buffer, static_cast<std::size_t>(got))); !taken) return taken;
  }
}

}  // namespace

kvr::Result<void> copyFile(const std::string& source, const std::string& destination) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(ErrnoError("open", source, errno));
  auto out = ReplacementFile::Create(destination, 0755);
  if (!out) return Fail(out.error());
  if (auto copied = readChunks(in.get(), source, [&](std::string_view chunk) { return out->Write(chunk); }); !copied) {
    return Fail(copied.error());
  }
  if (auto mode = out->SetMode(0755); !mode) return Fail(mode.error());
  return out->Commit();
}

kvr::Result<void> copyHolder(const std::string& from, const std::string& to) {
  const std::string source = from + "/kvr-holder";
  struct stat st{};
  if (::stat(source.c_str(), &st) != 0 && errno == ENOENT) {
    Logf("[update] no kvr-holder beside {}: {} gets none", from, to);
    return {};
  }
  return copyFile(source, to + "/kvr-holder");
}

kvr::Result<void> ensureCurrentSymlinks(const Layout& layout, std::string_view current) {
  // A program path that is a file is a flat installation, or a package
  // installed again over a release layout: either way the running program.
  struct stat st{};
  if (::lstat(layout.current().c_str(), &st) == 0 &&
      (::lstat(layout.program().c_str(), &st) != 0 || S_ISLNK(st.st_mode))) {
    return {};
  }
  if (!isReleaseName(current)) return Fail(fmt::format("invalid version {}", Quote(current)));
  const std::string dir = layout.release(current);
  if (auto made = MkdirAll(dir, 0755); !made) return Fail(made.error());
  const std::string holder = dir + "/kvr-holder";
  if (::lstat(holder.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(ErrnoError("lstat", holder, errno));
    if (auto copied = copyHolder(layout.base, dir); !copied) return Fail(copied.error());
  }
  const std::string binary = dir + "/kvr-agent";
  if (::lstat(binary.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(ErrnoError("lstat", binary, errno));
    if (auto copied = copyFile(layout.program(), binary); !copied) return Fail(copied.error());
  }
  if (auto linked = replaceSymlink("releases/" + std::string(current), layout.current()); !linked) {
    return Fail(linked.error());
  }
  return replaceSymlink(layout.current() + "/kvr-agent", layout.program());
}

kvr::Result<void> updateSymlinks(const Layout& layout, std::string_view target, std::string_view running) {
  if (auto linked = replaceSymlink("releases/" + std::string(running), layout.previous()); !linked) {
    return Fail(linked.error());
  }
  return replaceSymlink("releases/" + std::string(target), layout.current());
}

std::optional<std::string> readLink(const std::string& path) {
  std::error_code ec;
  stdfs::path target = stdfs::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.string();
}

LinkSnapshot snapshotLinks(const Layout& layout) {
  return {readLink(layout.current()), readLink(layout.previous()), readLink(layout.program())};
}

kvr::Result<void> restoreLinks(const Layout& layout, const LinkSnapshot& snapshot) {
  const std::pair<const std::optional<std::string>*, std::string> links[] = {
      {&snapshot.current, layout.current()}, {&snapshot.previous, layout.previous()}, {&snapshot.program, layout.program()}};
  for (const auto& [target, link] : links) {
    if (*target == readLink(link)) continue;
    auto put = *target ? replaceSymlink(**target, link) : removeEntry(link);
    if (!put) return Fail(put.error());
  }
  return {};
}

std::string readRejected(const Layout& layout) {
  auto text = ReadRegularFile(layout.rejectedFile(), 4096);
  if (!text) return "";
  std::string version = normalizeVersion(*text);
  return isReleaseName(version) ? version : "";
}

void clearRejected(const Layout& layout) { (void)::unlink(layout.rejectedFile().c_str()); }

void removeStaleTempLinks(const Layout& layout) {
  std::error_code ec;
  for (stdfs::directory_iterator it(layout.base, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kTempPrefix)) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == stdfs::file_type::symlink) ::unlink(it->path().c_str());
  }
}

std::vector<Rel> pruneSelection(std::vector<Rel> releases, const std::vector<std::string>& protected_paths, int keep) {
  std::erase_if(releases, [](const Rel& rel) { return !isSemverLike(rel.name); });
  std::stable_sort(releases.begin(), releases.end(),
                   [](const Rel& a, const Rel& b) { return compareVersions(a.name, b.name) > 0; });
  std::vector<Rel> remove;
  for (std::size_t i = static_cast<std::size_t>(std::max(keep, 0)); i < releases.size(); ++i) {
    if (std::find(protected_paths.begin(), protected_paths.end(), releases[i].path) == protected_paths.end()) {
      remove.push_back(releases[i]);
    }
  }
  return remove;
}

kvr::Result<void> pruneOldReleases(const Layout& layout, int keep) {
  const std::string releases_dir = resolve(layout.releases()).value_or(layout.releases());
  std::vector<Rel> releases;
  std::error_code ec;
  stdfs::directory_iterator it(releases_dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return Fail(ErrnoError("open", releases_dir, ec.value()));
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail(ErrnoError("readdirent", releases_dir, ec.value()));
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != stdfs::file_type::directory) continue;
    releases.push_back({it->path().filename().string(), it->path().string()});
  }
  std::vector<std::string> protected_paths;
  for (const std::string& link : {layout.current(), layout.previous()}) {
    if (auto target = resolve(link)) protected_paths.push_back(*target);
  }
  for (const Rel& rel : pruneSelection(std::move(releases), protected_paths, keep)) {
    std::error_code remove_ec;
    stdfs::remove_all(rel.path, remove_ec);
    if (remove_ec) Logf("[update] prune failed for {}: {}", rel.path, ErrnoError("remove", rel.path, remove_ec.value()));
  }
  return {};
}

std::string probeBaseURL(std::string_view listen_address) {
  std::size_t colon = listen_address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? std::string_view{} : listen_address.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? listen_address : listen_address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string probe_host(host);
  if (host.empty() || host == "0.0.0.0") probe_host = "127.0.0.1";
  if (host == "::") probe_host = "::1";
  if (probe_host.find(':') != std::string::npos) probe_host = "[" + probe_host + "]";
  return fmt::format("http://{}:{}", probe_host, port);
}

std::vector<std::string> guardArguments(const Layout& layout, std::string_view target, std::string_view probe_url,
                                        std::string_view token_copy, std::chrono::seconds delay) {
  return {std::string(probe_url), std::string(target), layout.previous(),   layout.current(),
          layout.program(),       agentUnit(),         tokenFile(),         std::string(token_copy),
          layout.rejectedFile(),  std::to_string(delay.count())};
}

// systemd expands "$NAME" and "${NAME}" in a service's command line, the
// one systemd-run hands it included: the guard script's own "${10}" and
// "${prev##*/}" came out empty. "$$" stands for a literal "$".
std::string literalForUnit(std::string_view argument) {
  std::string out;
  out.reserve(argument.size());
  for (char c : argument) {
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

kvr::Result<void> scheduleRollbackGuard(const Layout& layout, std::string_view target_version) {
  const std::string target = normalizeVersion(target_version);
  if (target.empty()) return {};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string unit =
      fmt::format("kvr-agent-update-verify-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  // In the install folder, which only root may write; the guard removes it
  // as soon as it has read it.
  std::string token_copy;
  if (environment_token) {
    token_copy = fmt::format("{}/{}guard-token-{}", layout.base, kTempPrefix, unit);
    if (auto written = WriteFileAtomic(token_copy, environment_token->view(), 0600); !written) {
      return Fail(Wrap("schedule rollback guard", written.error()));
    }
  }
  std::vector<std::string> command = {"/bin/sh", "-c", std::string(kGuardScript), unit};
  for (std::string& argument : guardArguments(layout, target, probeBaseURL(ListenAddress()), token_copy, kGuardDelay)) {
    command.push_back(std::move(argument));
  }
  std::vector<std::string> argv = {"systemd-run", "--unit", unit, "--collect"};
  for (const std::string& argument : command) argv.push_back(literalForUnit(argument));
  auto ran = runSystemCommand(std::move(argv));
  if (!ran) {
    if (!token_copy.empty()) ::unlink(token_copy.c_str());
    return Fail(Wrap("schedule rollback guard", ran.error()));
  }
  return {};
}

void SetEnvironmentToken(std::shared_ptr<const kvr::Secret> token) { environment_token = std::move(token); }

kvr::Result<void> restartService() { return runSystemCommand({"systemctl", "restart", "--no-block", agentUnit()}); }

}  // namespace kvr::update
