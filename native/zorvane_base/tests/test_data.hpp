#pragma once
// Locates robot descriptions and meshes that other projects ship (pybullet's
// data, example-robot-data) for tests and benchmarks that use real robots.
// An environment variable names the folder directly; otherwise the system
// Python is asked. Tests skip when neither finds it.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvane_test {

inline std::optional<std::filesystem::path> ask_python(const char* code) {
  const std::string cmd = std::string("python3 -c \"") + code + "\" 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty() || !std::filesystem::is_directory(out)) return std::nullopt;
  return std::filesystem::path(out);
}

inline std::optional<std::filesystem::path> from_env(const char* var) {
  const char* v = std::getenv(var);
  if (v && *v && std::filesystem::is_directory(v)) return std::filesystem::path(v);
  return std::nullopt;
}

// pybullet_data's folder (kuka_iiwa/, franka_panda/, xarm/, husky/, r2d2.urdf).
inline std::optional<std::filesystem::path> pybullet_data_dir() {
  static const auto dir = [] {
    if (auto d = from_env("ZORVANE_PYBULLET_DATA")) return d;
    return ask_python("import pybullet_data; print(pybullet_data.getDataPath())");
  }();
  return dir;
}

// example-robot-data's robots/ folder (panda_description/, ur_description/, ...).
inline std::optional<std::filesystem::path> example_robot_data_dir() {
  static const auto dir = [] {
    if (auto d = from_env("ZORVANE_EXAMPLE_ROBOT_DATA")) return d;
    return ask_python(
        "import sysconfig, os; "
        "print(os.path.join(sysconfig.get_paths()['purelib'], 'cmeel.prefix', 'share', 'example-robot-data', "
        "'robots'))");
  }();
  return dir;
}

}  // namespace zorvane_test
