// Time texts: RFC 3339 in UTC (to the second, or with a fraction), compact
// file-name stamps, and the local-time prefixes of log lines. Pure functions.
#pragma once

#include <chrono>
#include <string>

namespace kvr {

using SystemTime = std::chrono::system_clock::time_point;

// 2026-04-18T21:18:26Z
std::string FormatRFC3339(SystemTime t);
// 2026-04-18T21:18:26.5Z; trailing zeros dropped, at most 9 digits; whole
// seconds print without a fraction.
std::string FormatRFC3339Nano(SystemTime t);
// 20250131T235959Z
std::string FormatStampUTC(SystemTime t);
// "2026/04/18 23:18:26 " in local time: the agent log prefix.
std::string FormatLogPrefix(SystemTime t);
// "2026-04-18 23:18:26" in local time: the lifecycle line stamp.
std::string FormatLocalDateTime(SystemTime t);

// Seconds since 1970 UTC, truncated toward negative infinity.
int64_t UnixSeconds(SystemTime t);

}  // namespace kvr
