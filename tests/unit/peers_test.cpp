// The status client, the readiness probe and process control against
// Minecraft implementations nobody here wrote (tests/peers, installed from npm
// into tests/e2e/node_modules): flying-squid as the server, started the way
// the agent starts a jar server; a mineflayer bot as a player; gamedig and
// minecraft-server-util as other readers of the same reply; minecraft-protocol
// for replies that come late, never or with a sample of our choosing.
// Runs inside the sandbox: it writes /opt/kvr and /opt/kvr-agent and serves
// on loopback.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/spawn.h"
#include "minecraft/minecraft.h"
#include "provcommon/provcommon.h"
#include "state/config.h"
#include "state/state.h"
#include "system/system.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using state::AgentState;

// Guards against a hang, never a speed goal.
constexpr Duration kPatience = 60s;

const fs::path kTests = KVR_TESTS_DIR;
const fs::path kPeers = kTests / "peers";

template <typename Done>
bool Eventually(Done done, Duration patience = kPatience) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A port nothing listens on: the sandbox's loopback is ours alone, so it
// stays free until a peer takes it.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Gone, or a zombie nobody reaped yet: either way it runs no more.
bool ProcessGone(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(") ");
  return paren == std::string::npos || stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
}

// Node scripts print nothing but what they were asked for.
ProcessSpec NodeSpec(const std::string& script, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv = {"node", (kPeers / script).string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {"NODE_NO_WARNINGS=1"};
  return spec;
}

// One peer script running in the background, its output in a file; killed
// with its whole group when the test is done with it.
class Peer {
 public:
  Peer(const std::string& script, std::vector<std::string> args)
      : log_("/tmp/kvr-peer-" + std::to_string(++count_) + ".log") {
    ProcessSpec spec = NodeSpec(script, std::move(args));
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    spec.stdout_fd = fd;
    spec.stderr_fd = fd;
    spec.new_session = true;
    auto child = Start(spec);
    ::close(fd);
    if (child) {
      child_.emplace(std::move(*child));
    } else {
      ADD_FAILURE() << "start " << script << ": " << child.error().Text();
    }
  }
  ~Peer() {
    if (!child_) return;
    (void)child_->SignalGroup(SIGKILL);
    (void)child_->Wait();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Until the peer printed `line`; false (with what it printed) when it
  // ended or took too long first.
  ::testing::AssertionResult WaitForLine(const std::string& line) const {
    bool ended = false;
    Eventually([&] {
      ended = !child_ || ProcessGone(child_->pid());
      return ended || output().find(line + "\n") != std::string::npos;
    });
    if (!ended && output().find(line + "\n") != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << line << "\" from the peer" << (ended ? " (it ended)" : "")
                                         << "; it printed:\n"
                                         << output();
  }
  std::string output() const { return ReadText(log_); }

 private:
  static inline int count_ = 0;
  std::string log_;
  std::optional<Child> child_;
};

// A reader script's one line of JSON.
nlohmann::ordered_json RunReader(ProcessSpec spec) {
  auto ran = Run(spec);
  if (!ran) {
    ADD_FAILURE() << spec.argv[1] << ": " << ran.error().Text();
    return {};
  }
  EXPECT_TRUE(ran->status.Success()) << ran->output;
  auto json = ParseJson(ran->output);
  if (!json) {
    ADD_FAILURE() << "not JSON: " << json.error().Text() << "\n" << ran->output;
    return {};
  }
  return *json;
}

std::vector<std::string> SampleNames(const minecraft::StatusResponse& status) {
  std::vector<std::string> names;
  for (const auto& player : status.players.sample) names.push_back(player.name);
  return names;
}

// The launcher jar (tests/peers/Launcher.java), built once per run with the
// machine's JDK.
const std::string& LauncherJar() {
  static const std::string jar = [] {
    const std::string out = "/tmp/kvr-peers-launcher";
    fs::create_directories(out + "/classes");
    for (std::vector<std::string> argv : {
             std::vector<std::string>{"javac", "-nowarn", "--release", "17", "-d", out + "/classes",
                                      (kPeers / "Launcher.java").string()},
             std::vector<std::string>{"jar", "--create", "--file", out + "/server.jar", "--main-class", "Launcher",
                                      "-C", out + "/classes", "."},
         }) {
      ProcessSpec spec;
      spec.argv = argv;
      auto built = Run(spec);
      if (!built || !built->status.Success()) {
        ADD_FAILURE() << argv[0] << " failed: " << (built ? built->output : built.error().Text());
      }
    }
    return out + "/server.jar";
  }();
  return jar;
}

state::Config PaperConfig(const std::string& version, int port) {
  state::Config config;
  config.vmid = 6001;
  config.container_type = "game";
  config.game = "minecraft";
  config.variant = "paper";
  config.version = version;
  config.memory_mb = 256;
  config.ports = std::vector<int64_t>{port};
  return config;
}

class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  void TearDown() override {
    // A failed test may leave a server behind: end it without a restart.
    EXPECT_TRUE(Eventually([] {
      if (auto pid = system::GetServerPID()) {
        state::MarkIntentionalStop();
        ::kill(-*pid, SIGKILL);
      }
      return system::WaitForTasksForTest(100ms);
    })) << "background tasks outlived the test";
    system::sleep_fn = saved_sleep_;
  }


  // A fresh agent state and no server files.
  static void Reset() {
    state::ResetForTest();
    fs::remove_all("/opt/kvr");
    fs::remove_all("/opt/kvr-agent");
  }

  // flying-squid as the configuration's server.jar, behind the machine's JVM
  // at the launcher path, as provisioning would leave a jar server.
  static void InstallSquid(const state::Config& config) {
    ASSERT_TRUE(state::SaveConfig(config));
    const fs::path dir = provcommon::ServerDir(config);
    fs::create_directories(dir);
    fs::create_directories("/opt/kvr/runtime");
    fs::create_symlink(fs::canonical("/usr/bin/java"), "/opt/kvr/runtime/java");
    fs::copy_file(LauncherJar(), dir / "server.jar");
    WriteText(dir / "launch.args", "node\n" + (kPeers / "squid.js").string() + "\n" +
                                       std::to_string(config.ports->front()) + "\n" + config.version + "\n");
  }

 private:
  std::function<void(Duration)> saved_sleep_ = system::sleep_fn;
};

// ---- flying-squid through the real launch path ----

TEST_F(PeersTest, FlyingSquidOfEveryTableVersionGetsReadyAnswersAndStops) {
  struct Case {
    std::string version;
    int64_t want_protocol;
  };
  const Case cases[] = {
      {"1.19.4", 762}, {"1.20.1", 763}, {"1.20.4", 765}, {"1.21", 767}, {"1.21.1", 767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Reset();
    const int port = FreePort();
    const state::Config config = PaperConfig(c.version, port);
    InstallSquid(config);
    ASSERT_EQ(minecraft::ProtocolForVersion(c.version), c.want_protocol);

    auto ready = system::StartServerReady(config);
    ASSERT_TRUE(ready) << ready.error().Text();
    EXPECT_TRUE(state::GetReady());
    EXPECT_EQ(state::GetState(), AgentState::Running);
    auto console = system::GetConsolePTY(config);
    ASSERT_TRUE(console) << console.error().Text();

    auto status = minecraft::QueryStatus("127.0.0.1", port, minecraft::ProtocolForVersion(c.version));
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(status->version.protocol, c.want_protocol);
    EXPECT_EQ(status->version.name, c.version);
    EXPECT_EQ(status->players.online, 0);
    EXPECT_EQ(status->players.max, 10);

    // flying-squid ends on the "stop" line with status 0, which the launcher
    // reports before it exits: a server killed at the end of the sequence
    // would take the launcher with it, unheard. The sequence's last wait
    // therefore lasts until the launcher said so, however long node takes.
    auto screen = [&] { return (*console)->Recent(runtime::Terminal::kRecentBytes); };
    bool reported = false;
    system::sleep_fn = [&](Duration d) {
      if (d == 4s) {
        reported = Eventually(
            [&] { return screen().find("launcher: server exited with status 0") != std::string::npos; });
      }
    };
    ASSERT_TRUE(system::StopServer());
    EXPECT_TRUE(reported) << screen();
    ASSERT_TRUE(Eventually([] { return !system::GetServerPID(); }));
    ASSERT_TRUE(system::WaitForTasksForTest(kPatience));
    EXPECT_EQ(state::GetState(), AgentState::Idle);
    EXPECT_FALSE(state::GetReady());
  }
}

// ---- a real player, and other readers of the same reply ----

TEST_F(PeersTest, JoinedBotShowsInTheSampleAndEveryReaderAgrees) {
  const int port = FreePort();
  const state::Config config = PaperConfig("1.21.1", port);
  InstallSquid(config);
  auto ready = system::StartServerReady(config);
  ASSERT_TRUE(ready) << ready.error().Text();

  Peer bot("bot.js", {std::to_string(port), config.version, "kvrbot"});
  ASSERT_TRUE(bot.WaitForLine("spawned"));
  // The bot is in the world before the server counts it in every reply.
  Result<minecraft::StatusResponse> status;
  EXPECT_TRUE(Eventually([&] {
    status = minecraft::QueryStatus("127.0.0.1", port, 767);
    return status && status->players.online == 1;
  })) << (status ? "online " + std::to_string(status->players.online) : status.error().Text());
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->players.online, 1);
  EXPECT_EQ(SampleNames(*status), std::vector<std::string>{"kvrbot"});
  EXPECT_FALSE(status->players.sample[0].id.empty());

  {
    SCOPED_TRACE("gamedig");
    ProcessSpec spec;
    spec.argv = {"node", (kTests / "e2e/node_modules/gamedig/bin/gamedig.js").string(), "--type", "minecraft",
                 "127.0.0.1:" + std::to_string(port)};
    spec.env = {"NODE_NO_WARNINGS=1"};
    auto read = RunReader(spec);
    EXPECT_EQ(read.value("numplayers", -1), status->players.online) << read.dump();
    EXPECT_EQ(read.value("maxplayers", -1), status->players.max) << read.dump();
    ASSERT_EQ(read.value("players", nlohmann::ordered_json::array()).size(), 1U) << read.dump();
    EXPECT_EQ(read["players"][0].value("name", ""), "kvrbot");
  }
  {
    SCOPED_TRACE("minecraft-server-util");
    auto read = RunReader(NodeSpec("util.js", {std::to_string(port)}));
    EXPECT_EQ(read.value("protocol", -1), status->version.protocol) << read.dump();
    EXPECT_EQ(read.value("online", -1), status->players.online) << read.dump();
    EXPECT_EQ(read.value("max", -1), status->players.max) << read.dump();
    EXPECT_EQ(read.value("names", std::vector<std::string>{}), SampleNames(*status)) << read.dump();
  }
}

// ---- replies of minecraft-protocol's server ----

TEST_F(PeersTest, CustomSampleDecodesInReplyOrder) {
  const int port = FreePort();
  Peer server("fault.js", {std::to_string(port), "ok", "zoe", "Alex", "mike"});
  ASSERT_TRUE(server.WaitForLine("listening"));

  auto status = minecraft::QueryStatus("127.0.0.1", port, 767);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->version.protocol, 767);
  EXPECT_EQ(status->players.online, 3);
  EXPECT_EQ(SampleNames(*status), (std::vector<std::string>{"zoe", "Alex", "mike"}));
  EXPECT_EQ(status->players.sample[2].id, "00000000-0000-0000-0000-000000000002");
}

TEST_F(PeersTest, LateOrMissingReplyFails) {
  struct Case {
    std::string mode;
    std::string want;  // a pattern for the whole error text; PORT stands for the server's port
    ErrorKind want_kind;
  };
  const Case cases[] = {
      // Answers only after 10 min, far beyond the 5 s deadline on the exchange:
      // however late the deadline fires on a busy machine, it fires first.
      {"slow", R"(read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:PORT: i/o timeout)", ErrorKind::Timeout},
      // Closes before the first byte of the reply.
      {"drop", "EOF", ErrorKind::InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const int port = FreePort();
    Peer server("fault.js", {std::to_string(port), c.mode});
    ASSERT_TRUE(server.WaitForLine("listening"));

    auto status = minecraft::QueryStatus("127.0.0.1", port, 767);
    ASSERT_FALSE(status);
    const std::string want = std::regex_replace(c.want, std::regex("PORT"), std::to_string(port));
    EXPECT_TRUE(std::regex_match(status.error().Text(), std::regex(want))) << status.error().Text();
    EXPECT_EQ(status.error().kind(), c.want_kind);
  }
}

}  // namespace
}  // namespace kvr
