/*
 * Tests an HTTP server from its route table up to whole connections over loopback. The first tests
 * call the router, the access check and the request and response helpers directly with hand-built
 * values. The later ones start a RunningServer on its own thread and exchange raw bytes with it
 * through Client, which keeps surplus bytes so that replies on one connection can be read in
 * order. Gate and Rendezvous hold handlers inside a request while a test looks at the pool or at a
 * shutdown, and are shared by pointer because a handler may outlive its server. Failing thread
 * starts are simulated through the refuse_thread_start hook, which guard objects clear again.
 */
#include "httpd/httpd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <poll.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/thread.h"
#include "httpd/handler_pool.h"
#include "support/loopback.h"

namespace kvr::httpd {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Route table

// The agent's patterns, in the agent's order.
const char* const kPatterns[] = {
    "/config", "/start", "/stop", "/restart", "/status", "/ready",
    "/dev/codeserver/start", "/dev/codeserver/stop", "/dev/codeserver/restart", "/console/command",
    "/agent/update", "/agent/update/status", "/version", "/game/players", "/game/backups",
    "/game/backups/restore", "/game/backups/", "/game/mods", "/game/mods/install", "/game/mods/",
    "/game/files/list", "/game/files", "/game/files/revert", "/game/files/upload", "/game/files/stat",
    "/game/files/read", "/game/files/download", "/metrics/process", "/console/stream", "/health",
};

// Every route answers with its own pattern.
std::shared_ptr<Router> agentRouter() {
  auto router = std::make_shared<Router>();
  for (const char* pattern : kPatterns) {
    // The lambda copies the pointer, which stays valid because the patterns are string literals.
    router->Handle(pattern, [pattern](const Request&) { return Response{200, {}, pattern}; });
  }
  return router;
}

// Fills just the parts that routing reads. The path is taken as already decoded, and target,
// headers and body stay empty.
Request requestFor(std::string method, std::string path, std::string raw_query = "") {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.raw_query = std::move(raw_query);
  return request;
}

// Serve has three outcomes here: the route's own answer, a 301 to the canonical path, or the plain
// 404. The meaning of want follows from the status, and it stays null for a 404.
TEST(Router, RoutesTheAgentPatterns) {
  struct Case {
    const char* path;
    int status;
    const char* want;  // the pattern that answered, or the Location of a redirect
    const char* query = "";
  };
  const Case cases[] = {
      {"/config", 200, "/config"},
      {"/health", 200, "/health"},
      {"/game/files/download", 200, "/game/files/download"},
      {"/console/stream", 200, "/console/stream"},
      // Longest match: an exact pattern below a prefix wins over the prefix.
      {"/game/backups/restore", 200, "/game/backups/restore"},
      {"/game/backups/abc", 200, "/game/backups/"},
      {"/game/backups", 200, "/game/backups"},
      {"/game/backups/restore/x", 200, "/game/backups/"},
      {"/game/mods/install", 200, "/game/mods/install"},
      {"/game/mods/some-mod.jar", 200, "/game/mods/"},
      {"/game/mods", 200, "/game/mods"},
      // A trailing slash reaches a prefix route, and nothing else.
      {"/game/mods/", 200, "/game/mods/"},
      {"/game/backups/", 200, "/game/backups/"},
      {"/health/", 404, nullptr},
      {"/game/files/", 404, nullptr},
      // Unregistered.
      {"/", 404, nullptr},
      {"/config/x", 404, nullptr},
      {"/metrics", 404, nullptr},
      {"/healthz", 404, nullptr},
      {"/game/backupsx", 404, nullptr},
      {"/GAME/MODS", 404, nullptr},
      // Non-canonical paths redirect, with the query kept; the query plays no part otherwise.
      {"/health", 200, "/health", "x=1"},
      {"//health", 301, "/health"},
      {"/game//mods", 301, "/game/mods", "a=1&b=2"},
      {"/game/mods//x", 301, "/game/mods/x"},
      {"/./health", 301, "/health"},
      {"/game/./mods/", 301, "/game/mods/"},
      {"/game/mods/../backups", 301, "/game/backups", "id=7"},
      {"/a/./b/../c/", 301, "/a/c/"},
      {"/health/.", 301, "/health"},
      {"/..", 301, "/"},
      {"", 301, "/"},
      {"health", 301, "/health"},
      // The Location is a URL path: what may not stand in one is escaped.
      {"/a b//c", 301, "/a%20b/c"},
      {"/what?//x", 301, "/what%3F/x"},
      {"/caf\xc3\xa9//", 301, "/caf%C3%A9/"},
  };
  auto router = agentRouter();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " ?" + c.query);
    Response response = router->Serve(requestFor("GET", c.path, c.query));
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response.body, c.want);
      // Match returns a pointer to the pattern that would answer, or null when there is none, so
      // the pointer is checked before it is read.
      ASSERT_NE(router->Match(c.path), nullptr);
      EXPECT_EQ(*router->Match(c.path), c.want);
    } else if (c.status == 301) {
      std::string location = c.want;
      // The question mark is added only when there is a query, so "//health" leads to "/health"
      // and not to "/health?".
      if (*c.query != '\0') location += std::string("?") + c.query;
      EXPECT_EQ(response.HeaderValue("Location"), location);
    } else {
      EXPECT_EQ(response.body, "404 page not found\n");
      EXPECT_EQ(response.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response.HeaderValue("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(router->Match(c.path), nullptr);
    }
  }
}

// Nested prefixes registered in any order: the longest that matches wins;
// of a pattern registered twice, the first.
TEST(Router, LongestOfNestedPrefixesAndFirstOfTwins) {
  // Each answer carries its place in the list, which tells the twins apart: "/a/b/" is registered
  // as #4 and again as #5, and #4 has to answer.
  Router router;
  const char* const patterns[] = {"/a/", "/", "/a/b/c", "/a/b/", "/a/b/", "/a/b"};
  for (std::size_t i = 0; i < std::size(patterns); ++i) {
    const std::string answer = std::string(patterns[i]) + "#" + std::to_string(i + 1);
    router.Handle(patterns[i], [answer](const Request&) { return Response{200, {}, answer}; });
  }
  // For "/a/bc" neither "/a/b" nor "/a/b/" fits, so "/a/" answers. For "/a" the prefix "/a/" does
  // not fit either, and "/" takes it; with that route in the table no path ends in a 404.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c", "/a/b/c#3"}, {"/a/b/c/d", "/a/b/#4"}, {"/a/b/", "/a/b/#4"}, {"/a/b", "/a/b#6"},
      {"/a/bc", "/a/#1"},     {"/a/", "/a/#1"},        {"/a", "/#2"},          {"/zz", "/#2"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(router.Serve(requestFor("GET", path)).body, want);
  }
}

// A GET or HEAD redirect has a small HTML page with a link, while other methods get the Location
// and nothing else, not even a Content-Type.
TEST(Router, RedirectBodyOnlyForGetAndHead) {
  auto router = agentRouter();
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    // "&" may stand in a path, so it reaches the href, HTML-escaped, as does the raw query.
    Response response = router->Serve(requestFor(method, "/a&b//c", "q=<x>"));
    EXPECT_EQ(response.status, 301);
    // The Location carries the raw query unchanged. The link in the body holds the same address
    // escaped for HTML, so "&" becomes "&amp;" and "<x>" becomes "&lt;x&gt;".
    EXPECT_EQ(response.HeaderValue("Location"), "/a&b/c?q=<x>");
    EXPECT_EQ(response.HeaderValue("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.body, "<a href=\"/a&amp;b/c?q=&lt;x&gt;\">Moved Permanently</a>.\n\n");
  }
  Response response = router->Serve(requestFor("POST", "/game//mods"));
  EXPECT_EQ(response.status, 301);
  EXPECT_EQ(response.HeaderValue("Location"), "/game/mods");
  EXPECT_EQ(response.HeaderValue("Content-Type"), "");
  EXPECT_EQ(response.body, "");
}

// A request may be answered without a pool thread when its route is marked Inline, and also when
// no handler runs for it. So an unknown path (404) and a non-canonical one (301) count as inline:
// "/game/./mods/x" does, although "/game/mods/x" does not.
TEST(Router, ServesInlineOnlyWhatCannotBlock) {
  Router router;
  router.Handle("/health", [](const Request&) { return Response{200, {}, "ok"}; }, Router::Dispatch::Inline);
  router.Handle("/status", [](const Request&) { return Response{200, {}, "{}"}; });
  router.Handle("/game/mods/", [](const Request&) { return Response{200, {}, "mod"}; });
  struct Case {
    std::string path;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/health", true},     {"/status", false},   {"/game/mods/x", false},
      {"/nothing", true},    {"//health", true},   {"/game/./mods/x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(router.ServesInline(requestFor("GET", c.path)), c.want);
  }
}

// The result starts with a slash, and ".." at the root is dropped, so "/a/b/../../.." ends as "/".
// A trailing slash is kept when the input has one, as in "/a//" to "/a/". Names such as "..." and
// "..b" are ordinary segments.
TEST(Router, CanonicalPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/game//mods", "/game/mods"},
      {"/a/./b/../c/", "/a/c/"},
      {"/game/mods/", "/game/mods/"},
      {"/a//", "/a/"},
      {"/..", "/"},
      {"/../a/", "/a/"},
      {"/a/b/../../..", "/"},
      {"/a/../", "/"},
      {"/./", "/"},
      {"/a/...", "/a/..."},
      {"/a/..b/.c", "/a/..b/.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalPath(c.in), c.want);
  }
}

// ---------------------------------------------------------------------------
// Access control

Response jsonForm(int status, std::string_view message) {
  // The message is pasted between the quotes as it is, so it must not contain characters that JSON
  // requires to be escaped.
  return Response{status, {{"Content-Type", "application/json"}}, "{\"error\":\"" + std::string(message) + "\"}\n"};
}

// A control route (plain-text errors), a service route (JSON errors), the
// open probe and a WebSocket route that checks the Origin.
std::shared_ptr<Router> accessRouter() {
  auto router = std::make_shared<Router>();
  auto ok = [](const Request&) { return Response{200, {}, "ran"}; };
  // Registered with the defaults, under which a token is required as soon as one is configured, a
  // refusal is plain text and the Origin is not looked at.
  router->Handle("/control", ok);
  router->Handle("/service", ok, {.error_reply = jsonForm});
  router->Handle("/stream", ok, {.stream_body = true});
  router->Handle("/socket", ok, {.check_origin = true});
  // The one route open without a token; it is also answered inline.
  router->Handle("/health", ok, {.dispatch = Router::Dispatch::Inline, .requires_token = false});
  return router;
}

AccessControl withToken(std::string_view token) {
  auto secret = Secret::Copy(token);
  // A function that returns a value cannot use ASSERT, so a failed copy ends the process instead
  // of running the tests with no token set.
  if (!secret) std::abort();
  return AccessControl{.token = *secret};
}

Request requestWith(std::string path, std::vector<Header> headers) {
  Request request = requestFor("GET", std::move(path));
  request.headers = std::move(headers);
  return request;
}

// A request's headers and whether Admit lets it in.
struct AdmitCase {
  const char* name;
  std::vector<Header> headers;
  bool admitted;
};

// The header must consist of the scheme, in any letter case, then blanks, then exactly the token,
// with blanks at the end ignored. A token that is shorter, longer or followed by another word is
// refused.
TEST(Access, OnlyTheWholeTokenAfterBearerLetsIn) {
  const AdmitCase cases[] = {
      {"no Authorization", {}, false},
      {"empty", {{"Authorization", ""}}, false},
      {"another scheme", {{"Authorization", "Basic s3cret-token"}}, false},
      {"scheme alone", {{"Authorization", "Bearer"}}, false},
      {"scheme run into the token", {{"Authorization", "Bearers3cret-token"}}, false},
      {"the token without a scheme", {{"Authorization", "s3cret-token"}}, false},
      {"wrong token", {{"Authorization", "Bearer s3cret-tokeX"}}, false},
      {"prefix of the token", {{"Authorization", "Bearer s3cret-toke"}}, false},
      {"token plus more", {{"Authorization", "Bearer s3cret-token2"}}, false},
      {"token plus a word", {{"Authorization", "Bearer s3cret-token x"}}, false},
      {"token in another header", {{"X-Token", "Bearer s3cret-token"}}, false},
      {"right token", {{"Authorization", "Bearer s3cret-token"}}, true},
      {"scheme in any case, blanks around", {{"authorization", "bEARER \t s3cret-token "}}, true},
  };
  auto router = accessRouter();
  const AccessControl access = withToken("s3cret-token");
  for (const AdmitCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = router->Admit(requestWith("/control", c.headers), access);
    // Admit returns the refusal to send, or nothing when the request may go on; an empty result
    // therefore means admitted.
    EXPECT_EQ(!refused, c.admitted);
    if (!refused) continue;
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body, "unauthorized\n");
    EXPECT_EQ(refused->HeaderValue("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(refused->HeaderValue("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused->HeaderValue("X-Content-Type-Options"), "nosniff");
  }
}

// A refusal takes the form its route asks for, so /service answers in JSON and /control in plain
// text. Paths without a route use the plain form.
TEST(Access, EveryPathButTheOpenRouteNeedsTheTokenInItsRoutesForm) {
  struct Case {
    const char* path;
    int status;  // 0: admitted
    const char* body = "";
  };
  const Case cases[] = {
      {"/control", 401, "unauthorized\n"},
      {"/service", 401, "{\"error\":\"unauthorized\"}\n"},
      {"/socket", 401, "unauthorized\n"},
      {"/health", 0},
      // No route: refused alike, so the table is not probed without the token.
      {"/nope", 401, "unauthorized\n"},
      // The redirect names the client's own path; its target is checked.
      {"//control", 0},
  };
  auto router = accessRouter();
  const AccessControl access = withToken("s3cret-token");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto refused = router->Admit(requestFor("POST", c.path), access);
    // An empty result is mapped to 0 so that one comparison covers both outcomes.
    EXPECT_EQ(refused ? refused->status : 0, c.status);
    if (refused) {
      EXPECT_EQ(refused->body, c.body);
      EXPECT_EQ(refused->HeaderValue("WWW-Authenticate"), "Bearer");
    }
    // Without settings everything goes on to the route, as before.
    EXPECT_FALSE(router->Admit(requestFor("POST", c.path), AccessControl{}));
  }
}

