// Runs inside the sandbox: the state line reads the real configuration path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "agenthttp/agenthttp.h"
#include "agenthttp/control.h"
#include "agenthttp/reply.h"
#include "alloy/internal.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/secret.h"
#include "core/thread.h"
#include "core/time.h"
#include "httpclient/httpclient.h"
#include "minecraft/minecraft.h"
#include "provcommon/provcommon.h"
#include "state/config.h"
#include "state/state.h"
#include "support/hostile_server.h"
#include "support/log_capture.h"
#include "system/system.h"
#include "update/internal.h"

namespace kvr::agenthttp {
namespace {

// The sandbox has no collector: /config must not pause between its attempts.
class NoAlloyPauses : public ::testing::Environment {
  // GoogleTest runs this before the first test of the program, so the replacement also covers the
  // tests that never touch the hook themselves. Nothing in these tests puts the former function
  // back.
  void SetUp() override { alloy::sleepFunc = [](Duration) {}; }
};
::testing::Environment* const no_alloy_pauses = ::testing::AddGlobalTestEnvironment(new NoAlloyPauses);

// Builds the plainest request a mux can serve: no headers, no body, no query. Target and path are
// therefore the same text.
httpd::Request request(std::string method, std::string path) {
  httpd::Request r;
  r.method = std::move(method);
  // Copied before path is moved on the next line. In the other order the target would be taken
  // from a moved-from string.
  r.target = path;
  r.path = std::move(path);
  return r;
}

TEST(AgentHttp, HealthAnswersOkToAnyMethodDuringAnOperation) {
  auto mux = NewMux();
  state::ResetForTest();
  // Holds the operation slot through the whole loop. A health route that asked for the slot would
  // meet a conflict here and could not answer 200.
  auto op = state::TryStartOperation("restart", false, "restarting server");
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    auto response = mux->Serve(request(method, "/health"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
    EXPECT_EQ(response.HeaderValue("Content-Type"), "") << "the server labels it";
  }
  // The slot belongs to the process, not to this mux, so it is given back before the test ends.
  op.release();
}

TEST(AgentHttp, NewMuxLogsRoutesRegistered) {
  // The capture must exist before NewMux runs, because the line is written while the mux is being
  // built.
  testing::LogCapture log;
  NewMux();
  // Compares the complete list, so a second line or a repeated one fails the test as well as a
  // missing one.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[agent] routes registered"});
}

TEST(AgentHttp, TextErrorIsPlainTextWithNewline) {
  auto response = textError(405, "POST only");
  EXPECT_EQ(response.status, 405);
  EXPECT_EQ(response.body, "POST only\n");
  EXPECT_EQ(response.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.HeaderValue("X-Content-Type-Options"), "nosniff");
}

// With a token, each route's 401 has the form of the route's own errors:
// what it answers to a method it refuses.
TEST(AgentHttp, UnauthorizedRepliesComeInEachRoutesErrorForm) {
  // Each path is asked twice with the same method: Admit gives the refusal for a missing token,
  // Serve gives the route's own error. Only the form of the two replies is compared, not their
  // status.
  auto mux = NewMux();
  auto secret = Secret::Copy("s3cret-token");
  ASSERT_TRUE(secret);
  // A token set here makes Admit demand one. The requests below carry no Authorization header, so
  // a protected route has to refuse them.
  const httpd::AccessControl access{.token = *secret};
  const char* const paths[] = {
      "/config", "/start", "/stop", "/restart", "/status", "/ready", "/console/command", "/version",
      "/game/players", "/game/backups", "/game/backups/restore", "/game/backups/x", "/game/files/list",
      "/game/files", "/game/files/revert", "/game/files/upload", "/game/files/stat", "/game/files/read",
      "/game/files/download", "/game/mods", "/game/mods/install", "/game/mods/x", "/metrics", "/metrics/process",
      "/console/stream", "/dev/codeserver/start", "/dev/codeserver/stop", "/dev/codeserver/restart",
  };
  state::ResetForTest();
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    // Admit returns a reply when it refuses and nothing when the request may go on. TRACE is used
    // because these routes do not take it, so the later Serve call yields an error without doing
    // the route's work.
    auto refused = mux->Admit(request("TRACE", path), access);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->HeaderValue("WWW-Authenticate"), "Bearer");
    // /status takes any method; its errors are plain text like every control route's.
    const auto own = std::string_view(path) == "/status" ? textError(405, "x") : mux->Serve(request("TRACE", path));
    // Guards the comparison below: if a route accepted TRACE, its Content-Type would be that of a
    // success and say nothing about its error form.
    ASSERT_GE(own.status, 400);
    EXPECT_EQ(refused->HeaderValue("Content-Type"), own.HeaderValue("Content-Type"));
    // The body has two forms, chosen by the route's own type: a JSON object for application/json,
    // a plain line otherwise. Both end in a newline.
    EXPECT_EQ(refused->body, own.HeaderValue("Content-Type") == "application/json" ? "{\"error\":\"unauthorized\"}\n"
                                                                                  : "unauthorized\n");
  }
  // The health route is let through without a token even though one is configured, so Admit has no
  // refusal to return.
  EXPECT_FALSE(mux->Admit(request("GET", "/health"), access));
}

// Sets the three access variables for one case and puts them back after.
class AccessEnvironment {
 public:
  // A null pointer means the variable is unset and an empty string means it is set but empty.
  // LoadAccessControl treats the two differently, so the cases need both.
  AccessEnvironment(const char* token, const char* file, const char* origins) {
    set("KVR_AGENT_TOKEN", token);
    set("KVR_AGENT_TOKEN_FILE", file);
    set("KVR_AGENT_ALLOWED_ORIGINS", origins);
  }
  // Leaves all three variables unset, whatever they held before. The next case therefore starts
  // from nothing, even for a variable that the loader did not remove itself.
  ~AccessEnvironment() {
    for (const char* name : {"KVR_AGENT_TOKEN", "KVR_AGENT_TOKEN_FILE", "KVR_AGENT_ALLOWED_ORIGINS"}) ::unsetenv(name);
  }

