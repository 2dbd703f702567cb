// The media-type parser and the streaming multipart reader.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "httpd/httpd.h"

namespace kvr::httpd {

namespace {

// Open refuses a longer boundary, which also bounds delimiter_ and so the buffer sized from it.
constexpr std::size_t kMaxBoundary = 200;
// A part's headers, all of them, at most; and the window a part's content
// is read through.
constexpr std::size_t kMaxPartHeaders = 16 * 1024;
constexpr std::size_t kWindow = 64 * 1024;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// The range check comes first because strchr also matches the terminating zero byte; c == 0 never
// reaches it.
bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

std::string_view skipBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  text = skipBlanks(text);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// May return an empty token, leaving text untouched, so callers that need one check for it.
std::string_view takeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && isTokenChar(static_cast<unsigned char>(text[n]))) ++n;
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// A quoted string with backslash escapes; nullopt when it does not close.
std::optional<std::string> takeQuoted(std::string_view& text) {
  std::string out;
  // Starts at 1 because the caller has already seen the opening quote at text[0].
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return out;
    }
    // The escaped character is taken as it is, so an escaped quote does not close the string. A
    // backslash as the very last character has nothing to escape, and the string then fails as
    // unclosed.
    if (c == '\\' && i + 1 < text.size()) c = text[++i];
    out.push_back(c);
  }
  return std::nullopt;
}

Error invalid(std::string_view why) { return Error(ErrorKind::InvalidInput, "invalid multipart body: " + std::string(why)); }

// "name: value" lines, a line beginning with a blank continuing the last.
std::optional<std::vector<Header>> parseHeaders(std::string_view block) {
  std::vector<Header> headers;
  while (!block.empty()) {
    std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      // A continuation with no header before it has nothing to join.
      if (headers.empty()) return std::nullopt;
      // Folding collapses to one space: "a: b", then "  c" on the next line, gives the value "b
      // c".
      headers.back().value += ' ';
      headers.back().value += trim(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    // A blank is no token character, so "Name : v" is refused rather than trimmed.
    for (char c : name) {
      if (!isTokenChar(static_cast<unsigned char>(c))) return std::nullopt;
    }
    headers.push_back({std::string(name), std::string(trim(line.substr(colon + 1)))});
  }
  return headers;
}

}  // namespace

