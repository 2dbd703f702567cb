#include "httpd/handler_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/thread.h"

namespace kvr::httpd {

namespace {

// Under steady load the next task comes within microseconds of the last, and
// waking a sleeping thread costs more than that: a thread out of work first
// polls for a new task this long, and so may at most this many at once.
constexpr auto kSpinTime = std::chrono::microseconds(50);
constexpr std::size_t kMaxSpinning = 2;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

// A thread of the pool. Submit hands a task to an idle worker directly: it
// sets `task`, then `assigned`. The worker polls `assigned` for a while,
// then sleeps on `wake` until it is set.
struct HandlerPool::Worker {
  // A worker may end as soon as it sees `assigned`: the one who assigned
  // holds the mutex until done with it, and the worker takes it before it goes.
  ~Worker() { std::lock_guard sync(mu); }

  void assign(Task next) {
    task = std::move(next);
    std::lock_guard lock(mu);
    assigned.store(true, std::memory_order_release);
    wake.notify_one();
  }
  bool poll() { return assigned.load(std::memory_order_acquire); }
  // False when `timeout` passed first.
  bool await(std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lock(mu);
    if (!timeout) {
      wake.wait(lock, [&] { return poll(); });
      return true;
    }
    return wake.wait_for(lock, *timeout, [&] { return poll(); });
  }

  Task task;
  std::atomic<bool> assigned{false};
  std::mutex mu;
  std::condition_variable wake;
  bool spins = false;  // polling rather than asleep; guarded by State::mu
};

// Shared with the threads, which are detached: a thread busy in a handler may
// outlive the pool.
struct HandlerPool::State {
  State(std::size_t warm_threads, std::chrono::milliseconds linger_time)
      : warm(warm_threads), linger(linger_time) {}

  const std::size_t warm;
  const std::chrono::milliseconds linger;

  std::mutex mu;
  std::vector<Worker*> idle;   // the last one idle first; guarded by mu
  std::size_t threads = 0;     // guarded by mu
  std::size_t spinning = 0;    // guarded by mu
  bool stopping = false;       // guarded by mu
};

HandlerPool::HandlerPool(std::size_t warm, std::chrono::milliseconds linger)
    : state_(std::make_shared<State>(warm, linger)) {}

HandlerPool::~HandlerPool() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    idle.swap(state_->idle);
  }
  // With no task, a woken worker sees the stop and ends.
  for (Worker* worker : idle) worker->assign(nullptr);
}

Result<void> HandlerPool::Submit(Task task) {
  std::unique_lock lock(state_->mu);
  if (!state_->idle.empty()) {
    Worker* worker = state_->idle.back();
    state_->idle.pop_back();
    // Its spinning slot is free at once, for the next thread to come idle.
    if (worker->spins) {
      worker->spins = false;
      --state_->spinning;
    }
    lock.unlock();
    worker->assign(std::move(task));
    return {};
  }
  ++state_->threads;
  lock.unlock();
  auto worker = std::make_unique<Worker>();
  worker->task = std::move(task);
  auto started = StartDetached("handler thread", [state = state_, worker = std::move(worker)]() mutable {
    work(state, std::move(worker));
  });
  if (!started) {
    lock.lock();
    --state_->threads;
    return Fail(std::move(started.error()));
  }
  return {};
}

void HandlerPool::work(const std::shared_ptr<State>& state, std::unique_ptr<Worker> worker) {
  pthread_setname_np(pthread_self(), "kvr-handler");
  for (;;) {
    if (worker->task) {
      worker->task();
      worker->task = nullptr;  // release its captures before going idle
    }
    std::unique_lock lock(state->mu);
    if (state->stopping) {
      --state->threads;
      return;
    }
    const bool extra = state->threads > state->warm;
    // Spinners go on top, where Submit takes from: handing a task to one
    // costs no wake-up.
    const bool spin = state->spinning < kMaxSpinning;
    if (spin) {
      ++state->spinning;
      worker->spins = true;
      state->idle.push_back(worker.get());
    } else {
      state->idle.insert(state->idle.begin(), worker.get());
    }
    lock.unlock();

    bool assigned = false;
    if (spin) {
      const auto until = std::chrono::steady_clock::now() + kSpinTime;
      for (unsigned i = 1; !(assigned = worker->poll()); ++i) {
        cpuRelax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      if (!assigned) {
        lock.lock();
        if (worker->spins) {
          worker->spins = false;
          --state->spinning;
        }
        lock.unlock();
      }
    }
    if (!assigned) {
      if (!worker->await(extra ? std::optional(state->linger) : std::nullopt)) {
        lock.lock();
        auto self = std::find(state->idle.begin(), state->idle.end(), worker.get());
        // Others may have ended meanwhile: the last `warm` stay.
        if (self != state->idle.end() && state->threads > state->warm) {
          state->idle.erase(self);
          --state->threads;
          return;
        }
        // Staying, or chosen just as the wait ran out and the task is on its way.
        lock.unlock();
        worker->await(std::nullopt);
      }
    }
    worker->assigned.store(false, std::memory_order_relaxed);
  }
}

}  // namespace kvr::httpd