 private:
  // Keeps the difference between null and empty: setenv with "" creates an empty variable, while
  // null takes the variable away.
  static void set(const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
};

TEST(AgentHttp, LoadAccessControlRefusesWhatWouldLeaveTheAgentOpenByMistake) {
  const std::string dir = "/tmp/kvr-access-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A failed ASSERT leaves just this lambda, since it returns from the function it stands in. The
  // test itself would go on with the file missing and then fail in the case that needs it.
  const auto put = [&](const std::string& name, const std::string& content, mode_t mode) {
    ASSERT_TRUE(WriteFileAtomic(dir + "/" + name, content, mode));
  };
  // The one plainly acceptable file. Each of the files after it varies content or mode, so that a
  // case can be traced to a single property.
  put("token", "file-token\n", 0600);
  put("spaced", "file-token \t\r\n", 0400);
  put("open", "file-token\n", 0644);
  put("empty", "", 0600);
  put("blank", " \n", 0600);
  put("inner", "file token\n", 0600);
  // One byte over the bound: with a limit of 4096 the file holds 4097 bytes, the smallest size
  // that must be refused.
  put("huge", std::string(Secret::kMaxBytes + 1, 'x'), 0600);
  // The link points at the file that is accepted under its own name, so the refusal can come only
  // from its being a link.
  std::filesystem::create_symlink(dir + "/token", dir + "/link");
  const std::string f = dir + "/";

  struct Case {
    const char* name;
    const char* token;
    std::string file;  // "-": unset
    const char* origins;
    std::string want;  // the token and origins, or the error
  };
  // The expected text is either the loaded values in the form "token=... origins=..." or the
  // complete error. One string comparison then covers success and failure, and a case that loads
  // where it should fail shows what it loaded.
  const Case cases[] = {
      {"nothing set", nullptr, "-", nullptr, "token= origins="},
      {"token from the environment", "env-token", "-", nullptr, "token=env-token origins="},
      {"token from a file, trailing white space trimmed", nullptr, f + "token", nullptr, "token=file-token origins="},
      {"a read-only file of the agent's user", nullptr, f + "spaced", nullptr, "token=file-token origins="},
      {"both", "env-token", f + "token", nullptr, "KVR_AGENT_TOKEN and KVR_AGENT_TOKEN_FILE are both set; set one"},
      {"empty variable", "", "-", nullptr, "KVR_AGENT_TOKEN: empty token"},
      {"blank in the variable", "env-token ", "-", nullptr,
       "KVR_AGENT_TOKEN: the token may hold visible ASCII characters only (no blanks)"},
      {"empty path", nullptr, "", nullptr, "KVR_AGENT_TOKEN_FILE: empty path"},
      {"readable by others", nullptr, f + "open", nullptr,
       "KVR_AGENT_TOKEN_FILE: open " + f + "open: mode 0644 lets group or others in; want 0600"},
      {"a link", nullptr, f + "link", nullptr, "KVR_AGENT_TOKEN_FILE: open " + f + "link: is a symbolic link"},
      {"missing", nullptr, f + "missing", nullptr,
       "KVR_AGENT_TOKEN_FILE: open " + f + "missing: no such file or directory"},
      {"empty file", nullptr, f + "empty", nullptr, "KVR_AGENT_TOKEN_FILE " + f + "empty: empty token"},
      {"white space only", nullptr, f + "blank", nullptr, "KVR_AGENT_TOKEN_FILE " + f + "blank: empty token"},
      {"blank inside", nullptr, f + "inner", nullptr,
       "KVR_AGENT_TOKEN_FILE " + f + "inner: the token may hold visible ASCII characters only (no blanks)"},
      {"too long", nullptr, f + "huge", nullptr, "KVR_AGENT_TOKEN_FILE: read " + f + "huge: larger than 4096 bytes"},
      {"origins", nullptr, "-", "https://Panel.example:8443, http://localhost:3000", "token= origins=https://panel.example:8443 http://localhost:3000"},
      {"empty origins: unset", nullptr, "-", "", "token= origins="},
      {"a malformed origin", nullptr, "-", "https://panel.example/",
       "KVR_AGENT_ALLOWED_ORIGINS: origin \"https://panel.example/\": not of the form scheme://host[:port]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so that its destructor clears the variables before the next case. The
    // "-" marker becomes null here, because an empty path is itself a case and could not also mean
    // unset.
    AccessEnvironment env(c.token, c.file == "-" ? nullptr : c.file.c_str(), c.origins);
    testing::LogCapture log;
    auto loaded = LoadAccessControl();
    std::string got;
    if (loaded) {
      // A missing token is written as nothing after "token=", so the case with no variables set
      // gives exactly "token= origins=".
      got = "token=" + std::string(loaded->token ? loaded->token->view() : "") + " origins=";
      for (const std::string& origin : loaded->allowed_origins) got += (got.back() == '=' ? "" : " ") + origin;
    } else {
      got = loaded.error().Text();
    }
    EXPECT_EQ(got, c.want);
    // Read once, then gone from the environment that children inherit.
    EXPECT_EQ(std::getenv("KVR_AGENT_TOKEN"), nullptr);
    // The tokens that load successfully are env-token and file-token. Both end in "-token", so one
    // search finds either of them in a log line.
    for (const std::string& line : log.messages()) {
      EXPECT_EQ(line.find("-token"), std::string::npos) << line;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(AgentHttp, ConflictReplyNamesTheRunningOperation) {
  state::ResetForTest();
  auto backup = state::TryStartOperation("backup_create", true, "creating backup & more");
  ASSERT_TRUE(backup.started);

  auto guard = beginHTTPOperation("stop", false, "stopping server");
  // The guard holds either a release function or a conflict reply. A caller must return the
  // conflict when there is one, as it has nothing to release.
  EXPECT_FALSE(guard.release);
  ASSERT_TRUE(guard.conflict);
  EXPECT_EQ(guard.conflict->status, 409);
  EXPECT_EQ(guard.conflict->HeaderValue("Content-Type"), "application/json");
  // Compares the whole body, so the key order, the escaping and the final newline count too. The
  // time is taken from the running operation, which makes the expected text exact without a fixed
  // clock.
  EXPECT_EQ(guard.conflict->body,
            "{\"error\":\"operation already in progress\",\"maintenance\":true,"
            "\"message\":\"creating backup \\u0026 more\",\"operationSince\":\"" +
                FormatRFC3339(backup.operation.started_at) +
                "\",\"operationType\":\"backup_create\"}\n");
  // The refused attempt must leave the holder's entry as it was. Had it written its own type
  // first, this would read "stop".
  EXPECT_EQ(state::GetOperation().type, "backup_create");
  backup.release();

  // The same call as before, now with the slot free. It shows that the earlier refusal came from
  // the backup and nothing else.
  auto free_slot = beginHTTPOperation("stop", false, "stopping server");
  EXPECT_FALSE(free_slot.conflict);
  ASSERT_TRUE(free_slot.release);
  EXPECT_EQ(state::GetOperation().type, "stop");
  free_slot.release();
  EXPECT_FALSE(state::GetOperation().in_progress);
}

TEST(AgentHttp, LifecycleLineGoesToBothLogs) {
  const std::string path = "/tmp/agenthttp-test-lifecycle.log";
  // The file is later matched as one single line, so lines left by an earlier run must not be in
  // it.
  std::filesystem::remove(path);
  ASSERT_TRUE(OpenLifecycleLog(path));
  testing::LogCapture log;
  state::Config config;
  config.vmid = 5001;
  // The elapsed time lies between the 1500 ms given and what had passed
  // once the call returned, however long the machine took.
  const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  // The start lies 1500 ms in the past, so the logged time has a known lower bound without the
  // test having to sleep.
  lifecycleLog(config, "start", 1, start, "start_failed err=exit status 1");
  const auto most =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

  // One pattern serves both logs. Its only group captures the elapsed milliseconds; everything
  // else, including the error text at the end, is fixed.
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[lifecycle\] vmid=5001 phase=start attempt=1 elapsed_ms=(\d+) start_failed err=exit status 1)");
  ASSERT_EQ(log.messages().size(), 1u);
  const std::string message = log.messages()[0];
  std::smatch match;
  ASSERT_TRUE(std::regex_match(message, match, line)) << message;
  const long elapsed = std::stol(match[1].str());
  EXPECT_GE(elapsed, 1500);
  EXPECT_LE(elapsed, most);
  auto file = ReadFile(path);
  ASSERT_TRUE(file);
  ASSERT_FALSE(file->empty());
  EXPECT_EQ(file->back(), '\n');
  // LogCapture has already cut the newline from the message it returned, but the file still has
  // it. It is removed here because regex_match must cover the whole text.
  EXPECT_TRUE(std::regex_match(file->substr(0, file->size() - 1), line)) << *file;
  CloseLog();
}

}  // namespace
}  // namespace kvr::agenthttp

// ---- the control handlers ----
// Bash scripts stand in for servers (the Java link and start.sh), the status
// exchange is faked, and the system module's waits are cut short.

namespace kvr::agenthttp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using state::AgentState;

// Guards against a hang, never a speed goal.
constexpr Duration kPatience = 60s;

// Asks the condition first and looks at the clock only after a false answer, so a condition that
// already holds returns at once. It is asked again about every 5 ms on the calling thread, and
// false means that the patience ran out.
template <typename Done>
bool Eventually(Done done) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void WriteText(const fs::path& path, std::string_view text) {
  // Creates the parent folders, so tests can write into a tree that SetUp has just removed.
  fs::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of the statement. The text has therefore left
  // its buffer before the caller starts a process that reads the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Replaced by rename, as the agent's own writer does: a server still reading
// the old script (bash reads as it goes) keeps the old file.
void WriteScript(const fs::path& path, std::string_view body) {
  // The temporary file lies beside its target, and so in the same directory, which lets the rename
  // replace the target in one step.
  const fs::path temp = path.string() + ".tmp";
  WriteText(temp, "#!/bin/bash\n" + std::string(body));
  // The execute bit is set before the rename, so the final name never stands for a script that
  // cannot be run. The mode comes to 0744.
  fs::permissions(temp, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::rename(temp, path);
}

// A file that cannot be read counts as empty text. That suits the polling tests, which look at a
// file before the script has written it.
std::string ReadText(const fs::path& path) {
  auto text = ReadFile(path.string());
  return text ? *text : std::string{};
}

// Every logged message, safe to read while background tasks log.
class Messages {
 public:
  Messages() {
    // The logger has one sink for the process. A second Messages object takes over from the first,
    // and the end of either leaves no sink at all.
    SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // The stamp "YYYY/MM/DD HH:MM:SS " is 10 + 1 + 8 + 1 = 20 characters. A shorter line has no
      // full stamp and is kept whole.
      std::string message(line.size() >= 20 ? line.substr(20) : line);
      if (!message.empty() && message.back() == '\n') message.pop_back();
      lines_.push_back(std::move(message));
    });
  }
  // The destructor's body runs before the members are destroyed, so the sink is taken away while
  // the mutex and the lines it refers to still exist.
  ~Messages() { SetLogSinkForTest(nullptr); }
  // Returns copies of the lines that contain the needle anywhere, in the order they were logged.
  // The caller can then walk them without the lock while other threads go on logging.
  std::vector<std::string> Matching(std::string_view needle) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The lifecycle lines without their stamp and elapsed time: "phase=x message".
std::vector<std::string> LifecycleWords(const Messages& log) {
  // Turns "[lifecycle] vmid=5001 phase=start attempt=1 elapsed_ms=12 process_started" into "start
  // process_started". Lines of a later attempt do not match and are left out, so a retry would be
  // missing from the result.
  static const std::regex kLine(R"(\[lifecycle\] vmid=\d+ phase=(\S+) attempt=1 elapsed_ms=\d+ (.*))");
  std::vector<std::string> out;
  for (const auto& line : log.Matching("[lifecycle]")) {
    std::smatch m;
    if (std::regex_search(line, m, kLine)) out.push_back(m[1].str() + " " + m[2].str());
  }
  return out;
}

std::vector<std::string> Transitions(const Messages& log) {
  // The vmid is optional, since a state can change before any configuration is known. The pattern
  // is tied to the end of the line, so "[state] vmid=5001 idle -> starting" gives "idle ->
  // starting" and a line with more text after it is ignored.
  static const std::regex kLine(R"(\[state\] (?:vmid=\d+ )?(\w+ -> \w+)$)");
  std::vector<std::string> out;
  for (const auto& line : log.Matching("[state]")) {
    std::smatch m;
    if (std::regex_search(line, m, kLine)) out.push_back(m[1].str());
  }
  return out;
}

minecraft::StatusResponse SampleStatus() {
  minecraft::StatusResponse status;
  status.players.max = 20;
  status.players.online = 3;
  // The second player has no name. The players route is expected to drop that entry while the
  // online count stays 3.
  status.players.sample = {{"alice", "1"}, {"", "2"}, {"bob", "3"}};
  return status;
}

httpd::Response Call(std::string method, std::string path, std::string body = "",
                     std::vector<httpd::Header> headers = {}, std::string query = "") {
  httpd::Request r;
  r.method = std::move(method);
  // Copied, not moved, because the next line still builds the target from it.
  r.path = path;
  // The target carries the query behind a question mark, while raw_query below holds it without
  // one. The query is moved only after this use.
  r.target = query.empty() ? path : path + "?" + query;
  r.raw_query = std::move(query);
  r.body = std::move(body);
  r.headers = std::move(headers);
  // One mux serves all the tests in this part and is built by the first call. Its "routes
  // registered" line lands in whichever test's log is open then, which is one reason why tests
  // look for particular lines and not for the complete log.
  static const auto mux = NewMux();
  return mux->Serve(r);
}

// A valid configuration that the tests change field by field. Its port, 25565, differs on purpose
// from the one in the server.properties of WriteJarInstall, so a probe shows which source was
// used.
state::Config PaperConfig() {
  state::Config c;
  c.vmid = 5001;
  c.container_type = "game";
  c.game = "minecraft";
  c.variant = "paper";
  c.version = "1.21.1";
  c.world = "world";
  c.ports = std::vector<int64_t>{25565};
  c.memory_mb = 512;
  return c;
}

// Drives the control routes over real processes, with the slow or outward parts replaced through
// hooks. The hooks are globals: each test may overwrite them, and TearDown puts back the values
// that were saved when the fixture was constructed.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are the agent's real paths, which is why the tests must run in the sandbox. Without
    // the removal, a configuration or an install from the test before would decide which way the
    // routes go.
    fs::remove_all("/opt/kvr-agent");
    fs::remove_all("/opt/kvr");
    state::ResetForTest();
    // Shortens every wait to 5 ms at most but still gives the processor away, so loops that wait
    // for a process do not spin.
    system::sleep_fn = [](Duration d) { std::this_thread::sleep_for(std::min<Duration>(d, 5ms)); };
    minecraft::probe_sleep = [](Duration) { std::this_thread::sleep_for(1ms); };
    // Stands in for the network exchange and notes each port and protocol asked for. Probes can
    // come from the configuration worker as well as from the test, so the list is written under
    // the lock.
    minecraft::query_status = [this](const std::string&, int64_t port, int64_t protocol)
        -> Result<minecraft::StatusResponse> {
      std::lock_guard lock(queries_mu_);
      queries_.emplace_back(port, protocol);
      // An empty query_result_ makes every port refuse the connection, with the port in the text.
      // Tests use that to see which try the reported error comes from.
      if (query_result_) return *query_result_;
      return Fail(Error(fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port)));
    };
    query_result_ = SampleStatus();
    // A Java that runs like a server until it is killed.
    WriteScript("/opt/kvr/runtime/java", "exec sleep 300\n");
  }

