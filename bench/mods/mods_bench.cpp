// The uncached mod scan over a modpack of 300 jars (1 to 20 MiB, a few
// hundred class entries each, the metadata shapes found in the wild),
// against `unzip -p` of the same metadata entries, one process per jar.
//
//   build/bench/mods_bench [DIR]     (DIR defaults to build/bench-mods-data)
//
// The jars are made once with zip (stored, so their size on disk is what
// the pad says) and kept for later runs. One cold run each (the jars
// dropped from the page cache first) gives the bytes fetched from the disk
// (read_bytes of /proc/<pid>/io); then the median of five warm runs each,
// with the bytes the read calls asked for (rchar), for our scan and for
// every unzip.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mods/internal.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kJars = 300;
constexpr int kClassEntries = 300;
constexpr int kRuns = 5;

struct Shape {
  const char* entry;
  const char* content;
};
const Shape kShapes[] = {
    {"fabric.mod.json", R"({"schemaVersion":1,"id":"mod%d","name":"Mod %d","version":"1.%d.0",)"
                        R"("depends":{"fabricloader":">=0.14","minecraft":"~1.20.1"}})"},
    {"fabric.mod.json", R"({"schemaVersion":1,"id":"mod%d","version":"2.%d","depends":{"minecraft":[">=1.20","<1.21"]}})"},
    {"META-INF/mods.toml", "modLoader=\"javafml\"\nloaderVersion=\"[47,)\"\n[[mods]]\nmodId=\"mod%d\"\n"
                           "version=\"3.%d\"\ndisplayName=\"Mod %d\"\n"},
    {"mcmod.info", R"([{"modid":"mod%d","name":"Mod %d","version":"4.%d","mcversion":"1.12.2"}])"},
    {"mcmod.info", R"({"modid":"mod%d","name":"Mod %d","version":"5.%d"})"},
    {"plugin.yml", "name: Plugin%d\nversion: '6.%d'\nmain: com.example.Plugin%d\n"},
};

// What /proc/<pid>/io says: rchar (bytes the read calls asked for) and
// read_bytes (bytes fetched from the disk).
struct IO {
  int64_t rchar = 0;
  int64_t disk = 0;
  IO& operator+=(const IO& o) {
    rchar += o.rchar;
    disk += o.disk;
    return *this;
  }
};

IO ioOf(const std::string& pid) {
  std::ifstream io("/proc/" + pid + "/io");
  std::string key;
  int64_t value = 0;
  IO out;
  while (io >> key >> value) {
    if (key == "rchar:") out.rchar = value;
    if (key == "read_bytes:") out.disk = value;
  }
  return out;
}

// Drops the jars from the page cache, so the next read comes from the disk.
void evict(const std::vector<std::pair<std::string, std::string>>& jars) {
  for (const auto& [jar, entry] : jars) {
    int fd = ::open(jar.c_str(), O_RDONLY);
    if (fd >= 0) {
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  }
}

// Runs argv to its end; returns its I/O, read from /proc before the child is
// reaped.
IO runCounting(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawnp");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  IO io = ioOf(std::to_string(pid));
  waitpid(pid, nullptr, 0);
  return io;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", command);
    std::exit(1);
  }
}

