#pragma once
// The rope pass over a baked cycle: the declaration (`RopePass`), the
// preparation that turns a scene and its baked timeline into kinematic
// proxies and grip signals (`pass::bake`), the replay that steps the rope
// through the cycle on a private engine world (`pass::drive`), the shape
// bridge from the scene's collision shapes to the rope engine's, the pose
// record the pass exchanges, its one error set, and the installation of a
// rope track into a timeline. The coupling is baked and one way: proxies
// follow their baked poses whatever the rope does.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarvex_rope/model.hpp"
#include "tarvex_rope/output.hpp"
#include "tarvex_rope/set.hpp"
#include "zorvane_scene/wire/rope_track.hpp"

namespace zorvane_scene {
struct Scene;
}
namespace zorvane_scene::rollout {
struct SequenceTimeline;
}
namespace zorvane_collide {
class Shape;
}
namespace zorvane_base {
struct Pose;
}

namespace zorvane_rope {

using tarvex_rope::Vec3;

// ---- errors ------------------------------------------------------------------------

namespace error {
struct Input { std::string text; };
struct Registry { tarvex_rope::RopeSetError error; };
struct Output { tarvex_rope::output::OutputError error; };
struct Validation { double time_s; std::string text; };
// A segment of the rope stretched past kStretchBound at a step's end: no
// load the rope model is meant for stretches it so (its own weight a few
// per mille a metre, a connector of its own metre's mass a percent), so
// the rope was torn apart by its holds or thrown by a contact it cannot
// resolve, and nothing after it is worth recording.
struct Stretched {
  std::string rope;
  double time_s = 0;
  double strain = 0;  // of the segment, (length − rest) / rest
  std::uint32_t a = 0, b = 0;  // its particles
};
}  // namespace error

// The largest strain a segment may reach before the pass fails.
inline constexpr double kStretchBound = 0.5;

struct Error {
  std::variant<error::Input, error::Registry, error::Output, error::Validation, error::Stretched> kind;
  std::string message() const;
};
template <class T>
using Result = zorvane_base::Result<T, Error>;

// ---- poses -------------------------------------------------------------------------

struct PoseData {
  std::array<double, 3> position{0, 0, 0};
  std::array<double, 4> quaternion{0, 0, 0, 1};  // x, y, z, w
  // The engine's pose: finite, squared quaternion length within 1e-8 of 1,
  // taken over unchanged.
  Result<tarvex_rope::engine::RigidPose> native() const;
  static PoseData interpolate(const PoseData& a, const PoseData& b, double s);
  static PoseData from(const zorvane_base::Pose& pose);
};

// ---- shape bridge ---------------------------------------------------------------------

namespace shape_bridge {
struct ShapeData;
namespace shape {
struct Ball { double radius = 0; };
struct Cuboid { Vec3 half_extents{}; };
struct Capsule { Vec3 a{}, b{}; double radius = 0; };
struct Cylinder { double half_height = 0, radius = 0; };
struct Cone { double half_height = 0, radius = 0; };
struct HalfSpace { Vec3 normal{}; };
struct Triangle { std::array<Vec3, 3> points{}; };
struct TriMesh { std::vector<Vec3> vertices; std::vector<std::array<std::uint32_t, 3>> indices; };
struct ConvexMesh { std::vector<Vec3> vertices; std::vector<std::array<std::uint32_t, 3>> indices; };
struct Compound { std::vector<std::pair<PoseData, std::shared_ptr<ShapeData>>> children; };
}  // namespace shape
struct ShapeData {
  std::variant<shape::Ball, shape::Cuboid, shape::Capsule, shape::Cylinder, shape::Cone, shape::HalfSpace,
               shape::Triangle, shape::TriMesh, shape::ConvexMesh, shape::Compound>
      value;
};
Result<ShapeData> extract(const zorvane_collide::Shape& shape);
Result<tarvex_rope::engine::ShapeRef> reconstruct(const ShapeData& shape);
}  // namespace shape_bridge

// ---- the pass --------------------------------------------------------------------------

namespace pass {

struct GripperBinding {
  std::string robot, link, signal;
  tarvex_rope::RopeLocation location;
};
struct LinkBinding {
  std::string robot, link;
  auto operator<=>(const LinkBinding&) const = default;
};
struct Connector {
  std::string name;
  tarvex_rope::RopeLocation location;
  shape_bridge::ShapeData shape;
  PoseData pose;
  double mass_kg = 0;
};

struct RopePass {
  tarvex_rope::RopeSpec spec;
  std::vector<GripperBinding> grippers;
  std::vector<LinkBinding> links;
  std::vector<std::string> obstacles;
  std::vector<Connector> connectors;
  std::vector<std::pair<tarvex_rope::RopeLocation, Vec3>> pins;
  double step = 0;
};

// A robot link's baked motion: its pose at any time, by forward
// kinematics of the robot's joint track (and base track) at that time.
struct LinkMotion;

struct Proxy {
  std::string name;
  std::vector<double> times;
  std::vector<PoseData> poses;
  std::vector<std::pair<PoseData, shape_bridge::ShapeData>> shapes;
  // Set for a robot link: pose_at answers the link's own pose at t, not a
  // chord between two samples, so that a particle a link holds lies on its
  // anchor in the link's frame at every grid time (a chord strays from the
  // link's path by millimetres within the studio's 1/30 s at the start of a
  // fast move). The samples stay: they are the proxy's clock.
  std::shared_ptr<const LinkMotion> motion;
  PoseData pose_at(double t) const;
};

struct Signal {
  std::string name;
  std::vector<std::pair<double, bool>> changes;
};

struct Bake {
  std::vector<Proxy> proxies;
  std::vector<Signal> signals;
  double duration = 0;
};

Error invalid(std::string text);
Result<Bake> bake(const zorvane_scene::Scene& scene, const zorvane_scene::rollout::SequenceTimeline& timeline,
                  const RopePass& pass);

}  // namespace pass

namespace track {
struct Replay {
  zorvane_scene::wire::RopeTrack track;
  std::optional<tarvex_rope::output::RopeTrack> recording;
};
void install(zorvane_scene::rollout::SequenceTimeline& timeline, const Replay& replay);
}  // namespace track

namespace pass {
// What the replay keeps of its recording's frames: all of them, or only the
// last. Every frame is checked as it is pushed either way. A caller that
// drops the recording keeps the last: two full snapshots with their
// diagnostics a grid time weigh about sixty times the track (285 kB a grid
// time for 201 particles), so a minute-long cycle of a finely sampled rope
// would otherwise hold gigabytes it throws away.
enum class Frames : std::uint8_t { All, Last };
Result<track::Replay> drive(const Bake& bake, const RopePass& pass, Frames frames = Frames::All);

// A grip keeps the particle where it finds it, in the link's frame, however
// far that is: the track is warned of every close whose particle lay more
// than this from the gripping link and the links it carries (a hand's
// fingers), measured to their collision shapes as the baked cycle posed
// them at the close (to the link's origin when none has any).
inline constexpr double kFarGrip = 0.05;  // m
void warn_far_grips(const zorvane_scene::Scene& scene, const zorvane_scene::rollout::SequenceTimeline& timeline,
                    const RopePass& pass, zorvane_scene::wire::RopeTrack& track);
}

}  // namespace zorvane_rope