// Entries are separated by commas, trimmed and turned to lower case, and empty ones are skipped.
// An entry with a path, user, query or bad port makes the whole call fail, and so does a list that
// holds no entry at all. The error quotes the offending entry.
TEST(Access, ParseOrigins) {
  struct Case {
    const char* list;
    std::vector<std::string> want;  // empty: refused
  };
  const Case cases[] = {
      {" https://Panel.Example.com:8443 , http://localhost:3000,", {"https://panel.example.com:8443", "http://localhost:3000"}},
      {"http://[::1]:8080,https://10.0.0.5", {"http://[::1]:8080", "https://10.0.0.5"}},
      {"panel.example.com", {}},
      {"https://panel.example.com/", {}},
      {"https://panel.example.com/path", {}},
      {"https://user@panel.example.com", {}},
      {"https://", {}},
      {"https://panel.example.com:", {}},
      {"https://panel.example.com:99999", {}},
      {"https://panel.example.com?x", {}},
      {"1http://panel.example.com", {}},
      {"null", {}},
      {" , ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    auto got = ParseOrigins(c.list);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(ParseOrigins("https://a.example/").error().Text(),
            "origin \"https://a.example/\": not of the form scheme://host[:port]");
}

TEST(Access, AnOriginOutsideTheListIsRefusedOnItsRoutes) {
  // Scheme, host and port must all agree with a listed entry, so a missing port or a host that
  // merely ends like a listed one is refused. With two Origin headers, one good value does not
  // make up for the other. A request without the header passes.
  const AdmitCase cases[] = {
      {"no Origin: not a browser", {}, true},
      {"listed", {{"Origin", "https://panel.example.com:8443"}}, true},
      {"listed, other letter case and blanks", {{"origin", " HTTPS://PANEL.example.COM:8443 "}}, true},
      {"listed without its port", {{"Origin", "https://panel.example.com"}}, false},
      {"another scheme", {{"Origin", "http://panel.example.com:8443"}}, false},
      {"a suffix of a listed host", {{"Origin", "https://evilpanel.example.com:8443"}}, false},
      {"foreign", {{"Origin", "https://evil.example"}}, false},
      {"opaque", {{"Origin", "null"}}, false},
      {"empty", {{"Origin", ""}}, false},
      {"a listed one and a foreign one", {{"Origin", "https://panel.example.com:8443"}, {"Origin", "https://evil.example"}}, false},
  };
  auto router = accessRouter();
  // No token is set, so the token check is off and the refusals in the loop come from the Origin
  // alone.
  AccessControl access{.allowed_origins = {"https://panel.example.com:8443", "http://localhost:3000"}};
  for (const AdmitCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = router->Admit(requestWith("/socket", c.headers), access);
    EXPECT_EQ(!refused, c.admitted);
    if (refused) {
      EXPECT_EQ(refused->status, 403);
      EXPECT_EQ(refused->body, "origin not allowed\n");
      // A 403 brings no challenge, because credentials would not change the outcome.
      EXPECT_FALSE(refused->HeaderValue("WWW-Authenticate").size());
    }
    // Routes that do not ask for the check, and a server without a list, take any Origin.
    EXPECT_FALSE(router->Admit(requestWith("/control", c.headers), access));
    EXPECT_FALSE(router->Admit(requestWith("/socket", c.headers), AccessControl{}));
  }
  // The token comes first: a listed Origin does not stand in for it.
  access.token = withToken("s3cret-token").token;
  // This request fails both checks. The 401 in place of a 403 shows that the token is looked at
  // before the Origin.
  auto refused = router->Admit(requestWith("/socket", {{"Origin", "https://evil.example"}}), access);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

// ---------------------------------------------------------------------------
// Request and Response helpers

TEST(Request, QueryValue) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> want;
  };
  // Pairs are split at "&" and then at the first "=", so "a=1=2" yields "1=2". Name and value are
  // decoded afterwards: a plain "+" turns into a space while "%2B" turns into a plus sign. A name
  // without "=" is present with an empty value, which differs from the nullopt of a missing one. A
  // pair containing ";" counts as malformed.
  const Case cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"q=hello+world", "q", "hello world"},
      {"q=a%20b%2Bc", "q", "a b+c"},
      {"k%61y=v", "kay", "v"},
      {"a=1=2", "a", "1=2"},
      {"flag&x=1", "flag", ""},
      {"a=", "a", ""},
      {"", "a", std::nullopt},
      {"a=1", "A", std::nullopt},
      // Malformed pairs are skipped, and later ones still count.
      {"a=%zz&a=2", "a", "2"},
      {"a%zz=1&a=3", "a", "3"},
      {"a=%", "a", std::nullopt},
      {"a=%4", "a", std::nullopt},
      {"a=1;b=2", "a", std::nullopt},
      {"a=1;b=2&c=3", "c", "3"},
      {"&&a=1&", "a", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + c.name);
    Request request;
    request.raw_query = c.query;
    EXPECT_EQ(request.QueryValue(c.name), c.want);
  }
}

TEST(Request, HeadersIgnoreCase) {
  Request request;
  request.headers = {{"Content-Type", "application/json"}, {"X-Twice", "one"}, {"x-twice", "two"}};
  EXPECT_EQ(request.HeaderValue("content-type"), "application/json");
  // Of a repeated header the first value is returned.
  EXPECT_EQ(request.HeaderValue("X-TWICE"), "one");
  EXPECT_EQ(request.HeaderValue("Missing"), "");

  Response response;
  response.headers = {{"X-A", "1"}, {"Content-Type", "a"}, {"x-a", "2"}};
  // SetHeader replaces all headers of that name, whatever their case: "X-A" and "x-a" collapse
  // into one, which leaves two of the three. The new value sits where the first one was, so
  // Content-Type is still at index 1.
  response.SetHeader("x-A", "3");
  ASSERT_EQ(response.headers.size(), 2u);
  EXPECT_EQ(response.HeaderValue("X-A"), "3");
  EXPECT_EQ(response.headers[1].name, "Content-Type");
  // A name that is not there yet is added as a new header.
  response.SetHeader("Location", "/x");
  EXPECT_EQ(response.HeaderValue("location"), "/x");
  EXPECT_EQ(response.headers.size(), 3u);
}

// ---------------------------------------------------------------------------
// Handler pool

// Holds every arriving task until `expected` are inside at once.
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}
  // The count goes up before the wait, so the last arrival releases the others. It never goes
  // down, which means that later arrivals pass straight through. The limit of 10 s turns a pool
  // that cannot run enough tasks at once into a failed check rather than a hang.
  void Arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return arrived_ >= expected_; });
  }
  // Watches for the same condition without counting as an arrival; false means that the time ran
  // out.
  bool WaitAll() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  const int expected_;
};

TEST(HandlerPool, BlockedTasksNeverHoldUpNewOnes) {
  // The first argument is how many threads stay, the second how long an extra one waits idle
  // before it ends. Two tasks at a time would not be enough for either wave, as each task blocks
  // until the whole wave is in.
  HandlerPool pool(2, 5s);
  // The second wave finds the first wave's threads idle, and needs more.
  for (int tasks : {4, 12}) {
    SCOPED_TRACE(tasks);
    // Shared with the tasks, since a task may still be running after this iteration if a wait
    // times out.
    auto rendezvous = std::make_shared<Rendezvous>(tasks);
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < tasks; ++i) {
      pool.Submit([rendezvous, done] {
        rendezvous->Arrive();
        ++*done;
      });
    }
    EXPECT_TRUE(rendezvous->WaitAll());
    // WaitAll reports that the tasks have arrived, not that they have finished, so the counter
    // gets up to 10 s more to reach the total.
    for (int i = 0; i < 1000 && done->load() < tasks; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done->load(), tasks);
  }
}

// Makes the system refuse every new handler thread while it lives.
class RefuseHandlerThreads {
 public:
  RefuseHandlerThreads() {
    // The hook gets the name of the thread about to start and returns true to refuse it. Other
    // threads, such as the server's io threads, still start.
    refuse_thread_start = [](std::string_view what) { return what == "handler thread"; };
  }
  // Done in the destructor so that the hook is also cleared when an ASSERT leaves the scope early.
  ~RefuseHandlerThreads() { refuse_thread_start = nullptr; }
};

