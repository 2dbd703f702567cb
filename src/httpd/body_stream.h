// The BodyStream of a streamed route: the handler's thread reads the socket
// itself, through a duplicate of its descriptor, while the connection's
// strand leaves it alone until the handler returns. Bytes the session had
// read already come first; the parser that read the headers goes on with the
// body, so chunked bodies stream too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"
#include "httpd/httpd.h"
#include "httpd/request_parser.h"

namespace kvr::httpd {

class SocketBodyStream final : public BodyStream {
 public:
  struct Options {
    std::uint64_t limit = 0;                // body bytes the route takes
    std::chrono::milliseconds read_timeout; // for each wait for the next byte
    std::size_t max_buffered = 0;           // unparsed bytes held at most (a chunk line, a trailer)
    bool send_continue = false;             // "100 Continue" before the first read
    // The least bytes per second over each `rate_window` of time spent
    // waiting for the client; 0 for no minimum.
    std::size_t min_rate = 0;
    std::chrono::milliseconds rate_window{0};
  };

  // Bytes read from the socket at once, beyond those the parser holds back.
  static constexpr std::size_t kReadSize = 64 * 1024;
  // What a stream holds in memory for its buffer.
  static std::size_t BufferBytes(const Options& options) { return options.max_buffered + kReadSize; }

  SocketBodyStream(UniqueFd socket, std::unique_ptr<RequestParser> parser, std::string_view buffered, Options options);

  Result<std::size_t> Read(char* out, std::size_t size) override;

  // Parses what is buffered already and drops up to 64 body bytes, so that
  // a body whose last bytes the handler did not ask for (the line break
  // after a closing multipart delimiter, a chunked body's last chunk) still
  // leaves the connection usable. Reads nothing more from the socket.
  void SkipBuffered();

  // True when the body was read to its end without error: the connection can
  // carry the next request, which begins with leftover().
  bool complete() const { return !failed_ && parser_->is_done(); }
  std::string_view leftover() const { return {buffer_.data() + begin_, end_ - begin_}; }
  // Why reading failed, when it did.
  const std::optional<Error>& failure() const { return failed_; }

 private:
  Result<std::size_t> parseInto(char* out, std::size_t size);
  Result<void> receive();
  Result<void> sendContinue();
  std::unexpected<Error> fail(Error error);

  UniqueFd socket_;
  std::unique_ptr<RequestParser> parser_;
  const Options options_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t delivered_ = 0;
  // The rate window so far: time spent waiting, bytes received.
  std::chrono::steady_clock::duration waited_{};
  std::uint64_t window_bytes_ = 0;
  bool continue_pending_;
  std::optional<Error> failed_;
};

}  // namespace kvr::httpd
