// The WebSocket layer over loopback: a real Server upgrades "/ws", and a
// client written against the frame format drives it byte by byte, so that it
// can do what library clients will not (keep its socket open after a close
// frame, stop reading).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "httpd/httpd.h"
#include "support/loopback.h"

namespace kvr::httpd {
namespace {

using namespace std::chrono_literals;

// What the server side saw, in order, for the test thread to wait on.
class Events {
 public:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    // Wakes a test thread blocked in await so that it searches the list again.
    cv_.notify_all();
  }
  // Waits (at most 10 s) until `event` has been seen.
  bool await(const std::string& event) {
    std::unique_lock lock(mu_);
    // The predicate runs before the first sleep, so an event recorded before the call counts as
    // well. Nothing is consumed: awaiting the same text twice succeeds twice. After 10 s without a
    // match this returns false.
    return cv_.wait_for(lock, 10s, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  // Hands out a copy taken under the lock, so a test can compare it while server callbacks go on
  // adding.
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A Server on a free loopback port whose "/ws" upgrades with what
// `configure` makes of a fresh WebSocketUpgrade reporting to `events`.
class WebSocketServer {
 public:
  // The handler keeps its own copy of `configure` because it runs later, when a request comes in.
  // Whatever `configure` captures by reference has to outlive this server.
  explicit WebSocketServer(std::function<void(WebSocketUpgrade&)> configure) {
    auto router = std::make_shared<Router>();
    router->Handle("/ws", [this, configure](const Request&) {
      auto upgrade = std::make_shared<WebSocketUpgrade>();
      upgrade->on_message = [this](std::string data, bool binary) {
        events.add(fmt::format("{} {}", binary ? "binary" : "text", data));
        return true;
      };
      upgrade->on_close_frame = [this](int code, std::string_view reason) {
        events.add(fmt::format("close frame {} {}", code, reason));
      };
      upgrade->on_read_end = [this](const Error& err) { events.add(fmt::format("read end: {}", err)); };
      upgrade->on_write_error = [this](const Error& err) { events.add(fmt::format("write error: {}", err)); };
      // Runs after the default callbacks are set, so a test can replace one of them as well as
      // change limits.
      configure(*upgrade);
      Response response;
      response.status = 400;
      response.upgrade = std::move(upgrade);
      return response;
    });
    port_ = testing::FreePort();
    ServerOptions options;
    options.address = "127.0.0.1:" + std::to_string(port_);
    server_ = std::make_unique<Server>(options, std::move(router));
    // ListenAndServe holds its thread while serving, hence the async. The future becoming ready
    // early tells the loop below that serving has already ended.
    serving_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    // Probes until a connection succeeds, so a test can connect as soon as the constructor
    // returns. With a 10 ms pause per failed try it gives up after about 10 s.
    for (int i = 0; i < 1000; ++i) {
      int fd = testing::ConnectLoopback(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      if (serving_.wait_for(10ms) == std::future_status::ready) break;
    }
    ADD_FAILURE() << "server did not start listening";
  }
  // get() waits for ListenAndServe to return, so Shutdown has to come first. Both run before the
  // members go, since the callbacks reach `events` through `this`.
  ~WebSocketServer() {
    (void)server_->Shutdown(5s);
    (void)serving_.get();
  }

  int port() const { return port_; }
  Events events;

 private:
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::future<Result<void>> serving_;
};

struct Frame {
  int opcode = -1;  // -1: the server closed the connection (or the read timed out)
  std::string payload;
};

// A client that speaks frames by hand.
class RawClient {
 public:
  explicit RawClient(int port, int receive_buffer = 0) : fd_(testing::ConnectLoopback(port, receive_buffer)) {
    send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string head;
    // Reads one byte at a time to stop exactly behind the blank line. The server may send frames
    // right after its 101, and a larger read would swallow the start of them.
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::read(fd_, &c, 1) != 1) break;
      head += c;
    }
    switched_ = head.starts_with("HTTP/1.1 101 ");
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool switched() const { return switched_; }

  // One masked frame with FIN set.
  void sendFrame(int opcode, std::string_view payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    // The top bit of the second byte marks the frame as masked, which the protocol demands of
    // clients; the low seven bits hold a length up to 125.
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else {
      // 126 announces a two-byte length, high byte first: 300 bytes give 0xFE 0x01 0x2C. There is
      // no branch for the eight-byte form, so payloads must stay within 65535 bytes.
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    // The key goes ahead of the payload, and XOR with the same key restores it: 'a' (0x61) at
    // index 0 is sent as 0x70.
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    send(frame);
  }

  Frame readFrame() {
    unsigned char head[2];
    if (!readExactly(head, 2)) return {};
    std::uint64_t length = head[1] & 0x7f;
    if (length >= 126) {
      unsigned char extended[8];
      // A length field of 126 means two more bytes, 127 means eight. A 4000-byte message arrives
      // as 126, 0x0F, 0xA0, and 15 * 256 + 160 = 4000.
      const int bytes = length == 126 ? 2 : 8;
      if (!readExactly(extended, bytes)) return {};
      length = 0;
      for (int i = 0; i < bytes; ++i) length = length << 8 | extended[i];
    }
    Frame frame{head[0] & 0x0f, std::string(length, '\0')};
    // With length 0 this succeeds without reading, so an empty close frame still comes back with
    // its opcode and isn't taken for the end of the stream.
    if (!readExactly(frame.payload.data(), length)) return {};
    return frame;
  }

 private:
  void send(std::string_view bytes) {
    // write may take only part of the bytes, so the rest is sent in further rounds. A failed
    // assertion leaves only this function; the caller carries on.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  bool readExactly(void* into, std::size_t size) {
    auto* at = static_cast<char*>(into);
    while (size > 0) {
      ssize_t n = ::read(fd_, at, size);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  bool switched_ = false;
};

constexpr int kText = 1, kClose = 8, kPing = 9, kPong = 10;

TEST(WebSocket, ACloseFrameIsEchoedAndEndsTheStreamWhileTheClientKeepsItsSocket) {
  struct Case {
    const char* name;
    std::string payload;
    std::string echo;
    const char* seen;
  };
  // A close payload starts with its code, high byte first: 0x03e8 is 1000, 0x0fa1 is 4001. The
  // echo carries the code without the reason, and a missing code is reported as 0. "bye" is a
  // separate literal because its 'b' would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"no code", "", "", "close frame 0 "},
      {"1000 with a reason", std::string("\x03\xe8", 2) + "bye", std::string("\x03\xe8", 2), "close frame 1000 bye"},
      {"4001", std::string("\x0f\xa1", 2), std::string("\x0f\xa1", 2), "close frame 4001 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketServer server([](WebSocketUpgrade&) {});
    RawClient client(server.port());
    ASSERT_TRUE(client.switched());
    client.sendFrame(kClose, c.payload);
    Frame echo = client.readFrame();
    EXPECT_EQ(echo.opcode, kClose);
    EXPECT_EQ(echo.payload, c.echo);
    // The client still holds its socket open; the server closes its side.
    EXPECT_EQ(client.readFrame().opcode, -1) << "no end of stream from the server";
    EXPECT_TRUE(server.events.await("read end: websocket: close frame received"));
    EXPECT_EQ(server.events.all().front(), c.seen);
  }
}

TEST(WebSocket, APingIsAnsweredAndTheStreamGoesOn) {
  WebSocketServer server([](WebSocketUpgrade&) {});
  RawClient client(server.port());
  ASSERT_TRUE(client.switched());
  client.sendFrame(kPing, "are you there");
  Frame pong = client.readFrame();
  EXPECT_EQ(pong.opcode, kPong);
  EXPECT_EQ(pong.payload, "are you there");
  client.sendFrame(kText, "still here");
  EXPECT_TRUE(server.events.await("text still here"));
  // Comparing the whole list also shows that the ping left no event and that the stream has not
  // ended.
  EXPECT_EQ(server.events.all(), std::vector<std::string>{"text still here"});
}

TEST(WebSocket, TheOutboxDropsItsOldestWhileTheReaderIsPaused) {
  constexpr int kMessages = 4000;  // 16 MB: more than the socket buffers hold
  // Declared before the server so that it outlives the sending callback, which holds it by
  // reference.
  std::promise<void> all_sent;
  WebSocketServer server([&](WebSocketUpgrade& upgrade) {
    upgrade.outbox_messages = 8;
    upgrade.start = [&](const std::shared_ptr<WebSocket>& ws) {
      ws->Run([ws, &all_sent] {
        for (int i = 0; i < kMessages; ++i) {
          // The zero-padded number in front lets the client tell which messages survived; dots
          // fill each one up to 4000 bytes.
          std::string text = fmt::format("{:06}", i);
          text.resize(4000, '.');
          ws->SendText(std::make_shared<const std::string>(std::move(text)));
        }
        all_sent.set_value();
      });
    };
  });
  RawClient client(server.port(), 4096);
  ASSERT_TRUE(client.switched());
  // The client has read no frame yet, so the sender can only finish if SendText does not wait for
  // the reader.
  ASSERT_EQ(all_sent.get_future().wait_for(30s), std::future_status::ready);

  std::vector<int> got;
  // Ends at message 3999, the newest, which dropping the oldest cannot lose.
  while (got.empty() || got.back() < kMessages - 1) {
    Frame frame = client.readFrame();
    ASSERT_EQ(frame.opcode, kText) << "after message " << (got.empty() ? -1 : got.back());
    ASSERT_EQ(frame.payload.size(), 4000u);
    got.push_back(std::stoi(frame.payload.substr(0, 6)));
  }
  EXPECT_LT(got.size(), std::size_t(kMessages)) << "nothing was dropped";
  // Gaps are expected, but a repeated or earlier number fails.
  for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "out of order at " << i;
  // The newest, those that were still queued, come whole and in a row.
  for (int back = 1; back <= 8; ++back) EXPECT_EQ(got[got.size() - back], kMessages - back);
}

TEST(WebSocket, MessagesWaitingTogetherJoinUpToTheLimit) {
  struct Case {
    const char* name;
    std::size_t join_bytes;
    std::vector<std::string> want;
  };
  // 100 messages of 10 bytes, queued before the first write can start.
  std::string all;
  for (int i = 0; i < 100; ++i) all += fmt::format("line {:04}\n", i);
  // Each message is 10 bytes, 1000 in all. Unjoined, the outbox of 8 keeps only 92 to 99. Joined,
  // all 100 survive: as one message under 4096, or as 300, 300, 300 and 100 bytes under 300.
  const Case cases[] = {
      {"no joining: the newest 8", 0,
       {"line 0092\n", "line 0093\n", "line 0094\n", "line 0095\n", "line 0096\n", "line 0097\n", "line 0098\n",
        "line 0099\n"}},
      {"joined into 4096-byte messages", 4096, {all}},
      {"joined into 300-byte messages", 300, {all.substr(0, 300), all.substr(300, 300), all.substr(600, 300), all.substr(900)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketServer server([&](WebSocketUpgrade& upgrade) {
      upgrade.outbox_messages = 8;
      upgrade.join_bytes = c.join_bytes;
      upgrade.start = [](const std::shared_ptr<WebSocket>& ws) {
        // On the strand: nothing is written until this returns.
        for (int i = 0; i < 100; ++i) ws->SendText(std::make_shared<const std::string>(fmt::format("line {:04}\n", i)));
        ws->Finish();
      };
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.switched());
    std::vector<std::string> got;
    // Stops at the first frame that isn't text, which Finish brings about once the queue has gone
    // out.
    for (Frame frame = client.readFrame(); frame.opcode == kText; frame = client.readFrame()) got.push_back(frame.payload);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace kvr::httpd
