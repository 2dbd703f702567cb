#pragma once
// The agent passes libcurl's own error texts through, and libcurl 8 (trixie)
// words two that the tests meet otherwise than 7.88 (bookworm) does. This
// maps the newer wording onto the older, so one expected text serves both.

#include <regex>
#include <string>

namespace kvr::testing {

inline std::string OlderCurlWording(std::string text) {
  static const std::regex cut(R"(end of response with (\d+) bytes missing)");
  static const std::regex protocol(R"re(protocol "([a-z0-9]+)" disabled)re");
  text = std::regex_replace(text, cut, "transfer closed with $1 bytes remaining to read");
  return std::regex_replace(text, protocol, "protocol \"$1\" not supported or disabled in libcurl");
}

}  // namespace kvr::testing
