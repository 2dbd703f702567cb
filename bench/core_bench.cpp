// The JSON writer against nlohmann's dump() on the same content: a status-like
// reply, and single strings of plain and of mixed text. Ends with the ratios
// (ours / reference, real time); below 1 means ours is faster.
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"

namespace {

// The one sample reply behind both status benchmarks. A field added here must also go into
// BM_WriterStatus and BM_NlohmannStatus, or the ratio compares different content.
struct Status {
  std::string state = "running";
  int64_t vmid = 5001;
  std::string game = "minecraft";
  std::string variant = "fabric";
  std::string version = "1.21.1";
  bool ready = true;
  int64_t uptime_seconds = 86'400;
  int64_t memory_mb = 8192;
  double cpu_percent = 12.5;
  std::string last_error = "exit status 1: <no output> & retried";
  std::vector<std::string> players;
  std::vector<int64_t> ports = {25565, 25575};
};

// Only players needs filling, with 20 names from player_00 to player_19; the other fields keep
// their defaults.
Status sampleStatus() {
  Status s;
  for (int i = 0; i < 20; ++i) s.players.push_back(fmt::format("player_{:02d}", i));
  return s;
}

// The writer walks the struct afresh in each iteration, so its construction and field calls are
// timed.
void BM_WriterStatus(benchmark::State& state) {
  const Status s = sampleStatus();
  for (auto _ : state) {
    kvr::JsonWriter w;
    w.BeginObject()
        .Field("state", s.state)
        .Field("vmid", s.vmid)
        .Field("game", s.game)
        .Field("variant", s.variant)
        .Field("version", s.version)
        .Field("ready", s.ready)
        .Field("uptimeSeconds", s.uptime_seconds)
        .Field("memoryMb", s.memory_mb)
        .Key("cpuPercent").Double(s.cpu_percent)
        .Field("lastError", s.last_error)
        .Key("players").StringList(s.players)
        .Key("ports").IntList(s.ports)
        .EndObject();
    // The result is otherwise unused; DoNotOptimize keeps the compiler from discarding the work
    // that made it.
    benchmark::DoNotOptimize(w.Finish(true));
  }
}
BENCHMARK(BM_WriterStatus);

void BM_NlohmannStatus(benchmark::State& state) {
  const Status s = sampleStatus();
  // ordered_json keeps insertion order, while plain json would sort the keys, so this list has to
  // follow the writer's order. It is built outside the loop, so only dump() and the added newline
  // are timed.
  const nlohmann::ordered_json doc = {
      {"state", s.state},     {"vmid", s.vmid},
      {"game", s.game},       {"variant", s.variant},
      {"version", s.version}, {"ready", s.ready},
      {"uptimeSeconds", s.uptime_seconds}, {"memoryMb", s.memory_mb},
      {"cpuPercent", s.cpu_percent},       {"lastError", s.last_error},
      {"players", s.players}, {"ports", s.ports},
  };
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump() + "\n");
}
BENCHMARK(BM_NlohmannStatus);

const std::map<std::string, std::string> kTexts = {
    {"plain", std::string(4096, 'a')},
    {"mixed", [] {
       // Whole 50-byte lines are appended until 4096 is reached, giving 82 copies or 4100 bytes.
       // Cutting at exactly 4096 could split a multi-byte character, and dump() throws on invalid
       // UTF-8.
       std::string t;
       while (t.size() < 4096) t += "[Server] <Steve> héllo wörld & 世界 \"quoted\"\t\n";
       return t;
     }()},
};

void BM_WriterString(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // AppendJsonString appends, so a string kept across iterations would keep growing. A fresh one
    // also pays for its allocations, as the string returned by dump() does.
    std::string out;
    kvr::AppendJsonString(out, text);
    benchmark::DoNotOptimize(out);
  }
  // Counts input bytes rather than escaped output, the same measure as in BM_NlohmannString, so
  // the two throughputs compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// The second argument becomes the name suffix, as in BM_WriterString/plain, which PrintRatios
// looks up by that exact text.
BENCHMARK_CAPTURE(BM_WriterString, plain, kTexts.at("plain"));
BENCHMARK_CAPTURE(BM_WriterString, mixed, kTexts.at("mixed"));

void BM_NlohmannString(benchmark::State& state, const std::string& text) {
  const nlohmann::json doc = text;
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_NlohmannString, plain, kTexts.at("plain"));
BENCHMARK_CAPTURE(BM_NlohmannString, mixed, kTexts.at("mixed"));

// Prints as usual and keeps each benchmark's real time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregate rows such as mean and median are left out. When a benchmark repeats under the
      // same name, the last repetition replaces the earlier ones.
      if (!Failed(run) && run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  // Google Benchmark 1.8 (trixie) replaced error_occurred with skipped.
  template <class R>
  static bool Failed(const R& run) {
    // The check depends on R, so the branch naming a member this library version lacks is dropped
    // without being compiled. In a plain function both branches would have to compile.
    if constexpr (requires { run.error_occurred; })
      return run.error_occurred;
    else
      return run.skipped != decltype(run.skipped){};  // NotSkipped is 0
  }
  void PrintRatios() const {
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_WriterStatus", "BM_NlohmannStatus"},
        {"BM_WriterString/plain", "BM_NlohmannString/plain"},
        {"BM_WriterString/mixed", "BM_NlohmannString/mixed"},
    };
    for (const auto& [ours, reference] : pairs) {
      const auto a = times_.find(ours);
      const auto b = times_.find(reference);
      // A benchmark filter or a failed run can leave one side without a time; that pair is then
      // skipped. Otherwise 250 ns against 500 ns prints 0.50.
      if (a == times_.end() || b == times_.end()) continue;
      fmt::print("ratio {} / {}: {:.2f}\n", ours, reference, a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize takes the flags it knows out of argv, so the next check sees only the leftovers.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
