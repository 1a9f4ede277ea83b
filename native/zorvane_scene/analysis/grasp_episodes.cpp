#include "zorvane_scene/analysis/grasp_episodes.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <span>

#include "zorvane_collide/collider.hpp"
#include "zorvane_physics/body.hpp"
#include "zorvane_scene/analysis/track_pose.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {

using rollout::SequenceTimeline;
using rollout::TrackSpan;
using zorvane_base::Pose;
using zorvane_model::LinkIndex;

namespace analysis {

namespace {

// Contacts this close to an attach or a release (s) count as its touch.
constexpr double kTouchWindow = 0.06;
// Spacing of the carry acceleration's differences and of slip sampling (s).
constexpr double kCarryStep = 0.02;

// One attach…release stretch before it is annotated.
struct Candidate {
  std::string object;
  double start = 0;
  double end = 0;
  RobotIndex robot;
  LinkIndex link;
  Pose X_LO;
  bool hold = false;  // a physics hold: slip is measured
};

// Where the point X_LO of a link is at τ, with the robot posed from its
// track; none when the track does not fit the robot.
class CarriedPoint {
 public:
  CarriedPoint(const SequenceTimeline& timeline, const Scene& scene, RobotIndex robot, LinkIndex link,
               const Pose& X_LO)
      : m_track(timeline.robots[robot.value()]),
        m_X_WB(scene.robots[robot.value()].base_pose),
        m_link(link),
        m_X_LO(X_LO),
        m_poser(scene.robots[robot.value()].model),
        m_fits(m_poser.fits(m_track) && link.value() < scene.robots[robot.value()].model->links.size()) {}

  bool fits() const { return m_fits; }

  // The link posed at τ (a CarriedPoint that fits).
  const Pose& X_WL(double tau) {
    m_poser.pose(m_track, m_X_WB, tau);
    return m_poser.X_WL()[m_link.value()];
  }
  Eigen::Vector3d at(double tau) { return X_WL(tau) * m_X_LO.translation; }

