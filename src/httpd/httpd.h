// The HTTP/1.1 server of the control API: a route table with exact and prefix
// patterns, and a server that reads requests with deadlines and runs each
// handler on a thread of an elastic pool, so a handler may block for minutes
// without stalling other requests.
//
// Bodies: a route reads its request body whole (the default, bounded by the
// server's or the route's limit) or as a stream (RouteOptions::stream_body),
// and may answer with an open file (ServeFile), which the server sends in
// constant memory with ranges and conditional requests. MultipartReader reads
// a multipart body part by part without holding a part in memory.
//
// Thread-safety: a Router is built on one thread and then only read. A Server
// is started once; Shutdown may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/secret.h"
#include "core/unique_fd.h"

namespace kvr::httpd {

struct Header {
  std::string name;
  std::string value;
};

// The body of a request on a streamed route, read on the handler's thread as
// it arrives. Deadlines are progress deadlines: each Read waits at most the
// server's read timeout for the next byte. A body must also come at the
// server's minimum rate (ServerOptions::min_body_rate), or a trickle of
// bytes would hold the handler (and what it holds) for as long as it lasts.
// Not thread-safe: one reader, the handler, while it runs.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to `size` bytes of the body into `out`, blocking until at least one
  // byte is there; 0 at the end of the body. Fails with kind Timeout when no
  // byte came within the read timeout or the body comes slower than the
  // minimum rate (a handler answers 408), with kind InvalidInput when the body
  // is malformed or passes the route's limit ("request body too large"), and
  // with kind Other when the client went away; every later call fails alike.
  virtual Result<std::size_t> Read(char* out, std::size_t size) = 0;
};

struct Request {
  std::string method;          // as sent: "GET", "POST", ...
  std::string target;          // the request target as sent
  std::string path;            // the percent-decoded path
  std::string raw_query;       // the query without "?", still encoded
  std::vector<Header> headers;
  std::string body;            // read whole, bounded by the route's limit; empty on streamed routes
  // Set on streamed routes, valid while the handler runs. A body the handler
  // leaves unread is not read either: the connection closes after the reply.
  BodyStream* body_stream = nullptr;
  std::string remote_address;  // "127.0.0.1:54321"

  // The first value of a header (names compare ignoring case); "" when absent.
  std::string_view HeaderValue(std::string_view name) const;
  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> QueryValue(std::string_view name) const;
};

// At most `max` bytes of the request's body, whole or streamed: all of it
// when it is shorter. Fails as BodyStream::Read does, so a streamed route
// that reads this way sets its limit to at least `max` (PUT of a file: the
// write limit plus one, to tell an oversized body from a full one).
Result<std::string> ReadAtMost(const Request& request, std::size_t max);

class WebSocket;
struct WebSocketUpgrade;
struct FileBody;  // the server's own: what ServeFile chose to send of a file

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Set by ServeFile: the body comes from a file instead of `body`, and the
  // Content-Length sent is always the length of what is sent.
  std::shared_ptr<const FileBody> file;
  // Set by a handler that upgrades the connection to WebSocket. When the
  // handshake is refused, the client gets this response instead (status 405
  // when the method is not GET).
  std::shared_ptr<WebSocketUpgrade> upgrade;

  // Replaces every header of that name (ignoring case) with one value.
  void SetHeader(std::string_view name, std::string_view value);
  std::string_view HeaderValue(std::string_view name) const;
};

using Handler = std::function<Response(const Request&)>;

// Answers a request for the regular file open on `file`, as a standard file
// server does, and keeps the descriptor until the reply is written:
// - ETag W/"<size hex>-<mtime ns hex>", Last-Modified, Accept-Ranges: bytes;
// - If-Match and If-Unmodified-Since (412), If-None-Match and
//   If-Modified-Since (304 for GET and HEAD, else 412);
// - Range, one range (206 with Content-Range) or several (206
//   multipart/byteranges), 416 "invalid range" with "bytes */<size>" when
//   none can be served; If-Range by date (the weak ETag never matches), so a
//   changed file is sent whole;
// - Content-Type from the extension of `name`, or else by sniffing the
//   first 512 bytes (application/octet-stream when nothing fits).
// The body goes out with sendfile on the io thread; HEAD gets the headers
// alone. Writing it is under a progress deadline: the connection closes when
// no byte moved for the write timeout. The handler may add headers
// (Content-Disposition) to the returned Response, or replace its
// Content-Type unless it is multipart/byteranges.
// A descriptor that is not a regular file, or that fstat refuses, gets 500.
Response ServeFile(const Request& request, UniqueFd file, std::string_view name);

