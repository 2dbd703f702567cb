/*
 * Formats and parses durations and numbers, quotes text for messages, and compares or splits text
 * by code point. The text loops share one pattern: utf8::Decode reads the rune at the current
 * offset and the offset advances by the size it returns, so they end only if that size is at least
 * 1 for non-empty input. Quote, ToLower and EqualFold treat an invalid byte as a unit of its own
 * instead of replacing it. The two parsers build magnitudes in uint64_t, apply the sign last and
 * name the caller's full text, quoted, in their errors. No state is kept between calls.
 */
#include "core/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <limits>

#include "core/utf8.h"

namespace kvr {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Code points %q escapes. strconv.IsPrint follows the full Unicode tables;
// this is an approximation that covers what matters in practice: controls,
// every space except U+0020, the invisible format characters (soft hyphen,
// zero-width and bidi controls, word joiners, BOM, tags), surrogates,
// private use, noncharacters, and the large unassigned blocks at the top of
// the code space. Other unassigned code points pass as printable.
struct Range { char32_t lo, hi; };
// The ranges must stay sorted and disjoint, because isPrint finds its range by binary search.
constexpr std::array kNotPrintable{
    Range{0x0000, 0x001F},  Range{0x007F, 0x00A0},  Range{0x00AD, 0x00AD},  Range{0x0600, 0x0605},
    Range{0x061C, 0x061C},  Range{0x06DD, 0x06DD},  Range{0x070F, 0x070F},  Range{0x08E2, 0x08E2},
    Range{0x1680, 0x1680},  Range{0x180E, 0x180E},  Range{0x2000, 0x200F},  Range{0x2028, 0x202F},
    Range{0x205F, 0x206F},  Range{0x3000, 0x3000},  Range{0xD800, 0xF8FF},  Range{0xFDD0, 0xFDEF},
    Range{0xFEFF, 0xFEFF},  Range{0xFFF0, 0xFFFB},  Range{0xFFFE, 0xFFFF},  Range{0x110BD, 0x110BD},
    Range{0x110CD, 0x110CD}, Range{0x13430, 0x1343F}, Range{0x1BCA0, 0x1BCA3}, Range{0x1D173, 0x1D17A},
    Range{0x1FBFA, 0x1FFFF}, Range{0x2A6E0, 0x2A6FF}, Range{0x2FA20, 0x2FFFF}, Range{0x323B0, 0xE00FF},
    Range{0xE01F0, 0x10FFFF},
};

bool isPrint(char32_t r) {
  // Finds the last range that starts at or below r; r prints unless it lies within that one.
  // U+00AD lands on its own range and is refused; U+00E9 lands on the same one, is above its end
  // and passes.
  auto it = std::upper_bound(kNotPrintable.begin(), kNotPrintable.end(), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  return it == kNotPrintable.begin() || r > std::prev(it)->hi;
}

// unicode.IsSpace: ASCII blanks, NEL, NBSP and the other White_Space code points.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool inRange(char32_t r, char32_t lo, char32_t hi) { return r >= lo && r <= hi; }

// Simple lower-case mapping for ASCII, Latin-1, Latin Extended-A, the common
// parts of Latin Extended-B and Latin Extended Additional, Greek, Cyrillic,
// Armenian, the letterlike signs that map into those, and full-width Latin.
// Scripts outside these blocks compare as they are.
char32_t lowerRune(char32_t r) {
  // Two layouts of letter pairs occur: capitals on even code points, as U+0100 with U+0101, and
  // capitals on odd ones, as U+0139 with U+013A. The helpers leave the small letter of a pair
  // unchanged.
  auto evenUpper = [](char32_t c) { return (c & 1) == 0 ? c + 1 : c; };
  auto oddUpper = [](char32_t c) { return (c & 1) == 1 ? c + 1 : c; };
  if (r < 0x80) return inRange(r, 'A', 'Z') ? r + 32 : r;
  if (inRange(r, 0xC0, 0xDE) && r != 0xD7) return r + 32;
  if (inRange(r, 0x100, 0x17F)) {
    switch (r) {
      case 0x130: return 'i';
      case 0x178: return 0xFF;
      // U+0138 is even but no capital; without this line the even rule would turn it into U+0139.
      case 0x131: case 0x138: case 0x149: case 0x17F: return r;
      default: break;
    }
    if (inRange(r, 0x139, 0x148) || inRange(r, 0x179, 0x17E)) return oddUpper(r);
    return evenUpper(r);
  }
  switch (r) {
    case 0x1C4: case 0x1C5: return 0x1C6;
    case 0x1C7: case 0x1C8: return 0x1C9;
    case 0x1CA: case 0x1CB: return 0x1CC;
    case 0x1F1: case 0x1F2: return 0x1F3;
    case 0x386: return 0x3AC;
    case 0x38C: return 0x3CC;
    case 0x4C0: return 0x4CF;
    case 0x1E9E: return 0xDF;
    case 0x2126: return 0x3C9;
    case 0x212A: return 'k';
    case 0x212B: return 0xE5;
    default: break;
  }
  if (inRange(r, 0x1CD, 0x1DC)) return oddUpper(r);
  if (inRange(r, 0x1DE, 0x1EF) || inRange(r, 0x1F8, 0x21F) || inRange(r, 0x222, 0x233)) return evenUpper(r);
  if (inRange(r, 0x388, 0x38A)) return r + 37;
  if (inRange(r, 0x38E, 0x38F)) return r + 63;
  if (inRange(r, 0x391, 0x3AB) && r != 0x3A2) return r + 32;
  if (inRange(r, 0x3D8, 0x3EF)) return evenUpper(r);
  if (inRange(r, 0x400, 0x40F)) return r + 80;
  if (inRange(r, 0x410, 0x42F)) return r + 32;
  if (inRange(r, 0x460, 0x481) || inRange(r, 0x48A, 0x4BF) || inRange(r, 0x4D0, 0x52F)) return evenUpper(r);
  if (inRange(r, 0x4C1, 0x4CE)) return oddUpper(r);
  if (inRange(r, 0x531, 0x556)) return r + 48;
  if (inRange(r, 0x1E00, 0x1E95) || inRange(r, 0x1EA0, 0x1EFF)) return evenUpper(r);
  if (inRange(r, 0x2160, 0x216F)) return r + 16;
  if (inRange(r, 0xFF21, 0xFF3A)) return r + 32;
  return r;
}

// Case folding for EqualFold: lower-casing plus the letters whose fold orbit
// lower-casing alone does not join (final sigma, long s, micro sign). Dotted
// capital I folds to nothing else, as in Unicode simple folding.
char32_t foldRune(char32_t r) {
  // U+0130 is returned before lowerRune could make it "i": ToLower changes it, yet EqualFold does
  // not match it with "i". U+03A3 and U+03C2 both end at U+03C3.
  switch (r) {
    case 0x130: return r;
    case 0x3C2: return 0x3C3;
    case 0x17F: return 's';
    case 0xB5: return 0x3BC;
    default: return lowerRune(r);
  }
}

Error invalidDuration(std::string_view text) {
  return Error(ErrorKind::InvalidInput, "invalid duration " + Quote(text));
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Rune rune = utf8::Decode(text.substr(i));
    const char32_t r = rune.value;
    if (!rune.valid) {
      // Only one byte is written, so this counts on Decode reporting size 1 for an invalid byte;
      // 0xFF becomes \xff.
      const auto byte = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kLowerHex[byte >> 4];
      out += kLowerHex[byte & 0xF];
    } else if (r == '"' || r == '\\') {
      // Tested before isPrint, since both characters are printable and would otherwise go out
      // unescaped.
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(text.substr(i, rune.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
    i += rune.size;
  }
  out += '"';
  return out;
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += Quote(items[i]);
  }
  out += ']';
  return out;
}

std::string FormatDuration(Duration d) {
  const bool neg = d.count() < 0;
  // Through unsigned so that the most negative duration negates cleanly.
  uint64_t u = static_cast<uint64_t>(d.count());
  if (neg) u = 0 - u;

  std::string out = neg ? "-" : "";
  // Appends whole, then the fraction of `frac` with `prec` digits, trailing zeros dropped.
  auto number = [&out](uint64_t whole, uint64_t frac, int prec) {
    out += std::to_string(whole);
    if (frac == 0) return;
    // The zero padding keeps the place value: 1005 ns is whole 1 and frac 5 with three digits, so
    // "005" and 1.005µs. A frac above 0 leaves at least one digit after the trim.
    std::string digits = fmt::format("{:0{}}", frac, prec);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  };
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u == 0) return "0s";
  if (u < kSecond) {
    if (u < 1'000) {
      number(u, 0, 0);
      out += "ns";
    } else if (u < 1'000'000) {
      number(u / 1'000, u % 1'000, 3);
      out += "\u00b5s";
    } else {
      number(u / 1'000'000, u % 1'000'000, 6);
      out += "ms";
    }
    return out;
  }
  const uint64_t seconds = u / kSecond;
  // Smaller units follow a larger one even when zero: 3600 s prints as 1h0m0s and 5400.5 s as
  // 1h30m0.5s.
  if (seconds >= 3600) out += std::to_string(seconds / 3600) + "h";
  if (seconds >= 60) out += std::to_string(seconds / 60 % 60) + "m";
  number(seconds % 60, u % kSecond, 9);
  out += 's';
  return out;
}

Result<Duration> ParseDuration(std::string_view text) {
  // One above the largest int64_t: the magnitude of the lowest duration, allowed until the sign is
  // applied.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  struct Unit { std::string_view name; uint64_t ns; };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},  // Greek mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };

  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(invalidDuration(text));

  uint64_t total = 0;
  // Each turn takes one number with its unit off the front of s and adds it to total; "1h30m" adds
  // 3600 s and 1800 s.
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return Fail(invalidDuration(text));

    // The whole part; overflow is an invalid duration.
    uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying so that whole * 10 cannot wrap; the check after it catches the
      // last digit going past the limit.
      if (whole > kLimit / 10) return Fail(invalidDuration(text));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return Fail(invalidDuration(text));
    }
    const bool have_whole = i > 0;
    s.remove_prefix(i);

    // The fraction; digits beyond what 63 bits hold only stop adding precision.
    uint64_t frac = 0;
    double scale = 1;
    bool have_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        // The remaining digits are still consumed, as the unit must come next; frac and scale stay
        // unchanged together, so their quotient holds.
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      have_frac = i > 0;
      s.remove_prefix(i);
    }
    if (!have_whole && !have_frac) return Fail(invalidDuration(text));

