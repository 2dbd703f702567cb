#include "executil/executil.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.h"
#include "core/log.h"
#include "core/spawn.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "executil/internal.h"
#include "scripts/scripts.h"

namespace kvr::executil {

// Each load goes through this variable, so assigning it changes where scripts come from; an empty
// function would throw std::bad_function_call.
std::function<std::optional<std::string_view>(std::string_view path)> find_embedded = scripts::Find;

namespace {

constexpr std::string_view kRuntimeLibrary = "devcontainer/lib/common.sh";
// Only the last lines are reported; installers can print megabytes.
constexpr size_t kCaptureBytes = 64 * 1024;
constexpr size_t kTailLines = 10;

Error missingScript(std::string_view path) {
  return Wrap(fmt::format("embedded script missing: {}", path),
              Error(ErrorKind::NotExist, fmt::format("open {}: file does not exist", path)));
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // our own output is gone: the capture still has it
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The last kCaptureBytes of both streams, in arrival order.
class Capture {
 public:
  // Trims only above 128 KiB, back to 64 KiB, so the kept text is not moved on every chunk: 120
  // KiB held plus 16 KiB makes 136, and the oldest 72 go.
  void Append(const char* data, size_t size) {
    text_.append(data, size);
    if (text_.size() > 2 * kCaptureBytes) text_.erase(0, text_.size() - kCaptureBytes);
  }
  std::string_view Text() const { return text_; }

 private:
  std::string text_;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// O_CLOEXEC keeps the ends out of programs we start: a child that inherited the write end of its
// own input would never see end of file there.
Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", "", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Feeds `payload` to the child's input and mirrors its two output streams
// until both are closed; the input is closed once written (or refused).
void pump(UniqueFd input, UniqueFd out, UniqueFd err, std::string_view payload, Capture& capture) {
  ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);
  // Progress through payload across partial writes. The input is non-blocking because a blocking
  // write of the rest could hang while the child itself waits for us to drain its full output
  // pipe.
  size_t written = 0;
  char buffer[16 * 1024];
  while (out.get() >= 0 || err.get() >= 0) {
    // poll skips negative descriptors and reports no events for them, so a stream that was reset
    // drops out without any change to the array.
    pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {input.get(), POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) {
      ssize_t n = ::write(input.get(), payload.data() + written, payload.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Closing is what tells bash the script has ended. An empty payload closes at the first
      // turn; EAGAIN and EINTR keep the input open for another try.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == payload.size()) input.reset();
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, as a hang-up may come without POLLIN; the stream closes only
      // once read returns 0 or a real error.
      if (fds[i].revents == 0) continue;
      UniqueFd& stream = i == 0 ? out : err;
      ssize_t n = ::read(stream.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        stream.reset();
        continue;
      }
      writeAll(i == 0 ? STDOUT_FILENO : STDERR_FILENO, buffer, static_cast<size_t>(n));
      capture.Append(buffer, static_cast<size_t>(n));
    }
  }
}

Result<ExitStatus> runBash(std::string_view payload, const std::vector<std::string>& extra_env,
                           const std::vector<std::string>& prefix, Capture& capture) {
  auto input = makePipe();
  if (!input) return Fail(input.error());
  auto out = makePipe();
  if (!out) return Fail(out.error());
  auto err = makePipe();
  if (!err) return Fail(err.error());
  ProcessSpec spec{.argv = prefix, .env = extra_env};
  spec.argv.push_back("bash");
  spec.stdin_fd = input->read.get();
  spec.stdout_fd = out->write.get();
  spec.stderr_fd = err->write.get();
  auto child = Start(spec);
  // Our copies of the child's ends go now, so its exit closes the pipes.
  input->read.reset();
  out->write.reset();
  err->write.reset();
  if (!child) return Fail(child.error());
  pump(std::move(input->write), std::move(out->read), std::move(err->read), payload, capture);
  return child->Wait();
}

}  // namespace

// "scripts/devcontainer/go/install.sh" and "/devcontainer/go/install.sh" both give
// "devcontainer/go/install.sh", the form that loadEmbeddedPayload tests for its prefix.
std::string normalizeEmbeddedPath(std::string_view path) {
  if (path.starts_with("scripts/")) path.remove_prefix(8);
  std::string cleaned = CleanPath(path);
  if (cleaned.starts_with('/')) cleaned.erase(0, 1);
  return cleaned;
}

Result<std::string> loadEmbeddedPayload(const std::string& normalized) {
  std::optional<std::string_view> script = find_embedded(normalized);
  if (!script) return Fail(missingScript(normalized));
  if (!normalized.starts_with("devcontainer/")) return std::string(*script);
  std::optional<std::string_view> library = find_embedded(kRuntimeLibrary);
  if (!library) return Fail(missingScript(kRuntimeLibrary));
  std::string payload(*library);
  // Keeps the library's last line from running into the script's first when the library does not
  // end in a newline.
  payload += '\n';
  payload += *script;
  return payload;
}

// Blank lines are dropped before counting, so max counts lines with text: "a\r\n\nb\n" with max 1
// gives just "b". Indentation is lost to Trim.
std::vector<std::string> tailLogLines(std::string_view text, size_t max) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // CR LF counts as LF; a lone CR inside a line stays (Trim drops a final one).
    line = Trim(line);
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  if (lines.size() > max) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max));
  return lines;
}

Result<void> RunEmbeddedScript(std::string_view path, const std::vector<std::string>& extra_env,
                               const std::vector<std::string>& prefix) {
  const std::string normalized = normalizeEmbeddedPath(path);
  auto payload = loadEmbeddedPayload(normalized);
  if (!payload) return Fail(payload.error());

  Logf("[provision] action=run_embedded_script path={}", normalized);
  Capture capture;
  auto status = runBash(*payload, extra_env, prefix, capture);
  Result<void> result;
  if (!status) {
    result = Fail(status.error());
  } else if (!status->Success()) {
    result = Fail(ExitStatusText(*status));
  }
  if (!result) {
    Logf("[provision] action=run_embedded_script status=failed path={} err={}", normalized, result.error());
    for (const std::string& line : tailLogLines(capture.Text(), kTailLines)) {
      Logf("[provision] path={} output={}", normalized, line);
    }
    return result;
  }
  Logf("[provision] action=run_embedded_script status=ok path={}", normalized);
  return {};
}

}  // namespace kvr::executil
