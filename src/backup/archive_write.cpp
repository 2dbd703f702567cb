// The archive writer: the tar stream is cut into 1 MiB blocks, each block is
// compressed by a pool of worker threads into an independent gzip member
// (libdeflate, about three times zlib's speed on one core), and the members
// are written in order. Concatenated members are one gzip file to every
// reader (gzip, GNU tar, bsdtar, pigz).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <libdeflate.h>

#include "backup/internal.h"
#include "backup/tar_format.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/thread.h"
#include "core/unique_fd.h"

namespace kvr::backup {

namespace {

constexpr std::size_t kBlockSize = 1 << 20;

void putLE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Blocks go round a ring: the producer fills one, workers compress queued
// ones, and the producer writes finished ones in order before reusing a slot.
class GzipPipeline {
 public:
  GzipPipeline(int fd, std::string path, int workers, int level)
      : fd_(fd), path_(std::move(path)), level_(level), slots_(static_cast<std::size_t>(2 * workers + 2)) {
    for (auto& slot : slots_) slot.input.reserve(kBlockSize);
    requested_workers_ = workers;
  }

  ~GzipPipeline() { stop(); }

  Result<void> Start() {
    for (int i = 0; i < requested_workers_; ++i) {
      auto thread = StartThread("backup compression worker", [this] { work(); });
      if (!thread) return Fail(thread.error());
      threads_.push_back(std::move(*thread));
    }
    return beginSlot();
  }

  // Appends bytes to the stream.
  Result<void> Append(const char* data, std::size_t size) {
    while (size > 0) {
      std::string& in = current().input;
      const std::size_t n = std::min(size, kBlockSize - in.size());
      in.append(data, n);
      data += n;
      size -= n;
      if (in.size() == kBlockSize) {
        if (auto r = submit(); !r) return r;
      }
    }
    return {};
  }

  Result<void> AppendZeros(std::size_t size) {
    static const char zeros[kTarBlock] = {};
    while (size > 0) {
      const std::size_t n = std::min(size, sizeof zeros);
      if (auto r = Append(zeros, n); !r) return r;
      size -= n;
    }
    return {};
  }

  // Reads up to `size` bytes from `in_fd` straight into the stream; returns
  // the count read, 0 at end of file.
  Result<std::size_t> AppendFrom(int in_fd, std::size_t size, const std::string& in_path) {
    std::string& in = current().input;
    const std::size_t room = std::min(size, kBlockSize - in.size());
    const std::size_t old = in.size();
    in.resize(old + room);
    ssize_t n;
    do {
      n = ::read(in_fd, in.data() + old, room);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      in.resize(old);
      return Fail(ErrnoError("read", in_path, err));
    }
    in.resize(old + static_cast<std::size_t>(n));
    if (in.size() == kBlockSize) {
      if (auto r = submit(); !r) return Fail(r.error());
    }
    return static_cast<std::size_t>(n);
  }

  // Compresses what is left and writes every member in order.
  Result<void> Finish() {
    if (!current().input.empty()) {
      if (auto r = submit(); !r) return r;
    }
    return writeDoneUpTo(next_seq_, /*wait=*/true);
  }

  int64_t CompressedBytes() const { return written_bytes_; }

 private:
  enum class SlotState { Free, Filling, Queued, Done };
  struct Slot {
    SlotState state = SlotState::Free;
    std::string input;
    std::string output;
    bool failed = false;
    uint64_t seq = 0;
  };

  Slot& current() { return slots_[next_seq_ % slots_.size()]; }

  Result<void> beginSlot() {
    // The slot last held block next_seq_ - size: it must be written first.
    if (next_seq_ >= slots_.size()) {
      if (auto r = writeDoneUpTo(next_seq_ - slots_.size() + 1, /*wait=*/true); !r) return r;
    }
    Slot& slot = current();
    std::lock_guard lock(mu_);
    slot.state = SlotState::Filling;
    slot.seq = next_seq_;
    slot.input.clear();
    return {};
  }

  Result<void> submit() {
    {
      std::lock_guard lock(mu_);
      current().state = SlotState::Queued;
      queue_.push_back(next_seq_);
    }
    work_cv_.notify_one();
    ++next_seq_;
    // Write what is already finished, without waiting, to keep the disk busy.
    if (auto r = writeDoneUpTo(next_seq_, /*wait=*/false); !r) return r;
    return beginSlot();
  }

