#pragma once
// The Python script that rebuilds a saved project through the package's
// public API and then opens the studio on it: one call per entity, every
// name and text a Python string literal (never spliced into code), numbers
// in their shortest round-trip digits, optional keywords only where the
// project's value calls for them. A pure function of the document.
//
// What the script does not carry: robots' link materials, gripper drives
// and dynamics declarations; obstacles' legends and physics settings; the
// grasp pose of an attachment (the object is attached where it stands);
// the rotation of a source's park pose and of a vehicle tray; whether an
// IO binding was placed by automatic assignment (it comes back as wired by
// hand).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_scene/project/project_file.hpp"

namespace zorvane_scene::project {

// The whole script.
std::string generate_python_impl(const ProjectFile& project, bool embed_catalog);

// "(" + the first n values as float literals joined by ", " + ")".
std::string py_tuple(std::span<const double> values, std::size_t n);
// "[" + the values as float literals joined by ", " + "]".
std::string py_list(std::span<const double> values);
// "[" + the names as string literals joined by ", " + "]".
std::string py_str_list(std::span<const std::string> names);
// ", robot=NAME" naming the robot a record refers to (the first robot of
// that name, else the first robot), or nothing when the project has fewer
// than two robots or that robot has no name.
std::string robot_kwarg_for_name(std::span<const ProjectRobotMsg> robots, const std::optional<std::string>& name);

// Appends the lines that leave the robot of `source` in the variable `var`,
// its URDF text (if any) in `urdf`.
void emit_robot_build(std::string& out, const RobotSourceMsg& source, std::string_view var, std::string_view urdf,
                      bool embed_catalog);

// Appends the step lines of a sequence or arm held by the variable `var`;
// `depth` counts the branching steps around it (0 at the top).
void py_steps(std::string& out, std::string_view var, std::span<const wire::StepMsg> steps, std::size_t depth);
// One action as the expression that builds it with zv.seq.
std::string py_action(const wire::ActionMsg& action);

}  // namespace zorvane_scene::project
