#pragma once
// main() of a benchmark whose document the Python side reads too:
// `--dump=path` writes the document to path, then the benchmarks run with
// the remaining arguments.

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace zorvane_bench {

inline int run_with_dump(int argc, char** argv, const std::string& (*document)()) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dump=", 7) == 0) {
      std::ofstream(argv[i] + 7, std::ios::binary) << document();
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace zorvane_bench
