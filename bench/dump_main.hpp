#pragma once
// main() of a benchmark whose documents the Python side reads too: each
// `<flag>path` argument (e.g. `--dump=path`) has its document written to
// path, then the benchmarks run with the remaining arguments.

#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace zorvane_bench {

struct Dump {
  const char* flag;                                // "--dump=" and the like, '=' included
  std::function<void(const std::string&)> write;  // writes what the flag asks for to a path
};

inline int run_with_dumps(int argc, char** argv, std::initializer_list<Dump> dumps) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    bool taken = false;
    for (const Dump& d : dumps) {
      const std::size_t n = std::strlen(d.flag);
      if (std::strncmp(argv[i], d.flag, n) == 0) {
        d.write(argv[i] + n);
        taken = true;
        break;
      }
    }
    if (!taken) rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Writes a text document to a file, bytes as they are.
inline std::function<void(const std::string&)> text_file(const std::string& (*document)()) {
  return [document](const std::string& path) { std::ofstream(path, std::ios::binary) << document(); };
}

inline int run_with_dump(int argc, char** argv, const std::string& (*document)()) {
  return run_with_dumps(argc, argv, {{"--dump=", text_file(document)}});
}

}  // namespace zorvane_bench
