// The HTTP/1.1 server of the control API: a route table with exact and prefix
// patterns, and a server that reads requests with deadlines and runs each
// handler on a thread of an elastic pool, so a handler may block for minutes
// without stalling other requests.
//
// Thread-safety: a Router is built on one thread and then only read. A Server
// is started once; Shutdown may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kvr::httpd {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;          // as sent: "GET", "POST", ...
  std::string target;          // the request target as sent
  std::string path;            // the percent-decoded path
  std::string raw_query;       // the query without "?", still encoded
  std::vector<Header> headers;
  std::string body;            // read whole, bounded by the server
  std::string remote_address;  // "127.0.0.1:54321"

  // The first value of a header (names compare ignoring case); "" when absent.
  std::string_view HeaderValue(std::string_view name) const;
  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> QueryValue(std::string_view name) const;
};

class WebSocket;
struct WebSocketUpgrade;

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Set by a handler that upgrades the connection to WebSocket. When the
  // handshake is refused, the client gets this response instead (status 405
  // when the method is not GET).
  std::shared_ptr<WebSocketUpgrade> upgrade;

  // Replaces every header of that name (ignoring case) with one value.
  void SetHeader(std::string_view name, std::string_view value);
  std::string_view HeaderValue(std::string_view name) const;
};

using Handler = std::function<Response(const Request&)>;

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

// Route table. A pattern ending in "/" matches every path that begins with it;
// any other pattern matches only itself. The longest matching pattern wins.
class Router {
 public:
  // Where a handler runs. Pool (the default) is for anything that may block:
  // a thread of the elastic pool. Inline runs it on the connection's io
  // thread, which saves two thread hand-offs per request, and is only for
  // handlers that never block, lock or touch a file (the liveness probe).
  enum class Dispatch { Pool, Inline };

  void Handle(std::string pattern, Handler handler, Dispatch dispatch = Dispatch::Pool);

  // True when Serve answers this request without blocking: a redirect, a 404,
  // or an Inline route.
  bool ServesInline(const Request& request) const;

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
    Dispatch dispatch;
  };
  const Route* match(std::string_view path) const;
  std::vector<Route> routes_;
};

// Decodes one component of a query or form body: "+" is a blank, "%XX" a
// byte; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> UnescapeFormComponent(std::string_view text);

// The canonical form of a decoded HTTP path: "/" added in front when missing,
// "//" collapsed, "." and ".." elements resolved, a trailing "/" kept.
std::string CanonicalPath(std::string_view path);

struct ServerOptions {
  std::string address = ":18888";  // host:port; an empty host means all interfaces
  std::chrono::seconds read_timeout{30};   // the whole request, headers included
  std::chrono::seconds write_timeout{30};  // end of request headers to end of reply
  std::chrono::seconds idle_timeout{60};   // between requests on a kept-alive connection
  std::size_t io_threads = 2;
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
};

class Server {
 public:
  Server(ServerOptions options, std::shared_ptr<const Router> router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and serves until Shutdown is called, then returns success.
  // A bind or address failure returns at once, in the form
  // "listen tcp :18888: bind: address already in use".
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
