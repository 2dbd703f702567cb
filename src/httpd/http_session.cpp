#include "httpd/http_session.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cstring>

#include "core/log.h"
#include "httpd/body_stream.h"
#include "httpd/file_body.h"
#include "httpd/websocket.h"

namespace kvr::httpd {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// The request and the reply of a connection, shared with the task that runs
// the handler: a handler that outlives its connection still has its request,
// and its reply is dropped.
struct Exchange {
  // Runs the router and keeps its reply (a 500 when a handler throws).
  void Serve();
  // Serve on a pool thread, then hands the reply back to the connection.
  void Run();

  std::shared_ptr<const Router> router;
  std::weak_ptr<ServerState> state;
  std::weak_ptr<HttpSession> session;
  Request request;
  Response response;
  // The body of a streamed route, which the handler reads on its thread.
  std::unique_ptr<SocketBodyStream> stream;
  // The share of the body budget that the body or the stream's buffer holds.
  BodyBudget::Lease lease;
};

namespace {

constexpr std::size_t kMinRead = 4096;
constexpr std::size_t kMaxRead = 64 * 1024;
// What a request may hold unparsed beyond the header limit: the parser needs
// a whole chunk-size line (with its extensions) or trailer before it moves
// on, and a client that never ends one must not grow the buffer for ever.
constexpr std::size_t kBufferMargin = 16 * 1024;
// A buffer that a large request grew past this is given back afterwards, so
// that an idle connection holds little.
constexpr std::size_t kKeepCapacity = 64 * 1024;
// How long a closing connection waits for the client to take the reply and
// close first, so that input we did not read does not turn our close into a
// reset that destroys the reply on its way.
constexpr auto kLinger = std::chrono::milliseconds(500);
// ... and reads (and drops) at most this much meanwhile: a client still
// sending a body we refused gets its reply, not a sink for the rest.
constexpr std::size_t kMaxLingerBytes = 256 * 1024;
// A file reply hands the io thread back after this many bytes, so that one
// fast download does not hold up the other connections of its thread.
constexpr std::size_t kSendTurn = 4 * 1024 * 1024;
// How long a connection in the overflow lane may take to send its request
// head: a probe sends it at once, and the lane is small.
constexpr auto kOverflowReadTimeout = std::chrono::seconds(5);

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

void appendNumber(std::string& out, std::size_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n", formatted once a second per thread.
std::string_view dateLine() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t formatted_for = -1;
  thread_local char line[64];
  thread_local int length = 0;
  std::time_t now = std::time(nullptr);
  if (now != formatted_for) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    length = std::snprintf(line, sizeof line, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n", kDays[tm.tm_wday],
                           tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    formatted_for = now;
  }
  return {line, static_cast<std::size_t>(length)};
}

bool validHeaderName(std::string_view name) {
  return !name.empty() && name.find_first_of(":\r\n \t") == std::string_view::npos;
}

// A value with a line break in it would end the header early.
void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  std::size_t start = out.size();
  out.append(value);
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                    [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  out.append("\r\n");
}

}  // namespace

bool resolveTarget(Request& request) {
  std::string_view target = request.target;
  std::size_t question = target.find('?');
  if (question == std::string_view::npos) {
    request.raw_query.clear();
  } else {
    request.raw_query.assign(target.substr(question + 1));
    target = target.substr(0, question);
  }
  auto url = target.starts_with('/') ? boost::urls::parse_origin_form(target) : boost::urls::parse_absolute_uri(target);
  if (!url) return false;
  url->encoded_path().decode({}, boost::urls::string_token::assign_to(request.path));
  return true;
}

void Exchange::Serve() {
  try {
    response = router->Serve(request);
  } catch (...) {
    response = Response{500,
                        {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                        "internal server error\n"};
  }
}

void Exchange::Run() {
  Serve();
  // Holding the state keeps the io_context alive while posting to it.
  std::shared_ptr<ServerState> alive = state.lock();
  if (!alive) return;
  std::shared_ptr<HttpSession> owner = session.lock();
  if (!owner) return;
  auto executor = owner->socket_.get_executor();
  asio::post(executor, [owner = std::move(owner)] { owner->onReply(); });
}

void HttpSession::Start(ServerState& state, asio::ip::tcp::socket socket, std::string remote_address) {
  auto session = std::make_shared<HttpSession>(state, std::move(socket), std::move(remote_address));
  session->exchange_->session = session;
  auto admission = state.Register(session);
  if (!admission) {
    session->close();
    return;
  }
  session->registration_ = admission->registration;
  session->overflow_ = admission->overflow;
  if (admission->evicted) admission->evicted->Evict();
  if (admission->cap_reached) {
    Logf("[http] connection limit reached: {} open; further connections get 503 "
         "\"server busy: too many connections\"",
         state.options.max_connections);
  }
  auto executor = session->socket_.get_executor();
  asio::dispatch(executor, [session = std::move(session)] {
    // The first request's deadline counts from the accept.
    auto timeout = session->state_.options.read_timeout;
    if (session->overflow_) timeout = std::min<std::chrono::seconds>(timeout, kOverflowReadTimeout);
    session->setDeadline(Clock::now() + timeout);
    session->awaitRequest();
  });
}

HttpSession::HttpSession(ServerState& state, asio::ip::tcp::socket socket, std::string remote_address)
    : state_(state),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      remote_address_(std::move(remote_address)),
      exchange_(std::make_shared<Exchange>()) {
  exchange_->router = state_.router;
  exchange_->state = state_.weak_from_this();
}

HttpSession::~HttpSession() {
  if (registration_) state_.Unregister(*registration_);
}

void HttpSession::CloseIfIdle() {
  auto executor = socket_.get_executor();
  asio::post(executor, [self = shared_from_this()] {
    if (self->idle_) self->close();
  });
}

void HttpSession::Evict() {
  auto executor = socket_.get_executor();
  asio::post(executor, [self = shared_from_this()] { self->close(); });
}

void HttpSession::awaitRequest() {
  if (state_.shutting_down()) {
    close();
    return;
  }
  if (buffer_.size() > 0) {
    // Pipelined: the next request is here already.
    setDeadline(Clock::now() + state_.options.read_timeout);
    startRequest();
    return;
  }
  if (buffer_.capacity() > kKeepCapacity) buffer_.shrink_to_fit();
  if (!first_request_) setDeadline(Clock::now() + state_.options.idle_timeout);
  idle_ = true;
  socket_.async_read_some(buffer_.prepare(kMinRead), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->onFirstBytes(ec, n);
  });
}

void HttpSession::onFirstBytes(const error_code& ec, std::size_t bytes) {
  idle_ = false;
  if (ec || closed_) {
    close();
    return;
  }
  buffer_.commit(bytes);
  if (!first_request_) setDeadline(Clock::now() + state_.options.read_timeout);
  startRequest();
}

void HttpSession::startRequest() {
  Request& request = exchange_->request;
  if (request.body.capacity() > kKeepCapacity) std::string().swap(request.body);
  parser_ = std::make_unique<RequestParser>(request, state_.options.max_header_bytes);
  parse();
}

void HttpSession::parse() {
  while (buffer_.size() > 0) {
    error_code ec;
    bool had_header = parser_->is_header_done();
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) break;
    if (ec) {
      failRead(ec);
      return;
    }
    if (!had_header && parser_->is_header_done() && !onHeader()) return;
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    if (used == 0) break;
  }
  readMore();
}

