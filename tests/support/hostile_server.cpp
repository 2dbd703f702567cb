/*
 * Plays a misbehaving HTTP server on raw sockets. The constructor binds a loopback port chosen by
 * the kernel and starts an accept thread, which gives each connection a worker that runs serve. To
 * end, the destructor shuts sockets down to wake blocked threads, joins them, and closes the
 * connections' descriptors last, so that no worker meets a reused number.
 */
#include "support/hostile_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>

namespace kvr::testing {
namespace {

// send may take a part of the data, so the rest is tried again. MSG_NOSIGNAL turns a vanished peer
// into an error instead of a SIGPIPE that would end the test program.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to the end of the request headers; false when the client went.
bool readRequest(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    request.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

HostileServer::HostileServer(Mode mode) : mode_(mode) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

HostileServer::~HostileServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before mu_ is taken: the acceptor needs mu_ for a new connection, and after the join no
  // worker can be added.
  acceptor_.join();
  ::close(listen_fd_);
  std::lock_guard lock(mu_);
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  for (std::thread& worker : workers_) worker.join();
  for (int fd : fds_) ::close(fd);
}

std::string HostileServer::URL(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void HostileServer::serve(int fd) {
  if (!readRequest(fd)) return;
  const std::string chunk(16 << 10, '{');
  switch (mode_) {
    case Mode::Silent: {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      return;
    }
    case Mode::Endless:
      if (!sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
      // A chunk starts with its size in hex: 16384 bytes are announced as 4000.
      while (sendAll(fd, fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk))) {
      }
      return;
    case Mode::HugeLength:
      if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n")) return;
      while (sendAll(fd, chunk)) {
      }
      return;
  }
}

}  // namespace kvr::testing
