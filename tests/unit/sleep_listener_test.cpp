// Runs inside the sandbox: the listener binds 0.0.0.0, which the sandbox's
// own network namespace keeps off the machine's interfaces.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "minecraft/minecraft.h"
#include "minecraft/sleep.h"
#include "support/loopback.h"

namespace kvr::minecraft {
namespace {

using namespace std::chrono_literals;
using kvr::testing::ConnectLoopback;
using kvr::testing::FreePort;

std::string varint(uint64_t value) {
  std::string out;
  AppendVarInt(out, value);
  return out;
}

std::string framed(std::string_view body) { return varint(body.size()) + std::string(body); }

std::string handshake(int64_t next_state, int64_t protocol = 767) {
  std::string body = varint(0x00) + varint(protocol);
  AppendString(body, "localhost");
  body += "\x63\xdd";
  return framed(body + varint(next_state));
}

std::string loginStart(std::string_view name, std::string_view trailer = "") {
  std::string body = varint(0x00);
  AppendString(body, name);
  return framed(body + std::string(trailer));
}

const std::string kStatusRequest("\x01\x00", 2);
const std::string kPing = framed(std::string("\x01" "\x00\x00\x01\x8c\x12\x34\x56\x78", 9));

SleepAnswer testAnswer() {
  return {.version_name = "Paper 1.21.1",
          .protocol = 767,
          .max_players = 20,
          .motd = "Asleep \"<zzz>\"",
          .wake_text = "Starting - join again in a few seconds"};
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One packet (after its length), or nullopt when the connection ended first.
std::optional<std::string> readPacket(int fd) {
  std::string length_bytes;
  for (;;) {
    char byte = 0;
    if (::recv(fd, &byte, 1, 0) != 1) return std::nullopt;
    length_bytes += byte;
    if ((byte & 0x80) == 0) break;
  }
  std::string_view view = length_bytes;
  auto length = ReadVarInt(view);
  if (!length) return std::nullopt;
  std::string packet(static_cast<std::size_t>(*length), '\0');
  std::size_t got = 0;
  while (got < packet.size()) {
    const ssize_t n = ::recv(fd, packet.data() + got, packet.size() - got, 0);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return packet;
}

// True once the server has ended the connection (a FIN or a reset), false
// when the socket's 10 s receive timeout ran out first.
bool closedByServer(int fd) {
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno == ECONNRESET || errno == EPIPE;
  }
}

// Waits for `done` with a generous bound.
template <typename Pred>
bool eventually(Pred done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class SleepListenerTest : public ::testing::Test {
 protected:
  void TearDown() override { sleep_exchange_timeout = 5s; }

  void start(Duration timeout = 60s) {
    sleep_exchange_timeout = timeout;
    port_ = FreePort();
    auto started = SleepListener::Start(port_, testAnswer(), [this] { ++joins_; });
    ASSERT_TRUE(started) << started.error().Text();
    listener_ = std::move(*started);
  }

  // A status exchange through the listener's thread: once it is answered,
  // every connection accepted before it has been handled as far as its
  // input allows.
  void roundTrip() {
    auto status = QueryStatus("127.0.0.1", port_, 767);
    ASSERT_TRUE(status) << status.error().Text();
  }

  int port_ = 0;
  std::atomic<int> joins_{0};
  std::unique_ptr<SleepListener> listener_;
};

TEST_F(SleepListenerTest, AnswersTheStatusExchangeWithTheServersVersionAndNoPlayers) {
  start();
  auto status = QueryStatus("127.0.0.1", port_, 767);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->version.name, "Paper 1.21.1");
  EXPECT_EQ(status->version.protocol, 767);
  EXPECT_EQ(status->players.max, 20);
  EXPECT_EQ(status->players.online, 0);
  EXPECT_TRUE(status->players.sample.empty());

  // Everything in one write, as some clients send it; the ping comes back as sent.
  const int fd = ConnectLoopback(port_);
  sendAll(fd, handshake(1, 47) + kStatusRequest + kPing);
  auto reply = readPacket(fd);
  ASSERT_TRUE(reply);
  std::string_view view = *reply;
  ASSERT_EQ(ReadVarInt(view).value_or(-1), 0);
  EXPECT_EQ(ReadString(view).value_or("<bad>"),
            R"({"version":{"name":"Paper 1.21.1","protocol":767},"players":{"max":20,"online":0,"sample":[]},)"
            R"("description":{"text":"Asleep \"\u003czzz\u003e\""}})");
  auto pong = readPacket(fd);
  ASSERT_TRUE(pong);
  EXPECT_EQ(framed(*pong), kPing);
  ::close(fd);

