#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/fs.h"
#include "core/spawn.h"
#include "handlers/handlers.h"
#include "metrics/metrics.h"
#include "state/state.h"

namespace kvr::metrics {
namespace {

TEST(Metrics, ParseKBLine) {
  struct Case {
    std::string line;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"VmRSS:\t  123456 kB", 123456}, {"VmSize:  7 kB", 7}, {"VmRSS:", 0},
      {"VmRSS:\tabc kB", 0},           {"VmRSS: 12x kB", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseKBLine(c.line), c.want);
  }
}

class StatusFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/metrics-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(std::string_view text) {
    std::string path = dir_ + "/status";
    EXPECT_TRUE(WriteFileAtomic(path, text, 0644));
    return path;
  }
  std::string dir_;
};

TEST_F(StatusFile, ReadsBothValuesInBytesLaterLinesWin) {
  auto path = write("Name:\tjava\nVmSize:\t 100 kB\nVmRSS:\t 40 kB\nVmRSS:\t 50 kB\n");
  auto memory = readMemoryFromStatus(path);
  ASSERT_TRUE(memory) << memory.error().Text();
  EXPECT_EQ(memory->rss_bytes, 50 * 1024);
  EXPECT_EQ(memory->vms_bytes, 100 * 1024);
}

TEST_F(StatusFile, NeitherLineFails) {
  auto path = write("Name:\tkthread\nState:\tS (sleeping)\n");
  auto memory = readMemoryFromStatus(path);
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error().Text(), "missing VmRSS/VmSize in " + path);

  auto missing = readMemoryFromStatus(dir_ + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrorKind::NotExist));
}

httpd::Request get() {
  httpd::Request r;
  r.method = "GET";
  r.path = r.target = "/metrics/process";
  return r;
}

// The server-pid seam goes back to the real source after each test.
class ProcessMetricsHandler : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = serverPID; }
  void TearDown() override { serverPID = saved_; }
  std::function<std::optional<pid_t>()> saved_;
};

// The kernel's own page counts of `pid` (/proc/PID/statm: total size, then
// resident), in bytes: the same counters the status file shows in kB, read
// without the reader under test.
MemorySection StatmOf(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  int64_t size_pages = -1;
  int64_t resident_pages = -1;
  statm >> size_pages >> resident_pages;
  EXPECT_TRUE(statm) << "statm of " << pid;
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  return {resident_pages * page, size_pages * page};
}

TEST_F(ProcessMetricsHandler, StoppedServerIs404WithProcessSection) {
  state::ResetForTest();
  state::RecordCrash(Error("exit status 1"));
  serverPID = [] { return std::optional<pid_t>(); };
  auto response = handlers::HandleProcessMetrics(get());
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(response.body,
            "{\"process\":{\"pid\":0,\"status\":\"stopped\",\"uptime_seconds\":null,"
            "\"restart_count\":1},\"status\":\"stopped\"}\n");

  auto post = get();
  post.method = "POST";
  auto refused = handlers::HandleProcessMetrics(post);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, "{\"error\":\"GET only\"}\n");
}

TEST_F(ProcessMetricsHandler, RunningServerReportsItsStatusFile) {
  state::ResetForTest();
  ProcessSpec spec;
  spec.argv = {"/bin/sleep", "30"};
  auto child = Start(spec);
  ASSERT_TRUE(child) << child.error().Text();
  pid_t pid = child->pid();
  serverPID = [pid] { return std::optional<pid_t>(pid); };
  // Its memory settles once sleep itself sleeps; before that it is still loading.
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  for (int i = 0; i < 500; ++i) {
    auto status = ReadFile(status_path);
    ASSERT_TRUE(status);
    if (status->find("Name:\tsleep\n") != std::string::npos &&
        status->find("State:\tS (sleeping)") != std::string::npos) {
      break;
    }
    usleep(2000);
  }

  auto response = handlers::HandleProcessMetrics(get());
  // A sleeping sleep's memory stays as it is, so the second read agrees.
  const MemorySection want = StatmOf(pid);
  EXPECT_GT(want.rss_bytes, 0);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"process\":{\"pid\":" + std::to_string(pid) +
                               ",\"status\":\"running\",\"uptime_seconds\":null,\"restart_count\":0},"
                               "\"memory\":{\"rss_bytes\":" + std::to_string(want.rss_bytes) +
                               ",\"vms_bytes\":" + std::to_string(want.vms_bytes) + "}}\n");

  ASSERT_TRUE(child->Signal(SIGKILL));
  ASSERT_TRUE(child->Wait());
  auto gone = handlers::HandleProcessMetrics(get());
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "{\"error\":\"open /proc/" + std::to_string(pid) +
                           "/status: no such file or directory\"}\n");
}

}  // namespace
}  // namespace kvr::metrics