TEST(HandlerPool, ARefusedThreadFailsOneSubmitAndThePoolGoesOn) {
  // One thread stays warm. After the first task it goes idle, and the refused phase below depends
  // on having exactly this thread to use.
  HandlerPool pool(1, 5s);
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto first = std::make_shared<Rendezvous>(1);
  ASSERT_TRUE(pool.Submit([ran, first] {
    ++*ran;
    first->Arrive();
  }));
  ASSERT_TRUE(first->WaitAll());
  {
    RefuseHandlerThreads refuse;
    auto gate = std::make_shared<Rendezvous>(2);  // holds the one thread until the test arrives
    // The idle thread takes the first task; the second needs a new thread.
    for (int i = 0; i < 1000 && !pool.Submit([gate] { gate->Arrive(); }); ++i) {
      // Until that thread is idle, Submit would need a new one and fails under the guard, so the
      // loop tries again. The first success ends it, and then the thread is held inside the gate.
      std::this_thread::sleep_for(10ms);  // the first task's thread is not idle yet
    }
    // The task captures a copy of this pointer. The count falls back to 1 only once the refused
    // task has been destroyed, which shows that the pool did not queue it.
    auto dropped = std::make_shared<int>(0);
    auto refused = pool.Submit([dropped, ran] { ++*ran; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "start handler thread: resource temporarily unavailable");
    EXPECT_EQ(dropped.use_count(), 1) << "the refused task is destroyed, not kept";
    // The second arrival at the gate, which lets the pool's thread go.
    gate->Arrive();
  }
  // Three tasks that wait for one another need three threads at once, so new threads must start
  // again and the refusal must not have upset the pool's own count.
  auto later = std::make_shared<Rendezvous>(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([later] { later->Arrive(); }));
  EXPECT_TRUE(later->WaitAll());
  // The refused task would have raised this to 2.
  EXPECT_EQ(ran->load(), 1);
}

// Counts this process's pool threads by the name that the kernel lists for each one under /proc.
// The name file ends in a line break, which is why the comparison includes it.
int handlerThreads() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char comm[64] = "";
    FILE* file = std::fopen(("/proc/self/task/" + std::string(entry->d_name) + "/comm").c_str(), "r");
    // A thread may end between the listing and this open; it then no longer counts.
    if (file == nullptr) continue;
    if (std::fgets(comm, sizeof comm, file) != nullptr && std::string(comm) == "kvr-handler\n") ++count;
    std::fclose(file);
  }
  ::closedir(dir);
  return count;
}

// Polls for up to 5 s.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the last sleep, as the condition may have come true during it.
  return condition();
}

TEST(HandlerPool, ExtraThreadsEndAndTheWarmOnesStay) {
  ASSERT_TRUE(eventually([] { return handlerThreads() == 0; }));  // none left from other tests
  {
    // A linger of 50 ms keeps the wait for the extra threads short.
    HandlerPool pool(2, 50ms);
    auto rendezvous = std::make_shared<Rendezvous>(6);
    for (int i = 0; i < 6; ++i) pool.Submit([rendezvous] { rendezvous->Arrive(); });
    ASSERT_TRUE(rendezvous->WaitAll());
    // Exactly six: each task blocks until six have arrived, so no thread could have taken two.
    EXPECT_EQ(handlerThreads(), 6);
    EXPECT_TRUE(eventually([] { return handlerThreads() <= 2; }));
    // Four times the linger, enough to show that the two warm threads do not end as well.
    std::this_thread::sleep_for(200ms);  // several lingers more
    EXPECT_EQ(handlerThreads(), 2);
  }
  // Destroying the pool ends the warm threads too, shortly afterwards at the latest.
  EXPECT_TRUE(eventually([] { return handlerThreads() == 0; }));
}

// ---------------------------------------------------------------------------
// Server over loopback

struct Reply {
  int status = 0;
  std::vector<Header> headers;
  std::string body;

