/*
 * Finds the robot data folders that other projects ship, for tests that use real robots. Each
 * lookup runs once per process and keeps its answer in a function-local static. An environment
 * variable naming an existing directory wins; otherwise the build's Python runs a one-line script,
 * and the first line it prints is used when it names a directory. real_data_required and
 * missing_data_message then decide whether a test fails or skips, and what it says.
 */
#include "test_support/real_data.hpp"

#include <cstdio>
#include <cstdlib>

namespace zorvane_test {

namespace {

#ifndef ZORVANE_TEST_PYTHON
#define ZORVANE_TEST_PYTHON "python3"
#endif

// The first line the build's Python prints for `code`, when it is a folder.
std::optional<std::filesystem::path> ask_python(const char* code) {
  // The interpreter path is single-quoted so that a path with spaces stays one word. The script
  // sits inside double quotes, so the scripts below use only single quotes. Stderr is dropped, so
  // only printed output is read.
  const std::string cmd = std::string("'") + ZORVANE_TEST_PYTHON + "' -c \"" + code + "\" 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  // Only the first line is kept: "/x/data\n" becomes "/x/data".
  if (const auto end = out.find_first_of("\r\n"); end != std::string::npos) out.resize(end);
  // The robots search prints '' when no site folder has the data, and an empty or non-directory
  // answer gives none.
  if (out.empty() || !std::filesystem::is_directory(out)) return std::nullopt;
  return std::filesystem::path(out);
}

std::optional<std::filesystem::path> from_env(const char* var) {
  const char* v = std::getenv(var);
  // A variable that is set but empty counts as unset.
  if (v && *v && std::filesystem::is_directory(v)) return std::filesystem::path(v);
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> pybullet_data_dir() {
  // The answer is computed once, so later changes to the environment are not seen.
  static const auto dir = [] {
    if (auto d = from_env("ZORVANE_PYBULLET_DATA")) return d;
    return ask_python("import pybullet_data; print(pybullet_data.getDataPath())");
  }();
  return dir;
}

std::optional<std::filesystem::path> example_robot_data_dir() {
  static const auto dir = [] {
    if (auto d = from_env("ZORVANE_EXAMPLE_ROBOT_DATA")) return d;
    // The same search as the Python suites: the interpreter's own site
    // folder, then every other one it sees.
    return ask_python(
        "import os, site, sysconfig; "
        "rel = os.path.join('cmeel.prefix', 'share', 'example-robot-data', 'robots'); "
        "dirs = [sysconfig.get_paths()['purelib'], *site.getsitepackages()]; "
        "print(next((os.path.join(d, rel) for d in dirs if os.path.isdir(os.path.join(d, rel))), ''))");
  }();
  return dir;
}

bool real_data_required() {
  const char* v = std::getenv("ZORVANE_BUILD_DIR");
  return v != nullptr && *v != '\0';
}

std::string missing_data_message(std::string_view what) {
  std::string out(what);
  out += " not found: ";
  if (what == "pybullet_data") {
    out += "install pybullet, or name the folder in ZORVANE_PYBULLET_DATA";
  } else if (what == "example-robot-data") {
    out += "install example-robot-data, or name its robots folder in ZORVANE_EXAMPLE_ROBOT_DATA";
  } else {
    // Any other name gets generic advice.
    out += "install the package that ships it";
  }
  return out;
}

}  // namespace zorvane_test
