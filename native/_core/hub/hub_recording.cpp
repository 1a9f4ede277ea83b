// A recorded USD animation played on the cell: read against a copy of the
// scene, turned into the studio's timeline record and told to every studio,
// the message kept for studios that connect later. The scene is never
// changed: studios play the recording from the message alone.

#include <algorithm>
#include <cmath>
#include <utility>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_scene/wire/server_message.hpp"
#include "zorvane_scene/wire/timeline_msg.hpp"
#include "zorvane_usd/recording/recording.hpp"

namespace _core::hub {

namespace wire = zorvane_scene::wire;
namespace rec = zorvane_usd::recording;
using zorvane_base::Pose;

namespace {

// Motion below this (m or rad) is rounding, not motion.
constexpr double kStill = 1e-9;

bool moved(const Pose& from, const Pose& to) {
  const Eigen::Quaterniond r = from.rotation.conjugate() * to.rotation;
  return (to.translation - from.translation).norm() > kStill || 2.0 * std::atan2(r.vec().norm(), std::abs(r.w())) > kStill;
}

bool same_numbers(const Pose& a, const Pose& b) {
  return a.translation == b.translation && a.rotation.coeffs() == b.rotation.coeffs();
}

// The robot's studio record, its recorded tracks given up frame by frame
// as they are converted, so a long recording is not held twice.
wire::RobotTimelineMsg robot_msg(rec::ImportedRobotRecording&& robot, const zorvane_model::RobotModel& model,
                                 const std::vector<double>& times, double duration) {
  wire::RobotTimelineMsg out;
  out.name = robot.name;
  out.trajectory.duration = duration;
  out.trajectory.times = times;
  if (robot.joint_positions) out.trajectory.joint_positions = std::move(*robot.joint_positions);
  if (robot.uses_transforms) {
    std::vector<std::vector<wire::PoseMsg>> frames;
    frames.reserve(robot.link_poses.size());
    for (auto& frame : robot.link_poses) {
      auto& poses = frames.emplace_back();
      poses.reserve(frame.size());
      for (const Pose& p : frame) poses.push_back(wire::pose_msg(p));
      std::vector<Pose>().swap(frame);
    }
    out.trajectory.link_poses = std::move(frames);
  } else if (!robot.link_poses.empty()) {
    // A robot played by its joints carries its root along only when the
    // root moves; a standing root stays where the scene puts it.
    const std::size_t root = model.root.value();
    const Pose& first = robot.link_poses.front()[root];
    const bool travels = std::any_of(robot.link_poses.begin(), robot.link_poses.end(),
                                     [&](const std::vector<Pose>& frame) { return moved(first, frame[root]); });
    if (travels) {
      out.base.reserve(robot.link_poses.size());
      for (const auto& frame : robot.link_poses) out.base.push_back(wire::pose_msg(frame[root]));
    }
  }
  robot = {};
  return out;
}

wire::ObjectTrackMsg object_msg(rec::ObstacleTrack&& track) {
  wire::ObjectTrackMsg out;
  out.name = track.name;
  const bool still = std::all_of(track.poses.begin(), track.poses.end(),
                                 [&](const Pose& p) { return same_numbers(p, track.poses.front()); });
  if (still && !track.poses.empty()) {
    out.poses.push_back(wire::pose_msg(track.poses.front()));
  } else {
    out.poses.reserve(track.poses.size());
    for (const Pose& p : track.poses) out.poses.push_back(wire::pose_msg(p));
  }
  if (std::find(track.visible.begin(), track.visible.end(), false) != track.visible.end())
    for (const bool v : track.visible) out.visible.push_back(wire::FlagMsg{v});
  track = {};
  return out;
}

}  // namespace

zorvane_base::Result<SceneHub::Playback, std::string> SceneHub::play_usd_animation(
    const std::filesystem::path& path, bool force_transforms, std::vector<std::pair<std::string, std::string>> robot_roots) {
  const zorvane_scene::Scene scene = snapshot();
  std::vector<std::string> obstacles;
  for (const auto& o : scene.obstacles)
    if (o.visible) obstacles.push_back(o.name);
  std::vector<rec::NamedModel> robots;
  robots.reserve(scene.robots.size());
  for (const auto& r : scene.robots) robots.emplace_back(r.name, r.model);
  rec::RecordingImportOptions options;
  options.robot_roots = std::move(robot_roots);
  options.force_transforms = force_transforms;
  // The file is opened by its bytes; studios and messages are told its
  // name as text.
  const std::string source = zorvane_base::utf8_lossy(path.native());

  auto imported = rec::import_recording(path.native(), robots, obstacles, options);
  if (!imported) {
    std::string error = zorvane_base::utf8_lossy(imported.error().message());
    // Told without the scene lock; the kept recording stays.
    emit(wire::ServerMessage{wire::RecordingResultMessage{false, source, error, std::nullopt, {}, std::nullopt}});
    return std::unexpected(std::move(error));
  }

  rec::ImportedRecording& r = *imported;
  Playback out;
  const auto transforms = static_cast<std::size_t>(
      std::count_if(r.robots.begin(), r.robots.end(), [](const auto& x) { return x.uses_transforms; }));
  out.mode = !r.robots.empty() && transforms == r.robots.size() ? "transforms" : transforms > 0 ? "mixed" : "joint_state";
  // The recording's own end, not its last whole frame: a 0.31 s cycle at
  // 30 fps ends at time code 9.3, whose frames run on to code 10.
  out.duration = r.times.empty() ? 0.0 : r.end_time;
  // Warnings may name the file (a composition error names the layer that
  // introduced the arc) by its bytes.
  for (const std::string& w : r.warnings) out.warnings.push_back(zorvane_base::utf8_lossy(w));
  for (const auto& o : r.obstacles) out.object_tracks.push_back(o.name);

  // The recording becomes the studio's record and that its text, each
  // step giving up what the last built: a playback holds its poses about
  // once at a time, not three times over.
  std::string text;
  {
    wire::TimelineMsg timeline;
    timeline.duration = out.duration;
    for (std::size_t i = 0; i < r.robots.size(); ++i)
      timeline.robots.push_back(robot_msg(std::move(r.robots[i]), *scene.robots[i].model, r.times, out.duration));
    for (auto& o : r.obstacles) timeline.objects.push_back(object_msg(std::move(o)));
    imported = rec::ImportedRecording{};
    text = wire::server_message_json(wire::ServerMessage{
        wire::RecordingResultMessage{true, source, std::nullopt, out.mode, out.warnings, std::move(timeline)}});
  }

  // One text, broadcast and kept for later studios alike.
  auto shared = std::make_shared<const std::string>(std::move(text));
  // Under the scene lock, so a studio connecting meanwhile either gets the
  // kept text after its handshake or the broadcast, never neither.
  std::as_const(m_scene).with([&](const zorvane_scene::Scene&) {
    if (has_listeners()) m_tx.send(shared);
    m_recording.with([&](SharedText& kept) { kept = std::move(shared); });
  });
  return out;
}

}  // namespace _core::hub