  roundTrip();
  const auto counts = listener_->counts();
  EXPECT_EQ(counts.pings, 3u);
  EXPECT_EQ(counts.logins, 0u);
  EXPECT_EQ(counts.refused, 0u);
  EXPECT_EQ(joins_.load(), 0);
}

TEST_F(SleepListenerTest, AJoinAttemptGetsTheWakeTextAndCallsTheHookOnce) {
  start();
  struct Case {
    std::string name;
    std::string bytes;
    bool byte_by_byte = false;
  };
  const std::string uuid(16, '\x7a');
  const Case cases[] = {
      {"name only (older clients)", handshake(2, 754) + loginStart("alice")},
      {"name and uuid (newer clients)", handshake(2, 767) + loginStart("bob", uuid)},
      {"a byte at a time", handshake(2, 767) + loginStart("carol", uuid), true},
  };
  int attempts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ConnectLoopback(port_);
    if (c.byte_by_byte) {
      for (char byte : c.bytes) sendAll(fd, std::string_view(&byte, 1));
    } else {
      sendAll(fd, c.bytes);
    }
    auto reply = readPacket(fd);
    ASSERT_TRUE(reply);
    std::string_view view = *reply;
    EXPECT_EQ(ReadVarInt(view).value_or(-1), 0);
    EXPECT_EQ(ReadString(view).value_or("<bad>"), R"({"text":"Starting - join again in a few seconds"})");
    EXPECT_TRUE(view.empty());
    ++attempts;
    EXPECT_TRUE(eventually([&] { return joins_.load() == attempts; }));
    ::close(fd);
  }
  roundTrip();
  EXPECT_EQ(joins_.load(), attempts);
  EXPECT_EQ(listener_->counts().logins, static_cast<uint64_t>(attempts));
  EXPECT_EQ(listener_->counts().refused, 0u);
}

// With a minute's deadline, a close within the client's 10 s read timeout
// is a refusal, not the deadline.
TEST_F(SleepListenerTest, RefusesMalformedInputAtOnceAndStartsNothing) {
  start(60s);
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::string long_name(65, 'x');
  const Case cases[] = {
      {"legacy ping", "\xfe\x01\xfa"},
      {"oversized length", varint(kSleepMaxPacket + 1)},
      {"length not a varint", "\xff\xff\xff\xff\xff\xff"},
      {"empty packet", std::string(1, '\0')},
      {"unknown packet id", framed("\x07garbage")},
      {"handshake to an unknown state", handshake(3)},
      {"handshake with bytes after it", framed(handshake(1).substr(1) + "x")},
      {"truncated handshake body", framed(std::string("\x00\xff\x05\x7f", 4))},
      {"second status request", handshake(1) + kStatusRequest + kStatusRequest},
      {"status request with a body", handshake(1) + framed(std::string("\x00x", 2))},
      {"short ping", handshake(1) + framed(std::string("\x01" "1234567", 8))},
      {"login start in the status state", handshake(1) + loginStart("alice")},
      {"login start with an empty name", handshake(2) + loginStart("")},
      {"login start with an overlong name", handshake(2) + loginStart(long_name)},
      {"oversized login start", handshake(2) + varint(kSleepMaxPacket + 1) + std::string(100, 'a')},
      {"wrong packet in the login state", handshake(2) + framed("\x01xyz")},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ConnectLoopback(port_);
    sendAll(fd, c.bytes);
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
    EXPECT_EQ(listener_->counts().refused, ++refused);
  }
  roundTrip();
  EXPECT_EQ(joins_.load(), 0);
  EXPECT_EQ(listener_->counts().logins, 0u);
}

TEST_F(SleepListenerTest, DropsSilentAndHalfFinishedConnectionsAtTheDeadline) {
  start(1s);
  struct Case {
    std::string name;
    std::string bytes;
    bool counts_as_refused = true;
  };
  const Case cases[] = {
      {"sends nothing", ""},
      {"half a handshake", handshake(1).substr(0, 5)},
      {"handshake, then silence", handshake(1)},
      {"half a login start", handshake(2) + loginStart("alice").substr(0, 3)},
      // Answered in full; holding on after that is not a fault.
      {"stays after its pong", handshake(1) + kStatusRequest + kPing, false},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ConnectLoopback(port_);
    if (!c.bytes.empty()) sendAll(fd, c.bytes);
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
    if (c.counts_as_refused) ++refused;
    EXPECT_EQ(listener_->counts().refused, refused);
  }
  EXPECT_EQ(joins_.load(), 0);
  EXPECT_EQ(listener_->counts().logins, 0u);
}

