// libFuzzer target for the media-type parser and the streaming multipart
// reader. The input's first line is a Content-Type value (its boundary, when
// it has one, is used; else "boundary"); its first byte also sets how many
// bytes the source hands out at a time, so that delimiters fall across every
// split. Every input must end in parts or an error: no crash, no read past a
// buffer, no hang, and memory bounded by the reader's window.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "httpd/httpd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t piece = input.empty() ? 1 : static_cast<unsigned char>(input[0]) % 61 + 1;
  std::size_t eol = input.find('\n');
  std::string_view type = input.substr(0, eol);
  std::string_view body = eol == std::string_view::npos ? std::string_view{} : input.substr(eol + 1);

  std::string boundary = "boundary";
  if (auto media = kvr::httpd::ParseMediaType(type)) {
    if (auto mark = media->Param("boundary"); mark && !mark->empty() && mark->size() <= 200) boundary = *mark;
  }
  kvr::httpd::MultipartReader reader(
      [body, piece, at = std::size_t{0}](char* out, std::size_t room) mutable -> kvr::Result<std::size_t> {
        std::size_t n = std::min({room, piece, body.size() - at});
        // An empty body's data() may be null, which memcpy must not get even for 0 bytes.
        if (n != 0) std::memcpy(out, body.data() + at, n);
        at += n;
        return n;
      },
      boundary);
  char buffer[13];
  // Each round consumes input or ends, so the number of parts is bounded by it.
  for (std::size_t parts = 0; parts <= size; ++parts) {
    auto next = reader.NextPart();
    if (!next || !*next) break;
    // Read some parts to their end, skip the others.
    if (parts % 2 == 0) {
      for (;;) {
        auto n = reader.Read(buffer, sizeof buffer);
        if (!n || *n == 0) break;
      }
    }
  }
  return 0;
}
