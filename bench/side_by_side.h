// Runs the registered benchmarks with the console reporter, keeping each run's real time per
// iteration (ns) by name, so a program can print the ratios it exists for after one run. With
// --benchmark_repetitions the fastest repetition is kept, which damps noise from a busy machine.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace ombrix_bench {

class SideBySideReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        const double nanoseconds = run.GetAdjustedRealTime() *
                                   benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                   benchmark::GetTimeUnitMultiplier(run.time_unit);
        const auto [entry, added] = nanoseconds_.emplace(run.benchmark_name(), nanoseconds);
        if (!added && nanoseconds < entry->second) entry->second = nanoseconds;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Real time per iteration of the named run in ns; 0 when it did not run (filtered out).
  double Nanoseconds(const std::string& name) const {
    const auto found = nanoseconds_.find(name);
    return found == nanoseconds_.end() ? 0.0 : found->second;
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

// Initialises Google Benchmark from the command line and runs everything with `reporter`.
inline bool RunAll(int argc, char** argv, SideBySideReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace ombrix_bench
