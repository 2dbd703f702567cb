// ServeFile: the conditional, range and content-type rules of a file reply,
// decided on the handler's thread; the session only sends the pieces.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "httpd/file_body.h"
#include "httpd/httpd.h"

namespace kvr::httpd {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return {text, n};
}

// The three forms HTTP/1.1 accepts: IMF-fixdate, RFC 850 and asctime.
std::optional<std::time_t> parseHttpDate(std::string_view value) {
  // strptime needs a terminated string, which a view does not promise.
  std::string text(trim(value));
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), format, &tm);
    // The format must use up the whole value, so trailing text rejects it. timegm reads the fields
    // as UTC whatever the process's time zone.
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

// One entity tag of a list: W/"x" or "x".
struct Tag {
  // Points into the header or ETag string it was cut from, which must outlive the tag.
  std::string_view opaque;  // with its quotes
  bool weak = false;
};

// The tags of an If-Match / If-None-Match list; nullopt for "*".
std::optional<std::vector<Tag>> parseTags(std::string_view list, bool& any) {
  any = false;
  std::vector<Tag> tags;
  // Each round takes one tag off the front: `"a", W/"b"` gives `"a"` as strong and then `"b"` as
  // weak. Runs of commas are skipped, so empty list elements do no harm.
  while (true) {
    list = trim(list);
    while (!list.empty() && list.front() == ',') list = trim(list.substr(1));
    if (list.empty()) break;
    if (list.front() == '*') {
      any = true;
      return std::nullopt;
    }
    Tag tag;
    if (list.starts_with("W/")) {
      tag.weak = true;
      list.remove_prefix(2);
    }
    if (list.empty() || list.front() != '"') break;  // malformed: what came before stands
    std::size_t close = list.find('"', 1);
    if (close == std::string_view::npos) break;
    tag.opaque = list.substr(0, close + 1);
    tags.push_back(tag);
    list.remove_prefix(close + 1);
  }
  return tags;
}

// Strong comparison: neither weak and the same opaque tag.
bool strongMatch(std::string_view header, const Tag& ours) {
  bool any = false;
  auto tags = parseTags(header, any);
  // parseTags returns nullopt only together with any, so this test has to come before the
  // dereference.
  if (any) return true;
  for (const Tag& tag : *tags) {
    if (!tag.weak && !ours.weak && tag.opaque == ours.opaque) return true;
  }
  return false;
}

// Weak comparison ignores the W/ marks, so W/"x" and "x" match. That is enough to tell a client
// that its cached copy still serves.
bool weakMatch(std::string_view header, const Tag& ours) {
  bool any = false;
  auto tags = parseTags(header, any);
  if (any) return true;
  for (const Tag& tag : *tags) {
    if (tag.opaque == ours.opaque) return true;
  }
  return false;
}

// A range already fitted to the file: parseRanges stores only those with length >= 1 and start +
// length <= size. ServeFile relies on this when it computes the last byte as start + length - 1.
struct Range {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars takes no sign or leading blank for an unsigned value and reports overflow; the ptr
  // test also refuses trailing text such as "12x".
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

enum class RangeResult { Ok, Invalid, NoOverlap };

// A "bytes=" range set against a file of `size` bytes; ranges that begin past
// the end are dropped, and none left is NoOverlap.
RangeResult parseRanges(std::string_view header, std::uint64_t size, std::vector<Range>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeResult::Invalid;
  header.remove_prefix(kPrefix.size());
  bool dropped = false;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view spec = trim(header.substr(0, comma));
    // The header moves past this spec before it is examined, so each continue below goes on with
    // the next one.
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (spec.empty()) continue;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeResult::Invalid;
    std::string_view first = trim(spec.substr(0, dash));
    std::string_view last = trim(spec.substr(dash + 1));
    Range range;
    if (first.empty()) {
      // "-N": the last N bytes.
      auto suffix = parseNumber(last);
      if (!suffix) return RangeResult::Invalid;
      if (*suffix == 0) {
        dropped = true;
        continue;
      }
      // A suffix longer than the file means all of it. With 100 bytes, "-30" gives start 70 and
      // length 30, and "-500" gives start 0 and length 100. In an empty file n is 0 and the range
      // is dropped.
      std::uint64_t n = std::min(*suffix, size);
      range.start = size - n;
      range.length = n;
      if (n == 0) {
        dropped = true;
        continue;
      }
    } else {
      auto start = parseNumber(first);
      if (!start) return RangeResult::Invalid;
      // Dropping instead of failing keeps the other ranges usable: "bytes=0-9,500-600" on 100
      // bytes still yields the first ten.
      if (*start >= size) {
        dropped = true;
        continue;
      }
      range.start = *start;
      if (last.empty()) {
        range.length = size - *start;
      } else {
        auto end = parseNumber(last);
        if (!end || *end < *start) return RangeResult::Invalid;
        // Both ends are inclusive, hence the + 1: "10-19" is 10 bytes. On a 100-byte file "90-500"
        // is cut to 90-99, also 10 bytes. Cutting first also keeps the + 1 from overflowing when
        // the end is the largest 64-bit number.
        range.length = std::min(*end, size - 1) - *start + 1;
      }
    }
    out.push_back(range);
  }
  // A set with no range in it, such as "bytes=,", is Invalid, while one whose ranges were all
  // dropped is NoOverlap.
  if (out.empty()) return dropped ? RangeResult::NoOverlap : RangeResult::Invalid;
  return RangeResult::Ok;
}

