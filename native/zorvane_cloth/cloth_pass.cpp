#include "zorvane_cloth/cloth_pass.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "zorvane_base/error.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_collide/shape.hpp"
#include "zorvane_scene/analysis/track_pose.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/scene_robot.hpp"

namespace zorvane_cloth::pass {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_scene::cloth::ClothTrack;

namespace {

std::unexpected<ClothCellError> invalid(std::string text) {
  return std::unexpected(ClothCellError::invalid(std::move(text)));
}

// A count as an unsigned integer, saturating (for messages about counts
// too large to run).
std::uint64_t count_of(double x) {
  return x >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(x);
}

// A step the cell rejects is taken in halves down to eighths, and one whose
// straight line alone crosses the cloth down to 64ths.
constexpr int kDepth = 3;
constexpr int kLineDepth = 6;

struct Run {
  ClothCell& cell;
  const std::vector<GripperDrive>& drives;
  const std::vector<std::vector<bool>>& grips;  // per drive, per step index
  ClothTrack& track;
  PassCosts* costs;
  std::vector<Vec3> scratch;
  // Polled before every step and every half of a split one; the cloth step
  // polls within itself too.
  zorvane_base::InterruptPoller interrupts{};

  void record(double t) {
    cell.positions_into(scratch);
    track.times.push_back(t);
    auto& sample = track.positions.emplace_back(scratch.size());
    for (std::size_t v = 0; v < scratch.size(); ++v)
      sample[v] = {static_cast<float>(scratch[v][0]), static_cast<float>(scratch[v][1]),
                   static_cast<float>(scratch[v][2])};
    track.held.push_back(cell.held_vertices());
  }

  // Closings before openings: a gripper that closes on a patch in the step
  // its holder opens takes it over rather than the patch being dropped.
  CellResult<void> events(std::size_t k, double t) {
    for (std::size_t i = 0; i < drives.size(); ++i) {
      if (!grips[i][k] || (k > 0 && grips[i][k - 1])) continue;
      auto reach = cell.near(i, drives[i].radius);
      if (!reach) return std::unexpected(reach.error());
      std::optional<std::size_t> holder;
      for (std::uint32_t v : *reach)
        if ((holder = cell.holder_of(v))) break;
      if (holder && *holder != i) {
        if (auto moved = cell.transfer(*holder, i); !moved) return moved;
        if (auto soft = cell.soften_grasp(i, drives[i].compliance); !soft) return soft;
        continue;
      }
      auto grasped = cell.grasp_near(i, drives[i].radius, drives[i].compliance);
      if (!grasped) return std::unexpected(grasped.error());
      if (*grasped == 0) track.warnings.push_back(cat("gripper ", i, " closed on nothing at ", fmt_fixed(t, 2), " s"));
    }
    if (k == 0) return {};
    for (std::size_t i = 0; i < drives.size(); ++i) {
      if (!grips[i][k - 1] || grips[i][k] || !cell.grasp_compliance(i)) continue;
      if (auto released = cell.release(i); !released) return released;
    }
    return {};
  }

  // A gripper that opens within its next `soften` steps has its grasp made
  // ten times more compliant at every step, up to c·10^s in the step at
  // whose end it opens.
  CellResult<void> soften(std::size_t k) {
    for (std::size_t i = 0; i < drives.size(); ++i) {
      const std::uint64_t s = drives[i].soften;
      if (s == 0 || !cell.grasp_compliance(i)) continue;
      const auto& grip = grips[i];
      std::size_t end = k;
      while (end < grip.size() && grip[end]) ++end;
      if (end == grip.size()) continue;
      const std::uint64_t j = end - k;
      if (j >= s) continue;
      const double c = drives[i].compliance > 0.0 ? drives[i].compliance : 0.002;
      const double soft = std::min(c * std::pow(10.0, static_cast<double>(s - j)), kMaxSoftCompliance);
      if (auto ok = cell.soften_grasp(i, soft); !ok) return ok;
    }
    return {};
  }

