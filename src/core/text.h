// Small text forms of the wire: %q quoting, durations in the 1m30s form, octal
// modes, strict decimal integers, trimming and splitting. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kvr {

// The %q form: "a\"b", "a\tb", "\xff", "\u00ad", "\U000e0001"; printable
// non-ASCII stays raw.
std::string Quote(std::string_view text);
// ["a" "b"]; [] when empty.
std::string QuoteList(const std::vector<std::string>& items);

using Duration = std::chrono::nanoseconds;
// 30s, 1m0s, 1h30m0s, 1.5s, 500ms, 1.5µs, 0s.
std::string FormatDuration(Duration d);
// An optional sign, then one or more decimal numbers with optional fractions,
// each with a unit ns, us (or µs), ms, s, m, h. Fails with InvalidInput and the
// texts: invalid duration "abc" / missing unit in duration "45" /
// unknown unit "d" in duration "5d".
Result<Duration> ParseDuration(std::string_view text);

// %#o: 0644, 0755; zero prints 0.
std::string FormatOctal(uint32_t mode);

// A size limit as messages name it: whole MiB as "1 MB", "64 MB"; anything
// else in bytes, "1000 bytes".
std::string FormatSizeLimit(uint64_t bytes);

// A decimal integer with an optional + or - and nothing else around it.
Result<int64_t> ParseInt(std::string_view text);

// Removes white space at both ends (ASCII blanks, tab, newline, carriage
// return, vertical tab, form feed, and Unicode spaces).
std::string_view Trim(std::string_view text);
// Splits at runs of white space; no empty pieces.
std::vector<std::string_view> SplitFields(std::string_view text);
// ASCII-and-Unicode lower-casing for comparisons ignoring letter case.
std::string ToLower(std::string_view text);
bool EqualFold(std::string_view a, std::string_view b);

// True when every byte belongs to a well-formed UTF-8 sequence (no overlong
// forms, surrogates or values above U+10FFFF; a sequence cut at the end fails).
bool ValidUTF8(std::string_view text);

}  // namespace kvr
