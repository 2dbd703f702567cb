// What the listener, the sessions and the Server share: options, routes, the
// handler pool, the io_contexts, the registry of open connections with its
// cap, and the memory budget of request bodies.
//
// Owned through a shared_ptr: a handler still running when the Server goes
// holds it weakly and posts its reply only while it can lock it, so the
// io_context it posts to is alive.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "httpd/handler_pool.h"
#include "httpd/httpd.h"

namespace kvr::httpd {

class HttpSession;

// The bytes that request bodies may hold in memory, shared by every
// connection of a server. Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}

  // A share of `bytes`, given back when the lease goes; it keeps the budget
  // alive, so it may outlive the server (a handler still running).
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        Reset();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Lease() { Reset(); }
    void Reset() {
      if (budget_ != nullptr) budget_->taken_.fetch_sub(bytes_, std::memory_order_acq_rel);
      budget_.reset();
      bytes_ = 0;
    }
    bool held() const { return budget_ != nullptr; }

   private:
    friend class BodyBudget;
    Lease(std::shared_ptr<BodyBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    std::shared_ptr<BodyBudget> budget_;
    std::size_t bytes_ = 0;
  };

  // A lease of `bytes` when they fit beside what is leased; nullopt otherwise.
  static std::optional<Lease> Take(const std::shared_ptr<BodyBudget>& budget, std::size_t bytes) {
    std::size_t taken = budget->taken_.load(std::memory_order_relaxed);
    do {
      if (bytes > budget->capacity_ - std::min(taken, budget->capacity_)) return std::nullopt;
    } while (!budget->taken_.compare_exchange_weak(taken, taken + bytes, std::memory_order_acq_rel));
    return Lease(budget, bytes);
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t taken() const { return taken_.load(std::memory_order_acquire); }
  // True on the first refusal after a grant, for one log line per spell.
  bool RefusalStarts() { return !refusing_.exchange(true, std::memory_order_relaxed); }
  void Granted() { refusing_.store(false, std::memory_order_relaxed); }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> taken_{0};
  std::atomic<bool> refusing_{false};
};

class ServerState : public std::enable_shared_from_this<ServerState> {
 public:
  struct Entry {
    std::weak_ptr<HttpSession> session;
    bool overflow = false;  // in the overflow lane, not counted against the cap
    bool evicted = false;   // closed to make room in the lane, and no longer counted there
  };
  using Registration = std::list<Entry>::iterator;

  // Connections past options.max_connections that still get one bodiless
  // request served if it runs inline (/health); when the lane is full the
  // oldest one in it is closed to make room.
  static constexpr std::size_t kOverflowLane = 32;

  struct Admission {
    Registration registration;
    bool overflow = false;
    bool cap_reached = false;  // the first connection past the cap since it was last below it
    std::shared_ptr<HttpSession> evicted;  // the lane's oldest, for the caller to close
  };

  ServerState(ServerOptions options, std::shared_ptr<const Router> router);

  // Adds an open connection, past the cap into the overflow lane; nullopt
  // once shutdown has begun (the caller closes it then).
  std::optional<Admission> Register(std::weak_ptr<HttpSession> session);
  void Unregister(Registration registration);
  // An upgraded connection keeps counting against the cap while it lives.
  void StreamOpened();
  void StreamClosed();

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
  const std::shared_ptr<BodyBudget> body_budget;

 private:
  std::atomic<bool> shutting_down_{false};
  std::mutex mu_;
  std::condition_variable drained_;
  std::list<Entry> sessions_;  // guarded by mu_, in the order they came
  std::size_t counted_ = 0;    // sessions and streams against the cap; guarded by mu_
  std::size_t overflow_ = 0;   // sessions in the lane; guarded by mu_
  bool cap_reached_ = false;   // guarded by mu_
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