    // The unit runs to the next digit or dot, so "1h 30m" yields the unit "h " with its space,
    // which is unknown.
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); ++i) {
    }
    if (i == 0) return Fail(Error(ErrorKind::InvalidInput, "missing unit in duration " + Quote(text)));
    const std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    const auto unit = std::find_if(std::begin(kUnits), std::end(kUnits), [&](const Unit& u) { return u.name == name; });
    if (unit == std::end(kUnits)) {
      return Fail(Error(ErrorKind::InvalidInput,
                        fmt::format("unknown unit {} in duration {}", Quote(name), Quote(text))));
    }
    // Dividing the limit tests the product without computing it, so the multiplication below
    // cannot wrap.
    if (whole > kLimit / unit->ns) return Fail(invalidDuration(text));
    uint64_t v = whole * unit->ns;
    if (frac > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->ns) / scale));
      if (v > kLimit) return Fail(invalidDuration(text));
    }
    total += v;
    if (total > kLimit) return Fail(invalidDuration(text));
  }
  // A total of 2^63 is valid only here and gives the lowest duration; the next line refuses it
  // without the minus sign.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return Fail(invalidDuration(text));
  return Duration(static_cast<int64_t>(total));
}

// 420 prints as 0644; zero is handled apart because the prefix would make it 00.
std::string FormatOctal(uint32_t mode) { return mode == 0 ? "0" : fmt::format("0{:o}", mode); }