  void TearDown() override {
    // The order matters: the worker can still start a server, so it has to end before the server
    // is looked for and stopped. The background tasks come next, and the hooks are put back last
    // because all of these may still call them.
    WaitForConfigWorkerForTest();
    // Most tests leave their "sleep 300" server running, and it would otherwise still be there
    // when the next test begins. A test with no server skips this step, as a stop would fail.
    if (system::GetServerPID()) {
      (void)system::StopServer();
      EXPECT_TRUE(system::WaitForServerExit(kPatience));
    }
    EXPECT_TRUE(system::WaitForTasksForTest(kPatience));
    system::sleep_fn = saved_sleep_;
    minecraft::query_status = saved_query_;
    minecraft::probe_sleep = saved_probe_sleep_;
    provision_all = saved_provision_all_;
    dev_is_provisioned = saved_dev_is_provisioned_;
    dev_runtime_installed = saved_dev_runtime_installed_;
    codeserver_install = saved_codeserver_install_;
    codeserver_start = saved_codeserver_start_;
    codeserver_verify = saved_codeserver_verify_;
    codeserver_installed = saved_codeserver_installed_;
    codeserver_running = saved_codeserver_running_;
    properties_wait_now = saved_properties_now_;
    properties_wait_sleep = saved_properties_sleep_;
    // Null means that no thread start is refused. A refusal left in place would stop the workers
    // of later tests.
    refuse_thread_start = nullptr;
    httpclient::SetStallLimit(httpclient::kDefaultStallLimit);
  }

  // What a finished pipeline leaves for a jar server, with a start.sh that
  // runs like a server.
  static void WriteJarInstall(const state::Config& c) {
    // All of these files together count as a finished install. PartialInstallIsProvisionedAgain
    // removes just start.sh and gets the pipeline again.
    const fs::path dir = provcommon::ServerDir(c);
    WriteText(dir / "server.jar", "jar");
    WriteText(dir / "eula.txt", "eula=true\n");
    // The port here is 25570, not the configured 25565.
    // InstalledJarServerSkipsThePipelineAndStartsReady uses the difference to prove that the file
    // wins.
    WriteText(dir / "server.properties", "motd=x\nserver-port=25570\n");
    WriteScript(dir / "start.sh", "exec sleep 300\n");
  }

  // The same for Forge and NeoForge, whose start.sh each test writes.
  static void WriteForgeInstall(const state::Config& c) {
    // Leaves out server.properties on purpose: the first run of such a server has to create it,
    // and the Forge tests are about waiting for that.
    const fs::path dir = provcommon::ServerDir(c);
    WriteText(dir / "run.sh", "");
    WriteText(dir / "user_jvm_args.txt", "");
    WriteText(dir / "eula.txt", "eula=true\n");
    fs::create_directories(dir / "libraries");
  }

  // Gives the configuration as one JSON object without a newline after the closing brace. A test
  // that adds a key of its own relies on that brace being the last character.
  static std::string Json(const state::Config& c) {
    JsonWriter out;
    out.BeginObject();
    state::WriteConfigMembers(out, c, true);
    out.EndObject();
    return out.Finish(false);
  }

  // POSTs the configuration and waits for its worker to end.
  httpd::Response Provision(const state::Config& c) {
    // The route answers before the work is done. The wait makes the state, the log and the calls
    // final by the time the reply is returned, so the caller can check them directly.
    auto reply = Call("POST", "/config", Json(c));
    WaitForConfigWorkerForTest();
    return reply;
  }

  // Returns a copy taken under the lock, so a probe that is still running cannot change the list
  // while a test compares it.
  std::vector<std::pair<int64_t, int64_t>> Queries() {
    std::lock_guard lock(queries_mu_);
    return queries_;
  }

  // Guards queries_ and the hook's reading of query_result_. The tests set query_result_ directly,
  // at points where they have no probe running.
  std::mutex queries_mu_;
  std::vector<std::pair<int64_t, int64_t>> queries_;
  std::optional<minecraft::StatusResponse> query_result_;

 private:
  // These members are initialised when GoogleTest constructs the fixture, before SetUp replaces
  // the hooks. They therefore hold the values that were in place before this test.
  std::function<void(Duration)> saved_sleep_ = system::sleep_fn;
  minecraft::QueryStatusFn saved_query_ = minecraft::query_status;
  std::function<void(Duration)> saved_probe_sleep_ = minecraft::probe_sleep;
  decltype(provision_all) saved_provision_all_ = provision_all;
  decltype(dev_is_provisioned) saved_dev_is_provisioned_ = dev_is_provisioned;
  decltype(dev_runtime_installed) saved_dev_runtime_installed_ = dev_runtime_installed;
  decltype(codeserver_install) saved_codeserver_install_ = codeserver_install;
  decltype(codeserver_start) saved_codeserver_start_ = codeserver_start;
  decltype(codeserver_verify) saved_codeserver_verify_ = codeserver_verify;
  decltype(codeserver_installed) saved_codeserver_installed_ = codeserver_installed;
  decltype(codeserver_running) saved_codeserver_running_ = codeserver_running;
  decltype(properties_wait_now) saved_properties_now_ = properties_wait_now;
  decltype(properties_wait_sleep) saved_properties_sleep_ = properties_wait_sleep;
};

// Checks the complete form of a plain-text error, the one that textError makes: status, message
// with one newline, type, and the header that forbids type sniffing.
void ExpectText(const httpd::Response& reply, int status, std::string_view message) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body, std::string(message) + "\n");
  EXPECT_EQ(reply.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.HeaderValue("X-Content-Type-Options"), "nosniff");
}

