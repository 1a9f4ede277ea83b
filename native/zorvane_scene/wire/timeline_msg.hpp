#pragma once
// The result records of baked and planned motion, sent to studio clients
// and written only (compact): a baked timeline or one window of a streamed
// bake (robot joint tracks sampled at 30 Hz, object and vehicle pose
// tracks, executed steps, signal lanes, branch decisions, contact
// episodes, cloth and rope tracks), a timed joint trajectory, and the statistics of
// a planning request. Seconds from the start of the bake or trajectory,
// metres, radians; poses in the world frame.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"
#include "zorvane_scene/wire/rope_track.hpp"
#include "zorvane_traj/joint_trajectory.hpp"

namespace zorvane_scene::wire {

// A flag as one element of a list (a std::vector<bool> has no element to
// point at); written as true or false.
struct FlagMsg {
  bool value = false;
  bool operator==(const FlagMsg&) const = default;
};

struct ObjectTrackMsg {
  std::string name;
  std::vector<PoseMsg> poses;    // one per sample time
  std::vector<FlagMsg> visible;  // per sample; left out when empty (visible throughout)
  bool operator==(const ObjectTrackMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct VehicleTrackMsg {
  std::string name;
  std::vector<PoseMsg> poses;
  bool operator==(const VehicleTrackMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct TrajectoryMsg {
  double duration = 0;
  std::vector<double> times;
  std::vector<std::vector<double>> joint_positions;  // per sample, DOF order
  std::optional<std::vector<std::vector<PoseMsg>>> link_poses;  // per sample, every link; null when absent
  std::optional<std::vector<ObjectTrackMsg>> object_tracks;     // carried objects; null when absent
  bool operator==(const TrajectoryMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct PlanStatsMsg {
  double planning_time_ms = 0;
  std::uint64_t waypoints = 0;
  bool operator==(const PlanStatsMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct StepSpanMsg {
  std::string name;
  double start = 0;
  double end = 0;
  std::string sequence;
  std::uint64_t step = 0;
  std::optional<std::string> group;  // left out when absent
  bool operator==(const StepSpanMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

enum class LaneKindMsg : std::uint8_t { Signal, Sensor, Device };

// One boolean lane as its changes: the level from each time on.
struct SignalTrackMsg {
  std::string name;
  std::vector<double> times;
  std::vector<FlagMsg> values;  // as long as `times`
  LaneKindMsg kind = LaneKindMsg::Signal;
  bool operator==(const SignalTrackMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct BranchTakenMsg {
  std::string sequence;
  std::string step;
  std::uint64_t select = 0;
  std::uint64_t arm = 0;
  bool operator==(const BranchTakenMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct ContactMsg {
  std::string a;  // an obstacle, or "robot/link"
  std::string b;
  double start = 0;
  double end = 0;
  std::array<double, 3> position{0, 0, 0};
  double peak_force = 0;  // N
  bool operator==(const ContactMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// One cloth over a baked cycle, on the cloth's own clock.
struct ClothTrackMsg {
  std::string name;
  std::vector<std::array<std::uint32_t, 3>> triangles;
  std::vector<double> times;
  std::vector<std::vector<std::array<float, 3>>> points;  // per sample, every vertex
  std::vector<std::vector<std::uint32_t>> held;           // left out when empty
  std::map<std::string, std::uint32_t> landmarks;         // left out when empty; keys ascending
  bool operator==(const ClothTrackMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct RobotTimelineMsg {
  std::string name;
  TrajectoryMsg trajectory;        // on the message's sample times; object_tracks null
  std::vector<StepSpanMsg> moves;  // `group` where an arm ran the move
  std::vector<PoseMsg> base;       // per sample; left out when empty (a fixed base)
  bool operator==(const RobotTimelineMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct TimelineMsg {
  double duration = 0;
  std::vector<RobotTimelineMsg> robots;
  std::vector<ObjectTrackMsg> objects;
  std::vector<ClothTrackMsg> cloths;  // left out when empty
  std::vector<wire::RopeTrack> ropes;  // left out when empty
  std::vector<VehicleTrackMsg> vehicles;
  std::vector<StepSpanMsg> step_spans;  // never with `group`
  std::vector<SignalTrackMsg> signals;
  std::vector<BranchTakenMsg> branches;
  std::vector<ContactMsg> contacts;    // left out when empty
  std::optional<std::string> physics;  // the engine; left out for a kinematic bake
  bool operator==(const TimelineMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// The studio's sample step of joint tracks: 30 samples a second.
inline constexpr double kTrackSampleStep = 1.0 / 30.0;

// A planned trajectory as the studio receives it: resampled at 1/30 s from
// 0 (times accumulated by addition) while below the end, then the end with
// the last knot's positions; the duration the trajectory's. Link poses and
// carried objects are left absent for the caller to fill.
TrajectoryMsg trajectory_msg(const zorvane_traj::JointTrajectory& trajectory);

}  // namespace zorvane_scene::wire

template <>
struct zorvane_base::json::CodecFor<zorvane_scene::wire::FlagMsg> {
  // The flag is the record's only member, so its address is the bool's.
  static constexpr Codec value{.kind = CodecKind::Bool};
};

template <>
struct zorvane_base::json::Traits<zorvane_scene::wire::LaneKindMsg> {
  static const EnumDesc& desc();
};
