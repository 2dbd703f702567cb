/*
 * Checks how memory and CPU figures are read from /proc and how the two HTTP handlers publish
 * them. The parsers get handwritten text, while the session and handler tests start child
 * processes and compare the replies with what the kernel reports for them. Handlers find the
 * server through the replaceable functions serverPID and serverProcess, which the fixtures save
 * and put back; crash, readiness and operation data sit in process-wide state that has to be reset
 * before a test sets it up. A /metrics reply passes through promtool and then parseExposition,
 * whose map from series to value text the tests query. Children must have settled before their
 * memory is compared, and must be reaped before they count as gone.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <regex>
#include <thread>
#include <unistd.h>

#include "core/fs.h"
#include "core/spawn.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "handlers/handlers.h"
#include "metrics/metrics.h"
#include "minecraft/minecraft.h"
#include "state/state.h"
#include "version/version.h"

namespace kvr::metrics {
namespace {

// The label is not checked against a name, and a value that is not wholly a number gives 0 instead
// of an error: "12x" yields 0, not 12.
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

// Gives each test its own directory, so a file named status from one test cannot be seen by
// another.
class StatusFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/metrics-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the full path because the error text under test contains it. The check is an EXPECT
  // since an ASSERT cannot be used in a function that returns a value.
  std::string write(std::string_view text) {
    std::string path = dir_ + "/status";
    EXPECT_TRUE(WriteFileAtomic(path, text, 0644));
    return path;
  }
  std::string dir_;
};

// VmRSS appears twice, as 40 kB and then 50 kB; the result of 51200 bytes shows that the second
// replaces the first instead of being added to it.
TEST_F(StatusFile, ReadsBothValuesInBytesLaterLinesWin) {
  auto path = write("Name:\tjava\nVmSize:\t 100 kB\nVmRSS:\t 40 kB\nVmRSS:\t 50 kB\n");
  auto memory = readMemoryFromStatus(path);
  ASSERT_TRUE(memory) << memory.error().Text();
  EXPECT_EQ(memory->rss_bytes, 50 * 1024);
  EXPECT_EQ(memory->vms_bytes, 100 * 1024);
}

// Kernel threads have no Vm lines in their status file, so the reader reports an error and not a
// memory use of zero. An absent file keeps its own kind, NotExist, which lets a caller tell the
// two cases apart.
TEST_F(StatusFile, NeitherLineFails) {
  auto path = write("Name:\tkthread\nState:\tS (sleeping)\n");
  auto memory = readMemoryFromStatus(path);
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error().Text(), "missing VmRSS/VmSize in " + path);

  auto missing = readMemoryFromStatus(dir_ + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrorKind::NotExist));
}

// The handler is called directly, without a listening server, so the request carries just the
// method and the path.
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
  // If the file cannot be opened, both stay at -1 and the returned sizes are negative, which no
  // proper reply matches.
  int64_t size_pages = -1;
  int64_t resident_pages = -1;
  statm >> size_pages >> resident_pages;
  EXPECT_TRUE(statm) << "statm of " << pid;
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  // The order is swapped on purpose: statm lists total size first, while MemorySection takes
  // resident bytes first. With 4096-byte pages, 250 resident pages become 1024000 bytes, or 1000
  // kB in the status file.
  return {resident_pages * page, size_pages * page};
}

// A stopped server is a 404 that still carries the process section, so a client can read the
// restart count without a running process.
TEST_F(ProcessMetricsHandler, StoppedServerIs404WithProcessSection) {
  state::ResetForTest();
  // This one recorded crash is what the reply shows as restart_count 1; the error text itself does
  // not appear in the body.
  state::RecordCrash(Error("exit status 1"));
  serverPID = [] { return std::optional<pid_t>(); };
  auto response = handlers::HandleProcessMetrics(get());
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(response.body,
            "{\"process\":{\"pid\":0,\"status\":\"stopped\",\"uptime_seconds\":null,"
            "\"restart_count\":1},\"status\":\"stopped\"}\n");

  // The server is still stopped here, so getting 405 and not 404 shows that the method decides
  // before the server's state does.
  auto post = get();
  post.method = "POST";
  auto refused = handlers::HandleProcessMetrics(post);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, "{\"error\":\"GET only\"}\n");
}

TEST_F(ProcessMetricsHandler, RunningServerReportsItsStatusFile) {
  state::ResetForTest();
  ProcessSpec spec;
  // Thirty seconds is well beyond the roughly one second the loop below may spend waiting, so the
  // child is still there when its memory is read.
  spec.argv = {"/bin/sleep", "30"};
  auto child = Start(spec);
  ASSERT_TRUE(child) << child.error().Text();
  pid_t pid = child->pid();
  serverPID = [pid] { return std::optional<pid_t>(pid); };
  // Its memory settles once sleep itself sleeps; before that it is still loading.
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  // Both conditions are needed: the name changes to sleep at exec, and state S with that name
  // means loading is over. Running out of rounds is no failure here; the comparison below then
  // decides.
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
  // Without this, a resident size of zero on both sides would satisfy the body comparison.
  EXPECT_GT(want.rss_bytes, 0);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"process\":{\"pid\":" + std::to_string(pid) +
                               ",\"status\":\"running\",\"uptime_seconds\":null,\"restart_count\":0},"
                               "\"memory\":{\"rss_bytes\":" + std::to_string(want.rss_bytes) +
                               ",\"vms_bytes\":" + std::to_string(want.vms_bytes) + "}}\n");

  // The kill alone is not enough. Until Wait reaps the child, it remains a zombie whose status
  // file still opens but has no Vm lines, and the error would be a different one.
  ASSERT_TRUE(child->Signal(SIGKILL));
  ASSERT_TRUE(child->Wait());
  // serverPID still returns the old pid, so the handler meets a process that vanished after the
  // lookup and answers 500, not the 404 of a stopped server.
  auto gone = handlers::HandleProcessMetrics(get());
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "{\"error\":\"open /proc/" + std::to_string(pid) +
                           "/status: no such file or directory\"}\n");
}


TEST(ProcStat, ParsesTheFieldsAfterTheLastParenthesis) {
  // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime prio nice threads itreal start vsize rss ...
  const std::string tail = " S 1 77 77 0 -1 4194560 100 0 0 0 11 22 33 44 20 0 1 0 500 9000 123 18446744073709551615";
  auto plain = parseProcStat("77 (java)" + tail);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->session, 77);
  // The four times are utime, stime, cutime and cstime, 110 ticks together, so CPU used by
  // children already reaped is included.
  EXPECT_EQ(plain->cpu_ticks, 11u + 22 + 33 + 44);
  EXPECT_EQ(plain->rss_pages, 123);
  // The command name may itself hold spaces and parentheses. Cutting at the first closing one
  // would take "b" for the state and shift the fields after it.
  auto odd_name = parseProcStat("78 (a) b (c)" + tail);
  ASSERT_TRUE(odd_name) << odd_name.error().Text();
  EXPECT_EQ(odd_name->rss_pages, 123);

  // In order: no closing parenthesis, too few fields, a line cut at 40 characters (just after the
  // stime of 22, so cutime onwards is missing), and a session field that is not a number.
  const std::vector<std::string> bad_lines = {
      "78 (java", "78 (java) S 1 77 77", "78 (java)" + tail.substr(0, 40),
      "78 (java) S 1 77 x 0 -1 4194560 100 0 0 0 11 22 33 44 20 0 1 0 500 9000 123"};
  for (const std::string& bad : bad_lines) {
    SCOPED_TRACE(bad);
    auto parsed = parseProcStat(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Text(), "malformed process stat");
  }
}

// A session like a server's: a shell leading it, a child that burned CPU and
// then sleeps, and a second child.
class ServerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessSpec spec;
    // The exec matters: it turns the subshell into sleep under the same pid, so the CPU it burned
    // stays with a direct child named sleep. The final wait keeps the shell alive as the session's
    // leader.
    spec.argv = {"/bin/sh", "-c",
                 "( i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done; exec sleep 30 ) & sleep 30 & wait"};
    // Makes the shell's pid the session id, which SessionUsage is asked about, and keeps the test
    // process out of that session.
    spec.new_session = true;
    auto child = Start(spec);
    ASSERT_TRUE(child) << child.error().Text();
    // Stored before the next assertion, so TearDown can kill the session even when the wait below
    // fails.
    leader_.emplace(std::move(*child));
    // Both children sleep once the burner has exec'd: wait for that.
    const std::string children_path = "/proc/" + std::to_string(leader_->pid()) + "/task/" +
                                      std::to_string(leader_->pid()) + "/children";
    for (int i = 0; i < 30000 && children_.size() < 2; ++i) {
      children_.clear();
      auto listed = ReadFile(children_path);
      ASSERT_TRUE(listed) << listed.error().Text();
      // An empty list leaves this true, but the loop goes on because the size is still below two.
      bool all_asleep = true;
      for (auto field : SplitFields(*listed)) {
        children_.push_back(static_cast<pid_t>(*ParseInt(field)));
        auto status = ReadFile("/proc/" + std::string(field) + "/status");
        all_asleep = all_asleep && status && status->find("Name:\tsleep\n") != std::string::npos &&
                     status->find("State:\tS (sleeping)") != std::string::npos;
      }
      // Clearing makes the size the single loop condition: two entries at the top of the loop mean
      // both children were listed and both were asleep in the same round.
      if (!all_asleep) children_.clear();
      if (children_.size() < 2) usleep(2000);
    }
    ASSERT_EQ(children_.size(), 2u) << "the session's children never settled";
  }
  // gtest runs this even after SetUp failed, when leader_ may be empty. The signal goes to the
  // whole group, since killing the shell alone would leave the two sleeps running.
  void TearDown() override {
    if (leader_) {
      (void)leader_->SignalGroup(SIGKILL);
      (void)leader_->Wait();
    }
  }
  std::optional<Child> leader_;
  std::vector<pid_t> children_;
};

TEST_F(ServerSession, UsageCountsEveryProcessOfTheSessionAndNothingElse) {
  const pid_t leader = leader_->pid();
  auto usage = SessionUsage(leader);
  ASSERT_TRUE(usage) << usage.error().Text();
  auto own = parseProcStat(*ReadFile("/proc/" + std::to_string(leader) + "/stat"));
  ASSERT_TRUE(own);
  // Resident pages times page size, for the leader alone; the loop below adds the children, giving
  // the sum that the session figure must equal exactly.
  int64_t want_rss = own->rss_pages * sysconf(_SC_PAGESIZE);
  double children_cpu = 0;
  for (pid_t child : children_) {
    auto alone = SessionUsage(child);  // leads no session: itself only
    ASSERT_TRUE(alone) << alone.error().Text();
    want_rss += alone->rss_bytes;
    children_cpu += alone->cpu_seconds;
  }
  EXPECT_EQ(usage->rss_bytes, want_rss) << "the leader and its two children, not the test itself";
  EXPECT_GT(children_cpu, 0) << "the burner's loop ran";
  // At least, not equal, because the total also holds the CPU time of the shell that leads the
  // session.
  EXPECT_GE(usage->cpu_seconds, children_cpu);

  auto self = SelfUsage();
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_GT(self->rss_bytes, 0);

  // Wait reaps the leader and so removes its /proc entry; the NotExist below depends on that.
  ASSERT_TRUE(leader_->SignalGroup(SIGKILL));
  ASSERT_TRUE(leader_->Wait());
  auto gone = SessionUsage(leader);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrorKind::NotExist));
  // Empties the optional so that TearDown does not signal a pid that was already reaped and may
  // since belong to another process.
  leader_.reset();
}

httpd::Request metricsRequest(std::string method = "GET") {
  httpd::Request r;
  r.method = std::move(method);
  r.path = r.target = "/metrics";
  return r;
}

// The samples of an exposition, name{labels} -> value, after checking every
// line against the text format's grammar (comments only as HELP and TYPE,
// each family's TYPE before its samples).
std::map<std::string, std::string> parseExposition(const std::string& body) {
  static const std::regex kHelp(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n]*)");
  // Just counter and gauge are accepted, so a family of another type is reported as a line that
  // does not fit.
  static const std::regex kType(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
  // The groups are name, optional braces with a single label, and value. For
  // kvr_server_state{state="running"} 1 they hold kvr_server_state, {state="running"} and 1. NaN,
  // infinities, timestamps and a second label do not match.
  static const std::regex kSample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"\})? ([-+]?[0-9]+(?:\.[0-9]+)?(?:e[-+]?[0-9]+)?))");
  std::map<std::string, std::string> samples;
  std::map<std::string, std::string> types;
  EXPECT_TRUE(body.ends_with("\n"));
  std::string_view rest = body;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string line(rest.substr(0, end));
    // The npos case ends the loop on a last line without a newline; end + 1 would wrap to 0 there
    // and the loop would not advance.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::smatch m;
    if (std::regex_match(line, m, kHelp)) continue;
    if (std::regex_match(line, m, kType)) {
      EXPECT_FALSE(types.contains(m[1])) << "TYPE twice for " << m[1];
      types[m[1]] = m[2];
      continue;
    }
    if (!std::regex_match(line, m, kSample)) {
      ADD_FAILURE() << "not an exposition line: " << line;
      continue;
    }
    EXPECT_TRUE(types.contains(m[1])) << "no TYPE before " << line;
    // Indexing adds an empty type for an unknown family, so its missing TYPE is reported once and
    // not for every sample.
    if (types[m[1]] == "counter") {
      EXPECT_TRUE(std::string(m[1]).ends_with("_total")) << line;
    }
    // The label text is part of the key exactly as printed, escapes included, so lookups have to
    // spell it the same way.
    const std::string key = std::string(m[1]) + std::string(m[2]);
    EXPECT_FALSE(samples.contains(key)) << "duplicate series " << key;
    samples[key] = m[3];
  }
  return samples;
}

// promtool's own check (Debian's prometheus package, from scripts/setup) on
// the real reply: the format and its naming rules.
void expectPromtoolAccepts(const std::string& body) {
  char path[] = "/tmp/metrics-exposition-XXXXXX";
  UniqueFd fd(mkstemp(path));
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(write(fd.get(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
  // The child shares this descriptor's offset; without the rewind promtool would start at the end
  // and read nothing.
  ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
  ProcessSpec spec;
  spec.argv = {"promtool", "check", "metrics"};
  spec.stdin_fd = fd.get();
  auto ran = Run(spec);
  // Removed before the assertions, so a failure leaves no file behind.
  unlink(path);
  ASSERT_TRUE(ran) << ran.error().Text() << " (promtool comes with the Debian package prometheus: run scripts/setup)";
  EXPECT_TRUE(ran->status.Success()) << ExitStatusText(ran->status) << ": " << ran->output << "\n" << body;
  // Output must be empty too, so a remark printed along with a successful exit status still fails
  // the test.
  EXPECT_EQ(ran->output, "");
}

// Starts from "no server" and reset state, and resets again afterwards so that crashes and
// readiness set here do not reach later tests.
class MetricsEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    state::ResetForTest();
    saved_ = serverProcess;
    serverProcess = [] { return std::optional<ServerProcess>(); };
  }
  void TearDown() override {
    serverProcess = saved_;
    state::ResetForTest();
  }
  std::function<std::optional<ServerProcess>()> saved_;
};

TEST_F(MetricsEndpoint, IdleAgentWithoutServer) {
  auto response = handlers::HandleMetrics(metricsRequest());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.HeaderValue("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  expectPromtoolAccepts(response.body);
  auto samples = parseExposition(response.body);

  EXPECT_EQ(samples["kvr_agent_build_info{version=\"" + std::string(version::AgentVersion) + "\"}"], "1");
  // The state is spread over seven series, of which the current one is 1 and the others are 0.
  for (std::string_view name : {"idle", "installing", "starting", "running", "stopping", "crashed", "error"}) {
    EXPECT_EQ(samples["kvr_agent_state{state=\"" + std::string(name) + "\"}"], name == "idle" ? "1" : "0") << name;
  }
  EXPECT_EQ(samples["kvr_agent_operation_in_progress"], "0");
  EXPECT_EQ(samples["kvr_server_state{state=\"running\"}"], "0");
  EXPECT_EQ(samples["kvr_server_state{state=\"stopped\"}"], "1");
  EXPECT_EQ(samples["kvr_server_ready"], "0");
  EXPECT_EQ(samples["kvr_server_crashes"], "0");
  // A missing series reads as empty text, and stoll then throws, which gtest reports as a failure.
  EXPECT_GT(std::stoll(samples["kvr_agent_resident_memory_bytes"]), 0);
  EXPECT_TRUE(samples.contains("kvr_agent_cpu_seconds_total"));
  EXPECT_TRUE(samples.contains("kvr_agent_uptime_seconds"));
  // Unknown values are left out, not sent as 0. These names must not be looked up with []
  // beforehand, as that would insert them and make contains true.
  for (const char* absent : {"kvr_server_uptime_seconds", "kvr_server_resident_memory_bytes",
                             "kvr_server_cpu_seconds_total", "kvr_server_last_crash_timestamp_seconds",
                             "kvr_minecraft_players_online"}) {
    EXPECT_FALSE(samples.contains(absent)) << absent << " without a server or a crash";
  }

  auto refused = handlers::HandleMetrics(metricsRequest("POST"));
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, "{\"error\":\"GET only\"}\n");
}

// True once the process sleeps with resident pages counted, within a generous bound.
bool waitUntilAsleep(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // An unreadable stat file means the process is gone, so waiting longer is pointless.
    if (!stat) return false;
    const auto fields = SplitFields(std::string_view(*stat).substr(stat->rfind(')') + 1));
    // Counted after the command name, index 0 is the state and index 21 the resident page count;
    // the size check comes first so that a short line is not read past its end.
    if (fields.size() > 21 && fields[0] == "S" && fields[21] != "0") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(MetricsEndpoint, RunningServerWithCrashOperationAndPlayers) {
  ProcessSpec spec;
  spec.argv = {"/bin/sleep", "30"};
  spec.new_session = true;
  auto child = Start(spec);
  ASSERT_TRUE(child) << child.error().Text();
  const pid_t pid = child->pid();
  // Just after exec the kernel's resident count can still read 0 (it is folded in
  // batches); once sleep is asleep its pages have been counted.
  ASSERT_TRUE(waitUntilAsleep(pid));
  // Ninety seconds in the past, so the uptime below must be at least 90 however fast the test
  // runs.
  const SystemTime started = std::chrono::system_clock::now() - std::chrono::seconds(90);
  serverProcess = [pid, started] { return std::optional<ServerProcess>(ServerProcess{pid, started}); };

  state::CrashInfo crash;
  crash.time = std::chrono::system_clock::from_time_t(1766000000);
  // Time and count are kept apart: this sets the timestamp, and the two RecordCrash calls raise
  // the count to 2 without changing it.
  state::SetLastCrash(crash);
  state::RecordCrash(Error("exit status 1"));
  state::RecordCrash(Error("exit status 1"));
  state::SetState(state::AgentState::Running);
  state::SetReadyState(true, "minecraft_ping", "");
  // The quotes in the name exercise label escaping. The operation has to stay held until the reply
  // has been built.
  auto op = state::TryStartOperation("backup \"nightly\"", true, "creating backup");
  minecraft::StatusPlayers players;
  players.online = 3;
  players.max = 20;
  minecraft::RecordPlayers(players);

  auto response = handlers::HandleMetrics(metricsRequest());
  op.release();
  EXPECT_EQ(response.status, 200);
  expectPromtoolAccepts(response.body);
  auto samples = parseExposition(response.body);
  EXPECT_EQ(samples["kvr_agent_state{state=\"running\"}"], "1");
  EXPECT_EQ(samples["kvr_agent_state{state=\"idle\"}"], "0");
  EXPECT_EQ(samples["kvr_agent_operation_in_progress{type=\"backup \\\"nightly\\\"\"}"], "1");
  // While an operation runs, its labelled series replaces the plain one that reports 0 when idle.
  EXPECT_FALSE(samples.contains("kvr_agent_operation_in_progress"));
  EXPECT_EQ(samples["kvr_server_state{state=\"running\"}"], "1");
  EXPECT_EQ(samples["kvr_server_state{state=\"stopped\"}"], "0");
  EXPECT_EQ(samples["kvr_server_ready"], "1");
  EXPECT_EQ(samples["kvr_server_crashes"], "2");
  EXPECT_EQ(samples["kvr_server_last_crash_timestamp_seconds"], "1766000000");
  EXPECT_GE(std::stod(samples["kvr_server_uptime_seconds"]), 90);
  EXPECT_GT(std::stoll(samples["kvr_server_resident_memory_bytes"]), 0);
  EXPECT_TRUE(samples.contains("kvr_server_cpu_seconds_total"));
  EXPECT_EQ(samples["kvr_minecraft_players_online"], "3");
  EXPECT_EQ(samples["kvr_minecraft_players_max"], "20");
  EXPECT_TRUE(samples.contains("kvr_minecraft_status_timestamp_seconds"));

  // Counts taken before this server started belong to an earlier run.
  serverProcess = [pid] {
    // A start one hour ahead makes the player count recorded a moment ago older than the server,
    // so the player series disappears while memory, which is read from the pid, stays.
    return std::optional<ServerProcess>(ServerProcess{pid, std::chrono::system_clock::now() + std::chrono::hours(1)});
  };
  auto later = parseExposition(handlers::HandleMetrics(metricsRequest()).body);
  EXPECT_FALSE(later.contains("kvr_minecraft_players_online"));
  EXPECT_TRUE(later.contains("kvr_server_resident_memory_bytes"));

  // A server that has just exited drops its usage series, not the scrape.
  ASSERT_TRUE(child->Signal(SIGKILL));
  ASSERT_TRUE(child->Wait());
  auto gone = handlers::HandleMetrics(metricsRequest());
  EXPECT_EQ(gone.status, 200);
  auto gone_samples = parseExposition(gone.body);
  EXPECT_FALSE(gone_samples.contains("kvr_server_resident_memory_bytes"));
  // The state follows what serverProcess returns, which is still a pid, and not whether that
  // process can be read.
  EXPECT_EQ(gone_samples["kvr_server_state{state=\"running\"}"], "1");
}

}  // namespace
}  // namespace kvr::metrics