TEST_F(ControlTest, WrongMethodsAreRefusedWithoutTakingTheSlot) {
  struct Case {
    const char* path;
    const char* method;
    const char* want;
  };
  const Case cases[] = {
      {"/config", "GET", "POST only"},         {"/start", "GET", "POST only"},
      {"/stop", "PUT", "POST only"},           {"/restart", "DELETE", "POST only"},
      {"/console/command", "GET", "POST only"}, {"/ready", "POST", "GET only"},
      {"/version", "POST", "GET only"},        {"/game/players", "POST", "GET only"},
      {"/agent/update", "GET", "POST only"},   {"/agent/update/status", "PUT", "GET only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ExpectText(Call(c.method, c.path), 405, c.want);
    // Checked after each refusal, so a route that took the slot and kept it is named by the trace
    // and does not surface later as a 409.
    EXPECT_FALSE(state::GetOperation().in_progress);
  }
}

TEST_F(ControlTest, RefusedConfigurationsLeaveTheStoredFileAlone) {
  ASSERT_TRUE(state::SaveConfig(PaperConfig()));
  // Kept as text, so the comparisons below notice a rewrite with other content, even one that is
  // still a valid configuration.
  const std::string stored = ReadText(state::kConfigPath);
  Messages log;
  // Changes one field of an otherwise valid configuration, so the refusal can only be about that
  // field.
  auto with = [](auto change) {
    state::Config c = PaperConfig();
    change(c);
    return Json(c);
  };
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  };
  // The first four bodies fail while they are parsed or bound to the fields. The others are
  // well-formed JSON and fail on a name that would be unfit as a folder: a separator, a dot name
  // or a control character.
  const Case cases[] = {
      {"not json", "vmid=5001", "bad json"},
      {"empty body", "", "bad json"},
      {"vmid as text", R"({"vmid":"5001"})", "bad json"},
      {"a number for game", R"({"vmid":5001,"game":7})", "bad json"},
      {"world climbs out", with([](auto& c) { c.world = "../../../.."; }), "invalid world"},
      {"world with a newline", with([](auto& c) { c.world = "w\nmotd=x"; }), "invalid world"},
      {"world is a dot", with([](auto& c) { c.world = "."; }), "invalid world"},
      {"variant is dot-dot", with([](auto& c) { c.variant = ".."; }), "invalid variant"},
      {"variant with a backslash", with([](auto& c) { c.variant = "a\\b"; }), "invalid variant"},
      {"game with a slash", with([](auto& c) { c.game = "minecraft/x"; }), "invalid game"},
      {"game with DEL", with([](auto& c) { c.game = "mine\x7f"; }), "invalid game"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectText(Call("POST", "/config", c.body), 400, c.want);
    EXPECT_FALSE(state::GetOperation().in_progress) << "released";
    EXPECT_EQ(ReadText(state::kConfigPath), stored);
  }
  EXPECT_TRUE(log.Matching("action=config").empty()) << "refused before the received line";

  auto backup = state::TryStartOperation("backup_create", true, "creating backup");
  // This configuration is valid, so the occupied slot is the only reason left to refuse it. The
  // stored file must stay untouched in this case too.
  auto conflict = Call("POST", "/config", Json(PaperConfig()));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_NE(conflict.body.find(R"("operationType":"backup_create")"), std::string::npos) << conflict.body;
  EXPECT_EQ(ReadText(state::kConfigPath), stored);
  backup.release();
}

TEST_F(ControlTest, SteamGameIsProvisionedOnEveryPostAndStartedWithoutAProbe) {
  Messages log;
  int provisions = 0;
  // Runs on the configuration worker, so the checks inside it see the state exactly as it is while
  // the pipeline runs. The captured counter is read after the worker has ended.
  provision_all = [&](const state::Config& c) -> Result<void> {
    ++provisions;
    EXPECT_EQ(state::GetState(), AgentState::Installing);
    EXPECT_EQ(state::GetInstallStep(), "provision_all");
    // Plays the pipeline's part: the start that follows needs a start.sh, and SetUp has left none.
    WriteScript(provcommon::ServerDir(c) + "/start.sh", "exec sleep 300\n");
    return {};
  };
  state::Config c;
  c.vmid = 5002;
  c.container_type = "game";
  c.game = "Valheim";
  c.world = "Midgard";
  c.steam_user = "steamer";
  c.steam_pass = "hunter2";
  c.steam_auth = "G2FA9";
  c.admin_pass = "sekrit";
  std::string body = Json(c);
  // Slips an extra key in before the closing brace. The request must still be accepted, and the
  // stored file compared below must not contain the key.
  body.insert(body.size() - 1, R"(,"unknown_key":1)");

  auto reply = Call("POST", "/config", body);
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, R"({"ok": true, "state": "installing"})");
  // The body has blanks after its colons and commas and no newline at the end: 35 bytes. The
  // length would give away a newline added later.
  EXPECT_EQ(reply.body.size(), 35u);
  EXPECT_EQ(reply.HeaderValue("Content-Type"), "application/json");
  WaitForConfigWorkerForTest();

  EXPECT_EQ(ReadText(state::kConfigPath), state::MarshalConfig(c)) << "known keys only";
  EXPECT_EQ(provisions, 1);
  // A finished pipeline goes back to idle before the start begins, so the install and the start
  // appear as two separate pairs of changes.
  EXPECT_EQ(Transitions(log), (std::vector<std::string>{"idle -> installing", "installing -> idle",
                                                        "idle -> starting", "starting -> running"}));
  EXPECT_EQ(log.Matching("status=received"),
            std::vector<std::string>{
                "[http] vmid=5002 action=config status=received type=game runtime= game=Valheim variant= version="});
  EXPECT_EQ(LifecycleWords(log), (std::vector<std::string>{"config_async begin", "start start_requested",
                                                           "start process_started"}));
  // The text is found in two lines, the one that opens the work and the one that ends in
  // "complete". A failed run has no "complete" line.
  EXPECT_EQ(log.Matching("async provision+start").size(), 2u);
  EXPECT_TRUE(Queries().empty()) << "no status probe for a Steam game";
  EXPECT_FALSE(state::GetOperation().in_progress);
  EXPECT_EQ(Call("GET", "/ready").body, "{\"ready\":true}\n");

  // Again while it runs: provisioned anew, and the running server is kept.
  const auto pid = system::GetServerPID();
  EXPECT_EQ(Provision(c).status, 202);
  EXPECT_EQ(provisions, 2);
  // The server still runs, yet the state is Error, because the start at the end of the worker was
  // refused. The /start route differs here: it puts the former state back after the same refusal.
  EXPECT_EQ(state::GetState(), AgentState::Error);
  ASSERT_TRUE(state::GetError());
  EXPECT_EQ(state::GetError()->Text(), "server already running");
  // The same process number proves that the server was neither stopped nor replaced by the second
  // configuration.
  EXPECT_EQ(system::GetServerPID(), pid);
  EXPECT_EQ(log.Matching("start error:"), std::vector<std::string>{"[http] vmid=5002 start error: server already running"});
  EXPECT_EQ(LifecycleWords(log).back(), "start start_failed err=server already running");

  // Goes through the complete log of both runs, because a password could slip into any line and
  // not just into those about the configuration.
  for (const auto& line : log.All()) {
    for (const char* secret : {"hunter2", "G2FA9", "sekrit"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(ControlTest, StatusAndReadyDuringProvisioningAndAfterAFailedPipeline) {
  std::mutex mu;
  std::condition_variable cv;
  bool proceed = false;
  bool entered = false;
  // Stops the worker in the middle of the pipeline. It reports through entered that it is there,
  // then waits for proceed, so the requests in between meet a provisioning that is certainly under
  // way. The failure it returns at last decides the final state.
  provision_all = [&](const state::Config&) -> Result<void> {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return proceed; });
    return Fail("java install failed: boom");
  };
  Messages log;
  ASSERT_EQ(Call("POST", "/config", Json(PaperConfig())).status, 202);
  {
    std::unique_lock lock(mu);
    // The predicate covers a worker that got there before the test began to wait: its notification
    // is gone by then, but entered is already true.
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return entered; }));
  }
  const std::string stored = ReadText(state::kConfigPath);

  // The body names another vmid, so had this refused request been stored, the file compared below
  // would differ.
  auto second = Call("POST", "/config", "{\"vmid\":5009}");
  EXPECT_EQ(second.status, 409);
  EXPECT_NE(second.body.find(R"("maintenance":true,"message":"provisioning container")"), std::string::npos);
  EXPECT_NE(second.body.find(R"("operationType":"provision")"), std::string::npos);
  EXPECT_EQ(ReadText(state::kConfigPath), stored);
  ExpectText(Call("GET", "/ready"), 503, "operation in progress: provision");
  EXPECT_EQ(Call("POST", "/start").status, 409);
  const std::string status = Call("GET", "/status").body;
  for (const char* part : {R"("installStep":"provision_all")", R"("maintenance":true)",
                           R"("operationInProgress":true)", R"("operationMessage":"provisioning container")",
                           R"("operationType":"provision")", R"("state":"installing")"}) {
    EXPECT_NE(status.find(part), std::string::npos) << part << " in " << status;
  }
  // The time in the status must be the start of the slot itself, read here from the same
  // operation, and not the time of the status request.
  EXPECT_NE(status.find(R"("operationStartedAt":")" + FormatRFC3339(state::GetOperation().started_at) + "\""),
            std::string::npos);
  {
    // Set under the mutex so that the change cannot fall between the worker's look at proceed and
    // its going to sleep, where the notification would be lost.
    std::lock_guard lock(mu);
    proceed = true;
  }
  cv.notify_all();
  // From here on nothing changes in the background, so the state, the log and the second status
  // are final.
  WaitForConfigWorkerForTest();

  EXPECT_EQ(state::GetState(), AgentState::Error);
  EXPECT_EQ(state::GetInstallStep(), "provision_all") << "kept after a failed pipeline";
  EXPECT_EQ(log.Matching("provision error"),
            std::vector<std::string>{"[http] vmid=5001 provision error: java install failed: boom"});
  EXPECT_TRUE(log.Matching("async provision+start complete").empty());
  const std::string after = Call("GET", "/status").body;
  EXPECT_NE(after.find(R"("error":"java install failed: boom")"), std::string::npos) << after;
  EXPECT_NE(after.find(R"("operationInProgress":false,"operationMessage":"","operationProgress":null,"operationStartedAt":"",)"
                       R"("operationType":"")"),
            std::string::npos)
      << after;
  ExpectText(Call("GET", "/ready"), 503, "not ready: error");
}

