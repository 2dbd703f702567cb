// Console sessions over a real pseudo-terminal whose slave side plays the
// server, with fake WebSocket subscribers and the idle wait as a gate.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agenthttp/console.h"

namespace kvr::agenthttp {
namespace {

using namespace std::chrono_literals;

// A subscriber that records what it is sent.
class FakeConn final : public httpd::WebSocket {
 public:
  bool SendText(Message message) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    sent_ += *message;
    return true;
  }
  void ResumeReading() override {}
  void Finish() override { Close(); }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  std::string sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::string sent_;
  bool closed_ = false;
};

// A pty pair: the master goes to a Terminal, the test holds the raw slave.
struct Pty {
  Pty() {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    terminal = *runtime::Terminal::Create(master);
  }
  ~Pty() { hangUp(); }
  void print(std::string_view text) const { ASSERT_EQ(write(slave, text.data(), text.size()), ssize_t(text.size())); }
  void hangUp() {
    if (slave >= 0) close(slave);
    slave = -1;
  }
  int slave = -1;
  system::Terminal terminal;
};

template <typename F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// The idle wait, released by the test.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  int released = 0;
  void wait() {
    std::unique_lock lock(mu);
    int ticket = waiting++;
    cv.notify_all();
    cv.wait(lock, [&] { return released > ticket; });
  }
  void awaitWaiter(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting >= n; });
  }
  void releaseAll() {
    std::lock_guard lock(mu);
    released = waiting;
    cv.notify_all();
  }
};

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.vmid = 5001;
    cfg.container_type = "game";
    console_pty = [this](const state::Config&) -> Result<system::Terminal> {
      std::lock_guard lock(mu);
      if (!current) return Fail("server console not available");
      ++lookups;
      return current;
    };
    console_stop_dev_shell = [this] { ++dev_stops; };
    console_idle_wait = [this] { gate.wait(); };
  }
  void TearDown() override {
    if (auto session = registeredConsoleSession("5001:game")) session->destroy();
    if (auto session = registeredConsoleSession("5001:dev")) session->destroy();
    gate.releaseAll();
    console_pty = system::GetConsolePTY;
    console_stop_dev_shell = system::StopDevShell;
  }
  void use(const Pty& pty) {
    std::lock_guard lock(mu);
    current = pty.terminal;
  }

  state::Config cfg;
  std::mutex mu;
  system::Terminal current;
  int lookups = 0;
  std::atomic<int> dev_stops{0};
  Gate gate;
};

TEST_F(ConsoleTest, StreamsShareOneSessionWhileTheTerminalStaysTheSame) {
  EXPECT_FALSE(getConsoleSession(cfg).has_value()) << "no console yet";
  Pty pty;
  use(pty);
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<consoleSession>> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = getConsoleSession(cfg)->session; });
  }
  for (auto& t : threads) t.join();
  for (const auto& session : got) EXPECT_EQ(session, got[0]);
  auto again = getConsoleSession(cfg);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(registeredConsoleSession("5001:game"), got[0]);

  // A new terminal (the server restarted): the stale session goes with its subscribers.
  auto conn = std::make_shared<FakeConn>();
  got[0]->addConn(conn);
  Pty next;
  use(next);
  auto fresh = getConsoleSession(cfg);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->reused);
  EXPECT_NE(fresh->session, got[0]);
  EXPECT_TRUE(conn->closed());
  EXPECT_EQ(got[0]->pty(), nullptr);
  EXPECT_FALSE(got[0]->writeInput("x").has_value());

  // A failing lookup destroys the registered session.
  {
    std::lock_guard lock(mu);
    current = nullptr;
  }
  EXPECT_FALSE(getConsoleSession(cfg).has_value());
  EXPECT_EQ(registeredConsoleSession("5001:game"), nullptr);
}

