// One accepted connection: reads requests under their deadlines, hands each to
// the handler pool, writes the replies, and keeps the connection alive between
// requests as HTTP/1.1 says.
//
// Thread-safety: everything runs on the connection's executor (one io
// thread's context: its strand); CloseIfIdle and the reply of a handler are
// posted to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "httpd/request_parser.h"
#include "httpd/server_state.h"

namespace kvr::httpd {

struct Exchange;
struct FileBody;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  using Clock = std::chrono::steady_clock;

  // Serves `socket`, whose executor must run its handlers one at a time.
  static void Start(ServerState& state, boost::asio::ip::tcp::socket socket, std::string remote_address);

  // Closes the connection now if it waits for the first byte of a request;
  // otherwise it closes after its reply, when it sees the shutdown.
  void CloseIfIdle();
  // Closes the connection now, whatever it is doing (a full overflow lane).
  void Evict();

  HttpSession(ServerState& state, boost::asio::ip::tcp::socket socket, std::string remote_address);
  ~HttpSession();

 private:
  friend struct Exchange;

  void awaitRequest();
  void onFirstBytes(const boost::system::error_code& ec, std::size_t bytes);
  void startRequest();
  void parse();
  void readMore();
  bool onHeader();
  bool takeBodyShare(std::size_t bytes);
  void releaseBody();
  void dispatch();
  void dispatchStreamed(std::uint64_t limit);
  void submit();
  void onReply();
  void endStream();
  void upgrade();
  void writeReply();
  void writeLiteral();
  void sendPiece();
  void onWritten(const boost::system::error_code& ec);
  void refuse(Response response);
  void replyError(int status, std::string_view body, bool nosniff, bool retry_later = false);
  void failRead(const boost::system::error_code& ec);
  void lingeringClose();
  void drain(std::size_t budget);
  void close();

  void setDeadline(Clock::time_point deadline);
  void onTimer(const boost::system::error_code& ec);

  ServerState& state_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  const std::string remote_address_;
  std::optional<ServerState::Registration> registration_;

  boost::beast::flat_buffer buffer_;  // bytes read and not yet parsed
  std::unique_ptr<RequestParser> parser_;
  std::shared_ptr<Exchange> exchange_;  // the request and reply, shared with the handler's task
  std::string head_;                    // the serialised status line and headers

  // A file reply on its way: the literal before piece `piece_` (head_ first),
  // then the piece by sendfile from `piece_offset_`, `piece_left_` to go.
  std::shared_ptr<const FileBody> file_;
  std::size_t piece_ = 0;
  std::uint64_t piece_offset_ = 0;
  std::uint64_t piece_left_ = 0;
  std::string literal_;

  // The connection closes at deadline_. The timer is moved only when the
  // deadline comes nearer; when it fires early it re-arms for deadline_.
  Clock::time_point deadline_;
  Clock::time_point armed_for_;
  bool timer_armed_ = false;

  Clock::time_point headers_end_;
  bool first_request_ = true;
  bool overflow_ = false;  // past the connection cap: one bodiless inline request at most
  bool idle_ = false;
  bool head_only_ = false;
  bool keep_alive_ = false;
  int version_ = 11;
  bool closed_ = false;
};

}  // namespace kvr::httpd
