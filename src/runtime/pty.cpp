#include <utility>

#include "runtime/runtime.h"

namespace kvr::runtime {

Result<PtyChild> CreatePTY(ProcessSpec spec) {
  auto pty = OpenPTY();
  if (!pty) return Fail(pty.error());
  UniqueFd slave = std::move(pty->slave);

  // Drain before the child can write anything. Until the child holds the
  // slave, ours keeps the drain from seeing the end.
  auto terminal = Terminal::Create(pty->master.release());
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