TEST_F(ControlTest, InstalledJarServerSkipsThePipelineAndStartsReady) {
  // The hook itself fails the test when it is called. A count checked at the end would do the same
  // but would not point at the call.
  provision_all = [](const state::Config&) -> Result<void> {
    ADD_FAILURE() << "provisioned although installed";
    return {};
  };
  const state::Config c = PaperConfig();
  WriteJarInstall(c);
  Messages log;
  ASSERT_EQ(Provision(c).status, 202);

  // No "installing" appears: with a complete install the worker goes straight from idle to the
  // start.
  EXPECT_EQ(Transitions(log), (std::vector<std::string>{"idle -> starting", "starting -> running"}));
  EXPECT_EQ(LifecycleWords(log).back(), "start process_started");
  EXPECT_TRUE(state::GetReady());
  EXPECT_EQ(state::GetReadySource(), "minecraft_ping");
  ASSERT_FALSE(Queries().empty());
  // The first probe uses port 25570 from server.properties, not 25565 from the configuration, and
  // 767, the protocol tried first for version 1.21.1.
  EXPECT_EQ(Queries().front(), std::make_pair(int64_t{25570}, int64_t{767}));
  EXPECT_EQ(Call("GET", "/ready").body, "{\"ready\":true}\n");
  // Three players are online and the sample has three entries, but the one without a name is
  // dropped. The count comes from the server and is not recomputed from the list.
  EXPECT_EQ(Call("GET", "/game/players").body, "{\"max\":20,\"online\":3,\"players\":[\"alice\",\"bob\"]}\n");
  const std::string status = Call("GET", "/status").body;
  EXPECT_NE(status.find(R"("processRunning":true,"ready":true,"readyError":"","readySource":"minecraft_ping")"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find(R"("serverRoot":"/opt/kvr/minecraft/paper/world","sleep":null,"state":"running")"),
            std::string::npos);
}

TEST_F(ControlTest, PartialInstallIsProvisionedAgain) {
  int provisions = 0;
  provision_all = [&](const state::Config&) -> Result<void> {
    ++provisions;
    // Fails on purpose, so that the run ends here with no server started. The test is only about
    // whether the pipeline is entered.
    return Fail("java install failed: stopped here");
  };
  const state::Config c = PaperConfig();
  WriteJarInstall(c);
  // Removes a single file from a complete install. The jar is still there, so a check that looked
  // for the jar alone would skip the pipeline.
  fs::remove(fs::path(provcommon::ServerDir(c)) / "start.sh");
  Messages log;
  ASSERT_EQ(Provision(c).status, 202);
  EXPECT_EQ(provisions, 1) << "the jar alone is no install";
  EXPECT_EQ(log.Matching("status=provisioning"),
            std::vector<std::string>{"[http] vmid=5001 action=config status=provisioning reason=\"install incomplete: "
                                     "/opt/kvr/minecraft/paper/world/start.sh missing\""});
  EXPECT_EQ(Transitions(log), (std::vector<std::string>{"idle -> installing", "installing -> error"}));
  EXPECT_FALSE(state::GetOperation().in_progress);
}

TEST_F(ControlTest, ConfigWorkerThatCannotStartFreesTheSlot) {
  int provisions = 0;
  provision_all = [&](const state::Config&) -> Result<void> {
    ++provisions;
    return Fail("java install failed: stopped here");
  };
  // Refuses only the thread with this name. Other threads start as usual, so the failure hits
  // exactly the hand-off to the worker.
  refuse_thread_start = [](std::string_view what) { return what == "config worker"; };
  Messages log;
  // The client is told at once with a 500. A 202 would promise work that nobody is going to do.
  ExpectText(Call("POST", "/config", Json(PaperConfig())), 500,
             "provisioning not started: start config worker: resource temporarily unavailable");
  EXPECT_FALSE(state::GetOperation().in_progress);
  EXPECT_EQ(log.Matching("worker_failed"),
            std::vector<std::string>{"[http] vmid=5001 action=config status=worker_failed err=start config worker: "
                                     "resource temporarily unavailable"});
  EXPECT_EQ(ReadText(state::kConfigPath), state::MarshalConfig(PaperConfig())) << "stored before the hand-off";

  refuse_thread_start = nullptr;
  EXPECT_EQ(Provision(PaperConfig()).status, 202) << "not 409: the slot was given back";
  // Counts one, not two: the first request never reached the pipeline, and the second went all the
  // way into it.
  EXPECT_EQ(provisions, 1);
}

// The real pipeline against an artifact server that accepts and never
// answers: the stall bound ends the download, the state says why, and the
// slot is free for the next configuration.
TEST_F(ControlTest, StalledArtifactServerEndsProvisioningAndFreesTheSlot) {
  kvr::testing::HostileServer silent(kvr::testing::HostileServer::Mode::Silent);
  // Shortens the window to one second, so the download gives up soon. TearDown sets the default
  // limit again.
  httpclient::SetStallLimit({.bytes_per_second = 1024, .window = 1s});
  state::Config c = PaperConfig();
  // A full URL here sends the Java download to the silent server. That step fails first, so no
  // later artifact is needed.
  c.java_path = silent.URL("/java/jdk.tar.gz");
  ASSERT_EQ(Provision(c).status, 202);

  EXPECT_EQ(state::GetState(), AgentState::Error);
  ASSERT_TRUE(state::GetError());
  // The text is built up in layers: the pipeline's step, the download with its URL, the request,
  // and last the bound that was broken. Each layer must stay visible to someone who reads nothing
  // but the state.
  EXPECT_EQ(state::GetError()->Text(), "java install failed: download java from " + c.java_path + ": Get \"" +
                                           c.java_path + "\": stalled: less than 1024 bytes/s for 1s");
  EXPECT_FALSE(state::GetOperation().in_progress);
  // The second run only has to be accepted, which shows that the slot is free. A hook that fails
  // quickly saves another wait for the stall bound.
  provision_all = [](const state::Config&) -> Result<void> { return Fail("second"); };
  EXPECT_EQ(Provision(c).status, 202);
}

TEST_F(ControlTest, ForgeFirstRunWaitsForPropertiesThenStartsAgain) {
  state::Config c = PaperConfig();
  c.variant = "forge";
  const fs::path dir = provcommon::ServerDir(c);
  // Everything a Forge install needs except start.sh, which follows, and server.properties, which
  // the first run of that script writes.
  WriteForgeInstall(c);
  // The first run writes the properties as Forge does; every run counts.
  WriteScript(dir / "start.sh",
              "echo run >> runs.txt\n"
              "[ -e server.properties ] || { sleep 0.2; printf 'online-mode=true\\nmotd=forge\\n' > server.properties; }\n"
              "exec sleep 300\n");
  Messages log;
  ASSERT_EQ(Provision(c).status, 202);

  // Polled because a process counts as started before its script has executed the echo. Two lines
  // mean exactly two runs: the one that makes the properties and the one after they were changed.
  EXPECT_TRUE(Eventually([&] { return ReadText(dir / "runs.txt") == "run\nrun\n"; })) << ReadText(dir / "runs.txt");
  EXPECT_EQ(Transitions(log), (std::vector<std::string>{"idle -> starting", "starting -> running",
                                                        "running -> stopping", "stopping -> idle",
                                                        "idle -> starting", "starting -> running"}));
  EXPECT_EQ(LifecycleWords(log),
            (std::vector<std::string>{"config_async begin", "start start_requested", "start process_started",
                                      "forge_post begin", "forge_post complete"}));
  // The script wrote online-mode=true and writes the file only when it is missing. The value false
  // can thus only come from the step between the two runs, and the second run does not undo it.
  EXPECT_NE(ReadText(dir / "server.properties").find("online-mode=false"), std::string::npos);
  EXPECT_TRUE(state::GetReady());
}

TEST_F(ControlTest, ForgeThatNeverWritesItsPropertiesEndsInErrorStillRunning) {
  // A clock that moves only when the code sleeps. A wait of two minutes passes at once, and the
  // number of checks does not depend on the machine.
  auto now = std::chrono::steady_clock::now();
  std::vector<Duration> sleeps;
  properties_wait_now = [&] { return now; };
  properties_wait_sleep = [&](Duration d) {
    sleeps.push_back(d);
    now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  };
  state::Config c = PaperConfig();
  // Written with capitals, unlike "forge" in the test before, so it also shows that the variant is
  // recognised whatever its case.
  c.variant = "NeoForge";
  const fs::path dir = provcommon::ServerDir(c);
  WriteForgeInstall(c);
  WriteScript(dir / "start.sh", "exec sleep 300\n");
  Messages log;
  ASSERT_EQ(Provision(c).status, 202);

  EXPECT_EQ(state::GetState(), AgentState::Error);
  ASSERT_TRUE(state::GetError());
  EXPECT_EQ(state::GetError()->Text(), "forge server.properties not found before timeout");
  EXPECT_EQ(log.Matching("forge post-start error"),
            std::vector<std::string>{
                "[http] vmid=5001 forge post-start error: forge server.properties not found before timeout"});
  EXPECT_EQ(LifecycleWords(log).back(), "forge_post begin") << "no lifecycle line for the wait";
  // Giving up on the file does not stop the server, so an Error state and a live process exist
  // side by side. TearDown stops it.
  EXPECT_TRUE(system::GetServerPID()) << "left running";
  ASSERT_FALSE(sleeps.empty());
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](Duration d) { return d == 2s; }));
  // 61 sleeps of 2 s bring the clock to 122 s. The wait is therefore not yet over at exactly 120 s
  // and ends at the next check.
  EXPECT_EQ(sleeps.size(), 61u) << "checks at 0, 2, ... 122 s";
}

