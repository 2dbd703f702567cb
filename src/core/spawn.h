// Child processes: fork/exec with everything prepared before the fork, the
// signal state reset and every inherited descriptor closed in the child, exit
// statuses in the platform's wording ("exit status 1", "signal: killed").
// Each child is reaped by its own handle only (waitpid on its pid, never -1).
// Thread-safety: Start and Run are safe from any thread; one Child may be
// waited for and signalled from several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/error.h"

namespace kvr {

// The user and group a child runs as; it gets no supplementary groups.
struct Credential {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user and group ids of `name` in the system user database. Fails with
// "user: unknown user <name>" (kind NotExist) or the lookup's error.
Result<Credential> LookupUser(const char* name);

struct ProcessSpec {
  // argv[0] is a path (it contains a "/") or a name looked up on the PATH of
  // the child's environment; the child sees argv[0] as given.
  std::vector<std::string> argv;
  // Working directory of the child; empty keeps the agent's.
  std::string dir;
  // "K=V" entries appended to the agent's environment; an appended entry
  // replaces any earlier one of the same name.
  std::vector<std::string> env;
  std::optional<Credential> credential;
  // Start the child as the leader of a new session (and process group).
  bool new_session = false;
  // The child's standard input, output and error, borrowed for the start;
  // -1 gives /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // With new_session: a terminal, borrowed like the three above, that
  // becomes the new session's controlling terminal; -1 for none.
  int controlling_tty = -1;
};

struct ExitStatus {
  bool exited = false;  // ended by exit; otherwise by a signal
  int code = 0;         // the exit status when exited
  int signal = 0;       // the terminating signal otherwise

  bool Success() const { return exited && code == 0; }
};

// "exit status N", or "signal: " and the signal's description lower-cased
// ("signal: killed", "signal: segmentation fault").
std::string ExitStatusText(const ExitStatus& status);

// A started child. The destructor reaps an exited child that nobody waited
// for but neither blocks nor kills: a running child goes on running.
// A moved-from Child may only be destroyed or assigned to.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;

  // Blocks until the child exits and reaps it; later calls (from any thread)
  // return the same status. Fails only when the child is not ours to wait
  // for ("wait: no child processes").
  Result<ExitStatus> Wait();

  // Sends `sig` to the child, or with SignalGroup to its process group (the
  // child's pid; it leads one when started with new_session). After the child
  // was reaped both send nothing and fail with "os: process already
  // finished" (kind NotExist): its pid may belong to another process by then.
  Result<void> Signal(int sig);
  Result<void> SignalGroup(int sig);

 private:
  struct State;
  explicit Child(pid_t pid);
  friend Result<Child> Start(const ProcessSpec& spec);

  std::unique_ptr<State> state_;
};

// Starts the child. A program that cannot be run fails as the platform words
// it: "fork/exec /bin/x: no such file or directory", "chdir /x: no such file
// or directory", "exec: \"x\": executable file not found in $PATH"; the kind
// follows the cause (NotExist, Permission).
Result<Child> Start(const ProcessSpec& spec);

struct RunOutput {
  std::string output;  // standard output and error, interleaved as written
  ExitStatus status;
};

// Starts the child with its standard output and error on one pipe (the
// ProcessSpec's stdout_fd and stderr_fd are ignored), reads it all and waits. Returns once
// the pipe is closed, so a background grandchild that keeps it open holds
// the call until it exits too.
Result<RunOutput> Run(const ProcessSpec& spec);

}  // namespace kvr
