#pragma once
// A robot articulation read from a USD stage's physics schemas: rigid
// bodies become links (named by their prim paths), revolute, prismatic and
// fixed joints become joints (named by theirs), with limits, mimic
// couplings (Newton, PhysX and the "zorvane:mimic" custom data), shapes,
// inertia and link cameras, in metres with z up whatever the stage's units
// and up axis. A bad prim is skipped with a warning; the import fails only
// when no articulation can be assembled.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_model/robot_model.hpp"
#include "zorvane_usd/stage/import_error.hpp"

namespace zorvane_usd::articulation {

struct RobotImportOptions {
  std::vector<std::filesystem::path> search_paths;  // before the stage's own directory
  std::optional<std::string> articulation_root;     // none: the first prim with PhysicsArticulationRootAPI
  // A folder the stage keeps to: a layer or asset it names elsewhere is
  // neither resolved nor read, and the stage is composed without it (a
  // stage unpacked from a project bundle, which is untrusted input).
  std::optional<std::filesystem::path> confine;
};

struct ImportedRobot {
  zorvane_model::RobotModel model;
  std::vector<std::string> warnings;  // in the order they arose
};

std::expected<ImportedRobot, UsdImportError> import_robot(std::string_view path, const RobotImportOptions& options);

}  // namespace zorvane_usd::articulation