TEST_F(ControlTest, DevContainerIsVerifiedAndItsCodeServerEnsured) {
  // A node runtime that runs.
  WriteScript("/opt/kvr/runtimes/node/bin/node", "exit 0\n");
  WriteText("/opt/kvr/runtimes/node/bin/npm", "");
  // All hooks write into this one list, so the comparison covers the order of the steps and not
  // just that each took place.
  std::vector<std::string> calls;
  bool provisioned = true;
  bool running = false;
  dev_is_provisioned = [&] { return provisioned; };
  dev_runtime_installed = [&](std::string_view runtime, std::string_view version) {
    calls.push_back(fmt::format("installed? {} {}", runtime, version));
    return true;
  };
  provision_all = [&](const state::Config&) -> Result<void> {
    calls.push_back("provision");
    return {};
  };
  // Says no at every call, so the install step must follow each time.
  codeserver_installed = [&] {
    calls.push_back("cs installed?");
    return false;
  };
  codeserver_install = [&](const state::Config&) -> Result<void> {
    calls.push_back("cs install");
    return {};
  };
  // Asked twice in a good run: before the start, to see whether one is needed, and after the
  // check, to see whether it stayed up.
  codeserver_running = [&] {
    calls.push_back("cs running?");
    return running;
  };
  codeserver_start = [&](const state::Config&) -> Result<void> {
    calls.push_back("cs start");
    running = true;
    return {};
  };
  codeserver_verify = [&]() -> Result<void> {
    calls.push_back("cs verify");
    return {};
  };

  state::Config c;
  c.vmid = 6001;
  c.container_type = "dev";
  c.runtime = "Node";
  c.version = "20.11.1";
  c.addons = {"CodeServer"};
  // An error from before, which a successful run has to clear even though no server is started.
  state::SetError(Error("old failure"));
  Messages log;
  ASSERT_EQ(Provision(c).status, 202);
  // There is no "provision" in the list, as the container counts as provisioned already. The
  // runtime's name arrives as written in the configuration, with its capital letter.
  EXPECT_EQ(calls, (std::vector<std::string>{"installed? Node 20.11.1", "cs installed?", "cs install", "cs running?",
                                             "cs start", "cs verify", "cs running?"}));
  EXPECT_EQ(state::GetState(), AgentState::Idle);
  EXPECT_FALSE(state::GetError()) << "cleared";
  EXPECT_FALSE(system::GetServerPID()) << "no server for a dev container";
  EXPECT_EQ(log.Matching("async provision+start complete").size(), 1u);

  struct Case {
    const char* name;
    std::function<void(state::Config&)> change;
    const char* want;
  };
  // The order of the cases matters. The first run has left running true; the third case sets it to
  // false and installs a start that does not change it, and the fourth relies on that to reach its
  // own failing start.
  const Case cases[] = {
      {"unknown runtime", [](state::Config& d) { d.runtime = "Ruby"; }, "unsupported devcontainer runtime: Ruby"},
      {"runtime that is not there", [](state::Config& d) { d.runtime = "go"; },
       "go binary missing at /opt/kvr/runtimes/go/bin/go"},
      {"code-server that stops", [&](state::Config&) { running = false; codeserver_start = [](const state::Config&) -> Result<void> { return {}; }; },
       "code-server did not stay running"},
      {"code-server start fails",
       [&](state::Config&) { codeserver_start = [](const state::Config&) -> Result<void> { return Fail("exit status 1"); }; },
       "code-server start failed: exit status 1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    state::Config d = c;
    // Besides the configuration copy, a change may replace the hooks. Such a hook stays in place
    // for the cases after it.
    k.change(d);
    provisioned = false;
    calls.clear();
    // Takes the process-wide sink from the outer log, which receives nothing more from here on.
    // This run's messages must be looked for in this object.
    Messages failures;
    ASSERT_EQ(Provision(d).status, 202);
    EXPECT_EQ(calls.front(), "provision") << "not provisioned yet: the pipeline runs";
    EXPECT_EQ(state::GetState(), AgentState::Idle) << "the pipeline's state stays";
    EXPECT_EQ(failures.Matching("provision error"),
              std::vector<std::string>{fmt::format("[http] vmid=6001 provision error: {}", k.want)});
  }
}

// The old configuration's server crashed and waits out its back-off when the
// container becomes a dev container: the new configuration decides what runs.
TEST_F(ControlTest, ANewConfigurationDropsThePendingRestartOfTheOldServer) {
  const state::Config game = PaperConfig();
  // Stored first, so the old configuration is the current one when the crash happens and the dev
  // configuration is a real change.
  ASSERT_TRUE(state::SaveConfig(game));
  WriteJarInstall(game);
  // Replaces the Java from SetUp, which keeps running, by one that exits with status 1 at once.
  // This is the crash that the test needs.
  WriteScript("/opt/kvr/runtime/java", "exit 1\n");
  WriteScript("/opt/kvr/runtimes/node/bin/node", "exit 0\n");
  WriteText("/opt/kvr/runtimes/node/bin/npm", "");
  dev_is_provisioned = [] { return true; };
  dev_runtime_installed = [](std::string_view, std::string_view) { return true; };
  state::Config dev;
  dev.vmid = 5001;
  dev.container_type = "dev";
  dev.runtime = "node";
  dev.version = "20.11.1";

  std::atomic<int> posted{0};
  system::sleep_fn = [&](Duration d) {
    // Recognises the back-off by its length of 30 s. The condition stops at the first false part,
    // so posted counts only such waits, and the first of them posts the new configuration from
    // within the wait.
    if (d == 30s && posted++ == 0) {
      EXPECT_EQ(Provision(dev).status, 202);
    }
    std::this_thread::sleep_for(std::min<Duration>(d, 5ms));
  };
  Messages log;
  ASSERT_TRUE(system::StartServer(game));
  // Waits for the restart task as well, and with it for the configuration posted inside its
  // back-off. Only then is it certain that no second start follows.
  ASSERT_TRUE(system::WaitForTasksForTest(kPatience));
  EXPECT_EQ(posted, 1) << "one crash, one back-off";
  EXPECT_EQ(log.Matching("server process started").size(), 1u) << "the Paper server is not started again";
  // The restart wakes up, finds the configuration changed and gives up, leaving one line that says
  // so.
  EXPECT_EQ(log.Matching("restart attempt=1 skipped reason=config_changed").size(), 1u);
  EXPECT_EQ(state::GetState(), AgentState::Idle);
  EXPECT_FALSE(system::GetServerPID());
}

TEST_F(ControlTest, StartStopAndRestartRefusals) {
  // SetUp removed the configuration file. The start route passes on why it could not be read,
  // while the restart route below says only "no config".
  ExpectText(Call("POST", "/start"), 400,
             "no config: open /opt/kvr-agent/config/payload.json: no such file or directory");
  ExpectText(Call("POST", "/restart"), 400, "no config");
  // Stopping asks for no configuration: the missing process is what it reports, both here and
  // below with a dev configuration stored.
  ExpectText(Call("POST", "/stop"), 500, "stop error: server not running");

  state::Config dev;
  dev.vmid = 6001;
  dev.container_type = "dev";
  ASSERT_TRUE(state::SaveConfig(dev));
  ExpectText(Call("POST", "/start"), 400, "dev containers do not support manual start");
  ExpectText(Call("POST", "/restart"), 400, "dev containers do not support restart");
  ExpectText(Call("POST", "/stop"), 500, "stop error: server not running");
  EXPECT_FALSE(state::GetOperation().in_progress);

  auto backup = state::TryStartOperation("backup_create", true, "creating backup");
  for (const char* path : {"/start", "/stop", "/restart"}) {
    SCOPED_TRACE(path);
    auto reply = Call("POST", path);
    // The slot refuses before anything else is looked at: the stored dev configuration would
    // otherwise give 400 for two of these paths and 500 for the third.
    EXPECT_EQ(reply.status, 409);
    EXPECT_NE(reply.body.find(R"("operationType":"backup_create")"), std::string::npos);
  }
  backup.release();
}

TEST_F(ControlTest, RestartStartsAStoppedServerAndStartRefusesASecond) {
  const state::Config c = PaperConfig();
  ASSERT_TRUE(state::SaveConfig(c));
  // The jar is enough for these routes. They start it through the Java link from SetUp and do not
  // check the install as the configuration worker does.
  WriteText(provcommon::ServerDir(c) + "/server.jar", "jar");
  Messages log;

  // There is no server to stop yet. A restart accepts that and goes on to the start.
  auto restarted = Call("POST", "/restart");
  EXPECT_EQ(restarted.status, 200);
  EXPECT_EQ(restarted.body, R"({"ok": true, "state": "running"})");
  EXPECT_EQ(restarted.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(LifecycleWords(log), std::vector<std::string>{"restart_manual ready"});
  EXPECT_EQ(state::GetState(), AgentState::Running);
  ASSERT_TRUE(state::GetReady());
  // Remembered so that the refused start below can be shown to have left this very process alone.
  const auto pid = system::GetServerPID();

  // The refused launch puts back what was there before "starting".
  ExpectText(Call("POST", "/start"), 500, "start error: server already running");
  EXPECT_EQ(state::GetState(), AgentState::Running);
  EXPECT_TRUE(state::GetReady());
  EXPECT_EQ(state::GetReadySource(), "minecraft_ping");
  EXPECT_FALSE(state::GetError());
  EXPECT_EQ(system::GetServerPID(), pid);
  EXPECT_EQ(LifecycleWords(log).back(), "start_manual start_failed err=server already running");
  EXPECT_EQ(log.Matching("action=start"),
            (std::vector<std::string>{"[http] vmid=5001 action=start status=requested",
                                      "[http] vmid=5001 action=start status=failed err=server already running"}));

  auto stopped = Call("POST", "/stop");
  EXPECT_EQ(stopped.status, 204);
  EXPECT_EQ(stopped.body, "");
  // The reply to a stop may come before the process is gone, so the test waits for the exit
  // itself.
  EXPECT_TRUE(system::WaitForServerExit(kPatience));
  // The state is set in the background after the exit and may lag behind it, hence the polling.
  EXPECT_TRUE(Eventually([] { return state::GetState() == AgentState::Idle; }));
  EXPECT_EQ(log.Matching("action=stop").size(), 2u);

  auto started = Call("POST", "/start");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, R"({"ok": true, "state": "running"})");
  EXPECT_FALSE(state::GetOperation().in_progress);
}

TEST_F(ControlTest, StartWhoseReadinessFailsLeavesTheErrorOfTheProbe) {
  const state::Config c = PaperConfig();
  ASSERT_TRUE(state::SaveConfig(c));
  WriteText(provcommon::ServerDir(c) + "/server.jar", "jar");
  // Without a result the status hook refuses every connection, so the server runs but never
  // becomes ready.
  query_result_.reset();
  auto real_now = minecraft::probe_now;
  auto fake = std::chrono::steady_clock::now();
  // Every look at the clock moves it 10 s on, so the probe's minute is over after a handful of
  // looks.
  minecraft::probe_now = [&] { return fake += 10s; };
  auto reply = Call("POST", "/start");
  // Put back here and not in TearDown, which does not cover this hook. The lambda refers to a
  // local variable and must not outlive the test.
  minecraft::probe_now = real_now;
  EXPECT_EQ(reply.status, 500);
  // Only the beginning is fixed. What follows the last colon is the reason of the probe, which
  // this test leaves open.
  EXPECT_TRUE(reply.body.starts_with("start error: minecraft readiness probe timeout after 1m0s: ")) << reply.body;
  EXPECT_EQ(state::GetState(), AgentState::Error) << "not put back: the launch happened";
}

TEST_F(ControlTest, ConsoleCommandFindsAndChecksTheCommand) {
  const std::vector<httpd::Header> form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  const std::vector<httpd::Header> json = {{"Content-Type", "application/json; charset=utf-8"}};
  // No server runs in this test, so a command that passes all the checks ends with this error. In
  // the table a 500 therefore means accepted, and a 400 means refused by a check.
  const std::string unavailable = "command error: server console not available";
  struct Case {
    const char* name;
    std::vector<httpd::Header> headers;
    std::string body;
    std::string query;
    int want_status;
    std::string want;
  };
  // The limits are tried from both sides. 512 letters pass and 513 are too long, but 4100 letters
  // make the JSON body itself exceed 4096 bytes, so it is cut off and reported as bad JSON before
  // the length of the command is looked at.
  const Case cases[] = {
      {"form command", form, "command=list", "", 500, unavailable},
      {"form cmd", form, "cmd=say+hi", "", 500, unavailable},
      {"empty form command falls back to the query cmd", form, "command=", "cmd=list", 500, unavailable},
      {"query command without a body", {}, "", "command=list", 500, unavailable},
      {"json command", json, R"({"command":"list"})", "", 500, unavailable},
      {"json cmd only", json, R"({"cmd":"list"})", "", 500, unavailable},
      {"json then garbage", json, R"({"cmd":"list"} trailing)", "", 500, unavailable},
      {"json with the query fallback", json, R"({"other":1})", "cmd=list", 500, unavailable},
      {"nothing", {}, "", "", 400, "cmd required"},
      {"json null", json, "null", "", 400, "cmd required"},
      {"bad json", json, "{", "", 400, "bad json"},
      {"json of the wrong type", json, R"({"command":5})", "", 400, "bad json"},
      {"json beyond 4096 bytes", json, R"({"command":")" + std::string(4100, 'a') + R"("})", "", 400, "bad json"},
      {"bad escape in the form", form, "command=%zz", "", 400, "bad form"},
      {"semicolon in the query", {}, "", "command=a;b", 400, "bad form"},
      {"form body over 64 KiB", form, "command=list&pad=" + std::string(64 * 1024, 'x'), "", 400, "bad form"},
      {"512 bytes", json, R"({"command":")" + std::string(512, 'a') + R"("})", "", 500, unavailable},
      {"513 bytes", json, R"({"command":")" + std::string(513, 'a') + R"("})", "", 400,
       "command exceeds 512 byte limit"},
      {"a tab", form, "command=say%09hi", "", 400, "command contains control characters"},
      {"a newline", json, R"({"command":"say\nop me"})", "", 400, "command contains control characters"},
      {"DEL", form, "command=a%7F", "", 400, "command contains control characters"},
      {"e acute and an invalid byte pass", form, "command=caf%C3%A9%FF", "", 500, unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectText(Call("POST", "/console/command", c.body, c.headers, c.query), c.want_status, c.want);
  }
}

// The refusals need no artifact server: the slot, then the update lock.
TEST_F(ControlTest, AgentUpdateTakesTheSlotAndReportsInTheResult) {
  std::filesystem::remove_all("/opt/kvr-agent/state");
  // No result has been stored yet, and that is an answer with an empty status, not an error.
  auto empty = Call("GET", "/agent/update/status");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"status\":\"\"}\n");

  auto backup = state::TryStartOperation("backup_create", true, "creating backup");
  auto conflict = Call("POST", "/agent/update");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_NE(conflict.body.find(R"("operationType":"backup_create")"), std::string::npos) << conflict.body;
  EXPECT_FALSE(std::filesystem::exists("/opt/kvr-agent/state/update.json")) << "no check ran";
  backup.release();

  // The test takes the update lock itself, so the route's own attempt fails at once and needs no
  // artifact server.
  auto held = update::UpdateLock::Acquire(update::installLayout());
  ASSERT_TRUE(held);
  auto busy = Call("POST", "/agent/update");
  // A failed update is still a 200: the request was carried out and the failure is told in the
  // result. Only an occupied slot changes the status.
  EXPECT_EQ(busy.status, 200);
  EXPECT_EQ(busy.HeaderValue("Content-Type"), "application/json");
  EXPECT_TRUE(std::regex_match(busy.body, std::regex(R"(\{"status":"error","current":"0\.0\.0-dev","error":"update already in progress","checked_at_utc":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n)")))
      << busy.body;
  EXPECT_FALSE(state::GetOperation().in_progress) << "released after the reply";
  // The status route returns the stored result byte for byte, with the same time, so it does not
  // run a new check.
  EXPECT_EQ(Call("GET", "/agent/update/status").body, busy.body);
}

TEST_F(ControlTest, VersionIsTheBuildsVersionText) {
  auto reply = Call("GET", "/version");
  EXPECT_EQ(reply.status, 200);
  // This text has a leading v, whereas the update result above gives the same version without one.
  EXPECT_EQ(reply.body, "{\"version\":\"v0.0.0-dev\"}\n");
  EXPECT_EQ(reply.HeaderValue("Content-Type"), "application/json");
}

std::string WithoutTimestamp(std::string body) {
  // Replaces only a number. If the field were missing or held text, nothing would be replaced and
  // the comparison with the expected body would fail.
  return std::regex_replace(body, std::regex(R"("timestamp":\d+)"), R"("timestamp":T)");
}

TEST_F(ControlTest, StatusHasASleepObjectOnlyWhereSleepingIsConfigured) {
  struct Case {
    std::string name;
    std::string game;
    int64_t sleep_after_seconds;
    std::string want;
  };
  // Each expected part ends with the key that follows, so the sleep value is known to be complete
  // and to stand right before the state.
  const Case cases[] = {
      {"a Minecraft server that sleeps", "minecraft", 600,
       R"("sleep":{"asleep":false,"enabled":true,"since":"","wakes":0},"state")"},
      {"a Minecraft server that never sleeps", "minecraft", 0, R"("sleep":null,"state")"},
      {"another game ignores the key", "valheim", 600, R"("sleep":null,"state")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::Config config;
    config.vmid = 5001;
    config.container_type = "game";
    config.game = c.game;
    config.sleep_after_seconds = c.sleep_after_seconds;
    ASSERT_TRUE(state::SaveConfig(config));
    const std::string body = Call("GET", "/status").body;
    EXPECT_NE(body.find(c.want), std::string::npos) << body;
  }
}

TEST_F(ControlTest, StatusOfAFreshAgent) {
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    auto reply = Call(method, "/status");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.HeaderValue("Content-Type"), "application/json");
    // Compares the whole body, so a new, missing or reordered key fails here. Both methods must
    // give the same.
    EXPECT_EQ(WithoutTimestamp(reply.body),
              R"({"codeServerInstalled":false,"codeServerRunning":false,"config":null,"crashCount":0,)"
              R"("devProvisioned":false,"devReadyAt":"","error":null,"installStep":"",)"
              R"("lastCrashClassification":"","lastCrashExitCode":0,"lastCrashLogTail":null,"lastCrashSignal":0,)"
              R"("lastCrashTime":"","lastCrashUptimeSeconds":0,"lastReadyAt":"","maintenance":false,)"
              R"("operationInProgress":false,"operationMessage":"","operationProgress":null,"operationStartedAt":"",)"
              R"("operationType":"",)"
              R"("processRunning":false,"ready":false,"readyError":"","readySource":"","runtimeInstallPath":"",)"
              R"("runtimeInstalled":false,"serverRoot":"","sleep":null,"state":"idle","timestamp":T,"workspaceRoot":""})"
              "\n");
  }
  ExpectText(Call("GET", "/ready"), 503, "not configured");
}