  // A header that occurs twice yields "<repeated>", so a comparison with the expected value fails
  // instead of passing on the first copy. A missing header yields an empty string; use has() where
  // that difference matters.
  std::string header(std::string_view name) const {
    std::string found;
    int count = 0;
    for (const Header& h : headers) {
      if (strcasecmp(h.name.c_str(), std::string(name).c_str()) == 0) {
        found = h.value;
        ++count;
      }
    }
    return count == 1 ? found : count == 0 ? "" : "<repeated>";
  }
  bool has(std::string_view name) const {
    for (const Header& h : headers) {
      if (strcasecmp(h.name.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
};

// A raw HTTP/1.1 client on one connection.
class Client {
 public:
  explicit Client(int port) : fd_(testing::ConnectLoopback(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
  // connection into an error instead of a signal that would end the test process. The error itself
  // is dropped, since the test learns of it from the reply.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next reply; nullopt when the connection ends first. A reply without
  // Content-Length runs to the end of the connection.
  std::optional<Reply> Read(bool head = false) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string head_text = pending_.substr(0, end);
    // What follows the blank line stays in pending_; it is the body or already the next pipelined
    // reply.
    pending_.erase(0, end + 4);
    Reply reply;
    std::size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    if (status_line.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
    reply.status = std::stoi(status_line.substr(9, 3));
    status_line_ = status_line;
    // The blank line has been cut off, so the last header has no line break after it and the
    // search returns npos, which ends the loop.
    while (line_end != std::string::npos) {
      std::size_t start = line_end + 2;
      line_end = head_text.find("\r\n", start);
      std::string line = head_text.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      // Split at the first colon and blank, so a value may contain further colons, as a date or an
      // address does.
      std::size_t colon = line.find(": ");
      reply.headers.push_back({line.substr(0, colon), line.substr(colon + 2)});
    }
    // These replies have no body even if they state a length. Reading on would wait for bytes that
    // never come or swallow the next reply. For a HEAD the caller has to say so, because the reply
    // itself does not show it.
    if (head || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304) return reply;
    if (reply.has("Content-Length")) {
      std::size_t length = std::stoul(reply.header("Content-Length"));
      while (pending_.size() < length) {
        if (!fill()) return std::nullopt;
      }
      reply.body = pending_.substr(0, length);
      pending_.erase(0, length);
    } else {
      // Without a length the body ends where the connection does, so everything up to that point
      // is collected.
      while (fill()) {
      }
      reply.body = std::move(pending_);
      pending_.clear();
    }
    return reply;
  }

  // extra_headers must be complete lines, each with its own line break, because the blank line
  // that ends the headers is added right behind them.
  std::optional<Reply> Get(std::string_view target, std::string_view extra_headers = "") {
    Send(std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra_headers) +
         "\r\n");
    return Read();
  }

  // Sends `start`, then `filler` bytes until `limit` bytes in all or until
  // the server stops taking them (closed, reset, or 10 s without room).
  // Returns the bytes sent.
  std::size_t SendUntilRefused(std::string_view start, char filler, std::size_t limit) {
    // Without a send timeout a server that stops reading but keeps the connection open would block
    // this call for good.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::size_t sent = 0;
    std::string block(64 * 1024, filler);
    std::string_view next = start;
    while (sent < limit) {
      // Cut to what is left of the limit, so the total never goes beyond it.
      ssize_t n = ::send(fd_, next.data(), std::min(next.size(), limit - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
      next.remove_prefix(static_cast<std::size_t>(n));
      // When the start, and later each block, has gone out in full, the same 64 KiB of filler are
      // sent again. A partial send continues where it stopped.
      if (next.empty()) next = block;
    }
    return sent;
  }

  // What the socket has now (after bytes already parsed off), like recv.
  ssize_t RecvSome(char* out, std::size_t size) {
    // Bytes that Read picked up beyond its reply come first; otherwise they would be lost or
    // arrive out of order.
    if (!pending_.empty()) {
      std::size_t n = std::min(size, pending_.size());
      std::memcpy(out, pending_.data(), n);
      pending_.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    return ::recv(fd_, out, size, 0);
  }

  // True when the server closes the connection (within the receive timeout)
  // without sending anything more.
  bool Closed() {
    // Bytes left in the buffer mean that the server did send something more.
    if (!pending_.empty()) return false;
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    // A server that closes with unread request bytes in its socket causes a reset instead of an
    // orderly end, and both count as closed. A receive timeout gives a different error and so
    // returns false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  const std::string& status_line() const { return status_line_; }

 private:
  // Appends what one recv returns. False stands for the end of the connection, an error or a
  // timeout alike.
  bool fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
  std::string status_line_;
};

// Lets handlers block until the test opens it.
class Gate {
 public:
  // The entry is counted before the wait, so WaitEntered can tell that a handler is inside. Once
  // the gate is open it stays open and later calls go straight through. After 30 s a handler
  // leaves anyway, so a failed test does not keep its thread for good.
  void Pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, 30s, [&] { return open_; });
  }
  // Counts entries since the gate was made, including handlers that have left again; false means
  // that 10 s passed.
  bool WaitEntered(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// A Server on a free loopback port, serving on a thread of its own.
class RunningServer {
 public:
  // Overwrites options.address with a free port and returns once a connection to it succeeds, so a
  // test can connect right away. That trial connection is closed at once, but the server does see
  // it.
  RunningServer(std::shared_ptr<const Router> router, ServerOptions options = {}) {
    port_ = testing::FreePort();
    options.address = "127.0.0.1:" + std::to_string(port_);
    server_ = std::make_unique<Server>(options, std::move(router));
    serving_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    for (int i = 0; i < 1000; ++i) {
      int fd = testing::ConnectLoopback(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      // Serves as the pause between attempts, up to 10 s in all, and notices when ListenAndServe
      // has already returned with an error, in which case more attempts are pointless.
      if (serving_.wait_for(10ms) == std::future_status::ready) break;
    }
    ADD_FAILURE() << "server did not start listening";
  }
  // After Served() the future is no longer valid, and nothing is left to stop here. Otherwise the
  // server is shut down first, because get() waits for ListenAndServe to return.
  ~RunningServer() {
    if (serving_.valid()) {
      (void)server_->Shutdown(5s);
      (void)serving_.get();
    }
  }

  int port() const { return port_; }
  Server& server() { return *server_; }
  // What ListenAndServe returned; waits for it.
  Result<void> Served() { return serving_.get(); }

 private:
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::future<Result<void>> serving_;
};

// Routes for the server tests. A blocked handler keeps its gate alive, as a
// handler may outlive the test's server.
std::shared_ptr<Router> testRouter(std::shared_ptr<Gate> gate = nullptr) {
  auto router = agentRouter();
  // Writes out the request as the handler sees it. Each field is followed by a blank, so a search
  // for "body=hello " also proves that the body ends there.
  router->Handle("/echo", [](const Request& r) {
    Response response;
    response.headers = {{"Content-Type", "application/x-echo"}};
    response.body = r.method + " " + r.target + " path=" + r.path + " query=" + r.raw_query +
                    " id=" + r.QueryValue("id").value_or("-") + " x-test=" + std::string(r.HeaderValue("x-test")) +
                    " body=" + r.body + " remote=" + r.remote_address;
    return response;
  });
  // Sets a type and a body on a 204 on purpose, to show that the server drops both.
  router->Handle("/empty", [](const Request&) { return Response{204, {{"Content-Type", "text/plain"}}, "dropped"}; });
  router->Handle("/throw", [](const Request&) -> Response { throw std::runtime_error("boom"); });
  // A status without a standard reason phrase, for which the server has to make one up.
  router->Handle("/teapot", [](const Request&) { return Response{299, {}, "x"}; });
  if (gate != nullptr) {
    // Registered only when a gate is given. The lambda holds its own reference to it, which keeps
    // the gate alive while a handler is still blocked.
    router->Handle("/slow", [gate](const Request&) {
      gate->Pass();
      return Response{200, {}, "slow done"};
    });
  }
  return router;
}

// Everything runs on one connection, so a reply whose length or body is wrong shows up at the next
// read. The steps therefore depend on their order, and the request that closes the connection
// comes last.
TEST(Server, KeepAliveAndReplyHeaders) {
  RunningServer running(testRouter());
  Client client(running.port());

  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(client.status_line(), "HTTP/1.1 200 OK");
  EXPECT_EQ(health->body, "/health");
  // The body "/health" has 7 bytes. The handler set no headers, so length, type and date come from
  // the server.
  EXPECT_EQ(health->header("Content-Length"), "7");
  EXPECT_EQ(health->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(health->has("Server"));
  EXPECT_FALSE(health->has("Connection"));
  std::string date = health->header("Date");
  EXPECT_EQ(date.size(), 29u) << date;  // "Mon, 02 Jan 2006 15:04:05 GMT"
  EXPECT_TRUE(date.ends_with(" GMT")) << date;

  // Same connection: a body, a query, a header of the handler's own.
  client.Send(
      "POST /echo?id=a%20b HTTP/1.1\r\nHost: test\r\nX-Test: yes\r\nContent-Length: 5\r\n\r\nhello"
      "GET /empty HTTP/1.1\r\nHost: test\r\n\r\n");  // pipelined
  // The echo request and the one for /empty went out together; the replies have to come back in
  // the same order.
  auto echo = client.Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->header("Content-Type"), "application/x-echo");
  EXPECT_TRUE(echo->body.starts_with(
      "POST /echo?id=a%20b path=/echo query=id=a%20b id=a b x-test=yes body=hello remote=127.0.0.1:"))
      << echo->body;

  // 204 carries neither length nor type nor body, whatever the handler set.
  auto empty = client.Read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_FALSE(empty->has("Content-Length"));
  EXPECT_FALSE(empty->has("Content-Type"));

  // HEAD: the headers GET would have, and no body; the next reply proves it.
  client.Send("HEAD /health HTTP/1.1\r\nHost: test\r\n\r\n");
  auto head = client.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "7");

  // An exception in a handler becomes a 500 with a fixed text: "boom" does not reach the client,
  // and the connection stays open.
  auto thrown = client.Get("/throw");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  EXPECT_EQ(thrown->body, "internal server error\n");

  auto unknown = client.Get("/teapot");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(client.status_line(), "HTTP/1.1 299 status code 299");

  auto last = client.Get("/version", "Connection: close\r\n");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "/version");
  EXPECT_EQ(last->header("Connection"), "close");
  EXPECT_TRUE(client.Closed());
}

// The path is decoded once before the router sees it, so "%2F" acts as a slash and "/health%2F"
// becomes the unknown path "/health/". An absolute URL loses its scheme and host, and an empty
// path then redirects to "/". A bad escape in the path gives a 400, while one in the query does no
// harm.
TEST(Server, TargetsAreDecodedBeforeRouting) {
  struct Case {
    const char* target;
    int status;
    const char* want;  // body, or Location for 301
  };
  const Case cases[] = {
      {"/h%65alth", 200, "/health"},
      {"/game%2Fmods", 200, "/game/mods"},
      {"/game/mods%2Fx", 200, "/game/mods/"},
      {"/health%2F", 404, "404 page not found\n"},
      {"/game/mods/%2E%2E/backups?id=1", 301, "/game/backups?id=1"},
      {"/a%20b//c", 301, "/a%20b/c"},
      {"/health?bad=%zz", 200, "/health"},
      {"http://example.test/health", 200, "/health"},
      {"http://example.test", 301, "/"},
      {"/h%zzealth", 400, "400 Bad Request"},
      {"/health%", 400, "400 Bad Request"},
  };
  RunningServer running(testRouter());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // A new connection per case, as a 400 may end the one it came on.
    Client client(running.port());
    auto reply = client.Get(c.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(c.status == 301 ? reply->header("Location") : reply->body, c.want);
  }
}

TEST(Server, Http10ClosesUnlessAskedToKeepAlive) {
  RunningServer running(testRouter());
  Client plain(running.port());
  plain.Send("GET /health HTTP/1.0\r\n\r\n");
  auto reply = plain.Read();
  ASSERT_TRUE(reply);
  // Closing is the rule in HTTP/1.0, so the server does so without announcing it.
  EXPECT_FALSE(reply->has("Connection"));
  EXPECT_TRUE(plain.Closed());

  Client kept(running.port());
  // The second round proves that the connection really was kept.
  for (int i = 0; i < 2; ++i) {
    kept.Send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto again = kept.Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->header("Connection"), "keep-alive");
  }
}

// Each refusal closes the connection, as what is left of a broken or unread request could be taken
// for the start of the next one.
TEST(Server, RefusesBadAndOversizedRequests) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
  };
  // More than 4096 bytes, against the header limit of 1024 set below.
  const std::string big_header = "X-Big: " + std::string(4096, 'a') + "\r\n";
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"bad version", "GET / HTTP/9.9x\r\n\r\n", 400, "400 Bad Request"},
      {"header without colon", "GET /health HTTP/1.1\r\nHost test\r\n\r\n", 400, "400 Bad Request"},
      {"bad length", "POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400, "400 Bad Request"},
      {"header too large", "GET /health HTTP/1.1\r\n" + big_header + "\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"declared body too large", "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n", 413,
       "request body too large\n"},
      {"chunked body too large",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n",
       413, "request body too large\n"},
  };
  ServerOptions options;
  options.max_header_bytes = 1024;
  // The chunked case sends two chunks of hexadecimal 10, that is 16 bytes each. The first fits
  // into 20 and the second brings the total to 32, so the limit applies to the sum of the chunks.
  options.max_body_bytes = 20;
  RunningServer running(testRouter(), options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(running.port());
    client.Send(c.request);
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(client.Closed());
  }

  // Within the limits the same shapes pass.
  Client client(running.port());
  client.Send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("body=hello "), std::string::npos) << reply->body;
}

// A request part that never ends: the server answers (or closes) once its
// buffer cap is passed, instead of buffering what the client sends.
TEST(Server, EndlessRequestPartsAreCutOff) {
  struct Case {
    const char* name;
    std::string start;
    char filler;
    int status;
  };
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each start leaves the parser in the middle of one part, and the filler carries that part on.
  // The zeros after "1", for instance, are valid digits of a chunk size that never ends. Running
  // over in the headers gives 431, in the body's framing 413.
  const Case cases[] = {
      {"chunk-size line", chunked + "1", '0', 413},
      {"chunk extension", chunked + "5;ext=", 'a', 413},
      {"trailer", chunked + "5\r\nhello\r\n0\r\nX-Trailer: ", 'a', 413},
      {"header line", "GET /health HTTP/1.1\r\nX-Long: ", 'a', 431},
  };
  ServerOptions options;
  options.max_header_bytes = 8 * 1024;
  RunningServer running(testRouter(), options);
  // 256 MiB, far more than a socket buffers; the check below wants less than a quarter of it to
  // have been taken.
  constexpr std::size_t kOffered = 256u << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(running.port());
    std::atomic<std::size_t> sent{0};
    // Sends on a thread of its own, because the reply may arrive while bytes are still going out.
    // The sender touches just the socket, while Read uses the client's buffer, so the two do not
    // share data.
    std::thread sender([&] { sent = client.SendUntilRefused(c.start, c.filler, kOffered); });
    auto reply = client.Read();
    // Joined before the counter is read and before an ASSERT can leave the scope with the thread
    // still running.
    sender.join();
    ASSERT_TRUE(reply) << "no reply after " << sent << " bytes";
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("Connection"), "close");
    // Far below what was offered: what the socket buffers hold plus the cap.
    EXPECT_LT(sent.load(), kOffered / 4);
  }
  Client after(running.port());
  ASSERT_TRUE(after.Get("/health"));
}

TEST(Server, ARefusedHandlerThreadGets503AndServingGoesOn) {
  auto gate = std::make_shared<Gate>();
  RunningServer running(testRouter(gate));
  // Keep every thread the pool has busy, so the next request needs a new one.
  std::vector<std::unique_ptr<Client>> slow;
  // Both slow requests must be inside their handlers before thread starts are refused, or they
  // would get the 503 themselves.
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<Client>(running.port()));
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: test\r\n\r\n");
  }
  ASSERT_TRUE(gate->WaitEntered(2));
  {
    // Limited to this block, so that the request after it can get a new thread again.
    RefuseHandlerThreads refuse;
    Client client(running.port());
    auto refused = client.Get("/echo");
    ASSERT_TRUE(refused);
    // The request for which no thread could be started gets an answer with the reason, instead of
    // waiting behind the blocked handlers.
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, "server busy: start handler thread: resource temporarily unavailable\n");
    EXPECT_EQ(refused->header("Content-Type"), "text/plain; charset=utf-8");
    // What runs on the io thread needs no handler thread.
    Client health(running.port());
    auto inline_reply = health.Get("/missing");
    ASSERT_TRUE(inline_reply);
    EXPECT_EQ(inline_reply->status, 404);
  }
  // With the guard gone a thread starts again, although the two slow handlers are still blocked.
  Client client(running.port());
  auto served = client.Get("/echo");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  gate->Open();
  for (auto& c : slow) {
    auto reply = c->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "slow done");
  }
}

TEST(Server, ExpectContinueGetsAnInterimReply) {
  RunningServer running(testRouter());
  Client client(running.port());
  // The body is held back until the interim reply arrives, as a client that sends this header
  // does.
  client.Send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  client.Send("data");
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The blank after "data" marks the end of the body, so nothing else was taken into it.
  EXPECT_NE(reply->body.find("body=data "), std::string::npos) << reply->body;
}

TEST(Server, BlockedHandlersDoNotStallOthers) {
  auto gate = std::make_shared<Gate>();
  RunningServer running(testRouter(gate));
  // More blocked handlers than the pool keeps warm.
  constexpr int kSlow = 4;
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Client>(running.port()));
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: test\r\n\r\n");
  }
  ASSERT_TRUE(gate->WaitEntered(kSlow));

  // /health is registered here without the Inline option, so it does need a pool thread of its own
  // while four others are blocked.
  Client other(running.port());
  for (int i = 0; i < 3; ++i) {
    auto health = other.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "/health");
  }

  // The blocked handlers have to finish normally as well; each slow client then reads its own
  // reply.
  gate->Open();
  for (auto& client : slow) {
    auto reply = client->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "slow done");
  }
}

