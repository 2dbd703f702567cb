#include "backup/archive_read.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <libdeflate.h>
#include <zlib.h>

#include "backup/tar_format.h"
#include "core/thread.h"

namespace kvr::backup {

namespace {

// Caps the growing read size in GzipReader::fill and is the output a pipeline batch aims for.
constexpr std::size_t kReadChunk = 1 << 20;
constexpr std::size_t kInflateChunk = 256 << 10;  // zlib's output per call
// Our members hold 1 MiB; anything far larger is not one of ours.
constexpr uint32_t kMaxMemberBytes = 64u << 20;
constexpr int64_t kMaxMetaBytes = 1 << 20;  // pax records, GNU long names

// Put together byte by byte, so neither the host's byte order nor the alignment of p matters.
uint32_t getLE32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Deflate expands a byte into at most 1032 (a 258-byte match per two bits), so a
// member that claims more output than that is refused before room is made for it.
constexpr uint64_t kMaxDeflateRatio = 1032;

// Whether an own member's header names sizes it could hold.
bool plausibleMember(uint32_t total, uint32_t raw) {
  // The 8 is the gzip trailer, a CRC-32 and a length. Testing the lower bound first keeps the
  // subtraction on the next line from wrapping.
  if (total < kMemberHeaderSize + 8 || total > kMaxMemberBytes || raw > kMaxMemberBytes) return false;
  // 100 bytes of deflate data may claim up to 103200 bytes of output. The product needs 64 bits,
  // since a member near the size limit exceeds 32.
  return raw <= uint64_t{total - kMemberHeaderSize - 8} * kMaxDeflateRatio;
}

Error unexpectedEOF() { return Error("unexpected EOF"); }
Error nulInName() { return Error("archive/tar: entry name contains NUL"); }

}  // namespace

// Only grows, and to exactly `size`. The first `keep` bytes are carried over and the rest is
// uninitialised; pointers taken from data() before a growth are stale afterwards.
void ByteBuffer::reserve(std::size_t size, std::size_t keep) {
  if (size <= capacity_) return;
  auto bigger = std::make_unique_for_overwrite<unsigned char[]>(size);
  if (keep > 0) std::memcpy(bigger.get(), bytes_.get(), keep);
  bytes_ = std::move(bigger);
  capacity_ = size;
}

// `open` records that inflateInit2 succeeded, so inflateEnd runs only on an initialised stream.
struct GzipReader::Inflate {
  z_stream z{};
  bool open = false;
  ~Inflate() {
    if (open) inflateEnd(&z);
  }
};

// Serves the calling thread. Each pipeline worker allocates its own, because a libdeflate
// decompressor may not be used by two threads at once.
struct GzipReader::Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Decompressor() { libdeflate_free_decompressor(d); }
};

// Reads the writer's members ahead on a thread of its own, in batches of
// about 1 MiB of output, decompresses batches on worker threads, and hands
// them to the reader in order. A ring of slots bounds the memory.
class GzipReader::Pipeline {
 public:
  Pipeline(int fd, std::string path, std::vector<unsigned char> carry, bool eof, int workers)
      : fd_(fd), path_(std::move(path)), carry_(std::move(carry)), file_eof_(eof),
        slots_(static_cast<std::size_t>(workers + 2)), workers_(workers) {}

