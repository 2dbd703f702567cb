#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "holder/holder.h"
#include "holder/wire.h"

namespace kvr::holder {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Guards against a hang, never a speed goal.
constexpr auto kPatience = 30s;
constexpr uid_t kOtherUid = 1000;

// Waits for a file the child creates when it got somewhere.
bool WaitForFile(const std::string& path) {
  for (auto until = std::chrono::steady_clock::now() + kPatience; !fs::exists(path);) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Everything one connection got, with the offsets checked as they come.
class Collector {
 public:
  Client::Handlers Handlers() {
    return {
        [this](uint64_t offset, std::string_view bytes) {
          std::lock_guard lock(mu_);
          if (!first_) first_ = offset;
          if (next_ && offset != *next_) gaps_.push_back({*next_, offset});
          next_ = offset + bytes.size();
          text_ += bytes;
          cv_.notify_all();
        },
        [this](const ChildExit& exit) {
          std::lock_guard lock(mu_);
          exit_ = exit;
          cv_.notify_all();
        },
        [this](const Error& why) {
          std::lock_guard lock(mu_);
          end_ = why.Text();
          cv_.notify_all();
        },
    };
  }

  bool WaitFor(std::string_view needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return text_.find(needle) != std::string::npos; });
  }
  bool WaitForExit() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return exit_.has_value(); });
  }
  bool WaitForEnd() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return end_.has_value(); });
  }

  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  uint64_t next() const {
    std::lock_guard lock(mu_);
    return next_.value_or(0);
  }
  std::optional<uint64_t> first() const {
    std::lock_guard lock(mu_);
    return first_;
  }
  std::vector<std::pair<uint64_t, uint64_t>> gaps() const {
    std::lock_guard lock(mu_);
    return gaps_;
  }
  std::optional<ChildExit> exit() const {
    std::lock_guard lock(mu_);
    return exit_;
  }
  std::string end() const {
    std::lock_guard lock(mu_);
    return end_.value_or("");
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::optional<uint64_t> first_, next_;
  std::vector<std::pair<uint64_t, uint64_t>> gaps_;
  std::optional<ChildExit> exit_;
  std::optional<std::string> end_;
};

class HolderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Holders leave the launcher's session; as the subreaper the test gets
    // them back as children and can wait for their exit.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kvr-holder-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  }

  void TearDown() override {
    // Whatever a failed test left running.
    for (pid_t pid : holders_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::kill(-pid, SIGKILL);
    for (pid_t pid : holders_) ::waitpid(pid, nullptr, 0);
    fs::remove_all(folder_);
  }

  std::string Socket(const std::string& name = "server-100.sock") const { return folder_ + "/" + name; }

  LaunchSpec Spec(std::string script, const std::string& socket) const {
    LaunchSpec spec;
    spec.program = KVR_HOLDER_BIN;
    spec.socket = socket;
    spec.process.argv = {"/bin/sh", "-c", std::move(script)};
    spec.labels = {100, "minecraft", "/opt/kvr/server", "server"};
    return spec;
  }

  Launched Start(const LaunchSpec& spec) {
    auto launched = Launch(spec);
    EXPECT_TRUE(launched) << launched.error().Text();
    if (!launched) return {};
    holders_.push_back(launched->holder_pid);
    children_.push_back(launched->child_pid);
    return *launched;
  }

  std::unique_ptr<Client> Connect(Collector& collector, const std::string& socket) {
    auto client = Client::Connect(socket, collector.Handlers());
    EXPECT_TRUE(client) << client.error().Text();
    return client ? std::move(*client) : nullptr;
  }

  // Connected to the holder at Socket() and attached from the first byte.
  std::unique_ptr<Client> Attached(Collector& collector) {
    auto client = Connect(collector, Socket());
    if (!client) return nullptr;
    auto from = client->Attach(0);
    EXPECT_TRUE(from) << from.error().Text();
    return from ? std::move(client) : nullptr;
  }

  // Waits for the holder to end; its exit code.
  int WaitHolder(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    std::erase(holders_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string folder_;
  std::vector<pid_t> holders_, children_;
};

TEST_F(HolderTest, RunsTheChildOnItsTerminalAndReportsItsLaunch) {
  auto spec = Spec("echo \"env=$FOO dir=$(pwd) uid=$(id -u) size=$(stty size)\"; tty; read line; echo \"got:$line\"; sleep 1000",
                   Socket());
  spec.process.env = {"FOO=bar"};
  spec.process.dir = "/usr";
  spec.process.credential = Credential{65534, 65534};
  spec.rows = 30;
  spec.cols = 100;
  auto launched = Start(spec);
  ASSERT_GT(launched.child_pid, 0);
  EXPECT_NE(launched.holder_pid, ::getpid());

  struct stat st{};
  ASSERT_EQ(::lstat(Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Collector out;
  auto client = Connect(out, Socket());
  ASSERT_TRUE(client);
  Info info = client->info();
  EXPECT_EQ(info.version, wire::kVersion);
  EXPECT_EQ(info.labels.vmid, 100);
  EXPECT_EQ(info.labels.container_type, "minecraft");
  EXPECT_EQ(info.labels.dir, "/opt/kvr/server");
  EXPECT_EQ(info.labels.role, "server");
  EXPECT_EQ(info.holder_pid, launched.holder_pid);
  EXPECT_EQ(info.child_pid, launched.child_pid);
  EXPECT_EQ(info.started_at_ms, launched.started_at_ms);
  EXPECT_FALSE(info.exit);
  // The holder leads its own session, the child another one.
  EXPECT_EQ(::getsid(launched.holder_pid), launched.holder_pid);
  EXPECT_EQ(::getsid(launched.child_pid), launched.child_pid);

  auto from = client->Attach(0);
  ASSERT_TRUE(from) << from.error().Text();
  EXPECT_EQ(*from, 0u);
  ASSERT_TRUE(out.WaitFor("env=bar dir=/usr uid=65534 size=30 100\r\n/dev/pts/")) << out.text();
  ASSERT_TRUE(client->Write("hello\n", 5s));
  ASSERT_TRUE(out.WaitFor("got:hello")) << out.text();
  EXPECT_EQ(out.first(), 0u);
  EXPECT_TRUE(out.gaps().empty());

  ASSERT_TRUE(client->Resize(40, 120));
  auto early = client->Collect();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "holder: child still running");
}

TEST_F(HolderTest, ReattachGetsExactlyTheMissedBytes) {
  std::string go = folder_ + "/go", printed = folder_ + "/printed";
  Start(Spec("seq 1 200; while [ ! -e " + go + " ]; do sleep 0.01; done; seq 201 2000; echo done; touch " + printed +
                 "; sleep 1000",
             Socket()));
  Collector first;
  auto one = Attached(first);
  ASSERT_TRUE(one);
  ASSERT_TRUE(first.WaitFor("\n200\r\n"));
  one.reset();
  const uint64_t seen = first.next();
  // The rest is printed while nobody is attached.
  ASSERT_EQ(::close(::open(go.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ASSERT_TRUE(WaitForFile(printed));

  Collector second;
  auto two = Connect(second, Socket());
  ASSERT_TRUE(two);
  auto from = two->Attach(seen);
  ASSERT_TRUE(from);
  EXPECT_EQ(*from, seen);
  ASSERT_TRUE(second.WaitFor("done\r\n"));
  EXPECT_EQ(second.first(), seen);
  EXPECT_TRUE(second.gaps().empty());
  two.reset();

  // Together they are the whole output, once: no byte lost or repeated.
  Collector whole;
  auto three = Connect(whole, Socket());
  ASSERT_TRUE(three);
  EXPECT_EQ(three->info().tail_start, 0u);
  ASSERT_TRUE(three->Attach(0));
  ASSERT_TRUE(whole.WaitFor("done\r\n"));
  EXPECT_EQ(first.text().substr(0, seen) + second.text(), whole.text());
}

TEST_F(HolderTest, AnAttachBehindTheTailStartsAtTheTailAndSaysSo) {
  std::string marker = folder_ + "/printed";
  // About 190 KB of lines with nobody attached: the tail keeps the last 64 KiB.
  Start(Spec("seq 1 30000; echo end; touch " + marker + "; sleep 1000", Socket()));
  ASSERT_TRUE(WaitForFile(marker));
  std::string expected;
  for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\r\n";
  expected += "end\r\n";

  Collector out;
  auto client = Connect(out, Socket());
  ASSERT_TRUE(client);
  auto from = client->Attach(0);
  ASSERT_TRUE(from);
  EXPECT_GE(*from, expected.size() - 64 * 1024 - 16 * 1024);
  ASSERT_TRUE(out.WaitFor("end\r\n"));
  EXPECT_EQ(out.first(), *from);
  EXPECT_EQ(out.text(), expected.substr(*from));
  EXPECT_EQ(out.next(), expected.size());

  auto past = client->Attach(expected.size() + 1);
  ASSERT_FALSE(past);
  EXPECT_TRUE(Is(past.error(), ErrorKind::InvalidInput)) << past.error().Text();
}

TEST_F(HolderTest, AChildThatStopsReadingFailsTheWriteNotTheHolder) {
  // The shell never reads its terminal; it answers SIGUSR1 on its output.
  Start(Spec("trap 'echo usr1' USR1; echo started; while :; do sleep 0.05; done", Socket()));
  Collector out;
  auto client = Attached(out);
  ASSERT_TRUE(client);
  ASSERT_TRUE(out.WaitFor("started"));

  std::string lines;
  while (lines.size() < 60 * 1024) lines += "say nobody reads this line\n";
  auto full = client->Write(lines, 300ms);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "console input full");
  EXPECT_TRUE(Is(full.error(), ErrorKind::Timeout));
  auto at_once = client->Write("more\n", 0s);
  ASSERT_FALSE(at_once);
  EXPECT_TRUE(Is(at_once.error(), ErrorKind::Timeout));

  // Still serving and still draining.
  ASSERT_TRUE(client->Signal(SIGUSR1, false));
  ASSERT_TRUE(out.WaitFor("usr1")) << out.text();
}

struct ExitCase {
  const char* name;
  const char* script;
  int signal_group;  // sent by the test when not 0
  ExitStatus want;
};

class HolderExitTest : public HolderTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(HolderExitTest, KeepsTheStatusUntilCollectedThenLeaves) {
  const ExitCase& c = GetParam();
  auto launched = Start(Spec(c.script, Socket()));
  {
    Collector out;
    auto client = Attached(out);
    ASSERT_TRUE(client);
    ASSERT_TRUE(out.WaitFor("last words"));
    if (c.signal_group != 0) {
      ASSERT_TRUE(client->Signal(c.signal_group, true));
    }
    ASSERT_TRUE(out.WaitForExit());
    EXPECT_EQ(out.exit()->status.exited, c.want.exited);
    EXPECT_EQ(out.exit()->status.code, c.want.code);
    EXPECT_EQ(out.exit()->status.signal, c.want.signal);
    auto again = client->Signal(SIGTERM, true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "os: process already finished");
  }
  // A later agent finds the status and the last output.
  Collector later;
  auto client = Connect(later, Socket());
  ASSERT_TRUE(client);
  auto info = client->info();
  ASSERT_TRUE(info.exit);
  EXPECT_EQ(ExitStatusText(info.exit->status), ExitStatusText(c.want));
  EXPECT_GT(info.exit->at_ms, 0);
  ASSERT_TRUE(client->Attach(0));
  ASSERT_TRUE(later.WaitFor("last words"));

  auto collected = client->Collect();
  ASSERT_TRUE(collected) << collected.error().Text();
  EXPECT_EQ(ExitStatusText(collected->status), ExitStatusText(c.want));
  EXPECT_EQ(WaitHolder(launched.holder_pid), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Socket())));
  ASSERT_TRUE(later.WaitForEnd());
}

INSTANTIATE_TEST_SUITE_P(Exits, HolderExitTest,
                         ::testing::Values(ExitCase{"Code", "echo last words; exit 3", 0, {true, 3, 0}},
                                           ExitCase{"Killed", "echo last words; sleep 1000", SIGKILL, {false, 0, SIGKILL}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HolderTest, ALoneHolderLeavesAfterItsLinger) {
  auto spec = Spec("echo bye; exit 0", Socket());
  spec.linger = 200ms;
  auto launched = Start(spec);
  EXPECT_EQ(WaitHolder(launched.holder_pid), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Socket())));
}

TEST_F(HolderTest, ANewerConnectionReplacesTheOlder) {
  Start(Spec("echo up; sleep 1000", Socket()));
  Collector first, second;
  auto one = Connect(first, Socket());
  ASSERT_TRUE(one);
  auto two = Connect(second, Socket());
  ASSERT_TRUE(two);
  ASSERT_TRUE(first.WaitForEnd());
  EXPECT_EQ(first.end(), "holder connection replaced by a newer one");
  auto stale = one->Attach(0);
  EXPECT_FALSE(stale);
  ASSERT_TRUE(two->Attach(0));
  ASSERT_TRUE(second.WaitFor("up"));
}

TEST_F(HolderTest, AFailedStartIsReportedAndLeavesNoSocket) {
  auto spec = Spec("", Socket());
  spec.process.argv = {"/nonexistent/server"};
  auto launched = Launch(spec);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().Text(), "start holder: fork/exec /nonexistent/server: no such file or directory");
  EXPECT_FALSE(fs::exists(fs::symlink_status(Socket())));
}

// Binds a plain socket at `path`, as a stand-in for something planted.
int BindAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST_F(HolderTest, RefusesFoldersAndSocketsOthersCouldHaveMade) {
  Start(Spec("sleep 1000", Socket()));
  Collector out;

  // A folder that others may enter: refused by both sides.
  std::string open_folder = folder_ + "/open";
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);
  auto launched = Launch(Spec("sleep 1000", open_folder + "/s.sock"));
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().Text(),
            fmt::format("start holder: holder folder {}: mode 0755 lets group or others in; want 0700", open_folder));
  ASSERT_EQ(::chmod(folder_.c_str(), 0750), 0);
  auto widened = Client::Connect(Socket(), out.Handlers());
  ASSERT_FALSE(widened);
  EXPECT_NE(widened.error().Text().find("mode 0750"), std::string::npos) << widened.error().Text();
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);

  // A link in place of the folder, or of the socket.
  std::string linked = folder_ + "/linked";
  ASSERT_EQ(::symlink(folder_.c_str(), linked.c_str()), 0);
  auto via_link = Launch(Spec("sleep 1000", linked + "/s.sock"));
  ASSERT_FALSE(via_link);
  EXPECT_NE(via_link.error().Text().find(linked + " is a symbolic link"), std::string::npos) << via_link.error().Text();
  EXPECT_FALSE(Client::Connect(linked + "/server-100.sock", out.Handlers()));
  ASSERT_EQ(::symlink(Socket().c_str(), Socket("link.sock").c_str()), 0);
  auto link_socket = Client::Connect(Socket("link.sock"), out.Handlers());
  ASSERT_FALSE(link_socket);
  EXPECT_NE(link_socket.error().Text().find("is a symbolic link"), std::string::npos) << link_socket.error().Text();

  // Something already at the name stays; the launch fails.
  ASSERT_EQ(::close(::open(Socket("taken.sock").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  auto taken = Launch(Spec("sleep 1000", Socket("taken.sock")));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), ErrorKind::Exist)) << taken.error().Text();
  EXPECT_TRUE(fs::is_regular_file(Socket("taken.sock")));

  // A socket of another user.
  int planted = BindAt(Socket("planted.sock"));
  ASSERT_EQ(::chown(Socket("planted.sock").c_str(), kOtherUid, kOtherUid), 0);
  auto foreign = Client::Connect(Socket("planted.sock"), out.Handlers());
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().Text().find("owned by uid 1000, not by root"), std::string::npos) << foreign.error().Text();
  ::close(planted);

  // Only the holder's own socket is listed.
  auto listed = List(folder_);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(*listed, std::vector<std::string>{Socket()});
}