void HttpSession::readMore() {
  const std::size_t cap = state_.options.max_header_bytes + kBufferMargin;
  if (buffer_.size() >= cap) {
    // Unparsed bytes the parser cannot use: an endless header, chunk line or trailer.
    if (parser_->is_header_done()) {
      replyError(413, "request body too large\n", true);
    } else {
      replyError(431, "431 Request Header Fields Too Large", false);
    }
    return;
  }
  std::size_t room = std::min(std::clamp(buffer_.capacity() - buffer_.size(), kMinRead, kMaxRead), cap - buffer_.size());
  socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    // A client that goes away or runs out of time mid-request gets no reply.
    if (ec || self->closed_) {
      self->close();
      return;
    }
    self->buffer_.commit(n);
    self->parse();
  });
}

bool HttpSession::onHeader() {
  headers_end_ = Clock::now();
  Request& request = exchange_->request;
  if (!resolveTarget(request)) {
    replyError(400, "400 Bad Request", false);
    return false;
  }
  request.remote_address.assign(remote_address_);
  if (auto refused = exchange_->router->Admit(request, state_.options.access)) {
    refuse(std::move(*refused));
    return false;
  }
  if (overflow_ && (!parser_->is_done() || !exchange_->router->ServesInline(request))) {
    replyError(503, "server busy: too many connections\n", true, true);
    return false;
  }
  const Router::RouteOptions route = exchange_->router->OptionsFor(request.path);
  const std::uint64_t limit = route.max_body_bytes != 0 ? route.max_body_bytes : state_.options.max_body_bytes;
  parser_->eager(true);
  if (route.stream_body) {
    dispatchStreamed(limit);
    return false;
  }
  const auto length = parser_->content_length();
  if (length && *length > limit) {
    replyError(413, "request body too large\n", true);
    return false;
  }
  parser_->body_limit(limit);
  if (!parser_->is_done()) {
    // Room for the whole body before a byte of it is read; a chunked one may
    // take up to the limit.
    const auto share = static_cast<std::size_t>(length.value_or(limit));
    if (!takeBodyShare(share)) return false;
    parser_->body_capacity_limit(share);
  }
  if (!parser_->is_done() && parser_->expects_continue() && parser_->version() >= 11) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        if (ec || self->closed_) {
                          self->close();
                          return;
                        }
                        self->parse();
                      });
    return false;
  }
  return true;
}

