// Console sessions over a real pseudo-terminal whose slave side plays the
// server, with fake WebSocket subscribers and the idle checks run by hand.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agenthttp/console.h"
#include "core/log.h"

namespace kvr::agenthttp {
namespace {

using namespace std::chrono_literals;

// A subscriber that records what it is sent.
class FakeConn final : public httpd::WebSocket {
 public:
  // Joins chunks into one string, so tests do not depend on how the terminal splits its output.
  // After Close it refuses further text by returning false.
  bool SendText(Message message) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    sent_ += *message;
    return true;
  }
  void ResumeReading() override {}
  void Finish() override { Close(); }
  void Close() override {
    {
      // The inner scope releases the lock before on_close runs, so the callback may call sent() or
      // closed() without blocking on this non-recursive mutex.
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    if (on_close) on_close();
  }
  // Runs the task at once on the caller's thread, whereas RunAfter drops its task, so nothing
  // delayed happens through this fake.
  void Run(Task task) override { task(); }
  void RunAfter(std::chrono::milliseconds, Task) override {}
  std::string sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::function<void()> on_close;  // runs inside Close

 private:
  // Taken by the const getters too, since output arrives on the terminal's drain thread while the
  // test thread reads.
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
    // The slave can only be opened after grantpt and unlockpt have been called on the master.
    EXPECT_EQ(unlockpt(master), 0);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    tcgetattr(slave, &raw);
    // Raw mode passes bytes through untouched: no echo, no "\n" turned into "\r\n", no signal for
    // \x03, and no waiting for a full line. The byte counts and the input comparison rely on this.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    terminal = *runtime::Terminal::Create(master);
  }
  ~Pty() { hangUp(); }
  void print(std::string_view text) const { ASSERT_EQ(write(slave, text.data(), text.size()), ssize_t(text.size())); }
  // Closing the slave is how a test plays the server's exit. Setting it to -1 lets the destructor
  // call this again without closing a reused descriptor.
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
  // One last try after the deadline, in case the condition came true during the final sleep.
  return done();
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.vmid = 5001;
    cfg.container_type = "game";
    console_pty = [this](const state::Config&) -> Result<system::Terminal> {
      std::lock_guard lock(mu);
      // A null terminal stands for a server without a console, so tests choose between success and
      // failure just by setting `current`.
      if (!current) return Fail("server console not available");
      ++lookups;
      return current;
    };
    console_stop_dev_shell = [this] { ++dev_stops; };
    saved_arm_idle_check = console_arm_idle_check;
    // Checks are stored instead of timed, so a test decides exactly what happens between arming a
    // check and running it.
    console_arm_idle_check = [this](std::function<void()> check) {
      std::lock_guard lock(mu);
      idle_checks.push_back(std::move(check));
    };
  }
  void TearDown() override {
    SetLogSinkForTest(nullptr);
    // Sessions are registered under "vmid:type" beyond the life of one test, so leftovers must go.
    // This happens before the hooks are restored, so that whatever destroying calls through them
    // still reaches the fakes.
    if (auto session = registeredConsoleSession("5001:game")) session->destroy();
    if (auto session = registeredConsoleSession("5001:dev")) session->destroy();
    console_pty = system::GetConsolePTY;
    console_stop_dev_shell = system::StopDevShell;
    console_arm_idle_check = saved_arm_idle_check;
  }
  // Runs the idle checks armed so far, as their timer would.
  void runIdleChecks() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu);
      // Swapped out under the lock but run outside it: a check that arms another one takes `mu`
      // again. The new one then waits for the next call.
      due.swap(idle_checks);
    }
    for (auto& check : due) check();
  }
  void use(const Pty& pty) {
    std::lock_guard lock(mu);
    current = pty.terminal;
  }

  state::Config cfg;
  // Guards current, lookups and idle_checks, which the hooks may touch from several threads;
  // dev_stops is atomic instead.
  std::mutex mu;
  system::Terminal current;
  int lookups = 0;
  std::atomic<int> dev_stops{0};
  std::vector<std::function<void()>> idle_checks;
  std::function<void(std::function<void()>)> saved_arm_idle_check;
};