 private:
  const rollout::RobotTrack& m_track;
  Pose m_X_WB;
  LinkIndex m_link;
  Pose m_X_LO;
  analysis::TrackPoser m_poser;
  bool m_fits = false;
};

// Whether the robot index names a robot of both the timeline and the scene.
bool posable(const SequenceTimeline& timeline, const Scene& scene, RobotIndex robot) {
  return robot.value() < timeline.robots.size() && robot.value() < scene.robots.size();
}

// The part's mass as the bake resolved it: the stated mass, else its
// collision shapes at 1000 kg/m³; none without physics properties.
std::optional<double> resolved_mass(const Scene& scene, const std::string& object) {
  const std::optional<zorvane_physics::BodyProps> props = scene.resolved_body_props(object);
  if (!props) return std::nullopt;
  if (props->mass) return *props->mass;
  const auto index = scene.obstacle_index(object);
  if (!index || index->value() >= scene.colliders.size() || !scene.colliders[index->value()]) return 0.0;
  return zorvane_collide::parts_volume(scene.colliders[index->value()]->parts) * 1000.0;
}

// The furthest the part's baked position strayed from where riding the
// link rigidly would have put it, sampled every 0.02 s over the hold.
double slip(const SequenceTimeline& timeline, const Scene& scene, const Candidate& c) {
  if (c.end < c.start) return 0.0;
  const auto track = std::find_if(timeline.objects.begin(), timeline.objects.end(),
                                  [&](const rollout::ObjectTrack& o) { return o.name == c.object; });
  if (track == timeline.objects.end() || c.robot.value() >= timeline.robots.size() ||
      c.robot.value() >= scene.robots.size())
    return 0.0;
  CarriedPoint expected(timeline, scene, c.robot, c.link, c.X_LO);
  if (!expected.fits()) return 0.0;
  double worst = 0.0;
  for (double tau = c.start; tau <= c.end; tau += kCarryStep) {
    // A carried span needs link poses this reading does not have; the part
    // is where the carrier puts it there, so it has no slip to show.
    const TrackSpan* span = rollout::lookup_span(track->spans, tau);
    if (!span || std::holds_alternative<TrackSpan::OnLink>(span->innermost().value)) continue;
    const Eigen::Vector3d actual = span->pose_at({}, tau).translation;
    worst = std::max(worst, (expected.at(tau) - actual).norm());
  }
  return worst;
}

}  // namespace

double carry_accel(const SequenceTimeline& timeline, const Scene& scene, RobotIndex robot, LinkIndex link,
                   const Pose& X_LO, double start, double end) {
  if (!posable(timeline, scene, robot)) return 0.0;
  CarriedPoint point(timeline, scene, robot, link, X_LO);
  if (!point.fits()) return 0.0;
  double peak = 0.0;
  const double h = kCarryStep;
  for (std::size_t k = 1;; ++k) {
    const double tau = start + static_cast<double>(k) * h;
    if (!(tau <= end - h)) break;
    const Eigen::Vector3d before = point.at(tau - h);
    const Eigen::Vector3d here = point.at(tau);
    const Eigen::Vector3d after = point.at(tau + h);
    // h² = 4e-4; a NaN never replaces the peak.
    const double a = (after - 2.0 * here + before).norm() / 4e-4;
    if (a > peak) peak = a;
  }
  return peak;
}


std::vector<GraspEpisode> grasp_episodes(const SequenceTimeline& timeline, const Scene& scene) {
  using analysis::Candidate;
  // Rides first, then holds, so that a ride and a hold that start together
  // keep that order through the stable sort.
  std::vector<Candidate> candidates;
  for (const rollout::ObjectTrack& track : timeline.objects) {
    for (const TrackSpan& span : track.spans) {
      if (const auto* ride = std::get_if<TrackSpan::OnLink>(&span.value))
        candidates.push_back({track.name, ride->start, ride->end, ride->robot, ride->link, ride->offset, false});
    }
  }
  for (const rollout::GraspHold& hold : timeline.grasps)
    candidates.push_back({hold.object, hold.start, hold.end, hold.robot, hold.link, hold.offset, true});

  std::vector<analysis::GraspEpisode> episodes;
  for (const Candidate& c : candidates) {
    if (c.robot.value() >= scene.robots.size()) continue;
    const SceneRobot& robot = scene.robots[c.robot.value()];
    const zorvane_model::RobotModel& model = *robot.model;
    analysis::GraspEpisode e;
    e.object = c.object;
    e.robot = robot.name;
    e.link = c.link.value() < model.links.size() ? model.links[c.link.value()].name : std::string();
    e.start = c.start;
    e.end = c.end;
    e.held_to_end = c.end >= timeline.duration - 1e-9;

    // The tool: the links at and below the robot's tool mount, each known
    // to the contact record as "robot/link".
    if (!timeline.contacts.empty()) {
      std::vector<std::pair<std::string, std::string>> tool;  // (contact name, link name)
      for (const LinkIndex l : scene.link_subtree(c.robot, model.subtree_tool_mount(model.root)))
        tool.emplace_back(robot.name + "/" + model.links[l.value()].name, model.links[l.value()].name);
      for (const rollout::ContactSpan& contact : timeline.contacts) {
        const std::string* other = contact.a == c.object ? &contact.b : contact.b == c.object ? &contact.a : nullptr;
        if (!other) continue;
        const auto link = std::find_if(tool.begin(), tool.end(), [&](const auto& t) { return t.first == *other; });
        if (link == tool.end()) continue;
        if (contact.start <= c.start + analysis::kTouchWindow && contact.end >= c.start - analysis::kTouchWindow) {
          const auto entry = std::find_if(e.touched.begin(), e.touched.end(),
                                          [&](const auto& t) { return t.first == link->second; });
          if (entry == e.touched.end()) {
            e.touched.emplace_back(link->second, contact.peak_force);
          } else {
            entry->second = std::max(entry->second, contact.peak_force);
          }
        }
        if (c.end < timeline.duration - 1e-9 && contact.start <= c.end + analysis::kTouchWindow && contact.end >= c.end)
          e.released_touching = true;
      }
      std::stable_sort(e.touched.begin(), e.touched.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    e.mass_kg = analysis::resolved_mass(scene, c.object);
    e.max_accel = analysis::carry_accel(timeline, scene, c.robot, c.link, c.X_LO, c.start, c.end);
    if (c.hold) e.slip_m = analysis::slip(timeline, scene, c);
    episodes.push_back(std::move(e));
  }
  std::stable_sort(episodes.begin(), episodes.end(), [](const analysis::GraspEpisode& a, const analysis::GraspEpisode& b) {
    return std::strong_order(a.start, b.start) < 0;
  });
  return episodes;
}

}  // namespace analysis

}  // namespace zorvane_scene
