/*
 * Looks up headers and query values, decodes form-encoded text and reads a request body up to a
 * limit. Header lookups for requests and responses share one search that ignores ASCII case and
 * takes the first match. Query values are not parsed ahead: each lookup walks raw_query again and
 * decodes pairs as it goes. Reading a streamed body uses the stream up, while a buffered one is
 * copied and can be read again.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/httpd.h"

namespace kvr::httpd {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The view points into the header list and is good only while that header stays unchanged. A
// missing header and an empty one look the same.
std::string_view firstValue(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (equalFold(header.name, name)) return header.value;
  }
  return {};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> UnescapeFormComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Two digits must follow: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view Request::HeaderValue(std::string_view name) const { return firstValue(headers, name); }

Result<std::string> ReadAtMost(const Request& request, std::size_t max) {
  if (request.body_stream == nullptr) return request.body.substr(0, max);
  std::string out;
  // Asks for 64 KiB first and doubles up to 1 MiB, so memory follows what arrives rather than max.
  // With max at 200 KiB and full reads, the steps are 64, 128 and 8.
  std::size_t want = std::min<std::size_t>(max, 64 * 1024);
  while (out.size() < max) {
    std::size_t have = out.size();
    out.resize(std::min(max, have + want));
    auto n = request.body_stream->Read(out.data() + have, out.size() - have);
    if (!n) return Fail(n.error());
    // Drops the part of the enlarged buffer that the read did not fill.
    out.resize(have + *n);
    if (*n == 0) break;
    want = std::min<std::size_t>(want * 2, 1024 * 1024);
  }
  return out;
}

std::optional<std::string> Request::QueryValue(std::string_view name) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // A ";" is no longer a separator, and a pair holding one is malformed.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::optional<std::string> key = UnescapeFormComponent(pair.substr(0, eq));
    // A pair that does not decode is passed over, not fatal: for "a=%zz&a=2" the value of a is
    // "2".
    if (!key || *key != name) continue;
    std::optional<std::string> value =
        UnescapeFormComponent(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (value) return value;
  }
  return std::nullopt;
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  auto same = [&](const Header& header) { return equalFold(header.name, name); };
  auto first = std::find_if(headers.begin(), headers.end(), same);
  if (first == headers.end()) {
    headers.push_back({std::string(name), std::string(value)});
    return;
  }
  first->value = value;
  // The first match keeps its place and spelling; later duplicates go, so one value remains.
  headers.erase(std::remove_if(first + 1, headers.end(), same), headers.end());
}

std::string_view Response::HeaderValue(std::string_view name) const { return firstValue(headers, name); }

}  // namespace kvr::httpd