  // Writes finished blocks from write_seq_ up to (not including) `end`;
  // with `wait` it waits for each, otherwise it stops at the first unfinished.
  Result<void> writeDoneUpTo(uint64_t end, bool wait) {
    while (write_seq_ < end) {
      Slot& slot = slots_[write_seq_ % slots_.size()];
      {
        std::unique_lock lock(mu_);
        if (slot.state != SlotState::Done) {
          if (!wait) return {};
          done_cv_.wait(lock, [&] { return slot.state == SlotState::Done; });
        }
      }
      if (slot.failed) return Fail("compress archive block: out of memory");
      if (auto r = WriteAll(fd_, slot.output, path_); !r) return r;
      written_bytes_ += static_cast<int64_t>(slot.output.size());
      {
        std::lock_guard lock(mu_);
        slot.state = SlotState::Free;
      }
      ++write_seq_;
    }
    return {};
  }

  void work() {
    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(level_), libdeflate_free_compressor);
    for (;;) {
      uint64_t seq;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        seq = queue_.front();
        queue_.pop_front();
      }
      Slot& slot = slots_[seq % slots_.size()];
      const bool ok = compressMember(compressor.get(), slot.input, slot.output);
      {
        std::lock_guard lock(mu_);
        slot.failed = !ok;
        slot.state = SlotState::Done;
      }
      done_cv_.notify_all();
    }
  }

  // The block as gzip members, each made of an optional stored run (bytes
  // that look random: already-compressed chunk data, which deflate cannot
  // shrink and spends most of its time on) followed by an optional run that
  // libdeflate compresses. False when the block could not be compressed.
  static bool compressMember(libdeflate_compressor* compressor, const std::string& in, std::string& out) {
    if (compressor == nullptr) return false;  // out of memory
    const auto runs = splitRuns(in);
    std::size_t capacity = 0;
    for (const auto& run : runs) {
      capacity += kMemberHeaderSize + 8 + run.stored + 5 * (run.stored / 65535 + 1) +
                  libdeflate_deflate_compress_bound(compressor, run.compressed);
    }
    out.resize(capacity);
    auto* base = reinterpret_cast<unsigned char*>(out.data());
    std::size_t at = 0;
    std::size_t pos = 0;
    for (const auto& run : runs) {
      unsigned char* member = base + at;
      unsigned char* q = member + kMemberHeaderSize;
      const char* raw = in.data() + pos;
      for (std::size_t done = 0; done < run.stored;) {
        const std::size_t len = std::min<std::size_t>(65535, run.stored - done);
        const bool last = done + len == run.stored && run.compressed == 0;
        q[0] = last ? 1 : 0;  // BFINAL, BTYPE 00, padded to the byte
        q[1] = static_cast<unsigned char>(len);
        q[2] = static_cast<unsigned char>(len >> 8);
        q[3] = static_cast<unsigned char>(~len);
        q[4] = static_cast<unsigned char>(~len >> 8);
        std::memcpy(q + 5, raw + done, len);
        q += 5 + len;
        done += len;
      }
      if (run.compressed > 0) {
        const std::size_t room = libdeflate_deflate_compress_bound(compressor, run.compressed);
        const std::size_t n = libdeflate_deflate_compress(compressor, raw + run.stored, run.compressed, q, room);
        if (n == 0) return false;  // never within the bound
        q += n;
      }
      const uint32_t raw_len = static_cast<uint32_t>(run.stored + run.compressed);
      putLE32(q, libdeflate_crc32(0, raw, raw_len));
      putLE32(q + 4, raw_len);
      q += 8;
      const unsigned char head[] = {0x1f, 0x8b, 8, 4 /* FEXTRA */, 0, 0, 0, 0, 0, 3 /* unix */,
                                    12, 0, kSubfieldId1, kSubfieldId2, 8, 0};
      std::memcpy(member, head, sizeof head);
      const std::size_t total = static_cast<std::size_t>(q - member);
      putLE32(member + 16, static_cast<uint32_t>(total));
      putLE32(member + 20, raw_len);
      at += total;
      pos += raw_len;
    }
    out.resize(at);
    return true;
  }

  struct Run {
    std::size_t stored = 0;      // bytes kept as they are, first
    std::size_t compressed = 0;  // then bytes to compress
  };