std::string FormatSizeLimit(uint64_t bytes) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  // 1048576 prints as 1 MB, while 1572864 is no whole multiple and prints as 1572864 bytes, so no
  // digits are lost.
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // from_chars stops quietly at the first non-digit, so "12x" has to be refused beforehand. That
  // also rules out empty input and a second sign.
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits) return Fail(Error(ErrorKind::InvalidInput, "invalid integer " + Quote(text)));
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Negative numbers reach one further: -9223372036854775808 passes, 9223372036854775808 does not.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return Fail(Error(ErrorKind::InvalidInput, "integer out of range " + Quote(text)));
  }
  return neg ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

std::string_view Trim(std::string_view text) {
  // start and end begin crossed, so text with only spaces gives an empty view. For " a b " they
  // become 1 and 4; the inner space moves neither.
  std::size_t start = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Rune r = utf8::Decode(text.substr(i));
    if (!r.valid || !isSpace(r.value)) {
      start = std::min(start, i);
      end = i + r.size;
    }
    i += r.size;
  }
  return start < end ? text.substr(start, end - start) : std::string_view();
}

// The views point into text, which must outlive them.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  // npos means that no field is open, so a run of spaces produces no empty fields.
  std::size_t field_start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Rune r = utf8::Decode(text.substr(i));
    const bool space = r.valid && isSpace(r.value);
    if (space && field_start != std::string_view::npos) {
      fields.push_back(text.substr(field_start, i - field_start));
      field_start = std::string_view::npos;
    } else if (!space && field_start == std::string_view::npos) {
      field_start = i;
    }
    i += r.size;
  }
  if (field_start != std::string_view::npos) fields.push_back(text.substr(field_start));
  return fields;
}

// Invalid UTF-8 bytes are kept as they are, so distinct inputs stay distinct.
std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Rune r = utf8::Decode(text.substr(i));
    if (r.valid) {
      utf8::Append(out, lowerRune(r.value));
    } else {
      out += text[i];
    }
    i += r.size;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Each side has its own offset because equal letters can differ in length: the Kelvin sign takes
  // three bytes and "k" one.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const utf8::Rune ra = utf8::Decode(a.substr(i));
    const utf8::Rune rb = utf8::Decode(b.substr(j));
    if (ra.valid != rb.valid) return false;
    if (ra.valid ? foldRune(ra.value) != foldRune(rb.value) : a[i] != b[j]) return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

// Stops at the first invalid sequence; empty text counts as valid.
bool ValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Rune r = utf8::Decode(text.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

}  // namespace kvr
