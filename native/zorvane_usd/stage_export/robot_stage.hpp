#pragma once
// Where a robot's own prims sit in a USD stage and how each hangs below the
// prims of other links: read by the export of robots referenced from their
// own stage and by the recording import. Poses read from a stage are in the
// stage's units and axes unless a name says otherwise; quaternions x, y, z,
// w. A robot built from USD names each link by its body prim's path in its
// own stage.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_usd/stage_export/export_records.hpp"

namespace zorvane_model {
struct RobotModel;
}

namespace zorvane_usd {
class Stage;
}

namespace zorvane_usd::stage_export {

using zorvane_base::Pose;

// Units and up axis of one stage (root layer only).
struct StageFrame {
  Eigen::Quaterniond up_rotation{0.7071067811865476, 0.7071067811865475, 0.0, 0.0};  // w, x, y, z: +90° about x
  double meters_per_unit = 0.01;
  double kilograms_per_unit = 1.0;
  // A pose in the system's frame (z up, metres) in the stage's axes and units.
  Pose to_stage(const Pose& pose) const;
};
// `metersPerUnit` that is not a positive finite length reads as 0.01, with a
// warning when `warnings` is given.
StageFrame frame_from_stage(const Stage& stage, std::vector<std::string>* warnings = nullptr);

struct StagePrim {
  std::string type_name;
  Pose world;          // rigid part of the world matrix at the earliest time
  bool rigid = true;    // no scale or shear beyond 1e-6
  bool uniform = true;  // at most a uniform scale: no shear, no uneven stretch beyond 1e-6
  double scale = 1.0;   // uniform scale of the world matrix (1 when degenerate or mirrored)
};

struct OpenedStage {
  std::string path;
  std::shared_ptr<const Stage> stage;
  std::map<std::string, StagePrim, std::less<>> prims;  // "/" included
  std::vector<std::string> order;                       // the prims' paths in pre-order
  StageFrame frame;
};

std::expected<OpenedStage, UsdExportError> open_stage_prims(std::string_view path, const std::vector<std::filesystem::path>& search_paths);
std::expected<StageFrame, UsdExportError> stage_frame_metadata(std::string_view path, const std::vector<std::filesystem::path>& search_paths);

std::string remap_model_path(std::string_view new_root, std::string_view old_root, std::string_view path);

// The prim a robot built from USD is referenced at: its articulation root,
// or the nearest ancestor of it that also holds every joint with a value
// and every link (converters put the root on the base link and the joints
// in a scope beside the links; a root on the joint that fixes the base
// lies beside both), so that links and joint states can be authored below
// it. The articulation root itself when only the pseudo-root would hold
// them all.
std::string referenced_root(const zorvane_model::RobotModel& model, std::string_view articulation_root);

struct LinkParent {
  struct Root {
    Pose offset;
  };
  struct Link {
    std::size_t index = 0;
    Pose offset;
  };
  std::variant<Root, Link> kind;
};

// Offsets are rigid, their translations in stage units; the scales are the
// uniform scales of the prims' world matrices (a robot a stage scales whole).
struct LinkStageInfo {
  LinkParent parent;
  std::string relative_path;
  std::string prim_path;
  Pose prim_offset;  // translation in the link prim's own (scaled) units
  double scale = 1.0;
  double parent_scale = 1.0;  // of the link prim's parent prim
};

struct RobotStageInfo {
  std::string root;
  std::vector<LinkStageInfo> links;
  std::vector<std::string> anchor_joints;
  std::vector<std::string> root_children;
  StageFrame frame;
  double root_scale = 1.0;
};

std::expected<std::string, UsdExportError> find_robot_root(const OpenedStage& stage, std::string_view model_root,
                                    const zorvane_model::RobotModel& model);
std::expected<RobotStageInfo, UsdExportError> robot_stage_info_on(const OpenedStage& stage, std::string_view root, std::string_view model_root,
                                           const zorvane_model::RobotModel& model, std::vector<std::string>& warnings);
std::vector<std::string> baked_link_names(const zorvane_model::RobotModel& model);
std::expected<std::string, UsdExportError> find_baked_robot_root(const OpenedStage& stage, const zorvane_model::RobotModel& model);
std::expected<RobotStageInfo, UsdExportError> baked_robot_stage_info_on(const OpenedStage& stage, std::string_view root,
                                                 const zorvane_model::RobotModel& model);

}  // namespace zorvane_usd::stage_export