// A parsed media type ("multipart/form-data; boundary=xyz").
struct MediaType {
  std::string type;                                         // "type/subtype", lower-cased
  std::vector<std::pair<std::string, std::string>> params;  // names lower-cased, values unquoted
  // The value of parameter `name` (lower-case); nullopt when absent.
  std::optional<std::string> Param(std::string_view name) const;
};

// nullopt unless `value` is "type/subtype" followed by ";name=value"
// parameters whose values are tokens or quoted strings, no name twice.
std::optional<MediaType> ParseMediaType(std::string_view value);

// A multipart body (RFC 2046, as browsers and curl -F send it) read part by
// part from a byte source; a part's content is read through a fixed buffer
// and never held whole. Not thread-safe.
class MultipartReader {
 public:
  using Source = std::function<Result<std::size_t>(char* out, std::size_t size)>;

  struct Part {
    std::vector<Header> headers;
    std::string name;      // the form-data name of Content-Disposition; "" when none
    std::string filename;  // its filename; "" when none
  };

  // The parts of `request`'s body, streamed or whole; the request must
  // outlive the reader. Fails (kind InvalidInput) unless the Content-Type is
  // multipart/* with a usable boundary (1 to 200 bytes).
  static Result<MultipartReader> Open(const Request& request);
  MultipartReader(Source source, std::string boundary);

  // Skips what is left of the current part and reads the next part's
  // headers; nullopt after the closing delimiter (an epilogue is not read).
  // Malformed input fails with kind InvalidInput, "invalid multipart body:
  // <why>"; a failure of the source comes back as it is.
  Result<std::optional<Part>> NextPart();
  // Up to `size` bytes of the current part's content; 0 at its end.
  Result<std::size_t> Read(char* out, std::size_t size);

 private:
  Result<bool> fill();
  Result<std::size_t> readContent(char* out, std::size_t size);

  Source source_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  bool source_done_ = false;
  bool in_part_ = false;    // a part's headers were read and its content has not ended
  bool finished_ = false;   // the closing delimiter was read
  bool started_ = false;    // the first delimiter was found
};

// A connection after the WebSocket handshake (RFC 6455, no subprotocol, no
// compression). The HTTP deadlines no longer apply to it, and the server's
// graceful shutdown does not wait for it. One read loop and one write queue
// run on the connection's strand, with one write in flight; no thread is held
// for the connection's life.
// Thread-safety: every member may be called from any thread; none blocks.
class WebSocket {
 public:
  using Message = std::shared_ptr<const std::string>;
  using Task = std::move_only_function<void()>;

  virtual ~WebSocket() = default;

  // Queues a text message. It joins the newest queued message (not yet being
  // written) while both fit in join_bytes; otherwise, when the outbox is full,
  // the oldest queued message is dropped to make room. False once the stream
  // is finishing or closed.
  virtual bool SendText(Message message) = 0;
  // Reads the next client message again after on_message asked to hold.
  virtual void ResumeReading() = 0;
  // Writes what is queued, then closes the connection.
  virtual void Finish() = 0;
  // Closes the connection at once, without a close frame; queued messages
  // are dropped.
  virtual void Close() = 0;
  // Runs `task` on a handler thread, for work that may block for a while.
  virtual void Run(Task task) = 0;
  // Runs `task` on a handler thread after `delay`, unless the connection has
  // closed by then. A later call replaces a pending one.
  virtual void RunAfter(std::chrono::milliseconds delay, Task task) = 0;
};

struct WebSocketUpgrade {
  // Called on the io strand once the handshake is written; must not block
  // (hand blocking work to WebSocket::Run). The stream then lives until
  // Finish or Close, or until the connection fails.
  std::function<void(const std::shared_ptr<WebSocket>&)> start;
  // Called with the reason before the refusal is written.
  std::function<void(const Error&)> refused;

