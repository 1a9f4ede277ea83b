#pragma once
// The baked result of a rollout: the joint path of every robot, the pose
// history of every moved object and vehicle, the waveform of every lane, the
// executed steps and branch decisions, the grasps and contact episodes.
// Everything after a bake reads it; it is a plain value that outlives the
// rollout, and copying it copies every record (cloth and rope tracks, which
// the passes append and never change, are shared).
//
// Units: seconds, metres, radians, rad/s, m/s. A pose is a rigid transform.
// Pose tracks are closed forms (TrackSpan): a Hold, Slide, Turn or Spin
// stands for any number of ticks; only Sampled spans grow with the ticks.
// X_WL is a link in the world, X_LO an object in its link.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/pose.hpp"
#include "zorvane_model/strong_index.hpp"
#include "zorvane_scene/records/gait/gait_records.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/records/motion/named_motion.hpp"
#include "zorvane_scene/records/toolpath/feed_report.hpp"

// The cloth and rope passes run over baked timelines and append their own
// tracks; the timeline only holds them.
namespace zorvane_scene::cloth {
struct ClothTrack;
}  // namespace zorvane_scene::cloth
namespace zorvane_scene::wire {
struct RopeTrack;
}  // namespace zorvane_scene::wire

namespace zorvane_scene::rollout {

using zorvane_base::Pose;
using zorvane_model::LinkIndex;

// What a physics bake lowered: the marked bodies only, or the whole cell.
enum class PhysicsScope : std::uint8_t { Declared = 0, World = 1 };
// "declared" or "world".
std::string_view physics_scope_name(PhysicsScope scope);

// What a lane carries: an internal relay (or a lane written under a
// signal's name), a sensor, or a device's running or moving output.
enum class LaneKind : std::uint8_t { Signal = 0, Sensor = 1, Device = 2 };
// "signal", "sensor" or "device".
std::string_view lane_kind_name(LaneKind kind);

struct TrackSpan;

// An owned TrackSpan with value semantics (copying copies the span), never
// empty; how a Spin holds the span it turns.
class SpanBox {
 public:
  SpanBox();  // holds a Hold at the identity over [0, 0]
  SpanBox(TrackSpan span);  // NOLINT: implicit by design
  SpanBox(const SpanBox& other);
  SpanBox(SpanBox&&) noexcept;
  SpanBox& operator=(const SpanBox& other);
  SpanBox& operator=(SpanBox&&) noexcept;
  ~SpanBox();

  TrackSpan& operator*() { return *m_span; }
  const TrackSpan& operator*() const { return *m_span; }
  TrackSpan* operator->() { return m_span.get(); }
  const TrackSpan* operator->() const { return m_span.get(); }

  friend bool operator==(const SpanBox& a, const SpanBox& b);

 private:
  std::unique_ptr<TrackSpan> m_span;
};

// One time interval of a pose track.
struct TrackSpan {
  // A wheel visual rolling on top of its vehicle's motion: the inner span's
  // pose composed on its right with a turn by angle + rate × (clamp(t, s, e)
  // − s) about `axis` through `pivot` ([s, e] the innermost interval).
  struct Spin {
    Eigen::Vector3d axis = Eigen::Vector3d::UnitY();  // unit, object frame
    Eigen::Vector3d pivot = Eigen::Vector3d::Zero();  // object frame, m
    double angle = 0;                                 // rad at the interval's start
    double rate = 0;                                  // rad/s
    SpanBox inner;
    friend bool operator==(const Spin&, const Spin&) = default;
  };
  // Standing still.
  struct Hold {
    double start = 0;
    double end = 0;
    Pose pose;
    friend bool operator==(const Hold&, const Hold&) = default;
  };
  // Carried: the link's world pose at t composed with `offset` (X_LO).
  struct OnLink {
    double start = 0;
    double end = 0;
    RobotIndex robot;  // position in the timeline's robots (scene order)
    LinkIndex link;    // a link of that robot's model
    Pose offset;       // X_LO
    friend bool operator==(const OnLink&, const OnLink&) = default;
  };
  // Stowed (in a magazine, or off the line): not drawn.
  struct Hidden {
    double start = 0;
    double end = 0;
    Pose pose;
    friend bool operator==(const Hidden&, const Hidden&) = default;
  };
  // Translating at a constant world velocity from `pose` at `start`.
  struct Slide {
    double start = 0;
    double end = 0;
    Pose pose;
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();  // m/s, world
    friend bool operator==(const Slide&, const Slide&) = default;
  };
  // Turning at a constant rate about the vertical through `pivot`.
  struct Turn {
    double start = 0;
    double end = 0;
    Pose pose;                                        // at `start`
    Eigen::Vector3d pivot = Eigen::Vector3d::Zero();  // world point
    double rate = 0;                                  // rad/s about world +z
    friend bool operator==(const Turn&, const Turn&) = default;
  };
  // A physics body, one pose per tick: [start, start + step × (n − 1)].
  struct Sampled {
    double start = 0;
    double step = 0;  // s
    std::vector<Pose> poses;
    friend bool operator==(const Sampled&, const Sampled&) = default;
  };