  ~Pipeline() {
    {
      // The flag is set under the lock so that a thread between testing its condition and going to
      // sleep cannot miss the wake-up. A reader in the middle of a batch finishes it first, and
      // the join waits for that.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // The reader goes last: until it runs nothing of the file is taken, so a
  // refused thread leaves the stream to the caller.
  bool Start() {
    for (int i = 0; i < workers_; ++i) {
      auto worker = StartThread("backup restore worker", [this] { work(); });
      // Workers started so far are left waiting; the destructor stops and joins them.
      if (!worker) return false;
      threads_.push_back(std::move(*worker));
    }
    auto reader = StartThread("backup restore reader", [this] { readAhead(); });
    if (!reader) return false;
    threads_.push_back(std::move(*reader));
    return true;
  }

  // As GzipReader::Read.
  Result<std::size_t> Read(char* data, std::size_t size) {
    for (;;) {
      // consumed_ needs no lock here, as this thread is the only one that changes it.
      Slot& slot = slots_[consumed_ % slots_.size()];
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] {
          // The last condition is the end of the stream: batches_ means something only once
          // reader_done_ is set, and equality says that each batch has been drained.
          return slot.state == State::Done || slot.state == State::Failed || (reader_done_ && consumed_ == batches_);
        });
        // An error comes up in its turn, after the output of the batches before it. The slot stays
        // Failed, so further calls return the same error.
        if (slot.state == State::Failed) return Fail(slot.error);
        if (slot.state != State::Done) return 0;
      }
      // Read without the lock: a Done slot belongs to this thread until it is set Free below.
      if (out_pos_ < slot.out_len) {
        const std::size_t n = std::min(size, slot.out_len - out_pos_);
        std::memcpy(data, slot.out.data() + out_pos_, n);
        out_pos_ += n;
        return n;
      }
      // Counted when the batch is drained, not when it is read from the file, so the offset does
      // not run ahead of what the caller has received.
      consumed_bytes_ += slot.in_len;
      out_pos_ = 0;
      {
        std::lock_guard lock(mu_);
        slot.state = State::Free;
        ++consumed_;
      }
      cv_.notify_all();
    }
  }

  int64_t Consumed() const { return consumed_bytes_; }

 private:
  // The state names the owner of a slot's buffers: Free the reading thread, Filled a worker, Done
  // the consumer. A slot cycles through these three; Failed is final.
  enum class State { Free, Filled, Done, Failed };
  struct Slot {
    State state = State::Free;
    ByteBuffer in;
    ByteBuffer out;
    // The sum of the raw sizes stated in the headers, known before anything is decompressed.
    // decompress checks that each member delivers its share.
    std::size_t out_len = 0;
    int64_t in_len = 0;  // bytes of `in` that hold members
    std::string error;
  };

  // Copies `size` bytes of the stream to `dest`; false at its end (with
  // `got` set to what there was).
  Result<bool> take(unsigned char* dest, std::size_t size, std::size_t& got) {
    got = 0;
    while (got < size) {
      // Bytes that GzipReader had already buffered come first, since the descriptor's position
      // lies behind them.
      if (carry_pos_ < carry_.size()) {
        const std::size_t n = std::min(size - got, carry_.size() - carry_pos_);
        std::memcpy(dest + got, carry_.data() + carry_pos_, n);
        carry_pos_ += n;
        got += n;
        continue;
      }
      if (file_eof_) return false;
      ssize_t n;
      do {
        n = ::read(fd_, dest + got, size - got);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return Fail(ErrnoError("read", path_, errno));
      if (n == 0) {
        file_eof_ = true;
        // `got` tells the caller whether the end came at a clean boundary (0) or inside what it
        // asked for.
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Fills one slot with whole members; false at the end of the stream.
  Result<bool> fillBatch(Slot& slot) {
    std::size_t used = 0;
    slot.out_len = 0;
    bool more = true;
    // Tested before each member, so a batch can exceed the target by part of its last one. A 1 MiB
    // member makes a batch by itself; smaller ones are gathered.
    while (slot.out_len < kReadChunk) {
      unsigned char head[kMemberHeaderSize];
      std::size_t got = 0;
      auto full = take(head, sizeof head, got);
      if (!full) return Fail(full.error());
      // got is tested first, as head is uninitialised when nothing was read. A lone 0x1f at the
      // very end passes here and fails as a cut header below.
      if (got == 0 || head[0] != 0x1f || (got >= 2 && head[1] != 0x8b)) {
        // Bytes after the last member end the stream, as gzip treats them.
        more = false;
        break;
      }
      if (!*full) return Fail(unexpectedEOF());
      // The same test as in nextMember: deflate, an extra field as the only flag, 12 bytes of
      // extra data, and one subfield of 8 bytes holding the two sizes.
      if (head[2] != 8 || head[3] != 4 || head[10] != 12 || head[11] != 0 || head[12] != kSubfieldId1 ||
          head[13] != kSubfieldId2 || head[14] != 8 || head[15] != 0) {
        return Fail("gzip: invalid header");  // a foreign member amid ours
      }
      const uint32_t total = getLE32(head + 16);
      const uint32_t raw = getLE32(head + 20);
      if (!plausibleMember(total, raw)) return Fail("gzip: invalid header");
      const std::size_t at = used;
      // Keeps the members already gathered in this batch, as growing moves the buffer.
      slot.in.reserve(at + total, at);
      std::memcpy(slot.in.data() + at, head, sizeof head);
      auto rest = take(slot.in.data() + at + sizeof head, total - sizeof head, got);
      if (!rest) return Fail(rest.error());
      if (!*rest) return Fail(unexpectedEOF());
      slot.out_len += raw;
      used = at + total;
    }
    slot.in_len = static_cast<int64_t>(used);
    // When the file ends after some members the batch still counts, and the next call comes back
    // empty.
    return more || used > 0;
  }

  void readAhead() {
    // Batch seq lives in slot seq modulo the ring size, and the consumer walks the ring the same
    // way; that keeps the file's order although workers finish in any order. With 4 workers there
    // are 6 slots, so batch 6 waits until batch 0 has been drained.
    for (uint64_t seq = 0;; ++seq) {
      Slot& slot = slots_[seq % slots_.size()];
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || slot.state == State::Free; });
        if (stopping_) return;
      }
      // Runs without the lock, so slow reads hold up nobody; the slot is Free and belongs to this
      // thread.
      auto filled = fillBatch(slot);
      std::lock_guard lock(mu_);
      if (!filled) {
        slot.error = filled.error().Text();
        slot.state = State::Failed;
        reader_done_ = true;
        // The failed batch is counted, so the consumer reaches its slot and reports the error
        // instead of seeing the end.
        batches_ = seq + 1;
        cv_.notify_all();
        return;
      }
      if (slot.in_len == 0) {
        reader_done_ = true;
        // The empty batch is not counted, and its slot stays Free.
        batches_ = seq;
        cv_.notify_all();
        return;
      }
      slot.state = State::Filled;
      queue_.push_back(seq);
      cv_.notify_all();
      if (!*filled) {
        reader_done_ = true;
        batches_ = seq + 1;
        return;
      }
    }
  }

  // Takes queued batches in order, but several workers may finish them out of order. When
  // stopping, batches still queued are dropped.
  void work() {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    for (;;) {
      uint64_t seq;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        seq = queue_.front();
        queue_.pop_front();
      }
      Slot& slot = slots_[seq % slots_.size()];
      // Without a decompressor the batch fails instead of the thread ending, so the consumer is
      // not left waiting for it.
      std::string error = d == nullptr ? "gzip: out of memory" : decompress(d, slot);
      {
        std::lock_guard lock(mu_);
        // Error and state change under one lock, so a consumer that sees Failed also sees the
        // text.
        slot.error = std::move(error);
        slot.state = slot.error.empty() ? State::Done : State::Failed;
      }
      cv_.notify_all();
    }
    libdeflate_free_decompressor(d);
  }

  // "" or the failure's text.
  static std::string decompress(libdeflate_decompressor* d, Slot& slot) {
    // The sum of all raw sizes, so every member's output fits behind the one before it.
    slot.out.reserve(slot.out_len);
    std::size_t in_at = 0;
    std::size_t out_at = 0;
    while (in_at < static_cast<std::size_t>(slot.in_len)) {
      const unsigned char* p = slot.in.data() + in_at;
      const uint32_t total = getLE32(p + 16);
      const uint32_t raw = getLE32(p + 20);
      std::size_t got = 0;
      // `raw` is passed as the room available, so a member cannot write past its own share. The
      // total was checked against the header and trailer size in fillBatch.
      const auto rc = libdeflate_deflate_decompress(d, p + kMemberHeaderSize, total - kMemberHeaderSize - 8,
                                                    slot.out.data() + out_at, raw, &got);
      // More output than stated makes libdeflate fail for lack of room; less succeeds and shows
      // only in `got`.
      if (rc != LIBDEFLATE_SUCCESS || got != raw) return "flate: corrupt input";
      // The trailer is the member's last 8 bytes: the CRC-32 of the output, then its length.
      if (libdeflate_crc32(0, slot.out.data() + out_at, raw) != getLE32(p + total - 8) ||
          getLE32(p + total - 4) != raw) {
        return "gzip: invalid checksum";
      }
      in_at += total;
      out_at += raw;
    }
    return {};
  }

  const int fd_;
  const std::string path_;
  std::vector<unsigned char> carry_;  // reader thread only
  std::size_t carry_pos_ = 0;
  bool file_eof_;
  std::vector<Slot> slots_;  // state guarded by mu_; buffers owned by whoever the state names
  const int workers_;
  std::vector<std::thread> threads_;
  uint64_t consumed_ = 0;  // written by the consumer under mu_
  // The position within the slot being drained, used by Read alone.
  std::size_t out_pos_ = 0;
  int64_t consumed_bytes_ = 0;

  std::mutex mu_;
  // Shared by the reader, the workers and the consumer, hence notify_all: waking a single thread
  // might pick one whose condition has not changed.
  std::condition_variable cv_;
  std::deque<uint64_t> queue_;  // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  bool reader_done_ = false;    // guarded by mu_
  uint64_t batches_ = 0;        // guarded by mu_, set with reader_done_
};

