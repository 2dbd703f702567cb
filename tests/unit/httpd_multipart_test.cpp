// The media-type parser and the streaming multipart reader, fed by sources
// that hand out the body in pieces of every size, so that every boundary
// case meets every split.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/httpd.h"

namespace kvr::httpd {
namespace {

// The type is compared in lower case and parameter names are found in any letter case, as BOUNDARY
// shows. Quoted values lose their quotes and backslashes, so a quoted value may hold a semicolon.
// A parameter given twice, an empty value or an open quote refuses the whole header.
TEST(MediaType, Parses) {
  struct Case {
    const char* value;
    bool ok;
    const char* type = "";
    // Null means that the header parses but has no such parameter, which differs from a header
    // that is refused.
    const char* boundary = nullptr;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", true, "multipart/form-data", "abc"},
      {"Multipart/Form-Data;BOUNDARY=\"a b;c\"", true, "multipart/form-data", "a b;c"},
      {"multipart/mixed; boundary=\"x\\\"y\"", true, "multipart/mixed", "x\"y"},
      {"text/plain; charset=utf-8;", true, "text/plain", nullptr},
      {"  application/json  ", true, "application/json", nullptr},
      {"multipart/form-data; boundary=", false},
      {"multipart/form-data; boundary=\"open", false},
      {"multipart/form-data; boundary=a; boundary=b", false},
      {"multipart", false},
      {"/form-data", false},
      {"multipart/form-data boundary=a", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto media = ParseMediaType(c.value);
    ASSERT_EQ(media.has_value(), c.ok);
    // media holds nothing for a refused value, so the checks below must not touch it.
    if (!c.ok) continue;
    EXPECT_EQ(media->type, c.type);
    auto boundary = media->Param("boundary");
    EXPECT_EQ(boundary.has_value(), c.boundary != nullptr);
    // The EXPECT above does not stop the test, so the optional is tested again before it is
    // dereferenced.
    if (c.boundary != nullptr && boundary) {
      EXPECT_EQ(*boundary, c.boundary);
    }
  }
}

// A source that hands out `body` in pieces of at most `piece` bytes.
MultipartReader::Source pieces(std::string body, std::size_t piece) {
  // The closure owns the body and its read position, so a source can be read once. A 10-byte body
  // with piece 3 gives 3, 3, 3, 1 and then 0; that 0 tells the reader that the input has ended.
  return [body = std::move(body), piece, at = std::size_t{0}](char* out, std::size_t size) mutable -> Result<std::size_t> {
    std::size_t n = std::min({size, piece, body.size() - at});
    std::memcpy(out, body.data() + at, n);
    at += n;
    return n;
  };
}

struct ReadPart {
  std::string name;
  std::string filename;
  std::string content;
};

// Every part with its content, read `chunk` bytes at a time; or the error.
Result<std::vector<ReadPart>> readAll(MultipartReader& reader, std::size_t chunk, bool skip_content = false) {
  std::vector<ReadPart> parts;
  for (;;) {
    // Three outcomes: an error, an empty optional after the closing delimiter, or a part whose
    // content has to be read before the next call, or is skipped by it.
    auto next = reader.NextPart();
    if (!next) return Fail(next.error());
    if (!*next) return parts;
    // Name and file name are copied into a ReadPart of our own before the reader moves on.
    ReadPart part{(*next)->name, (*next)->filename, ""};
    if (!skip_content) {
      std::vector<char> buffer(chunk);
      for (;;) {
        auto n = reader.Read(buffer.data(), buffer.size());
        if (!n) return Fail(n.error());
        // Zero bytes mean the end of this part, not of the body; the outer loop then asks for the
        // next one.
        if (*n == 0) break;
        part.content.append(buffer.data(), *n);
      }
    }
    parts.push_back(std::move(part));
  }
}

// Four bodies, four piece sizes and three chunk sizes make 48 runs. A piece of 1 cuts delimiters
// and header lines at each byte, while 1 MiB offers the body whole.
TEST(MultipartReader, ReadsPartsWhateverTheSplit) {
  // Content that looks like a delimiter without being one, at every edge.
  const std::string tricky = "a\r\n--boundar\r\n-boundary\r\n--Boundary--boundary\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::vector<ReadPart> want;
  };
  const Case cases[] = {
      {"two parts, preamble and epilogue",
       "preamble\r\n--boundary\r\n"
       "Content-Disposition: form-data; name=\"field\"\r\n\r\n"
       "value\r\n--boundary\r\n"
       "Content-Disposition: form-data; name=\"file\"; filename=\"big.jar\"\r\n"
       "Content-Type: application/java-archive\r\n\r\n" +
           tricky + "\r\n--boundary--\r\nepilogue that is never read",
       {{"field", "", "value"}, {"file", "big.jar", tricky}}},
      {"delimiter at the very start, padding after it, an empty part",
       "--boundary  \t\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n--boundary\r\n\r\nno headers\r\n--boundary--",
       {{"a", "", ""}, {"", "", "no headers"}}},
      {"a folded header and a disposition that is not form-data",
       "--boundary\r\nContent-Disposition: attachment;\r\n name=\"x\"\r\n\r\nx\r\n--boundary--\r\n",
       {{"", "", "x"}}},
      {"no parts at all", "--boundary--\r\n", {}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1} << 20}) {
      for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
        SCOPED_TRACE(std::string(c.name) + " piece=" + std::to_string(piece) + " chunk=" + std::to_string(chunk));
        // The boundary is given without its leading dashes. A new reader and source are needed per
        // run, because both are used up by reading.
        MultipartReader reader(pieces(c.body, piece), "boundary");
        auto parts = readAll(reader, chunk);
        ASSERT_TRUE(parts) << parts.error().Text();
        // Must be an ASSERT, since the loop below indexes parts by the expected count.
        ASSERT_EQ(parts->size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
          EXPECT_EQ((*parts)[i].name, c.want[i].name);
          EXPECT_EQ((*parts)[i].filename, c.want[i].filename);
          EXPECT_EQ((*parts)[i].content, c.want[i].content);
        }
      }
    }
  }
}

