/*
 * Runs the server from bind to drained shutdown and keeps the connection accounting that decides
 * who is admitted. ListenAndServe opens the listener, starts one thread per io_context, then
 * blocks until Shutdown or the destructor sets the stopping flag. Connections enter the registry
 * through Register and leave through Unregister, and the last one to leave wakes WaitDrained. Two
 * mutexes split the work: Impl's covers start and stop, ServerState's covers the registry and its
 * counters.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include "core/text.h"
#include "core/thread.h"

#include "httpd/http_session.h"
#include "httpd/httpd.h"
#include "httpd/listener.h"
#include "httpd/server_state.h"

namespace kvr::httpd {

namespace {

// Handler threads kept once made, and how long a further one waits for work
// before it ends.
constexpr std::size_t kWarmHandlerThreads = 2;
constexpr std::chrono::seconds kHandlerThreadLinger{10};

// A decimal count of at least `min`, else a warning line.
std::optional<std::string> readCount(const char* name, const std::optional<std::string>& text, std::int64_t min,
                                     std::size_t& into) {
  // An unset variable is no error: `into` keeps its default and nothing is reported.
  if (!text) return std::nullopt;
  auto value = ParseInt(Trim(*text));
  if (value && *value >= min) {
    into = static_cast<std::size_t>(*value);
    return std::nullopt;
  }
  // `into` is still untouched here, so the line shows the value that stays in force.
  return fmt::format("[http] invalid {}={}: want a whole number of at least {} (using {})", name, Quote(*text), min,
                     into);
}

}  // namespace

// Changes options in place. A bad value costs one line and leaves its own setting alone; the
// others still apply.
std::vector<std::string> ApplyLimitSettings(
    ServerOptions& options, const std::function<std::optional<std::string>(const char* name)>& lookup) {
  std::vector<std::string> lines;
  auto note = [&lines](std::optional<std::string> line) {
    if (line) lines.push_back(std::move(*line));
  };
  note(readCount("KVR_HTTP_MAX_CONNECTIONS", lookup("KVR_HTTP_MAX_CONNECTIONS"), 1, options.max_connections));
  // The floor is 1048576 bytes, so 1000000 is refused with a warning.
  note(readCount("KVR_HTTP_BODY_BUDGET", lookup("KVR_HTTP_BODY_BUDGET"), 1 << 20, options.body_budget_bytes));
  note(readCount("KVR_HTTP_MIN_BODY_RATE", lookup("KVR_HTTP_MIN_BODY_RATE"), 0, options.min_body_rate));
  if (auto text = lookup("KVR_HTTP_BODY_RATE_WINDOW")) {
    auto window = ParseDuration(Trim(*text));
    if (window && *window >= std::chrono::milliseconds(1)) {
      // The cast truncates, 1.5 ms to 1 ms; the check above keeps the result from becoming 0.
      options.body_rate_window = std::chrono::duration_cast<std::chrono::milliseconds>(*window);
    } else {
      lines.push_back(
          fmt::format("[http] invalid KVR_HTTP_BODY_RATE_WINDOW={}: want a duration of at least 1ms (using {})",
                      Quote(*text), FormatDuration(options.body_rate_window)));
    }
  }
  return lines;
}

ServerState::ServerState(ServerOptions server_options, std::shared_ptr<const Router> routes)
    : options(std::move(server_options)),
      router(std::move(routes)),
      pool(kWarmHandlerThreads, kHandlerThreadLinger),
      body_budget(std::make_shared<BodyBudget>(options.body_budget_bytes)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(options.io_threads, 1); ++i) {
    // The hint of 1 tells Asio that a single thread will run this context.
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    // Its reactor now rather than with its first connection, so that an idle
    // server holds all of its descriptors from the start.
    boost::asio::steady_timer reactor_now(*contexts.back());
  }
}

// Round robin: with serving at 3 the picks go 0, 1, 2, 0. A serving of 0 would divide by zero;
// ListenAndServe sets it only once a thread has started.
boost::asio::io_context& ServerState::NextContext() {
  const std::size_t serving = serving_.load(std::memory_order_acquire);
  return *contexts[next_.fetch_add(1, std::memory_order_relaxed) % serving];
}

std::optional<ServerState::Admission> ServerState::Register(std::weak_ptr<HttpSession> session) {
  std::lock_guard lock(mu_);
  if (shutting_down_.load(std::memory_order_relaxed)) return std::nullopt;
  Admission admission;
  // Under the cap the entry is counted at once, in the same critical section as the test, so two
  // arrivals cannot share the last place.
  if (counted_ < options.max_connections) {
    ++counted_;
    admission.registration = sessions_.insert(sessions_.end(), Entry{std::move(session)});
    return admission;
  }
  if (overflow_ == kOverflowLane) {
    for (Entry& entry : sessions_) {
      if (!entry.overflow || entry.evicted) continue;
      // The evicted entry stays listed until its session unregisters, but gives up its lane place
      // now: overflow_ goes 32, 31, and back to 32 for the newcomer. The mark keeps it from being
      // picked or subtracted twice.
      entry.evicted = true;
      --overflow_;
      admission.evicted = entry.session.lock();
      break;
    }
  }
  ++overflow_;
  admission.overflow = true;
  // With a cap of 2, the third connection reports true and the fourth false; the flag rearms once
  // counted_ is below 2 again.
  admission.cap_reached = !std::exchange(cap_reached_, true);
  admission.registration = sessions_.insert(sessions_.end(), Entry{std::move(session), true});
  return admission;
}

void ServerState::Unregister(Registration registration) {
  std::lock_guard lock(mu_);
  if (!registration->overflow) {
    --counted_;
  } else if (!registration->evicted) {
    --overflow_;
  }
  if (counted_ < options.max_connections) cap_reached_ = false;
  sessions_.erase(registration);
  if (sessions_.empty()) drained_.notify_all();
}

void ServerState::StreamOpened() {
  std::lock_guard lock(mu_);
  // No cap is tested here, so counted_ may exceed max_connections. A stream has no entry in
  // sessions_, hence WaitDrained does not wait for it.
  ++counted_;
}

void ServerState::StreamClosed() {
  std::lock_guard lock(mu_);
  --counted_;
  if (counted_ < options.max_connections) cap_reached_ = false;
}

std::vector<std::weak_ptr<HttpSession>> ServerState::BeginShutdown() {
  // Register takes the same mutex, so a session is either in the returned list or refused; none
  // slips between.
  std::lock_guard lock(mu_);
  shutting_down_.store(true, std::memory_order_release);
  std::vector<std::weak_ptr<HttpSession>> open;
  open.reserve(sessions_.size());
  for (const Entry& entry : sessions_) open.push_back(entry.session);
  return open;
}

bool ServerState::WaitDrained(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return drained_.wait_until(lock, until, [&] { return sessions_.empty(); });
}

struct Server::Impl {
  explicit Impl(ServerOptions options, std::shared_ptr<const Router> router)
      : state(std::make_shared<ServerState>(std::move(options), std::move(router))) {}

  std::shared_ptr<ServerState> state;

  std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;               // guarded by mu
  std::unique_ptr<Listener> listener;  // set once serving; guarded by mu
  // Without these guards run() would return as soon as a context had nothing to do.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
};

Server::Server(ServerOptions options, std::shared_ptr<const Router> router)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(router))) {}

Server::~Server() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->work.clear();
  for (auto& context : impl_->state->contexts) context->stop();
  // Joined before the listener goes, since handlers on these threads may still be using it.
  for (std::thread& thread : impl_->io_threads) thread.join();
  impl_->listener.reset();
  // The sessions, the io_context and the pool go with the state, now or when
  // the last handler still running lets go of it.
}

Result<void> Server::ListenAndServe() {
  ServerState& state = *impl_->state;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return {};
  }
  auto listener = Listener::Open(state, state.options.address);
  if (!listener) return Fail(listener.error());
  // Connections wait in the backlog until the accept starts.
  if (state.options.on_bound) state.options.on_bound();

  std::unique_lock lock(impl_->mu);
  // The lock was not held during Open and on_bound, so a stop may have come meanwhile; the local
  // listener is then destroyed on return.
  if (impl_->stopping) return {};
  impl_->listener = std::move(*listener);
  for (auto& context : state.contexts) impl_->work.emplace_back(context->get_executor());
  for (auto& context : state.contexts) {
    auto thread = StartThread("http io thread", [&context = *context] { context.run(); });
    if (!thread) {
      // Fewer io threads serve too (connections go to the contexts that
      // run); none cannot.
      if (!impl_->io_threads.empty()) break;
      impl_->work.clear();
      impl_->listener.reset();
      return Fail(std::move(thread.error()));
    }
    impl_->io_threads.push_back(std::move(*thread));
  }
  // Must precede Start: if the third of four threads fails, serving is 2 and connections go only
  // to the first two contexts.
  state.SetServing(impl_->io_threads.size());
  impl_->listener->Start();
  if (state.options.on_listening) {
    // Unlocked so that the callback may itself call Shutdown, which takes this mutex. The wait
    // below tests the flag first, so a stop made meanwhile is not missed.
    lock.unlock();
    state.options.on_listening();
    lock.lock();
  }
  impl_->stopped.wait(lock, [&] { return impl_->stopping; });
  return {};
}

Result<void> Server::Shutdown(std::chrono::milliseconds deadline) {
  // Fixed before the listener closes, so time spent closing it counts against the deadline.
  const auto until = std::chrono::steady_clock::now() + deadline;
  Listener* listener = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // ListenAndServe holds the mutex from storing the listener until Start, so a non-null pointer
    // means io threads are running, as Close needs.
    listener = impl_->listener.get();
  }
  impl_->stopped.notify_all();
  if (listener != nullptr) listener->Close();
  for (const std::weak_ptr<HttpSession>& weak : impl_->state->BeginShutdown()) {
    if (auto session = weak.lock()) session->CloseIfIdle();
  }
  // On timeout the busy sessions are left open; only the wait ends.
  if (!impl_->state->WaitDrained(until)) return Fail(Error(ErrorKind::Timeout, "context deadline exceeded"));
  return {};
}

}  // namespace kvr::httpd
