#pragma once
// The xacro expander: turns a xacro file into plain URDF text. Expressions
// are evaluated by a sandboxed evaluator of our own (a Python-like subset,
// no attribute access, no imports, no calls beyond a fixed list of math
// functions), never by a Python interpreter.
//
// $(env VAR) and $(optenv VAR default) are refused: the expanded text is
// stored in saved projects, and expanding them would copy the user's
// environment (tokens, paths) into those files.

#include <filesystem>
#include <map>
#include <string>

#include "zorvane_base/error.hpp"
#include "zorvane_urdf/urdf_error.hpp"

namespace zorvane_urdf {

struct XacroOptions {
  // xacro argument name → value text ($(arg name), <xacro:arg> defaults).
  std::map<std::string, std::string> args;
  // package name → directory, consulted first by $(find name); then the
  // package roots of ROS_PACKAGE_PATH, AMENT_PREFIX_PATH, COLCON_PREFIX_PATH.
  std::map<std::string, std::string> package_paths;
};

// The expanded URDF text. Every file read (the file itself, includes,
// package manifests) must be a regular file of at most
// zorvane_base::kMaxDescriptionBytes, and the text built on the way is
// bounded (see TextBudget), so hostile input fails instead of blocking or
// filling memory.
zorvane_base::Result<std::string, XacroError> expand_xacro_file(const std::filesystem::path& path,
                                                                 const XacroOptions& options);

// The directory $(find name) stands for: the package map first, then the
// package roots of ROS_PACKAGE_PATH (a root holding a folder of that name,
// a root or a direct subfolder whose package.xml names the package), then
// share/<name> below the prefixes of AMENT_PREFIX_PATH and COLCON_PREFIX_PATH
// (and <name>/share/<name> for colcon's isolated layout). The environment is
// read anew at every call. Empty when the package is not found.
std::filesystem::path find_package(const std::string& name,
                                   const std::map<std::string, std::string>& package_paths);

}  // namespace zorvane_urdf
