/*
 * Brings the labels block of the collector's configuration in line with a container's metadata and
 * gets the service to load it. EnsureConfig repeats ensureConfigOnce, which derives the labels,
 * reads the file, builds the new text in memory, writes it to the temporary path, renames it over
 * the original and then restarts and checks the service. Finding the block is pure text work on
 * top of CodeScanner. Files, processes, sleeping and the network are reached through the
 * std::function variables defined below the helpers. Between attempts only the applied flag is
 * carried over, because a second attempt finds the file already rewritten.
 */
#include "alloy/alloy.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloy/internal.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/spawn.h"

namespace kvr::alloy {

namespace {

using namespace std::chrono_literals;

// Slept between attempts only, so three failing attempts cost two pauses.
constexpr Duration kAttemptPause = 1s;
constexpr Duration kDialTimeout = 3s;
constexpr std::string_view kKeyword = "external_labels";
// Fixes the order of the rendered lines, which a LabelMap would otherwise give by name. A label
// missing from this list is not rendered.
constexpr std::array<std::string_view, 5> kLabelOrder = {"job", "instance", "collector", "role", "vmid"};

// Walks the collector's syntax and yields only the bytes outside strings
// ("..." with backslash escapes, `...` raw) and comments (// to the end of the
// line, /* ... */): a brace or quote inside those must not count.
struct CodeScanner {
  std::string_view text;
  std::size_t pos = 0;

  // The position of the next such byte at or after pos, or npos; pos moves past it.
  std::size_t next() {
    const std::size_t n = text.size();
    while (pos < n) {
      const char c = text[pos];
      const char following = pos + 1 < n ? text[pos + 1] : '\0';
      if (c == '"') {
        for (++pos; pos < n; ++pos) {
          if (text[pos] == '\\') {
            // Steps onto the escaped byte, and the loop's own increment then passes it, so \" does
            // not end the string. After a backslash in the last position pos is n + 1, which is
            // why the line after the loop clamps it.
            ++pos;
          } else if (text[pos] == '"') {
            break;
          }
        }
        pos = std::min(pos + 1, n);
      } else if (c == '`') {
        const std::size_t close = text.find('`', pos + 1);
        // An unterminated raw string swallows the rest of the text, so nothing behind it is
        // reported as code.
        pos = close == std::string_view::npos ? n : close + 1;
      } else if (c == '/' && following == '/') {
        const std::size_t eol = text.find('\n', pos);
        // Stops on the newline, not behind it; the newline itself is then yielded as a code byte.
        pos = eol == std::string_view::npos ? n : eol;
      } else if (c == '/' && following == '*') {
        const std::size_t close = text.find("*/", pos + 2);
        pos = close == std::string_view::npos ? n : close + 2;
      } else {
        return pos++;
      }
    }
    return std::string_view::npos;
  }
};

// An attempt's result travels with its error: the next attempt needs Applied
// even when this one failed.
struct Attempt {
  Result result;
  // Empty for a skipped container type as well as for success.
  std::optional<Error> err;
};

// Trimmed and in lower case, so " Dev" and "dev" are the same type to isManaged and to the role
// label.
std::string managedContainerType(const state::Config& config) { return ToLower(Trim(config.container_type)); }

bool isManaged(const state::Config& config) {
  const std::string type = managedContainerType(config);
  return type == "game" || type == "dev";
}

// inet_pton takes a bare numeric address only: a host name, a port or brackets make this false.
bool parsesAsIP(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, address.c_str(), &v4) == 1 || inet_pton(AF_INET6, address.c_str(), &v6) == 1;
}

std::string parentDir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A path without a slash lies in the working directory. A slash at index 0 means the root, where
  // substr(0, 0) would give an empty path.
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// write may take fewer bytes than it was offered, so the view is shortened by what went out until
// nothing is left. Empty data succeeds without a call.
kvr::Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

kvr::Result<FileContent> readRegularFile(const std::string& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold the request.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // O_NOFOLLOW makes the open fail when the last component of the path is a symbolic link.
  if (fd.get() < 0) return Fail(ErrnoError("open", path, errno));
  // The checks go through the open descriptor, so they concern the very file that is read below,
  // even if the path is replaced in the meantime.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} is not a regular file", path));
  if (static_cast<std::size_t>(st.st_size) > kMaxConfigBytes) return Fail(Errorf("{} is larger than 1 MB", path));
  FileContent content;
  // The mask drops set-id and sticky bits, so the replacement file does not take them over.
  content.ownership = Ownership{st.st_mode & 0777, st.st_uid, st.st_gid};
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    // The size may have grown since the stat.
    if (content.text.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
      return Fail(Errorf("{} is larger than 1 MB", path));
    }
    content.text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return content;
}

// The path is cleared first and then created with O_EXCL, which fails if something has reappeared
// there in between. The 0600 mode holds until fill has set the real owner and mode.
kvr::Result<void> writeFresh(const std::string& path, std::string_view data, const Ownership& ownership) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove", path, errno));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Nothing was created here, so there is nothing to unlink; failures after this point do remove
  // the file.
  if (fd.get() < 0) return Fail(ErrnoError("open", path, errno));
  auto fill = [&]() -> kvr::Result<void> {
    // Owner first: a chown clears the mode's set-id bits.
    if (::fchown(fd.get(), ownership.uid, ownership.gid) != 0) return Fail(ErrnoError("chown", path, errno));
    // fchmod is not subject to the umask, unlike the mode given to open.
    if (::fchmod(fd.get(), ownership.mode) != 0) return Fail(ErrnoError("chmod", path, errno));
    if (auto written = writeAll(fd.get(), data, path); !written) return written;
    // The data must be on disk before a rename makes it the live configuration, or a crash could
    // leave the final name on an incomplete file.
    if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sync", path, errno));
    // Closed by hand so that an error is reported; release gives the descriptor up first, so that
    // it is not closed twice.
    if (::close(fd.release()) != 0) return Fail(ErrnoError("close", path, errno));
    return {};
  };
  auto filled = fill();
  if (!filled) ::unlink(path.c_str());
  return filled;
}

