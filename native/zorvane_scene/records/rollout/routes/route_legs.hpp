#pragma once
// Route legs of vehicle drives: the waypoints a vehicle passes between two
// stations (vehicle_route), the driven legs its drive turns them into
// (build_legs), how the rollout consumes the queued legs tick by tick
// (consume_legs), and how the resulting motion is written into a pose track
// (push_vehicle_span, pivot_pose).
//
// Headings are yaw angles about world +z, atan2(dy, dx) of a direction;
// differences of headings are wrapped into (−π, π]. A vehicle frame's
// orientation is the yaw-only quaternion (0, 0, sin(h/2), cos(h/2)).
// Metres, seconds, radians; rates are signed, counter-clockwise seen from
// above positive. Pure functions over the vehicle record: the rollout
// engine, which sits above, owns the queues and the tracks.

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/records/rollout/routes/routes_error.hpp"
#include "zorvane_scene/records/seq/device.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::Pose;
struct TrackSpan;

// One driven leg of a vehicle. Value semantics.
struct Leg {
  // Turn in place to `heading` at `rate`.
  struct Turn {
    double heading = 0;  // rad, the yaw to end at
    double rate = 0;     // rad/s, signed
  };
  // Drive straight to `target` at `velocity` (world, may climb); the
  // heading does not change.
  struct Straight {
    Eigen::Vector3d target = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();  // m/s
  };
  // Round a corner about the vertical through `centre`, ending at `target`
  // facing `heading`.
  struct Arc {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    double rate = 0;  // rad/s, signed
    Eigen::Vector3d target = Eigen::Vector3d::Zero();
    double heading = 0;  // rad, the yaw at the arc's end
  };
  using Variant = std::variant<Turn, Straight, Arc>;
  Variant value = Turn{};
};

// How a vehicle frame moves over an interval: translating at a constant
// world velocity, or turning at a constant rate about the vertical through
// a world point. Value semantics.
struct VehicleMotion {
  struct Linear {
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();  // m/s, world
  };
  struct Turn {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();  // world point on the axis
    double rate = 0;                                   // rad/s, signed
  };
  using Variant = std::variant<Linear, Turn>;
  Variant value = Linear{};
};

// One piece of a vehicle's motion within a tick.
struct MoveSpan {
  double t0 = 0;  // s
  double t1 = 0;  // s
  VehicleMotion motion;
};

// A box in the world (a vehicle's tray as it stands in a tick).
struct TrayZone {
  Pose pose;                                        // X_WZ, the box's centre frame
  Eigen::Vector3d size = Eigen::Vector3d::Zero();  // full size, m
};

// What one vehicle (or another moving device) did in one tick.
struct VehicleMove {
  std::size_t device = 0;            // the vehicle among the cell's devices
  Pose start;                        // X_WV at the tick's start
  std::optional<TrayZone> tray;      // the tray zone in the world; none without a tray
  std::vector<MoveSpan> spans;       // in time order
  // Further obstacles moving with it (empty on a vehicle's own moves); its
  // body is the rollout model's (device_obstacles).
  std::vector<ObstacleIndex> riders;
  bool finished = false;             // its leg queue ran empty in this tick
};

// One interior corner of a steered route.
struct SteeredCorner {
  double setback = 0;     // m, from the corner point along each segment to where the arc meets it
  double deflection = 0;  // rad, signed heading change, in (−π, π]
  bool cusp = false;      // the gear changes here
};

// a mapped into (−π, π].
double wrap_angle(double a);
// The heading of a direction: atan2(dy, dx).
double heading_of(const Eigen::Vector3d& d);
// The yaw-only orientation of a vehicle frame at heading h.
Eigen::Quaterniond yaw_rotation(double h);

// The waypoint indices a vehicle passes from waypoint `from` to `to`, in
// order and ending with `to`; empty when they are the same. On a ring the
// shorter way (3-D length) is taken, the forward way (increasing indices)
// on a tie. Both indices must lie in the path.
std::vector<std::size_t> vehicle_route(std::span<const Eigen::Vector3d> waypoints, bool ring, std::size_t from,
                                       std::size_t to);

// The legs that drive `route` (waypoint indices) from `start`, facing
// `heading`, under `drive` at `speed` (m/s) and `turn_speed` (rad/s), with
// the station's arrival gear when it states one (honoured on the last leg
// that moves). A route index outside the waypoints is an internal fault.
zorvane_base::Result<std::deque<Leg>, RouteError> build_legs(std::span<const Eigen::Vector3d> waypoints,
                                                             std::span<const std::size_t> route,
                                                             const Eigen::Vector3d& start, const seq::Drive& drive,
                                                             std::optional<seq::Gear> arrive, double heading,
                                                             double speed, double turn_speed);

// `pose` turned by `angle` about the vertical through `pivot`: the rotation
// r is applied before the old orientation (r ⊗ q) and the position becomes
// pivot + r·(position − pivot), its z unchanged.
Pose pivot_pose(const Pose& pose, const Eigen::Vector3d& pivot, double angle);

// Appends [t0, t1] of `motion` starting at `pose` to a pose track, extending
// the last span when it continues the same motion and filling a gap before
// t0 with a held span. Intervals shorter than 1e-12 s record nothing.
void push_vehicle_span(std::vector<TrackSpan>& spans, const Pose& pose, const VehicleMotion& motion, double t0,
                       double t1);

// `pose` moved on by one piece of motion: by velocity × duration, or
// turned about the piece's centre by rate × duration (pivot_pose).
Pose advance_pose(const Pose& pose, const MoveSpan& piece);

// Makes an object (a body visual, a load, a riding robot's base) follow a
// vehicle's pieces of one tick from `pose`: each piece is recorded in its
// track from the pose it had before the piece (push_vehicle_span), then the
// pose advances. Returns the pose after the last piece.
Pose follow_pieces(std::vector<TrackSpan>& spans, Pose pose, std::span<const MoveSpan> pieces);

// Where a vehicle stands while it works through its legs.
struct VehicleState {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  double heading = 0;  // rad, wrapped

  Pose pose() const;
};

// Consumes the front of `legs` over the tick [t0, t1]: appends one MoveSpan
// per piece driven to `pieces` (which the caller clears; a warm call into
// capacity allocates nothing), advances `state`, and drops every finished
// leg, snapping the state to its target and heading. Returns whether the
// queue is empty afterwards.
bool consume_legs(std::deque<Leg>& legs, VehicleState& state, double t0, double t1, std::vector<MoveSpan>& pieces);

}  // namespace zorvane_scene::rollout
