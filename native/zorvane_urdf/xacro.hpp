#pragma once
// The xacro expander: turns a xacro file into plain URDF text. Expressions
// are evaluated by a sandboxed evaluator of our own (a Python-like subset,
// no attribute access, no imports, no calls beyond a fixed list of math
// functions), never by a Python interpreter.

#include <filesystem>
#include <map>
#include <string>

#include "zorvane_base/error.hpp"

namespace zorvane_urdf {

struct XacroOptions {
  // xacro argument name → value text ($(arg name), <xacro:arg> defaults).
  std::map<std::string, std::string> args;
  // package name → directory, consulted first by $(find name); then the
  // package roots of ROS_PACKAGE_PATH, AMENT_PREFIX_PATH, COLCON_PREFIX_PATH.
  std::map<std::string, std::string> package_paths;
};

// The reader's error: `message` is the outermost text only ("while
// processing xacro file `{}`", "failed to resolve xacro file `{}`",
// "failed to read xacro file `{}`", "failed to parse xacro XML");
// `detail` carries the chain of causes for debugging.
struct XacroError {
  std::string message;
  std::string detail;
};

zorvane_base::Result<std::string, XacroError> expand_xacro_file(const std::filesystem::path& path,
                                                                 const XacroOptions& options);

}  // namespace zorvane_urdf
