#include "artifacts.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/unique_fd.h"

namespace kvr::provision {

namespace {

// Any local user can make a folder under /tmp before the tool runs; root
// must then not write into it (a planted link or a file swapped mid-copy).
Result<void> requireOwnFolder(const std::string& dir) {
  struct stat st{};
  // lstat looks at the link itself; stat would follow it, and the link test below could never
  // hold.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(ErrnoError("lstat", dir, errno));
  if (S_ISLNK(st.st_mode)) return Fail(Errorf("unsafe destination {}: a symbolic link", dir));
  if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("mkdir", dir, ENOTDIR));
  if (st.st_uid != ::geteuid()) return Fail(Errorf("unsafe destination {}: owned by uid {}", dir, st.st_uid));
  return {};
}

}  // namespace

Result<void> CopyFile(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(Wrap("open src", ErrnoError("open", src, errno)));
  struct stat st{};
  const bool exists = ::lstat(dst.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Fail(Wrap("create dst", ErrnoError("open", dst, EISDIR)));
  auto out = ReplacementFile::Create(dst, 0666);
  if (!out) return Fail(Wrap("create dst", out.error()));
  // The jar that is replaced keeps its mode and owner, as when it was
  // overwritten in place; a link at dst lends the new file nothing.
  if (exists && S_ISREG(st.st_mode)) {
    if (auto owned = out->SetOwner(st.st_uid, st.st_gid); !owned) return Fail(Wrap("create dst", owned.error()));
    if (auto moded = out->SetMode(st.st_mode & 07777); !moded) return Fail(Wrap("create dst", moded.error()));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap("copy", ErrnoError("read", src, errno)));
    }
    if (auto written = out->Write(std::string_view(buf, static_cast<size_t>(n))); !written) {
      return Fail(Wrap("copy", written.error()));
    }
  }
  if (auto committed = out->Commit(); !committed) return Fail(Wrap("create dst", committed.error()));
  return {};
}

Result<void> InstallArtifact(const std::string& artifact, const std::string& dest_dir) {
  std::string src = JoinPath(kPackDir, artifact);
  std::string dst = JoinPath(dest_dir, "server.jar");
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return Fail(Errorf("artifact not found: {}", src));
  if (auto made = MkdirAll(dest_dir, 0755); !made) return Fail(Wrap("mkdir", made.error()));
  // Comes after MkdirAll so that a folder that was already there is checked too.
  if (auto own = requireOwnFolder(dest_dir); !own) return Fail(Wrap("mkdir", own.error()));
  if (auto copied = CopyFile(src, dst); !copied) return Fail(Wrap("copy artifact", copied.error()));
  return {};
}

}  // namespace kvr::provision
