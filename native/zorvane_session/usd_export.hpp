#pragma once
// The cell and its baked cycles as USD: what each exported frame holds,
// decided here and authored by the USD export (zorvane_usd::stage_export).
// Reads scene copies and timelines; changes nothing. Metres, seconds.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_usd/stage_export/export_records.hpp"

namespace zorvane_scene {
class Scene;
}  // namespace zorvane_scene
namespace zorvane_scene::rollout {
struct SequenceTimeline;
}  // namespace zorvane_scene::rollout
namespace zorvane_scene::rollout {
struct PhysicsOptions;
}  // namespace zorvane_scene::rollout
namespace zorvane_traj {
struct JointTrajectory;
}  // namespace zorvane_traj

namespace zorvane_session::usd {

using zorvane_usd::stage_export::ExportedAnimation;
using Warnings = std::vector<std::string>;

// The static cell: every robot at its joint positions, every visible
// obstacle at its pose, toolpath curves and cameras; one frame at time 0.
// With physics options, the simulation stage of the same cell: robots as
// articulations, the bake's units as rigid bodies, what devices move as
// kinematic bodies, belts with their surface velocity, the ground.
zorvane_base::Result<ExportedAnimation, std::string> bake_scene_stage(
    const zorvane_scene::Scene& scene, const zorvane_scene::rollout::PhysicsOptions* options, std::string_view name);

// The name a device-moved unit takes: the members' shared leading name
// segments, else `fallback`, else "{fallback}_body", whichever no obstacle
// outside the members is named by or nests under.
std::string driven_body_name(const zorvane_scene::Scene& scene, std::span<const std::size_t> members,
                             std::string_view fallback);

// Feed and rapid curves of every toolpath whose part frame is known.
std::vector<zorvane_usd::stage_export::CurveSpec> toolpath_curves(const zorvane_scene::Scene& scene);

// One pose when every pose equals the first exactly (the quaternion or its
// exact negation), else one pose per frame.
zorvane_usd::stage_export::PoseTrack collapse_static(std::vector<zorvane_base::Pose> poses);

struct TimelineExportOptions {
  double fps = 60.0;
  bool mesh_layers = true;  // meshes in layers beside the stage file
};

// A baked cycle, or the window [start, end] of it, sampled at fps.
zorvane_base::Result<ExportedAnimation, std::string> bake_timeline(const zorvane_scene::Scene& scene,
                                                                    const zorvane_scene::rollout::SequenceTimeline& timeline,
                                                                    const TimelineExportOptions& options,
                                                                    std::optional<double> start,
                                                                    std::optional<double> end, std::string_view name);

// The stage name of a cell export: the path's file stem, else "scene".
std::string stage_name(const std::filesystem::path& path);

// The static cell written to `path`; the writer's warnings.
zorvane_base::Result<Warnings, std::string> export_scene_usd(const zorvane_scene::Scene& scene,
                                                             const std::filesystem::path& path);
// The simulation stage written to `path`; the writer's warnings.
zorvane_base::Result<Warnings, std::string> export_simulation_usd(const zorvane_scene::Scene& scene,
                                                                  const std::filesystem::path& path,
                                                                  const zorvane_scene::rollout::PhysicsOptions& options);

// One robot's trajectory, with every visible obstacle and the ones that
// robot carries riding along, written to `path` at fps.
zorvane_base::Result<Warnings, std::string> export_trajectory_usd(const zorvane_scene::Scene& scene, std::size_t robot,
                                                                  const zorvane_traj::JointTrajectory& trajectory,
                                                                  const std::filesystem::path& path, double fps);

}  // namespace zorvane_session::usd