TEST_F(ControlTest, StatusReportsTheCrashTheConfigWithoutSecretsAndDevFacts) {
  state::Config c;
  c.vmid = 6001;
  c.container_type = "dev";
  c.runtime = "Node";
  // The blanks are intended. The configuration in the status shows them as stored, while the
  // install path below is made from the trimmed version and the runtime in lower case.
  c.version = " 20.11.1 ";
  c.enable_code_server = true;
  c.steam_pass = "hunter2";
  c.steam_auth = "G2FA9";
  c.admin_pass = "sekrit";
  c.admin_user = "admin";
  ASSERT_TRUE(state::SaveConfig(c));
  // An empty folder is enough for the runtime to count as installed in the status.
  fs::create_directories("/opt/kvr/runtimes/node/20.11.1");
  WriteText("/opt/kvr/.kvr/devcontainer_ready.json", "{\n  \"ready_at\": \"2026-04-18T21:18:26Z\",\n  \"runtime\": \"node\"\n}");
  WriteText("/opt/kvr/.kvr/addons/code-server.installed", "");
  state::CrashInfo crash;
  // A calendar day plus a time of day, in UTC. It appears in the body as 2026-04-18T21:18:26Z.
  crash.time = std::chrono::sys_days{std::chrono::April / 18 / 2026} + 21h + 18min + 26s;
  crash.exit_code = 137;
  crash.signal = 9;
  crash.uptime_seconds = 42;
  crash.classification = "oom";
  crash.log_tail = {"a", "b<c"};
  state::SetLastCrash(crash);
  // Moves the state to crashed, raises the count to 1 and supplies the text for both error and
  // readyError. The details shown as lastCrash fields come from SetLastCrash.
  state::RecordCrash(Error("exit status 137"));

  const std::string body = Call("GET", "/status").body;
  // The names of the keys are searched for as well as a value, because the secrets must be left
  // out altogether and not shown as empty.
  for (const char* secret : {"steam_pass", "steam_auth", "admin_pass", "hunter2"}) {
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  }
  // Each part spans several neighbouring keys, which fixes their order too. The parts in between,
  // such as the timestamp, are not compared.
  for (const char* part :
       {R"("codeServerInstalled":true,"codeServerRunning":false,)"
        R"("config":{"vmid":6001,"container_type":"dev","runtime":"Node","version":" 20.11.1 ","enable_code_server":true,)"
        R"("game":"","variant":"","world":"","ports":null,"artifact_path":"","java_path":"","memory_mb":0,"admin_user":"admin"},)"
        R"("crashCount":1,"devProvisioned":true,"devReadyAt":"2026-04-18T21:18:26Z","error":"exit status 137",)",
        R"("lastCrashClassification":"oom","lastCrashExitCode":137,"lastCrashLogTail":["a","b\u003cc"],)"
        R"("lastCrashSignal":9,"lastCrashTime":"2026-04-18T21:18:26Z","lastCrashUptimeSeconds":42,)",
        R"("readyError":"exit status 137",)",
        R"("runtimeInstallPath":"/opt/kvr/runtimes/node/20.11.1","runtimeInstalled":true,"serverRoot":"","sleep":null,)"
        R"("state":"crashed",)",
        R"("workspaceRoot":"/home/dev/workspace"})"}) {
    EXPECT_NE(body.find(part), std::string::npos) << part << "\nin " << body;
  }
  ExpectText(Call("GET", "/ready"), 503, "not ready: crashed");
}

