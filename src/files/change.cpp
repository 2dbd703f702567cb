// The change operations: write, delete, revert, upload.
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "core/fs.h"
#include "files/internal.h"

namespace kvr::files {

namespace {

// Carries out the four change operations on one tree. They share a pattern: open the root and
// check the path, test the policy, resolve the target's parent, then work on the last element by
// name from the parent's descriptor without following it. New content goes through replaceFileAt,
// so the target name changes in one step and a failed fill leaves the old file alone. Write and
// Revert hold shadowMutex from their first use of the shadow copy to their last, while Delete
// leaves that copy in place for a later Revert.
constexpr std::size_t kCopyBuffer = 128 * 1024;

// The start every change shares: the resolved root, then the visible rel.
struct Change {
  // Later opens start from the descriptor held here, so they stay in this directory even if its
  // path name is changed meanwhile.
  Tree tree;
  std::string rel;
};

Result<Change> beginChange(std::string_view container_type, const std::string& root, std::string_view rel) {
  auto tree = openRoot(root);
  if (!tree) return Fail(std::move(tree.error()));
  tree->new_owner = newFileOwner(container_type);
  auto normalized = normalizeAndCheckVisibleRel(rel);
  if (!normalized) return Fail(std::move(normalized.error()));
  return Change{std::move(*tree), std::move(*normalized)};
}

Credential ownerOf(const struct stat& st) { return Credential{st.st_uid, st.st_gid}; }

// The result goes into error messages; the files themselves are reached through the parent's
// descriptor. An empty parent_rel means the target lies directly in the root.
std::string parentShown(const Tree& tree, const Target& target) {
  return target.parent_rel.empty() ? tree.root : JoinPath(tree.root, target.parent_rel);
}

}  // namespace

Result<bool> Write(std::string_view container_type, const std::string& root, std::string_view rel,
                   std::string_view data) {
  auto change = beginChange(container_type, root, rel);
  if (!change) return Fail(std::move(change.error()));
  if (!isAllowedWrite(container_type, change->rel)) return Fail(ErrWriteDenied);
  if (static_cast<int64_t>(data.size()) > kWriteLimit) return Fail(ErrWriteTooLarge);
  if (isBinary(data)) return Fail(ErrBinaryFile);

  auto target = resolveExistingNoFollowFinal(change->tree.root, change->rel);
  if (!target) return Fail(std::move(target.error()));
  auto dir = openParent(change->tree, *target);
  if (!dir) return Fail(std::move(dir.error()));
  auto st = lstatAt(dir->get(), *target);
  if (!st) return Fail(std::move(st.error()));  // a write never creates a file
  if (!S_ISREG(st->st_mode)) return Fail(ErrWriteDenied);

  std::lock_guard lock(shadowMutex());
  auto created = ensureShadow(change->tree, change->rel, dir->get(), *target);
  if (!created) return Fail(std::move(created.error()));
  // The new content keeps the file's owner as well as its mode.
  if (auto written = writeAtomic(dir->get(), parentShown(change->tree, *target), target->name, data,
                                 st->st_mode & 0777, ownerOf(*st));
      !written) {
    return Fail(std::move(written.error()));
  }
  if (auto updated = updateShadowMetadata(change->tree, change->rel, *created); !updated) {
    return Fail(std::move(updated.error()));
  }
  return *created;
}

Result<std::string> Delete(std::string_view container_type, const std::string& root, std::string_view rel) {
  auto change = beginChange(container_type, root, rel);
  if (!change) return Fail(std::move(change.error()));
  if (!isAllowedDelete(container_type, change->rel)) return Fail(ErrDeleteDenied);

  auto target = resolveExistingNoFollowFinal(change->tree.root, change->rel);
  if (!target) return Fail(std::move(target.error()));
  auto dir = openParent(change->tree, *target);
  if (!dir) return Fail(std::move(dir.error()));
  auto st = lstatAt(dir->get(), *target);
  if (!st) return Fail(std::move(st.error()));
  if (S_ISDIR(st->st_mode)) return Fail(ErrDeleteDenied);
  if (S_ISLNK(st->st_mode)) {
    // Only the link goes, but a link that leads out of the tree stays.
    auto resolved = resolveLinks(target->path);
    if (!resolved) {
      if (!Is(resolved.error(), ErrorKind::NotExist)) return Fail(std::move(resolved.error()));
    } else if (!withinRoot(change->tree.root, CleanPath(*resolved))) {
      return Fail(ErrPathEscape);
    }
  }
  // unlinkat never follows the last element and never removes a directory.
  if (::unlinkat(dir->get(), target->name.c_str(), 0) != 0) return Fail(ErrnoError("remove", target->path, errno));
  return std::move(change->rel);
}

Result<std::string> Revert(std::string_view container_type, const std::string& root, std::string_view rel) {
  auto change = beginChange(container_type, root, rel);
  if (!change) return Fail(std::move(change.error()));
  if (!isAllowedWrite(container_type, change->rel)) return Fail(ErrWriteDenied);

  auto target = resolveForRestore(change->tree.root, change->rel);
  if (!target) return Fail(std::move(target.error()));
  auto dir = openParent(change->tree, *target);
  if (!dir) return Fail(std::move(dir.error()));
  std::optional<Credential> owner = change->tree.new_owner;
  if (auto st = lstatAt(dir->get(), *target); st) {
    if (S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) return Fail(ErrWriteDenied);
    owner = ownerOf(*st);
  } else if (!Is(st.error(), ErrorKind::NotExist)) {
    return Fail(std::move(st.error()));
  }

  std::lock_guard lock(shadowMutex());
  const std::string dir_rel = shadowRel(change->rel);
  auto original = openInTree(change->tree, dir_rel + "/original", O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!original) return Fail(std::move(original.error()));
  struct stat ost{};
  if (::fstat(original->get(), &ost) != 0) {
    return Fail(ErrnoError("stat", JoinPath(change->tree.root, dir_rel + "/original"), errno));
  }
  if (!S_ISREG(ost.st_mode)) return Fail(Error(ErrorKind::NotExist, "file does not exist"));

  const int from = original->get();
  auto restored = replaceFileAt(dir->get(), parentShown(change->tree, *target), target->name, kWriteTempPrefix,
                                ost.st_mode & 0777, true,
                                [from](int fd, const std::string& shown) { return copyFd(from, fd, shown); }, owner);
  if (!restored) return Fail(std::move(restored.error()));

  const std::string shadow_root = JoinPath(change->tree.root, kShadowDir);
  auto shadow = openInTree(change->tree, kShadowDir, O_PATH | O_DIRECTORY);
  if (!shadow) return Fail(std::move(shadow.error()));
  const std::string hash = dir_rel.substr(kShadowDir.size() + 1);
  if (auto removed = removeAllAt(shadow->get(), hash, JoinPath(shadow_root, hash)); !removed) {
    return Fail(std::move(removed.error()));
  }
  return std::move(change->rel);
}

Result<UploadResult> Upload(std::string_view container_type, const std::string& root, std::string_view rel,
                            const BodyReader& body, int64_t size_limit, bool overwrite) {
  auto change = beginChange(container_type, root, rel);
  if (!change) return Fail(std::move(change.error()));
  const auto allowed = uploadLimitForPath(container_type, change->rel);
  if (!allowed) return Fail(ErrUploadDenied);
  int64_t limit = *allowed;
  if (size_limit > 0 && size_limit <= limit) limit = size_limit;

  auto target = resolveUploadTarget(change->tree.root, change->rel);
  if (!target) return Fail(std::move(target.error()));
  auto dir = openParent(change->tree, *target);
  if (!dir) return Fail(std::move(dir.error()));
  bool existed = false;
  // A new file is 0644 and the tree's; a replaced one keeps owner and mode.
  mode_t mode = 0644;
  std::optional<Credential> owner = change->tree.new_owner;
  if (auto st = lstatAt(dir->get(), *target); st) {
    if (S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) return Fail(ErrUploadDenied);
    if (!overwrite) return Fail(ErrAlreadyExists);
    existed = true;
    mode = st->st_mode & 0777;
    owner = ownerOf(*st);
  } else if (!Is(st.error(), ErrorKind::NotExist)) {
    return Fail(std::move(st.error()));
  }

  int64_t written = 0;
  auto stored = replaceFileAt(
      dir->get(), parentShown(change->tree, *target), target->name, kUploadTempPrefix, mode, overwrite,
      [&](int fd, const std::string& shown) -> Result<void> {
        auto buf = std::make_unique<char[]>(kCopyBuffer);
        // One byte past the limit tells an oversized body from one that fits.
        while (written <= limit) {
          const auto want = static_cast<std::size_t>(std::min<int64_t>(kCopyBuffer, limit + 1 - written));
          auto got = body(buf.get(), want);
          if (!got) return Fail(std::move(got.error()));
          if (*got == 0) return {};
          if (*got > want) return Fail(Error("upload body: read past the buffer"));
          if (auto w = WriteAll(fd, std::string_view(buf.get(), *got), shown); !w) return w;
          written += static_cast<int64_t>(*got);
        }
        return Fail(ErrWriteTooLarge);
      },
      owner);
  if (!stored) {
    // Another file took the name after the check.
    if (!overwrite && Is(stored.error(), ErrorKind::Exist)) return Fail(ErrAlreadyExists);
    return Fail(std::move(stored.error()));
  }
  if (auto recorded = updateMetadata(change->tree, change->rel); !recorded) return Fail(std::move(recorded.error()));
  return UploadResult{written, existed};
}

}  // namespace kvr::files