  // Cuts a block into runs at 512-byte pieces: a piece whose byte histogram
  // is as flat as random data's (the sum of squared byte counts, about 1534
  // for random bytes, far above for text, tables or zeros) is stored when at
  // least four such pieces follow each other. Everything else is compressed.
  static std::vector<Run> splitRuns(const std::string& in) {
    constexpr std::size_t kPiece = 512;
    constexpr uint32_t kFlat = 1800;
    constexpr std::size_t kMinStored = 4 * kPiece;
    std::vector<Run> runs;
    Run current;
    std::size_t flat_len = 0;
    auto endFlat = [&] {
      if (flat_len >= kMinStored) {
        if (current.compressed > 0 || current.stored > 0) runs.push_back(current);
        current = Run{flat_len, 0};
      } else {
        current.compressed += flat_len;
      }
      flat_len = 0;
    };
    uint32_t counts[256];
    for (std::size_t off = 0; off < in.size(); off += kPiece) {
      const std::size_t len = std::min(kPiece, in.size() - off);
      bool flat = false;
      if (len == kPiece) {
        std::memset(counts, 0, sizeof counts);
        uint32_t squares = 0;
        const auto* b = reinterpret_cast<const unsigned char*>(in.data() + off);
        for (std::size_t i = 0; i < kPiece; ++i) squares += 2 * counts[b[i]]++ + 1;
        flat = squares < kFlat;
      }
      if (flat) {
        flat_len += len;
      } else {
        endFlat();
        current.compressed += len;
      }
    }
    endFlat();
    if (current.compressed > 0 || current.stored > 0) runs.push_back(current);
    return runs;
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      queue_.clear();
    }
    work_cv_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  const int fd_;
  const std::string path_;
  const int level_;
  int requested_workers_ = 1;
  std::vector<Slot> slots_;  // state guarded by mu_; buffers owned by whoever the state names
  std::vector<std::thread> threads_;
  uint64_t next_seq_ = 0;   // producer only
  uint64_t write_seq_ = 0;  // producer only
  int64_t written_bytes_ = 0;

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<uint64_t> queue_;  // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
};

struct WalkEntry {
  std::string name;  // relative to the server root
  struct stat st;
};

bool internalName(std::string_view name) {
  return name == "." || name == kShadowDirName ||
         (name.size() > kShadowDirName.size() && name.starts_with(kShadowDirName) && name[kShadowDirName.size()] == '/');
}

// The sorted names of a folder, "." and ".." left out.
Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", dir, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(ErrnoError("open", dir, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(ErrnoError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Visits `rel` under `root` and everything below it in lexical order, a
// folder before its contents. Links are not followed.
template <typename Visit>
Result<void> walk(const std::string& root, const std::string& rel, Visit& visit) {
  const std::string full = JoinPath(root, rel);
  WalkEntry entry{rel, {}};
  if (::lstat(full.c_str(), &entry.st) != 0) return Fail(ErrnoError("lstat", full, errno));
  if (auto r = visit(entry); !r) return r;
  if (!S_ISDIR(entry.st.st_mode)) return {};
  auto names = readDirNames(full);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    if (auto r = walk(root, rel + "/" + name, visit); !r) return r;
  }
  return {};
}

class ArchiveWriter {
 public:
  ArchiveWriter(const std::string& root, Manifest& manifest, const ArchiveOptions& options, GzipPipeline& gz)
      : root_(root), manifest_(manifest), options_(options), gz_(gz) {}

  Result<void> SetTotal() {
    auto sum = [this](const WalkEntry& e) -> Result<void> {
      if (S_ISREG(e.st.st_mode) && !internalName(e.name)) total_ += e.st.st_size;
      return {};
    };
    for (const auto& path : manifest_.paths) {
      // A vanished path shows up as the error of the real walk.
      (void)walk(root_, path, sum);
    }
    return {};
  }

  Result<void> AddPath(const std::string& path) {
    auto visit = [this](const WalkEntry& e) { return addEntry(e); };
    return walk(root_, path, visit);
  }

  Result<void> AddManifest() {
    std::string text = marshalManifest(manifest_);
    TarEntry entry{std::string(kManifestEntryName), 0644, static_cast<uint32_t>(::getuid()),
                   static_cast<uint32_t>(::getgid()), static_cast<int64_t>(text.size()),
                   UnixSeconds(std::chrono::system_clock::now()), '0'};
    std::string block;
    appendTarHeader(block, entry);
    block += text;
    block.append(tarPadding(entry.size), '\0');
    block.append(2 * kTarBlock, '\0');  // end of archive
    return gz_.Append(block.data(), block.size());
  }

