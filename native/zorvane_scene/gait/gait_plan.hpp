#pragma once
// Gait planning: a walker's route (the body profile its vehicle drives)
// turned into every footfall of every leg, the walking windows and the
// stretches a wheel-legged machine rolls instead, the body's pitch on
// slopes and its rise over raised footholds, and the posture it comes to
// rest in. Deterministic: no randomness, no search. The plan is pure data;
// each tick the gait runtime asks it where each foot is (state), which
// joints the gait owns (owned_at) and the rest posture (rest); swing_pose
// turns a swinging leg's state into a foot pose for the leg solver.
//
// Monogram names: W world, V the vehicle frame, R the robot's root (body),
// F a foot link. Metres, seconds, radians. Headings are yaw angles about
// world +z. A positive pitch raises the body's +x end (a turn about the
// body's y axis by −pitch). Smoothstep is s²(3 − 2s), s clamped to [0, 1].

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "zorvane_base/pose.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/gait/resolve_gait.hpp"
#include "zorvane_scene/records/gait/gait_records.hpp"
#include "zorvane_scene/records/rollout/routes/route_legs.hpp"

namespace zorvane_scene::gait {

using zorvane_base::Pose;

// One span of a driven route: the vehicle frame's pose X_WV at t0 and how
// it moves until t1.
struct RouteSpan {
  double t0 = 0;  // s
  double t1 = 0;  // s
  Pose pose;      // X_WV at t0
  rollout::VehicleMotion motion;
};

// A drive as the walker's body follows it. Value semantics.
struct BodyProfile {
  std::vector<RouteSpan> spans;  // in driving order
  // One per span: walked or rolled; empty for a machine without wheels; a
  // span beyond the list is walked.
  std::vector<LegMode> modes;
  double start = 0;  // s, the dispatch time
  double end = 0;    // s, when the last span ends
  Pose end_pose;     // X_WV at the route's end

  // X_WV at t: inside the first span with t < t1 (moved on from its pose
  // by max(t − t0, 0)); end_pose past every span or from `end` on.
  Pose pose_at(double t) const;
  // The (start, end) spans of the spans of one mode, merged where a span
  // starts within 1e-9 s of the previous window's end.
  std::vector<std::pair<double, double>> windows(LegMode mode) const;
  // One entry per span, merged into the previous one when of the same mode
  // and starting within 1e-9 s of its end; distance is |velocity| × time
  // for a linear span, 0 for a turn.
  std::vector<LocomotionSpan> locomotion() const;
};

// The heading (yaw, rad) of a pose: atan2(2(xy + zw), x² + w² − y² − z²).
double heading_of(const Pose& pose);

// Where the feet of one leg go over one walk window.
struct LegWalk {
  std::vector<Footfall> footfalls;  // in time order
  Eigen::Vector3d start_position = Eigen::Vector3d::Zero();
  double start_yaw = 0;
  double end = 0;  // s; +∞ for the walk that lasts to the end of the route
};

struct LegPlan {
  std::vector<LegWalk> walks;  // one per walk window, in window order
  Eigen::Vector3d start_position = Eigen::Vector3d::Zero();  // where the foot stood when the plan was made
  double start_yaw = 0;
};

// A stretch without walking: a wheel-legged machine rolls, or a walker
// stands between walk windows.
struct RollRegion {
  bool before_window = false;  // a walk window follows; false for the trailing region
  std::size_t window = 0;      // the window that follows
  double start = 0;            // s
  double end = 0;              // s
  double fade = 0;             // s, the feet blend to and from rolling height over it
};

// An arm joint swung in step with the first leg while walking.
struct ArmSwing {
  zorvane_model::DofIndex joint;
  double centre = 0;  // the joint's value when the walk starts, where it rests
  double amplitude = 0;
};

// The body bob and sway of a plan.
struct Sway {
  double start = 0;  // the profile's start
  double end = 0;    // the plan's end
  double period = 0;
  double swing = 0;  // (1 − duty) × period: how long a foot is in the air
  double bob = 0;
  double lateral = 0;
  double side_sign = 1;
};

// Where a leg's foot is at one time.
struct LegState {
  struct Planted {
    Pose foot;  // X_WF
  };
  struct Swing {
    Pose from;  // lift-off pose
    Pose to;    // touch-down pose
    double phase = 0;   // in [0, 1]
    double height = 0;  // m, the footfall's swing height (swing_pose)
  };
  struct Rolling {
    std::size_t region = 0;
    Pose foot;  // X_WF where it stands
  };
  using Variant = std::variant<Planted, Swing, Rolling>;
  Variant value = Planted{};
};

struct GaitPlan {
  // Value semantics; read-only once planned.
  std::optional<Sway> sway;  // only when the gait bobs or sways
  BodyProfile profile;
  std::vector<std::pair<double, double>> windows;  // walk windows, in time order
  std::vector<RollRegion> regions;                 // in time order
  std::vector<LegPlan> legs;                       // one per gait leg, in leg order
  std::vector<ArmSwing> arm_swings;
  std::vector<BodyRise> pitch;  // rad
  std::vector<BodyRise> rise;   // m above the route's own height
  double end = 0;               // s: every foot has landed and every fade run out

