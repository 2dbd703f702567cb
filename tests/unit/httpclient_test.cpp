// Runs inside the sandbox against a real nginx (tests/support/artifact_server).
#include "httpclient/httpclient.h"

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/artifact_server.h"
#include "support/curl_wording.h"
#include "support/hostile_server.h"

namespace kvr::httpclient {
namespace {

using kvr::testing::ArtifactServer;
using kvr::testing::HostileServer;
using std::chrono::milliseconds;

// 4 << 20 is 4,194,304 bytes. The streaming test needs a body too large to arrive in one sink
// call, because it checks for more than one chunk.
constexpr size_t kBlobSize = 4 << 20;

// The fixed seed gives the same bytes on every run, so a body mismatch can be reproduced. Each
// character keeps the low 8 bits of one 64-bit draw.
std::string randomBytes(size_t n) {
  std::mt19937_64 gen(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// What one request left behind: the value Get returned, the bytes its sink collected, and how
// often the sink and the response hook ran. The counters let a test tell a refusal before the
// headers from one after them.
struct Fetch {
  Result<Response> result;
  std::string body{};
  int chunks = 0;
  int responses_seen = 0;
};

// Runs Get with a sink that accepts every chunk and a response hook that counts before passing the
// response on to the caller's hook. Both lambdas refer to locals of this call, so they are valid
// only until it returns. Without a caller's hook the response is accepted.
Fetch fetch(const std::string& url, GetOptions options = {}) {
  Fetch f{.result = Fail("not run")};
  // The caller's hook has to be moved out before the field is overwritten. The wrapper reaches it
  // through this local; going through options.on_response would make it call itself.
  auto on_response = std::move(options.on_response);
  options.on_response = [&](const Response& r) -> Result<void> {
    ++f.responses_seen;
    return on_response ? on_response(r) : Result<void>{};
  };
  f.result = Get(url, options, [&](std::string_view chunk) -> Result<void> {
    ++f.chunks;
    f.body += chunk;
    return {};
  });
  return f;
}

// The server and its files are started once and shared by the whole suite, so a test must leave
// the stored files as they are. The stall limit is not tied to a request, and one test lowers it,
// so TearDown puts the default back after each test, passed or failed.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = ArtifactServer::Start();
    // A failed start returns from this function here, before the result without a server is
    // dereferenced below.
    ASSERT_TRUE(started) << started.error().Text();
    server_ = std::move(*started);
    blob_ = randomBytes(kBlobSize);
    ASSERT_TRUE(server_->Put("blob.bin", blob_));
    ASSERT_TRUE(server_->Put("small.txt", "hello\n"));
    ASSERT_TRUE(server_->Put("stall.bin", std::string(64 << 10, 'x')));
  }
  static void TearDownTestSuite() { server_.reset(); }
  void TearDown() override { SetStallLimit(kDefaultStallLimit); }

  static std::unique_ptr<ArtifactServer> server_;
  static std::string blob_;
};

std::unique_ptr<ArtifactServer> HttpClientTest::server_;
std::string HttpClientTest::blob_;

TEST_F(HttpClientTest, StreamsTheWholeBodyOverHttpAndHttps) {
  struct Case {
    std::string name;
    std::string url;
    std::optional<milliseconds> timeout;
  };
  const std::vector<Case> cases = {
      {"http", server_->HttpURL("/blob.bin"), std::nullopt},
      {"http within a generous deadline", server_->HttpURL("/blob.bin"), milliseconds(60'000)},
      {"https by address", server_->HttpsURL("/blob.bin"), std::nullopt},
      {"https as localhost", server_->HttpsURL("/blob.bin", "localhost"), std::nullopt},
      {"https as artifacts.test", server_->HttpsURL("/blob.bin", "artifacts.test"), std::nullopt},
      {"https as artifacts.korvane.internal", server_->HttpsURL("/blob.bin", "artifacts.korvane.internal"),
       milliseconds(60'000)},
  };
  // final_url has to equal the requested URL here because none of these cases redirects. A pass
  // over https also means that the certificate was accepted for the host name used, as an unknown
  // CA makes Get fail in TransportFailuresNameMethodAndURL.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetch f = fetch(c.url, {.timeout = c.timeout});
    ASSERT_TRUE(f.result) << f.result.error().Text();
    EXPECT_EQ(f.result->status, 200);
    EXPECT_EQ(f.result->status_text, "200 OK");
    EXPECT_EQ(f.result->final_url, c.url);
    EXPECT_EQ(f.result->content_length, std::optional<int64_t>(kBlobSize));
    EXPECT_EQ(f.responses_seen, 1);
    EXPECT_GT(f.chunks, 1);  // streamed, not handed over whole
    EXPECT_EQ(f.body.size(), blob_.size());
    // Compared inside EXPECT_TRUE, so that a mismatch prints the short message and not megabytes
    // of binary data.
    EXPECT_TRUE(f.body == blob_) << "body differs from the served file";
  }
}

// Get fails only when no usable response came about; a 404 or 500 is a successful result, so
// callers have to look at the status themselves. The hook sees such a response too, and its body
// still goes to the sink.
TEST_F(HttpClientTest, ErrorStatusesAreResponsesNotFailures) {
  struct Case {
    std::string name;
    std::string path;
    int want_status;
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {"missing file", "/java.tar.gz", 404, "404 Not Found"},
      {"server error", "/error/500", 500, "500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Response> seen;
    Fetch f = fetch(server_->HttpURL(c.path), {.on_response = [&](const Response& r) -> Result<void> {
                                                 seen = r;
                                                 return {};
                                               }});
    ASSERT_TRUE(f.result) << f.result.error().Text();
    EXPECT_EQ(f.result->status, c.want_status);
    EXPECT_EQ(f.result->status_text, c.want_text);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->status_text, c.want_text);
    // The sink received the error page, and its size matches the announced length.
    EXPECT_EQ(f.result->content_length, std::optional<int64_t>(f.body.size()));
  }
}

// A failure in transport reads: Get "URL": reason. None of these counts as a timeout, and since no
// response arrived, neither the hook nor the sink has run.
TEST_F(HttpClientTest, TransportFailuresNameMethodAndURL) {
  struct Case {
    std::string name;
    std::string url;
    std::string want;  // the whole text, or its start when want_prefix
    bool want_prefix = false;
  };
  const std::string untrusted = server_->UntrustedHttpsURL("/small.txt");
  const std::vector<Case> cases = {
      {"nothing listens", "http://127.0.0.1:1/java.tar.gz",
       R"(Get "http://127.0.0.1:1/java.tar.gz": connection refused)"},
      {"certificate of an unknown CA", untrusted, "Get \"" + untrusted + "\": SSL certificate problem: ", true},
      {"scheme other than http and https", "file:///etc/hostname",
       R"(Get "file:///etc/hostname": protocol "file" not supported or disabled in libcurl)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetch f = fetch(c.url);
    ASSERT_FALSE(f.result);
    // What follows the prefix is the TLS library's own explanation, so just the start is compared.
    if (c.want_prefix) {
      EXPECT_TRUE(f.result.error().Text().starts_with(c.want)) << f.result.error().Text();
    } else {
      EXPECT_EQ(kvr::testing::OlderCurlWording(f.result.error().Text()), c.want);
    }
    EXPECT_NE(f.result.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(f.responses_seen, 0);
    EXPECT_EQ(f.chunks, 0);
  }
}

TEST_F(HttpClientTest, FollowsRedirectsUpToTheLimit) {
  // Builds a path with n redirect steps in front of the file: chain(2) is
  // "/redirect/302/redirect/302/small.txt". Each answered step removes one, which makes n the
  // number of redirects followed.
  auto chain = [](int n) {
    std::string path;
    for (int i = 0; i < n; ++i) path += "/redirect/302";
    return path + "/small.txt";
  };
  struct Case {
    std::string name;
    std::string path;
    std::string want_final;  // empty when the request fails
    std::string want_error;
  };
  // Nine redirects mean ten requests and succeed. With chain(10) the tenth redirect is refused,
  // and the error names the URL it pointed to, /small.txt, rather than the one first asked for.
  const std::vector<Case> cases = {
      {"301", "/redirect/301/small.txt", server_->HttpURL("/small.txt"), ""},
      {"302 then 301", "/redirect/302/redirect/301/small.txt", server_->HttpURL("/small.txt"), ""},
      {"http to https", "/to-https/small.txt", server_->HttpsURL("/small.txt"), ""},
      {"nine redirects", chain(9), server_->HttpURL("/small.txt"), ""},
      {"ten redirects", chain(10), "",
       "Get \"" + server_->HttpURL("/small.txt") + "\": stopped after 10 redirects"},
      {"loop", "/loop", "", "Get \"" + server_->HttpURL("/loop") + "\": stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetch f = fetch(server_->HttpURL(c.path));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(f.result);
      EXPECT_EQ(f.result.error().Text(), c.want_error);
      EXPECT_EQ(f.chunks, 0);
      continue;
    }
    ASSERT_TRUE(f.result) << f.result.error().Text();
    EXPECT_EQ(f.result->status, 200);
    EXPECT_EQ(f.result->final_url, c.want_final);
    // The hook runs for the final response alone; the redirects before it are not reported.
    EXPECT_EQ(f.responses_seen, 1);
    EXPECT_EQ(f.body, "hello\n");  // nothing of the redirect responses' bodies
  }
}

// approve_redirect gets the next URL and a hop number that starts at 1, before that URL is
// requested. Here hop 1 leads to /to-https/small.txt and hop 2 to the https address.
TEST_F(HttpClientTest, ApprovalSeesEachHopAndCanRefuse) {
  std::vector<std::pair<std::string, int>> hops;
  auto record = [&](const std::string& next, int hop) -> Result<void> {
    hops.emplace_back(next, hop);
    return {};
  };
  Fetch ok = fetch(server_->HttpURL("/redirect/302/to-https/small.txt"), {.approve_redirect = record});
  ASSERT_TRUE(ok.result) << ok.result.error().Text();
  EXPECT_EQ(ok.result->final_url, server_->HttpsURL("/small.txt"));
  EXPECT_EQ(ok.body, "hello\n");
  const std::vector<std::pair<std::string, int>> want = {{server_->HttpURL("/to-https/small.txt"), 1},
                                                          {server_->HttpsURL("/small.txt"), 2}};
  EXPECT_EQ(hops, want);

  // Emptied so that the second run can be compared with the same expected list.
  hops.clear();
  auto refuse_second = [&](const std::string& next, int hop) -> Result<void> {
    hops.emplace_back(next, hop);
    if (hop >= 2) return Fail("too many redirects");
    return {};
  };
  Fetch refused = fetch(server_->HttpURL("/redirect/302/to-https/small.txt"), {.approve_redirect = refuse_second});
  ASSERT_FALSE(refused.result);
  // The refusal is wrapped with the URL that was refused, not with the one that sent the redirect.
  EXPECT_EQ(refused.result.error().Text(), "Get \"" + server_->HttpsURL("/small.txt") + "\": too many redirects");
  EXPECT_EQ(hops, want);  // the refused hop was never requested, so nothing came after it
  EXPECT_EQ(refused.responses_seen, 0);
  EXPECT_EQ(refused.chunks, 0);
}

// One deadline spans the whole chain of requests, and the error names the URL that was in progress
// when it ran out. That is why both cases expect the same address.
TEST_F(HttpClientTest, OverallTimeoutCoversRedirectsAndAStalledBody) {
  struct Case {
    std::string name;
    std::string path;
    std::string want_url;
  };
  const std::vector<Case> cases = {
      {"stalled body", "/slow/stall.bin", server_->HttpURL("/slow/stall.bin")},
      {"stall after a redirect", "/redirect/302/slow/stall.bin", server_->HttpURL("/slow/stall.bin")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body takes a minute at 1 KiB/s; the deadline is far below that
    // and far above what the headers take.
    Fetch f = fetch(server_->HttpURL(c.path), {.timeout = milliseconds(3000)});
    ASSERT_FALSE(f.result);
    EXPECT_EQ(f.result.error().Text(), "Get \"" + c.want_url + "\": context deadline exceeded");
    EXPECT_EQ(f.result.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(f.responses_seen, 1);  // the headers came in time, the body did not
    EXPECT_LT(f.body.size(), size_t{64} << 10);
  }
}

// An error from the response hook comes back as it is, without the Get "URL" prefix, and the sink
// is not called. The hook can therefore refuse by announced length before any body is handled.
TEST_F(HttpClientTest, OnResponseRefusalStopsBeforeTheBody) {
  std::optional<int64_t> announced;
  Fetch f = fetch(server_->HttpURL("/big"), {.on_response = [&](const Response& r) -> Result<void> {
                                               announced = r.content_length;
                                               return Fail("artifact too large");
                                             }});
  ASSERT_FALSE(f.result);
  EXPECT_EQ(f.result.error().Text(), "artifact too large");  // the caller's own error, unwrapped
  EXPECT_EQ(announced, std::optional<int64_t>(ArtifactServer::kBigSize));
  EXPECT_EQ(f.chunks, 0);
}

// Calls Get directly because the sink in fetch never fails. The sink's error keeps its text and
// kind, and the sink is not called again after it.
TEST_F(HttpClientTest, SinkErrorAbortsTheTransfer) {
  int chunks = 0;
  auto result = Get(server_->HttpsURL("/blob.bin"), {}, [&](std::string_view) -> Result<void> {
    ++chunks;
    return Fail(Error(ErrorKind::Permission, "write /opt/kvr/x: permission denied"));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "write /opt/kvr/x: permission denied");
  EXPECT_EQ(result.error().kind(), ErrorKind::Permission);
  EXPECT_EQ(chunks, 1);
}

// The limit is inclusive: small.txt has 6 bytes, so 5 refuses it and 6 lets it through. An
// announced length is refused before the sink sees a byte, while a chunked body without a length
// is cut off as it arrives.
TEST_F(HttpClientTest, BodyLimitRefusesAnnouncedAndEndlessBodies) {
  HostileServer huge(HostileServer::Mode::HugeLength);
  HostileServer endless(HostileServer::Mode::Endless);
  constexpr int64_t kMiB = int64_t{1} << 20;
  struct Case {
    std::string name;
    std::string url;
    int64_t limit;
    std::string want_error;  // empty: the whole body arrives
    bool body_read = false;  // bytes reached the sink before the refusal
  };
  const std::vector<Case> cases = {
      {"announced by nginx", server_->HttpURL("/big"), kMiB,
       "Get \"" + server_->HttpURL("/big") + "\": response body larger than 1 MB"},
      {"announced as 1 TiB", huge.URL("/map.json"), kMiB,
       "Get \"" + huge.URL("/map.json") + "\": response body larger than 1 MB"},
      {"chunked without end", endless.URL("/map.json"), kMiB,
       "Get \"" + endless.URL("/map.json") + "\": response body larger than 1 MB", true},
      {"after a redirect", server_->HttpURL("/redirect/302/small.txt"), 5,
       "Get \"" + server_->HttpURL("/small.txt") + "\": response body larger than 5 bytes"},
      {"exactly the limit", server_->HttpURL("/small.txt"), 6, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetch f = fetch(c.url, {.max_body_bytes = c.limit});
    if (c.want_error.empty()) {
      ASSERT_TRUE(f.result) << f.result.error().Text();
      EXPECT_EQ(f.body, "hello\n");
      continue;
    }
    ASSERT_FALSE(f.result);
    EXPECT_EQ(f.result.error().Text(), c.want_error);
    EXPECT_EQ(f.result.error().kind(), ErrorKind::InvalidInput);
    // Even an endless body hands the sink no more than the limit before the transfer fails.
    EXPECT_LE(static_cast<int64_t>(f.body.size()), c.limit);
    EXPECT_EQ(f.chunks > 0, c.body_read);
  }
}

TEST_F(HttpClientTest, StalledTransfersFailWithoutAnOverallLimit) {
  HostileServer silent(HostileServer::Mode::Silent);
  // stall.bin comes at about 1 KiB/s, well under 4096 bytes/s, so a window of one second is enough
  // to end it. No overall timeout is set, which leaves this limit as the sole cause of the
  // failure.
  SetStallLimit({.bytes_per_second = 4096, .window = std::chrono::seconds(1)});
  struct Case {
    std::string name;
    std::string url;
    bool headers_seen;
  };
  const std::vector<Case> cases = {
      {"accepts and never answers", silent.URL("/java.tar.gz"), false},
      {"body slower than the limit", server_->HttpURL("/slow/stall.bin"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetch f = fetch(c.url);
    ASSERT_FALSE(f.result);
    EXPECT_EQ(f.result.error().Text(), "Get \"" + c.url + "\": stalled: less than 4096 bytes/s for 1s");
    EXPECT_EQ(f.result.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(f.responses_seen, c.headers_seen ? 1 : 0);
  }
}

TEST_F(HttpClientTest, UserAgentCarriesTheAgentVersion) {
  for (std::string version : {"v1.2.3", "v0.0.0-dev"}) {
    SCOPED_TRACE(version);
    // Takes effect for requests made afterwards: "v1.2.3" is sent as "kvr-agent/v1.2.3", and the
    // /user-agent route returns it as the body.
    SetUserAgent(version);
    Fetch f = fetch(server_->HttpURL("/user-agent"));
    ASSERT_TRUE(f.result) << f.result.error().Text();
    EXPECT_EQ(f.body, "kvr-agent/" + version);
  }
}

}  // namespace
}  // namespace kvr::httpclient
