#pragma once
// What a USD export is given and what it gives back. Metres, seconds,
// radians, kilograms; a pose is a unit quaternion and a translation (64-bit
// floats); the world is z up. The input lists are borrowed for one call: the
// export never changes them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/error_set.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_model/geometry.hpp"
#include "zorvane_usd/layer/layer.hpp"

namespace zorvane_model {
class RobotModel;
}  // namespace zorvane_model

namespace zorvane_usd::stage_export {

using zorvane_base::Pose;
using Color = std::array<float, 3>;

// The most poses one export may sample: frames × the prims posed at every
// frame (robot links, moving objects and cameras). Each costs its samples
// in the layer and its bytes in the file (a few hundred bytes in all), so
// a long window at a high rate is refused before it is sampled rather than
// running the machine out of memory.
inline constexpr double kMaxExportPoses = 4'000'000;

// A pose over an export: one pose for every frame, or one pose per frame.
struct PoseTrack {
  bool sampled = false;
  std::vector<Pose> poses;  // one when not sampled

  static PoseTrack fixed(Pose pose) { return PoseTrack{false, {pose}}; }
  static PoseTrack per_frame(std::vector<Pose> poses) { return PoseTrack{true, std::move(poses)}; }
};

struct RobotAnimation {
  std::string name;
  std::shared_ptr<const zorvane_model::RobotModel> model;
  std::vector<std::vector<Pose>> link_poses;                     // per frame, every link in model order
  std::optional<std::vector<std::vector<double>>> joint_positions;  // per frame, actuated order
};

struct PhysicsSpec {
  std::optional<double> mass;  // kg
  double friction = 0;
  double restitution = 0;
  bool dynamic = false;
};

// Display settings of a preview surface; values in [0, 1].
struct SurfaceSpec {
  float metalness = 0;
  float roughness = 0;
  std::optional<float> opacity;
};

struct ObjectSpec {
  PoseTrack pose;
  std::optional<PhysicsSpec> physics;
  std::string name;  // a "/" nests the object under a group prim
  std::vector<bool> visible;  // per frame; empty: no visibility authored
  std::optional<zorvane_model::VisualAsset> visual;
  zorvane_model::Geometry geometry;
  std::optional<Color> color;
  std::optional<SurfaceSpec> surface;
};

struct CameraSpec {
  PoseTrack pose;  // looks along its −z, +y up
  std::string name;
  double focal_length = 0;
  double horizontal_aperture = 0;
  double vertical_aperture = 0;
  std::array<double, 2> clipping_range{0, 0};  // near, far (m)
  std::array<std::int32_t, 2> resolution{0, 0};  // width, height (pixels)
};

struct CurveSpec {
  std::string name;
  std::vector<std::vector<std::array<double, 3>>> polylines;  // world points
  Color color{0, 0, 0};
  float width = 0;
};

struct ClothSample {
  double time = 0;                              // s
  std::vector<std::array<float, 3>> positions;  // world, m
};
struct ClothSpec {
  std::string name;
  std::vector<std::array<std::uint32_t, 3>> triangles;
  std::vector<ClothSample> samples;
  Color color{0, 0, 0};
};

struct ExportInput {
  std::span<const RobotAnimation> robots;
  std::span<const double> times;  // seconds per frame; its length is the frame count
  std::span<const ObjectSpec> objects;
  std::span<const CurveSpec> curves;
  std::span<const CameraSpec> cameras;
  std::span<const ClothSpec> cloths;
};

// ---- The one-frame simulation stage ------------------------------------------

struct BeltSpec {
  std::array<double, 3> velocity{0, 0, 0};  // m/s, world
  bool enabled = false;
};
struct UnitSpec {
  std::optional<double> mass;  // kg
  std::string name;
  std::optional<BeltSpec> belt;
  Pose pose;
  bool kinematic = false;
};
struct ObjectUnit {
  std::optional<std::size_t> unit;  // index into units
  bool guide = false;               // an invisible collision proxy
};
// Per-joint servo overrides; each falls back as the articulation says.
struct JointDriveSpec {
  std::optional<double> max_force;     // N·m or N; else the effort limit
  std::optional<double> max_velocity;  // rad/s or m/s; else the velocity limit
  std::optional<double> armature;      // kg·m² or kg; else not authored
};
// The physics settings of one robot's articulation.
struct ArticulationSpec {
  std::vector<std::optional<JointDriveSpec>> drives;  // per actuated joint, actuated order
  double passive_damping = 0;  // drive damping with the motors off
  bool floating = false;       // the base is a free body
  bool powered = true;         // the motors are on
};
struct Ride {
  struct Vehicle {
    Pose carrier_pose;
  };
  struct UnitVehicle {
    std::size_t unit = 0;
    Pose carrier_pose;
  };
  struct Joins {
    std::size_t robot = 0;
  };
  std::variant<Vehicle, UnitVehicle, Joins> kind;
};
struct WeldSpec {
  std::size_t unit = 0;
  std::size_t robot = 0;
  std::size_t link = 0;
  Pose offset;  // the weld frame in the link's frame
};
struct SimulationSpec {
  std::optional<double> ground;  // m
  std::vector<UnitSpec> units;
  std::vector<ObjectUnit> object_units;  // one per object
  std::vector<std::optional<ArticulationSpec>> articulations;  // one per robot
  std::vector<std::optional<Ride>> rides;                      // one per robot
  std::vector<WeldSpec> welds;
};

// ---- Errors ------------------------------------------------------------------

namespace usd_export_error {
struct OpenRobotStage {
  std::string path;
  std::string cause;
  bool operator==(const OpenRobotStage&) const = default;
};
struct RobotStage {
  std::string message;
  bool operator==(const RobotStage&) const = default;
};
struct InvalidInput {
  std::string message;
  bool operator==(const InvalidInput&) const = default;
};
struct Authoring {
  std::string message;
  bool operator==(const Authoring&) const = default;
};
struct Mesh {
  std::string path;
  std::string cause;
  bool operator==(const Mesh&) const = default;
};
struct Io {
  std::string message;
  bool operator==(const Io&) const = default;
};
}  // namespace usd_export_error

class UsdExportError
    : public zorvane_base::ErrorSet<usd_export_error::OpenRobotStage, usd_export_error::RobotStage,
                                    usd_export_error::InvalidInput, usd_export_error::Authoring,
                                    usd_export_error::Mesh, usd_export_error::Io> {
 public:
  using ErrorSet::ErrorSet;
  // "failed to open robot stage `{}`: {}", "robot stage export: {}",
  // "invalid export input: {}", "usd authoring failed: {}", "mesh `{}`: {}",
  // "{}".
  std::string message() const;
  std::string debug() const;
};

// A finished layer and the files that travel with it. Destinations are
// relative to the output file's folder.
struct ExportedAnimation {
  std::vector<std::pair<std::string, std::string>> robot_layers;  // (source file, destination)
  std::vector<std::pair<std::string, std::string>> mesh_layers;   // (destination, bytes)
  std::vector<std::string> warnings;
  Layer layer;
};

}  // namespace zorvane_usd::stage_export
