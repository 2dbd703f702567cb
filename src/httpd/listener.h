// The listening socket. Open binds "host:port" as Go's net.Listen does and
// fails in its words; the listener then accepts connections into sessions
// until closed. Sockets are made close-on-exec at creation, so a child
// process started meanwhile never inherits one.
//
// Thread-safety: Start and Close may be called from any thread; Close needs
// the io_context running.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.h"
#include "httpd/server_state.h"

namespace kvr::httpd {

class Listener {
 public:
  static Result<std::unique_ptr<Listener>> Open(ServerState& state, std::string_view address);

  void Start();
  // Returns once the socket is closed.
  void Close();

 private:
  Listener(ServerState& state, boost::asio::ip::tcp protocol);
  void waitReadable();
  void acceptAll();
  void serve(int fd, const struct sockaddr_storage& peer);

  ServerState& state_;
  const boost::asio::ip::tcp protocol_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;         // paces accepting while out of descriptors
  std::chrono::milliseconds backoff_{0};
};

}  // namespace kvr::httpd
