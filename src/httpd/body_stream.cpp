#include "httpd/body_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "core/text.h"

namespace kvr::httpd {

namespace http = boost::beast::http;

namespace {

Error tooLarge() { return Error(ErrorKind::InvalidInput, "request body too large"); }

// Waits for `events` on fd for at most `timeout`; false when the time ran out.
Result<bool> await(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{fd, events, 0};
  for (;;) {
    int rc = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    // Error and hang-up events count as ready too; the recv or send that follows reports what
    // happened.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return Fail(ErrnoError("poll", "request body", errno));
  }
}

}  // namespace

// receive() refuses to go on once end_ reaches max_buffered, so the extra kReadSize always leaves
// room for recv. With no room recv would return 0, which reads as the end of the connection.
SocketBodyStream::SocketBodyStream(UniqueFd socket, std::unique_ptr<RequestParser> parser, std::string_view buffered,
                                   Options options)
    : socket_(std::move(socket)),
      parser_(std::move(parser)),
      options_(options),
      buffer_(std::max(options.max_buffered, buffered.size()) + kReadSize),
      continue_pending_(options.send_continue) {
  std::memcpy(buffer_.data(), buffered.data(), buffered.size());
  end_ = buffered.size();
}

std::unexpected<Error> SocketBodyStream::fail(Error error) {
  failed_ = error;
  return Fail(std::move(error));
}

Result<std::size_t> SocketBodyStream::Read(char* out, std::size_t size) {
  if (failed_) return Fail(*failed_);
  if (parser_->is_done() || size == 0) return 0;
  // One byte past the limit tells a body that is too long from one that
  // ends there.
  char probe = 0;
  // With a limit of 10 and 10 bytes delivered, the next Read parses into probe: one more byte is
  // an error, the end of the body returns 0.
  const bool at_limit = delivered_ >= options_.limit;
  if (at_limit) {
    out = &probe;
    size = 1;
  } else {
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, options_.limit - delivered_));
  }
  for (;;) {
    auto got = parseInto(out, size);
    if (!got) return Fail(got.error());
    if (*got > 0) {
      if (at_limit) return fail(tooLarge());
      delivered_ += *got;
      return *got;
    }
    // Parsing may have consumed a final chunk that carries no data. Without this test the loop
    // would wait for bytes the client has no reason to send.
    if (parser_->is_done()) return 0;
    if (auto sent = sendContinue(); !sent) return Fail(sent.error());
    if (auto received = receive(); !received) return Fail(received.error());
  }
}

void SocketBodyStream::SkipBuffered() {
  // A few bytes of framing, not the rest of a body the handler refused.
  char scratch[64];
  std::size_t budget = sizeof scratch;
  while (!failed_ && !parser_->is_done() && begin_ < end_ && budget > 0) {
    auto got = parseInto(scratch, budget);
    // No progress on an unfinished body means the rest is still on the socket, which is not read
    // here.
    if (!got || (*got == 0 && !parser_->is_done())) return;
    budget -= *got;
  }
}

Result<std::size_t> SocketBodyStream::parseInto(char* out, std::size_t size) {
  parser_->StreamInto(out, size);
  while (begin_ < end_ && !parser_->is_done()) {
    boost::beast::error_code ec;
    std::size_t used = parser_->put(boost::asio::buffer(buffer_.data() + begin_, end_ - begin_), ec);
    begin_ += used;
    // need_more leaves a partial element in the buffer for the next receive(); need_buffer means
    // `out` is full and the rest waits for the next Read.
    if (ec == http::error::need_more || ec == http::error::need_buffer) break;
    if (ec == http::error::body_limit) return fail(tooLarge());
    if (ec) return fail(Error(ErrorKind::InvalidInput, "malformed request body: " + ec.message()));
    if (parser_->stored() == size || used == 0) break;
  }
  return parser_->stored();
}

Result<void> SocketBodyStream::receive() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // What the parser cannot use yet: an endless chunk-size line or trailer.
  if (end_ >= options_.max_buffered) return fail(tooLarge());
  // Only time spent waiting here counts for the rate: a handler that is
  // slow between reads (a slow disk) leaves the bytes queued, not late.
  using Clock = std::chrono::steady_clock;
  const bool rated = options_.min_rate > 0 && options_.rate_window.count() > 0;
  const Clock::time_point deadline = Clock::now() + options_.read_timeout;
  for (;;) {
    ssize_t n = ::recv(socket_.get(), buffer_.data() + end_, buffer_.size() - end_, 0);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      window_bytes_ += static_cast<std::uint64_t>(n);
      return {};
    }
    if (n == 0) return fail(Error("read request body: unexpected EOF"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(ErrnoError("read", "request body", errno));
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return fail(Error(ErrorKind::Timeout, "read request body: i/o timeout"));
    Clock::duration wait = deadline - now;
    if (rated) wait = std::min(wait, Clock::duration(options_.rate_window) - waited_);
    auto ready = await(socket_.get(), POLLIN, std::max(std::chrono::ceil<std::chrono::milliseconds>(wait),
                                                        std::chrono::milliseconds(1)));
    if (!ready) return fail(ready.error());
    if (!rated) continue;
    waited_ += Clock::now() - now;
    if (waited_ < options_.rate_window) continue;
    const std::uint64_t least = static_cast<std::uint64_t>(options_.min_rate) *
                                static_cast<std::uint64_t>(options_.rate_window.count()) / 1000;
    if (window_bytes_ < least) {
      return fail(Error(ErrorKind::Timeout,
                        fmt::format("read request body: too slow: {} bytes in {}, under {} bytes/s", window_bytes_,
                                    FormatDuration(options_.rate_window), options_.min_rate)));
    }
    waited_ = {};
    window_bytes_ = 0;
  }
}

// Sent when the handler first asks for bytes that are not there, so that a
// request refused before its body is read never makes the client send it.
Result<void> SocketBodyStream::sendContinue() {
  if (!continue_pending_) return {};
  // Cleared before sending, so the interim response is started at most once.
  continue_pending_ = false;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string_view rest = kContinue;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(socket_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto ready = await(socket_.get(), POLLOUT, options_.read_timeout);
      if (ready && *ready) continue;
    }
    return fail(Error("write 100 Continue: connection lost"));
  }
  return {};
}

}  // namespace kvr::httpd
