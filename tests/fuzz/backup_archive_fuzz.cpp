// libFuzzer target for restoring a backup archive: the gzip reader (zlib
// streams, and the writer's own members decompressed whole, on this thread
// or through the read-ahead pipeline), the tar reader and the check of each
// entry's path. The first byte picks the form of the rest:
//   0: a gzip stream as it is;
//   1: tar bytes, in one gzip member from zlib (as GNU tar or pigz write);
//   2: tar bytes, in the writer's members (KV subfield), read on this thread;
//   3: the same through the pipeline with two workers.
// An entry that passes the check goes to a cleaned relative path inside one
// of the manifest's paths; a file entry read to its end gave its size.
#include <sys/mman.h>
#include <unistd.h>

#include <libdeflate.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive_read.h"
#include "backup/internal.h"
#include "backup/tar_format.h"
#include "core/fs.h"

namespace backup = kvr::backup;

namespace {

int archive = -1;
std::string path;
libdeflate_compressor* compressor = nullptr;

void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string zlibMember(std::string_view raw) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, raw.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One member as the backup writer lays it out.
void appendWriterMember(std::string& out, std::string_view raw) {
  std::string deflated(libdeflate_deflate_compress_bound(compressor, raw.size()), '\0');
  const std::size_t n = libdeflate_deflate_compress(compressor, raw.data(), raw.size(), deflated.data(), deflated.size());
  if (n == 0) std::abort();
  deflated.resize(n);
  std::string head = {'\x1f', '\x8b', '\x08', '\x04', 0, 0, 0, 0, 0, '\xff', 12, 0, 'K', 'V', 8, 0};
  putLE32(head, static_cast<uint32_t>(backup::kMemberHeaderSize + deflated.size() + 8));
  putLE32(head, static_cast<uint32_t>(raw.size()));
  out += head;
  out += deflated;
  putLE32(out, libdeflate_crc32(0, raw.data(), raw.size()));
  putLE32(out, static_cast<uint32_t>(raw.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  archive = ::memfd_create("fuzz.tar.gz", MFD_CLOEXEC);
  compressor = libdeflate_alloc_compressor(1);
  if (archive < 0 || compressor == nullptr) std::abort();
  path = "/proc/self/fd/" + std::to_string(archive);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int form = data[0] & 3;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string bytes;
  if (form == 0) {
    bytes = rest;
  } else if (form == 1) {
    bytes = zlibMember(rest);
  } else {
    // Members of 1 to 8 blocks, so that headers fall across members.
    const std::size_t piece = backup::kTarBlock * (static_cast<std::size_t>(data[0] >> 2) % 8 + 1);
    for (std::size_t at = 0; at < rest.size(); at += piece) appendWriterMember(bytes, rest.substr(at, piece));
  }
  if (::ftruncate(archive, 0) != 0 || ::pwrite(archive, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(archive, 0, SEEK_SET) != 0) {
    std::abort();
  }

  const std::vector<std::string> paths = {"world", "server.properties", "config"};
  backup::GzipReader gz(archive, path, form == 3 ? 2 : 1);
  backup::TarReader tar(gz);
  std::vector<char> buffer(4096);
  for (;;) {
    auto next = tar.Next();
    if (!next || !*next) break;
    const backup::TarHeader& h = **next;
    if (h.size < 0) std::abort();
    auto target = backup::entryTarget(h.name, paths);
    if (target && *target) {
      const std::string& rel = **target;
      if (rel.empty() || rel == "." || rel.starts_with('/') || rel == ".." || rel.starts_with("../") ||
          kvr::CleanPath(rel) != rel || !backup::selectedPath(rel, paths)) {
        std::abort();
      }
    }
    if (h.type != '0' && h.type != '7') continue;
    // A restore stops at the first error, and so does this reading.
    int64_t got = 0;
    for (;;) {
      auto n = tar.Read(buffer.data(), buffer.size());
      if (!n) return 0;
      if (*n == 0) break;
      got += static_cast<int64_t>(*n);
    }
    if (got != h.size) std::abort();
  }
  return 0;
}