TEST(Server, ShutdownWaitsForRequestsInProgress) {
  auto gate = std::make_shared<Gate>();
  RunningServer running(testRouter(gate));
  // Has had a full reply and now waits for another request, which is the state that a shutdown may
  // end at once.
  Client idle(running.port());
  ASSERT_TRUE(idle.Get("/health"));
  Client busy(running.port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: test\r\n\r\n");
  ASSERT_TRUE(gate->WaitEntered(1));

  // Runs on another thread because Shutdown blocks until the slow request is done, and the test
  // must look at the server meanwhile.
  auto shutdown = std::async(std::launch::async, [&] { return running.server().Shutdown(10s); });
  // The idle connection goes at once; ListenAndServe returns, and nobody new gets in.
  EXPECT_TRUE(idle.Closed());
  // ListenAndServe returns while a handler is still running, so its return does not mean that the
  // requests are finished; the result of Shutdown does. Served() also uses up the future, so the
  // destructor will not call Shutdown again.
  EXPECT_TRUE(running.Served());
  EXPECT_EQ(testing::ConnectLoopback(running.port()), -1);
  // Shutdown is still waiting for the blocked handler.
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);

  gate->Open();
  auto reply = busy.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "slow done");
  // The reply in progress is delivered in full, and it announces that the connection ends with it.
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(busy.Closed());
  auto result = shutdown.get();
  EXPECT_TRUE(result) << result.error().Text();
}

