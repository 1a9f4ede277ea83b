#pragma once
// Keeps each benchmark's time per iteration while the console shows the
// table, so that a summary can print peer time / our time per figure.
// Names follow "<figure>/<who>/<size>": "check/ours/10" is compared with
// "check/fcl/10"; a figure "<base>_<variant>" (check_lists/ours/10) is
// compared with its base's peer.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_ratio {

class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "<figure>/<size>  peer/ours" for every figure with a peer.
  void print_ratios(const std::string& peer) const {
    std::printf("\n%s time / our time (above 1: ours is faster)\n", peer.c_str());
    for (const auto& [name, ours] : seconds) {
      const auto at = name.find("/ours/");
      if (at == std::string::npos) continue;
      const std::string figure = name.substr(0, at), size = name.substr(at + 6);
      const auto it = seconds.find(figure.substr(0, figure.find('_')) + "/" + peer + "/" + size);
      if (it != seconds.end()) std::printf("  %-24s %6.2f\n", (figure + "/" + size).c_str(), it->second / ours);
    }
  }
};

}  // namespace bench_ratio
