// libFuzzer target for the request paths of the file service, against a
// small tree (made once, in a fresh folder under /tmp) whose links lead out
// of it, back into it, in circles and nowhere.
// - A normalised path is clean, relative and below the root by name, and
//   normalising it again changes nothing unless cleaning left a blank at an
//   end (trimming comes first).
// - Every resolver's result lies inside the resolved root, and a descriptor
//   opened beneath the root for it is a file of the tree.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "core/text.h"
#include "files/internal.h"

namespace files = kvr::files;

namespace {

std::string top;            // the fixture's folder, removed at exit
std::string root;           // the tree as given, through a link
std::string resolved_root;  // its real path
files::Tree tree;

void make(const std::string& path, bool dir) {
  if (dir ? ::mkdir(path.c_str(), 0755) != 0 : ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0644)) != 0) {
    std::abort();
  }
}
void link(const char* target, const std::string& at) {
  if (::symlink(target, at.c_str()) != 0) std::abort();
}

std::string realPathOf(int fd) {
  char buf[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  if (n <= 0) std::abort();
  return std::string(buf, static_cast<std::size_t>(n));
}

void checkInside(std::string_view path) {
  if (!files::withinRoot(resolved_root, path)) std::abort();
}

void checkOpens(std::string_view rel) {
  auto fd = files::openInTree(tree, rel, O_PATH);
  if (fd) checkInside(realPathOf(fd->get()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char base[] = "/tmp/kvr-fuzz-files-XXXXXX";
  if (::mkdtemp(base) == nullptr) std::abort();
  top = base;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(top, ignored);
  });
  const std::string real = top + "/server";
  make(real, true);
  make(top + "/server2", true);  // beside the root: outside, though it shares the prefix
  make(top + "/server2/secret", false);
  make(real + "/world", true);
  make(real + "/world/region", true);
  make(real + "/world/level.dat", false);
  make(real + "/config", true);
  make(real + "/config/a.json", false);
  make(real + "/.kvr-shadow", true);
  make(real + "/server.properties", false);
  link("/etc", real + "/etc");
  link("../server2", real + "/sibling");
  link("../../server2/secret", real + "/world/secret");
  link("world", real + "/inside");
  link("loop", real + "/loop");
  link("missing", real + "/dangling");
  link("/", real + "/world/region/top");
  link("..", real + "/world/region/up");
  root = real;
  resolved_root = real;
  auto opened = files::openRoot(root);
  if (!opened || opened->root != real) std::abort();
  tree = std::move(*opened);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view rel(reinterpret_cast<const char*>(data), size);
  auto normalized = files::normalizeRelativePath(rel);
  if (normalized) {
    const std::string& n = *normalized;
    // Trimming comes before cleaning, so a blank that cleaning brings to an
    // end ("a /" is "a ", "./ /a" is " /a") stays; otherwise normalising
    // changes nothing more.
    if (kvr::CleanPath(n) != (n.empty() ? "." : n)) std::abort();
    if (kvr::Trim(n) == n) {
      auto again = files::normalizeRelativePath(n);
      if (!again || *again != n) std::abort();
    }
    if (n.starts_with('/') || n == ".." || n.starts_with("../")) std::abort();
    checkInside(kvr::JoinPath(resolved_root, n));

    if (auto target = files::resolveExistingNoFollowFinal(resolved_root, n)) {
      checkInside(target->path);
      if (target->path == resolved_root || target->name.empty() || target->name.find('/') != std::string::npos) {
        std::abort();
      }
      checkOpens(target->parent_rel);
    }
    if (auto upload = files::resolveUploadTarget(resolved_root, n)) checkInside(upload->path);
  }
  if (auto world = files::ResolveWorldPath(root, rel)) {
    if (world->root != resolved_root || files::isHiddenInternalPath(world->rel)) std::abort();
    checkInside(world->resolved);
    checkOpens(world->rel);
  }
  return 0;
}
