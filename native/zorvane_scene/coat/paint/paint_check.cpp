/*
 * Measures how a spray tool sees one target obstacle: each sampled tool position casts a ray into
 * the target's own frame, keeps the standoff and incidence of the hit, and assess folds those
 * probes into ranges, ratios and a list of issues. check_paint samples the feed moves of a
 * toolpath, and check_scene_paint first looks that toolpath up by name. timeline_paint_report
 * instead poses a robot link over a baked timeline at the instants the trigger sprays. Each of
 * them resolves the target through target_of before sampling, so an unknown obstacle or one
 * without a usable surface is refused first.
 */
#include "zorvane_scene/coat/paint/paint_check.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "zorvane_scene/analysis/track_pose.hpp"
#include "zorvane_scene/coat/paint/surface.hpp"
#include "zorvane_scene/coat/paint/trigger.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::coat {

using Eigen::Vector3d;

std::string_view paint_issue_word(PaintIssueKind kind) {
  switch (kind) {
    case PaintIssueKind::NoTarget: return "no_target";
    case PaintIssueKind::TooFar: return "too_far";
    case PaintIssueKind::TooClose: return "too_close";
    case PaintIssueKind::Oblique: return "oblique";
  }
  // Reached only for a value outside the enumerators.
  return "no_target";
}

// Misses alone never spoil a report, but any too-close, too-far or oblique probe does, and so does
// a report with no hit at all (an empty one included).
bool PaintReport::ok() const {
  return hits > 0 && std::all_of(issues.begin(), issues.end(),
                                 [](const PaintIssue& i) { return i.kind == PaintIssueKind::NoTarget; });
}

// The point is carried by the full world-to-obstacle pose, the direction by its rotation alone. A
// head-on ray gives c = 1 and incidence 0; c <= 0 (a grazing or back-face hit) is reported as π/2.
std::optional<Look> look(const zorvane_collide::ObstacleCollider& target, const zorvane_base::Pose& X_OW,
                         const Vector3d& p_W, const Vector3d& dir_W, double max_range) {
  const Vector3d dir_O = X_OW.rotation * dir_W;
  const auto hit = target.cast_local_ray_with_normal(X_OW * p_W, dir_O, max_range);
  if (!hit) return std::nullopt;
  const double c = std::clamp(-dir_O.dot(hit->normal), -1.0, 1.0);
  return Look{hit->toi, c <= 0 ? std::numbers::pi / 2 : std::acos(c)};
}

// Worked case: 4 probes, 1 miss, 3 hits, one of them too close, give on_target_ratio 0.75 and
// in_band_ratio 2/3. One probe can raise both a standoff issue and Oblique, yet it leaves the
// in-band count only once.
PaintReport assess(std::vector<PaintProbe> probes, const PaintLimits& limits) {
  PaintReport r;
  double sum = 0;
  std::size_t in_band = 0;
  for (std::size_t k = 0; k < probes.size(); ++k) {
    const PaintProbe& p = probes[k];
    const auto issue = [&](PaintIssueKind kind, double value) {
      r.issues.push_back(PaintIssue{p.move, k, p.at, p.position, value, kind});
    };
    // A miss counts towards no statistic; its issue carries the search range as its value.
    if (!p.standoff || !p.incidence) {
      issue(PaintIssueKind::NoTarget, limits.max_range);
      continue;
    }
    const double s = *p.standoff;
    const double inc = *p.incidence;
    // While hits is still 0, the first hit seeds each extreme rather than comparing against the
    // defaults.
    r.standoff_min = r.hits == 0 ? s : std::min(r.standoff_min, s);
    r.standoff_max = r.hits == 0 ? s : std::max(r.standoff_max, s);
    r.incidence_max = r.hits == 0 ? inc : std::max(r.incidence_max, inc);
    ++r.hits;
    sum += s;
    bool kept = true;
    if (limits.standoff) {
      if (s < limits.standoff->first) {
        issue(PaintIssueKind::TooClose, s);
        kept = false;
      } else if (s > limits.standoff->second) {
        issue(PaintIssueKind::TooFar, s);
        kept = false;
      }
    }
    if (inc > limits.max_incidence) {
      issue(PaintIssueKind::Oblique, inc);
      kept = false;
    }
    if (kept) ++in_band;
  }
  // With no hits, the mean and both ratios keep the defaults PaintReport gives them.
  if (r.hits > 0) {
    r.standoff_mean = sum / static_cast<double>(r.hits);
    r.in_band_ratio = static_cast<double>(in_band) / static_cast<double>(r.hits);
  }
  if (!probes.empty()) r.on_target_ratio = static_cast<double>(r.hits) / static_cast<double>(probes.size());
  r.probes = std::move(probes);
  return r;
}

