// Runs inside the sandbox: the state line reads the real configuration path.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "agenthttp/agenthttp.h"
#include "agenthttp/reply.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/time.h"
#include "support/log_capture.h"

namespace kvr::agenthttp {
namespace {

httpd::Request request(std::string method, std::string path) {
  httpd::Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = std::move(path);
  return r;
}

TEST(AgentHttp, HealthAnswersOkToAnyMethodDuringAnOperation) {
  auto mux = NewMux();
  state::ResetForTest();
  auto op = state::TryStartOperation("restart", false, "restarting server");
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    auto response = mux->Serve(request(method, "/health"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
    EXPECT_EQ(response.HeaderValue("Content-Type"), "") << "the server labels it";
  }
  op.release();
}

TEST(AgentHttp, NewMuxLogsRoutesRegistered) {
  testing::LogCapture log;
  NewMux();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[agent] routes registered"});
}

TEST(AgentHttp, TextErrorIsPlainTextWithNewline) {
  auto response = textError(405, "POST only");
  EXPECT_EQ(response.status, 405);
  EXPECT_EQ(response.body, "POST only\n");
  EXPECT_EQ(response.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.HeaderValue("X-Content-Type-Options"), "nosniff");
}

TEST(AgentHttp, ConflictReplyNamesTheRunningOperation) {
  state::ResetForTest();
  auto backup = state::TryStartOperation("backup_create", true, "creating backup & more");
  ASSERT_TRUE(backup.started);

  auto guard = beginHTTPOperation("stop", false, "stopping server");
  EXPECT_FALSE(guard.release);
  ASSERT_TRUE(guard.conflict);
  EXPECT_EQ(guard.conflict->status, 409);
  EXPECT_EQ(guard.conflict->HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(guard.conflict->body,
            "{\"error\":\"operation already in progress\",\"maintenance\":true,"
            "\"message\":\"creating backup \\u0026 more\",\"operationSince\":\"" +
                FormatRFC3339(backup.operation.started_at) +
                "\",\"operationType\":\"backup_create\"}\n");
  EXPECT_EQ(state::GetOperation().type, "backup_create");
  backup.release();

  auto free_slot = beginHTTPOperation("stop", false, "stopping server");
  EXPECT_FALSE(free_slot.conflict);
  ASSERT_TRUE(free_slot.release);
  EXPECT_EQ(state::GetOperation().type, "stop");
  free_slot.release();
  EXPECT_FALSE(state::GetOperation().in_progress);
}

TEST(AgentHttp, LifecycleLineGoesToBothLogs) {
  const std::string path = "/tmp/agenthttp-test-lifecycle.log";
  std::filesystem::remove(path);
  ASSERT_TRUE(OpenLifecycleLog(path));
  testing::LogCapture log;
  state::Config config;
  config.vmid = 5001;
  lifecycleLog(config, "start", 1, std::chrono::steady_clock::now() - std::chrono::milliseconds(1500),
               "start_failed err=exit status 1");

  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[lifecycle\] vmid=5001 phase=start attempt=1 elapsed_ms=15\d\d start_failed err=exit status 1)");
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(std::regex_match(log.messages()[0], line)) << log.messages()[0];
  auto file = ReadFile(path);
  ASSERT_TRUE(file);
  ASSERT_FALSE(file->empty());
  EXPECT_EQ(file->back(), '\n');
  EXPECT_TRUE(std::regex_match(file->substr(0, file->size() - 1), line)) << *file;
  CloseLog();
}

}  // namespace
}  // namespace kvr::agenthttp
