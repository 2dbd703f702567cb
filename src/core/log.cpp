#include "core/log.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "core/time.h"

namespace kvr {

namespace {

struct LogState {
  std::mutex mu;
  // Guarded by mu.
  bool file_logging = false;  // set by InitLogFile: stdout plus agent_fd from then on
  int agent_fd = -1;
  int lifecycle_fd = -1;
  LogSink sink;
};

// Never destroyed: threads may still log while the process exits.
LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

Result<int> openAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return fd;
}

// Stores `fd` in `slot`, closing what was there.
void replaceFd(int& slot, int fd) {
  if (slot >= 0) ::close(slot);
  slot = fd;
}

}  // namespace

void Log(std::string_view message) {
  std::string line = FormatLogPrefix(std::chrono::system_clock::now());
  line += message;
  if (line.back() != '\n') line += '\n';

  LogState& s = state();
  std::lock_guard lock(s.mu);
  if (s.sink) {
    s.sink(line);
  } else if (s.file_logging) {
    writeAll(STDOUT_FILENO, line);
    if (s.agent_fd >= 0) writeAll(s.agent_fd, line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

Result<void> InitLogFile(const std::string& path) {
  auto fd = openAppend(path);
  if (!fd) return Fail(fd.error());
  LogState& s = state();
  std::lock_guard lock(s.mu);
  replaceFd(s.agent_fd, *fd);
  s.file_logging = true;
  return {};
}

Result<void> OpenLifecycleLog(const std::string& path) {
  auto fd = openAppend(path);
  if (!fd) return Fail(fd.error());
  LogState& s = state();
  std::lock_guard lock(s.mu);
  replaceFd(s.lifecycle_fd, *fd);
  return {};
}

void LogLifecycle(std::string_view message) {
  std::string line = fmt::format("[{}] {}", FormatLocalDateTime(std::chrono::system_clock::now()), message);
  Log(line);

  LogState& s = state();
  std::lock_guard lock(s.mu);
  if (s.lifecycle_fd < 0) return;
  line += '\n';
  // One write on an O_APPEND file keeps concurrent lines whole; errors ignored.
  [[maybe_unused]] const ssize_t n = ::write(s.lifecycle_fd, line.data(), line.size());
}

void CloseLog() {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  replaceFd(s.agent_fd, -1);
  replaceFd(s.lifecycle_fd, -1);
}

void SetLogSinkForTest(LogSink sink) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

}  // namespace kvr