kvr::Result<void> removePath(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(ErrnoError("remove", path, errno));
  return {};
}

// rename swaps the file in one step, so a reader of `to` sees the whole old text or the whole new
// one. Both paths must be on the same file system.
kvr::Result<void> renameAndSync(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(ErrnoError2("rename", from, to, errno));
  // The rename is the change; losing it to a crash would bring the old labels back.
  const std::string dir = parentDir(to);
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: the rename has already taken effect, so a failed sync must not be reported as a
  // failed replacement.
  if (dir_fd.get() >= 0) (void)::fsync(dir_fd.get());
  return {};
}

// Connects without blocking and waits in poll, which is what lets the timeout be enforced. The
// host must be a dotted IPv4 address; a name or an IPv6 address ends in "invalid address".
kvr::Result<UniqueFd> dialTCP(const std::string& host, int port, Duration timeout) {
  const std::string address = fmt::format("{}:{}", host, port);
  auto dialError = [&](std::string what, ErrorKind kind = ErrorKind::Other) {
    return Error(kind, fmt::format("dial tcp {}: {}", address, what));
  };
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // The port is tested here because htons above has already cut it to 16 bits: 65537 would have
  // become 1. The address is not used before this test.
  if (port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return Fail(dialError("invalid address"));
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(dialError("socket: " + ErrnoText(errno)));
  // A connection may be made at once, and then there is nothing to wait for.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (errno != EINPROGRESS) return Fail(dialError("connect: " + ErrnoText(errno)));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return Fail(dialError("i/o timeout", ErrorKind::Timeout));
    pollfd pfd{fd.get(), POLLOUT, 0};
    // The cast drops fractions of a millisecond, so one is added: with 2.7 ms left poll waits up
    // to 3 ms and the deadline has passed when it returns, instead of a short extra round.
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0) {
      // The time left is computed afresh from the fixed deadline, so signals cannot stretch the
      // timeout.
      if (errno == EINTR) continue;
      return Fail(dialError("poll: " + ErrnoText(errno)));
    }
    // Goes back to the deadline test, which builds the timeout error.
    if (ready == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // Writability says only that the connection attempt has ended; SO_ERROR says how, with 0 for
    // an established connection.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Fail(dialError("connect: " + ErrnoText(err)));
    return fd;
  }
}

