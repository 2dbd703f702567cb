#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/spawn.h"
#include "devcontainer/devcontainer.h"

namespace kvr::devcontainer {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "dev";
constexpr const char* kHome = "/home/dev";
constexpr const char* kWorkspace = "/home/dev/workspace";

Result<void> createUser() {
  ProcessSpec spec;
  spec.argv = {"useradd", "-m", "-s", "/bin/bash", kUser};
  auto ran = Run(spec);
  if (!ran) return Fail(ran.error());
  if (!ran->status.Success()) return Fail(Error(ExitStatusText(ran->status)));
  return {};
}

Result<void> lchownRetry(const std::string& path, Credential ids) {
  while (::lchown(path.c_str(), ids.uid, ids.gid) != 0) {
    if (errno != EINTR) return Fail(ErrnoError("lchown", path, errno));
  }
  return {};
}

// Root creates files in the home (installers, a shell started before the
// user existed); this hands them back on every provisioning and shell start.
Result<void> chownHome(Credential ids) {
  if (auto owned = lchownRetry(kHome, ids); !owned) return owned;
  std::error_code ec;
  // Without follow_directory_symlink a link to a directory is an entry, not
  // a place to descend into.
  fs::recursive_directory_iterator it(kHome, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (auto owned = lchownRetry(it->path().string(), ids); !owned) return owned;
  }
  if (ec) return Fail(ErrnoError("walk", kHome, ec.value()));
  return {};
}

}  // namespace

Result<void> EnsureDevUserEnvironment() {
  if (!LookupUser(kUser)) {
    if (auto created = createUser(); !created) return Fail(Wrap("create dev user", created.error()));
  }
  if (auto made = MkdirAll(kWorkspace, 0755); !made) return Fail(Wrap("create workspace", made.error()));
  auto ids = LookupUser(kUser);
  if (!ids) return Fail(Wrap("lookup dev user", ids.error()));
  if (auto owned = chownHome(*ids); !owned) return Fail(Wrap("chown dev home", owned.error()));
  return {};
}

}  // namespace kvr::devcontainer