  // Called on the io strand and must not block. on_message gets one whole
  // client message (text or binary); returning false holds further reads
  // until ResumeReading. on_close_frame sees the client's close frame, which
  // is answered with the same code (an empty close frame when it carried
  // none; 1 s to write it), and then reading ends. on_read_end reports the
  // end of reading (the close handshake, a message over max_message_bytes, a
  // lost connection) and on_write_error a failed write; each comes at most
  // once.
  std::function<bool(std::string data, bool binary)> on_message;
  std::function<void(int code, std::string_view reason)> on_close_frame;
  std::function<void(const Error&)> on_read_end;
  std::function<void(const Error&)> on_write_error;

  std::size_t outbox_messages = 64;
  // Messages that together fit in this many bytes share one WebSocket
  // message while they wait; zero keeps every message on its own.
  std::size_t join_bytes = 0;
  std::size_t max_message_bytes = 64 * 1024;
  // An empty text message goes out this often; zero sends none.
  std::chrono::milliseconds keepalive{0};
};

struct AccessControl;

// Route table. A pattern ending in "/" matches every path that begins with it;
// any other pattern matches only itself. The longest matching pattern wins.
class Router {
 public:
  // Where a handler runs. Pool (the default) is for anything that may block:
  // a thread of the elastic pool. Inline runs it on the connection's io
  // thread, which saves two thread hand-offs per request, and is only for
  // handlers that never wait: reading small local files and taking locks
  // that are only ever held for a copy is fine; writing, syncing, running a
  // command or a lock held across slow work is not (liveness, status).
  enum class Dispatch { Pool, Inline };

  // How a route writes an error that the server gives for it (401, 403):
  // the form of the route's own errors.
  using ErrorReply = Response (*)(int status, std::string_view message);

  struct RouteOptions {
    Dispatch dispatch = Dispatch::Pool;
    // The most body bytes the route takes; 0 means the server's max_body_bytes.
    std::uint64_t max_body_bytes = 0;
    // False: the body is read whole before the handler runs, and a longer
    // one gets 413 "request body too large" without it; read and write
    // deadlines count for the whole request. True: the handler runs once the
    // headers are in and reads Request::body_stream; a body over the limit
    // fails that read, and the handler answers. The read deadline becomes a
    // progress deadline, and the reply's write deadline counts from the
    // handler's return.
    bool stream_body = false;
    // False only for the liveness probe: answered without the access token.
    bool requires_token = true;
    // A WebSocket route: a request whose Origin is not in the allow-list is
    // refused (AccessControl::allowed_origins).
    bool check_origin = false;
    // nullptr: plain text, the message and "\n" with nosniff.
    ErrorReply error_reply = nullptr;
  };

  void Handle(std::string pattern, Handler handler, Dispatch dispatch = Dispatch::Pool);
  void Handle(std::string pattern, Handler handler, RouteOptions options);

  // The options of the route that serves `path`; the defaults when none does
  // or when the path is not canonical (the server answers those itself).
  RouteOptions OptionsFor(std::string_view path) const;

  // True when Serve answers this request without blocking: a redirect, a 404,
  // or an Inline route.
  bool ServesInline(const Request& request) const;

  // The refusal of a request that `access` does not let in, decided on the
  // request's headers before its body is read or its handler runs; nullopt
  // when it may go on. With a token, everything but a route that does not
  // require one and a non-canonical path (its redirect) needs
  // "Authorization: Bearer <token>", else 401 "unauthorized" with
  // "WWW-Authenticate: Bearer"; a path no route serves is refused alike. With
  // an allow-list, a check_origin route refuses an Origin header that is not
  // listed with 403 "origin not allowed"; a request without one (not a
  // browser's) passes. Both in the route's error form.
  std::optional<Response> Admit(const Request& request, const AccessControl& access) const;

  // Answers a request: a non-canonical path gets 301 to the canonical path plus
  // the original query; an unmatched one 404 "404 page not found"; otherwise the
  // matching handler's response.
  Response Serve(const Request& request) const;

  // The pattern that serves a canonical path, or nullptr.
  const std::string* Match(std::string_view path) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    RouteOptions options;
  };
  const Route* match(std::string_view path) const;
  std::vector<Route> routes_;
  // Indices into routes_: the exact patterns in byte order, the prefix
  // patterns longest first (each in the order of registration among equals).
  std::vector<std::size_t> exact_;
  std::vector<std::size_t> prefixes_;
};