// A share of the body budget for this request, or its 503.
bool HttpSession::takeBodyShare(std::size_t bytes) {
  BodyBudget& budget = *state_.body_budget;
  auto lease = BodyBudget::Take(state_.body_budget, bytes);
  if (!lease) {
    if (budget.RefusalStarts()) {
      Logf("[http] request bodies at their memory budget ({} of {} bytes held); refusing with 503", budget.taken(),
           budget.capacity());
    }
    replyError(503, "server busy: too many request bodies at once\n", true, true);
    return false;
  }
  budget.Granted();
  exchange_->lease = std::move(*lease);
  return true;
}

// The handler is done with the request: its body's memory and its share of
// the budget go before the reply is written.
void HttpSession::releaseBody() {
  if (!exchange_->lease.held()) return;
  std::string().swap(exchange_->request.body);
  exchange_->lease.Reset();
}

void HttpSession::dispatch() {
  version_ = parser_->version();
  keep_alive_ = parser_->keep_alive() && !overflow_;
  head_only_ = exchange_->request.method == "HEAD";
  parser_.reset();
  setDeadline(headers_end_ + state_.options.write_timeout);
  if (exchange_->router->ServesInline(exchange_->request)) {
    exchange_->Serve();
    releaseBody();
    writeReply();
    return;
  }
  submit();
}

// The handler runs now and reads the body itself, through a duplicate of the
// socket: nothing on this strand touches the socket until it returns, and no
// deadline runs meanwhile (its reads have their own).
void HttpSession::dispatchStreamed(std::uint64_t limit) {
  version_ = parser_->version();
  keep_alive_ = parser_->keep_alive();
  head_only_ = exchange_->request.method == "HEAD";
  SocketBodyStream::Options options{
      .limit = limit,
      .read_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(state_.options.read_timeout),
      .max_buffered = state_.options.max_header_bytes + kBufferMargin,
      .send_continue = parser_->expects_continue() && version_ >= 11 && !parser_->is_done(),
      .min_rate = state_.options.min_body_rate,
      .rate_window = state_.options.body_rate_window,
  };
  if (!takeBodyShare(SocketBodyStream::BufferBytes(options))) return;
  int copy = ::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    exchange_->lease.Reset();
    replyError(503, fmt::format("server busy: {}\n", ErrnoText(errno)), true);
    return;
  }
  auto buffered = buffer_.data();
  exchange_->stream = std::make_unique<SocketBodyStream>(
      UniqueFd(copy), std::move(parser_),
      std::string_view(static_cast<const char*>(buffered.data()), buffered.size()), options);
  buffer_.consume(buffer_.size());
  exchange_->request.body_stream = exchange_->stream.get();
  // The timer's wait, armed for never, is also what keeps this session alive
  // until the reply is posted back.
  setDeadline(Clock::time_point::max());
  submit();
}

void HttpSession::submit() {
  auto submitted = state_.pool.Submit([exchange = exchange_] { exchange->Run(); });
  if (!submitted) {
    // Out of threads: this request is refused (its connection closes after
    // the reply); the agent and the pool go on.
    exchange_->request.body_stream = nullptr;
    exchange_->stream.reset();
    releaseBody();
    Log(fmt::format("[http] request refused: {}", submitted.error().Text()));
    replyError(503, fmt::format("server busy: {}\n", submitted.error().Text()), true);
  }
}

void HttpSession::onReply() {
  if (closed_) return;
  if (exchange_->stream) endStream();
  releaseBody();
  if (exchange_->response.upgrade) {
    upgrade();
    return;
  }
  writeReply();
}

