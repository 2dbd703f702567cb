/*
 * Turns messages into length-prefixed frames and back, moves them over sockets and pipes within a
 * deadline, and checks that a holder's folder, socket and peer belong to root. A sender builds a
 * payload of tagged fields and wraps it into a frame; the receiver gathers bytes in a reader until
 * a frame is whole, then parses its payload into fields to be looked up by tag. Numbers travel
 * big-endian. The path checks work on open directory descriptors, so that what was checked is also
 * what gets used.
 */
#include "holder/wire.h"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvr::holder::wire {

namespace {

// Writes the lowest `bytes` bytes, highest first: 0x0102 in 2 bytes gives 01 02.
void putBE(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The caller makes sure that `bytes` bytes exist from `at`. The cast to unsigned char matters: a
// plain char of 0xff could be negative and set all the higher bits.
uint64_t getBE(std::string_view in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<size_t>(i)]);
  return value;
}

Error invalid(std::string text) { return Error(ErrorKind::InvalidInput, std::move(text)); }

// Never negative, since poll takes that as no timeout at all; the cap keeps a far deadline within
// an int.
int remainingMs(int64_t until) {
  int64_t left = until - SteadyMs();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

}  // namespace

// Takes 14 bytes: 2 of tag, 4 of length (8) and 8 of value. A negative value travels as its two's
// complement bits and comes back through the cast in Fields::Int.
Message& Message::Int(Tag tag, int64_t value) {
  putBE(payload_, tag, 2);
  putBE(payload_, 8, 4);
  putBE(payload_, static_cast<uint64_t>(value), 8);
  return *this;
}

Message& Message::Str(Tag tag, std::string_view value) {
  putBE(payload_, tag, 2);
  putBE(payload_, value.size(), 4);
  payload_.append(value);
  return *this;
}

// The header holds the payload's size without the header itself, the type, and two zero bytes that
// the reader skips. A message with a single number makes 8 + 14 = 22 bytes.
std::string Message::Frame() const {
  std::string out;
  out.reserve(kHeaderBytes + payload_.size());
  putBE(out, payload_.size(), 4);
  putBE(out, static_cast<uint16_t>(type_), 2);
  putBE(out, 0, 2);
  out += payload_;
  return out;
}

// Checks every length once, so that the lookups need not. An empty payload gives no fields, and
// unknown tags are kept but never matched, so a peer may send more than this side knows.
Result<Fields> Fields::Parse(std::string payload) {
  Fields fields;
  for (size_t at = 0; at < payload.size();) {
    if (payload.size() - at < 6) return Fail(invalid("holder frame: truncated field"));
    auto tag = static_cast<uint16_t>(getBE(payload, at, 2));
    size_t size = getBE(payload, at + 2, 4);
    at += 6;
    // Compared with what is left rather than as at + size, which cannot wrap; at is never past the
    // end here. For a 14-byte number field, at is 6, and 8 bytes are needed and left.
    if (size > payload.size() - at) return Fail(invalid("holder frame: truncated field"));
    fields.fields_.push_back({tag, at, size});
    at += size;
  }
  // Fields hold offsets, not pointers, so they stay right when the payload, or later the whole
  // object, is moved.
  fields.payload_ = std::move(payload);
  return fields;
}

// Of repeated fields the last one counts; one that is not 8 bytes long is passed over as if
// absent.
std::optional<int64_t> Fields::Int(Tag tag) const {
  std::optional<int64_t> found;
  for (const Field& f : fields_) {
    if (f.tag == tag && f.size == 8) found = static_cast<int64_t>(getBE(payload_, f.at, 8));
  }
  return found;
}

// The view points into this object's payload: it must not outlive the object or a move of it. The
// last of repeated fields counts.
std::optional<std::string_view> Fields::Str(Tag tag) const {
  std::optional<std::string_view> found;
  for (const Field& f : fields_) {
    if (f.tag == tag) found = std::string_view(payload_).substr(f.at, f.size);
  }
  return found;
}

// Every value of a repeated tag, in the order sent, as for a command's arguments. The views live
// as long as those of Str.
std::vector<std::string_view> Fields::All(Tag tag) const {
  std::vector<std::string_view> all;
  for (const Field& f : fields_) {
    if (f.tag == tag) all.push_back(std::string_view(payload_).substr(f.at, f.size));
  }
  return all;
}

// Needs a non-blocking descriptor, as it reads on until EAGAIN. True means the stream is still
// open, false that the peer closed it; either way, bytes read before are there for Next.
Result<bool> FrameReader::Fill(int fd) {
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // The limit below is tested after each read, so a peer that sends without pause can neither
      // keep the caller in here nor grow the buffer without end.
      buf_.append(buf, static_cast<size_t>(n));
      // A whole frame is enough for one round; the rest stays in the socket.
      if (buf_.size() >= kHeaderBytes + max_payload_) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    return Fail(ErrnoError("read", "holder connection", errno));
  }
}

