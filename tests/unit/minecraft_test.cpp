// Runs inside the sandbox: it listens on the default Minecraft port and writes
// server.properties under /opt/kvr.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "core/error.h"
#include "minecraft/minecraft.h"
#include "provcommon/provcommon.h"
#include "support/log_capture.h"

namespace kvr::minecraft {
namespace {

using namespace std::chrono_literals;
using kvr::testing::LogCapture;

// Lets expected bytes be built inline, since AppendVarInt writes to the end of an existing string.
std::string varint(uint64_t value) {
  std::string out;
  AppendVarInt(out, value);
  return out;
}

// A whole status reply: length, packet id, then `json` as a String.
std::string replyPacket(std::string_view json, uint64_t packet_id = 0) {
  // The outer length counts the id and the string with its own prefix, but not itself. For "{}"
  // the body is 00 02 7b 7d, so the packet is 04 00 02 7b 7d.
  std::string body = varint(packet_id);
  AppendString(body, json);
  return varint(body.size()) + body;
}

// favicon and description are there as fields the decoder has to skip.
constexpr std::string_view kStatusJson =
    R"({"version":{"name":"Paper 1.21","protocol":767},"favicon":"data:x",)"
    R"("players":{"max":20,"online":2,"sample":[{"name":"alice","id":"a-1"},{"name":"bob","id":"b-2"}]},)"
    R"("description":{"text":"hi"}})";

// Turns an unexpected success into "<ok>", so a comparison with the wanted error prints something
// readable and does not ask a successful result for its error.
std::string errorText(const auto& result) { return result ? std::string("<ok>") : result.error().Text(); }

// ---- codec -----------------------------------------------------------------

TEST(Codec, VarIntRoundTrips) {
  struct Case {
    uint64_t value;
    std::string bytes;
  };
  // Seven bits go into each byte, lowest group first, with the top bit set while more follow.
  // 25565 splits into 0x5d, 0x47 and 1, giving dd c7 01. Zero needs the counted constructor
  // because the literal "\0" would make an empty string.
  const Case cases[] = {
      {0, std::string(1, '\0')},
      {1, "\x01"},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {767, "\xff\x05"},
      {25565, "\xdd\xc7\x01"},
      {2147483647, "\xff\xff\xff\xff\x07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(varint(c.value), c.bytes);
    std::string_view in = c.bytes;
    auto read = ReadVarInt(in);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, static_cast<int64_t>(c.value));
    // ReadVarInt moves the view past what it used, so an empty view shows that the whole encoding
    // was consumed.
    EXPECT_TRUE(in.empty());
  }
}

TEST(Codec, ReadsStopAtTheLimitsAndTheEndOfInput) {
  struct Case {
    std::string name;
    std::string input;
    bool as_string;    // ReadString, else ReadVarInt
    std::string want;  // the value as text, or the error
    std::size_t left;  // bytes left unread after a successful read
  };
  // A varint may take six bytes, but the sixth must end it. No input at all is EOF, while input
  // that stops midway is an unexpected EOF. The string limit is 1048576: 80 80 40 encodes exactly
  // that and fails just for lack of bytes, 81 80 40 is one more and is refused. Literals such as
  // "\x05" "ab" are split because the hex escape would otherwise swallow the letters.
  const Case cases[] = {
      {"six-byte varint", std::string("\x81\x80\x80\x80\x80\x00", 6), false, "1", 0},
      {"continuation on the sixth byte", std::string("\x81\x80\x80\x80\x80\x80\x00", 7), false, "varint too long", 0},
      {"empty varint", "", false, "EOF", 0},
      {"varint cut short", "\x80", false, "unexpected EOF", 0},
      {"string", "\x03" "abcd", true, "abc", 1},
      {"empty string", std::string(1, '\0'), true, "", 0},
      {"string length at the limit but no bytes", "\x80\x80\x40", true, "EOF", 0},
      {"string length over the limit", "\x81\x80\x40", true, "invalid string length: 1048577", 0},
      {"string cut short", "\x05" "ab", true, "unexpected EOF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view in = c.input;
    std::string got;
    bool ok = false;
    if (c.as_string) {
      auto s = ReadString(in);
      ok = s.has_value();
      got = s ? std::string(*s) : s.error().Text();
    } else {
      auto n = ReadVarInt(in);
      ok = n.has_value();
      got = n ? std::to_string(*n) : n.error().Text();
    }
    EXPECT_EQ(got, c.want);
    // What remains in the view is checked after a success alone; nothing here fixes how much a
    // failed read consumes.
    if (ok) {
      EXPECT_EQ(in.size(), c.left);
    }
  }
}

// ---- reply decoding ----------------------------------------------------------

TEST(DecodeStatusReply, ParsesTheKnownFieldsAndIgnoresTheRest) {
  // The length prefix bounds the packet, so bytes after it do not disturb the decoding.
  auto status = DecodeStatusReply(replyPacket(kStatusJson) + "trailing bytes");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->version.name, "Paper 1.21");
  EXPECT_EQ(status->version.protocol, 767);
  EXPECT_EQ(status->players.max, 20);
  EXPECT_EQ(status->players.online, 2);
  ASSERT_EQ(status->players.sample.size(), 2u);
  EXPECT_EQ(status->players.sample[1].name, "bob");
  EXPECT_EQ(status->players.sample[1].id, "b-2");
}

// Repeated objects are merged field by field. The second players object does not mention online,
// so 1 survives; its null sample empties the list set before, and its null max leaves 0. For
// protocol, the later 763 replaces 1.
TEST(DecodeStatusReply, MatchesKeysIgnoringCaseAndLetsTheLastWin) {
  auto status = DecodeStatusReply(replyPacket(
      R"({"Players":{"ONLINE":1,"Sample":[{"Name":"x"}]},"version":{"protocol":1},"VERSION":{"Protocol":763},)"
      R"("players":{"sample":null,"max":null}})"));
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->version.protocol, 763);
  EXPECT_EQ(status->players.online, 1);
  EXPECT_EQ(status->players.max, 0);
  EXPECT_TRUE(status->players.sample.empty());
}

TEST(DecodeStatusReply, RejectsMalformedReplies) {
  struct Case {
    std::string name;
    std::string reply;
    std::string want;
  };
  std::string body_at_limit = varint(0);
  // One byte of id, three bytes of string length and 1048572 characters add up to exactly 1048576,
  // the largest packet length accepted.
  AppendString(body_at_limit, std::string((1 << 20) - 4, 'x'));
  // The length is judged before the body: the oversized case sends no body at all and still
  // reports the length, not EOF. In "string longer than the packet" the packet holds 3 bytes, but
  // its string claims 127 and has one.
  const Case cases[] = {
      {"packet id 1", replyPacket("{}", 1), "unexpected packet id: 1"},
      {"seven-byte length", std::string("\x81\x80\x80\x80\x80\x80\x00", 7), "varint too long"},
      {"zero length", std::string(1, '\0'), "invalid packet length: 0"},
      {"oversized length", varint((1 << 20) + 1), "invalid packet length: 1048577"},
      {"empty", "", "EOF"},
      {"truncated packet", replyPacket("{}").substr(0, 3), "unexpected EOF"},
      {"string longer than the packet", std::string("\x03\x00\x7f{", 4), "unexpected EOF"},
      {"not JSON", replyPacket("Paper ready"), "invalid JSON: "},
      {"JSON that is no object", replyPacket("[1]"), "json: cannot decode array into an object"},
      {"wrong type", replyPacket(R"({"players":{"online":"2"}})"), "json: cannot decode string into field \"online\""},
      {"sample that is no list", replyPacket(R"({"players":{"sample":{}}})"),
       "json: cannot decode object into field \"sample\" of type list of objects"},
      {"sample item that is no object", replyPacket(R"({"players":{"sample":["alice"]}})"),
       "json: cannot decode string into an object"},
      // The packet fits the limit, its JSON text does not parse: the limit
      // itself is no error.
      {"packet at the limit", varint(body_at_limit.size()) + body_at_limit, "invalid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = DecodeStatusReply(c.reply);
    ASSERT_FALSE(status);
    // Compared as a prefix because the text after "invalid JSON: " comes from the parser.
    EXPECT_TRUE(status.error().Text().starts_with(c.want)) << status.error().Text();
    EXPECT_TRUE(Is(status.error(), ErrorKind::InvalidInput));
  }
}

TEST(DecodeStatusReply, AcceptsASixByteLength) {
  // This packet is 04 00 02 7b 7d, so its length takes one byte that can be swapped for 84 80 80
  // 80 80 00, which is also 4.
  const std::string packet = replyPacket("{}");
  // The length of the rest as a six-byte VarInt with redundant zero groups.
  std::string reply = {static_cast<char>((packet.size() - 1) | 0x80), '\x80', '\x80', '\x80', '\x80', '\x00'};
  reply += packet.substr(1);
  auto status = DecodeStatusReply(reply);
  EXPECT_TRUE(status) << status.error().Text();
}

// ---- the exchange over loopback ----------------------------------------------

// A loopback listener on its own thread that takes one connection, reads the
// handshake and the status request, sends `reply` (or nothing), and closes
// once the client hangs up or after sending.
class FakeStatusServer {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket is
  // listening before the constructor returns, so a client may connect at once, even before the
  // thread reaches accept.
  explicit FakeStatusServer(std::optional<std::string> reply, uint16_t port = 0) : reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Allows a fixed port to be bound again while connections from an earlier run are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure no thread is started, port_ stays 0, and Finish returns an empty string without
    // waiting.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
      ADD_FAILURE() << "listen on 127.0.0.1:" << port << ": " << std::strerror(errno);
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since serve uses the listening socket as soon as it runs.
    thread_ = std::thread([this] { serve(); });
  }
  // The join has to come before the close, because the thread may still be polling this socket,
  // and a std::thread destroyed while joinable ends the program.
  ~FakeStatusServer() {
    Finish();
    ::close(listen_fd_);
  }

  int port() const { return port_; }

  // Waits for the connection to end and returns what the client sent.
  std::string Finish() {
    // received_ is written by the serving thread without a lock, so it may be read elsewhere just
    // after this join. The check lets a test call Finish and the destructor call it again. With no
    // client, this blocks for up to the ten seconds of the poll.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;  // no client came: the test fails on its own
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buf[512];
    // The handshake (length-prefixed) and the two-byte request.
    while (!requestComplete()) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A client that hangs up early ends the reading, and what did arrive remains available
      // through Finish.
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    // An empty string still counts as a reply: nothing is sent and the connection closes, so the
    // client sees EOF. Without a value, the connection stays open and silent until the client
    // gives up.
    if (reply_) {
      ::send(fd, reply_->data(), reply_->size(), MSG_NOSIGNAL);
    } else {
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(fd);
  }

  // Parses a separate view, so received_ is left whole. A length that is still incomplete counts
  // as not done. With a handshake length of 16, the 1 + 16 + 2 = 19 bytes make the request
  // complete.
  bool requestComplete() const {
    std::string_view in = received_;
    auto length = ReadVarInt(in);
    return length && in.size() >= static_cast<std::size_t>(*length) + 2;
  }

  std::optional<std::string> reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

// Returns a loopback port on which nothing listens.
int closedPort() {
  // Binds to port 0 to learn a free port and closes the socket without listening. The number stays
  // refused as long as no other process takes it in the meantime.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(QueryStatus, SendsTheHandshakeThenTheRequestAndParsesTheReply) {
  // The port is fixed because its two bytes are part of the expected handshake.
  FakeStatusServer server(replyPacket(kStatusJson), 25565);
  auto status = QueryStatus("127.0.0.1", 25565, 767);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->players.online, 2);
  // The leading 0x10 counts 16 bytes: id 00, protocol 767 as ff 05, the 9-byte host with its
  // length, port 25565 as 63 dd with the high byte first, and 01. The request 01 00 follows. The
  // explicit size of 19 is needed because the text contains zero bytes.
  EXPECT_EQ(server.Finish(), std::string("\x10\x00\xff\x05\x09" "127.0.0.1" "\x63\xdd\x01" "\x01\x00", 19));
}

TEST(QueryStatus, ResolvesHostNames) {
  FakeStatusServer server(replyPacket(kStatusJson));
  auto status = QueryStatus("localhost", server.port(), 763);
  ASSERT_TRUE(status) << status.error().Text();
  // The query announced 763 but the result is 767, so this value comes from the reply and not from
  // the request.
  EXPECT_EQ(status->version.protocol, 767);
  // The host text goes into the handshake as given.
  EXPECT_NE(server.Finish().find("\x09localhost"), std::string::npos);
}

TEST(QueryStatus, ReportsWhatTheServerGotWrong) {
  struct Case {
    std::string name;
    std::string reply;
    std::string want;  // "" for success
  };
  const std::string packet = replyPacket("{}");
  // The same length written in six bytes as in the decoder test, here read from a socket.
  std::string six_byte_length = {static_cast<char>((packet.size() - 1) | 0x80), '\x80', '\x80', '\x80', '\x80', '\x00'};
  six_byte_length += packet.substr(1);
  // The cases that end early rely on the fake server closing after it has sent its bytes; the
  // client then reports how far it got instead of waiting for its timeout.
  const Case cases[] = {
      {"ok", replyPacket(kStatusJson), ""},
      {"six-byte length", six_byte_length, ""},
      {"packet id 1", replyPacket("{}", 1), "unexpected packet id: 1"},
      {"seven-byte length", std::string("\x81\x80\x80\x80\x80\x80\x00", 7), "varint too long"},
      {"oversized length", varint(2 << 20), "invalid packet length: 2097152"},
      {"closed before any reply", "", "EOF"},
      {"closed inside the length", "\x80", "unexpected EOF"},
      {"closed inside the packet", replyPacket(kStatusJson).substr(0, 40), "unexpected EOF"},
      {"not JSON", replyPacket("hello"), "invalid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own server, because one instance takes a single connection. Its
    // destructor joins the thread before the next case starts.
    FakeStatusServer server(c.reply);
    auto status = QueryStatus("127.0.0.1", server.port(), 767);
    if (c.want.empty()) {
      EXPECT_TRUE(status) << status.error().Text();
    } else {
      ASSERT_FALSE(status);
      EXPECT_TRUE(status.error().Text().starts_with(c.want)) << status.error().Text();
    }
  }
}

TEST(QueryStatus, ConnectionRefusedNamesTheAddress) {
  const int port = closedPort();
  auto status = QueryStatus("127.0.0.1", port, 767);
  EXPECT_EQ(errorText(status), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

// Shortens the two global timeouts to keep the tests quick. TearDown sets fixed values, not saved
// ones, so later tests run with 3 s and 5 s whatever was set before.
class QueryStatusDeadline : public ::testing::Test {
 protected:
  void SetUp() override {
    status_connect_timeout = 200ms;
    status_io_timeout = 200ms;
  }
  void TearDown() override {
    status_connect_timeout = 3s;
    status_io_timeout = 5s;
  }
};

TEST_F(QueryStatusDeadline, SilentServerTimesOutOnRead) {
  // No value means the server reads the request and stays silent, so the connect succeeds and the
  // read runs into its limit.
  FakeStatusServer server(std::nullopt);
  auto status = QueryStatus("127.0.0.1", server.port(), 767);
  ASSERT_FALSE(status);
  // The client's own port is chosen by the kernel, hence the pattern for it; the server's port is
  // known and matched exactly.
  const std::regex want("read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:" + std::to_string(server.port()) +
                        ": i/o timeout");
  EXPECT_TRUE(std::regex_match(status.error().Text(), want)) << status.error().Text();
  EXPECT_TRUE(Is(status.error(), ErrorKind::Timeout));
}

TEST_F(QueryStatusDeadline, UnansweredConnectTimesOut) {
  // A listener that never accepts, with its queue filled, leaves further
  // connection attempts without an answer.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Even with a backlog of 0, Linux lets a connection wait in the queue; the four fillers below
  // make sure it is full.
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a filler that finds the queue full would otherwise hang in connect.
    // They stay open until the query is over, to keep the queue full.
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  const int port = ntohs(addr.sin_port);
  auto status = QueryStatus("127.0.0.1", port, 767);
  EXPECT_EQ(errorText(status), "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
  // An EXPECT and not an ASSERT, so the sockets below are closed after a failure as well; the
  // first half keeps error() from being called on a success.
  EXPECT_TRUE(!status && Is(status.error(), ErrorKind::Timeout));
  for (int c : fillers) ::close(c);
  ::close(fd);
}

TEST(ProtocolForVersion, MapsKnownVersionsAndFallsBack) {
  struct Case {
    std::string version;
    int64_t want;
  };
  // The results fit one leading lower-case v being removed first and blanks trimmed afterwards. "v
  // 1.20.4 " therefore becomes 1.20.4, while " v1.21" does not begin with v, keeps it after
  // trimming, and falls back to 754. Matching is exact: 1.20 is unknown although 1.20.1 is listed.
  const Case cases[] = {
      {"1.21", 767},   {"1.21.1", 767},  {"1.20.4", 765},   {"1.20.1", 763}, {"1.19.4", 762},
      {"v1.20.1", 763}, {" 1.21 ", 767}, {"v 1.20.4 ", 765}, {"1.20", 754},   {"", 754},
      {" v1.21", 754},  {"vv1.21", 754}, {"V1.21", 754},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.version + "\"");
    EXPECT_EQ(ProtocolForVersion(c.version), c.want);
  }
}

// ---- the probe loop ----------------------------------------------------------

// Replaces the loop's clock, sleep and query with fakes: time moves only when
// the loop sleeps or a fake query says it took time.
class ProbeLoop : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override {
    // A server.properties left by an earlier test would add its port to those being tried.
    std::filesystem::remove_all("/opt/kvr");
    probe_now = [this] { return now_; };
    // Records the pause and moves the clock by it, so a minute of probing takes no real time and
    // the log shows exact values.
    probe_sleep = [this](Duration d) {
      sleeps_.push_back(d);
      now_ += d;
    };
  }
  // The replacements capture this fixture, so they must not outlive it.
  void TearDown() override {
    query_status = QueryStatus;
    probe_now = [] { return Clock::now(); };
    probe_sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  }

  // A query that fails every call until call number `succeed_on` (1-based;
  // 0: never), each call costing `cost` of fake time.
  void fakeQueries(int succeed_on, Duration cost = 0s) {
    // The call is recorded before its number is compared, so the first call is 1 and 0 matches
    // none. The cost is added for failing and succeeding calls alike. The error names the port,
    // which shows in the log which query came last.
    query_status = [this, succeed_on, cost](const std::string& host, int64_t port,
                                            int64_t protocol) -> Result<StatusResponse> {
      EXPECT_EQ(host, "127.0.0.1");
      calls_.emplace_back(port, protocol);
      now_ += cost;
      if (static_cast<int>(calls_.size()) == succeed_on) return StatusResponse{};
      return Fail(Errorf("dial tcp 127.0.0.1:{}: connect: connection refused", port));
    };
  }

  // The folder depends on the config, so its fields should be set before this is called. Binary
  // mode writes the text byte for byte, which the carriage return case relies on.
  static void writeProperties(const state::Config& config, const std::string& text) {
    const std::string dir = provcommon::ServerDir(config);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/server.properties", std::ios::binary) << text;
  }

  // Starts at the clock's zero point; the loop's results depend on differences alone, so elapsed
  // times begin at 0.
  Clock::time_point now_{};
  std::vector<Duration> sleeps_;
  // Port and protocol of each query, in the order they were made.
  std::vector<std::pair<int64_t, int64_t>> calls_;
};

// ports is left unset here, so without a properties file the default port is the one tried. The
// vmid reappears in the expected log lines.
state::Config minecraftConfig() {
  state::Config c;
  c.vmid = 5001;
  c.container_type = "game";
  c.game = "minecraft";
  c.variant = "paper";
  c.version = "1.21";
  return c;
}

TEST_F(ProbeLoop, TriesEveryPortWithEveryProtocolInOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> properties;
    std::optional<std::vector<int64_t>> ports;
    std::string version;
    std::vector<int64_t> want_ports;
    std::vector<int64_t> want_protocols;
  };
  const std::vector<int64_t> k121 = {767, 765, 763, 762, 754};
  // Ports come in the order file, first configured port, 25565, with repeats and unusable values
  // dropped: a file with 25570 and a config with 25580 and 25590 give 25570, 25580, 25565.
  // Protocols begin with the one for the version, and the others follow from high to low, so
  // 1.19.4 gives 762, 767, 765, 763, 754.
  const Case cases[] = {
      {"file and config agree", "motd=x\nserver-port=25570\n", std::vector<int64_t>{25570}, "1.21",
       {25570, 25565}, k121},
      {"file, config and default", "server-port=25570", std::vector<int64_t>{25580, 25590}, "1.21",
       {25570, 25580, 25565}, k121},
      {"only the first port line counts", "server-port=abc\nserver-port=25570\n", std::nullopt, "1.21", {25565},
       k121},
      {"carriage return makes it unusable", "server-port=25570\r\n", std::nullopt, "1.21", {25565}, k121},
      {"zero is no port", "server-port=0\n", std::vector<int64_t>{0}, "1.21", {25565}, k121},
      {"indented line does not count", " server-port=25570\n", std::vector<int64_t>{-1}, "1.21", {25565}, k121},
      {"no file", std::nullopt, std::vector<int64_t>{25570}, "1.21", {25570, 25565}, k121},
      {"version's protocol first", std::nullopt, std::nullopt, "1.19.4", {25565}, {762, 767, 765, 763, 754}},
      {"unknown version", std::nullopt, std::nullopt, "1.16.5", {25565}, {754, 767, 765, 763, 762}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("/opt/kvr");
    // The fixture lives through the whole table, so calls from the previous case must go before
    // the next comparison.
    calls_.clear();
    state::Config config = minecraftConfig();
    config.ports = c.ports;
    config.version = c.version;
    if (c.properties) writeProperties(config, *c.properties);
    fakeQueries(0, 1ms);  // the first query already ends past the deadline: one pass
    LogCapture log;

    ASSERT_FALSE(WaitUntilReady(0s, 3s, config));

    std::vector<std::pair<int64_t, int64_t>> want;
    // Every protocol is tried on one port before the next port gets its turn.
    for (int64_t port : c.want_ports) {
      for (int64_t protocol : c.want_protocols) want.emplace_back(port, protocol);
    }
    EXPECT_EQ(calls_, want);
  }
}

// The game's user owns the server folder: a link there is not followed and a
// FIFO is not waited on; the probe falls back to the default port.
TEST_F(ProbeLoop, PlantedLinksAndFifosAreNotRead) {
  for (const std::string kind : {"link", "fifo"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove_all("/opt/kvr");
    calls_.clear();
    const state::Config config = minecraftConfig();
    const std::string dir = provcommon::ServerDir(config);
    std::filesystem::create_directories(dir);
    const std::string target = dir + "/server.properties";
    if (kind == "link") {
      // The link's target holds a usable port, so following the link would show up as queries to
      // 25570.
      std::ofstream("/opt/kvr/elsewhere", std::ios::binary) << "server-port=25570\n";
      std::filesystem::create_symlink("/opt/kvr/elsewhere", target);
    } else {
      // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test.
      ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
    }
    fakeQueries(0, 1ms);
    LogCapture log;
    ASSERT_FALSE(WaitUntilReady(0s, 3s, config));
    // Without this, a probe that made no query at all would pass the loop below.
    ASSERT_FALSE(calls_.empty());
    for (const auto& [port, protocol] : calls_) EXPECT_EQ(port, 25565);
  }
}

TEST_F(ProbeLoop, ReadyOnTheThirdPass) {
  state::Config config = minecraftConfig();
  const int per_pass = 2 * 5;  // ports 25570 and 25565, five protocols
  config.ports = std::vector<int64_t>{25570};
  // Call 27: two passes of ten, then the seventh call, which is the second of five protocols on
  // port 25565. That is 765, as the last log line shows.
  fakeQueries(2 * per_pass + 7);  // third pass, second port, second protocol
  LogCapture log;

  // Queries cost no fake time here, so the passes begin at 0, 3 and 6 seconds. The error logged
  // for a failed pass is that of its last query, hence port 25565.
  ASSERT_TRUE(WaitUntilReady(60s, 3s, config));

  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "[lifecycle] vmid=5001 phase=probe result=not_ready attempt=1 elapsed_ms=0 "
                "err=dial tcp 127.0.0.1:25565: connect: connection refused",
                "[lifecycle] vmid=5001 phase=probe result=not_ready attempt=2 elapsed_ms=3000 "
                "err=dial tcp 127.0.0.1:25565: connect: connection refused",
                "[lifecycle] vmid=5001 phase=probe result=ready attempt=3 elapsed_ms=6000 port=25565 protocol=765",
            }));
  // There is a pause after each failed pass and none after the successful one.
  EXPECT_EQ(sleeps_, (std::vector<Duration>{3s, 3s}));
}

TEST_F(ProbeLoop, TimesOutAfterTheLastPassBegunInTime) {
  fakeQueries(0);
  LogCapture log;

  auto result = WaitUntilReady(60s, 3s, minecraftConfig());

  EXPECT_EQ(errorText(result),
            "minecraft readiness probe timeout after 1m0s: dial tcp 127.0.0.1:25565: connect: connection refused");
  // Passes at 0, 3, ..., 60 s (60 is not past the deadline) and one at 63 s.
  const std::vector<std::string> lines = log.messages();
  // The 21 passes from 0 to 60 seconds plus the one at 63 make 22, with 21 pauses between them.
  // One port with five protocols makes 110 queries.
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(sleeps_.size(), 21u);
  EXPECT_TRUE(lines.back().starts_with("[lifecycle] vmid=5001 phase=probe result=not_ready attempt=22 "
                                       "elapsed_ms=63000 err=dial tcp"))
      << lines.back();
  EXPECT_EQ(calls_.size(), 22u * 5);
}

TEST_F(ProbeLoop, APassBegunBeforeTheDeadlineCompletes) {
  // Each query takes 1 s, so a pass of five runs 5 s: the second pass begins
  // at 8 s, before the 10 s deadline, and makes all its queries up to 13 s.
  fakeQueries(0, 1s);
  LogCapture log;

  auto result = WaitUntilReady(10s, 3s, minecraftConfig());

  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Text().starts_with("minecraft readiness probe timeout after 10s: "))
      << result.error().Text();
  EXPECT_EQ(calls_.size(), 10u);  // both passes whole
  // The second pass ends at 13 s, past the deadline, so the loop gives up without pausing again.
  EXPECT_EQ(sleeps_.size(), 1u);
  EXPECT_TRUE(log.messages().back().find("attempt=2 elapsed_ms=13000 ") != std::string::npos) << log.messages().back();
}

TEST_F(ProbeLoop, RealQueriesFindALiveServer) {
  TearDown();  // the real clock, sleep and QueryStatus
  FakeStatusServer server(replyPacket(kStatusJson));
  state::Config config = minecraftConfig();
  // This version puts protocol 763 first, and the properties file puts the fake server's port
  // first. The very first query has to succeed, as the fake server takes just one connection.
  config.version = "1.20.1";
  writeProperties(config, "server-port=" + std::to_string(server.port()) + "\n");
  LogCapture log;

  ASSERT_TRUE(WaitUntilReady(60s, 3s, config));

  ASSERT_EQ(log.messages().size(), 1u);
  // The elapsed time comes from the real clock and can only be matched loosely. The protocol
  // logged is the 763 that was sent, not the 767 in the reply.
  const std::regex want("\\[lifecycle\\] vmid=5001 phase=probe result=ready attempt=1 elapsed_ms=[0-9]+ port=" +
                        std::to_string(server.port()) + " protocol=763");
  EXPECT_TRUE(std::regex_match(log.messages()[0], want)) << log.messages()[0];
}

}  // namespace
}  // namespace kvr::minecraft