  using Variant = std::variant<Spin, Hold, OnLink, Hidden, Slide, Turn, Sampled>;
  Variant value = Hold{};

  // The span a Spin turns, followed down through nested Spins; the span
  // itself for every other variant.
  const TrackSpan& innermost() const;
  TrackSpan& innermost();
  // [start, end] of the innermost span; a Sampled span of n poses ends at
  // start + step × (n − 1) (n = 0: at start).
  std::pair<double, double> interval() const;
  double end() const { return interval().second; }

  // Stretches the span to last at least until x: when the innermost span
  // ends before x and is a Hold, OnLink, Hidden, Slide or Turn, its end
  // becomes x. A Sampled span is never changed.
  void extend_to(double x);

  // The span evaluated at t, clamped into its interval where the variant
  // says so. `link_poses` holds, per robot of the timeline, the world pose
  // of every link at t (only an OnLink span reads it; an index outside it
  // is an internal fault).
  Pose pose_at(std::span<const std::vector<Pose>> link_poses, double t) const;

  friend bool operator==(const TrackSpan&, const TrackSpan&) = default;
};

// The span of a list that answers time t: the first whose interval holds t
// within 1e-9 s on either side, else the last of the list (t before the
// first span, in a gap or past the end); none for an empty list.
const TrackSpan* lookup_span(std::span<const TrackSpan> spans, double t);

// One waveform lane: one (time, level) edge per change of level, in time
// order; an internal signal's lane starts with (0, its initial level); no
// edge reads low.
struct BoolTrack {
  std::string name;
  std::vector<std::pair<double, bool>> edges;
  LaneKind kind = LaneKind::Signal;
  friend bool operator==(const BoolTrack&, const BoolTrack&) = default;
};

// The baked interval of one executed step, or of one move of a robot.
struct StepSpan {
  std::string name;  // the step name; for a move, the motion name or label
  double start = 0;
  double end = 0;  // a step still active at the bake ends at the duration
  std::string sequence;
  std::size_t step = 0;               // the step's flat index in its program
  std::optional<std::string> group;  // the arm a move drove
  friend bool operator==(const StepSpan&, const StepSpan&) = default;
};

// One resolved branching step.
struct BranchTaken {
  std::string sequence;
  std::string step;        // the branching step's name
  std::size_t select = 0;  // its position among the program's branching steps, pre-order
  std::size_t arm = 0;     // the arm taken
  friend bool operator==(const BranchTaken&, const BranchTaken&) = default;
};

// One physics grasp, from attach to release.
struct GraspHold {
  std::string object;
  std::optional<std::string> group;
  std::optional<std::vector<std::string>> touch_links;
  RobotIndex robot;
  LinkIndex link;
  Pose offset;  // X_LO at the attach
  double start = 0;
  double end = 0;  // NaN while held; the bake writes the duration there
  friend bool operator==(const GraspHold&, const GraspHold&) = default;
};

// One physics contact episode between two bodies ("robot/link" for a link).
struct ContactSpan {
  std::string a;
  std::string b;
  double start = 0;
  double end = 0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // world, where the touch began
  double peak_force = 0;                               // N
  friend bool operator==(const ContactSpan&, const ContactSpan&) = default;
};

// An interval of a move during which the process (spray) was on.
struct ProcessSpan {
  std::optional<std::string> brush;
  double start = 0;
  double end = 0;
  friend bool operator==(const ProcessSpan&, const ProcessSpan&) = default;
};

// One move as the rollout planned it when a step started it.
struct PlannedMove {
  std::string sequence;
  std::size_t step = 0;              // the firing step's flat index
  std::optional<std::string> name;  // the motion or toolpath; none for a ramp
  std::vector<motion::PlannedSegment> segments;
  double duration = 0;
  std::optional<toolpath::FeedReport> feed;  // present on a toolpath move only
  std::vector<ProcessSpan> process;
};

// One stretch of walking in which a walker's body bobs and sways.
struct WalkWindow {
  double start = 0;
  double end = 0;
  double period = 0;  // the gait's step period
  double lag = 0;
  double bob = 0;   // m, vertical amplitude
  double sway = 0;  // m, lateral amplitude
  double side = 1;  // sign of the sway, +1 or -1
  friend bool operator==(const WalkWindow&, const WalkWindow&) = default;
};

// One robot's baked cycle. times, positions and velocities form its sampled
// joint track (cubic Hermite between knots, clamped at both ends).
struct RobotTrack {
  std::string name;
  std::vector<double> times;
  std::vector<std::vector<double>> positions;   // per knot, one value per actuated joint
  std::vector<std::vector<double>> velocities;  // per knot
  std::vector<StepSpan> moves;
  std::vector<PlannedMove> planned;           // in firing order
  std::optional<std::vector<TrackSpan>> base;  // a riding or walking robot's base poses
  std::vector<gait::Footfall> footfalls;       // by landing time, then leg name
  std::vector<WalkWindow> walk_windows;
  std::vector<gait::BodyRise> pitch;   // rad
  std::vector<gait::BodyRise> height;  // m along world z
  std::vector<gait::LocomotionSpan> locomotion;
};

// The pose history of one obstacle or vehicle; consecutive spans meet end
// to start.
struct ObjectTrack {
  std::string name;
  std::vector<TrackSpan> spans;
  friend bool operator==(const ObjectTrack&, const ObjectTrack&) = default;
};

// The velocity a conveyor's belt was driven at: one (time, velocity) change
// per new velocity, in time order, each holding until the next (world m/s;
// zero while the belt stands, also while it runs at a commanded speed of 0).
// No change reads as a belt that never moved.
struct BeltTrack {
  std::string name;  // the conveyor
  std::vector<std::pair<double, Eigen::Vector3d>> changes;
  friend bool operator==(const BeltTrack&, const BeltTrack&) = default;
};

// A stretch where a running conveyor drove under a tracked object that made
// almost no progress along the belt (a queue seated against its stopper, or
// a jam).
struct Stall {
  std::string object;  // the object track's name
  std::string device;  // the conveyor
  double start = 0;
  double end = 0;
  friend bool operator==(const Stall&, const Stall&) = default;
};

// A dynamic part that left a vehicle's tray while the vehicle drove: it was
// not resting in the tray when the vehicle set off, so the tray did not hold
// it. When it was first found outside the tray box, and how far it then
// stood from where the tray would have carried it.
struct TraySlip {
  std::string object;
  std::string vehicle;
  double time = 0;    // s
  double slip_m = 0;  // m
  friend bool operator==(const TraySlip&, const TraySlip&) = default;
};

struct SequenceTimeline {
  std::vector<std::string> sequences;         // in scan order
  std::optional<std::string> scenario;        // filled by the caller that ran one
  std::optional<std::string> physics;         // the engine's name; none for a kinematic bake
  std::optional<PhysicsScope> physics_scope;  // none for a kinematic bake
  std::vector<RobotTrack> robots;             // one per robot, scene order
  std::vector<ObjectTrack> objects;
  std::vector<ObjectTrack> vehicles;
  std::vector<BoolTrack> signals;
  std::vector<StepSpan> step_spans;  // in execution order
  std::vector<BranchTaken> branches;  // in resolution order
  std::vector<GraspHold> grasps;      // in attach order
  std::vector<ContactSpan> contacts;  // by start time
  std::vector<BeltTrack> belts;       // one per conveyor, device order
  std::vector<TraySlip> tray_slips;   // in the order they happened
  std::vector<std::shared_ptr<const cloth::ClothTrack>> cloths;
  std::vector<std::shared_ptr<const wire::RopeTrack>> ropes;
  double duration = 0;  // the rollout clock at the bake

