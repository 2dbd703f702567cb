// What the listener, the sessions and the Server share: options, routes, the
// handler pool, the io_contexts and the registry of open connections.
//
// Owned through a shared_ptr: a handler still running when the Server goes
// holds it weakly and posts its reply only while it can lock it, so the
// io_context it posts to is alive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "httpd/handler_pool.h"
#include "httpd/httpd.h"

namespace kvr::httpd {

class HttpSession;

class ServerState : public std::enable_shared_from_this<ServerState> {
 public:
  using Registration = std::list<std::weak_ptr<HttpSession>>::iterator;

  ServerState(ServerOptions options, std::shared_ptr<const Router> router);

  // Adds an open connection; nullopt once shutdown has begun (the caller
  // closes it then).
  std::optional<Registration> Register(std::weak_ptr<HttpSession> session);
  void Unregister(Registration registration);

  // Refuses new connections from now on and returns the open ones.
  std::vector<std::weak_ptr<HttpSession>> BeginShutdown();
  // Waits until no connection is open; false when `until` passed first.
  bool WaitDrained(std::chrono::steady_clock::time_point until);

  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

  // The context of the next connection, in turn among the first `serving`
  // (those with a thread running them; set before the listener starts).
  boost::asio::io_context& NextContext();
  void SetServing(std::size_t serving) { serving_.store(serving, std::memory_order_release); }

  // Constant after construction.
  const ServerOptions options;
  const std::shared_ptr<const Router> router;

  HandlerPool pool;

 private:
  std::atomic<bool> shutting_down_{false};
  std::mutex mu_;
  std::condition_variable drained_;
  std::list<std::weak_ptr<HttpSession>> sessions_;  // guarded by mu_
  std::atomic<std::size_t> serving_{1};
  std::atomic<std::size_t> next_{0};

 public:
  // One per io thread (options.io_threads, at least one), each run by its
  // thread alone: a connection stays on the context it was given, so its
  // handlers are serialised without a strand and no completion wakes another
  // thread. Last: destroying them destroys the sessions still queued in
  // them, which unregister above.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
};

}  // namespace kvr::httpd