GzipReader::GzipReader(int fd, std::string path, int workers)
    : fd_(fd), workers_(workers), path_(std::move(path)), zlib_(std::make_unique<Inflate>()),
      libdeflate_(std::make_unique<Decompressor>()) {}

GzipReader::~GzipReader() = default;

// Makes at least `want` bytes available from in_pos_; false when the file
// ends first (what there is stays available).
Result<bool> GzipReader::fill(std::size_t want) {
  while (in_end_ - in_pos_ < want) {
    if (eof_) return false;
    // Moves the unread bytes to the front to make room. Pointers into in_ are stale after a fill,
    // which is why nextMember takes `p` again each time.
    if (in_pos_ > 0) {
      std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
      in_end_ -= in_pos_;
      in_pos_ = 0;
    }
    // Leaves room for a whole read chunk beyond what is wanted. The chunk doubles with each refill
    // up to kReadChunk, so a short stream does not pay for a large buffer.
    in_.reserve(want + read_chunk_, in_end_);
    read_chunk_ = std::min(2 * read_chunk_, kReadChunk);
    ssize_t n;
    do {
      // Reads up to the full capacity, so more than `want` may arrive; the surplus serves later
      // members.
      n = ::read(fd_, in_.data() + in_end_, in_.capacity() - in_end_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(ErrnoError("read", path_, errno));
    // The next round then finds too few bytes and returns false.
    if (n == 0) eof_ = true;
    in_end_ += static_cast<std::size_t>(n);
  }
  return true;
}

// Looks at the header without consuming it. An own member is decompressed at once into out_; for
// another kind only the streaming mode is switched on, and inflateSome does the decoding.
Result<void> GzipReader::nextMember() {
  // Ten bytes are the fixed part of a gzip header.
  auto have = fill(10);
  if (!have) return Fail(have.error());
  const unsigned char* p = in_.data() + in_pos_;
  const std::size_t avail = in_end_ - in_pos_;
  // `p` is looked at only when all ten bytes are there. Before the first member, no bytes at all
  // mean a truncated stream and other bytes a bad header; after a member both simply end the
  // stream.
  if (!*have || p[0] != 0x1f || p[1] != 0x8b) {
    if (members_ == 0) return Fail(avail == 0 ? unexpectedEOF() : Error("gzip: invalid header"));
    // Padding or other bytes after the last member end the stream, as gzip treats them.
    done_ = true;
    return {};
  }
  if (p[2] != 8) return Fail("gzip: invalid header");
  ++members_;
  // Our own members name their length: decompress them whole.
  if ((p[3] & 4) != 0) {
    auto extra = fill(kMemberHeaderSize);
    if (!extra) return Fail(extra.error());
    p = in_.data() + in_pos_;
    if (*extra && p[3] == 4 && p[10] == 12 && p[11] == 0 && p[12] == kSubfieldId1 && p[13] == kSubfieldId2 &&
        p[14] == 8 && p[15] == 0) {
      if (workers_ > 1 && members_ == 1 && startPipeline()) return {};
      const uint32_t total = getLE32(p + 16);
      const uint32_t raw = getLE32(p + 20);
      if (!plausibleMember(total, raw)) return Fail("gzip: invalid header");
      auto whole = fill(total);
      if (!whole) return Fail(whole.error());
      if (!*whole) return Fail(unexpectedEOF());
      p = in_.data() + in_pos_;
      out_.reserve(raw);
      std::size_t got = 0;
      const auto rc = libdeflate_deflate_decompress(libdeflate_->d, p + kMemberHeaderSize,
                                                    total - kMemberHeaderSize - 8, out_.data(), raw, &got);
      if (rc != LIBDEFLATE_SUCCESS || got != raw) return Fail("flate: corrupt input");
      if (libdeflate_crc32(0, out_.data(), raw) != getLE32(p + total - 8) || getLE32(p + total - 4) != raw) {
        return Fail("gzip: invalid checksum");
      }
      in_pos_ += total;
      consumed_ += total;
      out_pos_ = 0;
      out_end_ = raw;
      return {};
    }
  }
  // Anyone else's member: zlib parses its header and inflates it as a stream.
  Inflate& z = *zlib_;
  // Adding 16 to the window bits makes zlib expect the gzip header and trailer itself, so in_pos_
  // still has to be at the member's first byte. Later members reset the same state instead of
  // allocating another.
  if (!z.open) {
    if (inflateInit2(&z.z, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: out of memory");
    z.open = true;
  } else if (inflateReset2(&z.z, 16 + MAX_WBITS) != Z_OK) {
    return Fail("gzip: invalid header");
  }
  streaming_ = true;
  return {};
}

Result<void> GzipReader::inflateSome() {
  Inflate& z = *zlib_;
  if (in_end_ == in_pos_) {
    auto have = fill(1);
    if (!have) return Fail(have.error());
    if (!*have) return Fail(unexpectedEOF());
  }
  z.z.next_in = in_.data() + in_pos_;
  z.z.avail_in = static_cast<uInt>(std::min<std::size_t>(in_end_ - in_pos_, UINT32_MAX));
  // An earlier own member may have made out_ larger than this; the whole capacity is then offered
  // to zlib.
  out_.reserve(kInflateChunk);
  z.z.next_out = out_.data();
  z.z.avail_out = static_cast<uInt>(out_.capacity());
  const int rc = inflate(&z.z, Z_NO_FLUSH);
  const std::size_t used = (in_end_ - in_pos_) - z.z.avail_in;
  in_pos_ += used;
  consumed_ += static_cast<int64_t>(used);
  out_pos_ = 0;
  // May be 0 when zlib has only worked through header bytes; Read then calls again.
  out_end_ = out_.capacity() - z.z.avail_out;
  // The bytes that follow belong to the next member, so the next round goes through nextMember.
  if (rc == Z_STREAM_END) {
    streaming_ = false;
    return {};
  }
  // Z_BUF_ERROR means that no progress was possible this time, not that the data is bad; the next
  // call brings an emptied output buffer and, if needed, more input.
  if (rc == Z_OK || rc == Z_BUF_ERROR) return {};
  // zlib has no separate code for a trailer mismatch, but its messages "incorrect data check" and
  // "incorrect length check" both contain the word.
  if (rc == Z_DATA_ERROR && z.z.msg != nullptr && std::strstr(z.z.msg, "check") != nullptr) {
    return Fail("gzip: invalid checksum");
  }
  return Fail(Errorf("flate: corrupt input ({})", z.z.msg != nullptr ? z.z.msg : "inflate failed"));
}

// Moves in steps: by a whole own member once it is decoded, by what zlib took in one call, or by a
// whole drained batch.
int64_t GzipReader::CompressedOffset() const { return pipeline_ ? pipeline_->Consumed() : consumed_; }

bool GzipReader::startPipeline() {
  // Includes the current member from its first byte, because nextMember has not moved in_pos_. The
  // descriptor is already past these bytes, so the pipeline could not get them otherwise.
  std::vector<unsigned char> carry(in_.data() + in_pos_, in_.data() + in_end_);
  auto pipeline = std::make_unique<Pipeline>(fd_, path_, std::move(carry), eof_, workers_);
  // Without its threads the stream is simply read here, one member at a time.
  if (!pipeline->Start()) return false;
  consumed_ = 0;
  pipeline_ = std::move(pipeline);
  return true;
}

Result<std::size_t> GzipReader::Read(char* data, std::size_t size) {
  // The pipeline may start inside nextMember; from then on it alone reads
  // the file, the first member included.
  while (!pipeline_ && out_pos_ == out_end_) {
    if (done_) return 0;
    if (streaming_) {
      if (auto r = inflateSome(); !r) return Fail(r.error());
    } else if (auto r = nextMember(); !r) {
      return Fail(r.error());
    }
  }
  if (pipeline_) return pipeline_->Read(data, size);
  const std::size_t n = std::min(size, out_end_ - out_pos_);
  std::memcpy(data, out_.data() + out_pos_, n);
  out_pos_ += n;
  return n;
}

// ---- tar ----

namespace {

// Octal (with blanks and NULs around it) or base-256 numbers of tar headers.
Result<int64_t> parseNumber(const char* field, std::size_t width) {
  const auto* u = reinterpret_cast<const unsigned char*>(field);
  // The top bit marks base-256, big-endian, with the next bit as the sign. A field of 0x80, zeros,
  // 0x01, 0x00 gives 256.
  if ((u[0] & 0x80) != 0) {
    if ((u[0] & 0x40) != 0) return Fail("archive/tar: invalid tar header");  // negative
    uint64_t v = u[0] & 0x3f;
    for (std::size_t i = 1; i < width; ++i) {
      // Keeps v below 2^55 before the shift, so that the result stays below 2^63.
      if (v > (UINT64_MAX >> 9)) return Fail("archive/tar: invalid tar header");
      v = v << 8 | u[i];
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return Fail("archive/tar: invalid tar header");
    return static_cast<int64_t>(v);
  }
  // A field of only blanks and NULs reads as 0.
  std::size_t i = 0;
  while (i < width && (field[i] == ' ' || field[i] == '\0')) ++i;
  int64_t v = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Up to this bound v * 8 + 7 still fits. "0000644" followed by a NUL gives 420.
    if (v > (INT64_MAX >> 3)) return Fail("archive/tar: invalid tar header");
    v = v * 8 + (field[i] - '0');
  }
  // After the digits only padding may follow, so "12 3" is refused instead of being read as 12.
  for (; i < width; ++i) {
    if (field[i] != ' ' && field[i] != '\0') return Fail("archive/tar: invalid tar header");
  }
  return v;
}

// A name ends at its first NUL. One that goes on after it is refused: a
// system call would see only its first part, which no check looked at.
Result<std::string> nameText(const char* field, std::size_t width) {
  const std::size_t len = strnlen(field, width);
  if (std::any_of(field + len, field + width, [](char c) { return c != '\0'; })) return Fail(nulInName());
  return std::string(field, len);
}

// The sum is taken as if the eight checksum bytes were blanks. Both sums are accepted because some
// writers added signed characters; the two differ only when a byte is 0x80 or above.
bool validChecksum(const char* block) {
  auto stored = parseNumber(block + 148, 8);
  if (!stored) return false;
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kTarBlock; ++i) {
    const char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || *stored == signed_sum;
}

// Applies "path" and "size" records of a pax header.
Result<void> applyPax(const std::string& records, std::optional<std::string>& path, std::optional<int64_t>& size) {
  std::string_view rest = records;
  while (!rest.empty()) {
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return Fail("archive/tar: invalid tar header");
    std::size_t len = 0;
    for (char c : rest.substr(0, blank)) {
      if (c < '0' || c > '9' || len > records.size()) return Fail("archive/tar: invalid tar header");
      len = len * 10 + static_cast<std::size_t>(c - '0');
    }
    if (len <= blank + 1 || len > rest.size() || rest[len - 1] != '\n') return Fail("archive/tar: invalid tar header");
    std::string_view record = rest.substr(blank + 1, len - blank - 2);
    rest.remove_prefix(len);
    const auto eq = record.find('=');
    if (eq == std::string_view::npos) return Fail("archive/tar: invalid tar header");
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      if (value.find('\0') != std::string_view::npos) return Fail(nulInName());
      path = std::string(value);
    } else if (key == "size") {
      int64_t v = 0;
      if (value.empty()) return Fail("archive/tar: invalid tar header");
      for (char c : value) {
        if (c < '0' || c > '9' || v > INT64_MAX / 10 - 9) return Fail("archive/tar: invalid tar header");
        v = v * 10 + (c - '0');
      }
      size = v;
    }
  }
  return {};
}

}  // namespace

// Read may return less than asked, so this repeats until the count is complete; an end before that
// is an error.
Result<void> TarReader::readFull(char* data, std::size_t size) {
  while (size > 0) {
    auto n = in_.Read(data, size);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(unexpectedEOF());
    data += *n;
    size -= *n;
  }
  return {};
}

// There is no seeking in a compressed stream, so the skipped bytes are decompressed and thrown
// away.
Result<void> TarReader::skip(int64_t size) {
  char buf[16 * 1024];
  while (size > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<int64_t>(size, sizeof buf));
    if (auto r = readFull(buf, n); !r) return r;
    size -= static_cast<int64_t>(n);
  }
  return {};
}

Result<std::string> TarReader::readSmall(int64_t size) {
  // Tested before the allocation, since the size comes straight from a header.
  if (size > kMaxMetaBytes) return Fail("archive/tar: header too large");
  std::string text(static_cast<std::size_t>(size), '\0');
  if (auto r = readFull(text.data(), text.size()); !r) return Fail(r.error());
  // The padding has to go too, because the next header starts on a block boundary.
  if (auto r = skip(static_cast<int64_t>(tarPadding(size))); !r) return Fail(r.error());
  return text;
}

Result<std::optional<TarHeader>> TarReader::Next() {
  if (auto r = skip(left_ + padding_); !r) return Fail(r.error());
  left_ = padding_ = 0;
  std::optional<std::string> long_name;
  std::optional<int64_t> pax_size;
  for (;;) {
    char block[kTarBlock];
    // A stream that ends before the end-of-archive block is cut short, even
    // at a block boundary.
    if (auto r = readFull(block, sizeof block); !r) return Fail(r.error());
    if (std::all_of(block, block + kTarBlock, [](char c) { return c == '\0'; })) return std::nullopt;
    if (!validChecksum(block)) return Fail("archive/tar: invalid tar header");
    auto size = parseNumber(block + 124, 12);
    if (!size) return Fail(size.error());
    const char type = block[156];
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      auto text = readSmall(*size);
      if (!text) return Fail(text.error());
      if (type == 'x') {
        if (auto r = applyPax(*text, long_name, pax_size); !r) return Fail(r.error());
      } else if (type == 'L') {
        auto name = nameText(text->data(), text->size());
        if (!name) return Fail(name.error());
        long_name = std::move(*name);
      }
      continue;
    }
    TarHeader header;
    header.type = type == '\0' ? '0' : type;
    header.size = pax_size ? *pax_size : *size;
    // The content and its padding are skipped as one count, which must fit.
    if (header.size > INT64_MAX - static_cast<int64_t>(kTarBlock)) return Fail("archive/tar: invalid tar header");
    auto mode = parseNumber(block + 100, 8);
    if (!mode) return Fail(mode.error());
    header.mode = static_cast<uint32_t>(*mode & 07777);
    if (long_name) {
      header.name = *long_name;
    } else {
      auto name = nameText(block, 100);
      if (!name) return Fail(name.error());
      header.name = std::move(*name);
      if (std::memcmp(block + 257, "ustar\0", 6) == 0) {
        auto prefix = nameText(block + 345, 155);
        if (!prefix) return Fail(prefix.error());
        if (!prefix->empty()) header.name = *prefix + "/" + header.name;
      }
    }
    // Only files carry content; others' sizes are skipped as they say.
    left_ = header.size;
    padding_ = static_cast<int64_t>(tarPadding(header.size));
    return header;
  }
}

Result<std::size_t> TarReader::Read(char* data, std::size_t size) {
  if (left_ == 0) return 0;
  // Capped at the entry's remaining content, so a large buffer does not pull in padding or the
  // next header.
  const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(left_, static_cast<int64_t>(size)));
  auto n = in_.Read(data, want);
  if (!n) return Fail(n.error());
  // The header promised more content, so the end of the stream here is an error and not the end of
  // the entry.
  if (*n == 0) return Fail(unexpectedEOF());
  left_ -= static_cast<int64_t>(*n);
  return *n;
}

}  // namespace kvr::backup
