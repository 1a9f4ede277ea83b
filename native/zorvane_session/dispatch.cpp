/*
 * Turns studio client commands into session operations on a SessionHost. Text is parsed into a
 * ClientMessage, and dispatch visits it with the Dispatch visitor. The visitor has one overload
 * per message kind: it refuses bad arguments early (zero quaternions, mesh geometry, bake lengths
 * past the server limit), converts wire records into scene types and calls the edit, planning,
 * bake, scan or export operation. Each overload returns either nothing or a "rejected {kind}:
 * {why}" line, which run_client_message prints through print_problem after escape_controls has
 * written out control characters. Scans, exports and over-limit bakes report to the studios as
 * result messages, so those overloads return nothing even when they fail.
 */
#include "zorvane_session/dispatch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/text.hpp"
#include "zorvane_physics/physics_backend.hpp"
#include "zorvane_plan/planner.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/scan/lidar_scan.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/client_message.hpp"
#include "zorvane_scene/wire/server_message.hpp"
#include "zorvane_session/bakes.hpp"
#include "zorvane_session/edits.hpp"
#include "zorvane_session/equipment.hpp"
#include "zorvane_session/io_edits.hpp"
#include "zorvane_session/planning.hpp"
#include "zorvane_session/programs.hpp"
#include "zorvane_session/tcp_target.hpp"
#include "zorvane_session/usd_export.hpp"
#include "zorvane_usd/stage_export/stage_export.hpp"