TEST_F(ConsoleTest, EveryChunkReachesEverySubscriberAndInputIsTypedUnchanged) {
  Pty pty;
  use(pty);
  pty.print("before any session\n");
  ASSERT_TRUE(eventually([&] { return pty.terminal->Recent(100).size() == 19; }));
  auto session = getConsoleSession(cfg)->session;
  auto a = std::make_shared<FakeConn>();
  auto b = std::make_shared<FakeConn>();
  auto replayed = std::make_shared<FakeConn>();
  EXPECT_EQ(session->addConn(a), 1u);
  EXPECT_EQ(session->addConn(b), 2u);
  pty.print("one\n");
  pty.print("two\n");
  ASSERT_TRUE(eventually([&] { return a->sent() == "one\ntwo\n" && b->sent() == "one\ntwo\n"; })) << a->sent();
  EXPECT_EQ(session->addConn(replayed, 10), 3u);  // "session\none\ntwo\n" cut to its last 10 bytes
  EXPECT_EQ(replayed->sent(), "n\none\ntwo\n");
  EXPECT_EQ(session->removeConn(b), 2u);
  pty.print("three\n");
  ASSERT_TRUE(eventually([&] { return a->sent().ends_with("three\n"); }));
  EXPECT_EQ(b->sent(), "one\ntwo\n");

  const std::string input = "say \x03\x1b[A\xff no newline";
  ASSERT_TRUE(session->writeInput(input));
  std::string typed(input.size(), '\0');
  ASSERT_EQ(read(pty.slave, typed.data(), typed.size()), ssize_t(input.size()));
  EXPECT_EQ(typed, input);

  // The server ends: every subscriber is disconnected and the session goes.
  pty.hangUp();
  ASSERT_TRUE(eventually([&] { return registeredConsoleSession("5001:game") == nullptr; }));
  EXPECT_TRUE(a->closed());
  EXPECT_TRUE(replayed->closed());
}

TEST_F(ConsoleTest, IdleCleanup) {
  struct Case {
    const char* name;
    const char* type;
    bool output_meanwhile;
    bool reattach;
    bool want_destroyed;
  };
  const Case cases[] = {
      {"quiet game session goes", "game", false, false, true},
      {"output keeps it", "game", true, false, false},
      {"a client back keeps it", "game", false, true, false},
      {"quiet dev session stops the shell", "dev", false, false, true},
      {"dev shell reused within the wait", "dev", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.container_type = c.type;
    const std::string key = fmt::format("5001:{}", c.type);
    Pty pty;
    use(pty);
    int stops_before = dev_stops;
    int waiters = gate.waiting;
    auto session = getConsoleSession(cfg)->session;
    auto conn = std::make_shared<FakeConn>();
    session->addConn(conn);
    std::this_thread::sleep_for(2ms);  // lastActive must move on
    ASSERT_EQ(session->removeConn(conn), 0u);
    session->scheduleCleanupIfIdle();
    gate.awaitWaiter(waiters + 1);
    auto second = std::make_shared<FakeConn>();
    if (c.output_meanwhile) {
      pty.print("tick\n");
      // Recent shares the drain's lock, so the chunk has been broadcast once it shows.
      ASSERT_TRUE(eventually([&] { return pty.terminal->Recent(5) == "tick\n"; }));
    }
    if (c.reattach) {
      auto again = getConsoleSession(cfg);
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->reused);
      again->session->addConn(second);
    }
    gate.releaseAll();
    bool destroyed;
    if (c.want_destroyed) {
      destroyed = eventually([&] { return registeredConsoleSession(key) == nullptr; });
    } else {
      std::this_thread::sleep_for(100ms);  // time for a wrong clean-up to show
      destroyed = registeredConsoleSession(key) == nullptr;
    }
    EXPECT_EQ(destroyed, c.want_destroyed);
    EXPECT_EQ(dev_stops - stops_before, c.want_destroyed && std::string(c.type) == "dev" ? 1 : 0);
    session->destroy();
  }
}

}  // namespace
}  // namespace kvr::agenthttp