  // The pose a span list gives at t (lookup_span, then TrackSpan::pose_at);
  // none only for an empty list. `link_poses` as for pose_at; pass an empty
  // list for tracks without OnLink spans (base spans).
  static std::optional<Pose> span_pose(std::span<const TrackSpan> spans, std::span<const std::vector<Pose>> link_poses,
                                       double t);

  // ---- Queries (timeline_queries.cpp, target zorvane_scene_rollout) ----
  // None of them changes the timeline; the scene is the one it was baked
  // from.

  // The robot's base in the world at t (X_WB): its base spans, raised by
  // its height profile, pitched by its pitch profile, and bobbing and
  // swaying inside its walk windows; none for a robot without base spans.
  static std::optional<Pose> base_pose(const RobotTrack& track, double t);
  // Whether the object is drawn at t: false only while the span that
  // answers t is a Hidden one; an empty track is visible.
  static bool object_visible(const ObjectTrack& track, double t);
  // Seconds the vehicle of that name spent off its starting ground: every
  // span that moves it, plus every still span above the height it started
  // at; none without a vehicle track of that name or without spans.
  std::optional<double> vehicle_airborne(std::string_view name) const;
  // The intervals the robot's toolpath moves spent with the process on,
  // merged per brush (a gap of 1e-9 s joins), by start; none for an index
  // outside `robots` or a robot that ran no toolpath.
  std::optional<std::vector<ProcessSpan>> process_spans(std::size_t robot) const;
  // The queries that also read the scene the timeline was baked from are
  // free functions of the modules above the scene core that define them:
  // conveyor_stalls (rollout/timeline_queries.hpp) and grasp_episodes
  // (analysis/grasp_episodes.hpp).
};

}  // namespace zorvane_scene::rollout
