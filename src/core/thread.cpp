/*
 * Words the error for a thread that did not start, and asks the replaceable hook, which refuses
 * nothing while it is unset.
 */
#include "core/thread.h"

#include <fmt/format.h>

namespace kvr {

std::function<bool(std::string_view what)> refuse_thread_start;

namespace detail {

Error threadStartError(std::string_view what, int errnum) {
  return Error(fmt::format("start {}: {}", what, ErrnoText(errnum)));
}

bool threadStartRefused(std::string_view what) { return refuse_thread_start && refuse_thread_start(what); }

}  // namespace detail
}  // namespace kvr
