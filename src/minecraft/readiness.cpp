// The readiness probe: passes over every candidate port and protocol until a
// server answers the status exchange on loopback or the deadline has passed.
#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "minecraft/minecraft.h"
#include "provcommon/provcommon.h"

namespace kvr::minecraft {

// The candidate ports and protocols are worked out once per wait, then tried in a nested loop
// through the replaceable query_status, with time read and spent through probe_now and
// probe_sleep. The first exchange that succeeds stores the player counts and the answering port
// and protocol under one mutex and ends the wait. Readers get copies of these two records, which
// are empty until a first success and are not cleared by later failures.
QueryStatusFn query_status = QueryStatus;
std::function<std::chrono::steady_clock::time_point()> probe_now = [] { return std::chrono::steady_clock::now(); };
std::function<void(Duration)> probe_sleep = [](Duration d) { std::this_thread::sleep_for(d); };

namespace {

std::mutex players_mu;
std::optional<PlayersSnapshot> last_players;  // guarded by players_mu
std::optional<ProbeHit> last_probe_hit;       // guarded by players_mu

constexpr std::string_view kProbeHost = "127.0.0.1";
constexpr int64_t kDefaultPort = 25565;
constexpr int64_t kFallbackProtocols[] = {767, 765, 763, 762, 754};

// Keeps first-insertion order, which is the order the probe tries candidates in.
void appendUnique(std::vector<int64_t>& list, int64_t value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// The first "server-port=" line decides, even when its value is unusable; the
// value must be a bare decimal (a trailing "\r" makes it unusable).
std::optional<int64_t> propertiesPort(const state::Config& config) {
  // The game user can put a link or a FIFO there: never follow or block on it.
  auto text = ReadRegularFile(JoinPath(provcommon::ServerDir(config), "server.properties"), size_t{1} << 20);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and a last line lacking a newline would be
    // read forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    constexpr std::string_view kKey = "server-port=";
    if (!line.starts_with(kKey)) continue;
    auto port = ParseInt(line.substr(kKey.size()));
    if (port && *port > 0) return *port;
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<int64_t> candidatePorts(const state::Config& config) {
  std::vector<int64_t> ports;
  if (auto port = propertiesPort(config)) appendUnique(ports, *port);
  if (config.ports && !config.ports->empty() && config.ports->front() > 0) appendUnique(ports, config.ports->front());
  // With 25570 in the properties and 25565 configured the list is 25570, 25565; the default adds
  // nothing. It also means the list is never empty.
  appendUnique(ports, kDefaultPort);
  return ports;
}

std::vector<int64_t> candidateProtocols(const state::Config& config) {
  // For 1.20.4 the order becomes 765, 767, 763, 762, 754.
  std::vector<int64_t> protocols{ProtocolForVersion(config.version)};
  for (int64_t protocol : kFallbackProtocols) appendUnique(protocols, protocol);
  return protocols;
}

}  // namespace

void RecordPlayers(const StatusPlayers& players) {
  PlayersSnapshot snapshot{players.online, players.max, std::chrono::system_clock::now()};
  std::lock_guard lock(players_mu);
  last_players = snapshot;
}

std::optional<PlayersSnapshot> LastPlayers() {
  std::lock_guard lock(players_mu);
  return last_players;
}

std::optional<ProbeHit> LastReadyProbe() {
  std::lock_guard lock(players_mu);
  return last_probe_hit;
}

Result<void> WaitUntilReady(Duration timeout, Duration interval, const state::Config& config) {
  const auto start = probe_now();
  const auto deadline = start + timeout;
  // Read once per wait, so a server.properties changed while probing is not noticed.
  const std::vector<int64_t> ports = candidatePorts(config);
  const std::vector<int64_t> protocols = candidateProtocols(config);
  const std::string host(kProbeHost);
  auto elapsedMs = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(probe_now() - start).count(); };

  std::optional<Error> last_error;
  for (int attempt = 1;; ++attempt) {
    for (int64_t port : ports) {
      for (int64_t protocol : protocols) {
        auto status = query_status(host, port, protocol);
        if (status) {
          // Must stay outside the block below: it locks players_mu itself, and that mutex is not
          // recursive.
          RecordPlayers(status->players);
          {
            std::lock_guard lock(players_mu);
            last_probe_hit = ProbeHit{port, protocol};
          }
          Logf("[lifecycle] vmid={} phase=probe result=ready attempt={} elapsed_ms={} port={} protocol={}", config.vmid,
               attempt, elapsedMs(), port, protocol);
          return {};
        }
        last_error = status.error();
      }
    }
    // Dereferencing is sound because both lists hold at least one entry, so a pass that gets here
    // has stored an error, that of the last pair tried.
    Logf("[lifecycle] vmid={} phase=probe result=not_ready attempt={} elapsed_ms={} err={}", config.vmid, attempt,
         elapsedMs(), *last_error);
    // With a 60 s timeout and a 5 s interval, a pass ending at 58 s still sleeps and starts
    // another at 63 s.
    if (probe_now() > deadline) break;
    probe_sleep(interval);
  }
  return Fail(Wrap(fmt::format("minecraft readiness probe timeout after {}", FormatDuration(timeout)), *last_error));
}

}  // namespace kvr::minecraft