TEST(Server, ShutdownGivesUpAtItsDeadline) {
  auto gate = std::make_shared<Gate>();
  // Held by pointer so that the server can be destroyed in the middle of the test, with its
  // handler still blocked.
  auto running = std::make_unique<RunningServer>(testRouter(gate));
  Client busy(running->port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: test\r\n\r\n");
  ASSERT_TRUE(gate->WaitEntered(1));

  // The handler stays in the gate far longer than 200 ms, so the deadline has to end the wait.
  auto result = running->server().Shutdown(200ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(Is(result.error(), ErrorKind::Timeout));
  // ListenAndServe itself returns without an error. Taking its result here also keeps the
  // destructor from running a second Shutdown of 5 s.
  EXPECT_TRUE(running->Served());

  // Destroying the server does not wait for the handler: the connection goes
  // with it, and the reply is dropped.
  running.reset();
  EXPECT_TRUE(busy.Closed());
  // Releases the handler, whose server is already gone. It can still use the gate, because its
  // route holds a reference.
  gate->Open();
}

int openDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) {
    // Skips "." and "..". The descriptor opened for the listing itself is in the count and is
    // subtracted at the end.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory itself
}

// The sockets that a child process started now inherits.
int socketsInheritedByChild() {
  int out[2];
  // Both ends are close-on-exec, so the child gets just the copy made for its standard output and
  // the pipe does not distort what is being counted.
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A descriptor made by dup2 does not inherit the close-on-exec flag, so this copy survives the
  // exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // $$ is the shell's own process number. The loop prints the link target of each descriptor that
  // the shell holds.
  const char* argv[] = {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done", nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string listing;
  char chunk[1024];
  // Ends at the end of the pipe. The parent's write end has to be closed before this, or the loop
  // would wait for itself.
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) listing.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (rc != 0) return -1;
  ::waitpid(pid, nullptr, 0);
  int sockets = 0;
  // The link of a socket reads "socket:[number]", so each occurrence of the prefix is one
  // inherited socket.
  for (std::size_t at = listing.find("socket:"); at != std::string::npos; at = listing.find("socket:", at + 1)) ++sockets;
  return sockets;
}

TEST(Server, DeadlinesCloseStalledConnections) {
  ServerOptions options;
  options.read_timeout = 1s;
  options.idle_timeout = 1s;
  options.write_timeout = 1s;
  auto gate = std::make_shared<Gate>();
  int before = 0;
  {
    RunningServer running(testRouter(gate), options);
    // Taken while the server is up but before the clients connect, so it includes the listener.
    // After the block the count must not be above it, or a connection has been left open.
    before = openDescriptors();
    Client silent(running.port());        // never sends a byte
    Client partial(running.port());       // stops in the middle of the headers
    partial.Send("GET /health HTTP/1.1\r\nHost: te");
    Client short_body(running.port());    // stops in the middle of the body
    short_body.Send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    Client idle(running.port());          // goes idle after a request
    ASSERT_TRUE(idle.Get("/health"));
    Client slow(running.port());          // its handler outlives the write deadline
    slow.Send("GET /slow HTTP/1.1\r\nHost: test\r\n\r\n");
    ASSERT_TRUE(gate->WaitEntered(1));
    EXPECT_EQ(socketsInheritedByChild(), 0);  // the server's listener and connections are close-on-exec

    // The five connections are stuck at different stages: before the first byte, in the headers,
    // in the body, between requests and in the handler. The server has to close each without an
    // answer.
    EXPECT_TRUE(silent.Closed());
    EXPECT_TRUE(partial.Closed());
    EXPECT_TRUE(short_body.Closed());
    EXPECT_TRUE(idle.Closed());
    // The handler is still waiting in the gate at this point, so it is the write deadline that
    // ends the connection.
    EXPECT_TRUE(slow.Closed());

    // The handler ends after its connection; the server still serves.
    gate->Open();
    Client after(running.port());
    ASSERT_TRUE(after.Get("/health"));
  }
  // Every connection of the server is gone, its listener too (the last
  // handler may let go of the server's state a moment later).
  for (int i = 0; i < 500 && openDescriptors() > before; ++i) std::this_thread::sleep_for(10ms);
  // An upper bound, because the server's own descriptors were counted before and are gone by now.
  EXPECT_LE(openDescriptors(), before);
}


// ---------------------------------------------------------------------------
// Streamed bodies, file replies, progress deadlines

// A folder of the test's own beside its binary (in the build tree, not /tmp),
// removed at the end.
class Scratch {
 public:
  Scratch() {
    // The test's directory is found through the link to its own program, so it does not depend on
    // the working directory. mkdtemp writes the final name into the string in place of the six X
    // characters, which is why it gets the mutable data().
    std::string pattern = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "httpd_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    // The overload with an error code does not throw on a file system error, as a destructor must
    // not.
    std::filesystem::remove_all(path_, ignored);
  }
  std::string path(std::string_view name) const { return (path_ / name).string(); }
  void Write(std::string_view name, std::string_view content) const {
    // The temporary stream is closed at the end of the statement, so the content is on file when
    // the call returns. Binary mode keeps the bytes as given.
    std::ofstream(path(name), std::ios::binary) << content;
  }

 private:
  std::filesystem::path path_;
};

// Pseudo-random bytes: no run of them looks like a multipart delimiter.
void writePattern(const std::string& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(42);
  // 65,536 words of 8 bytes make blocks of 512 KiB, so a large file is written without holding it
  // in memory. The last block is cut to the size that is left, and the fixed seed gives the same
  // file each time.
  std::vector<std::uint64_t> block(1 << 16);
  while (size > 0) {
    for (auto& word : block) word = random();
    std::size_t n = std::min(size, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

// A command's standard output; the exit status in `status`.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  int rc = ::pclose(pipe);
  // -1 covers a command that a signal ended, as distinct from one that returned a status. Standard
  // error is not captured.
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// 262,144,000 bytes. /upload accepts exactly this much, and the curl test makes its source file
// just as large to hit the boundary.
constexpr std::uint64_t kUploadLimit = 250u << 20;

std::shared_ptr<Router> streamRouter(const Scratch& scratch) {
  // The /file and /upload handlers refer to the Scratch object, so it must outlive the server.
  // Tests therefore declare it before the RunningServer, which is then destroyed first.
  auto router = testRouter();
  // Takes one byte more than it accepts and answers an oversized body itself.
  Router::RouteOptions streamed{.max_body_bytes = 101, .stream_body = true};
  router->Handle("/put", [](const Request& r) {
    // Asking for 101 bytes is enough to tell 100 from too many: a result longer than 100 proves
    // the excess without the rest being read.
    auto body = ReadAtMost(r, 101);
    if (!body) return Response{400, {}, body.error().Text() + "\n"};
    if (body->size() > 100) return Response{413, {}, "file exceeds limit\n"};
    return Response{200, {}, "put " + std::to_string(body->size()) + " " + *body};
  }, streamed);
  // Reads everything up to the route's limit of 100 bytes.
  router->Handle("/all", [](const Request& r) {
    // A cap of 1 GiB never applies here, so it is the route's own limit of 100 that makes the read
    // fail.
    auto body = ReadAtMost(r, std::size_t{1} << 30);
    if (!body) {
      // The kind of error decides the status: 408 for a timeout, 413 for invalid input, 400 for
      // the rest. Malformed chunks count as invalid input, which is why the test below expects 413
      // for them.
      int status = Is(body.error(), ErrorKind::Timeout) ? 408 : Is(body.error(), ErrorKind::InvalidInput) ? 413 : 400;
      return Response{status, {}, body.error().Text() + "\n"};
    }
    return Response{200, {}, "all " + std::to_string(body->size())};
  }, Router::RouteOptions{.max_body_bytes = 100, .stream_body = true});
  // A whole body with a limit above the server's.
  router->Handle("/whole", [](const Request& r) { return Response{200, {}, "whole " + std::to_string(r.body.size())}; },
                 Router::RouteOptions{.max_body_bytes = 1000});
  router->Handle("/file", [&scratch](const Request& r) {
    std::string name = r.QueryValue("name").value_or("");
    UniqueFd fd(::open(scratch.path(name).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Response{404, {}, "no file\n"};
    // The descriptor moves into ServeFile, so it is not closed by this handler's own UniqueFd.
    Response response = ServeFile(r, std::move(fd), name);
    response.SetHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
    response.SetHeader("Content-Length", "999999");  // what a handler may set; the frame sends the true length
    return response;
  });
  // The "file" part of a multipart body into a file, refused at the limit plus one.
  router->Handle("/upload", [&scratch](const Request& r) {
    // Fails on the headers alone when the request is not multipart, before any of the body is
    // read.
    auto reader = MultipartReader::Open(r);
    if (!reader) return Response{400, {}, reader.error().Text() + "\n"};
    for (;;) {
      auto part = reader->NextPart();
      if (!part) return Response{400, {}, part.error().Text() + "\n"};
      // An empty part means that the body ended without one named "file".
      if (!*part) return Response{400, {}, "missing file part\n"};
      // Goes on to the next part without reading this one.
      if ((*part)->name != "file") continue;
      std::ofstream out(scratch.path("uploaded"), std::ios::binary);
      std::vector<char> buffer(256 * 1024);
      std::uint64_t total = 0;
      for (;;) {
        auto n = reader->Read(buffer.data(), buffer.size());
        if (!n) return Response{400, {}, n.error().Text() + "\n"};
        if (*n == 0) break;
        total += *n;
        // Checked before the write, so the file on disk never exceeds the limit. The route accepts
        // 1 MiB more than this, which leaves room for the multipart framing and lets this check
        // decide, not the server's.
        if (total > kUploadLimit) return Response{413, {}, "file exceeds limit\n"};
        out.write(buffer.data(), static_cast<std::streamsize>(*n));
      }
      return Response{200, {}, "uploaded " + std::to_string(total)};
    }
  }, Router::RouteOptions{.max_body_bytes = kUploadLimit + (1u << 20), .stream_body = true});
  return router;
}

// Each case states whether the connection survives. It does when the body was read to its end, and
// it closes when the reply went out with part of the body still unread or unreadable.
TEST(Server, RoutesChooseTheirBodyLimitAndHowToReadIt) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool closes;
  };
  // Bodies are cut from this string. In the chunked case hexadecimal 64 is 100 bytes, so one more
  // chunk of a single byte passes the limit of /all.
  const std::string big(1000, 'z');
  const Case cases[] = {
      {"streamed, within what the handler takes",
       "POST /put HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 200, "put 5 hello", false},
      {"streamed, chunked", "POST /put HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", 200,
       "put 5 hello", false},
      // The handler's own 413, not the frame's; the rest of the body is not read.
      {"streamed, longer than the handler takes", "POST /put HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + big, 413,
       "file exceeds limit\n", true},
      {"streamed, declared far beyond any limit", "POST /put HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n" + big,
       413, "file exceeds limit\n", true},
      {"streamed, over the route's limit", "POST /all HTTP/1.1\r\nContent-Length: 101\r\n\r\n" + big.substr(0, 101),
       413, "request body too large\n", true},
      {"streamed, at the route's limit", "POST /all HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + big.substr(0, 100), 200,
       "all 100", false},
      {"streamed, chunked over the route's limit",
       "POST /all HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + big.substr(0, 100) + "\r\n1\r\nz\r\n0\r\n\r\n",
       413, "request body too large\n", true},
      {"streamed, a chunk-size line that never ends",
       "POST /all HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1" + std::string(100 * 1024, '0'), 413,
       "request body too large\n", true},
      {"streamed, malformed chunk", "POST /all HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 413,
       "malformed request body: bad chunk\n", true},
      // The reader stops at the closing delimiter; the line break after it is
      // already here and does not cost the connection.
      {"streamed multipart, read to its closing delimiter",
       "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 66\r\n\r\n"
       "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nhello\r\n--b--\r\n",
       200, "uploaded 5", false},
      {"whole, the route's limit above the server's",
       "POST /whole HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + big, 200, "whole 1000", false},
      {"whole, over the route's limit", "POST /whole HTTP/1.1\r\nContent-Length: 1001\r\n\r\n" + big + "z", 413,
       "request body too large\n", true},
      {"whole, every other route keeps the server's", "POST /echo HTTP/1.1\r\nContent-Length: 21\r\n\r\n" + big.substr(0, 21),
       413, "request body too large\n", true},
  };
  Scratch scratch;
  ServerOptions options;
  // The server's own limit is kept tiny. That /whole takes 1000 bytes shows that a route's limit
  // replaces it, and that /echo refuses 21 shows that it still holds elsewhere.
  options.max_body_bytes = 20;
  RunningServer running(streamRouter(scratch), options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(running.port());
    client.Send(c.request);
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    if (c.closes) {
      EXPECT_EQ(reply->header("Connection"), "close");
      EXPECT_TRUE(client.Closed());
    } else {
      // A body read to its end leaves the connection for the next request.
      auto next = client.Get("/health");
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "/health");
    }
  }
}

// The token is checked on the headers: a refused request never reaches its
// handler, and a body it carries is not read (the connection then closes).
TEST(Server, RefusedOnTheHeadersBeforeTheHandlerOrTheBody) {
  // Counts runs of the handler. It must stay at 0 through the refused requests, whatever their
  // replies say.
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto router = accessRouter();
  router->Handle("/counted", [ran](const Request& r) {
    ++*ran;
    auto body = ReadAtMost(r, 1 << 20);
    return Response{200, {}, "read " + std::to_string(body ? body->size() : 0)};
  }, Router::RouteOptions{.max_body_bytes = 1 << 20, .stream_body = true});
  ServerOptions options;
  options.access = withToken("s3cret-token");
  RunningServer running(router, options);
  const std::string token = "Authorization: Bearer s3cret-token\r\n";

  struct Case {
    const char* name;
    std::string request;
    std::string body;
    bool closes;
  };
  // What decides about the connection is the body: a refused request without one leaves nothing
  // behind, while an unread body would stand in front of the next request.
  const Case cases[] = {
      {"no body: the connection stays for the next request", "GET /control HTTP/1.1\r\nHost: t\r\n\r\n",
       "unauthorized\n", false},
      {"a streamed body that never comes in whole",
       "POST /counted HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\npart of it", "unauthorized\n", true},
      {"100-continue: refused without asking for the body",
       "POST /counted HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "unauthorized\n", true},
      {"a whole body on a JSON route", "POST /service HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc",
       "{\"error\":\"unauthorized\"}\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(running.port());
    client.Send(c.request);
    auto refused = client.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body, c.body);
    EXPECT_EQ(refused->header("WWW-Authenticate"), "Bearer");
    if (c.closes) {
      EXPECT_EQ(refused->header("Connection"), "close");
      EXPECT_TRUE(client.Closed());
    } else {
      // The same connection, now with the token, so the refusal has no lasting effect on it.
      auto next = client.Get("/control", token);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "ran");
    }
  }
  EXPECT_EQ(ran->load(), 0);
  {
    SCOPED_TRACE("with the token the body is read");
    Client client(running.port());
    client.Send("POST /counted HTTP/1.1\r\nHost: t\r\n" + token + "Content-Length: 5\r\n\r\nhello");
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "read 5");
    // Sent without a token, and it passes, since /health is registered as open.
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "ran");
  }
  EXPECT_EQ(ran->load(), 1);
}

TEST(Server, StreamedBodiesAskForContinueOnlyWhenRead) {
  Scratch scratch;
  RunningServer running(streamRouter(scratch));
  {
    // Read: the interim reply comes when the handler wants the body.
    Client client(running.port());
    // The body is held back, so the handler's read can only succeed if asking for it sends the
    // interim reply.
    client.Send("POST /put HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    auto interim = client.Read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    client.Send("abc");
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "put 3 abc");
  }
  {
    // Refused before reading: the answer and no interim reply; the body never comes.
    Client client(running.port());
    // text/plain makes the multipart reader refuse at once. The first reply is then the 400, not a
    // 100, and the connection closes because the announced 3 bytes were never taken.
    client.Send("POST /upload HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "invalid multipart body: not a multipart content type\n");
    EXPECT_TRUE(client.Closed());
  }
}

TEST(Server, StreamedBodiesHaveProgressDeadlines) {
  ServerOptions options;
  // Applies to the gaps between bytes of a streamed body, not to the whole: the first client below
  // takes longer in all and passes, the second goes silent and fails.
  options.read_timeout = 1s;
  Scratch scratch;
  RunningServer running(streamRouter(scratch), options);
  {
    // Moving all along, and slower in all than the read timeout.
    Client client(running.port());
    client.Send("POST /all HTTP/1.1\r\nContent-Length: 30\r\n\r\n");
    // Thirty pauses of 100 ms would take 3 s; from 2.5 s on the sleeps return at once and the
    // remaining bytes follow without a pause. The body thus takes about 2.5 s, while no gap comes
    // near 1 s.
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_until(std::min(until, std::chrono::steady_clock::now() + 100ms));
      client.Send("x");
    }
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "all 30");
  }
  {
    // Stalled: the handler's read fails, and it answers.
    Client client(running.port());
    // 4 of the 30 announced bytes, then silence.
    client.Send("POST /all HTTP/1.1\r\nContent-Length: 30\r\n\r\nhalf");
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    // The read ends in a timeout error, which the /all handler turns into this status.
    EXPECT_EQ(reply->status, 408);
    EXPECT_EQ(reply->body, "read request body: i/o timeout\n");
    EXPECT_TRUE(client.Closed());
  }
}

// A body that trickles in keeps its progress deadline alive byte by byte;
// the minimum rate ends it, counted over time spent waiting for the client.
TEST(Server, StreamedBodiesSlowerThanTheMinimumRateFail) {
  ServerOptions options;
  // Far longer than the test needs, so that the rate and not the progress deadline ends the slow
  // request.
  options.read_timeout = 5s;
  // 1 MiB/s over a window of 200 ms would be about 209,715 bytes. A body of 100 bytes cannot reach
  // that, yet the fast client passes because its bytes are there at once and the server hardly
  // waits for it.
  options.min_body_rate = 1 << 20;
  options.body_rate_window = 200ms;
  Scratch scratch;
  RunningServer running(streamRouter(scratch), options);
  {
    Client fast(running.port());
    fast.Send("POST /all HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
    auto reply = fast.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "all 100");
  }
  Client slow(running.port());
  slow.Send("POST /all HTTP/1.1\r\nContent-Length: 100\r\n\r\nx");
  std::atomic<bool> answered{false};
  // Runs beside the blocking Read. With the first byte it sends at most 99 of the 100 announced,
  // so the body can never complete and the reply has to come from the rate check.
  std::thread trickle([&] {
    // A byte each 10 ms, far within the read timeout, until the reply comes.
    for (int i = 0; i < 98 && !answered; ++i) {
      std::this_thread::sleep_for(10ms);
      slow.Send("x");
    }
  });
  auto reply = slow.Read();
  // Set before the join, so the sender stops after its current pause.
  answered = true;
  trickle.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 408);
  EXPECT_TRUE(reply->body.starts_with("read request body: too slow: ")) << reply->body;
  EXPECT_NE(reply->body.find(" bytes in 200ms, under 1048576 bytes/s\n"), std::string::npos) << reply->body;
  EXPECT_EQ(reply->header("Connection"), "close");
}

// A keep-alive connection that got /echo served, so it holds a counted slot.
std::unique_ptr<Client> holdSlot(int port) {
  for (int i = 0; i < 200; ++i) {
    auto client = std::make_unique<Client>(port);
    auto reply = client->Get("/echo");
    // /echo is a pool route, which a connection past the cap does not get served; a 200 therefore
    // proves that this one counts. The caller must keep the client, as destroying it gives the
    // slot back.
    if (reply && reply->status == 200) return client;
    std::this_thread::sleep_for(10ms);  // a slot of an earlier connection not given back yet
  }
  return nullptr;
}

TEST(Server, ConnectionsPastTheCapWaitInALaneThatServesOnlyInlineProbes) {
  auto router = testRouter();
  // Inline, so it can be answered for connections beyond the cap. The /health route of this router
  // is not.
  router->Handle("/live", [](const Request&) { return Response{200, {}, "alive"}; }, Router::Dispatch::Inline);
  ServerOptions options;
  options.max_connections = 2;
  RunningServer running(router, options);
  std::vector<std::unique_ptr<Client>> held;
  // Uses up both slots, so that the connections after this wait in the lane.
  for (int i = 0; i < 2; ++i) {
    held.push_back(holdSlot(running.port()));
    ASSERT_NE(held.back(), nullptr);
  }

  // The lane fills with clients that send nothing; one more pushes out the
  // oldest, and a probe still gets its answer.
  constexpr std::size_t kLane = 32;
  // These 32 fill the lane and are kept open. The probe is the 33rd and takes the place of
  // silent[0], the one that has waited longest.
  std::vector<std::unique_ptr<Client>> silent;
  for (std::size_t i = 0; i < kLane; ++i) silent.push_back(std::make_unique<Client>(running.port()));
  {
    Client probe(running.port());
    auto reply = probe.Get("/live");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "alive");
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(probe.Closed());
  }
  EXPECT_TRUE(silent[0]->Closed());

  struct Case {
    const char* name;
    std::string request;
  };
  // In the lane a request is served only if its route is inline and it has no body; both of these
  // fail one condition and are told to come back later.
  const Case refused[] = {
      {"a pool route", "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"an inline route with a body", "POST /live HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Client client(running.port());
    client.Send(c.request);
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, "server busy: too many connections\n");
    EXPECT_EQ(reply->header("Retry-After"), "1");
    EXPECT_EQ(reply->header("Connection"), "close");
  }

  // The held connections still serve, and a slot given back is taken again.
  auto again = held[1]->Get("/echo");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // The server notices the closed connection a little later, which is why holdSlot tries
  // repeatedly.
  held[0].reset();
  EXPECT_NE(holdSlot(running.port()), nullptr);
}

