/*
 * Turns one TarEntry into tar header bytes and appends them to the caller's string; the entry's
 * content and its padding are left to the caller. appendTarHeader first checks whether name, size
 * and ids fit the fixed ustar fields. If one does not, a pax header block, its records and zero
 * padding go out ahead of the entry's own block, which then carries a substitute value in that
 * field. The helpers share no state beyond the string they append to.
 */
#include "backup/tar_format.h"

#include <cstring>

#include <fmt/format.h>

namespace kvr::backup {

namespace {

constexpr int64_t kMaxOctalSize = 077777777777;  // 11 octal digits

// An octal field of `width` bytes: width-1 digits and a NUL.
void putOctal(char* field, std::size_t width, uint64_t value) {
  std::string digits = fmt::format("{:0{}o}", value, width - 1);
  // A value that is too long keeps only its low digits, so appendBlock replaces oversized ids,
  // sizes and times with 0 beforehand.
  if (digits.size() > width - 1) digits = digits.substr(digits.size() - (width - 1));
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

void putText(char* field, std::size_t width, std::string_view text) {
  // Text that fills the field gets no NUL, and shorter text relies on the block having been
  // zeroed.
  if (!text.empty()) std::memcpy(field, text.data(), std::min(width, text.size()));
}

// One pax record: "<len> key=value\n", the length counting itself.
std::string paxRecord(std::string_view key, std::string_view value) {
  const std::size_t base = key.size() + value.size() + 3;  // blank, '=', newline
  // The length's own digits can lengthen it, hence the loop: with key "path" and a 91-byte value,
  // base is 98 and len goes 99, 100, 101, where it settles.
  std::size_t len = base + 1;
  while (std::to_string(len).size() + base != len) len = std::to_string(len).size() + base;
  return fmt::format("{} {}={}\n", len, key, value);
}

// Splits a long name at a "/" so that the prefix fits 155 bytes and the rest
// 100; false when no such split exists.
bool splitUstarName(std::string_view name, std::string_view& prefix, std::string_view& rest) {
  if (name.size() <= 100) {
    prefix = {};
    rest = name;
    return true;
  }
  // Starts at the first index that leaves at most 100 bytes after the slash: 49 for a 150-byte
  // name. The slash itself is stored in neither part.
  for (std::size_t i = name.size() > 101 ? name.size() - 101 : 0; i < name.size() && i <= 155; ++i) {
    if (name[i] != '/') continue;
    // A slash at index 0 would give an empty prefix and lose the leading "/", so it is no split
    // point.
    if (name.size() - i - 1 <= 100 && i > 0) {
      prefix = name.substr(0, i);
      rest = name.substr(i + 1);
      return true;
    }
  }
  return false;
}

void appendBlock(std::string& out, std::string_view name, std::string_view prefix, const TarEntry& entry,
                 char type, int64_t size) {
  char block[kTarBlock] = {};
  putText(block + 0, 100, name);
  putOctal(block + 100, 8, entry.mode & 07777);
  putOctal(block + 108, 8, entry.uid <= 07777777 ? entry.uid : 0);
  putOctal(block + 116, 8, entry.gid <= 07777777 ? entry.gid : 0);
  putOctal(block + 124, 12, static_cast<uint64_t>(size <= kMaxOctalSize ? size : 0));
  putOctal(block + 136, 12, static_cast<uint64_t>(entry.mtime > 0 && entry.mtime <= kMaxOctalSize ? entry.mtime : 0));
  // The checksum is taken with its own field filled with blanks and after every other field is
  // set; a field changed later would make it wrong.
  std::memset(block + 148, ' ', 8);
  block[156] = type;
  std::memcpy(block + 257, "ustar", 6);  // with its NUL
  std::memcpy(block + 263, "00", 2);
  putText(block + 345, 155, prefix);
  unsigned sum = 0;
  // Unsigned bytes keep characters above 127 from being subtracted.
  for (unsigned char c : block) sum += c;
  putOctal(block + 148, 7, sum);
  block[155] = ' ';
  out.append(block, kTarBlock);
}

}  // namespace

void appendTarHeader(std::string& out, const TarEntry& entry) {
  std::string_view prefix;
  std::string_view rest;
  const bool fits_name = splitUstarName(entry.name, prefix, rest);
  const bool fits_size = entry.size <= kMaxOctalSize;
  const bool fits_ids = entry.uid <= 07777777 && entry.gid <= 07777777;
  if (!fits_name || !fits_size || !fits_ids) {
    std::string records;
    if (!fits_name) records += paxRecord("path", entry.name);
    if (!fits_size) records += paxRecord("size", std::to_string(entry.size));
    if (entry.uid > 07777777) records += paxRecord("uid", std::to_string(entry.uid));
    if (entry.gid > 07777777) records += paxRecord("gid", std::to_string(entry.gid));
    const auto slash = entry.name.rfind('/');
    std::string base = slash == std::string::npos ? entry.name : entry.name.substr(slash + 1);
    // At most 13 + 80 = 93 bytes, so this name fits the ustar field without a pax header of its
    // own.
    std::string pax_name = "PaxHeaders.0/" + base.substr(0, 80);
    TarEntry pax{pax_name, 0644, 0, 0, static_cast<int64_t>(records.size()), entry.mtime, 'x'};
    appendBlock(out, pax_name, {}, pax, 'x', pax.size);
    out += records;
    // The next header must start on a block boundary: 101 bytes of records are followed by 411
    // zeros.
    out.append(tarPadding(pax.size), '\0');
    if (!fits_name) {
      // Readers that ignore pax still get a usable, truncated name.
      prefix = {};
      rest = std::string_view(entry.name).substr(0, 100);
    }
  }
  appendBlock(out, rest, prefix, entry, entry.type, entry.size);
}

}  // namespace kvr::backup