// Compares exactly. ParseMediaType stores its keys in lower case, so name must be given in lower
// case too.
std::optional<std::string> MediaType::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Type, subtype and parameter names are lowered, while values keep their case: Multipart/Mixed;
// Boundary=Ab gives "multipart/mixed" with boundary "Ab". Anything left over that does not begin
// with ";" fails the whole value, as in "a/b; c=d e".
std::optional<MediaType> ParseMediaType(std::string_view value) {
  std::string_view rest = skipBlanks(value);
  MediaType media;
  std::string_view type = takeToken(rest);
  if (type.empty() || rest.empty() || rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  std::string_view subtype = takeToken(rest);
  if (subtype.empty()) return std::nullopt;
  media.type = lowered(type) + "/" + lowered(subtype);
  for (;;) {
    rest = skipBlanks(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest = skipBlanks(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is common and harmless
    std::string_view name = takeToken(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    std::string param_value;
    if (!rest.empty() && rest.front() == '"') {
      auto quoted = takeQuoted(rest);
      if (!quoted) return std::nullopt;
      param_value = std::move(*quoted);
    } else {
      // An unquoted value must be a non-empty token; one with blanks or separators has to come
      // quoted.
      std::string_view token = takeToken(rest);
      if (token.empty()) return std::nullopt;
      param_value = token;
    }
    std::string key = lowered(name);
    if (media.Param(key)) return std::nullopt;  // which one would count is anybody's guess
    media.params.emplace_back(std::move(key), std::move(param_value));
  }
  return media;
}

// Puts a streamed and a buffered body behind one Source, where a count of 0 means the end. Both
// forms refer to the request's body without copying it, so the request must outlive the reader.
Result<MultipartReader> MultipartReader::Open(const Request& request) {
  auto media = ParseMediaType(request.HeaderValue("Content-Type"));
  if (!media || !media->type.starts_with("multipart/")) return Fail(invalid("not a multipart content type"));
  auto mark = media->Param("boundary");
  if (!mark || mark->empty() || mark->size() > kMaxBoundary) return Fail(invalid("no usable boundary"));
  Source source;
  if (request.body_stream != nullptr) {
    source = [stream = request.body_stream](char* out, std::size_t size) { return stream->Read(out, size); };
  } else {
    source = [body = std::string_view(request.body), at = std::size_t{0}](char* out,
                                                                         std::size_t size) mutable -> Result<std::size_t> {
      // at never passes body.size(), so the subtraction cannot wrap, and once the body is used up
      // n is 0.
      std::size_t n = std::min(size, body.size() - at);
      std::memcpy(out, body.data() + at, n);
      at += n;
      return n;
    };
  }
  return MultipartReader(std::move(source), std::move(*mark));
}

MultipartReader::MultipartReader(Source source, std::string boundary)
    : source_(std::move(source)), delimiter_("\r\n--" + boundary), buffer_(kWindow + kMaxPartHeaders + delimiter_.size()) {
  // The first delimiter may open the body without a line break before it:
  // with one assumed, every delimiter looks alike and the preamble is simply
  // the content of a part nobody reads.
  buffer_[0] = '\r';
  buffer_[1] = '\n';
  end_ = 2;
  // Together with started_ still false, this marks the preamble: Read gives nothing yet, and the
  // first NextPart skips ahead to the first delimiter.
  in_part_ = true;
}

// Reads more from the source behind what is buffered; false at its end.
Result<bool> MultipartReader::fill() {
  if (source_done_) return false;
  // Moves the unread bytes to the front to make room behind them. This invalidates views into
  // buffer_, so callers build their window anew after each fill.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) return true;  // full: the caller has enough to decide
  auto n = source_(buffer_.data() + end_, buffer_.size() - end_);
  if (!n) return Fail(n.error());
  if (*n == 0) {
    // Remembered, so the source is not asked again after its end.
    source_done_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

Result<std::size_t> MultipartReader::readContent(char* out, std::size_t size) {
  while (in_part_) {
    std::string_view window(buffer_.data() + begin_, end_ - begin_);
    std::size_t at = window.find(delimiter_);
    // The delimiter is consumed here and in_part_ cleared, so later reads of this part keep
    // returning 0 until NextPart moves on.
    if (at == 0) {
      begin_ += delimiter_.size();
      in_part_ = false;
      return 0;
    }
    // Bytes before a delimiter, or that cannot be the start of one.
    std::size_t safe = at != std::string_view::npos ? at
                       : window.size() >= delimiter_.size() ? window.size() - delimiter_.size() + 1
                                                             : 0;
    // With the 6-byte delimiter "\r\n--XY" and a 10-byte window without a match, safe is 10 - 6 +
    // 1 = 5. The last 5 bytes stay back because they may be the start of a delimiter that the next
    // fill completes.
    if (safe > 0) {
      std::size_t n = std::min(size, safe);
      // A null out discards the bytes, which is how NextPart skips content.
      if (out != nullptr) std::memcpy(out, window.data(), n);
      begin_ += n;
      return n;
    }
    auto more = fill();
    if (!more) return Fail(more.error());
    // Content has to end at a delimiter, so running out of input here is an error, not the end of
    // the part.
    if (!*more) return Fail(invalid(started_ ? "unexpected end inside a part" : "no boundary found"));
  }
  return 0;
}

Result<std::size_t> MultipartReader::Read(char* out, std::size_t size) {
  // 0 also comes back before the first NextPart, after the closing boundary and for an empty
  // buffer, not just at the end of a part.
  if (!started_ || finished_ || size == 0) return 0;
  return readContent(out, size);
}

// Skips what is left of the current part, finishes the boundary line, then buffers and parses the
// headers, leaving begin_ at the first content byte. Gives nullopt at the closing boundary and on
// each call after it.
Result<std::optional<MultipartReader::Part>> MultipartReader::NextPart() {
  if (finished_) return std::nullopt;
  // The rest of the current part (or the preamble), unread.
  while (in_part_) {
    auto skipped = readContent(nullptr, kWindow);
    if (!skipped) return Fail(skipped.error());
  }
  // Set only after the skip, so a body without any delimiter fails as "no boundary found".
  started_ = true;
  // After a delimiter: "--" closes the body; else blanks and a line break.
  auto need = [&](std::size_t bytes) -> Result<bool> {
    while (end_ - begin_ < bytes) {
      auto more = fill();
      if (!more) return Fail(more.error());
      if (!*more) return false;
    }
    return true;
  };
  auto have = need(2);
  if (!have) return Fail(have.error());
  if (!*have) return Fail(invalid("unexpected end after a boundary"));
  if (buffer_[begin_] == '-' && buffer_[begin_ + 1] == '-') {
    // Whatever follows the closing "--" is not read.
    finished_ = true;
    return std::nullopt;
  }
  for (;;) {
    have = need(1);
    if (!have) return Fail(have.error());
    if (!*have) return Fail(invalid("unexpected end after a boundary"));
    char c = buffer_[begin_];
    if (c != ' ' && c != '\t') break;
    ++begin_;
  }
  have = need(2);
  if (!have) return Fail(have.error());
  if (!*have || buffer_[begin_] != '\r' || buffer_[begin_ + 1] != '\n') return Fail(invalid("malformed boundary line"));
  begin_ += 2;

  // The headers end at an empty line; a part may have none at all.
  std::size_t header_end = std::string_view::npos;
  for (;;) {
    std::string_view window(buffer_.data() + begin_, end_ - begin_);
    if (window.starts_with("\r\n")) {
      // The empty line comes at once: there are no headers, and the 2 added to begin_ below steps
      // over it.
      header_end = 0;
      break;
    }
    header_end = window.find("\r\n\r\n");
    if (header_end != std::string_view::npos) {
      // Keeps the last header's own line break in the block. For "A: b\r\n\r\n" the find gives 4,
      // header_end becomes 6, and begin_ later advances by 8, past the empty line.
      header_end += 2;
      break;
    }
    // Must come before fill, which reports true without reading when the buffer is full. The
    // buffer is larger than this limit, so the loop ends here instead of spinning.
    if (window.size() > kMaxPartHeaders) return Fail(invalid("part headers too large"));
    auto more = fill();
    if (!more) return Fail(more.error());
    if (!*more) return Fail(invalid("unexpected end in part headers"));
  }
  auto headers = parseHeaders(std::string_view(buffer_.data() + begin_, header_end));
  // The size is checked again because one fill can bring in the empty line together with more than
  // the permitted headers.
  if (!headers || header_end > kMaxPartHeaders) return Fail(invalid("malformed part headers"));
  begin_ += header_end + 2;

  Part part;
  part.headers = std::move(*headers);
  for (const Header& header : part.headers) {
    if (lowered(header.name) != "content-disposition") continue;
    // "form-data; name=..." parses as a media type would, but for the slash.
    std::string_view value = skipBlanks(header.value);
    std::string_view kind = takeToken(value);
    // For form-data; name="a" the token is cut off first, and "x/" put before it supplies the
    // slash: x/form-data; name="a".
    auto params = ParseMediaType("x/" + std::string(kind) + std::string(value));
    if (params && lowered(kind) == "form-data") {
      part.name = params->Param("name").value_or("");
      part.filename = params->Param("filename").value_or("");
    }
    // Only the first Content-Disposition counts, even when it does not parse.
    break;
  }
  // Only now may Read deliver, since begin_ has passed the headers.
  in_part_ = true;
  return part;
}

}  // namespace kvr::httpd