// The body's reader is done with the socket. The connection carries another
// request only when the body was read to its end.
void HttpSession::endStream() {
  SocketBodyStream& stream = *exchange_->stream;
  if (const auto& failure = stream.failure(); failure && Is(*failure, ErrorKind::Timeout)) {
    Logf("[http] slow client remote={} target={} err={}", remote_address_, exchange_->request.target,
         failure->Text());
  }
  stream.SkipBuffered();
  if (stream.complete()) {
    std::string_view rest = stream.leftover();
    auto room = buffer_.prepare(rest.size());
    std::memcpy(room.data(), rest.data(), rest.size());
    buffer_.commit(rest.size());
  } else {
    keep_alive_ = false;
  }
  exchange_->request.body_stream = nullptr;
  exchange_->stream.reset();
  setDeadline(Clock::now() + state_.options.write_timeout);
}

void HttpSession::upgrade() {
  std::shared_ptr<WebSocketUpgrade> upgrade = std::move(exchange_->response.upgrade);
  Request& request = exchange_->request;
  if (auto checked = CheckWebSocketHandshake(request, version_); !checked) {
    if (upgrade->refused) upgrade->refused(checked.error());
    if (request.method != "GET") exchange_->response.status = 405;
    writeReply();
    return;
  }
  // The connection leaves the HTTP side: no deadlines, and no part in the
  // shutdown's wait.
  closed_ = true;
  timer_.cancel();
  if (registration_) {
    state_.Unregister(*registration_);
    registration_.reset();
  }
  StartWebSocket(state_.shared_from_this(), std::move(socket_), request, std::move(upgrade));
}

void HttpSession::writeReply() {
  const Response& response = exchange_->response;
  if (state_.shutting_down()) keep_alive_ = false;
  const int status = response.status;
  const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);

  head_.clear();
  head_.append("HTTP/1.1 ");
  appendNumber(head_, static_cast<std::size_t>(status));
  head_.push_back(' ');
  std::string_view reason = reasonPhrase(status);
  if (reason.empty()) {
    head_.append("status code ");
    appendNumber(head_, static_cast<std::size_t>(status));
  } else {
    head_.append(reason);
  }
  head_.append("\r\n");

  const bool from_file = response.file != nullptr && !bodiless;
  bool has_date = false;
  bool has_type = false;
  bool has_length = false;
  for (const Header& header : response.headers) {
    if (!validHeaderName(header.name)) continue;
    if (boost::beast::iequals(header.name, "Content-Length")) {
      // Only HEAD may announce a length other than the body's.
      if (bodiless || !head_only_ || from_file) continue;
      has_length = true;
    } else if (boost::beast::iequals(header.name, "Content-Type")) {
      if (bodiless) continue;
      has_type = true;
    } else if (boost::beast::iequals(header.name, "Date")) {
      has_date = true;
    }
    appendHeader(head_, header.name, header.value);
  }
  if (!has_date) head_.append(dateLine());
  if (!bodiless) {
    if (!has_length) {
      head_.append("Content-Length: ");
      appendNumber(head_, from_file ? response.file->size() : response.body.size());
      head_.append("\r\n");
    }
    if (!has_type && !response.body.empty()) head_.append("Content-Type: text/plain; charset=utf-8\r\n");
  }
  if (!keep_alive_) {
    if (version_ >= 11) head_.append("Connection: close\r\n");
  } else if (version_ < 11) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");

  if (from_file && !head_only_) {
    // Progress counts from here: the deadline moves on with every write.
    file_ = response.file;
    piece_ = 0;
    literal_ = std::move(head_);
    head_.clear();
    setDeadline(Clock::now() + state_.options.write_timeout);
    writeLiteral();
    return;
  }
  std::string_view body = bodiless || head_only_ ? std::string_view{} : std::string_view(response.body);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body.data(), body.size())};
  asio::async_write(socket_, buffers, [self = shared_from_this()](const error_code& ec, std::size_t) {
    self->onWritten(ec);
  });
}

// Writes literal_ (on entry: what goes before piece_), then sends the piece,
// until past the last piece the tail is written.
void HttpSession::writeLiteral() {
  const std::size_t pieces = file_->pieces.size();
  literal_.append(piece_ < pieces ? file_->pieces[piece_].head : file_->tail);
  asio::async_write(socket_, asio::buffer(literal_), [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (ec || self->closed_ || self->piece_ >= self->file_->pieces.size()) {
      self->onWritten(ec);
      return;
    }
    self->setDeadline(Clock::now() + self->state_.options.write_timeout);
    self->literal_.clear();
    self->piece_offset_ = self->file_->pieces[self->piece_].offset;
    self->piece_left_ = self->file_->pieces[self->piece_].length;
    self->sendPiece();
  });
}

