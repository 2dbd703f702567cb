// A loopback HTTP server that misbehaves on purpose, for the bounds of the
// download client: one that accepts and never answers, and ones that answer
// 200 and then send body bytes without end. Each connection has its own
// thread; the destructor closes every connection and joins them.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kvr::testing {

class HostileServer {
 public:
  enum class Mode {
    Silent,      // reads the request, never writes a byte
    Endless,     // 200, chunked, chunks until the client goes
    HugeLength,  // 200 announcing a Content-Length of 1 TiB, then bytes until the client goes
  };

  explicit HostileServer(Mode mode);
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  // "http://127.0.0.1:<port><path>"; path starts with "/".
  std::string URL(std::string_view path) const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void serve(int fd);

  Mode mode_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;              // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_
};

}  // namespace kvr::testing
