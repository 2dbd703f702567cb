// Jar-started servers: the server jar from the artifact server, then the
// install check.
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

#include "core/fs.h"
#include "httpclient/httpclient.h"
#include "provcommon/provcommon.h"
#include "provision/minecraft/minecraft.h"

namespace kvr::provision::minecraft {
namespace {

// A partial server.jar would pass every later "already installed" check and
// crash-loop the server, so the body goes to a temporary name and becomes
// server.jar only once all of it is on disk.
Result<void> downloadServerJar(const std::string& url, const std::string& dir) {
  const std::string jar = dir + "/server.jar";
  // A fixed name: what a killed agent left is replaced by the next run.
  const std::string tmp = dir + "/.kvr-server.jar";
  int fd = -1;
  auto cleanup = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(tmp.c_str());
  };

  std::optional<Error> failed;  // set by the callbacks, already worded
  auto fail = [&](Error err) -> Result<void> {
    failed = err;
    return Fail(std::move(err));
  };
  httpclient::GetOptions options;
  options.on_response = [&](const httpclient::Response& response) -> Result<void> {
    if (response.status != 200) return fail(Errorf("bad status {}", response.status_text));
    // Unlinked first and created exclusively: whatever sits at the name is
    // never written through.
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Wrap("create server.jar", ErrnoError("open", tmp, errno)));
    return {};
  };
  auto got = httpclient::Get(url, options, [&](std::string_view chunk) -> Result<void> {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Wrap("write server.jar", ErrnoError("write", tmp, errno)));
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  });
  if (!got) {
    // Once the file is open the body is being copied: a broken transfer is a
    // failed write of the jar, as a short read would be.
    const bool copying = fd >= 0;
    cleanup();
    if (failed) return Fail(*failed);
    return Fail(Wrap(copying ? "write server.jar" : "download server jar", got.error()));
  }

  auto finish = [&](std::string_view op, const std::string& path) -> Result<void> {
    const int err = errno;
    cleanup();
    return Fail(Wrap("write server.jar", ErrnoError(op, path, err)));
  };
  if (::fsync(fd) != 0) return finish("sync", tmp);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return finish("close", tmp);
  if (::rename(tmp.c_str(), jar.c_str()) != 0) {
    const int err = errno;
    cleanup();
    return Fail(Wrap("write server.jar", ErrnoError2("rename", tmp, jar, err)));
  }
  return {};
}

}  // namespace

Result<void> InstallMinecraftJar(const state::Config& config) {
  const std::string dir = provcommon::ServerDir(config);
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Wrap("mkdir server dir", r.error()));
  if (auto r = downloadServerJar(provcommon::BuildArtifactURL(config.artifact_path), dir); !r) return r;
  if (auto r = VerifyMinecraftInstallWithRepair(config); !r) {
    return Fail(Wrap("jar install verification failed", r.error()));
  }
  return {};
}

Result<void> InstallFabric(const state::Config& config) {
  if (auto r = InstallMinecraftJar(config); !r) return Fail(Wrap("fabric install failed", r.error()));
  return {};
}

}  // namespace kvr::provision::minecraft
