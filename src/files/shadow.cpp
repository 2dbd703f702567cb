// Shadow copies, the upload metadata file, and the clean-up task.
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/spawn.h"
#include "core/sweep.h"
#include "core/text.h"
#include "core/thread.h"
#include "files/internal.h"
#include "state/config.h"

namespace kvr::files {

namespace {

// hasBackup in read.cpp spells this name out, so a change here must be made there as well.
constexpr std::string_view kOriginal = "original";
constexpr std::string_view kShadowMetadataFile = "metadata.json";
// Both files are small records; anything bigger is not ours.
constexpr int64_t kShadowMetadataLimit = 64 * 1024;
// Far larger than the limit above because this one file holds a record for each uploaded path in
// the tree, not for a single one.
constexpr int64_t kUploadMetadataLimit = 16 * 1024 * 1024;

std::string nowRFC3339() { return FormatRFC3339(std::chrono::system_clock::now()); }

// The caller picks the temporary prefix. It should be one that sweepLeftovers matches, or a file
// left by an interrupted write would stay in the tree.
Result<void> writeText(int dirfd, std::string_view shown_dir, std::string_view name, std::string_view prefix,
                       const std::string& text, const std::optional<Credential>& owner) {
  return replaceFileAt(
      dirfd, shown_dir, name, prefix, 0644, true,
      [&text](int fd, const std::string& shown) { return WriteAll(fd, text, shown); }, owner);
}

// closedir closes the descriptor it was given, so a duplicate is used and the caller keeps its
// own. Both share one read position, which is afterwards no longer at the start. A failed
// fdopendir counts as not empty, which makes makeDirAt refuse the handover.
bool isEmptyDir(int fd) {
  DIR* dir = ::fdopendir(::dup(fd));
  if (dir == nullptr) return false;
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// Creates `name` in `dirfd` as a directory (0755 before the umask, handed to
// `owner` when it is new) unless it is there, and opens it without following
// a link.
Result<UniqueFd> makeDirAt(int dirfd, std::string_view name, std::string_view shown,
                           const std::optional<Credential>& owner) {
  const std::string n(name);
  bool created = true;
  if (::mkdirat(dirfd, n.c_str(), 0755) != 0) {
    // An existing name is no failure here; the open below then decides whether it is a directory
    // and not a link.
    if (errno != EEXIST) return Fail(ErrnoError("mkdir", shown, errno));
    created = false;
  }
  auto fd = openBeneath(dirfd, name, O_RDONLY | O_DIRECTORY, 0, shown);
  // A folder that was already there keeps its present owner.
  if (!fd || !created || !owner) return fd;
  // The tree's user may swap the new name for another folder before the
  // chown: only an empty folder of ours is handed over, by its descriptor.
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError("stat", shown, errno));
  if (st.st_uid != ::geteuid() || !isEmptyDir(fd->get())) return Fail(ErrPathEscape);
  // Done through the descriptor that passed the checks, since the name may lead elsewhere by now.
  if (::fchown(fd->get(), owner->uid, owner->gid) != 0) return Fail(ErrnoError("chown", shown, errno));
  return fd;
}

// Cuts off kShadowDir and the slash, leaving the hex digits as a single name for makeDirAt.
std::string hashOf(std::string_view rel) { return shadowRel(rel).substr(kShadowDir.size() + 1); }

// Copies the opened file `from` into a new "original" in `shadow_dir`.
Result<void> copyOriginal(int from, int shadow_dir, std::string_view shown_dir, mode_t bits,
                          const std::optional<Credential>& owner) {
  return replaceFileAt(
      shadow_dir, shown_dir, kOriginal, kWriteTempPrefix, bits, true,
      [from](int fd, const std::string& shown) { return copyFd(from, fd, shown); }, owner);
}

}  // namespace

// Of the functions here, cleanupShadowRoot takes this lock; ensureShadow and the metadata
// functions do not, so their callers must hold it to keep the clean-up from removing a folder in
// use. It is not recursive: a thread holding it must not call cleanupShadowRoot. The local static
// is created on first use, without a race between threads.
std::mutex& shadowMutex() {
  static std::mutex mu;
  return mu;
}

// Works with a directory opened as O_PATH, which is how both callers here open it. O_NONBLOCK
// keeps a FIFO under this name from holding the open.
Result<ShadowMetadata> readShadowMetadata(int shadow_dirfd, std::string_view shown) {
  const std::string path = JoinPath(shown, kShadowMetadataFile);
  auto fd = openBeneath(shadow_dirfd, kShadowMetadataFile, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, path);
  if (!fd) return Fail(std::move(fd.error()));
  auto text = readAllFd(fd->get(), path, kShadowMetadataLimit, Error("read " + path + ": file too large"));
  if (!text) return Fail(std::move(text.error()));
  ShadowMetadata metadata;
  JsonFields fields;
  fields.Bind("path", metadata.path).Bind("created_at", metadata.created_at);
  fields.Bind("last_modified_at", metadata.last_modified_at);
  if (auto decoded = fields.Decode(*text); !decoded) return Fail(std::move(decoded.error()));
  return metadata;
}

Result<void> writeShadowMetadataFile(int shadow_dirfd, std::string_view shown, const ShadowMetadata& metadata,
                                     const std::optional<Credential>& owner) {
  JsonWriter out;
  out.BeginObject()
      .Field("path", metadata.path)
      .Field("created_at", metadata.created_at)
      .Field("last_modified_at", metadata.last_modified_at)
      .EndObject();
  return writeText(shadow_dirfd, shown, kShadowMetadataFile, kWriteTempPrefix, out.Finish(true), owner);
}

// Returns true if this call made the copy and false if one was there already. `dirfd` is the open
// parent of the file, and target.name is looked up relative to it.
Result<bool> ensureShadow(const Tree& tree, std::string_view rel, int dirfd, const Target& target) {
  const std::string dir_rel = shadowRel(rel);
  const std::string original_rel = dir_rel + "/" + std::string(kOriginal);
  if (auto existing = openInTree(tree, original_rel, O_PATH); existing) {
    // An existing copy is left alone, so the backup keeps the content from before the first change
    // and not from before the latest one.
    return false;
  } else if (!Is(existing.error(), ErrorKind::NotExist)) {
    // Only a missing copy may lead on to making one. Going on after another error could replace a
    // backup that exists but could not be opened just now.
    return Fail(std::move(existing.error()));
  }

  const std::string shadow_root = JoinPath(tree.root, kShadowDir);
  // The two levels are made one after the other, the second relative to the descriptor of the
  // first, so the shadow folder is not looked up by name again in between.
  auto shadow_fd = makeDirAt(tree.fd.get(), kShadowDir, shadow_root, tree.new_owner);
  if (!shadow_fd) return Fail(std::move(shadow_fd.error()));
  const std::string shown_dir = JoinPath(tree.root, dir_rel);
  auto dir_fd = makeDirAt(shadow_fd->get(), hashOf(rel), shown_dir, tree.new_owner);
  if (!dir_fd) return Fail(std::move(dir_fd.error()));

  UniqueFd source(::openat(dirfd, target.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (source.get() < 0) {
    // With O_NOFOLLOW, open reports a link in the last component as ELOOP. It is treated as an
    // attempt to leave the tree and not as an ordinary I/O error.
    if (errno == ELOOP) return Fail(ErrPathEscape);
    return Fail(ErrnoError("open", target.path, errno));
  }
  struct stat st{};
  if (::fstat(source.get(), &st) != 0) return Fail(ErrnoError("stat", target.path, errno));
  // Checked as a regular file a moment ago; anything else now was swapped in.
  if (!S_ISREG(st.st_mode)) return Fail(ErrPathEscape);
  // The mask keeps the nine permission bits and drops the file type, setuid, setgid and sticky
  // bits: mode 0104755 becomes 0755.
  if (auto copied = copyOriginal(source.get(), dir_fd->get(), shown_dir, st.st_mode & 0777, tree.new_owner);
      !copied) {
    return Fail(std::move(copied.error()));
  }
  const std::string now = nowRFC3339();
  // Written after the copy. If it fails, the copy stays and a later call returns false;
  // updateShadowMetadata then writes a fresh record when it finds none it can read.
  if (auto written = writeShadowMetadataFile(dir_fd->get(), shown_dir, {std::string(rel), now, now}, tree.new_owner);
      !written) {
    return Fail(std::move(written.error()));
  }
  return true;
}

// The shadow folder must exist already, so ensureShadow has to come first; otherwise the error
// from the open is returned.
Result<void> updateShadowMetadata(const Tree& tree, std::string_view rel, bool backup_created) {
  const std::string dir_rel = shadowRel(rel);
  const std::string shown_dir = JoinPath(tree.root, dir_rel);
  auto dir_fd = openInTree(tree, dir_rel, O_PATH | O_DIRECTORY);
  if (!dir_fd) return Fail(std::move(dir_fd.error()));
  const std::string now = nowRFC3339();
  // The starting record stands as it is for a new backup, and also when the old record cannot be
  // read: a damaged record is replaced and does not block the update.
  ShadowMetadata metadata{std::string(rel), now, now};
  if (!backup_created) {
    if (auto existing = readShadowMetadata(dir_fd->get(), shown_dir); existing) {
      metadata = std::move(*existing);
      if (Trim(metadata.path).empty()) metadata.path = rel;
      if (Trim(metadata.created_at).empty()) metadata.created_at = now;
      // cleanupShadowRoot measures age from this field, so each update gives the backup a full new
      // term, while created_at keeps its first value.
      metadata.last_modified_at = now;
    }
  }
  return writeShadowMetadataFile(dir_fd->get(), shown_dir, metadata, tree.new_owner);
}

// A missing file and a JSON null both mean an empty map. Other failures are returned as errors,
// because updateMetadata writes back what it gets here, and an empty map in their place would wipe
// the existing records.
Result<MetadataMap> loadMetadata(const Tree& tree) {
  MetadataMap metadata;
  const std::string path = JoinPath(tree.root, kMetadataFile);
  auto fd = openInTree(tree, kMetadataFile, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (Is(fd.error(), ErrorKind::NotExist)) return metadata;
    return Fail(std::move(fd.error()));
  }
  auto text = readAllFd(fd->get(), path, kUploadMetadataLimit, Error("read " + path + ": file too large"));
  if (!text) return Fail(std::move(text.error()));
  auto document = ParseJson(*text);
  if (!document) return Fail(std::move(document.error()));
  if (document->is_null()) return metadata;
  if (!document->is_object()) return Fail(Error(ErrorKind::InvalidInput, "upload metadata is not an object"));
  for (const auto& [key, value] : document->items()) {
    Meta meta;
    JsonFields fields;
    fields.Bind("source", meta.source).Bind("uploaded_at", meta.uploaded_at);
    // One bad entry fails the whole load. Skipping it would drop it from the file at the next
    // write.
    if (auto decoded = fields.Decode(value); !decoded) return Fail(std::move(decoded.error()));
    metadata[key] = std::move(meta);
  }
  return metadata;
}

Result<void> writeMetadata(const Tree& tree, const MetadataMap& metadata) {
  JsonWriter out;
  out.BeginObject();
  for (const auto& [path, meta] : metadata) {
    out.Key(path).BeginObject().Field("source", meta.source).Field("uploaded_at", meta.uploaded_at).EndObject();
  }
  out.EndObject();
  return writeText(tree.fd.get(), tree.root, kMetadataFile, kMetadataTempPrefix, out.Finish(true), tree.new_owner);
}

// Reads the whole file, sets one entry and writes everything back; an earlier entry for the same
// path is replaced. No lock is taken here, so callers must keep two updates of one tree from
// overlapping, or the later write would lose the other's entry.
Result<void> updateMetadata(const Tree& tree, std::string_view rel) {
  auto metadata = loadMetadata(tree);
  if (!metadata) return Fail(std::move(metadata.error()));
  (*metadata)[std::string(rel)] = Meta{"user", FormatRFC3339Nano(std::chrono::system_clock::now())};
  return writeMetadata(tree, *metadata);
}

// Returns UTC time, or nullopt for text that does not fit the form exactly. "T" and "Z" must be
// upper case and the offset is required.
std::optional<SystemTime> parseRFC3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    // Checked before the loop, so short text gives nullopt and is not read past its end. Since
    // only the characters 0 to 9 are accepted, a sign or a space inside a field fails too.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto expect = [&](std::size_t at, char c) { return at < text.size() && text[at] == c; };
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (!expect(4, '-') || !expect(7, '-') || !expect(10, 'T') || !expect(13, ':') || !expect(16, ':')) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // date.ok() knows the length of each month, so a 30th of February is refused. So are hour 24 and
  // a leap second written as 60.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (expect(at, '.')) {
    ++at;
    int64_t nanos = 0;
    int count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the ninth are consumed but not used, which also keeps the value from
      // overflowing.
      if (count < 9) nanos = nanos * 10 + (text[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" has read 5 with count 1, and eight rounds
    // make it 500000000. With nine digits or more the loop does not run.
    for (int i = count; i < 9; ++i) nanos *= 10;
    fraction = nanoseconds(nanos);
  }
  minutes offset{0};
  if (expect(at, 'Z')) {
    ++at;
  } else if (expect(at, '+') || expect(at, '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    const auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || !expect(at + 3, ':') || *oh > 23 || *om > 59) return std::nullopt;
    // Kept as signed minutes: "-05:30" gives -(5 * 60 + 30) = -330.
    offset = minutes(sign * (*oh * 60 + *om));
    // Sign, two digits, colon and two digits make six characters.
    at += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole value invalid.
  if (at != text.size()) return std::nullopt;
  const auto local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + fraction;
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 12:00:00+02:00
  // becomes 10:00:00 UTC.
  return time_point_cast<SystemTime::duration>(local - offset);
}

// Removes backups whose last change is older than kShadowMaxAge. The lock is held for the whole
// pass, so the age read from a record still holds when its folder is removed, provided writers
// take the same lock. Failures are passed over silently, which leaves the entry for the next
// round.
void cleanupShadowRoot(const std::string& root, SystemTime now) {
  std::lock_guard lock(shadowMutex());
  auto tree = openRoot(root);
  if (!tree) return;
  auto shadow = openInTree(*tree, kShadowDir, O_RDONLY | O_DIRECTORY);
  if (!shadow) return;
  const int shadow_fd = shadow->get();
  DIR* dir = ::fdopendir(::dup(shadow_fd));
  if (dir == nullptr) return;
  // The names are collected first, so that no folder is removed while the listing is still being
  // read.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  const std::string shown_root = JoinPath(tree->root, kShadowDir);
  for (const std::string& name : names) {
    const std::string shown = JoinPath(shown_root, name);
    auto entry = openBeneath(shadow_fd, name, O_PATH | O_DIRECTORY, 0, shown);
    if (!entry) continue;  // not a directory (or a link): stays
    auto metadata = readShadowMetadata(entry->get(), shown);
    // Without a readable record the age is unknown, so the folder is kept. The same goes for a
    // timestamp that does not parse.
    if (!metadata) continue;
    const auto modified = parseRFC3339(Trim(metadata->last_modified_at));
    // A backup exactly at the limit stays. A timestamp in the future gives a negative age and
    // stays too.
    if (!modified || now - *modified <= kShadowMaxAge) continue;
    (void)removeAllAt(shadow_fd, name, shown);
  }
}

// Finds files left by interrupted writes and uploads through the three temporary prefixes. Returns
// the number removed, or 0 if the root cannot be opened.
std::size_t sweepLeftovers(const std::string& root, SystemTime now) {
  auto tree = openRoot(root);
  if (!tree) return 0;
  SweepOptions options;
  options.match = [](std::string_view name) {
    return name.starts_with(kWriteTempPrefix) || name.starts_with(kUploadTempPrefix) ||
           name.starts_with(kMetadataTempPrefix);
  };
  // A temporary file may belong to a write that is still running; the minimum age keeps the sweep
  // away from it.
  options.min_age = kLeftoverAge;
  options.max_depth = 32;
  options.log_tag = "[files]";
  return SweepStaleFiles(tree->fd.get(), tree->root, options, now).removed;
}

void cleanupRound(const std::vector<std::function<void()>>& more_sweeps) {
  const auto started = std::chrono::steady_clock::now();
  // The configuration is loaded anew each round, so a changed root takes effect without a restart.
  // If loading fails, the two sweeps of the tree are skipped, but the additional ones below still
  // run.
  if (auto config = state::LoadConfig(); config) {
    const std::string root = RuntimeRoot(*config);
    const SystemTime now = std::chrono::system_clock::now();
    cleanupShadowRoot(root, now);
    sweepLeftovers(root, now);
  }
  for (const auto& sweep : more_sweeps) sweep();
  Logf("[files] cleanup: round done in {}", FormatDuration(std::chrono::steady_clock::now() - started));
}

// Without a value, new files and folders are not handed to another user; makeDirAt, for one, skips
// its chown. A failed lookup of the dev user gives the same result as a container of another type.
std::optional<Credential> newFileOwner(std::string_view container_type) {
  if (!EqualFold(container_type, "dev")) return std::nullopt;
  auto dev = LookupUser("dev");
  if (!dev) return std::nullopt;
  return *dev;
}

// Only the first call in the process has an effect; sweeps passed by later calls are ignored. If
// the thread cannot be started, that is logged and not tried again, since the once flag is already
// set.
void StartCleanup(std::vector<std::function<void()>> more_sweeps) {
  static std::once_flag once;
  std::call_once(once, [&more_sweeps] {
    // The sweeps are moved into the thread's own closure because the thread outlives this call and
    // its argument. The outer capture by reference is enough, as call_once runs it before
    // returning.
    auto started = StartDetached("cleanup", [sweeps = std::move(more_sweeps)] {
      auto next = std::chrono::steady_clock::now();
      for (;;) {
        cleanupRound(sweeps);
        // Counted from the planned time and not from the end of the round, so the length of a
        // round does not shift the schedule. The first round runs at once. After one that took
        // longer than the period, sleep_until returns immediately.
        next += kShadowCleanupPeriod;
        std::this_thread::sleep_until(next);
      }
    });
    if (!started) Logf("[files] cleanup not started: {}", started.error());
  });
}

}  // namespace kvr::files
