/*
 * Describes the JSON form of the timeline and trajectory records, and converts a joint trajectory
 * to the studio's sampled form. Each record's json_desc is a lazily built static that names its
 * members in write order. Members marked omit_if_default are left out when they hold their
 * default, such as an empty list, map or optional; members marked write_null appear as null
 * instead. FlagMsg is written through a bool codec aimed at the struct's own address, which the
 * static_assert guards, and LaneKindMsg is written as a lowercase string.
 */
#include "zorvane_scene/wire/timeline_msg.hpp"

#include <type_traits>
#include <utility>

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

// The flag codec reads and writes the bool at the flag's address.
static_assert(std::is_standard_layout_v<FlagMsg> && sizeof(FlagMsg) == sizeof(bool));

const json::RecordDesc& ObjectTrackMsg::json_desc() {
  static const auto d = json::record<ObjectTrackMsg>("ObjectTrackMsg", [](auto& r) {
    r.field("name", &ObjectTrackMsg::name);
    r.field("poses", &ObjectTrackMsg::poses);
    // visible is left out when empty, meaning visible throughout; a non-empty list holds one flag
    // per pose.
    r.field("visible", &ObjectTrackMsg::visible).omit_if_default();
  });
  return d;
}

const json::RecordDesc& VehicleTrackMsg::json_desc() {
  static const auto d = json::record<VehicleTrackMsg>("VehicleTrackMsg", [](auto& r) {
    r.field("name", &VehicleTrackMsg::name);
    r.field("poses", &VehicleTrackMsg::poses);
  });
  return d;
}

const json::RecordDesc& TrajectoryMsg::json_desc() {
  static const auto d = json::record<TrajectoryMsg>("TrajectoryMsg", [](auto& r) {
    r.field("duration", &TrajectoryMsg::duration);
    r.field("times", &TrajectoryMsg::times);
    r.field("joint_positions", &TrajectoryMsg::joint_positions);
    // link_poses and object_tracks are written as null when absent; trajectory_msg never fills
    // them, so the caller must set them if they are wanted.
    r.field("link_poses", &TrajectoryMsg::link_poses).write_null();
    r.field("object_tracks", &TrajectoryMsg::object_tracks).write_null();
  });
  return d;
}

const json::RecordDesc& PlanStatsMsg::json_desc() {
  static const auto d = json::record<PlanStatsMsg>("PlanStatsMsg", [](auto& r) {
    r.field("planning_time_ms", &PlanStatsMsg::planning_time_ms);
    r.field("waypoints", &PlanStatsMsg::waypoints);
  });
  return d;
}

const json::RecordDesc& StepSpanMsg::json_desc() {
  static const auto d = json::record<StepSpanMsg>("StepSpanMsg", [](auto& r) {
    r.field("name", &StepSpanMsg::name);
    r.field("start", &StepSpanMsg::start);
    r.field("end", &StepSpanMsg::end);
    r.field("sequence", &StepSpanMsg::sequence);
    r.field("step", &StepSpanMsg::step);
    // group has no write_null, so an absent group is left out rather than written as null.
    r.field("group", &StepSpanMsg::group);
  });
  return d;
}

const json::RecordDesc& SignalTrackMsg::json_desc() {
  static const auto d = json::record<SignalTrackMsg>("SignalTrackMsg", [](auto& r) {
    r.field("name", &SignalTrackMsg::name);
    r.field("times", &SignalTrackMsg::times);
    r.field("values", &SignalTrackMsg::values);
    r.field("kind", &SignalTrackMsg::kind);
  });
  return d;
}

const json::RecordDesc& BranchTakenMsg::json_desc() {
  static const auto d = json::record<BranchTakenMsg>("BranchTakenMsg", [](auto& r) {
    r.field("sequence", &BranchTakenMsg::sequence);
    r.field("step", &BranchTakenMsg::step);
    r.field("select", &BranchTakenMsg::select);
    r.field("arm", &BranchTakenMsg::arm);
  });
  return d;
}

