// The agent's end of a holder: the client connection, its output fed into a
// Terminal, and the wait for the child's exit.

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <utility>

#include <unistd.h>

#include "runtime/runtime.h"

namespace kvr::runtime {

struct Held::Link {
  std::shared_ptr<Terminal> terminal;  // set before the connection exists

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::optional<holder::ChildExit> exit;
  std::optional<Error> ended;
  std::weak_ptr<holder::Client> client;

  // The offset of the next byte the terminal has not had; on the client's
  // reader thread only.
  uint64_t next = 0;

  // A re-sent range is fed once: only what lies past `next` goes on. A jump
  // past it is output the holder's tail no longer held.
  void output(uint64_t offset, std::string_view bytes) {
    if (offset + bytes.size() <= next) return;
    if (offset < next) bytes.remove_prefix(static_cast<size_t>(next - offset));
    next = std::max(next, offset) + bytes.size();
    terminal->Feed(bytes);
  }

  void exited(const holder::ChildExit& what) {
    {
      std::lock_guard lock(mu);
      exit = what;
    }
    cv.notify_all();
    // The holder announces the exit once it drained the output: the end of
    // the terminal, as a direct terminal sees it.
    terminal->EndFeed(ErrnoError("read", "/dev/ptmx", EIO));
  }

  void connectionEnded(const Error& why) {
    Error ended_why(fmt::format("holder connection ended: {}", why));
    {
      std::lock_guard lock(mu);
      ended = ended_why;
    }
    cv.notify_all();
    terminal->EndFeed(std::move(ended_why));
  }

  Result<void> input(std::string_view bytes, Duration deadline) {
    std::shared_ptr<holder::Client> connected;
    {
      std::lock_guard lock(mu);
      connected = client.lock();
      if (!connected || ended) return Fail(ended ? *ended : Error("holder connection closed"));
    }
    return connected->Write(bytes, std::max(deadline, Duration::zero()));
  }
};

Result<std::shared_ptr<Held>> Held::Start(const holder::LaunchSpec& spec) {
  auto launched = holder::Launch(spec);
  if (!launched) return Fail(launched.error());
  auto held = Adopt(spec.socket);
  if (!held) {
    // Nobody could watch this child: it goes, with its holder and socket, so
    // that a new start finds the name free.
    // Only pids the holder reported: kill(0) would hit the agent's own group.
    if (launched->child_pid > 0) ::kill(-launched->child_pid, SIGKILL);
    if (launched->holder_pid > 0) ::kill(launched->holder_pid, SIGKILL);
    ::unlink(spec.socket.c_str());
    return Fail(held.error());
  }
  return held;
}

Result<std::shared_ptr<Held>> Held::Adopt(const std::string& socket) {
  auto link = std::make_shared<Link>();
  std::weak_ptr<Link> weak = link;
  link->terminal = Terminal::CreateFed([weak](std::string_view bytes, Duration deadline) -> Result<void> {
    auto alive = weak.lock();
    if (!alive) return Fail("holder connection closed");
    return alive->input(bytes, deadline);
  });
  holder::Client::Handlers handlers{
      [link](uint64_t offset, std::string_view bytes) { link->output(offset, bytes); },
      [link](const holder::ChildExit& exit) { link->exited(exit); },
      [link](const Error& why) { link->connectionEnded(why); },
  };
  auto connected = holder::Client::Connect(socket, std::move(handlers));
  if (!connected) return Fail(connected.error());
  std::shared_ptr<holder::Client> client = std::move(*connected);
  {
    std::lock_guard lock(link->mu);
    link->client = client;
  }
  holder::Info info = client->info();
  if (auto attached = client->Attach(info.tail_start); !attached) return Fail(attached.error());
  auto held = std::shared_ptr<Held>(new Held(socket, link, client, link->terminal));
  held->info_ = std::move(info);
  return held;
}

Held::Held(std::string socket, std::shared_ptr<Link> link, std::shared_ptr<holder::Client> client,
           std::shared_ptr<Terminal> terminal)
    : socket_(std::move(socket)), link_(std::move(link)), client_(std::move(client)), terminal_(std::move(terminal)) {}

Held::~Held() {
  client_->Close();
  terminal_->EndFeed(Error("read /dev/ptmx: file already closed"));
}

Result<void> Held::Signal(int signo) { return client_->Signal(signo, false); }

Result<void> Held::SignalGroup(int signo) { return client_->Signal(signo, true); }

Result<void> Held::MarkStopping() { return client_->MarkStopping(); }

bool Held::stopping() const { return client_->info().stopping; }

Result<ExitStatus> Held::Wait() {
  std::optional<holder::ChildExit> exit;
  {
    std::unique_lock lock(link_->mu);
    link_->cv.wait(lock, [&] { return link_->exit.has_value() || link_->ended.has_value(); });
    if (!link_->exit) return Fail(*link_->ended);
    exit = link_->exit;
  }
  return exit->status;
}

void Held::Collect() { (void)client_->Collect(); }

}  // namespace kvr::runtime