  // Where leg `leg` of `gait` is at t. Allocates nothing.
  LegState state(const ResolvedGait& gait, std::size_t leg, double t) const;
  // The DOFs the gait drives at t, into `out` (cleared first): the leg
  // joints, then the arm-swing joints while t < the profile's end − 1e-9.
  // Allocates nothing once `out` has the capacity.
  void owned_at(const ResolvedGait& gait, double t, std::vector<zorvane_model::DofIndex>& out) const;
  // The gait's stance with each arm-swing joint at its centre.
  std::vector<double> rest(const ResolvedGait& gait) const;
};

// The height of the walkable surface to stand on at (x, y) for a foot whose
// floor is now at `floor` (its foothold z − foot_radius); none for the
// route's own floor.
using GroundQuery = std::function<std::optional<double>(double x, double y, double floor)>;

// Plans the walk of `gait` mounted at X_VR (`offset`) over `profile`.
// `start_feet`: per leg, where its foot stands now (position, yaw), or for
// a leg with a step in flight where that step lifted off; `pending`: per
// leg, a step still in flight when the plan is made (or none; an empty list
// means none for every leg). A leg without a
// start_feet entry is an internal fault.
GaitPlan plan_gait(const ResolvedGait& gait, const Pose& offset, BodyProfile profile,
                   std::span<const std::pair<Eigen::Vector3d, double>> start_feet,
                   std::span<const std::optional<Footfall>> pending, std::vector<ArmSwing> arm_swings,
                   const GroundQuery& ground);

// The foot pose at fraction s of a swing lifted by `height`: rotation slerped
// and x, y blended by smoothstep(s), z blended likewise plus height·sin(πs).
Pose swing_pose(const Pose& from, const Pose& to, double height, double s);

// The height a footfall's swing rises by unless an edge on its way asks for
// more: the gait's lift plus half the climb or drop between the footholds.
double nominal_swing_height(const ResolvedGait& gait, double from_z, double to_z);

// The value of a keyframe profile at t (pitch or height), eased by
// smoothstep within each segment; 0 for an empty profile.
double pitch_angle(std::span<const BodyRise> segments, double t);

// Per leg, where its foot stands with joints q and the root at X_WR: the
// foot link's origin and the heading of X_WR. A q of the wrong length is an
// internal fault.
std::vector<std::pair<Eigen::Vector3d, double>> feet_at(const zorvane_model::RobotModel& model,
                                                        const ResolvedGait& gait, std::span<const double> q,
                                                        const Pose& X_WR);

}  // namespace zorvane_scene::gait