const json::RecordDesc& ContactMsg::json_desc() {
  static const auto d = json::record<ContactMsg>("ContactMsg", [](auto& r) {
    r.field("a", &ContactMsg::a);
    r.field("b", &ContactMsg::b);
    r.field("start", &ContactMsg::start);
    r.field("end", &ContactMsg::end);
    r.field("position", &ContactMsg::position);
    r.field("peak_force", &ContactMsg::peak_force);
  });
  return d;
}

const json::RecordDesc& ClothTrackMsg::json_desc() {
  static const auto d = json::record<ClothTrackMsg>("ClothTrackMsg", [](auto& r) {
    r.field("name", &ClothTrackMsg::name);
    r.field("triangles", &ClothTrackMsg::triangles);
    r.field("times", &ClothTrackMsg::times);
    r.field("points", &ClothTrackMsg::points);
    // held and landmarks are dropped when empty; landmarks is a std::map, so its keys iterate in
    // ascending order.
    r.field("held", &ClothTrackMsg::held).omit_if_default();
    r.field("landmarks", &ClothTrackMsg::landmarks).omit_if_default();
  });
  return d;
}

const json::RecordDesc& RobotTimelineMsg::json_desc() {
  static const auto d = json::record<RobotTimelineMsg>("RobotTimelineMsg", [](auto& r) {
    r.field("name", &RobotTimelineMsg::name);
    r.field("trajectory", &RobotTimelineMsg::trajectory);
    r.field("moves", &RobotTimelineMsg::moves);
    // base is left out when empty, which is the case of a fixed robot base.
    r.field("base", &RobotTimelineMsg::base).omit_if_default();
  });
  return d;
}

const json::RecordDesc& TimelineMsg::json_desc() {
  static const auto d = json::record<TimelineMsg>("TimelineMsg", [](auto& r) {
    r.field("duration", &TimelineMsg::duration);
    r.field("robots", &TimelineMsg::robots);
    r.field("objects", &TimelineMsg::objects);
    // cloths, ropes and contacts are omitted when empty, while objects, vehicles, step_spans,
    // signals and branches carry no such marker; physics, a plain optional, is left out for a
    // kinematic bake.
    r.field("cloths", &TimelineMsg::cloths).omit_if_default();
    r.field("ropes", &TimelineMsg::ropes).omit_if_default();
    r.field("vehicles", &TimelineMsg::vehicles);
    r.field("step_spans", &TimelineMsg::step_spans);
    r.field("signals", &TimelineMsg::signals);
    r.field("branches", &TimelineMsg::branches);
    r.field("contacts", &TimelineMsg::contacts).omit_if_default();
    r.field("physics", &TimelineMsg::physics);
  });
  return d;
}

TrajectoryMsg trajectory_msg(const zorvane_traj::JointTrajectory& trajectory) {
  TrajectoryMsg m;
  m.duration = trajectory.duration();
  // A trajectory with no knots keeps its duration but returns before resampling, so times and
  // joint_positions stay empty.
  if (trajectory.times.empty()) return m;
  // The samples' times and positions are moved into the message; for example, a 0.05 s trajectory
  // gives samples at 0 and 1/30 s, then one at 0.05 s holding the last knot's positions.
  auto samples = trajectory.resample(kTrackSampleStep);
  m.times = std::move(samples.times);
  m.joint_positions = std::move(samples.positions);
  return m;
}

}  // namespace zorvane_scene::wire

// Lane kinds are written as "signal", "sensor" or "device"; the descriptor is built once, on first
// use.
const zorvane_base::json::EnumDesc& zorvane_base::json::Traits<zorvane_scene::wire::LaneKindMsg>::desc() {
  using zorvane_scene::wire::LaneKindMsg;
  static const auto d = string_enum<LaneKindMsg>(
      "LaneKindMsg",
      {{"signal", LaneKindMsg::Signal}, {"sensor", LaneKindMsg::Sensor}, {"device", LaneKindMsg::Device}});
  return d;
}