TEST(MultipartReader, SkipsUnreadContentAndStreamsBigParts) {
  // A part far larger than the reader's window, with a second part after it.
  std::string big(5 << 20, 'x');
  // A carriage return could be the start of a delimiter, so the reader has to look further at each
  // of them. The step 4093 is odd, so they fall at shifting offsets within buffers whose size is a
  // power of two.
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = '\r';
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n" + big +
                           "\r\n--b\r\nContent-Disposition: form-data; name=\"small\"\r\n\r\nend\r\n--b--";
  {
    MultipartReader reader(pieces(body, 64 * 1024), "b");
    // A chunk of 0 is fine here because no content is read; NextPart alone has to get past the 5
    // MiB of the first part.
    auto parts = readAll(reader, 0, /*skip_content=*/true);
    ASSERT_TRUE(parts) << parts.error().Text();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[1].name, "small");
  }
  MultipartReader reader(pieces(body, 100000), "b");
  auto parts = readAll(reader, 1 << 20);
  ASSERT_TRUE(parts) << parts.error().Text();
  ASSERT_EQ(parts->size(), 2u);
  // Compared as a bool so that a failure does not print two strings of 5 MiB.
  EXPECT_TRUE((*parts)[0].content == big);
  EXPECT_EQ((*parts)[1].content, "end");
}

// Whether the damage is in the framing, in the headers or in an early end, the caller gets
// InvalidInput and one common prefix.
TEST(MultipartReader, RefusesMalformedBodies) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"no boundary anywhere", "just some text"},
      {"empty body", ""},
      {"ends inside a part", "--b\r\n\r\ncontent that never ends"},
      {"ends after a delimiter", "--b"},
      {"junk after a delimiter", "--bjunk\r\n\r\nx\r\n--b--"},
      {"ends inside the headers", "--b\r\nContent-Disposition: form-data"},
      {"header line without a colon", "--b\r\nno colon here\r\n\r\nx\r\n--b--"},
      {"headers without end", "--b\r\nX-Long: " + std::string(100 * 1024, 'a')},
      {"a fold before any header", "--b\r\n folded\r\n\r\nx\r\n--b--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of 1000 bytes make the 100 KiB header line arrive over many reads instead of in one.
    MultipartReader reader(pieces(c.body, 1000), "b");
    auto parts = readAll(reader, 100);
    ASSERT_FALSE(parts);
    EXPECT_TRUE(Is(parts.error(), ErrorKind::InvalidInput));
    EXPECT_TRUE(parts.error().Text().starts_with("invalid multipart body: ")) << parts.error().Text();
  }
}

TEST(MultipartReader, PassesSourceFailuresOnAndOpensRequests) {
  MultipartReader failing([](char*, std::size_t) -> Result<std::size_t> {
    return Fail(Error(ErrorKind::Timeout, "read request body: i/o timeout"));
  }, "b");
  auto next = failing.NextPart();
  ASSERT_FALSE(next);
  // The source's error comes through word for word, without the "invalid multipart body" prefix,
  // so a caller can tell a slow client from a bad body.
  EXPECT_EQ(next.error().Text(), "read request body: i/o timeout");

  Request request;
  request.headers = {{"Content-Type", "multipart/form-data; boundary=xy"}};
  request.body = "--xy\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nhello\r\n--xy--\r\n";
  // Open takes the boundary from the Content-Type header and reads the content from the request,
  // so both must be set before this call.
  auto reader = MultipartReader::Open(request);
  ASSERT_TRUE(reader) << reader.error().Text();
  auto parts = readAll(*reader, 2);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].content, "hello");
  EXPECT_EQ((*parts)[0].filename, "a.txt");

  // In turn: no type, a type that is not multipart although it has a boundary, no boundary
  // parameter, and an empty boundary.
  for (const char* type : {"", "text/plain; boundary=xy", "multipart/form-data", "multipart/form-data; boundary=\"\""}) {
    SCOPED_TRACE(type);
    request.headers = {{"Content-Type", type}};
    auto refused = MultipartReader::Open(request);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrorKind::InvalidInput));
  }
  request.headers = {{"Content-Type", "multipart/form-data; boundary=" + std::string(201, 'b')}};
  EXPECT_FALSE(MultipartReader::Open(request));
}

}  // namespace
}  // namespace kvr::httpd