namespace zorvane_session {

namespace wire = zorvane_scene::wire;
namespace client = zorvane_scene::wire::client;
using zorvane_base::cat;
using zorvane_scene::Scene;

namespace {

// What a command left to print: nothing, or its rejection text.
using CommandOutcome = std::optional<std::string>;

// The settings every studio plan uses, PlanOptions' defaults with the
// user's plans' link step; the client cannot change them.
zorvane_plan::PlanOptions studio_plan_options() {
  // Starts from PlanOptions' defaults and overrides only link_step, so any other planner default
  // also applies to studio plans.
  zorvane_plan::PlanOptions o;
  o.link_step = kPlanLinkStep;
  return o;
}

// The IK settings of a studio TCP target: one attempt of 100 iterations
// to 0.1 mm and 1 mrad over the whole pose.
zorvane_kin::ik::IkOptions studio_ik_options() {
  // With no mask and IkOrientation::Pose the solver must match both position and orientation; with
  // restarts at 0, failing to converge within max_iters is final and comes back as the "rejected
  // tcp target" text.
  zorvane_kin::ik::IkOptions o;
  o.mask = std::nullopt;
  o.max_iters = 100;
  o.pos_tol = 1e-4;
  o.rot_tol = 1e-3;
  o.damping = 0.05;
  o.rot_weight = 0.5;
  o.max_step = 0.5;
  o.restarts = 0;
  o.centering = 0.1;
  o.orientation = zorvane_kin::ik::IkOrientation::Pose;
  return o;
}

// A command without a robot acts on the first robot; a name is looked up
// in the edit's own hold of the scene lock.
RobotSelect studio_robot(const client::MaybeName& name) {
  // The name is not checked here: a name no robot carries fails only when the edit resolves it,
  // and that error becomes the rejection text through refused.
  if (name) return StudioRobot{*name};
  return RobotIndex(0);
}

// Error texts for refused: a std::string error passes through as it is, and any other error type
// gives its message(); the non-template overload wins for std::string.
std::string text_of(const std::string& s) { return s; }
template <class E>
std::string text_of(const E& e) {
  return e.message();
}

template <class T, class E>
CommandOutcome refused(std::string_view kind, const zorvane_base::Result<T, E>& r) {
  // A successful result prints nothing and its value is dropped; a failure reads like "rejected
  // remove_obstacle: unknown obstacle `box1`" when the session's error text is that.
  if (r) return std::nullopt;
  return cat("rejected ", kind, ": ", text_of(r.error()));
}

// For refusals found before any session call, such as the zero-quaternion check, in the same
// "rejected {kind}: {why}" shape that refused produces.
CommandOutcome rejected(std::string_view kind, std::string_view why) { return cat("rejected ", kind, ": ", why); }

// Box, cylinder and sphere as the model has them; a mesh cannot come from
// a studio, whose file paths mean nothing here.
zorvane_base::Result<zorvane_model::Geometry, std::string> studio_geometry(const wire::GeometryMsg& msg) {
  // The mesh case is tested before conversion, so a mesh is refused with this message and not with
  // whatever geometry_from_msg would say about it; conversion errors of the other shapes become
  // plain strings.
  if (std::holds_alternative<wire::GeometryMsg::Mesh>(msg))
    return std::unexpected(std::string("mesh obstacles are not supported yet"));
  auto geometry = wire::geometry_from_msg(msg);
  if (!geometry) return std::unexpected(geometry.error().message());
  return std::move(*geometry);
}

// A rotation of all zeros is refused as Python refuses it, before
// anything changes: read as the identity, it would silently turn what the
// client meant to place.
constexpr std::string_view kNoRotation = "quaternion must be non-zero";

// Used on single-pose commands, before the pose is converted.
bool no_rotation(const wire::PoseMsg& pose) { return wire::names_no_rotation(pose.quaternion); }

// True when any entry in the list has a zero quaternion; an empty list gives false.
bool any_without_rotation(const wire::NamedPoseList& list) {
  return std::any_of(list.begin(), list.end(), [](const auto& entry) { return no_rotation(entry.second); });
}

// The same for the poses inside an equipment or scenario record, each
// named by its place in the record ("kind.zone_pose"), since Python names
// the argument that holds it.
template <class Record>
std::optional<std::string> rotationless_in(const Record& record) {
  // The record is serialised to JSON and searched for a zero quaternion. The place found is a path
  // inside the record: when it is empty, the bare message is returned; otherwise the path prefixes
  // the message.
  auto place = wire::rotationless_pose(zorvane_base::json::to_value(record), "");
  if (!place) return std::nullopt;
  return place->empty() ? std::string(kNoRotation) : cat(*place, ": ", kNoRotation);
}

// Converts every entry in list order and keeps the names as sent; callers have already refused
// zero quaternions, so each conversion sees a usable rotation.
std::vector<std::pair<std::string, zorvane_base::Pose>> named_poses(const wire::NamedPoseList& list) {
  std::vector<std::pair<std::string, zorvane_base::Pose>> out;
  out.reserve(list.size());
  for (const auto& [name, pose] : list) out.emplace_back(name, wire::pose_from_msg(pose));
  return out;
}

// The studio's download of the last bake: the whole cycle as one USDA
// document with its meshes inline, or a failed result saying why.
void emit_usd_document(SessionHost& host, double fps) {
  wire::UsdDocumentMessage m;
  // failed moves m into the emitted message, so each path calls it at most once and returns
  // straight after.
  const auto failed = [&](std::string error) {
    m.ok = false;
    m.error = std::move(error);
    host.emit(wire::ServerMessage(std::move(m)));
  };
  // When baked() yields nothing, the studio gets the "nothing to export yet" result and no export
  // is attempted.
  const auto baked = host.baked();
  if (!baked) return failed("nothing to export yet \u2014 simulate a sequence first");
  const auto& [scene, timeline] = *baked;
  // The name joins the baked sequences, then the scenario: sequences "pick" and "place" under
  // scenario "night" give "pick_place_night", sent as "pick_place_night.usda"; with no sequences
  // it starts from "cell".
  std::string name = timeline.sequences.empty() ? std::string("cell") : zorvane_base::join(timeline.sequences, "_");
  if (timeline.scenario) name += "_" + *timeline.scenario;
  auto animation = usd::bake_timeline(scene, timeline, usd::TimelineExportOptions{fps, false}, std::nullopt,
                                      std::nullopt, name);
  if (!animation) return failed(std::move(animation.error()));
  auto text = zorvane_usd::stage_export::to_usda(*animation);
  if (!text) return failed(text.error().message());
  m.warnings = animation->warnings;
  // Robot layers refer to assets kept beside the layer, which the inline text does not include, so
  // the export still succeeds but carries this warning.
  if (!animation->robot_layers.empty())
    m.warnings.push_back(zorvane_base::cat("the layer references robot assets (", name,
                                           "_assets/\u2026) the download does not carry \u2014 place it next to a "
                                           "Python `export_usd` output, or use that export directly, for a portable copy"));
  m.ok = true;
  m.name = name + ".usda";
  m.text = std::move(*text);
  host.emit(wire::ServerMessage(std::move(m)));
}

// A sweep's hit points on the 0.1 mm grid the studio draws them on.
std::vector<std::array<double, 3>> scan_points(const zorvane_scene::scan::LidarScan& scan) {
  // Each coordinate is rounded to four decimals: 0.123456 becomes round(1234.56) / 10000 = 0.1235.
  auto points = scan.points(true, 1);
  for (auto& p : points)
    for (double& v : p) v = std::round(v * 10000.0) / 10000.0;
  return points;
}

// One sweep of the named lidar, in the current scene or at an instant of
// the last bake; always answered, to every studio.
void scan_lidar(SessionHost& host, std::string name, std::optional<double> t) {
  using Points = zorvane_base::Result<std::vector<std::array<double, 3>>, std::string>;
  // Holds either the rounded points or the error text, so a single ScanResultMessage is built
  // whichever branch ran.
  Points points;
  if (t) {
    auto baked = host.baked();
    if (!baked) {
      points = std::unexpected(std::string("scan at t: nothing baked yet — simulate a sequence first"));
    } else {
      // With t, the sweep is taken in the baked scene at that time on the baked timeline, not in
      // the live scene.
      auto scan = zorvane_scene::scan::lidar_scan_at(baked->first, baked->second, name, *t, std::nullopt);
      if (scan) {
        points = scan_points(*scan);
      } else {
        points = std::unexpected(scan.error().message());
      }
    }
  } else {
    // On a copy: the largest sweep takes seconds, and the cell stays
    // answered meanwhile, to Python and to every other studio.
    auto scan = zorvane_scene::scan::lidar_scan(host.snapshot(), name, std::nullopt);
    if (scan) {
      points = scan_points(*scan);
    } else {
      points = std::unexpected(scan.error().message());
    }
  }
  // ok mirrors whether points were produced, and the lidar name is echoed on both success and
  // failure.
  wire::ScanResultMessage m;
  m.ok = points.has_value();
  m.lidar = std::move(name);
  if (points) {
    m.points = std::move(*points);
  } else {
    m.error = std::move(points.error());
  }
  host.emit(wire::ServerMessage(std::move(m)));
}

// A bake limit beyond the server's: told to every studio as the failed
// result of the bake it asked for, as any other refusal of a bake.
std::optional<std::string> beyond_limit(std::string_view what, double seconds, const CommandLimits& limits) {
  // A NaN or infinite duration counts as beyond the limit; with the default 600 s limit a request
  // of 900 is refused with a text naming both numbers.
  if (std::isfinite(seconds) && seconds <= limits.max_duration) return std::nullopt;
  return cat(what, " ", zorvane_base::fmt_num(seconds), " s is beyond this server's limit of ",
             zorvane_base::fmt_num(limits.max_duration), " s (serve_studio's max_bake_duration)");
}

// The visitor std::visit applies to a ClientMessage. Each overload takes its alternative by
// non-const reference, so strings and vectors can be moved out of the message, which dispatch owns
// by value. Every alternative of the variant needs an overload here, or the visit does not
// compile.
struct Dispatch {
  SessionHost& host;
  const CommandLimits& limits;

