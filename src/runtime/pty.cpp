#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/runtime.h"
#include "core/unique_fd.h"

namespace kvr::runtime {

namespace {

}  // namespace

Result<PtyChild> CreatePTY(ProcessSpec spec) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return Fail(ErrnoError("open", "/dev/ptmx", errno));
  if (::grantpt(master.get()) != 0) return Fail(ErrnoError("grantpt", "/dev/ptmx", errno));
  if (::unlockpt(master.get()) != 0) return Fail(ErrnoError("unlockpt", "/dev/ptmx", errno));
  char name[PATH_MAX];
  if (int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) {
    return Fail(ErrnoError("ptsname", "/dev/ptmx", err));
  }
  // O_NOCTTY: the agent itself must never pick the slave up as its terminal.
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) return Fail(ErrnoError("open", name, errno));

  // Drain before the child can write anything. Until the child holds the
  // slave, ours keeps the drain from seeing the end.
  auto terminal = Terminal::Create(master.release());
  if (!terminal) return Fail(terminal.error());

  spec.new_session = true;
  spec.controlling_tty = slave.get();
  for (int* fd : {&spec.stdin_fd, &spec.stdout_fd, &spec.stderr_fd}) {
    if (*fd < 0) *fd = slave.get();
  }
  auto child = Start(spec);
  if (!child) return Fail(child.error());
  return PtyChild{std::move(*child), std::move(*terminal)};
}

}  // namespace kvr::runtime