void HttpSession::sendPiece() {
  std::size_t turn = kSendTurn;
  while (piece_left_ > 0) {
    auto offset = static_cast<off_t>(piece_offset_);
    ssize_t n = ::sendfile(socket_.native_handle(), file_->fd.get(), &offset,
                           static_cast<std::size_t>(std::min<std::uint64_t>(piece_left_, turn)));
    if (n > 0) {
      piece_offset_ = static_cast<std::uint64_t>(offset);
      piece_left_ -= static_cast<std::uint64_t>(n);
      turn -= static_cast<std::size_t>(n);
      setDeadline(Clock::now() + state_.options.write_timeout);
      if (turn == 0 && piece_left_ > 0) {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
          if (!self->closed_) self->sendPiece();
        });
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      socket_.async_wait(asio::ip::tcp::socket::wait_write, [self = shared_from_this()](const error_code& ec) {
        if (ec || self->closed_) {
          self->close();
          return;
        }
        self->sendPiece();
      });
      return;
    }
    // The file shrank under us (or the socket failed): the promised length
    // cannot be kept, so the client must see the connection end.
    close();
    return;
  }
  ++piece_;
  writeLiteral();
}

void HttpSession::onWritten(const error_code& ec) {
  if (ec || closed_) {
    close();
    return;
  }
  file_.reset();
  exchange_->response = Response{};
  if (!keep_alive_) {
    lingeringClose();
    return;
  }
  first_request_ = false;
  awaitRequest();
}

void HttpSession::replyError(int status, std::string_view body, bool nosniff, bool retry_later) {
  parser_.reset();
  releaseBody();
  Response& response = exchange_->response;
  response.status = status;
  response.headers.clear();
  response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  if (nosniff) response.headers.push_back({"X-Content-Type-Options", "nosniff"});
  if (retry_later) response.headers.push_back({"Retry-After", "1"});
  response.body.assign(body);
  keep_alive_ = false;
  head_only_ = false;
  version_ = 11;  // always say "Connection: close"
  setDeadline(Clock::now() + state_.options.write_timeout);
  writeReply();
}

// A request refused on its headers: the handler never runs. A body it has
// is not read, so the connection closes after the reply (draining a little,
// so that the client still gets it).
void HttpSession::refuse(Response response) {
  version_ = parser_->version();
  keep_alive_ = parser_->keep_alive() && parser_->is_done() && !overflow_;
  head_only_ = exchange_->request.method == "HEAD";
  parser_.reset();
  exchange_->response = std::move(response);
  setDeadline(Clock::now() + state_.options.write_timeout);
  writeReply();
}

void HttpSession::failRead(const error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    replyError(431, "431 Request Header Fields Too Large", false);
  } else if (ec == http::error::body_limit) {
    replyError(413, "request body too large\n", true);
  } else {
    replyError(400, "400 Bad Request", false);
  }
}

void HttpSession::lingeringClose() {
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) {
    close();
    return;
  }
  setDeadline(std::min(deadline_, Clock::now() + kLinger));
  buffer_.clear();
  drain(kMaxLingerBytes);
}

void HttpSession::drain(std::size_t budget) {
  socket_.async_read_some(buffer_.prepare(kMinRead),
                          [self = shared_from_this(), budget](const error_code& ec, std::size_t n) {
                            if (ec || self->closed_) {
                              self->close();
                              return;
                            }
                            // Past the budget the client's sends block on a full window
                            // until the deadline closes: it still gets to read the reply.
                            if (n < budget) self->drain(budget - n);
                          });
}

void HttpSession::close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  timer_.cancel();
  if (registration_) {
    state_.Unregister(*registration_);
    registration_.reset();
  }
}

void HttpSession::setDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  if (closed_ || (timer_armed_ && armed_for_ <= deadline)) return;
  armed_for_ = deadline;
  timer_armed_ = true;
  timer_.expires_at(deadline);  // cancels the wait for a later expiry
  timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->onTimer(ec); });
}

void HttpSession::onTimer(const error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  timer_armed_ = false;
  if (closed_) return;
  if (Clock::now() >= deadline_) {
    close();
    return;
  }
  setDeadline(deadline_);
}

}  // namespace kvr::httpd
