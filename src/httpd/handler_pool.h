// The elastic pool that runs request handlers. Handlers have a plain blocking
// API and some block for minutes, so a task never waits for a busy thread: it
// goes to an idle one, or to a new one when none is idle. The first `warm`
// threads stay once made; any further thread ends after `linger` without work.
// The threads are named "kvr-handler". A thread the system refuses (a thread
// or memory limit) fails that one Submit; the pool goes on with the threads
// it has.
//
// Thread-safety: Submit may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/error.h"

namespace kvr::httpd {

class HandlerPool {
 public:
  using Task = std::move_only_function<void()>;

  HandlerPool(std::size_t warm, std::chrono::milliseconds linger);
  // Wakes the idle threads to end. Running tasks finish on their own
  // threads, which are not waited for.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `task` on an idle thread or a new one. When a new thread is needed
  // and cannot be started, the task is destroyed unrun and the error is
  // "start handler thread: <cause>".
  Result<void> Submit(Task task);

 private:
  struct State;
  struct Worker;
  static void work(const std::shared_ptr<State>& state, std::unique_ptr<Worker> worker);

  std::shared_ptr<State> state_;
};

}  // namespace kvr::httpd
