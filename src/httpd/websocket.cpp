#include "httpd/websocket.h"

#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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

class Stream final : public WebSocket, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<ServerState> state, asio::ip::tcp::socket socket, std::shared_ptr<WebSocketUpgrade> upgrade)
      : state_(std::move(state)),
        ws_(std::move(socket)),
        keepalive_timer_(ws_.get_executor()),
        up_(std::move(upgrade)) {}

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
    if (outbox_.size() >= up_->outbox_messages) outbox_.pop_front();
    outbox_.push_back(std::move(message));
    if (!kicked_) {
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

 private:
  void onAccepted(const error_code& ec) {
    if (ec) {
      if (up_->refused) up_->refused(errorOf(ec));
      closeNow();
      return;
    }
    accepted_ = true;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kCloseTimeout;  // also bounds the answer to a close frame
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    std::weak_ptr<Stream> weak = weak_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (!self || kind != websocket::frame_type::close || !self->up_->on_close_frame) return;
      const websocket::close_reason& reason = self->ws_.reason();
      self->up_->on_close_frame(static_cast<int>(reason.code), std::string_view(reason.reason.data(), reason.reason.size()));
    });
    armKeepalive();
    read();
    writeNext();
    state_->pool.Submit([self = shared_from_this()] {
      self->up_->run(self);
      bool finishing;
      {
        std::lock_guard lock(self->mu_);
        finishing = self->finishing_;
      }
      if (!finishing) self->Close();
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
      endReading(errorOf(ec));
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
    if (!accepted_ || writing_ || socket_closed_) return;
    if (keepalive_due_) {
      keepalive_due_ = false;
      current_ = emptyMessage();
    } else {
      std::lock_guard lock(mu_);
      if (outbox_.empty()) {
        if (finishing_) asio::post(ws_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
        return;
      }
      current_ = std::move(outbox_.front());
      outbox_.pop_front();
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(*current_), [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->onWritten(ec);
    });
  }

  void onWritten(const error_code& ec) {
    writing_ = false;
    current_.reset();
    if (ec) {
      if (!socket_closed_ && up_->on_write_error) up_->on_write_error(errorOf(ec));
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
    error_code ignored;
    auto& socket = ws_.next_layer();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    // A read in flight reports the end itself; one held back would not.
    if (accepted_ && !reading_) endReading(Error("use of closed network connection"));
  }

  // Keeps the io_context alive for as long as the socket is.
  const std::shared_ptr<ServerState> state_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  asio::steady_timer keepalive_timer_;
  const std::shared_ptr<WebSocketUpgrade> up_;
  beast::flat_buffer in_;

  std::mutex mu_;
  // Guarded by mu_.
  std::deque<Message> outbox_;
  bool finishing_ = false;
  bool closed_ = false;
  bool kicked_ = false;

  // On the strand only.
  Message current_;  // the message being written
  bool accepted_ = false;
  bool writing_ = false;
  bool reading_ = false;
  bool holding_ = false;
  bool read_ended_ = false;
  bool keepalive_due_ = false;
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
