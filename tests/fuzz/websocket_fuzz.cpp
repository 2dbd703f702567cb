// libFuzzer target for the WebSocket frame reader of the console stream:
// after an accepted handshake, the input's bytes after the first are what
// the client sends (frames, masked or not, fragmented, control frames, a
// close), then the client stops sending. The stream runs on an io_context
// of its own over a socket pair, whose client end reads all that comes
// back until the stream closes it. The first byte sets the message limit and
// whether messages are held, echoed and joined. Every message handed to the
// stream's owner is within the limit, nothing comes after a close frame,
// and reading ends exactly once.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "httpd/server_state.h"
#include "httpd/websocket.h"

namespace httpd = kvr::httpd;

namespace {

httpd::ServerState* state = nullptr;

httpd::Request handshake() {
  httpd::Request request;
  request.method = "GET";
  request.target = "/console/stream";
  request.path = "/console/stream";
  request.headers = {{"Host", "127.0.0.1:18888"},
                     {"Upgrade", "websocket"},
                     {"Connection", "Upgrade"},
                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                     {"Sec-WebSocket-Version", "13"}};
  if (!httpd::CheckWebSocketHandshake(request, 11)) std::abort();
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  state = new httpd::ServerState(httpd::ServerOptions{}, std::make_shared<httpd::Router>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  static constexpr std::size_t kLimits[] = {16, 125, 4096, 64 * 1024};
  const std::size_t limit = kLimits[data[0] & 3];
  const bool join = (data[0] & 4) != 0;
  const bool hold = (data[0] & 8) != 0;
  const bool echo = (data[0] & 16) != 0;
  const std::string_view frames(reinterpret_cast<const char*>(data) + 1, size - 1);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  if (!frames.empty() && ::write(pair[1], frames.data(), frames.size()) != static_cast<ssize_t>(frames.size())) {
    std::abort();
  }
  ::shutdown(pair[1], SHUT_WR);

  std::shared_ptr<httpd::WebSocket> ws;
  int read_ends = 0;
  bool close_frame = false;
  std::size_t messages = 0;
  auto upgrade = std::make_shared<httpd::WebSocketUpgrade>();
  upgrade->max_message_bytes = limit;
  upgrade->join_bytes = join ? 4096 : 0;
  upgrade->start = [&](const std::shared_ptr<httpd::WebSocket>& stream) { ws = stream; };
  upgrade->refused = [](const kvr::Error&) { std::abort(); };
  upgrade->on_message = [&](std::string message, bool) {
    if (message.size() > limit || close_frame || read_ends != 0) std::abort();
    ++messages;
    if (echo) ws->SendText(std::make_shared<const std::string>(std::move(message)));
    if (hold && messages % 2 == 0) {
      ws->ResumeReading();
      return false;
    }
    return true;
  };
  upgrade->on_close_frame = [&](int, std::string_view) {
    if (close_frame || read_ends != 0) std::abort();
    close_frame = true;
  };
  upgrade->on_read_end = [&](const kvr::Error&) { ++read_ends; };

  boost::asio::io_context& ioc = *state->contexts.front();
  boost::asio::ip::tcp::socket socket(ioc);
  socket.assign(boost::asio::ip::tcp::v4(), pair[0]);
  httpd::StartWebSocket(std::shared_ptr<httpd::ServerState>(std::shared_ptr<httpd::ServerState>{}, state),
                        std::move(socket), handshake(), upgrade);

  // The client reads whatever comes, as a client would, until the stream
  // closes the connection: a few hundred small echoes fill a socket pair's
  // buffer, and the stream would wait for room forever.
  boost::asio::local::stream_protocol::socket client(ioc);
  client.assign(boost::asio::local::stream_protocol(), pair[1]);
  std::string head;
  std::array<char, 64 * 1024> chunk;
  std::function<void()> drain = [&] {
    client.async_read_some(boost::asio::buffer(chunk), [&](const boost::system::error_code& ec, std::size_t n) {
      head.append(chunk.data(), std::min(n, 12 - std::min<std::size_t>(head.size(), 12)));
      if (!ec) drain();
    });
  };
  drain();
  ioc.restart();
  ioc.run();
  if (read_ends != 1) std::abort();
  ws.reset();

  // The handshake's answer came first.
  if (head != "HTTP/1.1 101") std::abort();
  return 0;
}