// ext is in lower case and includes the dot, because typeByExtension lowers the name's extension
// and compares it exactly.
struct Extension {
  std::string_view ext;
  std::string_view type;
};

// The types a game server's files have, and the common web ones.
constexpr Extension kExtensions[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jar", "application/java-archive"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".log", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".properties", "text/plain; charset=utf-8"},
    {".sh", "text/x-sh; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".toml", "application/toml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
};

// Only the last path component counts, so the dot in "conf.d/readme" is not taken for an
// extension, and only its last dot, so "world.tar.gz" is looked up as ".gz". An unknown extension
// gives nullopt, just as a missing one does, and the caller then looks at the content.
std::optional<std::string_view> typeByExtension(std::string_view name) {
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext = lowered(name.substr(dot));
  for (const Extension& known : kExtensions) {
    if (known.ext == ext) return known.type;
  }
  return std::nullopt;
}

bool isSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// The signatures of the WHATWG sniffing rules that matter for files (no
// audio or video): HTML and XML, PDF and PostScript, byte-order marks, the
// common images, archives and fonts; then text if no byte is binary.
std::string_view sniff(std::string_view data) {
  std::size_t first = 0;
  while (first < data.size() && isSpace(static_cast<unsigned char>(data[first]))) ++first;
  // Leading white space is skipped for the markup tests only; the signatures further down are
  // compared from the first byte of the data.
  std::string_view rest = data.substr(first);
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                   "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                                   "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (rest.size() <= tag.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < tag.size() && same; ++i) same = lower(rest[i]) == lower(tag[i]);
    // The byte after the tag must end its name, so "<br>" is not taken for "<B" and matches "<BR"
    // instead. For that reason a tag at the very end of the data, with nothing after it, does not
    // count.
    unsigned char after = static_cast<unsigned char>(rest[tag.size()]);
    if (same && (after == ' ' || after == '>')) return "text/html; charset=utf-8";
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Signature {
    std::string_view prefix;
    std::string_view type;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes in the length. A plain literal would end at its first zero,
  // and the entries that start with one would become empty prefixes that match every file.
  static constexpr Signature kSignatures[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const Signature& signature : kSignatures) {
    if (data.starts_with(signature.prefix)) return signature.type;
  }
  // Bytes 4 to 7 of a RIFF file hold its length, so the test skips them and reads the format name
  // at offset 8; the size check keeps substr in range.
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP") return "image/webp";
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so do bytes
    // from 0x80 up, which UTF-8 needs. An empty file has no binary byte and ends up as text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string sniffFile(int fd) {
  std::array<char, 512> head{};
  std::size_t have = 0;
  while (have < head.size()) {
    // pread leaves the descriptor's own offset alone. Short reads are continued until 512 bytes or
    // the end of the file; after a read error the type is judged from the bytes obtained so far.
    ssize_t n = ::pread(fd, head.data() + have, head.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  return std::string(sniff({head.data(), have}));
}

// Thirty random hex digits, 120 bits, make a clash with the file's content so unlikely that the
// content is not searched for the mark.
std::string boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string out;
  for (int i = 0; i < 30; ++i) out.push_back(kHex[random() & 0xF]);
  return out;
}

Response plain(int status, std::string_view body) {
  Response response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  response.body = body;
  return response;
}

}  // namespace

// Works through the request in a fixed order: file status, preconditions, content type, ranges,
// then the list of pieces to send. Each early return leaves response.file unset, so 304 and 412 go
// out without file content. HEAD takes the same path as GET and gets the same headers. Nothing
// here reads the file beyond the sniffed start; the returned body owns the descriptor and names
// the offsets.
Response ServeFile(const Request& request, UniqueFd file, std::string_view name) {
  struct stat st{};
  // Asking the open descriptor, not the name, keeps size and date those of the file that is sent
  // even if the name is replaced meanwhile. Directories, pipes and devices are refused.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return plain(500, "internal server error\n");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::time_t mtime = st.st_mtim.tv_sec;
  // Nanoseconds tell apart two writes within one second, which Last-Modified cannot. A 4096-byte
  // file changed exactly one second after the epoch gets the tag W/"1000-3b9aca00".
  const auto mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  const std::string etag = fmt::format("W/\"{:x}-{:x}\"", size, mtime_ns);
  // Drops the W/ and keeps the quotes, the form parseTags produces. The view points into etag,
  // which therefore has to stay alive and unchanged.
  const Tag ours{std::string_view(etag).substr(2), true};
  const bool get_or_head = request.method == "GET" || request.method == "HEAD";

  Response response;
  response.headers.push_back({"Accept-Ranges", "bytes"});
  response.headers.push_back({"ETag", etag});
  if (mtime > 0) response.headers.push_back({"Last-Modified", httpDate(mtime)});

  // Preconditions, in the order RFC 9110 section 13.2.2 gives.
  std::string_view if_match = request.HeaderValue("If-Match");
  // A non-empty If-Match decides alone; If-Unmodified-Since is looked at only without it. Our tag
  // is weak and this comparison strong, so only "*" passes.
  if (!if_match.empty()) {
    if (!strongMatch(if_match, ours)) {
      response.status = 412;
      return response;
    }
  } else if (auto since = parseHttpDate(request.HeaderValue("If-Unmodified-Since")); since && mtime > *since) {
    response.status = 412;
    return response;
  }
  bool not_modified = false;
  std::string_view if_none_match = request.HeaderValue("If-None-Match");
  // If-None-Match also overrides its date counterpart: when no tag matches, the file is sent even
  // if If-Modified-Since would say it is unchanged.
  if (!if_none_match.empty()) {
    if (weakMatch(if_none_match, ours)) {
      // Only GET and HEAD can be answered with "use your copy"; for other methods a match means
      // the precondition failed.
      if (!get_or_head) {
        response.status = 412;
        return response;
      }
      not_modified = true;
    }
  } else if (get_or_head) {
    if (auto since = parseHttpDate(request.HeaderValue("If-Modified-Since")); since && mtime <= *since) {
      not_modified = true;
    }
  }
  if (not_modified) {
    response.status = 304;
    // The ETag identifies what the client holds; Last-Modified would only repeat it.
    std::erase_if(response.headers, [](const Header& h) { return h.name == "Last-Modified"; });
    return response;
  }

  std::string type;
  // The name decides first, so the content is read only when the extension is missing or unknown.
  if (auto known = typeByExtension(name)) {
    type = *known;
  } else {
    type = sniffFile(file.get());
  }

  auto body = std::make_shared<FileBody>();
  std::string_view range_header = get_or_head ? request.HeaderValue("Range") : std::string_view{};
  if (!range_header.empty()) {
    std::string_view if_range = trim(request.HeaderValue("If-Range"));
    if (!if_range.empty()) {
      // A weak ETag never matches strongly: by tag the client always gets the whole file.
      bool still = false;
      if (!if_range.starts_with('"') && !if_range.starts_with("W/")) {
        auto date = parseHttpDate(if_range);
        // The date must equal the file's exactly. A later one is no proof that the part the client
        // already holds came from this content.
        still = date && *date == mtime;
      }
      // Without the range header the code below falls through to a 200 with the whole file, so the
      // client starts over instead of joining parts of two versions.
      if (!still) range_header = {};
    }
  }
  std::vector<Range> ranges;
  if (!range_header.empty()) {
    switch (parseRanges(range_header, size, ranges)) {
      case RangeResult::Invalid:
      case RangeResult::NoOverlap: {
        Response refused = plain(416, "invalid range\n");
        refused.headers.push_back({"Content-Range", fmt::format("bytes */{}", size)});
        return refused;
      }
      case RangeResult::Ok:
        break;
    }
    // Ranges that ask for more than the file are a client's mistake or an
    // attack on our framing: send the file once instead.
    std::uint64_t asked = 0;
    // On 100 bytes, "bytes=0-,0-" asks for 200 and gets the whole file once, while
    // "bytes=0-49,50-99" asks for exactly 100 and is still sent as two parts.
    for (const Range& range : ranges) asked += range.length;
    if (asked > size) ranges.clear();
  }

  // A single range goes out bare, with its position in the header: start 10 and length 10 of 100
  // bytes give "bytes 10-19/100".
  if (ranges.size() == 1) {
    response.status = 206;
    response.headers.push_back(
        {"Content-Range", fmt::format("bytes {}-{}/{}", ranges[0].start, ranges[0].start + ranges[0].length - 1, size)});
    response.headers.push_back({"Content-Type", type});
    body->pieces.push_back({"", ranges[0].start, ranges[0].length});
  } else if (ranges.size() > 1) {
    response.status = 206;
    const std::string mark = boundary();
    response.headers.push_back({"Content-Type", "multipart/byteranges; boundary=" + mark});
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const Range& range = ranges[i];
      // The line break before a delimiter belongs to the delimiter, not to the part ahead of it.
      // The first head therefore has none, and later heads and the tail begin with one. The file's
      // own type moves into each part, since the outer Content-Type names the multipart format.
      body->pieces.push_back({fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                                          i == 0 ? "" : "\r\n", mark, range.start, range.start + range.length - 1,
                                          size, type),
                              range.start, range.length});
    }
    body->tail = fmt::format("\r\n--{}--\r\n", mark);
  } else {
    response.status = 200;
    response.headers.push_back({"Content-Type", type});
    // Also reached when ranges was cleared above. An empty file gets one piece of length 0.
    body->pieces.push_back({"", 0, size});
  }
  // Moved only now because sniffFile needed the descriptor; from here on `file` must not be used.
  body->fd = std::move(file);
  response.file = std::move(body);
  return response;
}

}  // namespace kvr::httpd
