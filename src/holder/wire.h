// The holder protocol as both ends speak it: frames, their fields, message
// types, and the checks on the socket folder, the socket file and the peer.
// The table in docs/architecture.md ("Holders") is the reference; a change
// that an older peer cannot read bumps kVersion.
// Thread-safety: values and free functions only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/error.h"
#include "core/spawn.h"
#include "core/unique_fd.h"

namespace kvr::holder::wire {

inline constexpr uint32_t kVersion = 1;

// A frame: u32 payload length, u16 type, u16 zero (reserved), all
// big-endian, then the payload: fields, each u16 tag, u32 length, bytes.
inline constexpr size_t kHeaderBytes = 8;
inline constexpr size_t kMaxPayload = 64 * 1024;
// The launch description on the holder's standard input (argv and env).
inline constexpr size_t kMaxLaunchPayload = 1024 * 1024;
// Output and input bytes per frame, well inside kMaxPayload.
inline constexpr size_t kMaxDataBytes = 32 * 1024;

enum class Type : uint16_t {
  // holder -> agent
  kHello = 1,
  kOutput = 2,
  kReply = 3,
  kExited = 4,
  kBye = 5,
  kReady = 6,  // on the launch pipe
  // agent -> holder
  kClientHello = 16,
  kAttach = 17,
  kInput = 18,
  kSignal = 19,
  kResize = 20,
  kCollect = 21,
  kMark = 22,
  kLaunch = 32,  // on the launch pipe
};

enum Tag : uint16_t {
  kTagVersion = 1,
  kTagSeq = 2,
  kTagOffset = 3,
  kTagData = 4,
  kTagError = 5,
  kTagErrorKind = 6,
  kTagVmid = 7,
  kTagContainerType = 8,
  kTagDir = 9,
  kTagRole = 10,
  kTagHolderPid = 11,
  kTagChildPid = 12,
  kTagStartedAt = 13,  // unix milliseconds
  kTagExitCode = 20,
  kTagExitSignal = 21,
  kTagExitedAt = 22,  // unix milliseconds
  kTagTailStart = 23,
  kTagTailEnd = 24,
  kTagDeadlineMs = 25,
  kTagSigno = 26,
  kTagGroup = 27,
  kTagRows = 28,
  kTagCols = 29,
  kTagArg = 30,  // repeated
  kTagEnv = 31,  // repeated
  kTagUid = 32,
  kTagGid = 33,
  kTagLingerMs = 34,
  kTagWorkDir = 35,
  kTagStopping = 36,
};

// Builds one frame. Integers are 8 bytes, big-endian, two's complement.
class Message {
 public:
  explicit Message(Type type) : type_(type) {}
  Message& Int(Tag tag, int64_t value);
  Message& Str(Tag tag, std::string_view value);
  size_t payload_size() const { return payload_.size(); }
  // Header and payload.
  std::string Frame() const;

 private:
  Type type_;
  std::string payload_;
};

// A received frame's fields; tags it does not know are simply never asked for.
class Fields {
 public:
  // Fails with "holder frame: truncated field" (InvalidInput).
  static Result<Fields> Parse(std::string payload);
  // nullopt when absent or not 8 bytes long; the last occurrence wins.
  std::optional<int64_t> Int(Tag tag) const;
  std::optional<std::string_view> Str(Tag tag) const;
  std::vector<std::string_view> All(Tag tag) const;
  int64_t IntOr(Tag tag, int64_t fallback) const { return Int(tag).value_or(fallback); }
  std::string StrOr(Tag tag, std::string_view fallback = {}) const { return std::string(Str(tag).value_or(fallback)); }

 private:
  struct Field {
    uint16_t tag;
    size_t at;
    size_t size;
  };
  std::string payload_;
  std::vector<Field> fields_;
};

struct Frame {
  Type type;
  std::string payload;
};

// Reassembles frames from a byte stream. Not thread-safe.
class FrameReader {
 public:
  FrameReader() = default;
  explicit FrameReader(size_t max_payload) : max_payload_(max_payload) {}
  // Reads what `fd` has now (non-blocking descriptors: EAGAIN reads nothing).
  // Returns false at the end of the stream; fails on a read error.
  Result<bool> Fill(int fd);
  void Append(std::string_view bytes) { buf_.append(bytes); }
  // The next whole frame, if one is buffered. A frame over the bound fails
  // with "holder frame: N bytes over the limit of M" (InvalidInput).
  Result<std::optional<Frame>> Next();

 private:
  size_t max_payload_ = kMaxPayload;
  std::string buf_;
};

// Reads the next frame from `fd` within `deadline_ms`, polling; the end of
// the stream fails with "holder connection closed".
Result<Frame> ReadFrame(int fd, FrameReader& reader, int64_t deadline_ms);
// Writes all of `bytes` to a (possibly non-blocking) descriptor within
// `deadline_ms`; sockets are written with MSG_NOSIGNAL.
Result<void> WriteWithin(int fd, std::string_view bytes, int64_t deadline_ms);

// An error carried in a reply or a bye, and back.
void PutError(Message& message, const Error& err);
Error GetError(const Fields& fields);

// A child's exit: the code or the signal, and the time (unix ms).
void PutExit(Message& message, const ExitStatus& status, int64_t at_ms);
// nullopt when the fields carry no exit.
std::optional<std::pair<ExitStatus, int64_t>> GetExit(const Fields& fields);

// Milliseconds on the steady and the system clock.
int64_t SteadyMs();
int64_t UnixMs();

// The folder of holder sockets must be owned by root with no group or other
// bits (0700), reached from "/" through directories that are root's and not
// writable by others (or sticky), none of them a symbolic link. Returns the
// folder, opened. Errors: "holder folder <p>: is a symbolic link",
// "... owned by uid N, not by root", "... mode 0755 lets group or others in;
// want 0700", or the open's own error.
Result<UniqueFd> OpenRootFolder(const std::string& folder);

// The entry `name` of `dir` is a socket owned by root, not a link: "holder
// socket <p>: not a socket", "... owned by uid N, not by root".
Result<void> CheckSocketFile(int dir_fd, const std::string& name, const std::string& shown);

// The peer of a connected unix socket runs as root: "holder peer: uid N is
// not root" (Permission).
Result<void> CheckPeerIsRoot(int fd);

// Splits an absolute socket path into its folder and a plain file name
// (letters, digits, ".", "-", "_"; at most 64 bytes).
Result<std::pair<std::string, std::string>> SplitSocketPath(const std::string& path);

// The address that reaches `name` inside the opened folder without
// resolving the folder's path again.
std::string PinnedPath(int dir_fd, const std::string& name);

}  // namespace kvr::holder::wire
