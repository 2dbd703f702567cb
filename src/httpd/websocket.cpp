#include "httpd/websocket.h"

#include <array>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kvr::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// Frames go out whole up to this size, and reads take this much at a time.
constexpr std::size_t kFrameBuffer = 4096;
constexpr auto kCloseTimeout = std::chrono::seconds(1);

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether a comma-separated header (any of its lines) lists `token`.
bool hasToken(const Request& request, std::string_view name, std::string_view token) {
  for (const Header& header : request.headers) {
    if (!beast::iequals(header.name, name)) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      if (beast::iequals(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The base64 form of 16 bytes: 22 digits and "==".
bool validKey(std::string_view key) {
  static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return key.substr(0, 22).find_first_not_of(kDigits) == std::string_view::npos;
}

Error errorOf(const error_code& ec) {
  if (ec == asio::error::eof) return Error("EOF");
  if (ec == websocket::error::closed) {
    return Error("websocket: close frame received");
  }
  if (ec == websocket::error::message_too_big) return Error("websocket: read limit exceeded");
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return Error("use of closed network connection");
  }
  return Error(ec.message());
}

const WebSocket::Message& emptyMessage() {
  static const WebSocket::Message empty = std::make_shared<const std::string>();
  return empty;
}

// The TCP socket under the WebSocket stream. Beast's close handshake waits,
// after its echo, for the client to close its side, which a client that
// keeps its socket open never does, and it answers a close frame without a
// code with code 1000. Here the written echo ends the handshake at once, and
// an empty close frame is answered with an empty one.
class Transport {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;

  explicit Transport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  asio::ip::tcp::socket& socket() { return socket_; }

  // The next close frame Beast writes is the echo of a close frame without a
  // code; it goes out empty.
  void AnswerEmptyClose() { answer_empty_close_ = true; }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (answer_empty_close_ && isNormalCloseEcho(buffers)) {
      answer_empty_close_ = false;
      auto executor = asio::get_associated_executor(handler, socket_.get_executor());
      asio::async_write(socket_, asio::buffer(kEmptyClose),
                        asio::bind_executor(executor, [handler = std::forward<Handler>(handler)](
                                                          const error_code& ec, std::size_t) mutable {
                          std::move(handler)(ec, ec ? 0 : kNormalClose.size());
                        }));
      return;
    }
    socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  void Shutdown(asio::ip::tcp::socket::shutdown_type what) {
    error_code ignored;
    socket_.shutdown(what, ignored);
  }

  void Close() {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  // Unmasked close frames: code 1000 without a reason, and no code at all.
  static constexpr std::array<unsigned char, 4> kNormalClose{0x88, 0x02, 0x03, 0xe8};
  static constexpr std::array<unsigned char, 2> kEmptyClose{0x88, 0x00};

  template <typename Buffers>
  static bool isNormalCloseEcho(const Buffers& buffers) {
    if (asio::buffer_size(buffers) != kNormalClose.size()) return false;
    std::array<unsigned char, 4> head{};
    asio::buffer_copy(asio::buffer(head), buffers);
    return head == kNormalClose;
  }

  asio::ip::tcp::socket socket_;
  bool answer_empty_close_ = false;
};

// Ends the close handshake once the echo is written: the client gets our FIN
// and the stream need not wait for its own.
template <typename Handler>
void async_teardown(beast::role_type, Transport& transport, Handler&& handler) {
  transport.Shutdown(asio::ip::tcp::socket::shutdown_send);
  asio::post(transport.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

// What Beast calls when its own timer gives up on the connection.
void beast_close_socket(Transport& transport) { transport.Close(); }

// A queued message: as sent, or the text of several once others joined it.
struct Queued {
  WebSocket::Message shared;
  std::string joined;

  std::size_t size() const { return shared ? shared->size() : joined.size(); }
  std::string_view text() const { return shared ? std::string_view(*shared) : std::string_view(joined); }
};

class Stream final : public WebSocket, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<ServerState> state, asio::ip::tcp::socket socket, std::shared_ptr<WebSocketUpgrade> upgrade)
      : state_(std::move(state)),
        ws_(std::move(socket)),
        keepalive_timer_(ws_.get_executor()),
        close_timer_(ws_.get_executor()),
        run_timer_(ws_.get_executor()),
        up_(std::move(upgrade)) {
    state_->StreamOpened();
  }
  // The connection is closed with the socket, here at the latest.
  ~Stream() override { state_->StreamClosed(); }

  void Accept(const Request& request) {
    http::request<http::empty_body> handshake;
    handshake.method_string(request.method);
    handshake.target(request.target);
    handshake.version(11);
    for (const Header& header : request.headers) handshake.insert(header.name, header.value);

    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.erase(http::field::server); }));
    ws_.read_message_max(up_->max_message_bytes);
    ws_.write_buffer_bytes(kFrameBuffer);
    ws_.auto_fragment(false);
    ws_.async_accept(handshake, [self = shared_from_this()](const error_code& ec) { self->onAccepted(ec); });
  }

  bool SendText(Message message) override {
    std::lock_guard lock(mu_);
    if (finishing_ || closed_) return false;
    if (up_->join_bytes > 0 && !outbox_.empty() && outbox_.back().size() + message->size() <= up_->join_bytes) {
      Queued& newest = outbox_.back();
      if (newest.shared) {
        newest.joined.reserve(up_->join_bytes);
        newest.joined.assign(*newest.shared);
        newest.shared.reset();
      }
      newest.joined.append(*message);
    } else {
      if (outbox_.size() >= up_->outbox_messages) outbox_.pop_front();
      outbox_.push_back(Queued{std::move(message), {}});
    }
    // A busy writer comes back for it by itself.
    if (!kicked_ && !writer_busy_) {
      kicked_ = true;
      asio::post(ws_.get_executor(), [self = shared_from_this()] { self->kick(); });
    }
    return true;
  }

  void ResumeReading() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (!self->holding_ || self->socket_closed_) return;
      self->holding_ = false;
      self->read();
    });
  }

  void Finish() override {
    {
      std::lock_guard lock(mu_);
      if (finishing_ || closed_) return;
      finishing_ = true;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      outbox_.clear();
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

  void Run(Task task) override { state_->pool.Submit(std::move(task)); }

  void RunAfter(std::chrono::milliseconds delay, Task task) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), delay, task = std::move(task)]() mutable {
      if (self->socket_closed_) return;
      self->run_timer_.expires_after(delay);
      self->run_timer_.async_wait([self, task = std::move(task)](const error_code& ec) mutable {
        if (ec || self->socket_closed_) return;
        self->state_->pool.Submit(std::move(task));
      });
    });
  }

 private:
  void onAccepted(const error_code& ec) {
    if (ec) {
      if (up_->refused) up_->refused(errorOf(ec));
      closeNow();
      return;
    }
    accepted_ = true;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kCloseTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    std::weak_ptr<Stream> weak = weak_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (self && kind == websocket::frame_type::close) self->onCloseFrame();
    });
    armKeepalive();
    read();
    writeNext();
    if (up_->start) up_->start(shared_from_this());
  }

  // On the strand, inside the read that got the frame; Beast writes the echo
  // next, as soon as no message is being written.
  void onCloseFrame() {
    close_received_ = true;
    const websocket::close_reason& reason = ws_.reason();
    if (reason.code == websocket::close_code::none) ws_.next_layer().AnswerEmptyClose();
    if (up_->on_close_frame) {
      up_->on_close_frame(static_cast<int>(reason.code), std::string_view(reason.reason.data(), reason.reason.size()));
    }
    // The echo waits behind a write in flight; a client that does not read
    // has this long to take it.
    close_timer_.expires_after(kCloseTimeout);
    close_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->closeNow();
    });
  }

  void read() {
    if (socket_closed_) return;
    reading_ = true;
    ws_.async_read(in_, [self = shared_from_this()](const error_code& ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(const error_code& ec) {
    reading_ = false;
    if (ec) {
      endReading(close_received_ ? errorOf(websocket::error::closed) : errorOf(ec));
      closeNow();
      return;
    }
    std::string data = beast::buffers_to_string(in_.data());
    in_.consume(in_.size());
    bool more = !up_->on_message || up_->on_message(std::move(data), !ws_.got_text());
    if (more) {
      read();
    } else {
      holding_ = true;
    }
  }

  void endReading(const Error& err) {
    if (read_ended_) return;
    read_ended_ = true;
    if (up_->on_read_end) up_->on_read_end(err);
  }

  void kick() {
    {
      std::lock_guard lock(mu_);
      kicked_ = false;
    }
    writeNext();
  }

  void writeNext() {
    // After a close frame only Beast's echo goes out.
    if (!accepted_ || writing_ || socket_closed_ || close_received_) return;
    {
      std::lock_guard lock(mu_);
      if (keepalive_due_) {
        keepalive_due_ = false;
        current_ = Queued{emptyMessage(), {}};
      } else if (outbox_.empty()) {
        writer_busy_ = false;
        if (finishing_) asio::post(ws_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
        return;
      } else {
        current_ = std::move(outbox_.front());
        outbox_.pop_front();
      }
      writer_busy_ = true;
    }
    writing_ = true;
    ws_.text(true);
    std::string_view text = current_.text();
    ws_.async_write(asio::buffer(text.data(), text.size()), [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->onWritten(ec);
    });
  }

  void onWritten(const error_code& ec) {
    writing_ = false;
    current_ = Queued{};
    if (ec) {
      if (!socket_closed_ && !close_received_ && up_->on_write_error) up_->on_write_error(errorOf(ec));
      closeNow();
      return;
    }
    writeNext();
  }

  void armKeepalive() {
    if (up_->keepalive.count() <= 0 || socket_closed_) return;
    keepalive_timer_.expires_after(up_->keepalive);
    keepalive_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->socket_closed_) return;
      self->keepalive_due_ = true;
      self->writeNext();
      self->armKeepalive();
    });
  }

  void closeNow() {
    if (socket_closed_) return;
    socket_closed_ = true;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      outbox_.clear();
    }
    keepalive_timer_.cancel();
    close_timer_.cancel();
    run_timer_.cancel();
    Transport& transport = ws_.next_layer();
    transport.Shutdown(asio::ip::tcp::socket::shutdown_both);
    transport.Close();
    // A read in flight reports the end itself; one held back would not.
    if (accepted_ && !reading_) endReading(Error("use of closed network connection"));
  }

  // Keeps the io_context alive for as long as the socket is.
  const std::shared_ptr<ServerState> state_;
  websocket::stream<Transport> ws_;
  asio::steady_timer keepalive_timer_;
  asio::steady_timer close_timer_;
  asio::steady_timer run_timer_;
  const std::shared_ptr<WebSocketUpgrade> up_;
  beast::flat_buffer in_;

  std::mutex mu_;
  // Guarded by mu_.
  std::deque<Queued> outbox_;
  bool finishing_ = false;
  bool closed_ = false;
  bool kicked_ = false;
  bool writer_busy_ = false;  // a write is in flight; its end looks at the outbox

  // On the strand only.
  Queued current_;  // the message being written
  bool accepted_ = false;
  bool writing_ = false;
  bool reading_ = false;
  bool holding_ = false;
  bool read_ended_ = false;
  bool keepalive_due_ = false;
  bool close_received_ = false;
  bool socket_closed_ = false;
};

}  // namespace

Result<void> CheckWebSocketHandshake(const Request& request, int version) {
  if (request.method != "GET") return Fail("websocket: request method is not GET");
  if (version < 11) return Fail("websocket: the handshake needs HTTP/1.1");
  if (!hasToken(request, "Connection", "upgrade")) {
    return Fail("websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header");
  }
  if (!hasToken(request, "Upgrade", "websocket")) {
    return Fail("websocket: not a websocket handshake: 'websocket' token not found in 'Upgrade' header");
  }
  if (trim(request.HeaderValue("Sec-WebSocket-Version")) != "13") {
    return Fail("websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (!validKey(trim(request.HeaderValue("Sec-WebSocket-Key")))) {
    return Fail("websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length");
  }
  return {};
}

void StartWebSocket(std::shared_ptr<ServerState> state, asio::ip::tcp::socket socket, const Request& request,
                    std::shared_ptr<WebSocketUpgrade> upgrade) {
  auto stream = std::make_shared<Stream>(std::move(state), std::move(socket), std::move(upgrade));
  stream->Accept(request);
}

}  // namespace kvr::httpd