TEST_F(ConsoleTest, StreamsShareOneSessionWhileTheTerminalStaysTheSame) {
  EXPECT_FALSE(getConsoleSession(cfg).has_value()) << "no console yet";
  Pty pty;
  use(pty);
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<consoleSession>> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    // Each thread writes only its own slot, so the vector needs no lock, and the joins make the
    // results visible to the checks.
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
  // The old pty is still open here, so the session is replaced because the lookup now returns a
  // different terminal, not because of a hangup.
  use(next);
  auto fresh = getConsoleSession(cfg);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->reused);
  EXPECT_NE(fresh->session, got[0]);
  EXPECT_TRUE(conn->closed());
  // Code still holding the old session finds that it has let go of its terminal and refuses input.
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
  // Waits until the terminal has taken in all 19 bytes of the first line. Otherwise they could
  // reach the subscribers added below and break the exact comparisons.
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
  // "one\ntwo\n" is 8 bytes, so the remaining 2 come from the end of "session\n". The replay thus
  // reaches back to output from before the session existed.
  EXPECT_EQ(replayed->sent(), "n\none\ntwo\n");
  // Like addConn, this returns the number of subscribers afterwards: three minus one.
  EXPECT_EQ(session->removeConn(b), 2u);
  pty.print("three\n");
  ASSERT_TRUE(eventually([&] { return a->sent().ends_with("three\n"); }));
  EXPECT_EQ(b->sent(), "one\ntwo\n");

  // Holds a control byte, an escape sequence, a byte that is not valid UTF-8, and no final
  // newline, so any filtering, re-encoding or line buffering would show.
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
  // The three flags are output_meanwhile, reattach and want_destroyed. Either kind of activity
  // between arming and running the check must keep the session.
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
    // The counter keeps running across the cases, so each one compares only its own difference.
    int stops_before = dev_stops;
    auto session = getConsoleSession(cfg)->session;
    auto conn = std::make_shared<FakeConn>();
    session->addConn(conn);
    std::this_thread::sleep_for(2ms);  // lastActive must move on
    ASSERT_EQ(session->removeConn(conn), 0u);
    // Armed before the output or the new client below, so that activity falls inside the waiting
    // period.
    session->scheduleCleanupIfIdle();
    // Declared outside the branch so that the returning client is still alive when the checks run.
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
    runIdleChecks();
    EXPECT_EQ(registeredConsoleSession(key) == nullptr, c.want_destroyed);
    EXPECT_EQ(dev_stops - stops_before, c.want_destroyed && std::string(c.type) == "dev" ? 1 : 0);
    // Cases share the same keys, so a session that was meant to survive must be removed before the
    // next case looks one up.
    session->destroy();
  }
}

// The session may hold the last reference to its terminal, whose destructor
// joins the drain; a drain delivering output at that moment needs the session
// lock, so destroy must let go of the terminal after releasing it.
TEST_F(ConsoleTest, DestroyLetsGoOfTheLastTerminalReferenceOutsideItsLock) {
  auto pty = std::make_unique<Pty>();
  use(*pty);
  auto session = getConsoleSession(cfg)->session;
  {
    std::lock_guard lock(mu);
    current = nullptr;
  }
  // The fixture, the Pty and the session each held a reference. With the first two cleared,
  // destroying the session also runs the terminal's destructor.
  pty->terminal = nullptr;  // the session holds the only reference now

  // Inside destroy, with the session lock held: output arrives, and the
  // drain has read it (it logs the read just before the broadcast).
  std::mutex read_mu;
  std::condition_variable read_cv;
  bool read_logged = false;
  SetLogSinkForTest([&](std::string_view line) {
    if (line.find("[console] vmid=5001 pty read bytes=") == std::string_view::npos) return;
    std::lock_guard lock(read_mu);
    read_logged = true;
    read_cv.notify_all();
  });
  auto conn = std::make_shared<FakeConn>();
  // Holds destroy inside Close until the drain has read the output. The drain then heads for the
  // session lock that destroy still holds, which is the overlap under test.
  conn->on_close = [&] {
    pty->print("late output\n");
    std::unique_lock lock(read_mu);
    // The limit keeps a log line that never comes from hanging the test; read_logged then stays
    // false and the check at the end reports it.
    read_cv.wait_for(lock, 10s, [&] { return read_logged; });
  };
  session->addConn(conn);

  // Runs on another thread so that this one can notice a deadlock and report it.
  auto destroyed = std::async(std::launch::async, [&] { session->destroy(); });
  if (destroyed.wait_for(30s) != std::future_status::ready) {
    std::fprintf(stderr, "destroy deadlocked with the drain\n");
    std::fflush(stderr);
    // A future from std::async blocks in its destructor until the task ends, so returning would
    // hang as well. _Exit skips destructors and stream flushing, hence the explicit fflush.
    std::_Exit(1);
  }
  EXPECT_TRUE(read_logged);
  EXPECT_TRUE(conn->closed());
  EXPECT_EQ(registeredConsoleSession("5001:game"), nullptr);
}

TEST(ConsoleTimerTest, RunsTasksInDueOrderOnOneThread) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  // Queued out of order and 100 ms apart, so the small delay between the calls cannot change the
  // order in which they fall due.
  for (int delay : {400, 0, 200, 100, 300}) {
    ASSERT_TRUE(runOnConsoleTimer(std::chrono::milliseconds(delay), [&, delay] {
      std::lock_guard lock(mu);
      order.push_back(delay);
      threads.insert(std::this_thread::get_id());
      cv.notify_all();
    }));
  }
  std::unique_lock lock(mu);
  // The wait releases `mu` so that the tasks can record themselves. Waiting for all five also
  // keeps the locals they refer to alive until the last one has run.
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return order.size() == 5; }));
  EXPECT_EQ(order, (std::vector<int>{0, 100, 200, 300, 400}));
  EXPECT_EQ(threads.size(), 1u);
  // The single thread is the timer's own: no task ran inside the call that queued it.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace kvr::agenthttp
