// libFuzzer target for requests as the HTTP frame reads them: the head (with
// the 64 KiB header bound and the target's path and query), then the body,
// either whole as the session reads it or streamed through a BodyStream over
// a socket, as a streamed route's handler reads it. The first byte picks the
// read sizes and the route's body limit; the rest is what the client sends.
// The decoded path's canonical form is canonical. Both ways of reading must agree: the same requests are refused and the
// same bodies come out (chunked or not), never more than the limit.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "httpd/body_stream.h"
#include "httpd/request_parser.h"

namespace httpd = kvr::httpd;
namespace http = boost::beast::http;

namespace {

const httpd::ServerOptions kOptions;
// What the session and a body stream hold unparsed at most.
const std::size_t kUnparsedCap = kOptions.max_header_bytes + 16 * 1024;

struct Reader {
  std::string_view input;
  std::size_t piece;
  std::uint64_t limit;
  std::size_t at = 0;
  std::string buffer;  // read and not yet parsed
  httpd::Request request;
  std::unique_ptr<httpd::RequestParser> parser =
      std::make_unique<httpd::RequestParser>(request, kOptions.max_header_bytes);

  // Reads and parses as the session does, up to the end of the head
  // (`whole` false) or of the whole request; false when it is refused or the
  // client's bytes end first.
  bool read(bool whole) {
    for (;;) {
      while (!buffer.empty()) {
        boost::beast::error_code ec;
        const bool had_header = parser->is_header_done();
        const std::size_t used = parser->put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
        buffer.erase(0, used);
        if (ec == http::error::need_more) break;
        if (ec) return false;
        if (!had_header && parser->is_header_done()) {
          if (!httpd::resolveTarget(request)) return false;
          // The router's canonical form is a fixed point of itself.
          const std::string canonical = httpd::CanonicalPath(request.path);
          if (!canonical.starts_with('/') || httpd::CanonicalPath(canonical) != canonical) std::abort();
          parser->eager(true);
          if (!whole) return true;
          if (auto length = parser->content_length(); length && *length > limit) return false;
          parser->body_limit(limit);
        }
        if (parser->is_done()) return true;
        if (used == 0) break;
      }
      if (buffer.size() >= kUnparsedCap || at == input.size()) return false;
      const std::size_t n = std::min({piece, input.size() - at, kUnparsedCap - buffer.size()});
      buffer.append(input.substr(at, n));
      at += n;
    }
  }
};

// The body as a streamed route's handler reads it, nullopt when a read fails.
std::optional<std::string> readStreamed(std::string_view input, std::size_t piece, std::uint64_t limit) {
  Reader head{input, piece, limit};
  if (!head.read(false)) return std::nullopt;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  // The client sends the rest and stops; the buffers hold it all.
  const std::string_view unsent = input.substr(head.at);
  if (!unsent.empty() && ::write(pair[1], unsent.data(), unsent.size()) != static_cast<ssize_t>(unsent.size())) {
    std::abort();
  }
  ::shutdown(pair[1], SHUT_WR);
  const bool send_continue = head.parser->expects_continue() && head.parser->version() >= 11 && !head.parser->is_done();
  httpd::SocketBodyStream stream(kvr::UniqueFd(pair[0]), std::move(head.parser), head.buffer,
                                 {.limit = limit,
                                  .read_timeout = std::chrono::milliseconds(1000),
                                  .max_buffered = kUnparsedCap,
                                  .send_continue = send_continue});
  std::string body;
  std::optional<std::string> result;
  for (;;) {
    const std::size_t have = body.size();
    body.resize(have + piece);
    auto n = stream.Read(body.data() + have, piece);
    if (!n) break;
    body.resize(have + *n);
    if (body.size() > limit) std::abort();
    if (*n == 0) {
      if (!stream.complete()) std::abort();
      result = std::move(body);
      break;
    }
  }
  stream.SkipBuffered();
  ::close(pair[1]);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  static constexpr std::size_t kPieces[] = {1, 2, 3, 7, 16, 64, 512, 65536};
  static constexpr std::uint64_t kLimits[] = {1, 5, 64, 1024 * 1024};
  const std::size_t piece = kPieces[data[0] & 7];
  const std::uint64_t limit = kLimits[(data[0] >> 3) & 3];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  Reader whole{input, piece, limit};
  const bool read_whole = whole.read(true);
  if (read_whole) {
    if (whole.request.body.size() > limit) std::abort();
    if (auto length = whole.parser->content_length(); length && *length != whole.request.body.size()) std::abort();
  }
  const std::optional<std::string> streamed = readStreamed(input, piece, limit);
  if (read_whole != streamed.has_value()) std::abort();
  if (read_whole && *streamed != whole.request.body) std::abort();
  return 0;
}