TEST(Server, RequestBodiesShareOneMemoryBudget) {
  ServerOptions options;
  // As large as the largest body allowed, so one body can take it all and two of 60 bytes cannot
  // be held together.
  options.body_budget_bytes = 100;
  options.max_body_bytes = 100;
  Scratch scratch;
  RunningServer running(streamRouter(scratch), options);
  // Builds the headers only; the caller appends the body, or leaves it out to keep the request
  // unfinished. Lines in extra need their own line breaks.
  auto post = [](std::size_t length, std::string_view extra = "") {
    return "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           std::string(extra) + "\r\n";
  };
  // Its share is taken once the headers are in, before "100 Continue".
  Client first(running.port());
  // Reserves 60 of the 100 bytes and then waits, so 40 are left for the cases below.
  first.Send(post(60, "Expect: 100-continue\r\n"));
  auto interim = first.Read();
  ASSERT_TRUE(interim);
  ASSERT_EQ(interim->status, 100);

  const std::string sixty(60, 'b');
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Next to the 60 reserved bytes another 60 do not fit, while 40 fit exactly. A chunked body of
  // one byte is refused too: its length is not known in advance, so the route's full 100 are asked
  // for.
  const Case cases[] = {
      {"a body that does not fit beside it", post(60) + sixty, 503},
      {"a chunked body takes its route's limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nc\r\n0\r\n\r\n", 503},
      {"a streamed body takes its read buffer", "POST /put HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\np", 503},
      {"what fits is read", post(40) + std::string(40, 'd'), 200},
      {"a request without a body takes nothing", "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(running.port());
    client.Send(c.request);
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(reply->body, "server busy: too many request bodies at once\n");
      EXPECT_EQ(reply->header("Retry-After"), "1");
      EXPECT_TRUE(client.Closed());
    }
  }

  // Given back once its handler is done: the next body of that size fits,
  // on the same connection too.
  first.Send(std::string(60, 'a'));
  // With its body complete the first request is answered, and its 60 bytes are free again.
  auto reply = first.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("body=" + std::string(60, 'a') + " "), std::string::npos);
  // The second request needs the whole budget, so it passes only if the one before it has given
  // its share back.
  for (const std::string& request : {post(60) + sixty, post(100) + std::string(100, 'e')}) {
    Client client(running.port());
    client.Send(request);
    auto next = client.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
  // The whole budget once more, on the connection that held 60 bytes earlier.
  first.Send(post(100) + std::string(100, 'f'));
  auto last = first.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
}

TEST(Server, LimitSettingsFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::size_t connections, budget, rate;
    std::chrono::milliseconds window;
    std::vector<std::string> lines;
  };
  // A fresh copy with no settings applied; its write and read deadlines are not part of what is
  // checked here.
  const ServerOptions defaults;
  // Sizes and rates are whole numbers with blanks around them allowed, and durations need a unit:
  // "1m30s" is 90 s, while "30" is refused. An invalid value leaves the default in place and adds
  // one line that names the setting, the value and what is used instead. 0 is valid for the rate
  // but not for the connections.
  const Case cases[] = {
      {"unset: the defaults", {}, 128, 16u << 20, 64u << 10, 30s, {}},
      {"each set",
       {{"KVR_HTTP_MAX_CONNECTIONS", "500"}, {"KVR_HTTP_BODY_BUDGET", " 33554432 "},
        {"KVR_HTTP_MIN_BODY_RATE", "0"}, {"KVR_HTTP_BODY_RATE_WINDOW", "1m30s"}},
       500, 32u << 20, 0, 90s, {}},
      {"a short window", {{"KVR_HTTP_BODY_RATE_WINDOW", "250ms"}}, 128, 16u << 20, 64u << 10, 250ms, {}},
      {"out of range or malformed",
       {{"KVR_HTTP_MAX_CONNECTIONS", "0"}, {"KVR_HTTP_BODY_BUDGET", "1000"}, {"KVR_HTTP_MIN_BODY_RATE", "fast"},
        {"KVR_HTTP_BODY_RATE_WINDOW", "30"}},
       128, 16u << 20, 64u << 10, 30s,
       {"[http] invalid KVR_HTTP_MAX_CONNECTIONS=\"0\": want a whole number of at least 1 (using 128)",
        "[http] invalid KVR_HTTP_BODY_BUDGET=\"1000\": want a whole number of at least 1048576 (using 16777216)",
        "[http] invalid KVR_HTTP_MIN_BODY_RATE=\"fast\": want a whole number of at least 0 (using 65536)",
        "[http] invalid KVR_HTTP_BODY_RATE_WINDOW=\"30\": want a duration of at least 1ms (using 30s)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    // The settings are looked up through this function, so the test does not have to change the
    // environment of its own process.
    auto lines = ApplyLimitSettings(options, [&](const char* name) -> std::optional<std::string> {
      for (const auto& [key, value] : c.env) {
        if (std::string_view(key) == name) return value;
      }
      return std::nullopt;
    });
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(options.max_connections, c.connections);
    EXPECT_EQ(options.body_budget_bytes, c.budget);
    EXPECT_EQ(options.min_body_rate, c.rate);
    EXPECT_EQ(options.body_rate_window, c.window);
  }
}

// What a file reply sends, request by request, on one connection.
TEST(Server, ServeFileAnswersRangesAndConditions) {
  Scratch scratch;
  const std::string text = "0123456789abcdefghij";
  scratch.Write("a.txt", text);
  scratch.Write("image", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  scratch.Write("blob", std::string("\x01\x02\x03", 3));
  scratch.Write("page", "  <html><body>");
  scratch.Write("empty.log", "");
  // The file's size and modification time are read back, because the expected entity tag is built
  // from them.
  struct stat st{};
  ASSERT_EQ(::stat(scratch.path("a.txt").c_str(), &st), 0);
  // A weak tag made of the size and the modification time in nanoseconds, both in hexadecimal: 20
  // bytes give "14".
  const std::string etag = "W/\"14-" + fmt::format("{:x}", static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                                                                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec)) + "\"";
  RunningServer running(streamRouter(scratch));
  Client client(running.port());
  auto full = client.Get("/file?name=a.txt");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->body, text);
  // The true size, although the handler set 999999.
  EXPECT_EQ(full->header("Content-Length"), "20");
  EXPECT_EQ(full->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(full->header("Accept-Ranges"), "bytes");
  EXPECT_EQ(full->header("ETag"), etag);
  EXPECT_EQ(full->header("Content-Disposition"), "attachment; filename=\"a.txt\"");
  // Kept in the server's own wording, so the conditional cases can send exactly this date back.
  const std::string modified = full->header("Last-Modified");
  ASSERT_TRUE(modified.ends_with(" GMT")) << modified;

  struct Case {
    const char* name;
    std::string file;
    std::string headers;
    int status;
    std::string body;
    std::string content_range = "";
    std::string type = "text/plain; charset=utf-8";
  };
  // Ranges are inclusive and count from 0: "-3" of 20 bytes is 17-19. 0-15 and 1-15 together ask
  // for 31 bytes, more than the file, so it is sent whole. If-None-Match compares tags loosely,
  // while If-Match and If-Range need a strong tag, which this one is not. The dates cover the
  // three forms that HTTP allows.
  const Case cases[] = {
      {"one range", "a.txt", "Range: bytes=2-5\r\n", 206, "2345", "bytes 2-5/20"},
      {"open range", "a.txt", "Range: bytes=15-\r\n", 206, "fghij", "bytes 15-19/20"},
      {"suffix range", "a.txt", "Range: bytes=-3\r\n", 206, "hij", "bytes 17-19/20"},
      {"range past the end is clipped", "a.txt", "Range: bytes=18-100\r\n", 206, "ij", "bytes 18-19/20"},
      {"ranges asking for more than the file: all of it", "a.txt", "Range: bytes=0-15,1-15\r\n", 200, text},
      {"no range overlaps", "a.txt", "Range: bytes=20-30\r\n", 416, "invalid range\n", "bytes */20"},
      {"not a byte range", "a.txt", "Range: items=1-2\r\n", 416, "invalid range\n", "bytes */20"},
      {"reversed range", "a.txt", "Range: bytes=5-2\r\n", 416, "invalid range\n", "bytes */20"},
      {"If-None-Match with our tag", "a.txt", "If-None-Match: \"x\", " + etag + "\r\n", 304, "", "", ""},
      {"If-None-Match with the tag made strong", "a.txt", "If-None-Match: " + etag.substr(2) + "\r\n", 304, "", "", ""},
      {"If-None-Match with another tag", "a.txt", "If-None-Match: W/\"other\"\r\n", 200, text},
      {"If-Modified-Since the file's time", "a.txt", "If-Modified-Since: " + modified + "\r\n", 304, "", "", ""},
      {"If-Modified-Since long ago", "a.txt", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 200, text},
      {"If-None-Match wins over If-Modified-Since", "a.txt",
       "If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified + "\r\n", 200, text},
      {"If-Match a weak tag never matches", "a.txt", "If-Match: " + etag + "\r\n", 412, "", "", ""},
      {"If-Match any", "a.txt", "If-Match: *\r\n", 200, text},
      {"If-Unmodified-Since long ago", "a.txt", "If-Unmodified-Since: Sunday, 06-Nov-94 08:49:37 GMT\r\n", 412, "", "",
       ""},
      {"If-Range by the file's date", "a.txt", "Range: bytes=0-1\r\nIf-Range: " + modified + "\r\n", 206, "01",
       "bytes 0-1/20"},
      {"If-Range by another date: the whole file", "a.txt",
       "Range: bytes=0-1\r\nIf-Range: Sun Nov  6 08:49:37 1994\r\n", 200, text},
      {"If-Range by tag: the whole file", "a.txt", "Range: bytes=0-1\r\nIf-Range: " + etag + "\r\n", 200, text},
      {"sniffed image", "image", "", 200, std::string("\x89PNG\r\n\x1a\nrest", 12), "", "image/png"},
      {"sniffed binary", "blob", "", 200, std::string("\x01\x02\x03", 3), "", "application/octet-stream"},
      {"sniffed html", "page", "", 200, "  <html><body>", "", "text/html; charset=utf-8"},
      {"empty file", "empty.log", "", 200, ""},
      {"empty file, any range", "empty.log", "Range: bytes=0-\r\n", 416, "invalid range\n", "bytes */0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one connection, so a reply without a body, such as a 304, must also leave
    // nothing behind that would spoil the next.
    auto reply = client.Get("/file?name=" + c.file, c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->header("Content-Range"), c.content_range);
    // A 304 keeps the tag, so that the client can renew its copy, and drops the headers that
    // describe a body.
    if (c.status == 304) {
      EXPECT_FALSE(reply->has("Content-Length"));
      EXPECT_FALSE(reply->has("Last-Modified"));
      EXPECT_EQ(reply->header("ETag"), etag);
    } else if (c.status != 412) {
      EXPECT_EQ(reply->header("Content-Type"), c.type);
    }
  }

  // Several ranges: multipart/byteranges.
  auto multi = client.Get("/file?name=a.txt", "Range: bytes=0-1, 5-6,-2\r\n");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  const std::string type = multi->header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is chosen by the server, so it is taken from the header and then used to build
  // the expected body.
  const std::string mark = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi->body, "--" + mark + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                             "\r\n--" + mark + "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
                             "\r\n--" + mark + "\r\nContent-Range: bytes 18-19/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nij" +
                             "\r\n--" + mark + "--\r\n");

  // HEAD: the headers of GET and no body, as the next reply on the connection shows.
  client.Send("HEAD /file?name=a.txt HTTP/1.1\r\nHost: test\r\n\r\n");
  auto head = client.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "20");
  EXPECT_EQ(head->header("ETag"), etag);
  auto after = client.Get("/health");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "/health");
}

