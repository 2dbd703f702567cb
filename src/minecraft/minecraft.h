// The client side of the Minecraft Server List Ping (the status exchange of the
// Java Edition protocol) and the readiness probe that repeats it until a
// server answers on loopback.
//
// Thread-safety: QueryStatus and WaitUntilReady use only their own connection
// and locals and may run on any number of threads at once. The test seams
// below are plain variables: replace them only while no probe runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "core/time.h"
#include "state/config.h"

namespace kvr::minecraft {

// The parsed JSON of a status reply; keys not listed here are ignored.
struct StatusVersion {
  std::string name;
  int64_t protocol = 0;
};
struct StatusPlayer {
  std::string name;
  std::string id;
};
struct StatusPlayers {
  int64_t max = 0;
  int64_t online = 0;
  std::vector<StatusPlayer> sample;
};
struct StatusResponse {
  StatusVersion version;
  StatusPlayers players;
};

// ---- wire codec ----
// Reads never look past the end of `in`, which they advance past what they
// consumed. Malformed or truncated input fails with InvalidInput: "varint too
// long" (a continuation bit on the sixth byte), "invalid string length: %d"
// (outside 0..1048576), "EOF" when nothing of the item was there, "unexpected
// EOF" when only part of it was.
void AppendVarInt(std::string& out, uint64_t value);
void AppendString(std::string& out, std::string_view text);
Result<int64_t> ReadVarInt(std::string_view& in);
Result<std::string_view> ReadString(std::string_view& in);

// Decodes one status reply as it comes off the wire: the packet length
// ("invalid packet length: %d" outside 1..1048576), the packet id
// ("unexpected packet id: %d" unless 0), then the JSON text. Bytes after the
// packet are ignored. Allocates no more than the reply's JSON needs.
Result<StatusResponse> DecodeStatusReply(std::string_view reply);

// One status exchange with host:port (a name or an address), announcing
// `protocol` in the handshake. Blocks for at most about 8 s: a 3 s connect
// timeout and a 5 s deadline on all reads and writes. Errors name the address
// in the platform's net wording ("dial tcp 127.0.0.1:25565: connect:
// connection refused", "read tcp 127.0.0.1:40000->127.0.0.1:25565: i/o
// timeout", kind Timeout for the latter), or are the decoding errors above.
Result<StatusResponse> QueryStatus(const std::string& host, int64_t port, int64_t protocol);

// The protocol number to announce for a Minecraft version: a leading "v" is
// dropped, then white space around; 1.21 and 1.21.1 -> 767, 1.20.4 -> 765,
// 1.20.1 -> 763, 1.19.4 -> 762, anything else 754.
int64_t ProtocolForVersion(std::string_view version);

// Probes 127.0.0.1 in passes `interval` apart until one status exchange
// succeeds, trying every candidate port (the server-port line of the server's
// server.properties, the configuration's first port, 25565) with every
// candidate protocol (the version's, then 767, 765, 763, 762, 754). Logs one
// "[lifecycle] ... phase=probe" line per pass. The deadline is checked only
// between passes, so a pass begun in time always completes. Fails with
// "minecraft readiness probe timeout after %s: <last error>". Blocks the
// caller; holds no lock.
Result<void> WaitUntilReady(Duration timeout, Duration interval, const state::Config& config);

// The player counts of the last status exchange that succeeded (the
// readiness probe's, or a players query's), kept for cheap reports: reading
// them never probes. Safe from any thread; held under a lock only for the copy.
struct PlayersSnapshot {
  int64_t online = 0;
  int64_t max = 0;
  SystemTime at{};  // when the reply came
};
void RecordPlayers(const StatusPlayers& players);
std::optional<PlayersSnapshot> LastPlayers();

// The port and protocol that answered the last readiness probe that
// succeeded; what the sleep controller polls and listens on.
struct ProbeHit {
  int64_t port = 0;
  int64_t protocol = 0;
};
std::optional<ProbeHit> LastReadyProbe();

// ---- test seams ----
// Initialised to the real operations; a test swaps in fakes to run a whole
// probe schedule without waiting, and puts the originals back.
using QueryStatusFn = std::function<Result<StatusResponse>(const std::string& host, int64_t port, int64_t protocol)>;
extern QueryStatusFn query_status;                                 // QueryStatus
extern std::function<std::chrono::steady_clock::time_point()> probe_now;  // steady_clock::now
extern std::function<void(Duration)> probe_sleep;                  // std::this_thread::sleep_for
// The bounds of one exchange (3 s to connect, 5 s for all I/O); tests shorten
// them to see a silent server time out.
extern Duration status_connect_timeout;
extern Duration status_io_timeout;

}  // namespace kvr::minecraft
