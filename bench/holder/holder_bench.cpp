// Terminal output through a holder against the agent's own drain of a pty,
// in the same run, and the holder's memory: idle, and after the run. Run as
// root inside the sandbox (bench/holder/run.sh).

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fs.h"
#include "holder/holder.h"
#include "runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A server log of the usual sort: timestamps, threads, players, chunk saves.
std::string serverLog(size_t lines) {
  static const char* kThreads[] = {"Server thread", "Worker-Main-3", "Netty Epoll Server IO #2", "Async Chat Thread - #0"};
  static const char* kEvents[] = {"joined the game", "left the game", "issued server command: /home",
                                  "lost connection: Disconnected", "has made the advancement [Stone Age]"};
  std::string out;
  // Each line depends only on i, read as seconds, so every run gets the same log. For i = 3662 the
  // line is [01:01:02] on Netty Epoll Server IO #2, with Player73, the /home command and 244 ms.
  for (size_t i = 0; i < lines; ++i) {
    if (i % 7 == 0) {
      out += fmt::format("[{:02}:{:02}:{:02}] [{}/INFO]: Saving chunks for level 'ServerLevel[world]'/minecraft:overworld\n",
                         (i / 3600) % 24, (i / 60) % 60, i % 60, kThreads[i % 4]);
    } else {
      out += fmt::format("[{:02}:{:02}:{:02}] [{}/INFO]: Player{} {} ({} ms)\n", (i / 3600) % 24, (i / 60) % 60, i % 60,
                         kThreads[i % 4], i % 97, kEvents[i % 5], (i * 37) % 250);
    }
  }
  return out;
}

long rssKiB(pid_t pid, const char* field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    // field must include its colon; the extra 1 skips the tab after it, and strtol stops before
    // the unit. A missing process or field ends in -1.
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  }
  return -1;
}

// Shared by the output callbacks and the waiting main thread under mu. done is never reset, so
// each measured run needs its own Counter.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  size_t bytes = 0;
  uint64_t lost = 0, next = 0;
  bool done = false;
  void add(uint64_t offset, size_t n) {
    std::lock_guard lock(mu);
    // A jump in offsets is output that never arrived: with next at 1000, a chunk of 200 bytes at
    // 1500 adds 500 to lost and moves next to 1700.
    if (offset > next) lost += offset - next;
    next = offset + n;
    bytes += n;
  }
  void finish() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    // The predicate is tested before sleeping, so a finish() that came first is not missed.
    cv.wait(lock, [&] { return done; });
  }
};

double mbps(size_t bytes, Clock::duration d) { return bytes / 1e6 / std::chrono::duration<double>(d).count(); }

}  // namespace

// Runs the same script twice, first on a pty drained here and then through a holder. Being a
// subreaper makes orphaned descendants children of this process, so the final waitpid can reap the
// holder even if the process that started it has gone.
int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : "build/kvr-holder";
  const size_t lines = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300000;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // mkdtemp replaces the X characters in place, so the string has to be writable and holds the
  // real path afterwards.
  std::string folder = (fs::temp_directory_path() / "kvr-holder-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  std::string log_file = folder + "/latest.log";
  std::string log = serverLog(lines);
  if (!kvr::WriteFileAtomic(log_file, log, 0644)) return 1;
  // read x holds cat back until a line is written, which lets the receiver and the clock be ready
  // before the log flows.
  const std::string script = "read x; cat " + log_file;

  // The agent's drain, directly.
  Counter direct;
  kvr::ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  auto pty = kvr::runtime::CreatePTY(spec);
  if (!pty) return std::fprintf(stderr, "%s\n", pty.error().Text().c_str()), 1;
  // These chunks carry no offset, so the running total is passed instead and lost stays 0. The
  // error callback is what ends the wait.
  auto sub = pty->terminal->Subscribe([&](const kvr::runtime::Chunk& c) { direct.add(direct.next, c->size()); },
                                      [&](const kvr::Error&) { direct.finish(); });
  auto t0 = Clock::now();
  (void)pty->terminal->Write("go\n");
  direct.wait();
  auto direct_time = Clock::now() - t0;
  (void)pty->child.Wait();

  // Through a holder.
  kvr::holder::LaunchSpec launch;
  launch.program = program;
  launch.socket = folder + "/bench.sock";
  launch.process.argv = {"/bin/sh", "-c", script};
  auto launched = kvr::holder::Launch(launch);
  if (!launched) return std::fprintf(stderr, "%s\n", launched.error().Text().c_str()), 1;
  // Taken before a client connects and while the script still waits in read, hence the idle
  // figures.
  long idle_rss = rssKiB(launched->holder_pid, "VmRSS:");
  long idle_anon = rssKiB(launched->holder_pid, "RssAnon:");
  if (std::getenv("KVR_BENCH_SMAPS") != nullptr) {
    std::ifstream smaps(fmt::format("/proc/{}/smaps", launched->holder_pid));
    std::string line;
    while (std::getline(smaps, line)) {
      // Keeps the Rss lines and the mapping headers, whose address range has its dash after 8 or
      // 12 hex digits.
      if (line.find('-') == 8 || line.find('-') == 12 || line.starts_with("Rss:")) std::printf("%s\n", line.c_str());
    }
  }
  Counter held;
  // Both the child's exit and a connection error call finish(), so a broken connection ends the
  // wait too; the figures then cover only what arrived.
  auto client = kvr::holder::Client::Connect(
      launch.socket, {[&](uint64_t offset, std::string_view b) { held.add(offset, b.size()); },
                      [&](const kvr::holder::ChildExit&) { held.finish(); }, [&](const kvr::Error&) { held.finish(); }});
  if (!client) return std::fprintf(stderr, "%s\n", client.error().Text().c_str()), 1;
  (void)(*client)->Attach(0);
  long attached_rss = rssKiB(launched->holder_pid, "VmRSS:");
  // Restarted after attaching and reading the memory, so neither counts towards the transfer time.
  t0 = Clock::now();
  (void)(*client)->Write("go\n", 2s);
  held.wait();
  auto held_time = Clock::now() - t0;
  // Read before the holder is collected and reaped, since rssKiB returns -1 once its /proc entry
  // is gone. VmHWM is the kernel's own record of the peak, so it catches spikes between the
  // samples.
  long after_rss = rssKiB(launched->holder_pid, "VmRSS:");
  long peak_rss = rssKiB(launched->holder_pid, "VmHWM:");
  (void)(*client)->Collect();
  ::waitpid(launched->holder_pid, nullptr, 0);
  fs::remove_all(folder);

  // The terminal count can differ from the log size, for instance where the tty turns a newline
  // into two characters.
  std::printf("output: %zu lines, %zu bytes of server log (%zu on the terminal)\n", lines, log.size(), direct.bytes);
  std::printf("direct pty drain:  %8.1f MB/s\n", mbps(direct.bytes, direct_time));
  // The factor is holder speed over direct speed: 80 MB/s against 100 MB/s prints 0.80x.
  std::printf("through a holder:  %8.1f MB/s  (%.2fx; %zu bytes, %lu lost to the tail)\n", mbps(held.bytes, held_time),
              mbps(held.bytes, held_time) / mbps(direct.bytes, direct_time), held.bytes,
              static_cast<unsigned long>(held.lost));
  std::printf("holder RSS: idle %ld KiB (%ld KiB private), attached %ld KiB, after the run %ld KiB, peak %ld KiB\n", idle_rss,
              idle_anon, attached_rss, after_rss, peak_rss);
  return 0;
}
