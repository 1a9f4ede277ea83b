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

namespace zorvane_urdf {

struct XacroOptions {
  // xacro argument name → value text ($(arg name), <xacro:arg> defaults).
  std::map<std::string, std::string> args;
  // package name → directory, consulted first by $(find name); then the
  // package roots of ROS_PACKAGE_PATH, AMENT_PREFIX_PATH, COLCON_PREFIX_PATH.
  std::map<std::string, std::string> package_paths;
};

enum class XacroErrorKind {
  Resolve,  // the file does not exist
  Read,     // the file exists but cannot be read
  Parse,    // the file is not well-formed XML
  Process,  // a fault met while expanding the document
};

// The reader's error: `message` is the outermost text only ("while
// processing xacro file `{}`", "failed to resolve xacro file `{}`",
// "failed to read xacro file `{}`", "failed to parse xacro XML");
// `detail` carries the chain of causes for debugging.
struct XacroError {
  std::string message;
  std::string detail;
  XacroErrorKind kind = XacroErrorKind::Process;

  // The message followed by the causes, one per line.
  std::string debug() const;
};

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
