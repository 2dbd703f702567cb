// Reading a gzip-compressed tar stream for restore. Members that carry the
// writer's size subfield are decompressed whole with libdeflate; any other
// gzip member (GNU tar, pigz, gzip) is inflated by zlib as a stream. The tar
// reader takes ustar, pax and GNU long names, and reports a stream that ends
// before its end-of-archive block as a truncated archive. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace kvr::backup {

// Room for bytes that are always written before they are read: growing it
// writes no zeros (a restore would otherwise clear every buffer it fills).
class ByteBuffer {
 public:
  unsigned char* data() const { return bytes_.get(); }
  std::size_t capacity() const { return capacity_; }
  // At least `size` bytes of room, keeping the first `keep`.
  void reserve(std::size_t size, std::size_t keep = 0);

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t capacity_ = 0;
};

class GzipReader {
 public:
  // With `workers` above one, the writer's members are read ahead by a
  // thread of their own and decompressed by that many threads in parallel.
  GzipReader(int fd, std::string path, int workers = 1);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Up to `size` bytes of the decompressed stream; 0 at its end.
  Result<std::size_t> Read(char* data, std::size_t size);
  // Compressed bytes consumed so far.
  int64_t CompressedOffset() const;

 private:
  Result<bool> fill(std::size_t want);
  Result<void> nextMember();
  Result<void> inflateSome();
  bool startPipeline();

  int fd_;
  int workers_;
  std::string path_;
  ByteBuffer in_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  // The next read's size, doubling up to 1 MiB: a small archive needs no
  // megabyte buffers.
  std::size_t read_chunk_ = 64 << 10;
  bool eof_ = false;
  ByteBuffer out_;
  std::size_t out_pos_ = 0;
  std::size_t out_end_ = 0;
  bool streaming_ = false;  // inside a member that zlib inflates
  bool done_ = false;
  int members_ = 0;
  int64_t consumed_ = 0;
  struct Inflate;
  std::unique_ptr<Inflate> zlib_;
  struct Decompressor;
  std::unique_ptr<Decompressor> libdeflate_;
  class Pipeline;
  std::unique_ptr<Pipeline> pipeline_;
};

struct TarHeader {
  std::string name;  // as stored (pax and GNU long names applied)
  char type = '0';
  int64_t size = 0;
  uint32_t mode = 0;
};

class TarReader {
 public:
  explicit TarReader(GzipReader& in) : in_(in) {}
  // The next entry's header, or nullopt at the end-of-archive block.
  Result<std::optional<TarHeader>> Next();
  // Content of the current entry; 0 when it is all read.
  Result<std::size_t> Read(char* data, std::size_t size);

 private:
  Result<void> readFull(char* data, std::size_t size);
  Result<void> skip(int64_t size);
  Result<std::string> readSmall(int64_t size);

  GzipReader& in_;
  int64_t left_ = 0;     // content bytes of the current entry not yet read
  int64_t padding_ = 0;  // then its padding
};

}  // namespace kvr::backup