// Decodes one component of a query or form body: "+" is a blank, "%XX" a
// byte; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> UnescapeFormComponent(std::string_view text);

// The canonical form of a decoded HTTP path: "/" added in front when missing,
// "//" collapsed, "." and ".." elements resolved, a trailing "/" kept.
std::string CanonicalPath(std::string_view path);

// Who may use the routes. The default lets everyone in, from any origin.
struct AccessControl {
  // When set, required as "Authorization: Bearer <token>" (Router::Admit).
  std::shared_ptr<const Secret> token;
  // When not empty, the origins a check_origin route accepts, as ParseOrigins
  // gives them.
  std::vector<std::string> allowed_origins;
};

// A comma-separated list of origins "scheme://host[:port]", each trimmed,
// scheme and host lower-cased; empty entries are skipped. Fails (kind
// InvalidInput) on an entry of another form (a path, a user, no scheme) or
// when no entry is left.
Result<std::vector<std::string>> ParseOrigins(std::string_view list);

struct ServerOptions {
  std::string address = ":18888";  // host:port; an empty host means all interfaces
  std::chrono::seconds read_timeout{30};   // the whole request, headers included
  std::chrono::seconds write_timeout{30};  // end of request headers to end of reply
  std::chrono::seconds idle_timeout{60};   // between requests on a kept-alive connection
  std::size_t io_threads = 2;
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;  // of a route that sets no limit of its own
  // Open connections (upgraded ones too). A connection past the cap waits in
  // a small lane that answers one bodiless request to an Inline route
  // (/health, /status) and 503 "server busy: too many connections" to anything else,
  // then closes; when the lane is full its oldest connection is closed.
  std::size_t max_connections = 128;
  // The request body bytes held in memory across all connections: a whole
  // body takes its Content-Length (a chunked one its route's limit) before
  // it is read, a streamed one its read buffer. A request that does not fit
  // gets 503 "server busy: too many request bodies at once" before its body
  // is read. At least the largest whole-body limit of any route.
  std::size_t body_budget_bytes = 16 * 1024 * 1024;
  // A streamed body slower than this on average over each window of time
  // spent waiting for it fails the handler's read (kind Timeout). Time the
  // handler spends between reads does not count: a slow disk is not a slow
  // client. Zero turns the minimum off.
  std::size_t min_body_rate = 64 * 1024;  // bytes per second
  std::chrono::milliseconds body_rate_window{30000};
  AccessControl access;
  // Called once on the serving thread when the socket is bound and accepting
  // (the entry tells the service manager it is ready); must not block long.
  std::function<void()> on_listening{};
  // Called once on the serving thread when the socket is bound, before any
  // connection is accepted: a second agent fails to bind before this runs,
  // and no request is served before it returned.
  std::function<void()> on_bound{};
};

// Reads the connection and body limits from the service's environment into
// `options`; `lookup` gives a variable's value, nullopt when unset:
// KVR_HTTP_MAX_CONNECTIONS (at least 1), KVR_HTTP_BODY_BUDGET (bytes, at
// least 1 MiB), KVR_HTTP_MIN_BODY_RATE (bytes per second, 0 for none),
// KVR_HTTP_BODY_RATE_WINDOW (a duration such as "30s", above zero). A value
// that does not parse or is out of range leaves the default; the lines
// returned say so, for the log.
std::vector<std::string> ApplyLimitSettings(
    ServerOptions& options, const std::function<std::optional<std::string>(const char* name)>& lookup);

class Server {
 public:
  Server(ServerOptions options, std::shared_ptr<const Router> router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and serves until Shutdown is called, then returns success.
  // A bind or address failure returns at once, in the form
  // "listen tcp :18888: bind: address already in use"; so does a system that
  // refuses every io thread ("start http io thread: <cause>").
  Result<void> ListenAndServe();

  // Stops accepting, closes idle connections, lets requests in progress
  // finish, and returns once none is left or `deadline` has passed (then the
  // error "context deadline exceeded"). Connections are closed after their
  // reply. Blocks the caller.
  Result<void> Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvr::httpd
