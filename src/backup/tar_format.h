// The POSIX tar (ustar with pax extensions) the backups are written in, and
// the parts of the gzip member layout that the writer and the reader share.
// Pure functions; internal to the backup module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvr::backup {

inline constexpr std::size_t kTarBlock = 512;

struct TarEntry {
  std::string name;
  uint32_t mode = 0;  // permission bits
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t size = 0;
  int64_t mtime = 0;  // seconds since 1970
  char type = '0';    // '0' file, '5' directory
};

// The header blocks of `entry` appended to `out`: one ustar block, preceded
// by a pax block pair when the name or the size does not fit ustar.
void appendTarHeader(std::string& out, const TarEntry& entry);

// Zero bytes that pad `size` content bytes to a whole block.
inline std::size_t tarPadding(int64_t size) {
  return static_cast<std::size_t>((kTarBlock - static_cast<std::size_t>(size) % kTarBlock) % kTarBlock);
}

// Each gzip member the writer emits carries, in its FEXTRA field, the
// subfield 'K' 'V' with two little-endian 32-bit values: the member's whole
// length and its uncompressed length. Readers that do not know it skip it;
// ours uses it to decompress a member whole.
inline constexpr std::size_t kMemberHeaderSize = 24;  // 10 fixed + 2 XLEN + 4 subfield head + 8 data
inline constexpr unsigned char kSubfieldId1 = 'K';
inline constexpr unsigned char kSubfieldId2 = 'V';

}  // namespace kvr::backup