// An active unit may not have opened its port yet, so a TCP connection is tried as well. A refused
// connection fails at once; waiting and trying again is left to EnsureConfig.
kvr::Result<void> validateAlloy() {
  const std::string service(kService);
  if (auto active = runCommand("systemctl", {"is-active", "--quiet", service}); !active) {
    return Fail(Wrap("alloy service is not active", active.error()));
  }
  auto conn = dialTimeout(std::string(kListenHost), kListenPort, kDialTimeout);
  if (!conn) return Fail(Wrap(fmt::format("alloy is not listening on :{}", kListenPort), conn.error()));
  return {};
}

// A restart that succeeds but fails the check counts as a failure, so that the caller tries again.
// The attempt number serves the log line only.
kvr::Result<void> restartAndValidate(int64_t vmid, const LabelMap& labels, int attempt) {
  Logf("[alloy] vmid={} action=restart status=attempt attempt={}/{} service={}", vmid, attempt, kAttempts, kService);
  auto fail = [&](const Error& err) {
    Logf("[alloy] vmid={} action=restart status=failed err={} labels={}", vmid, err, formatLabels(labels));
  };
  if (auto restarted = runCommand("systemctl", {"restart", std::string(kService)}); !restarted) {
    fail(restarted.error());
    return Fail(Wrap("restart alloy", restarted.error()));
  }
  if (auto valid = validateAlloy(); !valid) {
    fail(valid.error());
    return valid;
  }
  Logf("[alloy] vmid={} action=restart status=success labels={}", vmid, formatLabels(labels));
  return {};
}

// Returns early with out.err set on failure. Result.applied stays false until the new text is in
// place or a forced restart is due, which lets the caller tell a failure before the change from
// one after it.
Attempt ensureConfigOnce(const state::Config& config, int attempt, bool force_restart) {
  const int64_t vmid = config.vmid;
  Attempt out;
  Logf("[alloy] vmid={} action=render status=attempt type={}", vmid, config.container_type);
  // A skip is a success: no error, no labels, applied false, so EnsureConfig returns after its
  // first attempt.
  if (!isManaged(config)) {
    Logf("[alloy] vmid={} action=render status=skipped type={}", vmid, config.container_type);
    return out;
  }
  auto labels = Labels(config);
  if (!labels) {
    Logf("[alloy] vmid={} action=render status=failed err={}", vmid, labels.error());
    out.err = labels.error();
    return out;
  }
  Logf("[alloy] vmid={} action=render status=labels labels={}", vmid, formatLabels(*labels));
  out.result.labels = *labels;

  const std::string path(kConfigPath);
  const std::string temp(kTempPath);
  // The owner and mode come along with the text because the replacement is a new file, which would
  // otherwise belong to this process.
  auto old = readFile(path);
  if (!old) {
    out.err = Wrap("read alloy config", old.error());
    return out;
  }
  auto replaced = ReplaceExternalLabelsBlock(old->text, *labels);
  if (!replaced) {
    out.err = replaced.error();
    return out;
  }
  // Written before the comparison, so the unchanged case below has to remove it again. The
  // temporary file lies in the same directory as the configuration, as the rename requires.
  if (auto written = writeFile(temp, *replaced, old->ownership); !written) {
    out.err = Wrap("write alloy temp config", written.error());
    return out;
  }

  // Compares bytes, so a block with the right labels but another layout counts as a change once.
  // The rendered block then reproduces itself and later calls end here.
  if (*replaced == old->text) {
    // A temporary file that is already gone is as good as removed.
    if (auto removed = removeFile(temp); !removed && !Is(removed.error(), ErrorKind::NotExist)) {
      out.err = Wrap("remove unchanged alloy temp config", removed.error());
      return out;
    }
    if (!force_restart) {
      Logf("[alloy] vmid={} action=render status=unchanged", vmid);
      return out;
    }
    Logf("[alloy] vmid={} action=render status=unchanged restart_retry=true", vmid);
  } else {
    if (auto renamed = renameFile(temp, path); !renamed) {
      (void)removeFile(temp);
      out.err = Wrap("replace alloy config", renamed.error());
      return out;
    }
    Logf("[alloy] vmid={} action=render status=changed path={}", vmid, path);
  }
  // Set before the restart is tried, so that a failed restart still reports the replaced file.
  out.result.applied = true;
  if (auto restarted = restartAndValidate(vmid, *labels, attempt); !restarted) out.err = restarted.error();
  return out;
}

}  // namespace