TEST_F(ControlTest, ReadyChecksInOrder) {
  struct Case {
    const char* name;
    std::string container_type;
    std::string game;
    AgentState state;
    int want_status;
    const char* want;
  };
  // The state is judged first, so the four unready states give their own name whatever the
  // container is. After that only a game container needs a process, recognised in any case, as
  // "GAME" shows.
  const Case cases[] = {
      {"starting", "game", "minecraft", AgentState::Starting, 503, "not ready: starting\n"},
      {"stopping", "game", "minecraft", AgentState::Stopping, 503, "not ready: stopping\n"},
      {"installing", "game", "minecraft", AgentState::Installing, 503, "not ready: installing\n"},
      {"error", "dev", "", AgentState::Error, 503, "not ready: error\n"},
      {"idle game without a process", "GAME", "minecraft", AgentState::Idle, 503, "server process not running\n"},
      {"running steam game without a process", "game", "valheim", AgentState::Running, 503,
       "server process not running\n"},
      {"idle dev container", "dev", "", AgentState::Idle, 200, "{\"ready\":true}\n"},
      {"running other container type", "vm", "", AgentState::Running, 200, "{\"ready\":true}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::Config config;
    config.vmid = 7001;
    config.container_type = c.container_type;
    config.game = c.game;
    ASSERT_TRUE(state::SaveConfig(config));
    // Sets the state without starting anything. A state of running with no process behind it can
    // therefore be tried.
    state::SetState(c.state);
    auto reply = Call("GET", "/ready");
    EXPECT_EQ(reply.status, c.want_status);
    EXPECT_EQ(reply.body, c.want);
  }
}

TEST_F(ControlTest, PlayersTryEveryPortWithEveryProtocol) {
  // The three refusals come in this order: no configuration, not a game container, then a game
  // without a status query. Each step here removes one reason and meets the next.
  ExpectText(Call("GET", "/game/players"), 400, "no config loaded");
  state::Config dev;
  dev.container_type = "Dev";
  ASSERT_TRUE(state::SaveConfig(dev));
  ExpectText(Call("GET", "/game/players"), 400, "not a game container");
  state::Config valheim;
  valheim.container_type = "game";
  valheim.game = "valheim";
  ASSERT_TRUE(state::SaveConfig(valheim));
  ExpectText(Call("GET", "/game/players"), 501, "unsupported game");

  using QueryList = std::vector<std::pair<int64_t, int64_t>>;
  // Goes through all protocols of one port before the next port. Two ports and five protocols give
  // ten pairs, in exactly the order the route must try them.
  auto all = [](std::vector<int64_t> ports, std::vector<int64_t> protocols) {
    QueryList out;
    for (auto port : ports) {
      for (auto protocol : protocols) out.emplace_back(port, protocol);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::optional<std::string> properties;
    std::optional<std::vector<int64_t>> ports;
    std::string version;
    QueryList want;
  };
  // The file's port comes first, or else the first configured one, and 25565 always follows
  // without being tried twice. In the second case the configured 1 is ignored. The configured
  // version decides the first protocol, and the other four follow from high to low: 1.20.4 gives
  // 765, then 767, 763, 762 and 754.
  const Case cases[] = {
      {"file and config agree", "server-port=25570\n", std::vector<int64_t>{25570}, "1.21.1",
       all({25570, 25565}, {767, 765, 763, 762, 754})},
      {"no file", std::nullopt, std::vector<int64_t>{25600, 1}, "1.20.4",
       all({25600, 25565}, {765, 767, 763, 762, 754})},
      {"only the first port line counts", "server-port=0\nserver-port=25571\n", std::nullopt, "1.8",
       all({25565}, {754, 767, 765, 763, 762})},
      {"a carriage return spoils it", "motd=x\nserver-port=25572\r\n", std::vector<int64_t>{0}, "1.19.4",
       all({25565}, {762, 767, 765, 763, 754})},
      {"text", "server-port=abc", std::vector<int64_t>{}, "1.20.1", all({25565}, {763, 767, 765, 762, 754})},
  };
  // With every query refused, the route has to go through its whole list, which makes the list
  // visible.
  query_result_.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::Config config = PaperConfig();
    config.ports = c.ports;
    config.version = c.version;
    ASSERT_TRUE(state::SaveConfig(config));
    // Removes the server.properties of the case before. Otherwise the case without a file would
    // find one.
    fs::remove_all("/opt/kvr/minecraft");
    if (c.properties) WriteText(provcommon::ServerDir(config) + "/server.properties", *c.properties);
    {
      std::lock_guard lock(queries_mu_);
      queries_.clear();
    }
    // The error shown is that of the last try, which is always on port 25565 in these cases, also
    // when another port came first.
    ExpectText(Call("GET", "/game/players"), 502,
               "status query failed: dial tcp 127.0.0.1:25565: connect: connection refused");
    EXPECT_EQ(Queries(), c.want);
  }

  query_result_ = SampleStatus();
  // The server reports players but sends no names. The count must stay, and the list must be
  // written as an empty array.
  query_result_->players.sample.clear();
  auto reply = Call("GET", "/game/players");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"max\":20,\"online\":3,\"players\":[]}\n") << "empty, not null";
}

}  // namespace
}  // namespace kvr::agenthttp
