// Private to core: the one UTF-8 decoder behind JSON escaping, %q quoting and
// case folding, so all three agree on what counts as an invalid byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvr::utf8 {

struct Rune {
  char32_t value;  // U+FFFD when !valid
  std::size_t size;  // bytes consumed; 1 for an invalid byte
  bool valid;
};

// Decodes the first code point of a non-empty `s`. Overlong forms, surrogates,
// values above U+10FFFF and truncated sequences are invalid and consume one
// byte, so every bad byte is reported on its own.
inline Rune Decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  constexpr Rune kInvalid{0xFFFD, 1, false};
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  const unsigned b1 = at(1);
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(b1)) return kInvalid;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 needs A0.. (no overlong), ED needs ..9F (no surrogates).
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    const unsigned b2 = at(2);
    if (b1 < lo || b1 > hi || !cont(b2)) return kInvalid;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs 90.. (no overlong), F4 needs ..8F (nothing above U+10FFFF).
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    const unsigned b2 = at(2);
    const unsigned b3 = at(3);
    if (b1 < lo || b1 > hi || !cont(b2) || !cont(b3)) return kInvalid;
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)), 4,
            true};
  }
  return kInvalid;
}

// Appends the UTF-8 form of a valid code point.
inline void Append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace kvr::utf8