// The code above calls these variables, not the functions they start with, so assigning to one
// redirects that step without touching its caller.
std::function<kvr::Result<FileContent>(const std::string&)> readFile = readRegularFile;
std::function<kvr::Result<void>(const std::string&, std::string_view, const Ownership&)> writeFile = writeFresh;
std::function<kvr::Result<void>(const std::string&)> removeFile = removePath;
std::function<kvr::Result<void>(const std::string&, const std::string&)> renameFile = renameAndSync;
std::function<kvr::Result<void>(const std::string&, const std::vector<std::string>&)> runCommand = runSystemCommand;
std::function<void(Duration)> sleepFunc = [](Duration d) { std::this_thread::sleep_for(d); };
std::function<kvr::Result<UniqueFd>(const std::string&, int, Duration)> dialTimeout = dialTCP;
std::function<kvr::Result<std::string>()> localIPFunc = localIPv4;

// Returns at the first attempt without an error. The result of a failed attempt is dropped except
// for its applied flag.
kvr::Result<Result> EnsureConfig(const state::Config& config) {
  bool force_restart = false;
  Attempt last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    last = ensureConfigOnce(config, attempt, force_restart);
    // Suppose attempt 1 replaces the file and its restart fails. Attempt 2 finds the text
    // unchanged and would report success with the service still unchecked; the flag makes it
    // restart instead.
    force_restart = last.result.applied;
    if (!last.err) return last.result;
    Logf("[alloy] vmid={} action=update status=failed attempt={}/{} err={}", config.vmid, attempt, kAttempts,
         *last.err);
    if (attempt < kAttempts) sleepFunc(kAttemptPause);
  }
  // Reached only when the last attempt failed, so the error is set. This relies on kAttempts being
  // at least 1.
  return Fail(*last.err);
}

kvr::Result<LabelMap> Labels(const state::Config& config) {
  if (!isManaged(config)) return Fail(Errorf("unsupported alloy container type: {}", Quote(config.container_type)));
  if (config.vmid <= 0) return Fail("missing required container metadata: vmid");
  // A configured address wins; the interfaces are asked only when it is blank. Either source goes
  // through the same address check below.
  std::string address(Trim(config.container_ip));
  if (address.empty()) {
    auto local = localIPFunc();
    if (!local) return Fail(local.error());
    address = *local;
  }
  if (!parsesAsIP(address)) return Fail(Errorf("invalid container_ip metadata: {}", Quote(address)));
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  // The role needs only two outcomes, since isManaged has let through nothing but "game" and
  // "dev".
  return LabelMap{
      {"job", "integrations/unix"},
      {"instance", fmt::format("{}:{}", host, kListenPort)},
      {"collector", "alloy"},
      {"role", managedContainerType(config) == "dev" ? "dev-container" : "game-container"},
      {"vmid", std::to_string(config.vmid)},
  };
}

std::string escapeAlloyString(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // One pass handles both characters, so an added backslash is not escaped again: a"b\c becomes
    // a\"b\\c.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string RenderExternalLabelsBlock(const LabelMap& labels) {
  std::string out = "  external_labels = {\n";
  for (std::string_view name : kLabelOrder) {
    auto it = labels.find(std::string(name));
    if (it == labels.end()) continue;
    // Nine is the length of "collector", the longest name, so the equals signs line up. The last
    // label keeps its comma too.
    out += fmt::format("    {:<9} = \"{}\",\n", name, escapeAlloyString(it->second));
  }
  out += "  }\n";
  return out;
}

// `open` must be the index of a brace that is code, so the first byte scanned raises the depth to
// 1. For "{a={}}" and open 0 the depth goes 1, 2, 1 and the result is 6, one past the last brace.
kvr::Result<std::size_t> matchingBraceEnd(std::string_view text, std::size_t open) {
  CodeScanner scan{text, open};
  int depth = 0;
  for (std::size_t i = scan.next(); i != std::string_view::npos; i = scan.next()) {
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}') {
      if (depth == 1) return i + 1;
      --depth;
    }
  }
  return Fail("alloy external_labels block missing closing brace");
}