TEST_F(SleepListenerTest, AFloodOfIdleConnectionsStaysBoundedDroppingTheOldest) {
  start(600s);
  constexpr std::size_t kFlood = 3 * kSleepMaxConnections;
  std::vector<int> clients;
  for (std::size_t i = 0; i < kFlood; ++i) {
    const int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  const uint64_t evicted = kFlood - kSleepMaxConnections;
  ASSERT_TRUE(eventually([&] { return listener_->counts().refused == evicted; }))
      << listener_->counts().refused;
  // The newest are still open (nothing to read yet), the oldest were reset.
  std::size_t open = 0;
  for (std::size_t i = evicted; i < kFlood; ++i) {
    char byte = 0;
    if (::recv(clients[i], &byte, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN) ++open;
  }
  ASSERT_EQ(open, kSleepMaxConnections);
  for (std::size_t i = 0; i < evicted; ++i) EXPECT_TRUE(closedByServer(clients[i])) << i;
  // A newcomer is still answered; it takes the oldest idle one's place.
  roundTrip();
  EXPECT_EQ(listener_->counts().refused, evicted + 1);
  EXPECT_TRUE(closedByServer(clients[evicted]));
  EXPECT_EQ(joins_.load(), 0);
  for (int fd : clients) ::close(fd);
}

// More clients at once than the bound, each quick: they wait their turn in
// the kernel's queue, and none is cut short.
TEST_F(SleepListenerTest, ABurstBeyondTheBoundIsServedInTurn) {
  start();
  constexpr std::size_t kBurst = kSleepMaxConnections + kSleepMaxConnections / 2;
  std::vector<int> clients;
  for (std::size_t i = 0; i < kBurst; ++i) {
    const int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    sendAll(fd, handshake(1) + kStatusRequest);
    clients.push_back(fd);
  }
  // The first ones are answered while the rest still wait; each hangs up
  // once answered, which makes room for the next.
  std::size_t answered = 0;
  for (int fd : clients) {
    if (readPacket(fd)) ++answered;
    ::close(fd);
  }
  EXPECT_EQ(answered, kBurst);
  EXPECT_EQ(listener_->counts().refused, 0u);
  EXPECT_EQ(joins_.load(), 0);
}

TEST_F(SleepListenerTest, ConcurrentPingsAreAllAnsweredAndStartNothing) {
  start();
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!QueryStatus("127.0.0.1", port_, 767)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(listener_->counts().pings, static_cast<uint64_t>(kThreads * kEach));
  EXPECT_EQ(listener_->counts().logins, 0u);
  EXPECT_EQ(joins_.load(), 0);
}

// Without SO_REUSEADDR a bind fails while any connection on the port sits in
// TIME_WAIT, so this is the strict form of "the server can take the port".
bool plainBindSucceeds(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  if (!ok) ADD_FAILURE() << "bind 0.0.0.0:" << port << ": " << std::strerror(errno);
  ::close(fd);
  return ok;
}

TEST_F(SleepListenerTest, CloseFreesThePortForAPlainBind) {
  start();
  roundTrip();
  // A join attempt, and refused ones, whose closes leave no TIME_WAIT behind.
  const int login = ConnectLoopback(port_);
  sendAll(login, handshake(2) + loginStart("alice"));
  ASSERT_TRUE(readPacket(login));
  ::close(login);
  const int garbage = ConnectLoopback(port_);
  sendAll(garbage, "\xfe\x01");
  EXPECT_TRUE(closedByServer(garbage));
  ::close(garbage);
  ASSERT_TRUE(eventually([&] { return joins_.load() == 1; }));
  // One still open: Close ends it too.
  const int held = ConnectLoopback(port_);
  sendAll(held, handshake(1));
  roundTrip();

  listener_->Close();
  EXPECT_TRUE(closedByServer(held));
  ::close(held);
  EXPECT_TRUE(plainBindSucceeds(port_));
  listener_->Close();  // again: nothing left to do
  EXPECT_EQ(joins_.load(), 1);
}

TEST_F(SleepListenerTest, StartFailsOnAPortInUse) {
  const int port = FreePort();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto started = SleepListener::Start(port, testAnswer(), [] {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "listen tcp 0.0.0.0:" + std::to_string(port) + ": bind: address already in use");
  ::close(fd);
}

}  // namespace
}  // namespace kvr::minecraft
