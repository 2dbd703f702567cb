/*
 * Starts real /bin/sh children on pseudo-terminals and checks what becomes of their output, input,
 * signals and descriptors. A typical test calls CreatePTY, attaches a Collector to the terminal,
 * waits for the child and then for the end of output, and compares the text only after that. The
 * two waits are separate because a child can exit while its last output is still unread. Output
 * reaches a Collector through callbacks, which can run on the terminal's drain thread, so it
 * guards its state with a mutex and wakes the test thread through a condition variable.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/thread.h"
#include "runtime/runtime.h"

namespace kvr::runtime {
namespace {

using namespace std::chrono_literals;

// Guards against a hang, never a speed goal.
constexpr auto kPatience = 30s;

// The script is one argv element, so only the child's sh parses it and it needs no extra quoting
// here.
ProcessSpec Shell(std::string script) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", std::move(script)};
  return spec;
}

// What one subscriber got.
class Collector {
 public:
  // The callbacks keep a pointer to this Collector, so it must outlive the subscription. The tests
  // declare the Collector first: locals die in reverse order, which drops the subscription before
  // it. A replay of 0 asks for live output only.
  Terminal::Subscription Attach(Terminal& terminal, size_t replay = 0) {
    return terminal.Subscribe(
        [this](const Chunk& chunk) {
          std::lock_guard lock(mu_);
          text_ += *chunk;
          // Joining the chunks into text_ loses their borders, so the largest size is kept apart
          // for the checks against kReadBytes.
          largest_chunk_ = std::max(largest_chunk_, chunk->size());
          cv_.notify_all();
        },
        [this](const Error& why) {
          std::lock_guard lock(mu_);
          // A count rather than a flag, so that a second end would show up as 2.
          ++ends_;
          end_reason_ = why.Text();
          cv_.notify_all();
        },
        replay);
  }

  // False when kPatience passed first.
  bool WaitFor(std::string_view needle) {
    // Searches everything collected so far, so text that came before the call counts, and so does
    // a needle split over two chunks, such as "rea" then "dy".
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return text_.find(needle) != std::string::npos; });
  }
  bool WaitForBytes(size_t n) {
    // n is a total since Attach, not an amount still to come. A caller that wants more output adds
    // the current bytes() to it.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return text_.size() >= n; });
  }
  bool WaitForEnd() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return ends_ > 0; });
  }

  // Returns a copy made under the lock, since chunks may still arrive while the caller compares.
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  size_t bytes() const {
    std::lock_guard lock(mu_);
    return text_.size();
  }
  size_t largest_chunk() const {
    std::lock_guard lock(mu_);
    return largest_chunk_;
  }
  int ends() const {
    std::lock_guard lock(mu_);
    return ends_;
  }
  std::string end_reason() const {
    std::lock_guard lock(mu_);
    return end_reason_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  size_t largest_chunk_ = 0;
  int ends_ = 0;
  std::string end_reason_;
};

// Waits for the child; a child still running after kPatience is killed with
// its group and reported as absent.
std::optional<ExitStatus> WaitWithin(Child& child) {
  // Wait takes no time limit, so it runs on its own thread and the future supplies one. On a
  // timeout the kill comes before get(): it is the child's death that lets Wait return and the
  // thread finish.
  auto waiter = std::async(std::launch::async, [&] { return child.Wait(); });
  if (waiter.wait_for(kPatience) == std::future_status::timeout) {
    (void)child.SignalGroup(SIGKILL);
    (void)waiter.get();
    return std::nullopt;
  }
  auto status = waiter.get();
  // A failed Wait also becomes absent, so a bare ASSERT_TRUE on the result checks that a status
  // came, not that the child succeeded.
  if (!status) return std::nullopt;
  return *status;
}

// Waiting after the kill reaps the child, so it does not stay behind as a zombie for later tests.
void Kill(PtyChild& pty) {
  (void)pty.child.SignalGroup(SIGKILL);
  (void)pty.child.Wait();
}

// What `seq 1 last` looks like on a terminal, whose output processing turns "\n" into "\r\n":
// SeqOutput(3) is "1\r\n2\r\n3\r\n".
std::string SeqOutput(int last) {
  std::string text;
  for (int i = 1; i <= last; ++i) text += std::to_string(i) + "\r\n";
  return text;
}

// The open descriptors. Compared as sets: a terminal of an earlier test may
// still close its master on its own drain thread meanwhile.
std::set<std::string> OpenFds() {
  std::set<std::string> fds;
  // The listing includes the descriptor the iterator itself holds. That does no harm: it takes the
  // lowest free number, and if nothing leaked, that number was already in the earlier set.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(entry.path().filename().string());
  }
  return fds;
}

// Those of `now` that `before` did not have.
std::vector<std::string> NewFds(const std::set<std::string>& before, const std::set<std::string>& now) {
  std::vector<std::string> added;
  // Needs both ranges sorted the same way, which std::set provides. With {0,1,2,3} before and
  // {0,1,2,4} now the result is {4}; the closed 3 is not reported.
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
  return added;
}

TEST(PtyTest, ChildRunsWithTheTerminalAsItsControllingTerminal) {
  // Opening /dev/tty works only with a controlling terminal, and the subshell keeps a failed
  // redirection from ending the script. Field 6 of /proc/PID/stat is the session id.
  auto pty = CreatePTY(Shell(
      "tty; test -t 0 && test -t 1 && test -t 2 && echo all-tty; (: </dev/tty) && echo has-ctty; "
      "cut -d' ' -f6 /proc/$$/stat"));
  ASSERT_TRUE(pty) << pty.error().Text();
  Collector out;
  // The child may write before this subscription exists; the replay covers that gap.
  auto sub = out.Attach(*pty->terminal, Terminal::kRecentBytes);
  auto status = WaitWithin(pty->child);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
  ASSERT_TRUE(out.WaitForEnd());
  // The last line is the child's session id: it leads its own session.
  EXPECT_TRUE(std::regex_match(out.text(), std::regex(fmt::format(
                                               "/dev/pts/[0-9]+\r\nall-tty\r\nhas-ctty\r\n{}\r\n", pty->child.pid()))))
      << out.text();
  // On Linux, reading the master fails with EIO once the last open slave is gone, so this error is
  // the ordinary end of output.
  EXPECT_EQ(out.end_reason(), "read /dev/ptmx: input/output error");
}

TEST(PtyTest, DescriptorsTheSpecSetsStayTheirs) {
  int ends[2];
  // With O_CLOEXEC neither pipe end passes through exec by itself; the child gets the write end
  // only as its stderr.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ProcessSpec spec = Shell("echo out; echo err >&2");
  spec.stderr_fd = ends[1];
  // The parent then closes its own write end before it reads: while that stayed open, a child that
  // wrote nothing would leave the read waiting forever.
  auto pty = CreatePTY(spec);
  ::close(ends[1]);
  ASSERT_TRUE(pty) << pty.error().Text();
  Collector out;
  auto sub = out.Attach(*pty->terminal, Terminal::kRecentBytes);
  std::string err(16, '\0');
  // A failed read returns -1, which the cast would turn into a huge size; max makes it 0. For
  // "err\n" the buffer shrinks from 16 bytes to 4.
  err.resize(static_cast<size_t>(std::max<ssize_t>(0, ::read(ends[0], err.data(), err.size()))));
  ::close(ends[0]);
  ASSERT_TRUE(WaitWithin(pty->child));
  ASSERT_TRUE(out.WaitForEnd());
  // Only stdout went through the terminal and got "\r\n"; the pipe passes the bytes unchanged.
  EXPECT_EQ(out.text(), "out\r\n");
  EXPECT_EQ(err, "err\n");
}

TEST(PtyTest, OutputNobodyReadsNeverBlocksTheChild) {
  // A pty holds a few KiB: without the drain this child never finishes.
  auto pty = CreatePTY(Shell("head -c 1048576 /dev/zero"));
  ASSERT_TRUE(pty) << pty.error().Text();
  // No Collector is attached, so only the terminal's own drain can empty the pty.
  auto status = WaitWithin(pty->child);
  ASSERT_TRUE(status) << "the child blocked on its terminal";
  EXPECT_TRUE(status->Success());
}

TEST(PtyTest, EverySubscriberGetsEveryByteInOrder) {
  // `read go` holds the output back until both Collectors are attached. They ask for no replay, so
  // an earlier start could cost them lines.
  auto pty = CreatePTY(Shell("read go; seq 1 30000"));
  ASSERT_TRUE(pty) << pty.error().Text();
  Collector a, b;
  auto sub_a = a.Attach(*pty->terminal);
  auto sub_b = b.Attach(*pty->terminal);
  ASSERT_TRUE(pty->terminal->Write("\n"));
  ASSERT_TRUE(WaitWithin(pty->child));
  ASSERT_TRUE(a.WaitForEnd());
  ASSERT_TRUE(b.WaitForEnd());

  const std::string want = "\r\n" + SeqOutput(30000);  // the echoed newline first
  EXPECT_EQ(a.text(), want);
  EXPECT_EQ(b.text(), want);
  EXPECT_LE(a.largest_chunk(), Terminal::kReadBytes);
  EXPECT_EQ(a.ends(), 1);
  EXPECT_EQ(b.ends(), 1);

  struct Case {
    size_t max_bytes;
    size_t want;
  };
  // A request of 10 gives "9\r\n30000\r\n", and one above kRecentBytes is cut to it. The whole
  // output is 198896 bytes; kRecentBytes must not exceed that, or the substr start below would
  // wrap around.
  const Case cases[] = {{0, 0}, {10, 10}, {Terminal::kRecentBytes, Terminal::kRecentBytes},
                        {std::numeric_limits<size_t>::max(), Terminal::kRecentBytes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    EXPECT_EQ(pty->terminal->Recent(c.max_bytes), want.substr(want.size() - c.want));
  }
}

TEST(PtyTest, LateSubscriberGetsTheTailThenLiveOutput) {
  auto pty = CreatePTY(Shell("printf early; read go; printf late"));
  ASSERT_TRUE(pty) << pty.error().Text();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Polls Recent because a Collector attached now would not be a late subscriber. The assertion
  // after the loop turns a passed deadline into a failure.
  while (pty->terminal->Recent(100) != "early" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(pty->terminal->Recent(100), "early");

  Collector replayed, live;
  auto sub_replayed = replayed.Attach(*pty->terminal, Terminal::kRecentBytes);
  auto sub_live = live.Attach(*pty->terminal);
  EXPECT_EQ(replayed.text(), "early") << "the replay arrives before Subscribe returns";
  ASSERT_TRUE(pty->terminal->Write("x\n"));
  ASSERT_TRUE(WaitWithin(pty->child));
  ASSERT_TRUE(replayed.WaitForEnd());
  ASSERT_TRUE(live.WaitForEnd());
  // "early" is the replay, "x\r\n" the terminal's echo of the input, and "late" what the child
  // prints after its read.
  EXPECT_EQ(replayed.text(), "earlyx\r\nlate");
  EXPECT_EQ(live.text(), "x\r\nlate");
}

TEST(PtyTest, ReplayLongerThanOneReadComesInReadSizedChunks) {
  auto pty = CreatePTY(Shell("seq 1 20000"));
  ASSERT_TRUE(pty) << pty.error().Text();
  ASSERT_TRUE(WaitWithin(pty->child));
  // The child has exited, but the drain may still be reading what it left in
  // the pty: subscribe late only once the output has ended.
  Collector drained;
  auto drained_sub = drained.Attach(*pty->terminal);
  ASSERT_TRUE(drained.WaitForEnd());
  const std::string want = SeqOutput(20000);
  Collector late;
  auto sub = late.Attach(*pty->terminal, Terminal::kRecentBytes);
  ASSERT_TRUE(late.WaitForEnd());
  // The 20000 lines make 128894 bytes, so the replay holds only the tail as long as kRecentBytes
  // is smaller.
  EXPECT_EQ(late.text(), want.substr(want.size() - Terminal::kRecentBytes));
  // Equality shows two things: no chunk is above the read size, and the replay is not broken into
  // needlessly small pieces.
  EXPECT_EQ(late.largest_chunk(), Terminal::kReadBytes);
}

TEST(PtyTest, UnsubscribingIsSynchronous) {
  auto pty = CreatePTY(Shell("exec yes"));
  ASSERT_TRUE(pty) << pty.error().Text();
  // On the heap so that it can be freed while the test still runs, which makes a late call
  // detectable.
  auto calls = std::make_unique<std::atomic<int>>(0);
  std::atomic<bool> entered{false};
  std::atomic<bool> unsubscribed{false};
  std::atomic<bool> ran_after{false};
  auto sub = pty->terminal->Subscribe(
      [&, counter = calls.get()](const Chunk&) {
        entered = true;
        // Keeps the call open long enough for the reset below to fall inside it.
        std::this_thread::sleep_for(5ms);
        if (unsubscribed) ran_after = true;
        ++*counter;  // freed once unsubscribed: ASan reports a late call
      },
      [](const Error&) {});
  // Shows that output keeps flowing after the other subscription is gone; without that, the
  // absence of late calls would prove nothing.
  Collector witness;
  auto witness_sub = witness.Attach(*pty->terminal);
  ASSERT_TRUE(witness.WaitForBytes(16 * 1024));

  // Unsubscribe while a call is under way: reset must wait for it.
  entered = false;
  while (!entered) std::this_thread::yield();
  // The order matters: the flag is set and the counter freed only after reset returns. Had reset
  // not waited, the sleeping callback would wake, see the flag and set ran_after.
  sub.reset();
  unsubscribed = true;
  calls.reset();
  // Plenty more output goes past the remaining subscriber.
  ASSERT_TRUE(witness.WaitForBytes(witness.bytes() + 256 * 1024));
  EXPECT_FALSE(ran_after);
  Kill(*pty);
}

TEST(PtyTest, InputReachesTheChild) {
  auto line = CreatePTY(Shell(R"(read line; echo "got:$line")"));
  ASSERT_TRUE(line) << line.error().Text();
  Collector out;
  auto sub = out.Attach(*line->terminal, Terminal::kRecentBytes);
  ASSERT_TRUE(line->terminal->Write("hello\n"));
  ASSERT_TRUE(WaitWithin(line->child));
  ASSERT_TRUE(out.WaitForEnd());
  EXPECT_EQ(out.text(), "hello\r\ngot:hello\r\n");

  // Far more than the terminal's input holds, in one Write: all of it arrives.
  auto bulk = CreatePTY(Shell("stty raw -echo; echo ready; head -c 100000 | wc -c"));
  ASSERT_TRUE(bulk) << bulk.error().Text();
  Collector bulk_out;
  auto bulk_sub = bulk_out.Attach(*bulk->terminal, Terminal::kRecentBytes);
  // "ready" is printed after stty, so raw mode is on before the bulk input, which has no newline
  // to complete a line.
  ASSERT_TRUE(bulk_out.WaitFor("ready"));
  ASSERT_TRUE(bulk->terminal->Write(std::string(100000, 'a')));
  auto status = WaitWithin(bulk->child);
  // head exits only after 100000 bytes, so a single lost byte would show up here as a timeout.
  ASSERT_TRUE(status) << "the child still waits for input";
  ASSERT_TRUE(bulk_out.WaitForEnd());
  EXPECT_EQ(bulk_out.text(), "ready\n100000\n");  // raw: no output processing either
}

// A child that never reads its terminal: its input fills up after some KiB
// of console lines, and a write must then fail rather than wait for good.
TEST(PtyTest, WriteToAFullInputFailsInsteadOfBlocking) {
  auto pty = CreatePTY(Shell("echo up; exec sleep 1000"));
  ASSERT_TRUE(pty) << pty.error().Text();
  Collector out;
  auto sub = out.Attach(*pty->terminal, Terminal::kRecentBytes);
  ASSERT_TRUE(out.WaitFor("up\r\n"));

  // Whole lines are needed: in line mode Linux discards the excess of an overlong unfinished line,
  // so a flood without newlines might never fill the input.
  const std::string line = std::string(99, 'x') + "\n";
  auto filling = std::async(std::launch::async, [&]() -> Result<void> {
    for (int i = 0; i < 100000; ++i) {  // 10 MB: far beyond what any terminal holds
      if (auto written = pty->terminal->Write(line); !written) return written;
    }
    return {};
  });
  const bool returned = filling.wait_for(kPatience) == std::future_status::ready;
  // Must come before the assertion, which leaves the test: the future's destructor waits for its
  // thread, and a blocked write needs the hang-up to return.
  if (!returned) Kill(*pty);
  ASSERT_TRUE(returned) << "a write blocked on the full input";
  auto full = filling.get();
  ASSERT_FALSE(full) << "the whole flood went in";
  EXPECT_EQ(full.error().Text(), "console input full");
  EXPECT_EQ(full.error().kind(), ErrorKind::Timeout);

  // Still full: a write that may not wait fails at once, and one that may
  // fails once its deadline passed.
  for (Duration deadline : {Duration::zero(), Duration(50ms)}) {
    auto again = pty->terminal->Write("x\n", deadline);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "console input full");
  }
  Kill(*pty);
}

// A second writer waits for its turn only up to its own deadline.
TEST(PtyTest, WriterWaitingBehindAStuckWriteGivesUp) {
  auto pty = CreatePTY(Shell("exec sleep 1000"));
  ASSERT_TRUE(pty) << pty.error().Text();
  const std::string line = std::string(99, 'x') + "\n";
  // Fills the input: the loop ends with the first write that fails.
  while (pty->terminal->Write(line)) {
  }
  // The first holds the turn for its whole (long) deadline.
  auto stuck = std::async(std::launch::async, [&] { return pty->terminal->Write(line, kPatience); });
  // If the other write has not started yet, this one meets the full input itself and fails with
  // the same error.
  auto behind = pty->terminal->Write(line, 50ms);
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().Text(), "console input full");
  Kill(*pty);
  EXPECT_EQ(stuck.wait_for(kPatience), std::future_status::ready) << "a hung-up terminal still holds the write";
}

TEST(PtyTest, EndOfOutputComesOnceToEachSubscriber) {
  auto pty = CreatePTY(Shell("echo bye"));
  ASSERT_TRUE(pty) << pty.error().Text();
  Collector early;
  auto early_sub = early.Attach(*pty->terminal, Terminal::kRecentBytes);
  ASSERT_TRUE(WaitWithin(pty->child));
  ASSERT_TRUE(early.WaitForEnd());

  // After the end: the replay and the end, at once.
  Collector late;
  auto late_sub = late.Attach(*pty->terminal, Terminal::kRecentBytes);
  EXPECT_EQ(late.text(), "bye\r\n");
  EXPECT_EQ(late.ends(), 1);
  EXPECT_EQ(late.end_reason(), "read /dev/ptmx: input/output error");

  pty->terminal->Close();
  pty->terminal.reset();  // joins the drain: nothing can arrive after this
  // With the drain joined the counts are final, so 1 also rules out a second end caused by Close.
  EXPECT_EQ(early.ends(), 1);
  EXPECT_EQ(late.ends(), 1);
}

TEST(PtyTest, CloseEndsTheOutputOfARunningChild) {
  auto pty = CreatePTY(Shell("echo up; exec sleep 100"));
  ASSERT_TRUE(pty) << pty.error().Text();
  Collector out;
  auto sub = out.Attach(*pty->terminal, Terminal::kRecentBytes);
  ASSERT_TRUE(out.WaitFor("up\r\n"));
  pty->terminal->Close();
  ASSERT_TRUE(out.WaitForEnd());
  // The reason tells a local Close from a child that hung up, which gives "input/output error".
  EXPECT_EQ(out.end_reason(), "read /dev/ptmx: file already closed");
  // Signal 0 delivers nothing and only checks that the process can be signalled.
  EXPECT_TRUE(pty->child.Signal(0)) << "Close leaves the child to its owner";
  Kill(*pty);
  pty->terminal.reset();
  EXPECT_EQ(out.ends(), 1);
}

TEST(PtyTest, TheLastHolderMayLetGoFromTheEndCallback) {
  auto pty = CreatePTY(Shell("exec sleep 100"));
  ASSERT_TRUE(pty) << pty.error().Text();
  // Only the callback holds the terminal; it drops it on the drain thread.
  auto holder = std::make_shared<std::shared_ptr<Terminal>>(std::move(pty->terminal));
  std::promise<void> released;
  // The inner pointer is the last reference, so the terminal is destroyed on its own drain thread,
  // which cannot join itself. The subscription then outlives the terminal and must cope with that
  // when it is dropped.
  auto sub = (*holder)->Subscribe([](const Chunk&) {},
                                  [holder, &released](const Error&) {
                                    holder->reset();
                                    // Set after the reset, so a ready future means that letting go
                                    // has returned.
                                    released.set_value();
                                  });
  Kill(*pty);
  EXPECT_EQ(released.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(TerminalTest, GenerationIsNewWhereTheDescriptorNumberIsReused) {
  int first_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(first_fd, 0);
  auto first = Terminal::Create(first_fd);
  ASSERT_TRUE(first) << first.error().Text();
  const uint64_t first_generation = (*first)->generation();

  (*first)->Close();
  // F_GETFD fails only on a number that is not open. Keeping it open until the last holder goes
  // means the number cannot pass to another file while somebody still uses the terminal.
  EXPECT_NE(::fcntl(first_fd, F_GETFD), -1) << "closed while still held";
  first->reset();
  EXPECT_EQ(::fcntl(first_fd, F_GETFD), -1) << "left open after the last holder";

  // POSIX hands out the lowest free number, so the second terminal gets the first one's. Only the
  // generation can then tell them apart.
  int second_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_EQ(second_fd, first_fd) << "the number is free again";
  auto second = Terminal::Create(second_fd);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE((*second)->generation(), first_generation);
}

// As subreaper the test inherits the orphaned grandchild and can reap it.
class SubreaperTest : public ::testing::Test {
 protected:
  // Otherwise the orphan would go to another reaper and the waitpid on it would fail.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  // The setting belongs to the whole process, so it is undone for the tests that follow.
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(SubreaperTest, SignalGroupReachesGrandchildren) {
  // Without job control the background sleep stays in the shell's process group, which is how the
  // group signal reaches it. The "." marks the end of the pid, so a number cut by a chunk border
  // is not taken as complete.
  auto pty = CreatePTY(Shell(R"(sleep 100 & echo "bg:$!."; wait)"));
  ASSERT_TRUE(pty) << pty.error().Text();
  Collector out;
  auto sub = out.Attach(*pty->terminal, Terminal::kRecentBytes);
  ASSERT_TRUE(out.WaitFor("."));
  std::smatch m;
  const std::string text = out.text();
  ASSERT_TRUE(std::regex_search(text, m, std::regex("bg:([0-9]+)\\."))) << text;
  const pid_t grandchild = std::stoi(m[1]);

  ASSERT_TRUE(pty->child.SignalGroup(SIGKILL));
  // The shell has to die first: only then does the sleep become this process's child, ready for
  // waitpid.
  auto status = WaitWithin(pty->child);
  ASSERT_TRUE(status);
  EXPECT_EQ(ExitStatusText(*status), "signal: killed");
  int raw = 0;
  ASSERT_EQ(::waitpid(grandchild, &raw, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL);
}

TEST(PtyTest, FailedStartLeavesNothingOpen) {
  const auto before = OpenFds();
  ProcessSpec spec;
  spec.argv = {"/nonexistent/kvr-server"};
  auto pty = CreatePTY(spec);
  // The failed exec comes back as CreatePTY's own error, not as a child that exits at once.
  ASSERT_FALSE(pty);
  EXPECT_EQ(pty.error().Text(), "fork/exec /nonexistent/kvr-server: no such file or directory");
  EXPECT_EQ(NewFds(before, OpenFds()), std::vector<std::string>{});
}

class RefusedThreadTest : public ::testing::Test {
 protected:
  // The hook is global. TearDown clears it even when an assertion leaves the test early, so later
  // terminals can start their drains.
  void TearDown() override { kvr::refuse_thread_start = nullptr; }
};

TEST_F(RefusedThreadTest, DrainThatCannotStartFailsTheStartAndLeavesNothing) {
  const auto before = OpenFds();
  // Refuses only the drain thread, by name; other threads start as usual.
  kvr::refuse_thread_start = [](std::string_view what) { return what == "terminal drain"; };
  auto pty = CreatePTY(Shell("echo started > /dev/null"));
  ASSERT_FALSE(pty) << "started without a drain";
  EXPECT_EQ(pty.error().Text(), "start terminal drain: resource temporarily unavailable");
  EXPECT_EQ(NewFds(before, OpenFds()), std::vector<std::string>{});
}

}  // namespace
}  // namespace kvr::runtime
