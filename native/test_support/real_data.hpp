#pragma once
// Robot descriptions and meshes that other projects ship, for tests and
// benchmarks that use real robots: pybullet's data folder and
// example-robot-data's robots folder. An environment variable names a
// folder directly (ZORVANE_PYBULLET_DATA, ZORVANE_EXAMPLE_ROBOT_DATA);
// otherwise the system Python is asked. Tests say what they need through
// ZV_REQUIRE_REAL_DATA (require_data.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane_test {

// pybullet_data's folder (kuka_iiwa/, franka_panda/, xarm/, husky/, r2d2.urdf).
std::optional<std::filesystem::path> pybullet_data_dir();

// example-robot-data's robots/ folder (panda_description/, ur_description/,
// ...), in the first site folder that has it.
std::optional<std::filesystem::path> example_robot_data_dir();

// Whether real data a test needs must be there: under scripts/test, which
// names its build folder in ZORVANE_BUILD_DIR. A suite that skips there
// proves nothing, so a missing folder is a failure; run by hand without
// that variable, the test skips.
bool real_data_required();

// What is missing and how to provide it, e.g. "pybullet_data not found:
// install pybullet, or name the folder in ZORVANE_PYBULLET_DATA".
std::string missing_data_message(std::string_view what);

}  // namespace zorvane_test
