/*
 * Turns a system_clock time into date texts. Each formatter has the time cut to whole seconds by
 * UnixSeconds and broken into calendar fields, in UTC or local time, before printing them. Only
 * the nanosecond form looks at the part below a second.
 */
#include "core/time.h"

#include <ctime>

#include <fmt/format.h>

namespace kvr {

namespace {

using std::chrono::floor;
using std::chrono::seconds;

std::tm utcParts(SystemTime t) {
  const std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

std::tm localParts(SystemTime t) {
  const std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// "YYYY<ds>MM<ds>DD<sep>hh:mm:ss"
std::string dateTime(const std::tm& tm, char date_sep, char sep) {
  return fmt::format("{:04d}{}{:02d}{}{:02d}{}{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, date_sep, tm.tm_mon + 1,
                     date_sep, tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// floor, not duration_cast, which cuts toward zero: half a second before 1970 is -1 here, not 0.
// FormatRFC3339Nano floors the same way, so its fraction is never negative.
int64_t UnixSeconds(SystemTime t) { return floor<seconds>(t.time_since_epoch()).count(); }

std::string FormatRFC3339(SystemTime t) { return dateTime(utcParts(t), '-', 'T') + "Z"; }

std::string FormatRFC3339Nano(SystemTime t) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch() -
                                                                          floor<seconds>(t.time_since_epoch()));
  std::string out = dateTime(utcParts(t), '-', 'T');
  if (nanos.count() != 0) {
    // Padding to nine digits keeps the leading zeros: 50 ms is 050000000, then 05, where unpadded
    // digits would print as .5.
    std::string digits = fmt::format("{:09d}", nanos.count());
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::string FormatStampUTC(SystemTime t) {
  const std::tm tm = utcParts(t);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatLogPrefix(SystemTime t) { return dateTime(localParts(t), '/', ' ') + " "; }

std::string FormatLocalDateTime(SystemTime t) { return dateTime(localParts(t), '-', ' '); }

}  // namespace kvr