  CellResult<void> advance_split(int depth, double a, double b) {
    interrupts.tick();
    for (std::size_t i = 0; i < drives.size(); ++i)
      if (auto ok = cell.set_gripper_pose(i, drives[i].pose(b)); !ok) return ok;
    const auto start = costs ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    // The track blends each pair of samples along a straight line, so a
    // step whose line crosses the cloth is taken in halves: a patch that
    // turns far within a step turns less in each half, and its chords
    // keep closer to its path. Past a 64th of the step the sound end state
    // is taken whatever its line.
    auto stepped = cell.step(b - a, depth < kLineDepth);
    if (costs && !stepped) {
      ++costs->rejected;
      costs->rejected_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (costs && stepped) {
      const auto& report = cell.last_report();
      ++costs->steps;
      costs->solve_seconds += report.solve_seconds;
      costs->contact_seconds += report.contact_seconds;
      for (const auto& [handle, cloth] : report.cloths) costs->newton_iterations += cloth.iterations;
    }
    if (stepped || stepped.error().kind() != ClothCellError::Kind::StepRejected) return stepped;
    if (depth >= (cell.line_crossed() ? kLineDepth : kDepth)) return stepped;
    const double m = (a + b) / 2.0;
    if (auto first = advance_split(depth + 1, a, m); !first) return first;
    record(m);
    return advance_split(depth + 1, m, b);
  }
};

}  // namespace

CellResult<ClothTrack> drive(const std::string& name, const ClothCellSpec& spec, std::optional<double> ground,
                             const std::vector<GripperDrive>& drives, double duration, double step,
                             PassCosts* costs) {
  if (!(std::isfinite(step) && step > 0.0)) return invalid("the cloth step must be positive");
  if (!(std::isfinite(duration) && duration >= 0.0)) return invalid("the cycle has no finite duration");
  for (std::size_t i = 0; i < drives.size(); ++i) {
    if (!(std::isfinite(drives[i].radius) && drives[i].radius > 0.0))
      return invalid(cat("gripper ", i, ": the grasp radius must be positive"));
    if (!(std::isfinite(drives[i].compliance) && drives[i].compliance >= 0.0))
      return invalid(cat("gripper ", i, ": the compliance must not be negative"));
  }
  const double steps = duration > 0.0 ? std::max(std::round(duration / step), 1.0) : 0.0;
  if (steps > static_cast<double>(kMaxSteps))
    return invalid(cat("the cloth pass needs ", count_of(steps), " steps (at most ", kMaxSteps, "); raise `step`"));
  const auto n = static_cast<std::size_t>(steps);
  const auto time = [&](std::size_t k) {
    return k == n ? duration : duration * static_cast<double>(k) / static_cast<double>(n);
  };

  std::vector<std::optional<GripperPad>> pads;
  for (const auto& d : drives) pads.push_back(d.pad);
  auto made = ClothCell::make(spec, ground, pads);
  if (!made) return std::unexpected(made.error());
  ClothCell& cell = *made;
  const std::uint64_t samples = static_cast<std::uint64_t>(cell.vertex_count()) * (n + 1);
  if (samples > kMaxVertexSamples)
    return invalid(cat("the cloth track would hold ", samples, " vertex samples (at most ", kMaxVertexSamples, ")"));

  std::vector<std::vector<bool>> grips(drives.size(), std::vector<bool>(n + 1));
  for (std::size_t i = 0; i < drives.size(); ++i)
    for (std::size_t k = 0; k <= n; ++k) grips[i][k] = drives[i].grip(time(k));

  ClothTrack track;
  track.name = name;
  track.triangles = cell.triangles();
  track.landmarks = cell.landmarks();
  track.times.reserve(n + 1);
  track.positions.reserve(n + 1);
  track.held.reserve(n + 1);
  Run run{cell, drives, grips, track, costs, {}, {}};
  // The grid sees a grip change at the first step end at or after it, so
  // one between two ends waits for the later: a release less than a step
  // before the cycle's end leaves the cloth still falling at the last
  // sample. The changes inside a step are named, a gripper's together,
  // where the step is taken; the grid reads the signal at step ends alone,
  // so of several only the last can be seen, and a pulse that is over
  // before the step's end is never seen.
  std::vector<std::size_t> change(drives.size(), 0);
  const auto late_changes = [&](double a, double b) {
    for (std::size_t i = 0; i < drives.size(); ++i) {
      const auto& times = drives[i].changes;
      std::string named;
      std::size_t count = 0;
      bool level = false;  // after the last of them
      for (std::size_t& c = change[i]; c < times.size() && times[c] < b - 1e-12; ++c) {
        if (!(times[c] > a + 1e-12)) continue;
        const bool last = c + 1 == times.size() || !(times[c + 1] < b - 1e-12);
        level = drives[i].grip(times[c]);
        named += cat(count == 0 ? "" : (last ? " and " : ", "), level ? "closes" : "opens", " at ",
                     fmt_fixed(times[c], 3), " s");
        ++count;
      }
      if (count == 0) continue;
      // A change at the step's end itself would be the one seen.
      const bool seen = level == drives[i].grip(b) && level != drives[i].grip(a);
      track.warnings.push_back(cat("gripper ", i, " ", named, ", inside the step from ", fmt_fixed(a, 3), " to ",
                                   fmt_fixed(b, 3), " s: the cloth ",
                                   seen ? (count == 1 ? "sees it" : "sees the last") + std::string(" at the step's end")
                                        : (count == 1 ? "never sees it" : "never sees them")));
    }
  };

  for (std::size_t i = 0; i < drives.size(); ++i)
    if (auto ok = cell.place_gripper(i, drives[i].pose(0.0)); !ok) return std::unexpected(ok.error());
  if (auto ok = run.events(0, 0.0); !ok) return std::unexpected(ok.error());
  run.record(0.0);

  for (std::size_t k = 1; k <= n; ++k) {
    const double a = time(k - 1);
    const double b = time(k);
    late_changes(a, b);
    if (auto ok = run.soften(k); !ok) return std::unexpected(ok.error());
    const std::size_t before = track.times.size();
    if (auto ok = run.advance_split(0, a, b); !ok) {
      if (ok.error().kind() != ClothCellError::Kind::StepRejected) return std::unexpected(ok.error());
      track.failure.emplace(track.times.empty() ? 0.0 : track.times.back(), ok.error().text());
      break;
    }
    if (const std::size_t pieces = track.times.size() - before + 1; pieces > 1)
      track.warnings.push_back(cat("the step to ", fmt_fixed(b, 2), " s was taken in ", pieces, " parts"));
    if (auto ok = run.events(k, b); !ok) return std::unexpected(ok.error());
    run.record(b);
  }
  track.fold_holds();
  return track;
}

CellResult<ClothTrack> animate(const std::vector<zorvane_scene::SceneRobot>& robots,
                               const zorvane_scene::rollout::SequenceTimeline& cycle, const ClothPass& pass,
                               PassCosts* costs) {
  using zorvane_scene::analysis::TrackPoser;
  if (cycle.robots.size() != robots.size())
    return invalid(cat("the cycle has ", cycle.robots.size(), " robot tracks but the scene ", robots.size(), " robots"));
  std::vector<GripperDrive> drives;
  drives.reserve(pass.grippers.size());
  for (std::size_t i = 0; i < pass.grippers.size(); ++i) {
    const GripperBinding& b = pass.grippers[i];
    if (b.robot >= robots.size()) return invalid(cat("gripper ", i, ": the scene has no robot ", b.robot));
    const zorvane_scene::SceneRobot& robot = robots[b.robot];
    if (b.link >= robot.model->links.size())
      return invalid(cat("gripper ", i, ": robot `", robot.name, "` has no link ", b.link));
    const zorvane_scene::rollout::RobotTrack& track = cycle.robots[b.robot];
    // Every knot row is checked, so no later sample can fail.
    auto poser = std::make_shared<TrackPoser>(robot.model);
    if (!poser->fits(track))
      return invalid(cat("gripper ", i, ": the cycle's track of robot `", robot.name, "` does not match its model"));
    const zorvane_scene::rollout::BoolTrack* lane = nullptr;
    for (const auto& s : cycle.signals)
      if (s.name == b.signal) {
        lane = &s;
        break;
      }
    if (!lane) return invalid(cat("gripper ", i, ": the cycle has no signal `", b.signal, "`"));

    GripperDrive d;
    d.pad = b.pad;
    d.radius = b.radius;
    d.compliance = b.compliance;
    d.soften = b.soften;
    d.pose = [poser, &track, base = robot.base_pose, link = b.link](double t) {
      poser->pose(track, base, t);
      return poser->X_WL()[link];
    };
    d.grip = [lane](double t) {
      bool level = false;
      for (const auto& [time, value] : lane->edges) {
        if (time > t + 1e-12) break;
        level = value;
      }
      return level;
    };
    // Changes at one instant merge: the level after the last counts.
    bool level = false;
    const auto& edges = lane->edges;
    for (std::size_t e = 0; e < edges.size(); ++e) {
      if (e + 1 < edges.size() && edges[e + 1].first == edges[e].first) continue;
      if (edges[e].second != level) d.changes.push_back(edges[e].first);
      level = edges[e].second;
    }
    drives.push_back(std::move(d));
  }
  return drive(pass.name, pass.spec, pass.ground, drives, cycle.duration, pass.step, costs);
}

void warn_through_obstacles(const zorvane_scene::Scene& scene, const zorvane_scene::rollout::SequenceTimeline& cycle,
                            zorvane_scene::cloth::ClothTrack& track) {
  using zorvane_base::Pose;
  using zorvane_scene::rollout::SequenceTimeline;
  const auto probe = zorvane_collide::Shape::ball(1e-9);
  zorvane_base::InterruptPoller interrupts;
  // The robots posed at a sample, for obstacles that ride on their links.
  std::vector<zorvane_scene::analysis::TrackPoser> posers;
  std::vector<std::vector<Pose>> links(scene.robots.size());
  bool posable = cycle.robots.size() == scene.robots.size();
  for (std::size_t r = 0; posable && r < scene.robots.size(); ++r) {
    posers.emplace_back(scene.robots[r].model);
    posable = posers.back().fits(cycle.robots[r]);
  }
  for (std::size_t o = 0; o < scene.obstacles.size() && o < scene.colliders.size(); ++o) {
    const auto& obstacle = scene.obstacles[o];
    if (!obstacle.enabled || !scene.colliders[o] || scene.colliders[o]->parts.empty()) continue;
    const zorvane_scene::rollout::ObjectTrack* moves = nullptr;
    for (const auto& t : cycle.objects)
      if (t.name == obstacle.name) moves = &t;
    // An obstacle the cycle moves is placed by the robots' links it rides.
    if (moves && !posable) continue;
    for (std::size_t s = 0; s < track.times.size(); ++s) {
      interrupts.tick();
      const double t = track.times[s];
      Pose X_WO = obstacle.pose;
      if (moves) {
        if (!SequenceTimeline::object_visible(*moves, t)) continue;
        for (std::size_t r = 0; r < scene.robots.size(); ++r) {
          posers[r].pose(cycle.robots[r], scene.robots[r].base_pose, t);
          links[r].assign(posers[r].X_WL().begin(), posers[r].X_WL().end());
        }
        X_WO = SequenceTimeline::span_pose(moves->spans, links, t).value_or(obstacle.pose);
      }
      std::size_t inside = 0;
      for (const auto& p : track.positions[s]) {
        const Eigen::Vector3d x(p[0], p[1], p[2]);
        for (const auto& part : scene.colliders[o]->parts) {
          const Pose X_WP = X_WO * part.pose;
          const auto box = part.shape->aabb(X_WP);
          if (!((x.array() >= box.min.array()).all() && (x.array() <= box.max.array()).all())) continue;
          Pose at = Pose::identity();
          at.translation = x;
          const auto d = zorvane_collide::contact_distance(at, *probe, X_WP, *part.shape, 0.0);
          if (d && *d < -kThrough) {
            ++inside;
            break;
          }
        }
      }
      if (inside == 0) continue;
      track.warnings.push_back(cat("the cloth passes through obstacle `", obstacle.name, "` at ", fmt_fixed(t, 2),
                                   " s (", inside, " of ", track.positions[s].size(), " vertices more than ",
                                   zorvane_base::fmt_num(kThrough * 1000),
                                   " mm inside it): cloth meets only its floor and the grippers' pads"));
      break;
    }
  }
}

}  // namespace zorvane_cloth::pass