  CommandOutcome operator()(client::SetJointPositions& m) {
    return refused("set_joint_positions", set_joint_positions_for(host, studio_robot(m.robot), std::move(m.positions)));
  }
  // The pose is converted once and split into a position and an x, y, z, w quaternion for
  // TcpTarget; link and group are moved into the goal, and the solve uses the fixed studio IK
  // settings.
  CommandOutcome operator()(client::SetTcpTarget& m) {
    if (no_rotation(m.pose)) return cat("rejected tcp target: ", kNoRotation);
    const zorvane_base::Pose X = wire::pose_from_msg(m.pose);
    TcpTarget target;
    target.position = {X.translation.x(), X.translation.y(), X.translation.z()};
    target.quaternion = {X.rotation.x(), X.rotation.y(), X.rotation.z(), X.rotation.w()};
    auto solved = set_tcp_target_for(host, studio_robot(m.robot), TcpGoal{std::move(m.link), std::move(m.group)},
                                     target, studio_ik_options());
    if (solved) return std::nullopt;
    return cat("rejected tcp target: ", solved.error().message());
  }
  CommandOutcome operator()(client::SetRobotBasePose& m) {
    if (no_rotation(m.pose)) return rejected("set_robot_base_pose", kNoRotation);
    return refused("set_robot_base_pose",
                   set_robot_base_pose_for(host, studio_robot(m.robot), wire::pose_from_msg(m.pose)));
  }
  CommandOutcome operator()(client::AddObstacle& m) {
    // Only the name, the geometry and the pose of the record count.
    if (no_rotation(m.obstacle.pose)) return rejected("add_obstacle", kNoRotation);
    // Geometry is checked before the session is touched, so a mesh or malformed shape leaves the
    // scene unchanged.
    auto geometry = studio_geometry(m.obstacle.geometry);
    if (!geometry) return rejected("add_obstacle", geometry.error());
    return refused("add_obstacle", add_obstacle(host, m.obstacle.name, std::move(*geometry),
                                                wire::pose_from_msg(m.obstacle.pose)));
  }
  CommandOutcome operator()(client::UpdateObstaclePose& m) {
    if (no_rotation(m.pose)) return rejected("update_obstacle_pose", kNoRotation);
    return refused("update_obstacle_pose", set_obstacle_pose(host, m.name, wire::pose_from_msg(m.pose)));
  }
  CommandOutcome operator()(client::UpdatePoses& m) {
    // Both lists are checked in full before update_poses runs, so one zero quaternion anywhere
    // refuses the whole batch and no pose moves.
    if (any_without_rotation(m.obstacles) || any_without_rotation(m.frames))
      return rejected("update_poses", kNoRotation);
    return refused("update_poses", update_poses(host, named_poses(m.obstacles), named_poses(m.frames)));
  }
  CommandOutcome operator()(client::UpdateObstacleGeometry& m) {
    auto geometry = studio_geometry(m.geometry);
    if (!geometry) return rejected("update_obstacle_geometry", geometry.error());
    return refused("update_obstacle_geometry", set_obstacle_geometry(host, m.name, std::move(*geometry)));
  }
  CommandOutcome operator()(client::RemoveObstacle& m) { return refused("remove_obstacle", remove_obstacle(host, m.name)); }
  CommandOutcome operator()(client::SetObstacleEnabled& m) {
    return refused("set_obstacle_enabled", set_obstacle_enabled(host, m.name, m.enabled));
  }
  CommandOutcome operator()(client::AttachObstacle& m) {
    // Only group, link and touch_links are taken from the message; every other AttachOptions field
    // keeps its default.
    zorvane_scene::AttachOptions options;
    options.group = std::move(m.group);
    options.link = std::move(m.link);
    options.touch_links = std::move(m.touch_links);
    return refused("attach_obstacle", attach_obstacle_to(host, studio_robot(m.robot), m.name, options));
  }
  CommandOutcome operator()(client::DetachObstacle& m) { return refused("detach_obstacle", detach_obstacle(host, m.name)); }
  CommandOutcome operator()(client::PlanRequest& m) {
    // The robot and its group are settled in one hold; a named group the
    // robot lacks stops the request, a missing default group plans with
    // every joint.
    using Choice = zorvane_base::Result<std::pair<RobotIndex, std::optional<std::size_t>>, std::string>;
    // Both resolutions run inside one with_scene call, so the robot index and the group index
    // describe the same state of the scene.
    const Choice choice = host.with_scene([&](Scene& scene) -> Choice {
      const auto robot = resolve_robot(scene, studio_robot(m.robot));
      if (!robot) return std::unexpected(robot.error().message());
      const auto group =
          scene.resolve_group(*robot, m.group ? std::optional<std::string_view>(*m.group) : std::nullopt, std::nullopt);
      // A failed group lookup is an error only when the client named the group; without a name the
      // failure is dropped and the optional stays empty.
      if (!group) {
        if (m.group) return std::unexpected(group.error().message());
        return std::make_pair(*robot, std::optional<std::size_t>());
      }
      return std::make_pair(*robot, *group);
    });
    if (!choice) return rejected("plan_request", choice.error());
    (void)plan_and_emit_for(host, choice->first, choice->second, m.goal_positions, studio_plan_options());
    // The planner's result is dropped, so a failed plan prints no rejection line from here.
    return std::nullopt;
  }
  CommandOutcome operator()(client::AddSegment& m) {
    return refused("add_segment", add_segment_for(host, studio_robot(m.robot), m.motion, std::move(m.group),
                                                  wire::segment_from_msg(m.segment)));
  }
  CommandOutcome operator()(client::RemoveSegment& m) {
    return refused("remove_segment", remove_segment(host, m.motion, static_cast<std::size_t>(m.index)));
  }
  CommandOutcome operator()(client::ClearMotion& m) { return refused("clear_motion", clear_motion(host, m.motion)); }
  CommandOutcome operator()(client::RemoveMotion& m) { return refused("remove_motion", remove_motion(host, m.motion)); }
  CommandOutcome operator()(client::PlanMotion& m) {
    (void)plan_motion_and_emit(host, m.motion, studio_plan_options());
    return std::nullopt;
  }
  CommandOutcome operator()(client::UpsertSequence& m) {
    return refused("upsert_sequence", upsert_sequence(host, wire::sequence_from_msg(m.sequence)));
  }
  CommandOutcome operator()(client::RemoveSequence& m) { return refused("remove_sequence", remove_sequence(host, m.name)); }
  CommandOutcome operator()(client::DefineSignal& m) { return refused("define_signal", define_signal(host, m.name, m.initial)); }
  CommandOutcome operator()(client::RemoveSignal& m) { return refused("remove_signal", remove_signal(host, m.name)); }
  // The rollout options of a studio bake: those of a Python bake without
  // its optional settings, the message's limit when it is finite and
  // positive.
  static zorvane_scene::rollout::RolloutOptions studio_bake_options(std::optional<double> max_duration) {
    // The limit stays at its default unless the message gives a finite positive one; 0, -5 or NaN
    // keep the default. Callers in this file check the server limit separately.
    zorvane_scene::rollout::RolloutOptions options;
    if (max_duration && std::isfinite(*max_duration) && *max_duration > 0) options.max_duration = *max_duration;
    // A bake's moves are planned as a Python bake's are: the options' own
    // planner settings.
    return options;
  }
  // A studio bake on a copy of the scene with the scenario applied; its
  // outcome goes to every studio as a `sequence_result`.
  CommandOutcome client_bake(std::vector<std::string> names, const client::MaybeName& scenario,
                      std::optional<double> max_duration, std::optional<bool> physics) {
    // The limit is checked only when the message sets one; an over-long request goes out as a
    // failed stream under the bake's label, and the command itself prints nothing.
    if (max_duration) {
      if (auto beyond = beyond_limit("max_duration", *max_duration, limits)) {
        emit_stream_failed(host, bake_label(names), scenario, *beyond, std::nullopt);
        return std::nullopt;
      }
    }
    (void)simulate_client_bake(host, names, scenario, studio_bake_options(max_duration), physics.value_or(false));
    return std::nullopt;
  }
  CommandOutcome operator()(client::SimulateSequence& m) {
    return client_bake({m.name}, m.scenario, m.max_duration, m.physics);
  }
  CommandOutcome operator()(client::SimulateSequences& m) {
    return client_bake(std::move(m.names), m.scenario, m.max_duration, m.physics);
  }
  // Unlike a sequence bake, the duration is required. Zero, negative and NaN fail the first test
  // (NaN because no comparison with it is true), and infinity fails the second. Both failures
  // reach the studios as failed "physics" streams.
  CommandOutcome operator()(client::SimulatePhysics& m) {
    // The same bounds as a bake from Python: a finite positive duration,
    // then the server's limit.
    if (!(m.duration > 0.0) || !std::isfinite(m.duration)) {
      emit_stream_failed(host, "physics", m.scenario,
                         cat("duration must be positive, got ", zorvane_base::fmt_num(m.duration)), std::nullopt);
      return std::nullopt;
    }
    if (auto beyond = beyond_limit("duration", m.duration, limits)) {
      emit_stream_failed(host, "physics", m.scenario, *beyond, std::nullopt);
      return std::nullopt;
    }
    host.join_bake_stream();
    // When the host offers no physics engine, the refusal goes to the studios and not to stderr.
    auto offered = host.physics();
    if (!offered) {
      emit_physics_refused(host, m.scenario);
      return std::nullopt;
    }
    auto options = studio_bake_options(m.duration);
    // The physics settings come from what the host offered, not from the message; the requested
    // duration also becomes the rollout's max_duration through studio_bake_options.
    options.physics = std::move(offered->options);
    (void)simulate_physics_and_emit_with(host, m.scenario, m.duration, options, std::move(offered->engine));
    return std::nullopt;
  }
  CommandOutcome operator()(client::StartBake& m) {
    if (m.max_duration) {
      if (auto beyond = beyond_limit("max_duration", *m.max_duration, limits)) {
        emit_stream_failed(host, bake_label(m.names), m.scenario, *beyond, m.stream);
        return std::nullopt;
      }
    }
    // max_duration is passed on as sent; only the server-limit check happens here, and the host's
    // bake stream handles the rest of the request.
    host.start_bake_stream(
        StreamRequest{std::move(m.names), std::move(m.scenario), m.max_duration, m.physics, m.stream});
    return std::nullopt;
  }
  CommandOutcome operator()(client::StopBake&) {
    host.stop_bake_stream();
    return std::nullopt;
  }
  CommandOutcome operator()(client::Drag& m) {
    host.drag(std::move(m.name), m.local, m.target);
    return std::nullopt;
  }
  CommandOutcome operator()(client::Release&) {
    host.release();
    return std::nullopt;
  }
  CommandOutcome operator()(client::ExportUsd& m) {
    emit_usd_document(host, m.fps);
    return std::nullopt;
  }
  CommandOutcome operator()(client::UpsertScenario& m) {
    // Zero rotations are sought in the wire record before conversion, and the error names where in
    // the record the pose sits; sensors, devices, cameras and lidars below follow the same
    // pattern.
    if (auto why = rotationless_in(m.scenario)) return rejected("upsert_scenario", *why);
    return refused("upsert_scenario", upsert_scenario(host, wire::scenario_from_msg(m.scenario)));
  }
  CommandOutcome operator()(client::RemoveScenario& m) { return refused("remove_scenario", remove_scenario(host, m.name)); }
  CommandOutcome operator()(client::UpsertSensor& m) {
    if (auto why = rotationless_in(m.sensor)) return rejected("upsert_sensor", *why);
    // Conversion can still fail for other reasons after the rotation check, and that failure gives
    // its own rejection.
    auto sensor = wire::sensor_from_msg(m.sensor);
    if (!sensor) return rejected("upsert_sensor", sensor.error().message());
    return refused("upsert_sensor", upsert_sensor(host, std::move(*sensor)));
  }
  CommandOutcome operator()(client::RemoveSensor& m) { return refused("remove_sensor", remove_sensor(host, m.name)); }
  CommandOutcome operator()(client::UpsertDevice& m) {
    if (auto why = rotationless_in(m.device)) return rejected("upsert_device", *why);
    auto device = wire::device_from_msg(m.device);
    if (!device) return rejected("upsert_device", device.error().message());
    return refused("upsert_device", upsert_device(host, std::move(*device)));
  }
  CommandOutcome operator()(client::RemoveDevice& m) { return refused("remove_device", remove_device(host, m.name)); }
  CommandOutcome operator()(client::UpsertCamera& m) {
    if (auto why = rotationless_in(m.camera)) return rejected("upsert_camera", *why);
    auto camera = wire::camera_from_msg(m.camera);
    if (!camera) return rejected("upsert_camera", camera.error().message());
    return refused("upsert_camera", upsert_camera(host, std::move(*camera)));
  }
  CommandOutcome operator()(client::RemoveCamera& m) { return refused("remove_camera", remove_camera(host, m.name)); }
  CommandOutcome operator()(client::UpsertLidar& m) {
    if (auto why = rotationless_in(m.lidar)) return rejected("upsert_lidar", *why);
    auto lidar = wire::lidar_from_msg(m.lidar);
    if (!lidar) return rejected("upsert_lidar", lidar.error().message());
    return refused("upsert_lidar", upsert_lidar(host, std::move(*lidar)));
  }
  CommandOutcome operator()(client::RemoveLidar& m) { return refused("remove_lidar", remove_lidar(host, m.name)); }
  CommandOutcome operator()(client::ScanLidar& m) {
    // scan_lidar always emits a result message, so this command never prints a rejection line.
    scan_lidar(host, std::move(m.name), m.t);
    return std::nullopt;
  }
  CommandOutcome operator()(client::UpsertIoNode& m) { return refused("upsert_io_node", upsert_io_node(host, std::move(m.node))); }
  CommandOutcome operator()(client::RemoveIoNode& m) { return refused("remove_io_node", remove_io_node(host, m.name)); }
  CommandOutcome operator()(client::BindIo& m) { return refused("bind_io", bind_io(host, std::move(m.binding))); }
  CommandOutcome operator()(client::UnbindIo& m) { return refused("unbind_io", unbind_io(host, m.point, m.node)); }
  CommandOutcome operator()(client::DeclareIo& m) {
    // Nothing from declare_io is checked here, so this command never prints a rejection line.
    declare_io(host, std::move(m.decl));
    return std::nullopt;
  }
  CommandOutcome operator()(client::UndeclareIo& m) { return refused("undeclare_io", undeclare_io(host, m.name)); }
  CommandOutcome operator()(client::AutoAssignIo& m) {
    return refused("auto_assign_io", auto_assign_io(host, std::nullopt, m.reassign));
  }
};

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  const auto code = [&](unsigned value) {
    out += "\\u{";
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
      const unsigned digit = (value >> shift) & 0xF;
      if (digit == 0 && !started && shift > 0) continue;
      started = true;
      out += kHex[digit];
    }
    out += '}';
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      code(c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // The C1 controls (U+0080 to U+009F) steer terminals too.
      code(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The message is passed to std::visit as an lvalue, so the Dispatch overloads can move its fields
// out; the returned optional is that overload's outcome.
std::optional<std::string> dispatch(SessionHost& host, wire::ClientMessage message, const CommandLimits& limits) {
  return std::visit(Dispatch{host, limits}, message);
}

// True for the eight kinds that plan, bake, scan or export; every edit and IO command, and
// StopBake, Drag and Release, count as quick.
bool runs_long(const wire::ClientMessage& message) {
  return std::holds_alternative<client::PlanRequest>(message) || std::holds_alternative<client::PlanMotion>(message) ||
         std::holds_alternative<client::SimulateSequence>(message) ||
         std::holds_alternative<client::SimulateSequences>(message) ||
         std::holds_alternative<client::SimulatePhysics>(message) || std::holds_alternative<client::StartBake>(message) ||
         std::holds_alternative<client::ScanLidar>(message) || std::holds_alternative<client::ExportUsd>(message);
}

// The whole line is built first and written with one fwrite, so the prefix, escaped text and
// newline go out in a single call.
void print_problem(std::string_view text) {
  const std::string line = cat("zorvane: ", escape_controls(text), "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void run_client_message(SessionHost& host, wire::ClientMessage message, const CommandLimits& limits) {
  // Only a refusal is printed; a command that succeeded or reported its failure as a result
  // message leaves stderr untouched.
  if (auto problem = dispatch(host, std::move(message), limits)) print_problem(*problem);
}

void handle_client_message(SessionHost& host, std::string_view text) {
  auto message = wire::read_client_message(text);
  if (!message) {
    print_problem(cat("unparseable client message: ", message.error().message()));
    return;
  }
  // A frame handled here is checked against a default CommandLimits, the 600 s bake limit, not a
  // server's own setting.
  run_client_message(host, std::move(*message), CommandLimits{});
}

}  // namespace zorvane_session