kvr::Result<std::pair<std::size_t, std::size_t>> externalLabelsRange(std::string_view text) {
  const std::size_t keyword = text.find(kKeyword);
  if (keyword == std::string_view::npos) return Fail("alloy config missing external_labels block");
  // Refused even when one of the two is in a comment, so there is no choice to make about which
  // block to rewrite.
  if (text.find(kKeyword, keyword + kKeyword.size()) != std::string_view::npos) {
    return Fail("alloy config contains multiple external_labels blocks");
  }
  // The one mention inside a comment or a string is no block: whatever "="
  // and "{" follow it belong to something else.
  CodeScanner scan{text, 0};
  // The scan has to begin at the start of the text, since only from there is it known whether the
  // keyword lies inside a string or comment. If it does, the scanner jumps over it and `at` ends
  // up beyond the keyword or at npos.
  std::size_t at = scan.next();
  while (at != std::string_view::npos && at < keyword) at = scan.next();
  if (at != keyword) return Fail("alloy config missing external_labels block");

  // The same scanner goes on from behind the keyword, so the brace is looked for only after the
  // equals sign.
  scan.pos = keyword + kKeyword.size();
  std::size_t assign = scan.next();
  while (assign != std::string_view::npos && text[assign] != '=') assign = scan.next();
  if (assign == std::string_view::npos) return Fail("alloy external_labels block missing assignment");
  std::size_t open = scan.next();
  while (open != std::string_view::npos && text[open] != '{') open = scan.next();
  if (open == std::string_view::npos) return Fail("alloy external_labels block missing opening brace");
  auto close = matchingBraceEnd(text, open);
  if (!close) return Fail(close.error());
  std::size_t end = *close;

  // The blanks before the keyword give way to the block's own indentation:
  // from the start of its line when nothing else precedes it there, and
  // after other text too, or each rewrite would indent it further.
  std::size_t start = keyword;
  while (start > 0 && (text[start - 1] == ' ' || text[start - 1] == '\t')) --start;
  // The rendered block ends in a newline of its own; leaving the old one in place would add an
  // empty line at each rewrite.
  if (end < text.size() && text[end] == '\n') ++end;
  return std::pair{start, end};
}

// Splices the rendered block between the untouched text before and after the range. With "a\n", an
// indented block and "b", the blanks and the newline after the brace go with the old block and
// "a\n" and "b" stay.
kvr::Result<std::string> ReplaceExternalLabelsBlock(std::string_view text, const LabelMap& labels) {
  auto range = externalLabelsRange(text);
  if (!range) return Fail(range.error());
  std::string out(text.substr(0, range->first));
  out += RenderExternalLabelsBlock(labels);
  out += text.substr(range->second);
  return out;
}

std::string formatLabels(const LabelMap& labels) {
  std::string out;
  for (const auto& [name, value] : labels) {  // std::map: sorted by name
    if (!out.empty()) out += ' ';
    out += name;
    out += '=';
    out += Quote(value);
  }
  return out;
}

kvr::Result<std::string> localIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    // errno is saved before the message is built, as calls made on the way may change it.
    const int err = errno;
    return Fail(Errorf("read local addresses: {}", ErrnoText(err)));
  }
  std::vector<std::string> found;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null pointer here.
    if (it->ifa_addr == nullptr) continue;
    in_addr v4{};
    if (it->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      // A mapped address (::ffff:a.b.c.d) holds the IPv4 address in its last four bytes; other
      // IPv6 addresses are passed over.
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::copy_n(v6.s6_addr + 12, 4, reinterpret_cast<unsigned char*>(&v4.s_addr));
    } else {
      continue;
    }
    const uint32_t host_order = ntohl(v4.s_addr);
    if ((host_order >> 24) == 127 || (host_order >> 16) == 0xA9FE) continue;  // 127/8, 169.254/16
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) found.emplace_back(text);
  }
  ::freeifaddrs(list);
  if (found.empty()) return Fail("missing required container metadata: non-loopback IPv4");
  std::sort(found.begin(), found.end());
  return found.front();
}

kvr::Result<void> runSystemCommand(const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // For the error messages only; the program gets its arguments as separate strings.
  std::string joined;
  for (const std::string& arg : args) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  auto ran = Run(spec);
  // A program that could not be run keeps its error kind, so callers can still test for it. One
  // that ran and failed is reported below with its exit status and output.
  if (!ran) {
    return Fail(Error(ran.error().kind(), fmt::format("{} {}: {}: ", program, joined, ran.error())));
  }
  if (!ran->status.Success()) {
    return Fail(Errorf("{} {}: {}: {}", program, joined, ExitStatusText(ran->status), Trim(ran->output)));
  }
  return {};
}

}  // namespace kvr::alloy
