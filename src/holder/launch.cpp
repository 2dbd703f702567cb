// Launch: kvr-holder runs with the socket path as its only argument and reads
// the launch description from its standard input (the environment may hold
// secrets, so never from its command line); it reports "ready" or its error
// on its standard output, then leaves the agent's session.

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/spawn.h"
#include "holder/holder.h"
#include "holder/wire.h"

namespace kvr::holder {

namespace {

int64_t toMs(Duration d) { return std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(d).count()); }

Result<std::string> launchFrame(const LaunchSpec& spec) {
  wire::Message m(wire::Type::kLaunch);
  m.Int(wire::kTagVersion, wire::kVersion);
  for (const std::string& arg : spec.process.argv) m.Str(wire::kTagArg, arg);
  for (const std::string& entry : spec.process.env) m.Str(wire::kTagEnv, entry);
  if (!spec.process.dir.empty()) m.Str(wire::kTagWorkDir, spec.process.dir);
  if (spec.process.credential) {
    m.Int(wire::kTagUid, spec.process.credential->uid).Int(wire::kTagGid, spec.process.credential->gid);
  }
  if (spec.rows != 0 || spec.cols != 0) m.Int(wire::kTagRows, spec.rows).Int(wire::kTagCols, spec.cols);
  m.Int(wire::kTagVmid, spec.labels.vmid)
      .Str(wire::kTagContainerType, spec.labels.container_type)
      .Str(wire::kTagDir, spec.labels.dir)
      .Str(wire::kTagRole, spec.labels.role)
      .Int(wire::kTagLingerMs, toMs(spec.linger));
  if (m.payload_size() > wire::kMaxLaunchPayload) {
    return Fail(Error(ErrorKind::InvalidInput, fmt::format("launch description of {} bytes is over the limit of {}",
                                                           m.payload_size(), wire::kMaxLaunchPayload)));
  }
  return m.Frame();
}

Result<Launched> launch(const LaunchSpec& spec) {
  if (spec.process.argv.empty()) return Fail("exec: no command");
  auto frame = launchFrame(spec);
  if (!frame) return Fail(frame.error());
  // Checked here too, so that the common refusals need no process.
  auto parts = wire::SplitSocketPath(spec.socket);
  if (!parts) return Fail(parts.error());
  if (auto dir = wire::OpenRootFolder(parts->first); !dir) return Fail(dir.error());

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(Error(fmt::format("pipe2: {}", ErrnoText(errno))));
  UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Error(fmt::format("pipe2: {}", ErrnoText(errno))));
  UniqueFd out_read(out[0]), out_write(out[1]);
  for (int fd : {in_write.get(), out_read.get()}) {
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return Fail(ErrnoError("fcntl", "holder pipe", errno));
  }

  ProcessSpec holder;
  holder.argv = spec.prefix;
  holder.argv.insert(holder.argv.end(), {spec.program, spec.socket});
  holder.dir = "/";
  holder.stdin_fd = in_read.get();
  holder.stdout_fd = out_write.get();
  auto started = Start(holder);
  if (!started) return Fail(started.error());
  in_read.reset();
  out_write.reset();
  // The first process forks the holder and exits at once: reaped on every
  // way out, and killed first when something went wrong before that.
  struct Reap {
    Child& child;
    bool kill = true;
    ~Reap() {
      if (kill) (void)child.Signal(SIGKILL);
      (void)child.Wait();
    }
  } reap{*started};

  const int64_t until = wire::SteadyMs() + toMs(spec.deadline);
  if (auto sent = wire::WriteWithin(in_write.get(), *frame, toMs(spec.deadline)); !sent) return Fail(sent.error());
  in_write.reset();
  wire::FrameReader reader;
  auto ready = wire::ReadFrame(out_read.get(), reader, std::max<int64_t>(0, until - wire::SteadyMs()));
  if (!ready) return Fail(ready.error());
  reap.kill = false;
  auto fields = wire::Fields::Parse(std::move(ready->payload));
  if (!fields) return Fail(fields.error());
  if (ready->type != wire::Type::kReady) return Fail("holder sent no ready report");
  if (fields->Str(wire::kTagError)) return Fail(wire::GetError(*fields));
  return Launched{static_cast<pid_t>(fields->IntOr(wire::kTagHolderPid, 0)),
                  static_cast<pid_t>(fields->IntOr(wire::kTagChildPid, 0)), fields->IntOr(wire::kTagStartedAt, 0)};
}

}  // namespace

Result<Launched> Launch(const LaunchSpec& spec) {
  auto launched = launch(spec);
  if (!launched) return Fail(Wrap("start holder", launched.error()));
  return launched;
}

Result<void> PrepareFolder(const std::string& folder) {
  auto existing = wire::OpenRootFolder(folder);
  if (existing) return {};
  if (existing.error().kind() != ErrorKind::NotExist) return Fail(existing.error());
  // The check after the creation is the one that counts: a parent swapped
  // in between is refused there.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir", folder, errno));
  if (auto dir = wire::OpenRootFolder(folder); !dir) return Fail(dir.error());
  return {};
}

Result<std::vector<std::string>> List(const std::string& folder) {
  auto dir = wire::OpenRootFolder(folder);
  if (!dir) return Fail(dir.error());
  int listed = ::dup(dir->get());
  if (listed < 0) return Fail(ErrnoError("open", folder, errno));
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    ::close(listed);
    return Fail(ErrnoError("open", folder, errno));
  }
  std::vector<std::string> sockets;
  std::string base = folder.ends_with('/') ? folder : folder + "/";
  while (dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (wire::CheckSocketFile(dir->get(), name, base + name)) sockets.push_back(base + name);
  }
  ::closedir(stream);
  std::sort(sockets.begin(), sockets.end());
  return sockets;
}

}  // namespace kvr::holder