namespace {

struct Target {
  zorvane_collide::ObstacleCollider collider;
  zorvane_base::Pose X_OW;
};

zorvane_base::Result<Target, CoatError> target_of(const Scene& scene, std::string_view name) {
  const auto found = std::find_if(scene.obstacles.begin(), scene.obstacles.end(),
                                  [&](const Obstacle& o) { return o.name == name; });
  if (found == scene.obstacles.end()) return std::unexpected(CoatError(coat_error::UnknownObstacle{std::string(name)}));
  auto collider = exact_surface(name, found->geometry);
  if (!collider) return std::unexpected(std::move(collider.error()));
  // The inverse is kept so look can map world points into the obstacle frame.
  return Target{std::move(*collider), found->pose.inverse()};
}

}  // namespace

zorvane_base::Result<PaintReport, CoatError> check_paint(const Scene& scene, const toolpath::Toolpath& path,
                                                         std::string_view target, const PaintLimits& limits,
                                                         const toolpath::ToolpathOptions& options) {
  auto t = target_of(scene, target);
  if (!t) return std::unexpected(std::move(t.error()));
  auto samples = toolpath::resolve_and_sample(scene, path, options);
  if (!samples) return std::unexpected(CoatError::from_toolpath(std::move(samples.error())));
  std::vector<PaintProbe> probes;
  double length = 0;
  // Length accumulates over every sample, skipped ones included, so a probe's position along the
  // path is the arc length of the whole path up to that sample.
  for (const toolpath::ToolpathSample& s : *samples) {
    length += s.step_length;
    if (s.move >= path.moves.size() || !std::holds_alternative<toolpath::Feed>(path.moves[s.move].kind)) continue;
    PaintProbe p{s.move, std::nullopt, std::nullopt, length, s.position};
    // The ray runs against the tool axis.
    if (const auto hit = look(t->collider, t->X_OW, s.position, -s.tool_axis, limits.max_range)) {
      p.standoff = hit->standoff;
      p.incidence = hit->incidence;
    }
    probes.push_back(std::move(p));
  }
  return assess(std::move(probes), limits);
}

zorvane_base::Result<PaintReport, CoatError> check_scene_paint(const Scene& scene, std::string_view toolpath,
                                                               std::string_view target, const PaintLimits& limits,
                                                               const toolpath::ToolpathOptions& options) {
  const toolpath::Toolpath* path = scene.toolpath(toolpath);
  if (path == nullptr)
    return std::unexpected(CoatError::from_toolpath(toolpath::ToolpathError::unknown_toolpath(std::string(toolpath))));
  return check_paint(scene, *path, target, limits, options);
}

zorvane_base::Result<PaintReport, CoatError> timeline_paint_report(const Scene& scene,
                                                                   const rollout::SequenceTimeline& timeline,
                                                                   std::string_view target, std::size_t robot,
                                                                   zorvane_model::LinkIndex tcp_link,
                                                                   const std::optional<std::string>& gate, double dt,
                                                                   const PaintLimits& limits) {
  auto t = target_of(scene, target);
  if (!t) return std::unexpected(std::move(t.error()));
  auto trigger = Trigger::resolve(scene, timeline, robot, gate, placeholder_applicator());
  if (!trigger) return std::unexpected(std::move(trigger.error()));
  // A non-positive dt falls back to a 0.01 s step; cycle_samples still receives the dt as given.
  const double step = dt > 0 ? dt : 0.01;
  auto count = cycle_samples(dt, step, timeline.duration);
  if (!count) return std::unexpected(std::move(count.error()));
  // Kinematics that cannot run (no such robot or track, a track of another
  // joint count, a link the model lacks) fail at every sample: none probes.
  std::optional<analysis::TrackPoser> poser;
  const rollout::RobotTrack* track = nullptr;
  zorvane_base::Pose X_WB;
  // The robot, its track and the link index must all exist before a poser is built; otherwise
  // poser stays empty.
  if (robot < scene.robots.size() && robot < timeline.robots.size() &&
      tcp_link.value() < scene.robots[robot].model->links.size()) {
    poser.emplace(scene.robots[robot].model);
    track = &timeline.robots[robot];
    X_WB = scene.robots[robot].base_pose;
    // A track the model cannot pose also leaves poser empty.
    if (!poser->fits(*track)) poser.reset();
  }
  std::vector<PaintProbe> probes;
  // The second argument is the timeline time; samples where the gate is low or the trigger does
  // not spray add no probe.
  walk_cycle(timeline.duration, step, [&](double, double tau) {
    if (!poser || !trigger->gate_high(tau) || !trigger->sprays(tau)) return;
    poser->pose(*track, X_WB, tau);
    const zorvane_base::Pose& X_WL = poser->X_WL()[tcp_link.value()];
    // The spray leaves along the link's negative local Z axis, expressed in world.
    const Vector3d axis = -(X_WL.rotation * Vector3d::UnitZ());
    // A timeline probe has no move, and its position along the cycle is the time tau.
    PaintProbe p{std::nullopt, std::nullopt, std::nullopt, tau, X_WL.translation};
    if (const auto hit = look(t->collider, t->X_OW, X_WL.translation, axis, limits.max_range)) {
      p.standoff = hit->standoff;
      p.incidence = hit->incidence;
    }
    probes.push_back(std::move(p));
  });
  return assess(std::move(probes), limits);
}

}  // namespace zorvane_scene::coat