 private:
  Result<void> addEntry(const WalkEntry& e) {
    if (S_ISLNK(e.st.st_mode)) return {};
    if (internalName(e.name)) {
      backupLogf(nullptr, "action=archive_write step=skip_internal backup_id={} path={}", manifest_.id, e.name);
      return {};
    }
    TarEntry entry{e.name, static_cast<uint32_t>(e.st.st_mode & 07777), e.st.st_uid, e.st.st_gid, 0,
                   e.st.st_mtim.tv_sec, '0'};
    if (S_ISDIR(e.st.st_mode)) {
      entry.type = '5';
      std::string header;
      appendTarHeader(header, entry);
      if (auto r = gz_.Append(header.data(), header.size()); !r) return r;
      backupLogf(nullptr, "action=archive_write step=entry backup_id={} type=dir path={}", manifest_.id, e.name);
      return {};
    }
    if (!S_ISREG(e.st.st_mode)) {
      // Sockets, devices and FIFOs hold no world data; a server folder has none.
      return Fail(Errorf("archive/tar: unsupported file type for {}", e.name));
    }
    return addFile(e, entry);
  }

  Result<void> addFile(const WalkEntry& e, TarEntry& entry) {
    const std::string full = JoinPath(root_, e.name);
    UniqueFd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Fail(ErrnoError("open", full, errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", full, errno));
    if (!S_ISREG(st.st_mode)) return Fail(Errorf("archive/tar: {} changed type while archived", e.name));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    entry.size = st.st_size;
    entry.mode = st.st_mode & 07777;
    std::string header;
    appendTarHeader(header, entry);
    if (auto r = gz_.Append(header.data(), header.size()); !r) return r;
    // The header fixed the size: a file that shrinks meanwhile is padded
    // with zeros, one that grows is cut at that size.
    int64_t left = entry.size;
    while (left > 0) {
      auto n = gz_.AppendFrom(fd.get(), static_cast<std::size_t>(left), full);
      if (!n) return Fail(n.error());
      if (*n == 0) {
        if (auto r = gz_.AppendZeros(static_cast<std::size_t>(left)); !r) return r;
        break;
      }
      left -= static_cast<int64_t>(*n);
      done_ += static_cast<int64_t>(*n);
      reportProgress();
    }
    if (auto r = gz_.AppendZeros(tarPadding(entry.size)); !r) return r;
    manifest_.file_count++;
    manifest_.total_bytes += entry.size;
    backupLogf(nullptr,
               "action=archive_write step=entry backup_id={} type=file path={} bytes={} total_files={} total_bytes={}",
               manifest_.id, e.name, entry.size, manifest_.file_count, manifest_.total_bytes);
    return {};
  }

  void reportProgress() {
    if (!options_.progress) return;
    if (done_ - reported_ < static_cast<int64_t>(kBlockSize) && done_ != total_) return;
    reported_ = done_;
    options_.progress(done_, std::max(done_, total_));
  }

  const std::string& root_;
  Manifest& manifest_;
  const ArchiveOptions& options_;
  GzipPipeline& gz_;
  int64_t total_ = 0;
  int64_t done_ = 0;
  int64_t reported_ = 0;
};

}  // namespace

Result<void> writeArchive(const std::string& server_root, const std::string& archive_path, Manifest& manifest,
                          const ArchiveOptions& options) {
  backupLogf(nullptr, "action=archive_write status=begin backup_id={} archive_path={} server_root={} paths={}",
             manifest.id, archive_path, server_root, QuoteList(manifest.paths));
  UniqueFd fd(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return Fail(ErrnoError("open", archive_path, errno));

  {
    GzipPipeline gz(fd.get(), archive_path, std::max(1, options.workers), options.level);
    if (auto r = gz.Start(); !r) return r;
    ArchiveWriter writer(server_root, manifest, options, gz);
    (void)writer.SetTotal();
    for (const auto& path : manifest.paths) {
      backupLogf(nullptr, "action=archive_write step=add_path status=begin backup_id={} path={}", manifest.id, path);
      if (auto r = writer.AddPath(path); !r) return r;
      backupLogf(nullptr, "action=archive_write step=add_path status=complete backup_id={} path={} files={} bytes={}",
                 manifest.id, path, manifest.file_count, manifest.total_bytes);
    }
    if (auto r = writer.AddManifest(); !r) return r;
    if (auto r = gz.Finish(); !r) return r;
  }
  // The last members and the end of the archive are only safe once they
  // are on the disk: a full disk or an I/O error shows up here at the latest.
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sync", archive_path, errno));
  if (::close(fd.release()) != 0) return Fail(ErrnoError("close", archive_path, errno));
  backupLogf(nullptr, "action=archive_write status=complete backup_id={} files={} bytes={}", manifest.id,
             manifest.file_count, manifest.total_bytes);
  return {};
}

}  // namespace kvr::backup
