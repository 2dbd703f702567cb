// Its own file: kvr-holder links only this of the runtime module.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/runtime.h"

namespace kvr::runtime {

Result<PtyPair> OpenPTY() {
  PtyPair pty;
  pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (pty.master.get() < 0) return Fail(ErrnoError("open", "/dev/ptmx", errno));
  if (::grantpt(pty.master.get()) != 0) return Fail(ErrnoError("grantpt", "/dev/ptmx", errno));
  if (::unlockpt(pty.master.get()) != 0) return Fail(ErrnoError("unlockpt", "/dev/ptmx", errno));
  char name[PATH_MAX];
  if (int err = ::ptsname_r(pty.master.get(), name, sizeof name); err != 0) {
    return Fail(ErrnoError("ptsname", "/dev/ptmx", err));
  }
  pty.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (pty.slave.get() < 0) return Fail(ErrnoError("open", name, errno));
  return pty;
}

}  // namespace kvr::runtime
