#include "artifacts.h"
#include "core/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"

namespace kvr::provision {

namespace {

Result<void> writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<void> CopyFile(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(Wrap("open src", ErrnoError("open", src, errno)));
  UniqueFd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return Fail(Wrap("create dst", ErrnoError("open", dst, errno)));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap("copy", ErrnoError("read", src, errno)));
    }
    if (auto written = writeAll(out.get(), buf, static_cast<size_t>(n), dst); !written) {
      return Fail(Wrap("copy", written.error()));
    }
  }
}

Result<void> InstallArtifact(const std::string& artifact, const std::string& dest_dir) {
  std::string src = JoinPath(kPackDir, artifact);
  std::string dst = JoinPath(dest_dir, "server.jar");
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return Fail(Errorf("artifact not found: {}", src));
  if (auto made = MkdirAll(dest_dir, 0755); !made) return Fail(Wrap("mkdir", made.error()));
  if (auto copied = CopyFile(src, dst); !copied) return Fail(Wrap("copy artifact", copied.error()));
  return {};
}

}  // namespace kvr::provision
