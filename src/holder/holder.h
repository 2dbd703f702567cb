// The agent's side of the holders: a holder (the program kvr-holder) owns one
// server process's pseudo-terminal, so that the process outlives the agent.
// Launch starts one; Client talks to one over its unix socket; List finds the
// sockets in the root-only folder. The protocol: "Holders" in
// docs/architecture.md.
// Thread-safety: Launch and List from any thread; every member of Client may
// be called from any thread (see Client for its callbacks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/error.h"
#include "core/spawn.h"
#include "core/text.h"

namespace kvr::holder {

// Where the agent keeps its holders' sockets: root's, mode 0700.
inline constexpr const char* kDefaultFolder = "/run/kvr-holders";

// What a holder was launched for, reported back on every connection.
struct Labels {
  int64_t vmid = 0;
  std::string container_type;
  std::string dir;   // the server directory
  std::string role;  // "server", "devshell", "codeserver"
};

struct ChildExit {
  ExitStatus status;
  int64_t at_ms = 0;  // unix milliseconds
};

// A holder as it introduced itself on connecting.
struct Info {
  uint32_t version = 0;
  Labels labels;
  pid_t holder_pid = 0;
  pid_t child_pid = 0;
  int64_t started_at_ms = 0;  // the child's start, unix milliseconds
  std::optional<ChildExit> exit;
  // An agent asked the child to stop (MarkStopping): its exit is no crash.
  bool stopping = false;
  // The output held: bytes [tail_start, tail_end) of everything the child wrote.
  uint64_t tail_start = 0;
  uint64_t tail_end = 0;
};

struct LaunchSpec {
  std::string program;  // the kvr-holder to run
  std::string socket;   // where it listens: a plain name in a root-only folder
  // Runs the holder under this command, which must exec what follows it in
  // the same process (systemd-run --scope ...); empty: the holder itself.
  std::vector<std::string> prefix;
  // argv, dir, env and credential as for Start: the child's environment is
  // the agent's at launch with `env` appended. Descriptors and the session
  // fields are ignored: the child leads a session on the holder's terminal.
  ProcessSpec process;
  uint16_t rows = 0;  // the window size; 0 leaves it unset
  uint16_t cols = 0;
  Labels labels;
  // How long a holder whose child exited waits for an agent to collect the
  // status (counted from the exit, and again from each connection).
  Duration linger = std::chrono::minutes(10);
  // How long Launch waits for the holder to be ready.
  Duration deadline = std::chrono::seconds(10);
};

struct Launched {
  pid_t holder_pid = 0;
  pid_t child_pid = 0;
  int64_t started_at_ms = 0;
};

// Starts a holder and waits until it listens with its child started. The
// holder leaves the agent's session at once: the agent never waits for it.
// Fails with "start holder: <why>" (the holder's own error when it refused).
Result<Launched> Launch(const LaunchSpec& spec);

// Creates `folder` (root's, mode 0700) when it is missing, then checks it as
// Launch and Connect do.
Result<void> PrepareFolder(const std::string& folder);

// The holder sockets in `folder` (sockets owned by root), full paths, sorted.
// The folder must pass the same checks as for Launch and Connect.
Result<std::vector<std::string>> List(const std::string& folder);

// One connection to a holder. A holder serves one agent at a time: a newer
// connection replaces this one, which then ends with "holder connection
// replaced by a newer one" (the agent must not reconnect on its own then).
class Client {
 public:
  // Called on the client's reader thread; they must only hand the data on
  // and never call a request of this Client (it would wait for the reader)
  // nor destroy it. `offset` is the position of bytes[0] in everything the
  // child wrote: a jump over the expected offset is output the tail no
  // longer held. on_exit comes once the child has exited (at once when it
  // had before the connection). on_end comes once, when the connection ends
  // other than by Close.
  struct Handlers {
    std::function<void(uint64_t offset, std::string_view bytes)> on_output;
    std::function<void(const ChildExit&)> on_exit;
    std::function<void(const Error&)> on_end;
  };

  static constexpr Duration kDeadline = std::chrono::seconds(5);

  // Connects to the socket at `path` (a root-owned socket, not a link, in a
  // root-only folder; its holder runs as root) and reads its hello.
  static Result<std::unique_ptr<Client>> Connect(const std::string& path, Handlers handlers,
                                                 Duration deadline = kDeadline);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The hello; exit is filled in when the child's exit arrives later.
  Info info() const;

  // Starts the output from `offset`: the bytes the holder still holds from
  // there, then live output. Returns where the output starts: later than
  // `offset` when the tail no longer reaches back that far (the gap is lost).
  // An offset past the end fails (InvalidInput).
  Result<uint64_t> Attach(uint64_t offset, Duration deadline = kDeadline);

  // Types `bytes` into the terminal. The holder never waits for a child that
  // stops reading: what the input has not taken within `deadline` fails with
  // "console input full" (kind Timeout; part of the bytes may have gone in).
  // A zero deadline writes only what the input takes at once.
  Result<void> Write(std::string_view bytes, Duration deadline);

  // Sends `signo` to the child, or with `group` to its process group. After
  // the child was reaped: "os: process already finished" (NotExist).
  Result<void> Signal(int signo, bool group, Duration deadline = kDeadline);
  Result<void> Resize(uint16_t rows, uint16_t cols, Duration deadline = kDeadline);

  // Records on the holder that the child is being stopped on purpose, for
  // whichever agent sees its exit (Info::stopping).
  Result<void> MarkStopping(Duration deadline = kDeadline);

  // Takes the exit status of an exited child; the holder then removes its
  // socket and exits. Before the exit: "holder: child still running".
  Result<ChildExit> Collect(Duration deadline = kDeadline);

  // Closes the connection; the holder and its child go on. No callback runs
  // once this returned.
  void Close();

 private:
  struct State;
  explicit Client(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kvr::holder