TEST(Server, FileRepliesHaveProgressDeadlines) {
  // A client that reads steadily but takes longer in all than the write
  // timeout gets the whole file.
  ServerOptions options;
  // The download below takes about 2.4 s, so it can succeed only if the deadline starts again
  // whenever the client takes more data.
  options.write_timeout = 1s;
  Scratch scratch;
  // 24 MiB, more than the socket buffers are expected to hold, so the server has to wait for the
  // slow reader.
  constexpr std::size_t kSize = 24u << 20;
  writePattern(scratch.path("big.bin"), kSize);
  RunningServer running(streamRouter(scratch), options);
  Client client(running.port());
  client.Send("GET /file?name=big.bin HTTP/1.1\r\nHost: test\r\n\r\n");
  std::size_t received = 0;
  char chunk[64 * 1024];
  const auto started = std::chrono::steady_clock::now();
  // received counts the reply's headers along with the file, so it goes past kSize. The upper
  // bound ends the loop there, without waiting for more on a connection that stays open.
  for (ssize_t n; received < kSize + 200 && (n = client.RecvSome(chunk, sizeof chunk)) > 0;) {
    // The remainder used below is smaller than n just when this read crossed a MiB mark: with
    // received at 1,050,000 after a read of 4096, it is 1424. That gives 24 pauses of 100 ms for
    // the file.
    received += static_cast<std::size_t>(n);
    // About 1 MiB each 100 ms: 2.4 s in all.
    if (received % (1u << 20) < static_cast<std::size_t>(n)) std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(received, kSize);
  // Checks the premise: on a faster run the test would pass without having shown anything about
  // the deadline.
  EXPECT_GT(std::chrono::steady_clock::now() - started, options.write_timeout) << "the test did not read slowly";
}

TEST(Server, CurlUploadsAndDownloadsWholeFiles) {
  Scratch scratch;
  RunningServer running(streamRouter(scratch));
  const std::string base = "http://127.0.0.1:" + std::to_string(running.port());
  const std::string source = scratch.path("source.jar");
  // Exactly at the limit, so the first upload must pass and one byte more must fail.
  writePattern(source, kUploadLimit);

  // A multipart upload of the limit exactly, streamed to a file.
  int status = 0;
  // The body goes to a file and -w prints the status code, so the captured output is the code
  // alone. The additional field comes after the file, and the handler answers without reading it.
  std::string code = run("curl -sS -o " + scratch.path("upload.out") + " -w '%{http_code}' -F 'file=@" + source + "' -F other=x " +
                         base + "/upload", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(code, "200");
  EXPECT_EQ(run("cat " + scratch.path("upload.out")), "uploaded " + std::to_string(kUploadLimit));
  // cmp is silent when the files agree, and only then does echo run; a difference therefore gives
  // another output than "same".
  EXPECT_EQ(run("cmp " + source + " " + scratch.path("uploaded") + " && echo same"), "same\n");

  // Downloads of it: whole, a range, HEAD and a conditional one.
  code = run("curl -sS -o " + scratch.path("down") + " -w '%{http_code}' '" + base + "/file?name=source.jar'");
  EXPECT_EQ(code, "200");
  EXPECT_EQ(run("cmp " + source + " " + scratch.path("down") + " && echo same"), "same\n");
  // Both ends are included, which makes 1,000,000 bytes.
  code = run("curl -sS -r 100000000-100999999 -o " + scratch.path("part") + " -w '%{http_code}' '" + base +
             "/file?name=source.jar'");
  EXPECT_EQ(code, "206");
  // tail counts from 1, so byte 100000000 of the range is its byte 100000001.
  EXPECT_EQ(run("tail -c +100000001 " + source + " | head -c 1000000 | cmp - " + scratch.path("part") + " && echo same"),
            "same\n");
  std::string head = run("curl -sS -I '" + base + "/file?name=source.jar'");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kUploadLimit) + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/java-archive\r\n"), std::string::npos) << head;
  // With a file name, -z sends that file's modification time as If-Modified-Since. It is the very
  // file being served, so the answer is 304.
  code = run("curl -sS -o /dev/null -w '%{http_code}' -z " + source + " '" + base + "/file?name=source.jar'");
  EXPECT_EQ(code, "304");

  // One byte more is refused at the limit plus one, without the rest being read.
  {
    std::ofstream grow(source, std::ios::binary | std::ios::app);
    grow << 'x';
  }
  // The server may close while curl is still sending, so curl's complaint is discarded and its
  // exit status is not looked at; the status code and the reply text count.
  code = run("curl -sS -o " + scratch.path("upload.out") + " -w '%{http_code}' -F 'file=@" + source + "' " + base +
             "/upload 2>/dev/null");
  EXPECT_EQ(code, "413");
  EXPECT_EQ(run("cat " + scratch.path("upload.out")), "file exceeds limit\n");
}

TEST(Server, ListenErrors) {
  // Something already listens on all interfaces at this port.
  int port = testing::FreePort();
  int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With IPV6_V6ONLY off, the socket covers IPv4 as well, so the port is taken for each of the
  // addresses tried below.
  int off = 0;
  ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  any.sin6_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  struct Case {
    std::string address;
    std::string want;
  };
  const std::string p = std::to_string(port);
  // An address that can be read but not bound is repeated in the error in resolved form, which is
  // why "localhost" appears as 127.0.0.1. An address that cannot be read fails before a socket is
  // involved, so those cases do not depend on the port held above.
  const Case cases[] = {
      {":" + p, "listen tcp :" + p + ": bind: address already in use"},
      {"127.0.0.1:" + p, "listen tcp 127.0.0.1:" + p + ": bind: address already in use"},
      {"localhost:" + p, "listen tcp 127.0.0.1:" + p + ": bind: address already in use"},
      {"abc", "listen tcp: address abc: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ServerOptions options;
    options.address = c.address;
    Server server(options, agentRouter());
    auto result = server.ListenAndServe();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.want);
  }
  ::close(holder);
}

TEST(Server, NoIoThreadIsAnErrorAndFewerServe) {
  struct Refuse {
    // allowed is the number of io threads that may start before the refusals begin.
    explicit Refuse(int allowed) {
      refuse_thread_start = [allowed](std::string_view what) mutable {
        // The name is compared first, so other threads do not use up the count. With allowed at 1
        // the first io thread finds 1 and starts, and the second finds 0 and is refused.
        return what == "http io thread" && allowed-- <= 0;
      };
    }
    ~Refuse() { refuse_thread_start = nullptr; }
  };
  {
    Refuse refuse(0);
    ServerOptions options;
    options.address = "127.0.0.1:" + std::to_string(testing::FreePort());
    Server server(options, testRouter());
    // With no io thread nothing could be served, so the call returns an error instead of
    // listening.
    auto result = server.ListenAndServe();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "start http io thread: resource temporarily unavailable");
  }
  // One of the two starts: every connection goes to the one that runs.
  Refuse refuse(1);
  // Built after the guard and therefore destroyed before it, so the refusal covers the server's
  // whole life.
  RunningServer running(testRouter());
  // Several connections, because one handed to the thread that did not start would get no answer.
  for (int i = 0; i < 4; ++i) {
    Client client(running.port());
    auto reply = client.Get("/health");
    ASSERT_TRUE(reply) << "connection " << i;
    EXPECT_EQ(reply->body, "/health");
  }
}

TEST(Server, OnListeningRunsOnceTheSocketAccepts) {
  ServerOptions options;
  const int port = testing::FreePort();
  options.address = "127.0.0.1:" + std::to_string(port);
  std::promise<bool> accepted;
  // Called from inside ListenAndServe, and it connects to the very port being opened. A promise
  // takes one value, so the hook has to run a single time.
  options.on_listening = [&] {
    int fd = testing::ConnectLoopback(port);
    accepted.set_value(fd >= 0);
    if (fd >= 0) ::close(fd);
  };
  Server server(options, testRouter());
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  auto answer = accepted.get_future();
  // Bounded, so a hook that is never called fails the test rather than blocking it; get() below is
  // then sure not to wait.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  ASSERT_TRUE(server.Shutdown(std::chrono::seconds(10)));
  EXPECT_TRUE(serving.get());
}

// What runs in on_bound sees no request served: a client that connects
// meanwhile waits in the backlog and is answered once it returned.
TEST(Server, OnBoundRunsBeforeAnyRequestIsServed) {
  ServerOptions options;
  const int port = testing::FreePort();
  options.address = "127.0.0.1:" + std::to_string(port);
  // Set as the last step of the hook, after the early client has been observed. A reply that
  // arrives while it is still false would mean that serving began too soon.
  std::atomic<bool> bound_done{false};
  std::promise<std::optional<std::string>> early;
  options.on_bound = [&] {
    // Connected and asked while on_bound still runs.
    early.set_value([&]() -> std::optional<std::string> {
      // The connection succeeds although nobody accepts yet, because the kernel completes it for a
      // listening socket.
      int fd = testing::ConnectLoopback(port);
      if (fd < 0) return std::nullopt;
      std::string request = "GET /health HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      // Nothing comes back within a look of a second: the accept has not
      // started (a server that answered early is caught unless slower).
      pollfd ready{fd, POLLIN, 0};
      // Waits up to a second for anything to read, which would be a reply or a close; both mean
      // that the server has already dealt with the connection.
      const bool answered = ::poll(&ready, 1, 1000) > 0;
      ::close(fd);
      return answered ? "answered during on_bound" : "waiting";
    }());
    bound_done = true;
  };
  Server server(options, testRouter());
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  auto result = early.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), std::optional<std::string>("waiting"));
  // May connect while the hook is still finishing, in which case it waits in the backlog; its
  // reply proves that the hook is over.
  Client client(port);
  auto reply = client.Get("/health");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(bound_done.load());
  ASSERT_TRUE(server.Shutdown(std::chrono::seconds(10)));
  EXPECT_TRUE(serving.get());
}

TEST(Server, ListensOnIpv6Loopback) {
  int port = testing::FreePort();
  ServerOptions options;
  // The brackets separate the colons of the address from the one in front of the port.
  options.address = "[::1]:" + std::to_string(port);
  Server server(options, testRouter());
  // Started by hand rather than with RunningServer, which sets an IPv4 address of its own.
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });

  int fd = -1;
  for (int i = 0; i < 500 && fd < 0; ++i) {
    // A new socket for each attempt, since one whose connect failed should not be used again. The
    // attempts go on for about 5 s while the server starts.
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_GE(fd, 0);
  std::string request = "GET /echo HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string reply;
  char chunk[1024];
  // The request asked for the connection to be closed, so the end of the stream is the end of the
  // reply.
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  // The handler sees the client's address in the bracketed form too, followed by its port.
  EXPECT_NE(reply.find("remote=[::1]:"), std::string::npos) << reply;

  EXPECT_TRUE(server.Shutdown(5s));
  EXPECT_TRUE(serving.get());
}

}  // namespace
}  // namespace kvr::httpd
