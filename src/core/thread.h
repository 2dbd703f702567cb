// Starting threads without ending the process when the system refuses one.
// std::thread's constructor throws std::system_error (EAGAIN under a thread or
// memory limit); uncaught, that terminates the agent. These return an Error
// instead. When creation fails the callable's copy is destroyed without being
// run, so work that must be undone on failure belongs in a guard it captures.
// Thread-safety: safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/error.h"

namespace kvr {

// Test seam: when set and it returns true for `what`, the start fails as if
// the system had refused the thread (EAGAIN).
extern std::function<bool(std::string_view what)> refuse_thread_start;

namespace detail {
Error threadStartError(std::string_view what, int errnum);
bool threadStartRefused(std::string_view what);
}  // namespace detail

// A new thread running fn, or the error "start <what>: <cause>".
template <typename Thread = std::thread, typename F>
Result<Thread> StartThread(std::string_view what, F&& fn) {
  if (detail::threadStartRefused(what)) return Fail(detail::threadStartError(what, EAGAIN));
  try {
    return Thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return Fail(detail::threadStartError(what, e.code().value()));
  }
}

// StartThread, then detach.
template <typename F>
Result<void> StartDetached(std::string_view what, F&& fn) {
  auto thread = StartThread(what, std::forward<F>(fn));
  if (!thread) return Fail(std::move(thread.error()));
  thread->detach();
  return {};
}

// The CPUs this process may use: those of its affinity mask, fewer when its
// cgroup's CPU quota allows less (rounded up to whole CPUs). At least one.
int UsableCPUCount();

namespace detail {
// The CPU quota in whole CPUs (rounded up) for the process whose
// /proc/<pid>/cgroup reads `self_cgroup`, with the cgroup file systems
// mounted under `cgroup_root`: the lowest of cgroup v2's cpu.max and v1's
// cpu.cfs_quota_us over cpu.cfs_period_us, from its cgroup up to the top;
// nullopt when none is set.
std::optional<int> cgroupCPUQuota(const std::string& cgroup_root, std::string_view self_cgroup);
}  // namespace detail

}  // namespace kvr