// Gives an error, nothing yet, or one frame taken off the front; call it until it gives nothing.
// With 30 bytes buffered and a first frame of 22, the other 8 stay for the next call.
Result<std::optional<Frame>> FrameReader::Next() {
  if (buf_.size() < kHeaderBytes) return std::optional<Frame>();
  size_t size = getBE(buf_, 0, 4);
  // Refused on the header alone, before the payload is waited for or stored. The bytes are not
  // taken out, so the reader keeps failing from then on.
  if (size > max_payload_) {
    return Fail(invalid(fmt::format("holder frame: {} bytes over the limit of {}", size, max_payload_)));
  }
  if (buf_.size() < kHeaderBytes + size) return std::optional<Frame>();
  Frame frame{static_cast<Type>(getBE(buf_, 4, 2)), buf_.substr(kHeaderBytes, size)};
  buf_.erase(0, kHeaderBytes + size);
  return std::optional<Frame>(std::move(frame));
}

// Tries the buffer before polling: the frame may have come along with an earlier read, and then no
// further byte need arrive. Bytes beyond the frame stay in the reader, so further reads must use
// the same one.
Result<Frame> ReadFrame(int fd, FrameReader& reader, int64_t deadline_ms) {
  const int64_t until = SteadyMs() + deadline_ms;
  for (;;) {
    auto next = reader.Next();
    if (!next) return Fail(next.error());
    if (*next) return std::move(**next);
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, remainingMs(until));
    if (ready < 0 && errno != EINTR) return Fail(ErrnoError("poll", "holder connection", errno));
    if (ready == 0) return Fail(Error(ErrorKind::Timeout, "holder did not answer in time"));
    if (ready < 0) continue;
    // Blocking descriptors (a pipe) must not wait in the read itself.
    char buf[16 * 1024];
    // A single read after each poll: it returns what is there, while a second one could block on a
    // pipe.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      reader.Append(std::string_view(buf, static_cast<size_t>(n)));
    } else if (n == 0) {
      return Fail(Error("holder connection closed"));
    } else if (errno != EINTR && errno != EAGAIN) {
      return Fail(ErrnoError("read", "holder connection", errno));
    }
  }
}

// On a timeout part of the bytes may already be out. Writing comes before polling, so a zero
// deadline still passes on what fits at once.
Result<void> WriteWithin(int fd, std::string_view bytes, int64_t deadline_ms) {
  const int64_t until = SteadyMs() + deadline_ms;
  struct stat st{};
  // send's flags keep a closed peer from raising SIGPIPE and the call from blocking, but send
  // works on sockets only. A pipe goes through write and must have been made non-blocking by the
  // caller, as launch does.
  const bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  while (!bytes.empty()) {
    ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                       : ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(ErrnoError("write", "holder connection", errno));
    pollfd p{fd, POLLOUT, 0};
    // Reached when the descriptor took nothing. An interrupted poll goes round again with the time
    // that is left.
    int ready = ::poll(&p, 1, remainingMs(until));
    if (ready == 0) return Fail(Error(ErrorKind::Timeout, "holder connection: write timed out"));
    if (ready < 0 && errno != EINTR) return Fail(ErrnoError("poll", "holder connection", errno));
  }
  return {};
}

void PutError(Message& message, const Error& err) {
  message.Str(kTagError, err.Text()).Int(kTagErrorKind, static_cast<int64_t>(err.kind()));
}

Error GetError(const Fields& fields) {
  int64_t kind = fields.IntOr(kTagErrorKind, 0);
  // The number comes from the peer, so one outside the known kinds becomes 0 before the cast. An
  // enumerator added after Timeout would be turned into 0 as well unless this bound moves with it.
  if (kind < 0 || kind > static_cast<int64_t>(ErrorKind::Timeout)) kind = 0;
  return Error(static_cast<ErrorKind>(kind), fields.StrOr(kTagError, "holder error"));
}

void PutExit(Message& message, const ExitStatus& status, int64_t at_ms) {
  // Only one of the two tags is sent, and which one tells GetExit whether the child exited or was
  // killed by a signal.
  message.Int(status.exited ? kTagExitCode : kTagExitSignal, status.exited ? status.code : status.signal);
  message.Int(kTagExitedAt, at_ms);
}

// Empty when neither tag is there, which callers take as no exit reported. If both were, the exit
// code would win.
std::optional<std::pair<ExitStatus, int64_t>> GetExit(const Fields& fields) {
  ExitStatus status;
  if (auto code = fields.Int(kTagExitCode)) {
    status.exited = true;
    status.code = static_cast<int>(*code);
  } else if (auto signo = fields.Int(kTagExitSignal)) {
    status.signal = static_cast<int>(*signo);
  } else {
    return std::nullopt;
  }
  return std::pair{status, fields.IntOr(kTagExitedAt, 0)};
}