std::string fill(const char* format, int i) {
  std::string out;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      out += std::to_string(i);
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// root/mods/mod-NNN.jar and the list of (jar, metadata entry).
std::vector<std::pair<std::string, std::string>> makeModpack(const std::string& root) {
  const std::string mods = root + "/mods";
  std::vector<std::pair<std::string, std::string>> jars;
  for (int i = 0; i < kJars; ++i) {
    jars.emplace_back(fmt::format("{}/mod-{:03}.jar", mods, i), kShapes[i % std::size(kShapes)].entry);
  }
  if (fs::exists(root + "/complete")) return jars;
  fmt::print("making {} jars in {} ...\n", kJars, mods);
  fs::remove_all(root);
  fs::create_directories(mods);
  const std::string stage = root + "/stage";
  fs::create_directories(stage + "/com/example");
  std::mt19937_64 gen(1);
  for (int c = 0; c < kClassEntries; ++c) {
    std::ofstream out(fmt::format("{}/com/example/C{}.class", stage, c), std::ios::binary);
    std::string body(512 + gen() % 4096, '\0');
    for (char& ch : body) ch = static_cast<char>(gen());
    out << body;
  }
  {
    std::ofstream pad(root + "/random.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int mib = 0; mib < 20; ++mib) {
      for (char& ch : block) ch = static_cast<char>(gen());
      pad << block;
    }
  }
  for (int i = 0; i < kJars; ++i) {
    const Shape& shape = kShapes[i % std::size(kShapes)];
    fs::remove_all(stage + "/META-INF");
    for (const char* meta : {"fabric.mod.json", "mcmod.info", "plugin.yml"}) fs::remove(stage + "/" + meta);
    fs::create_directories(fs::path(stage + "/" + shape.entry).parent_path());
    std::ofstream(stage + "/" + shape.entry) << fill(shape.content, i);
    // 1 to 20 MiB: the class entries and a stored pad make up the rest.
    const int64_t size = (int64_t{1} << 20) + static_cast<int64_t>(gen() % (19u << 20));
    run(fmt::format("head -c {} {}/random.bin > {}/pad.bin", size, root, stage));
    run(fmt::format("cd {} && zip -q -0 -X -r {} {} com pad.bin", stage, jars[i].first, shape.entry));
  }
  fs::remove_all(stage);
  fs::remove(root + "/random.bin");
  std::ofstream(root + "/complete") << "ok\n";
  return jars;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = fs::absolute(argc > 1 ? argv[1] : "build/bench-mods-data").string();
  auto jars = makeModpack(root);
  int64_t total = 0;
  for (const auto& [jar, entry] : jars) total += static_cast<int64_t>(fs::file_size(jar));

  std::vector<double> ours, theirs;
  IO our_io, their_io;
  size_t listed = 0;
  std::string variant;
  auto scanOnce = [&]() -> double {
    const IO before = ioOf("self");
    auto start = Clock::now();
    auto scan = kvr::mods::scanModsUncached(root);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const IO after = ioOf("self");
    our_io = {after.rchar - before.rchar, after.disk - before.disk};
    if (!scan) {
      fmt::print(stderr, "scan failed: {}\n", scan.error().Text());
      std::exit(1);
    }
    listed = scan->mods.size();
    variant = scan->variant;
    return seconds;
  };
  auto unzipOnce = [&]() -> double {
    their_io = {};
    auto start = Clock::now();
    for (const auto& [jar, entry] : jars) their_io += runCounting({"unzip", "-p", jar, entry});
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  const double mib = 1024.0 * 1024.0;
  evict(jars);
  const double our_cold = scanOnce();
  const IO our_cold_io = our_io;
  evict(jars);
  const double their_cold = unzipOnce();
  const IO their_cold_io = their_io;
  for (int r = 0; r < kRuns; ++r) {
    ours.push_back(scanOnce());
    theirs.push_back(unzipOnce());
  }
  fmt::print("modpack: {} jars, {:.0f} MiB, {} class entries each; scan listed {} ({})\n", jars.size(), total / mib,
             kClassEntries, listed, variant);
  fmt::print("warm (median of {}) ScanMods uncached: {:6.3f} s, read calls {:7.2f} MiB ({:.3f}% of the jars)\n", kRuns,
             median(ours), our_io.rchar / mib, 100.0 * static_cast<double>(our_io.rchar) / static_cast<double>(total));
  fmt::print("warm (median of {}) unzip -p per jar : {:6.3f} s, read calls {:7.2f} MiB\n", kRuns, median(theirs),
             their_io.rchar / mib);
  fmt::print("cold ScanMods uncached: {:6.3f} s, from disk {:7.2f} MiB\n", our_cold, our_cold_io.disk / mib);
  fmt::print("cold unzip -p per jar : {:6.3f} s, from disk {:7.2f} MiB\n", their_cold, their_cold_io.disk / mib);
  fmt::print("ratio ours/unzip warm: {:.3f} (time), {:.3f} (read calls); goal: ScanMods <= 0.5 s\n",
             median(ours) / median(theirs), static_cast<double>(our_io.rchar) / static_cast<double>(their_io.rchar));
  return 0;
}