TEST_F(HolderTest, AListenerOfAnotherUserIsRefused) {
  int fd = BindAt(Socket("fake.sock"));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The peer credentials are those of the listen call.
    if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) _exit(1);
    if (::listen(fd, 1) != 0) _exit(2);
    int conn = ::accept(fd, nullptr, nullptr);
    char byte;
    ssize_t ignored = ::read(conn, &byte, 1);
    (void)ignored;
    _exit(0);
  }
  ::close(fd);
  Collector out;
  Result<std::unique_ptr<Client>> client = Fail("not tried");
  // Until the child listens, the connect is refused for that reason instead.
  for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
    client = Client::Connect(Socket("fake.sock"), out.Handlers());
    if (client || client.error().Text().find("connection refused") == std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "holder peer: uid 1000 is not root");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A raw connection: the frames exactly as the holder writes them.
class Raw {
 public:
  explicit Raw(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connected() const { return connected_; }
  void Send(std::string_view bytes) { ASSERT_TRUE(wire::WriteWithin(fd_.get(), bytes, 5000)); }
  Result<wire::Frame> Next() { return wire::ReadFrame(fd_.get(), reader_, 30000); }

  // Output frames until `got` holds `size` bytes, each frame starting where
  // the last ended (no gap); `pause` after each makes a slow reader.
  void ReadContiguous(std::string& got, size_t size, std::chrono::milliseconds pause = {}) {
    while (got.size() < size) {
      auto frame = Next();
      ASSERT_TRUE(frame) << frame.error().Text();
      if (frame->type != wire::Type::kOutput) continue;
      auto fields = wire::Fields::Parse(frame->payload);
      ASSERT_TRUE(fields);
      ASSERT_EQ(fields->Int(wire::kTagOffset), static_cast<int64_t>(got.size())) << "a gap after " << got.size();
      got += fields->StrOr(wire::kTagData);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }

  // After the hello: attached from the first byte, then "go" typed (the
  // children of these tests wait for a line before they write).
  void AttachAndGo() {
    ASSERT_TRUE(connected_);
    ASSERT_TRUE(Next());  // the hello
    wire::Message attach(wire::Type::kAttach);
    attach.Int(wire::kTagSeq, 1).Int(wire::kTagOffset, 0);
    Send(attach.Frame());
    wire::Message go(wire::Type::kInput);
    go.Int(wire::kTagSeq, 2).Str(wire::kTagData, "go\n").Int(wire::kTagDeadlineMs, 5000);
    Send(go.Frame());
  }

 private:
  UniqueFd fd_;
  bool connected_ = false;
  wire::FrameReader reader_;
};

// Fills `path` with `lines` lines of a server log.
std::string WriteLog(const std::string& path, int lines) {
  std::string log;
  for (int i = 1; i <= lines; ++i) log += fmt::format("[12:00:00] [Server thread/INFO]: Player{} joined\n", i);
  EXPECT_TRUE(WriteFileAtomic(path, log, 0644));
  std::string shown;
  for (char c : log) c == '\n' ? shown += "\r\n" : shown += c;
  return shown;
}

TEST_F(HolderTest, AnAttachedAgentThatReadsLateLosesNothingOfABurstTheHolderCanHold) {
  // About 120 KiB at once: more than the tail, less than the tail and the
  // frames the holder may keep ready for the agent.
  std::string expected = WriteLog(folder_ + "/latest.log", 2500);
  ASSERT_LT(expected.size(), 128u * 1024);
  std::string go = folder_ + "/go", done = folder_ + "/done";
  Start(Spec("while [ ! -e " + go + " ]; do sleep 0.01; done; cat " + folder_ + "/latest.log; touch " + done +
                 "; sleep 1000",
             Socket()));
  Raw raw(Socket());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.Next());  // the hello
  wire::Message attach(wire::Type::kAttach);
  attach.Int(wire::kTagSeq, 1).Int(wire::kTagOffset, 0);
  raw.Send(attach.Frame());
  ASSERT_TRUE(raw.Next());  // the reply
  ASSERT_EQ(::close(::open(go.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  // Not a byte read while the child writes.
  ASSERT_TRUE(WaitForFile(done));
  std::string got;
  ASSERT_NO_FATAL_FAILURE(raw.ReadContiguous(got, expected.size()));
  EXPECT_TRUE(got == expected);
}

TEST_F(HolderTest, AnAgentThatStopsReadingNeverHoldsUpTheChild) {
  // About 2.5 MB, far more than the holder and the socket can keep.
  std::string expected = WriteLog(folder_ + "/latest.log", 50000);
  std::string done = folder_ + "/done";
  Start(Spec("read x; cat " + folder_ + "/latest.log; touch " + done + "; sleep 1000", Socket()));
  Raw raw(Socket());
  ASSERT_NO_FATAL_FAILURE(raw.AttachAndGo());
  // The child gets to the end although the agent reads nothing.
  ASSERT_TRUE(WaitForFile(done));
  expected = "go\r\n" + expected;

  // Then the agent gets what was kept, the gap shown by the offsets.
  uint64_t next = 0;
  bool gap = false;
  std::string tail;
  while (next < expected.size()) {
    auto frame = raw.Next();
    ASSERT_TRUE(frame) << frame.error().Text();
    if (frame->type != wire::Type::kOutput) continue;
    auto fields = wire::Fields::Parse(frame->payload);
    ASSERT_TRUE(fields);
    auto offset = static_cast<uint64_t>(fields->IntOr(wire::kTagOffset, 0));
    ASSERT_GE(offset, next);
    if (offset > next) {
      gap = true;
      tail.clear();
    }
    auto data = fields->StrOr(wire::kTagData);
    ASSERT_EQ(data, expected.substr(offset, data.size()));
    tail += data;
    next = offset + data.size();
  }
  EXPECT_TRUE(gap);
  EXPECT_EQ(next, expected.size());
  EXPECT_GE(tail.size(), 64u * 1024);
}

// A reader slower than the child: the holder paces the child instead of
// letting the reader fall out of the tail (only a stall of the reader over
// the pace's bound of a second would show a gap).
TEST_F(HolderTest, AnAttachedAgentSlowerThanTheChildLosesNothing) {
  std::string expected = WriteLog(folder_ + "/latest.log", 50000);
  Start(Spec("read x; cat " + folder_ + "/latest.log; sleep 1000", Socket()));
  Raw raw(Socket());
  ASSERT_NO_FATAL_FAILURE(raw.AttachAndGo());
  expected = "go\r\n" + expected;
  std::string got;
  // At most 32 KiB a millisecond.
  ASSERT_NO_FATAL_FAILURE(raw.ReadContiguous(got, expected.size(), std::chrono::milliseconds(1)));
  EXPECT_TRUE(got == expected);
}

TEST_F(HolderTest, TheHolderRefusesPeersOtherThanRoot) {
  Start(Spec("sleep 1000", Socket()));
  // Opened up after the start, so that only the peer check stands in the way.
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Socket().c_str(), 0777), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) _exit(10);
    Raw raw(Socket());
    if (!raw.connected()) _exit(11);
    auto frame = raw.Next();
    if (!frame || frame->type != wire::Type::kBye) _exit(12);
    auto fields = wire::Fields::Parse(frame->payload);
    _exit(fields && wire::GetError(*fields).Text() == "holder peer: uid 1000 is not root" ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(HolderTest, UnknownMessagesAreIgnoredAndOversizedFramesEndTheConnection) {
  Start(Spec("echo up; sleep 1000", Socket()));
  Raw raw(Socket());
  ASSERT_TRUE(raw.connected());
  auto hello = raw.Next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->type, wire::Type::kHello);

  // A newer agent's message, with a field this holder does not know.
  wire::Message unknown(static_cast<wire::Type>(999));
  unknown.Int(static_cast<wire::Tag>(999), 1);
  raw.Send(unknown.Frame());
  wire::Message attach(wire::Type::kAttach);
  attach.Int(wire::kTagSeq, 7).Int(wire::kTagOffset, 0).Str(static_cast<wire::Tag>(998), "later");
  raw.Send(attach.Frame());
  auto reply = raw.Next();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->type, wire::Type::kReply);
  auto fields = wire::Fields::Parse(reply->payload);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->Int(wire::kTagSeq), 7);
  EXPECT_FALSE(fields->Str(wire::kTagError));

  // A header that announces more than the bound: the holder says why and hangs up.
  raw.Send(std::string("\x00\x01\x00\x01\x00\x11\x00\x00", 8));
  for (;;) {
    auto frame = raw.Next();
    ASSERT_TRUE(frame) << frame.error().Text();
    if (frame->type != wire::Type::kBye) continue;
    auto why = wire::Fields::Parse(frame->payload);
    ASSERT_TRUE(why);
    EXPECT_EQ(wire::GetError(*why).Text(), "holder frame: 65537 bytes over the limit of 65536");
    break;
  }
  EXPECT_FALSE(raw.Next());
}

TEST(HolderWireTest, FieldsSurviveARoundTripAndTruncationIsCaught) {
  wire::Message m(wire::Type::kOutput);
  m.Int(wire::kTagOffset, -5).Str(wire::kTagData, std::string("a\0b", 3)).Str(wire::kTagArg, "x").Str(wire::kTagArg, "");
  wire::FrameReader reader;
  std::string frame = m.Frame();
  // Byte by byte: a frame is whole only with its last byte.
  for (size_t i = 0; i + 1 < frame.size(); ++i) {
    reader.Append(frame.substr(i, 1));
    auto none = reader.Next();
    ASSERT_TRUE(none);
    ASSERT_FALSE(*none);
  }
  reader.Append(frame.substr(frame.size() - 1));
  auto got = reader.Next();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->type, wire::Type::kOutput);
  auto fields = wire::Fields::Parse((*got)->payload);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->Int(wire::kTagOffset), -5);
  EXPECT_EQ(fields->Str(wire::kTagData), std::string_view("a\0b", 3));
  EXPECT_EQ(fields->All(wire::kTagArg), (std::vector<std::string_view>{"x", ""}));
  EXPECT_FALSE(fields->Int(wire::kTagData));  // not 8 bytes: not an integer

  std::string payload = (*got)->payload;
  auto cut = wire::Fields::Parse(payload.substr(0, payload.size() - 1));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), ErrorKind::InvalidInput));
}

}  // namespace
}  // namespace kvr::holder