// For deadlines: setting the system's clock does not move it. Its values mean nothing as a date
// and must not be mixed with UnixMs.
int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t UnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Walks down from / one component at a time, each opened relative to the one before and checked
// through its descriptor. For /run/kvr-holders it checks /, then /run, then the folder itself,
// whose descriptor it returns. Repeated or trailing slashes and "." are skipped.
Result<UniqueFd> OpenRootFolder(const std::string& folder) {
  auto fail = [&](std::string why) { return Fail(Error(ErrorKind::Permission, fmt::format("holder folder {}: {}", folder, why))); };
  if (folder.empty() || folder[0] != '/') return fail("not an absolute path");
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Fail(ErrnoError("open", "/", errno));
  std::string walked;
  size_t at = 1;
  for (;;) {
    struct stat st{};
    if (::fstat(dir.get(), &st) != 0) return Fail(ErrnoError("stat", walked.empty() ? "/" : walked, errno));
    // True once no name is left to open: dir is then the folder itself and must be closed to group
    // and others. The folders above may be readable, and writable by others only with the sticky
    // bit, which stops users from renaming what root owns.
    const bool last = at >= folder.size();
    if (st.st_uid != 0) return fail(fmt::format("owned by uid {}, not by root", st.st_uid));
    if (last && (st.st_mode & 077) != 0) {
      return fail(fmt::format("mode {:04o} lets group or others in; want 0700", st.st_mode & 07777));
    }
    // Others must not be able to swap a component on the way.
    if (!last && (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return fail(fmt::format("{} is writable by others", walked.empty() ? "/" : walked));
    }
    if (last) return dir;
    size_t slash = folder.find('/', at);
    std::string part = folder.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    at = slash == std::string::npos ? folder.size() : slash + 1;
    while (at < folder.size() && folder[at] == '/') ++at;
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail("has a \"..\" component");
    walked += "/" + part;
    int next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Saved because fstatat below may overwrite errno.
      int err = errno;
      // O_DIRECTORY with O_NOFOLLOW answers a link with ENOTDIR or ELOOP.
      struct stat link{};
      // Only picks the message, as the open has failed either way: ENOTDIR also comes from a plain
      // file. Other errors keep their own kind, by which PrepareFolder recognises a missing
      // folder.
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir.get(), part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode)) {
        return fail(fmt::format("{} is a symbolic link", walked));
      }
      return Fail(ErrnoError("open", walked, err));
    }
    // Closes the parent only now that the child is open.
    dir.reset(next);
  }
}

// `name` is looked up in the open folder, while `shown` serves only the messages. A link is
// examined itself instead of its target, so one that points to a root-owned socket is refused.
Result<void> CheckSocketFile(int dir_fd, const std::string& name, const std::string& shown) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(ErrnoError("stat", shown, errno));
  auto fail = [&](std::string why) { return Fail(Error(ErrorKind::Permission, fmt::format("holder socket {}: {}", shown, why))); };
  if (S_ISLNK(st.st_mode)) return fail("is a symbolic link");
  if (!S_ISSOCK(st.st_mode)) return fail("not a socket");
  if (st.st_uid != 0) return fail(fmt::format("owned by uid {}, not by root", st.st_uid));
  return {};
}

// The file's owner does not tell who answers on the socket; the kernel's record of the peer does.
Result<void> CheckPeerIsRoot(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return Fail(Error(fmt::format("holder peer: credentials: {}", ErrnoText(errno))));
  }
  if (peer.uid != 0) return Fail(Error(ErrorKind::Permission, fmt::format("holder peer: uid {} is not root", peer.uid)));
  return {};
}

// "/run/kvr-holders/a.sock" gives "/run/kvr-holders" and "a.sock"; "/a.sock" gives "/" and
// "a.sock"; a path ending in a slash has an empty name and is refused. The limit of 64 bytes also
// keeps the result of PinnedPath short enough for a socket address.
Result<std::pair<std::string, std::string>> SplitSocketPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos) {
    return Fail(invalid(fmt::format("holder socket {}: not an absolute path", path)));
  }
  std::string name = path.substr(slash + 1);
  bool plain = !name.empty() && name.size() <= 64 && name != "." && name != "..";
  for (char c : name) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_');
  }
  if (!plain) return Fail(invalid(fmt::format("holder socket {}: want a plain file name of at most 64 bytes", path)));
  return std::pair{slash == 0 ? std::string("/") : path.substr(0, slash), std::move(name)};
}

// Leads to the folder behind dir_fd even if its path has since been renamed or replaced. Works
// only in this process and while dir_fd is open.
std::string PinnedPath(int dir_fd, const std::string& name) { return fmt::format("/proc/self/fd/{}/{}", dir_fd, name); }

}  // namespace kvr::holder::wire
