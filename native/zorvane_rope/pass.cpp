/*
 * Carries one baked scene cycle into a rope simulation and records what the rope does. `bake`
 * validates the timeline against the scene and turns the rope's links and obstacles into proxies:
 * named pose samples at the studio's sample times, shapes copied into plain `ShapeData`, and for
 * links a `LinkMotion` that poses them live. `drive` checks that bake, merges nominal steps, proxy
 * times and gripper signal changes into one grid, and builds an engine world of kinematic proxy
 * bodies, dynamic connectors and pins. It then steps the world from grid time to grid time,
 * applying attachment batches from signal changes, recording scene-track and output frames, and
 * stopping on failed inspection or overstretch. `warn_far_grips` then inspects the replay's closed
 * grips, and `install` swaps the replay's track into a timeline by rope name.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <span>

#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_collide/distance.hpp"
#include "zorvane_collide/shape.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_rope/rope_pass.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"
#include "zorvane_session/timeline_message.hpp"
#include "zorvane_traj/joint_trajectory.hpp"

namespace zorvane_rope {

using zorvane_base::cat;
namespace engine = tarvex_rope::engine;
namespace output = tarvex_rope::output;

// ---- errors and poses -------------------------------------------------------------------

std::string Error::message() const {
  // Each error alternative gets its own text. Registry errors pass their own message through
  // unchanged. Validation and Stretched errors name the world time they were raised at, and
  // Stretched also gives the strain as a percentage with one decimal.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, error::Input>) return cat("rope replay input: ", v.text);
        if constexpr (std::is_same_v<T, error::Registry>) return v.error.message();
        if constexpr (std::is_same_v<T, error::Output>) return cat("rope output: ", v.error.debug());
        if constexpr (std::is_same_v<T, error::Validation>)
          return cat("rope world advanced to ", zorvane_base::fmt_num(v.time_s),
                     "s before validation failed; no rollback or retry: ", v.text);
        if constexpr (std::is_same_v<T, error::Stretched>)
          return cat("rope `", v.rope, "` stretched ", zorvane_base::fmt_fixed(100 * v.strain, 1),
                     " % between particles ", v.a, " and ", v.b, " at t = ", zorvane_base::fmt_num(v.time_s),
                     " s, past the ", zorvane_base::fmt_num(100 * kStretchBound),
                     " % a rope may stretch: it is torn by its holds or thrown by a contact; the pass stops");
      },
      kind);
}

namespace pass {
// Every input refusal in this file is an `error::Input`, the only kind `owned_by` later prefixes
// with a proxy name.
Error invalid(std::string text) { return Error{error::Input{std::move(text)}}; }
}  // namespace pass

namespace {
// Shorthand for finiteness: it rejects NaN and both infinities.
bool fin(double v) { return std::isfinite(v); }
Error registry(tarvex_rope::RopeSetError e) { return Error{error::Registry{std::move(e)}}; }
// A shape or pose a proxy cannot carry into the rope world: the refusal
// names the proxy ("robot/link" or "obstacle/name") it belongs to.
Error owned_by(std::string_view proxy, Error e) {
  // Only input refusals get the prefix, giving for example "obstacle/box: shape dimensions must be
  // finite and positive". Registry, output and validation errors are returned unchanged.
  if (auto* input = std::get_if<error::Input>(&e.kind)) input->text = cat(proxy, ": ", input->text);
  return e;
}
Error out_error(output::OutputError e) { return Error{error::Output{std::move(e)}}; }

// Two times closer than 2^-48 of their size count as one, on the grid as
// at the cycle's end: a bake may sum a cycle's steps in another order than
// its trajectory's knots (0.6 + 0.8 against 1.4).
constexpr double kGridTolerance = 3.552713678800501e-15;  // 2^-48
// The tolerance is relative to the larger magnitude, with a floor of 1, so below 1 it is absolute.
// A one-ulp difference at 1.4 (about 2.2e-16) lies well inside 1.4 · 2^-48 ≈ 5e-15 and counts as
// equal.
bool near(double a, double b) { return std::abs(a - b) <= kGridTolerance * std::max({std::abs(a), std::abs(b), 1.0}); }

// Cap on nominal steps, checked in double before the cast so the cast cannot overflow.
constexpr std::uint64_t kStepBound = 10'000'000;
// Each grid time stores every particle once.
constexpr std::uint64_t kSampleBound = 100'000'000;

Result<std::uint64_t> nominal_steps(double duration, double step) {
  if (!fin(duration) || duration < 0 || !fin(step) || !(step > 0))
    return std::unexpected(pass::invalid("duration must be finite/nonnegative and step positive"));
  // Rounded up, so a trailing partial step still counts: a duration of zero gives zero steps.
  const double steps = std::ceil(duration / step);
  if (steps > static_cast<double>(kStepBound))
    return std::unexpected(pass::invalid("replay exceeds 10000000 nominal steps"));
  return static_cast<std::uint64_t>(steps);
}

// A replay too long to record is refused before anything is prepared for
// it: the grid holds at least the nominal times and the cycle's end (no
// other time displaces them), and the rope samples cheaply (linear in its
// particles) to count them. A spec that does not sample is left for the
// registry to refuse with its own text.
Result<void> fits_recording(double duration, const pass::RopePass& rope) {
  auto n = nominal_steps(duration, rope.step);
  if (!n) return std::unexpected(std::move(n.error()));
  // One time for a zero-length cycle. Otherwise there are n nominal times plus the end, unless the
  // last nominal time already lands on it. With duration 1.0 and step 0.3, 3 · 0.3 = 0.9 is not
  // near 1.0, so there are 5 times.
  const std::uint64_t times =
      *n == 0 ? 1 : *n + (near(static_cast<double>(*n - 1) * rope.step, duration) ? 0 : 1);
  // Sampling here only counts particles. A spec that fails to sample is not refused here.
  const auto sampled = tarvex_rope::sample_rope(rope.spec);
  if (!sampled) return {};
  const std::uint64_t particles = sampled->particle_count();
  // The product is compared in double so that a huge count cannot wrap around in 64-bit integers
  // before the comparison.
  if (static_cast<double>(times) * static_cast<double>(particles) > static_cast<double>(kSampleBound))
    return std::unexpected(pass::invalid(cat("the replay would store at least ", times * particles,
                                             " particle samples (", particles, " particles at ", times,
                                             " times; at most 100000000): raise the step or the spacing")));
  return {};
}
}  // namespace

// Accepts a pose whose position is finite and whose quaternion's squared norm is within 1e-8 of 1.
// A NaN component makes `n2` non-finite and is refused with the rest.
Result<engine::RigidPose> PoseData::native() const {
  const auto& q = quaternion;
  const double n2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  if (!fin(position[0]) || !fin(position[1]) || !fin(position[2]) || !fin(n2) || std::abs(n2 - 1) > 1e-8)
    return std::unexpected(pass::invalid("pose must be finite with a unit quaternion"));
  return engine::RigidPose{q, position};
}

// Position is interpolated linearly. The rotation uses a normalized linear blend of the
// quaternions, so the result is a unit quaternion for any `s` between the two endpoints.
PoseData PoseData::interpolate(const PoseData& a, const PoseData& b, double s) {
  PoseData out;
  for (int i = 0; i < 3; ++i) out.position[i] = a.position[i] + s * (b.position[i] - a.position[i]);
  double d = 0;
  for (int i = 0; i < 4; ++i) d += a.quaternion[i] * b.quaternion[i];
  // q and -q are the same rotation, so with a negative dot product `b` is flipped to blend along
  // the shorter arc.
  const double sigma = d < 0 ? -1.0 : 1.0;
  std::array<double, 4> q;
  for (int i = 0; i < 4; ++i) q[i] = a.quaternion[i] + s * (sigma * b.quaternion[i] - a.quaternion[i]);
  const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (int i = 0; i < 4; ++i) out.quaternion[i] = q[i] / len;
  return out;
}

// PoseData stores position first and the quaternion in x, y, z, w order, which `native` passes on
// to the engine pose unchanged.
PoseData PoseData::from(const zorvane_base::Pose& p) { return {p.xyz(), p.quat_xyzw()}; }

// ---- shape bridge ----------------------------------------------------------------------

namespace shape_bridge {

namespace {
Vec3 v3(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }
}  // namespace

// Copies a collision shape into plain data by kind: ball, cuboid, cylinder, triangle mesh, convex
// polyhedron, and compounds with their children copied recursively. Values are not checked here:
// `reconstruct` refuses bad dimensions or indices when the engine shape is built.
Result<ShapeData> extract(const zorvane_collide::Shape& s) {
  using K = zorvane_collide::Shape::Kind;
  switch (s.kind()) {
    case K::Ball: return ShapeData{shape::Ball{s.radius()}};
    case K::Cuboid: return ShapeData{shape::Cuboid{v3(s.half_extents())}};
    case K::Cylinder: return ShapeData{shape::Cylinder{s.half_height(), s.radius()}};
    case K::TriMesh: {
      shape::TriMesh m;
      for (const auto& p : s.points()) m.vertices.push_back(v3(p));
      m.indices.assign(s.triangles().begin(), s.triangles().end());
      return ShapeData{std::move(m)};
    }
    case K::ConvexPolyhedron: {
      shape::ConvexMesh m;
      for (const auto& p : s.points()) m.vertices.push_back(v3(p));
      // Each face loop as a fan of triangles.
      for (const auto& face : s.faces())
        for (std::size_t k = 1; k + 1 < face.size(); ++k) m.indices.push_back({face[0], face[k], face[k + 1]});
      return ShapeData{std::move(m)};
    }
    case K::Compound: {
      shape::Compound c;
      for (const auto& child : s.children()) {
        // The first child that cannot be copied fails the whole compound, so the compound never
        // holds a partial set of children.
        auto inner = extract(*child.shape);
        if (!inner) return std::unexpected(std::move(inner.error()));
        c.children.emplace_back(PoseData::from(child.pose), std::make_shared<ShapeData>(std::move(*inner)));
      }
      return ShapeData{std::move(c)};
    }
  }
  // Reached by any kind the switch does not return for. Such a shape is refused rather than
  // approximated by a nearby kind.
  return std::unexpected(pass::invalid("unsupported shape; no approximation"));
}

// Validates plain shape data and builds the matching engine shape. Each refusal is an input error,
// so `owned_by` can name the proxy it belongs to.
Result<engine::ShapeRef> reconstruct(const ShapeData& data) {
  const auto fail = [](std::string_view t) { return std::unexpected(pass::invalid(std::string(t))); };
  constexpr std::string_view kDims = "shape dimensions must be finite and positive";
  constexpr std::string_view kVertex = "non-finite shape vertex or normal";
  // Refuses NaN, zero and negative values alike.
  const auto pos = [](double v) { return fin(v) && v > 0; };
  const auto fin3 = [](const Vec3& v) { return fin(v[0]) && fin(v[1]) && fin(v[2]); };
  return std::visit(
      [&](const auto& s) -> Result<engine::ShapeRef> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, shape::Ball>) {
          if (!pos(s.radius)) return fail(kDims);
          return engine::make_ball(s.radius);
        } else if constexpr (std::is_same_v<T, shape::Cuboid>) {
          if (!pos(s.half_extents[0]) || !pos(s.half_extents[1]) || !pos(s.half_extents[2])) return fail(kDims);
          return engine::make_cuboid(s.half_extents);
        } else if constexpr (std::is_same_v<T, shape::Capsule>) {
          if (!fin3(s.a) || !fin3(s.b)) return fail(kVertex);
          if (!pos(s.radius)) return fail(kDims);
          return engine::make_capsule(s.a, s.b, s.radius);
        } else if constexpr (std::is_same_v<T, shape::Cylinder> || std::is_same_v<T, shape::Cone>) {
          if (!pos(s.half_height) || !pos(s.radius)) return fail(kDims);
          if constexpr (std::is_same_v<T, shape::Cylinder>) return engine::make_cylinder(s.half_height, s.radius);
          else return engine::make_cone(s.half_height, s.radius);
        } else if constexpr (std::is_same_v<T, shape::HalfSpace>) {
          if (!fin3(s.normal)) return fail(kVertex);
          // The normal is scaled to unit length before it reaches the engine. A squared length
          // below 1e-24, a length below 1e-12, is refused as zero.
          const double l2 = s.normal[0] * s.normal[0] + s.normal[1] * s.normal[1] + s.normal[2] * s.normal[2];
          if (l2 < 1e-24) return fail("zero halfspace normal");
          const double l = std::sqrt(l2);
          return engine::make_halfspace({s.normal[0] / l, s.normal[1] / l, s.normal[2] / l});
        } else if constexpr (std::is_same_v<T, shape::Triangle>) {
          for (const auto& p : s.points)
            if (!fin3(p)) return fail(kVertex);
          return engine::make_triangle(s.points[0], s.points[1], s.points[2]);
        } else if constexpr (std::is_same_v<T, shape::TriMesh> || std::is_same_v<T, shape::ConvexMesh>) {
          // An empty mesh and a bad index share one message. Every index of every triangle must
          // name an existing vertex.
          if (s.vertices.empty() || s.indices.empty()) return fail("empty mesh or out-of-range triangle index");
          for (const auto& t : s.indices)
            for (auto i : t)
              if (i >= s.vertices.size()) return fail("empty mesh or out-of-range triangle index");
          for (const auto& v : s.vertices)
            if (!fin3(v)) return fail(kVertex);
          // Triangle-mesh failures carry the engine's own text. Convex-surface failures get a
          // fixed message.
          if constexpr (std::is_same_v<T, shape::TriMesh>) {
            auto m = engine::make_trimesh(s.vertices, s.indices);
            if (!m) return fail(cat("triangle mesh: ", m.error()));
            return *m;
          } else {
            auto m = engine::make_convex_mesh(s.vertices, s.indices);
            if (!m) return fail("invalid convex surface");
            return *m;
          }
        } else {
          // Only primitive children are accepted. A nested compound or a triangle mesh is refused,
          // not flattened, and each child pose must pass `native`.
          if (s.children.empty()) return fail("empty compound");
          for (const auto& [pose, child] : s.children)
            if (std::holds_alternative<shape::TriMesh>(child->value) || std::holds_alternative<shape::Compound>(child->value))
              return fail("native compound cannot contain composite shapes; no approximation");
          std::vector<std::pair<engine::RigidPose, engine::ShapeRef>> built;
          for (const auto& [pose, child] : s.children) {
            auto p = pose.native();
            if (!p) return std::unexpected(std::move(p.error()));
            auto c = reconstruct(*child);
            if (!c) return std::unexpected(std::move(c.error()));
            built.emplace_back(*p, *c);
          }
          return engine::make_compound(built);
        }
      },
      data.value);
}

}  // namespace shape_bridge

// ---- preparation -------------------------------------------------------------------------

namespace pass {

// Poses one robot link at any time from the robot's joint trajectory and base spans. When this is
// set, `Proxy::pose_at` uses it instead of blending between the baked samples.
struct LinkMotion {
  std::shared_ptr<const zorvane_model::RobotModel> model;
  zorvane_model::LinkIndex link;
  zorvane_traj::JointTrajectory trajectory;
  zorvane_scene::rollout::RobotTrack track;  // for its base spans
  zorvane_base::Pose base;                   // the scene's base pose, for a robot without base spans
  // Joint positions of the last call: the replay asks once a grid time per
  // link, on its one thread, and allocates nothing for it.
  mutable std::vector<double> q;

  PoseData pose_at(double t) const {
    using zorvane_scene::rollout::SequenceTimeline;
    trajectory.sample_into(t, q);
    // A time with no base span falls back to the scene's base pose for the robot.
    const auto X_WB = SequenceTimeline::base_pose(track, t).value_or(base);
    // The joint count was checked when the proxy's samples were posed.
    return PoseData::from(zorvane_kin::link_pose(*model, q, X_WB, link).value());
  }
};

// Without a motion, the pose is blended between the two baked samples around `t`. `upper_bound` -
// 1 finds the last sample time at or before `t`. For times {0, 1, 2} and t = 1.5, that gives k =
// 1, k2 = 2 and s = 0.5. A time before the first sample gives the first pose; a time at or after
// the last gives the last pose. The times must be non-empty and strictly increasing.
PoseData Proxy::pose_at(double t) const {
  if (motion) return motion->pose_at(t);
  const auto last = times.size() - 1;
  std::size_t k = 0;
  if (t >= times[0]) k = static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), t) - times.begin()) - 1;
  const std::size_t k2 = std::min(k + 1, last);
  double s = 0;
  // The clamp holds `s` in [0, 1], and the `k != last` test avoids dividing by a zero span at the
  // last sample.
  if (k != last) s = std::clamp((t - times[k]) / (times[k2] - times[k]), 0.0, 1.0);
  return PoseData::interpolate(poses[k], poses[k2], s);
}

namespace {

// An obstacle's baked track at the studio's sample times, as its timeline
// message samples it: its pose at each (one pose when it never changes)
// and whether it is hidden at any. Found one time after the other, each
// robot's links posed for that time alone: the whole message would hold
// every link of every robot at every time at once (gigabytes over a
// day-long cycle), and it answers no Ctrl-C while it is built.
struct ObjectSamples {
  // Either one pose per sample time, or a single pose when every sample is equal.
  std::vector<PoseData> poses;
  // Set when the track hides the obstacle at any sample time.
  bool hidden = false;
};

// At each time, every robot's links are posed first, because `span_pose` may place the obstacle
// relative to a link. The obstacle's pose is then taken from its spans, or the identity when no
// span covers that time. The interrupt poller is ticked once per time.
Result<ObjectSamples> object_samples(const zorvane_scene::Scene& scene,
                                     const zorvane_scene::rollout::SequenceTimeline& timeline,
                                     const zorvane_scene::rollout::ObjectTrack& track, std::span<const double> times,
                                     zorvane_base::InterruptPoller& interrupts) {
  using zorvane_scene::rollout::SequenceTimeline;
  std::vector<zorvane_traj::JointTrajectory> trajectories;
  // Each robot's trajectory is built once, not once per sample time.
  for (const auto& r : timeline.robots) trajectories.push_back({r.times, r.positions, r.velocities});
  // One pose list per robot, overwritten at each time, so memory does not grow with the number of
  // times.
  std::vector<std::vector<zorvane_base::Pose>> links(scene.robots.size());
  ObjectSamples out;
  out.poses.reserve(times.size());
  for (const double t : times) {
    interrupts.tick();
    for (std::size_t i = 0; i < scene.robots.size(); ++i) {
      const auto& robot = scene.robots[i];
      const auto q = trajectories[i].sample(t);
      const auto base = SequenceTimeline::base_pose(timeline.robots[i], t).value_or(robot.base_pose);
      auto poses = zorvane_kin::forward_kinematics_with_base(*robot.model, q, base);
      // Forward kinematics is refused here only as a joint-count mismatch, which is the text
      // reported.
      if (!poses)
        return std::unexpected(
            invalid(cat("expected ", robot.model->actuated.size(), " joint positions, got ", q.size())));
      links[i] = std::move(*poses);
    }
    const auto pose = zorvane_scene::wire::pose_msg(
        SequenceTimeline::span_pose(track.spans, links, t).value_or(zorvane_base::Pose::identity()));
    out.poses.push_back({pose.position, pose.quaternion});
    if (!SequenceTimeline::object_visible(track, t)) out.hidden = true;
  }
  const auto same = [&](const PoseData& p) {
    return p.position == out.poses[0].position && p.quaternion == out.poses[0].quaternion;
  };
  // Equal means bit-for-bit equal position and quaternion. A single sample is never collapsed,
  // since it is already one pose.
  if (out.poses.size() > 1 && std::all_of(out.poses.begin(), out.poses.end(), same)) out.poses.resize(1);
  return out;
}

}  // namespace

// Validates the timeline against the scene and the pass, then builds one proxy per distinct link
// binding and one per named obstacle, and copies the signal lanes. The first refusal returns, and
// nothing is kept.
Result<Bake> bake(const zorvane_scene::Scene& scene, const zorvane_scene::rollout::SequenceTimeline& timeline,
                  const RopePass& pass) {
  using zorvane_scene::rollout::SequenceTimeline;
  // The size check runs before any posing, so an oversized replay costs almost nothing to refuse.
  if (auto fits = fits_recording(timeline.duration, pass); !fits) return std::unexpected(std::move(fits.error()));
  // Robot tracks are matched to scene robots by index, so both the count and each name at the same
  // position must agree.
  if (timeline.robots.size() != scene.robots.size())
    return std::unexpected(invalid("robot track names/order do not match the scene"));
  for (std::size_t i = 0; i < scene.robots.size(); ++i)
    if (timeline.robots[i].name != scene.robots[i].name)
      return std::unexpected(invalid("robot track names/order do not match the scene"));
  for (std::size_t i = 0; i < scene.robots.size(); ++i) {
    const auto& t = timeline.robots[i];
    const std::size_t dof = scene.robots[i].model->actuated.size();
    // A cycle may end while a motion still runs (its last step ends on a
    // timer): the track keeps the motion's knots past the end, and the
    // pass samples it only up to the end.
    bool ok = !t.times.empty() && t.positions.size() == t.times.size() && t.velocities.size() == t.times.size() &&
              t.times.front() == 0 && (t.times.back() > timeline.duration || near(t.times.back(), timeline.duration));
    for (std::size_t k = 0; ok && k < t.times.size(); ++k) {
      // Times must be finite and strictly increasing, and every knot must carry one position and
      // one velocity per actuated joint, all finite.
      ok = fin(t.times[k]) && (k == 0 || t.times[k] > t.times[k - 1]) && t.positions[k].size() == dof &&
           t.velocities[k].size() == dof;
      for (std::size_t j = 0; ok && j < dof; ++j) ok = fin(t.positions[k][j]) && fin(t.velocities[k][j]);
    }
    if (!ok) return std::unexpected(invalid(cat("invalid trajectory for robot ", scene.robots[i].name)));
  }
  // Preparing a long cycle takes a while: Ctrl-C is answered here too.
  zorvane_base::InterruptPoller interrupts;
  // The studio's sample times, for links and obstacles alike (every robot
  // is sampled at the first one's).
  const auto times = zorvane_session::timeline_msg_times(timeline);
  // The set merges collision links and gripper links, so a link named both ways gets one proxy.
  // Proxies come out in `LinkBinding` order.
  std::set<LinkBinding> bindings(pass.links.begin(), pass.links.end());
  for (const auto& g : pass.grippers) bindings.insert({g.robot, g.link});
  Bake out;
  out.duration = timeline.duration;
  for (const auto& b : bindings) {
    std::size_t r = 0;
    while (r < scene.robots.size() && scene.robots[r].name != b.robot) ++r;
    if (r == scene.robots.size()) return std::unexpected(invalid(cat("unknown robot ", b.robot)));
    const auto& robot = scene.robots[r];
    const auto link = robot.model->link_index(b.link);
    if (!link) return std::unexpected(invalid(cat("unknown link ", b.robot, "/", b.link)));
    Proxy p;
    p.name = cat(b.robot, "/", b.link);
    p.times = times;
    // `drive` requires the last proxy time to equal the duration exactly, so the last studio time
    // is overwritten with it.
    p.times.back() = timeline.duration;
    const zorvane_traj::JointTrajectory traj{timeline.robots[r].times, timeline.robots[r].positions,
                                             timeline.robots[r].velocities};
    // The baked samples stay in the proxy even though `motion` poses it at run time. `drive`
    // validates every one of them and places the body at the first.
    for (double t : p.times) {
      interrupts.tick();
      const auto base = SequenceTimeline::base_pose(timeline.robots[r], t).value_or(robot.base_pose);
      const auto q = traj.sample(t);
      auto poses = zorvane_kin::forward_kinematics_with_base(*robot.model, q, base);
      if (!poses)
        return std::unexpected(
            invalid(cat("expected ", robot.model->actuated.size(), " joint positions, got ", q.size())));
      p.poses.push_back(PoseData::from((*poses)[link->value()]));
    }
    // The motion holds its own copies of the trajectory, the base track and the scene base pose,
    // plus an empty joint buffer sized next.
    auto motion = std::make_shared<LinkMotion>(LinkMotion{robot.model, *link, traj, timeline.robots[r], robot.base_pose, {}});
    motion->q.resize(robot.model->actuated.size());
    p.motion = std::move(motion);
    // A link only a gripper brought in grips and does not collide.
    if (std::find(pass.links.begin(), pass.links.end(), b) != pass.links.end()) {
      const auto& parts = robot.collider->links[link->value()];
      const auto& L = robot.model->links[link->value()];
      // The collider must hold one part per source geometry: collisions, or visuals when the link
      // has no collisions. Any other count means parts were dropped, and it is refused.
      const std::size_t source = L.collisions.empty() ? L.visuals.size() : L.collisions.size();
      if (parts.size() != source)
        return std::unexpected(invalid(cat(b.robot, "/", b.link, " has omitted source collision geometry")));
      for (const auto& part : parts) {
        auto s = shape_bridge::extract(*part.shape);
        if (!s) return std::unexpected(owned_by(p.name, std::move(s.error())));
        p.shapes.emplace_back(PoseData::from(part.pose), std::move(*s));
      }
    }
    out.proxies.push_back(std::move(p));
  }
  // Every obstacle must exist and be enabled. Its track is the first timeline object of the same
  // name, and without one the scene pose is used.
  for (const auto& name : pass.obstacles) {
    const auto index = scene.obstacle_index(name);
    if (!index) return std::unexpected(invalid(cat("unknown obstacle ", name)));
    const auto& o = scene.obstacles[index->value()];
    if (!o.enabled) return std::unexpected(invalid(cat("disabled obstacle ", name)));
    const zorvane_scene::rollout::ObjectTrack* track = nullptr;
    for (const auto& t : timeline.objects)
      if (t.name == name) {
        track = &t;
        break;
      }
    std::optional<ObjectSamples> baked;
    if (track) {
      auto sampled = object_samples(scene, timeline, *track, times, interrupts);
      if (!sampled) return std::unexpected(std::move(sampled.error()));
      // Any sample time at which the obstacle is hidden refuses the whole bake.
      if (sampled->hidden)
        return std::unexpected(invalid(cat("obstacle ", name, " has visibility/stow transitions; not supported")));
      baked = std::move(*sampled);
    }
    Proxy p;
    p.name = cat("obstacle/", name);
    // The last time is the cycle's end itself: without robots the times are
    // (d · i) / n, and (d · n) / n rounds past d for one cycle in twelve
    // (0.1 s, 0.4 s). A robot-free cycle of no length is sampled once: two
    // equal samples would be a repeated time.
    p.times = times;
    p.times.back() = timeline.duration;
    if (scene.robots.empty() && timeline.duration == 0) p.times.resize(1);
    // A moving obstacle keeps its per-time poses. A still one gets its single pose, baked or from
    // the scene, repeated once per time.
    if (baked && baked->poses.size() > 1) {
      p.poses = std::move(baked->poses);
    } else {
      const PoseData one = baked ? baked->poses[0] : PoseData::from(o.pose);
      p.poses.assign(p.times.size(), one);
    }
    // Obstacle shapes come from the scene's collider parts, each with its part pose.
    for (const auto& part : scene.colliders[index->value()]->parts) {
      auto s = shape_bridge::extract(*part.shape);
      if (!s) return std::unexpected(owned_by(p.name, std::move(s.error())));
      p.shapes.emplace_back(PoseData::from(part.pose), std::move(*s));
    }
    out.proxies.push_back(std::move(p));
  }
  // Lanes are copied as they are. `drive` merges and validates them.
  for (const auto& lane : timeline.signals) out.signals.push_back({lane.name, lane.edges});
  return out;
}

// ---- replay --------------------------------------------------------------------------------

namespace {

// The one world id under which the rope set and every call on it are made.
const tarvex_rope::WorldId kWorld{6};

// Maps a double to an integer whose order matches the numeric order. For negative values every bit
// but the sign is flipped, which reverses their order. -0.0 maps to -1 and +0.0 to 0, so the two
// zeros sort next to each other but stay distinct.
std::int64_t total_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// Replay state for one gripper binding: its signal lane, the attachment it holds while closed, its
// proxy body, and a cursor into the lane's changes.
struct Gripper {
  const GripperBinding* binding;
  const Signal* signal;
  std::optional<tarvex_rope::AttachmentHandle> held;
  std::string body_name;
  engine::BodyHandle body;
  std::size_t next_change;  // the first change of the signal not yet met on the grid
};

}  // namespace

// Validates the bake, builds the time grid, builds the world, then steps through the grid. At each
// grid time it applies attachment commands, records the scene-track frame and a pre-step capture,
// moves the proxies toward the next time, steps, inspects, checks strain and captures post-step.
// Any error returns at once, discarding the world.
Result<track::Replay> drive(const Bake& bake, const RopePass& pass, Frames frames) {
  using namespace tarvex_rope;
  // A. Inputs and grid.
  const auto steps = nominal_steps(bake.duration, pass.step);
  if (!steps) return std::unexpected(std::move(steps.error()));
  const std::uint64_t n = *steps;
  zorvane_base::InterruptPoller interrupts;
  std::set<std::string> names;
  std::map<std::string, const Proxy*> by_name;
  for (const auto& p : bake.proxies) {
    // Proxy names must be unique. Clocks must be non-empty and strictly increasing, start at
    // exactly 0 and end at exactly the duration, with one pose per time.
    bool ok = names.insert(p.name).second && !p.times.empty() && p.poses.size() == p.times.size() &&
              p.times.front() == 0 && p.times.back() == bake.duration;
    for (std::size_t k = 0; ok && k < p.times.size(); ++k) ok = fin(p.times[k]) && (k == 0 || p.times[k] > p.times[k - 1]);
    if (!ok) return std::unexpected(invalid(cat("invalid proxy clock/name ", p.name)));
    for (const auto& pose : p.poses)
      if (auto ok2 = pose.native(); !ok2) return std::unexpected(std::move(ok2.error()));
    by_name[p.name] = &p;
  }
  // Lanes as the bake writes them: the level before the cycle, then every
  // change, so a cycle whose first step raises a signal starts (0, low),
  // (0, high). Changes at one instant merge and the last level wins, as a
  // lane's level at a time is its last change at that time.
  std::vector<Signal> lanes;
  lanes.reserve(bake.signals.size());
  {
    std::set<std::string> signal_names;
    for (const auto& s : bake.signals) {
      Signal& lane = lanes.emplace_back(Signal{s.name, {}});
      lane.changes.reserve(s.changes.size());
      for (const auto& change : s.changes) {
        // Consecutive changes at the same time collapse into one, keeping the later level: (0,
        // low), (0, high) becomes (0, high).
        if (!lane.changes.empty() && lane.changes.back().first == change.first) lane.changes.back().second = change.second;
        else lane.changes.push_back(change);
      }
      // After merging, each lane must have a unique name and a first change at exactly 0, and its
      // times must be finite, within [0, duration] and strictly increasing.
      bool ok = signal_names.insert(s.name).second && !lane.changes.empty() && lane.changes.front().first == 0;
      for (std::size_t k = 0; ok && k < lane.changes.size(); ++k) {
        const double t = lane.changes[k].first;
        ok = fin(t) && t >= 0 && t <= bake.duration && (k == 0 || t > lane.changes[k - 1].first);
      }
      if (!ok) return std::unexpected(invalid(cat("invalid signal ", s.name)));
    }
  }
  std::vector<Gripper> grippers;
  for (const auto& g : pass.grippers) {
    const std::string body = cat(g.robot, "/", g.link);
    // A gripper needs the proxy `bake` made for its link and a lane named by its signal. The
    // `Gripper` keeps a pointer into `lanes`, which is not resized after this.
    if (!by_name.contains(body)) return std::unexpected(invalid(cat("missing proxy ", body)));
    const auto it = std::find_if(lanes.begin(), lanes.end(), [&](const Signal& s) { return s.name == g.signal; });
    if (it == lanes.end()) return std::unexpected(invalid(cat("unknown signal ", g.signal)));
    grippers.push_back({&g, &*it, std::nullopt, body, {}, 0});
  }
  // The grid starts from 0, the duration and every gripper change time, sorted and deduplicated by
  // exact bit pattern. Times already on the grid are never dropped later, so every change time
  // stays a grid time exactly.
  std::vector<double> grid{0.0, bake.duration};
  for (const auto& g : grippers)
    for (const auto& [t, level] : g.signal->changes) grid.push_back(t);
  std::sort(grid.begin(), grid.end(), [](double a, double b) { return total_key(a) < total_key(b); });
  grid.erase(std::unique(grid.begin(), grid.end(), [](double a, double b) { return total_key(a) == total_key(b); }),
             grid.end());
  // The clock's times join the grid one after the other, in this order:
  // the nominal times, 0, the duration, each proxy's sample times, each
  // gripper's change times. A time near the grid time at or after it, or
  // the one before it, is dropped. Each run of the clock increases, so a
  // run merges into the grid in one pass (no time of the run lies after a
  // later one), and the grid is made in time linear in the cycle.
  std::vector<double> merged;
  // Merges one increasing run of times into the grid. A time near the next grid time, or near the
  // last time already merged, is skipped. For grid {0, 1.0} and nominal times 0, 0.3, 0.6, 0.9,
  // the time 0 is skipped as near 0, the others are added, and the tail 1.0 is appended, giving
  // {0, 0.3, 0.6, 0.9, 1.0}.
  const auto merge = [&](std::size_t count, auto&& at) {
    merged.clear();
    merged.reserve(grid.size() + count);
    std::size_t g = 0;
    for (std::size_t k = 0; k < count; ++k) {
      interrupts.tick();
      const double t = at(k);
      while (g < grid.size() && grid[g] < t) merged.push_back(grid[g++]);
      if ((g < grid.size() && near(grid[g], t)) || (!merged.empty() && near(merged.back(), t))) continue;
      merged.push_back(t);
    }
    // Grid times after the run's last time are appended in order.
    merged.insert(merged.end(), grid.begin() + static_cast<std::ptrdiff_t>(g), grid.end());
    grid.swap(merged);
  };
  merge(n, [&](std::size_t i) { return static_cast<double>(i) * pass.step; });
  merge(1, [](std::size_t) { return 0.0; });
  merge(1, [&](std::size_t) { return bake.duration; });
  // A proxy time within grid tolerance of a nominal time is skipped, so studio times that match
  // nominal steps add nothing.
  for (const auto& p : bake.proxies) merge(p.times.size(), [&](std::size_t k) { return p.times[k]; });
  for (const auto& g : grippers) merge(g.signal->changes.size(), [&](std::size_t k) { return g.signal->changes[k].first; });
  // Swapping with an empty vector releases the scratch buffer's memory, which clearing alone would
  // keep.
  std::vector<double>().swap(merged);

  // Each grid time stores every particle once: counted before the engine
  // builds a body the replay could never record.
  if (const auto sampled = tarvex_rope::sample_rope(pass.spec)) {
    const auto particles = sampled->particle_count();
    if (static_cast<double>(grid.size()) * static_cast<double>(particles) > static_cast<double>(kSampleBound))
      return std::unexpected(invalid(cat("the replay would store ", grid.size() * particles,
                                         " particle samples (at most 100000000)")));
  }

  // B. World, registry, recording.
  engine::World world;
  // The timestep set here is overwritten at every grid time with the gap to the next one.
  world.set_gravity({0, 0, -9.81});
  world.set_timestep(pass.step);
  // One rope set in the fixed world, holding the single rope of this pass.
  auto set = RopeSet::make(kWorld);
  if (!set) return std::unexpected(registry(std::move(set.error())));
  auto rope = set->insert(kWorld, world, pass.spec);
  if (!rope) return std::unexpected(registry(std::move(rope.error())));
  // The label string names the coordinate system and the coupling, the same two the scene track
  // states below.
  auto recording = output::RopeTrack::make(pass.spec.name, "right-handed Z-up SI; baked_one_way_no_source_reaction", world);
  if (!recording) return std::unexpected(out_error(std::move(recording.error())));
  {
    auto view = set->centerline(kWorld, world, *rope);
    if (!view) return std::unexpected(registry(std::move(view.error())));
    if (auto ok = recording->register_rope(*view); !ok) return std::unexpected(out_error(std::move(ok.error())));
  }
  std::map<std::string, engine::BodyHandle> bodies;
  std::vector<std::pair<const Proxy*, engine::BodyHandle>> proxy_bodies;
  // Each proxy becomes a position-driven kinematic body at its first pose, with a 3 mm sphere
  // marker for display. Its shapes become colliders with the rope's friction. The first pose was
  // already validated above, so dereferencing it is sound.
  for (const auto& p : bake.proxies) {
    const auto first = p.poses.front().native();
    const auto body = world.insert_body(engine::BodyKind::KinematicPositionBased, *first);
    output::DisplayObject marker;
    marker.sphere = true;
    marker.radius_m = 0.003;
    marker.name = p.name;
    marker.role = "kinematic_proxy_marker";
    marker.translation = first->translation;
    marker.rotation = first->rotation;
    marker.body = body;
    if (auto ok = recording->add_display_object(marker); !ok) return std::unexpected(out_error(std::move(ok.error())));
    for (const auto& [pose, shape] : p.shapes) {
      auto built = shape_bridge::reconstruct(shape);
      if (!built) return std::unexpected(owned_by(p.name, std::move(built.error())));
      auto local = pose.native();
      if (!local) return std::unexpected(owned_by(p.name, std::move(local.error())));
      world.insert_collider(body, *built, *local, pass.spec.collision.friction, 0, std::nullopt, 1.0);
    }
    bodies[p.name] = body;
    proxy_bodies.emplace_back(&p, body);
  }
  // Besides filling the scene track, this view gives the strain check after each step its particle
  // positions and rest lengths.
  auto view0 = set->get(kWorld, world, *rope);
  if (!view0) return std::unexpected(registry(std::move(view0.error())));
  zorvane_scene::wire::RopeTrack scene_track;
  scene_track.name = pass.spec.name;
  scene_track.segments = view0->sampled->edges;
  scene_track.radius_m = pass.spec.collision.radius_m;
  scene_track.coupling = "baked_one_way_no_source_reaction";
  scene_track.coordinate_system = "right-handed Z-up SI";
  scene_track.solver = engine::solver_name();
  std::vector<AttachmentCommand> initial;
  // What declared each command of a batch, and what holds each particle
  // held: a particle taken twice is refused in those words.
  std::vector<std::string> initial_origins;
  // Pins come first in the initial batch. `initial_origins` stays index-parallel to `initial`, so
  // a batch index maps to the text naming what declared it.
  for (std::size_t k = 0; k < pass.pins.size(); ++k) {
    initial.push_back(command::PinAt{*rope, pass.pins[k].first, pass.pins[k].second});
    initial_origins.push_back(cat("pins[", k, "]"));
  }
  // Maps each held particle to the text of what holds it, used to word refusals for taking a
  // particle twice.
  std::map<std::uint32_t, std::string> holders;
  std::vector<engine::BodyHandle> connector_bodies;
  for (const auto& c : pass.connectors) {
    // The declaration refuses an empty or repeated name and a bad mass in
    // its own words; a name a proxy holds is known only here.
    if (by_name.contains(c.name))
      return std::unexpected(invalid(cat("connector `", c.name, "` of rope `", pass.spec.name,
                                         "` takes the name of a link or obstacle the rope meets; name it otherwise")));
    // `names` already holds every proxy name, so connector names must be unique among proxies and
    // connectors together.
    if (c.name.empty() || !names.insert(c.name).second || !fin(c.mass_kg) || !(c.mass_kg > 0))
      return std::unexpected(invalid("duplicate/empty connector name or invalid mass"));
    zorvane_scene::wire::RopeConnectorTrack ct;
    // Only a ball or a cuboid connector has a display form here. Any other shape is refused.
    if (const auto* b = std::get_if<shape_bridge::shape::Ball>(&c.shape.value)) {
      ct.shape = "sphere";
      ct.dimensions_m = {b->radius};
    } else if (const auto* q = std::get_if<shape_bridge::shape::Cuboid>(&c.shape.value)) {
      ct.shape = "cuboid";
      ct.dimensions_m = {q->half_extents[0], q->half_extents[1], q->half_extents[2]};
    } else {
      return std::unexpected(invalid("dynamic connector display supports only exact sphere/cuboid"));
    }
    auto pose = c.pose.native();
    if (!pose) return std::unexpected(std::move(pose.error()));
    auto built = shape_bridge::reconstruct(c.shape);
    if (!built) return std::unexpected(std::move(built.error()));
    const auto body = world.insert_body(engine::BodyKind::Dynamic, *pose);
    // A connector is a dynamic body carrying its mass on a collider at the identity local pose,
    // attached to its rope location in the first batch.
    world.insert_collider(body, *built, {}, pass.spec.collision.friction, 0, c.mass_kg, 1.0);
    initial.push_back(command::AttachToBody{*rope, c.location, body});
    // The index counts connectors only. With 2 pins, the first connector's origin is
    // "connectors[0] (`name`)".
    initial_origins.push_back(cat("connectors[", initial_origins.size() - pass.pins.size(), "] (`", c.name, "`)"));
    connector_bodies.push_back(body);
    ct.name = c.name;
    ct.mass_kg = c.mass_kg;
    scene_track.connectors.push_back(std::move(ct));
  }
  // Each gripper's body name was checked against the proxies, which all have bodies, so `at` finds
  // it.
  for (auto& g : grippers) g.body = bodies.at(g.body_name);

  // Resolves a rope location to a particle index through a fresh view. A failure becomes an input
  // error that names the rope and the field.
  const auto resolve = [&](const RopeLocation& where) -> Result<std::uint32_t> {
    auto view = set->get(kWorld, world, *rope);
    if (!view) return std::unexpected(registry(std::move(view.error())));
    auto r = view->sampled->resolve_location(where);
    if (!r)
      return std::unexpected(invalid(cat("rope ", zorvane_base::debug_str(r.error().rope), ", ", r.error().field, ": ",
                                         kind_text(r.error().kind))));
    return r->particle;
  };
  const auto gripper_name = [&](std::size_t gi) {
    const auto& g = pass.grippers[gi];
    return cat("grippers[", gi, "] (", g.robot, "/", g.link, " on `", g.signal, "`)");
  };
  // A batch that takes a particle a pin, connector or grip holds already,
  // or takes one particle twice: which declared what, when.
  const auto taken_twice = [&](const tarvex_rope::RopeSetError& e, const std::vector<AttachmentCommand>& batch,
                               const std::vector<std::string>& origins, double t) -> std::optional<std::string> {
    std::uint32_t particle = 0;
    if (const auto* a = std::get_if<tarvex_rope::set_error::AlreadyConstrained>(&e.kind)) particle = a->particle;
    else if (const auto* c = std::get_if<tarvex_rope::set_error::ConflictingCommands>(&e.kind)) particle = c->particle;
    else return std::nullopt;
    auto view = set->get(kWorld, world, *rope);
    if (!view) return std::nullopt;
    std::vector<std::string> takers;
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const RopeLocation* where = nullptr;
      if (const auto* pin = std::get_if<command::PinAt>(&batch[k])) where = &pin->location;
      if (const auto* attach = std::get_if<command::AttachToBody>(&batch[k])) where = &attach->location;
      if (!where) continue;
      const auto r = view->sampled->resolve_location(*where);
      if (r && r->particle == particle) takers.push_back(origins[k]);
    }
    const std::string when = cat(" of rope `", pass.spec.name, "` at ", zorvane_base::fmt_num(t), " s");
    const std::string rule = "; a particle takes one pin, connector or grip at a time";
    if (takers.size() >= 2) return cat(takers[0], " and ", takers[1], " both take particle ", particle, when, rule);
    const auto holder = holders.find(particle);
    if (takers.size() == 1 && holder != holders.end())
      return cat(takers[0], " takes particle ", particle, when, ", which ", holder->second, " holds", rule);
    return std::nullopt;
  };
  // Records an open grip at `t`, with no anchor, on the particle the gripper's location resolves
  // to.
  const auto open_event = [&](const Gripper& g, double t, std::uint32_t particle) {
    scene_track.events.push_back({g.signal->name, g.body_name, false, t, t, particle, std::nullopt});
  };
  // Proxy bodies in name order, then connectors in declaration order. A non-finite sum of
  // components means some component is non-finite, and it fails as a diagnostic.
  const auto body_poses = [&]() -> Result<std::vector<output::BodyPoseSnapshot>> {
    std::vector<output::BodyPoseSnapshot> out;
    for (const auto& [name, body] : bodies) {
      const auto b = world.body(body);
      if (!b) return std::unexpected(out_error(output::OutputError::invalid("missing display body")));
      out.push_back({body, b->pose.translation, b->pose.rotation});
    }
    for (const auto& body : connector_bodies) {
      const auto b = world.body(body);
      if (!b) return std::unexpected(out_error(output::OutputError::invalid("missing display body")));
      out.push_back({body, b->pose.translation, b->pose.rotation});
    }
    for (const auto& s : out)
      if (!std::isfinite(s.translation[0] + s.translation[1] + s.translation[2]) ||
          !std::isfinite(s.rotation[0] + s.rotation[1] + s.rotation[2] + s.rotation[3]))
        return std::unexpected(out_error(output::OutputError{output::OutputErrorKind::Diagnostic, std::nullopt, {}, {}}));
    return out;
  };
  // Captures the rope's centerline and every body pose as one frame. With `Frames::Last`, each
  // push drops the earlier frame, so the recording keeps only the newest.
  const auto capture_frame = [&](output::CapturePhase phase, std::uint64_t step, double t, double dt) -> Result<void> {
    if (!fin(t) || t < 0 || !fin(dt) || !(dt > 0))
      return std::unexpected(out_error(output::OutputError::invalid("invalid capture phase/step/time/dt")));
    auto view = set->centerline(kWorld, world, *rope);
    if (!view) return std::unexpected(registry(std::move(view.error())));
    const output::Capture capture{phase, step, t, dt};
    auto snap = output::snapshot(*view, capture);
    if (!snap) return std::unexpected(out_error(std::move(snap.error())));
    auto poses = body_poses();
    if (!poses) return std::unexpected(std::move(poses.error()));
    output::TrackFrame frame{capture, {}, std::move(*poses)};
    frame.ropes.push_back(std::move(*snap));
    if (auto ok = recording->push_frame(std::move(frame)); !ok) return std::unexpected(out_error(std::move(ok.error())));
    // The frame before is needed only to check this one's order.
    if (frames == Frames::Last && recording->frames.size() > 1) recording->frames.erase(recording->frames.begin());
    return {};
  };

  // C. Step loop. An interrupt unwinds it with everything it built; the
  // caller installs nothing then.
  for (std::size_t i = 0; i < grid.size(); ++i) {
    interrupts.tick();
    const double t = grid[i];
    const bool last = i + 1 == grid.size();
    // Each step runs to the next grid time. The last grid time takes the nominal step, keeping
    // `dt` positive for its capture.
    const double dt = last ? pass.step : grid[i + 1] - t;
    world.set_timestep(dt);
    // Every proxy pose is validated at every grid time, but set directly only at the first. After
    // that bodies move through their next kinematic pose.
    for (const auto& [proxy, body] : proxy_bodies) {
      auto pose = proxy->pose_at(t).native();
      if (!pose) return std::unexpected(std::move(pose.error()));
      if (i == 0) world.set_body_pose(body, *pose);
    }
    // Pins and connector attachments go in only with the first grid time's batch.
    std::vector<AttachmentCommand> batch = i == 0 ? initial : std::vector<AttachmentCommand>{};
    std::vector<std::string> origins = i == 0 ? initial_origins : std::vector<std::string>{};
    std::vector<std::size_t> closing, releasing;
    // For each closing gripper, the batch index of its attach command, used to find the attachment
    // it creates.
    std::vector<std::size_t> close_command(grippers.size(), 0);
    for (std::size_t gi = 0; gi < grippers.size(); ++gi) {
      auto& g = grippers[gi];
      // Every change time is a grid time; the changes at this one.
      const auto& changes = g.signal->changes;
      while (g.next_change < changes.size() && changes[g.next_change].first < t) ++g.next_change;
      for (; g.next_change < changes.size() && changes[g.next_change].first == t; ++g.next_change) {
        const bool level = changes[g.next_change].second;
        // A high level closes, and closing twice without a release is refused. A low level
        // releases what the gripper holds. A low level with nothing held, such as a lane's first
        // level at 0, only records an open event.
        if (level) {
          if (g.held) return std::unexpected(invalid("signal repeats a closed level without a release"));
          closing.push_back(gi);
        } else if (g.held) {
          batch.push_back(command::Detach{*g.held});
          origins.push_back(gripper_name(gi));
          g.held.reset();
          releasing.push_back(gi);
        } else {
          auto particle = resolve(g.binding->location);
          if (!particle) return std::unexpected(std::move(particle.error()));
          open_event(g, t, *particle);
        }
      }
    }
    // Attach commands are appended after every release, so each detach precedes each attach in the
    // batch.
    for (std::size_t gi : closing) {
      close_command[gi] = batch.size();
      batch.push_back(command::AttachToBody{*rope, grippers[gi].binding->location, grippers[gi].body});
      origins.push_back(gripper_name(gi));
    }
    // Each released attachment's particle, handle and body are read before preparing, while the
    // attachment still exists.
    std::vector<AttachmentView> removed;
    for (const auto& cmd : batch)
      if (const auto* d = std::get_if<command::Detach>(&cmd)) {
        auto v = set->get_attachment(kWorld, world, d->attachment);
        if (!v) return std::unexpected(registry(std::move(v.error())));
        removed.push_back(*v);
      }
    if (auto v = set->centerline(kWorld, world, *rope); !v) return std::unexpected(registry(std::move(v.error())));
    // Applies the whole batch for step `i`. On failure, a particle conflict is reworded through
    // `taken_twice`.
    auto prep = set->prepare_attachments(kWorld, world, i, batch, dt);
    if (!prep) {
      if (auto taken = taken_twice(prep.error(), batch, origins, t)) return std::unexpected(invalid(std::move(*taken)));
      return std::unexpected(registry(std::move(prep.error())));
    }
    for (const auto& l : prep->located) holders[l.location.particle] = origins[l.command];
    for (const auto& r : removed) holders.erase(r.particle);
    // Stamps each event with the rope, the step index and the grid time before recording it.
    const auto record = [&](output::TrackEvent e) -> Result<void> {
      e.rope = *rope;
      e.step = i;
      e.time_s = t;
      if (auto ok = recording->record_event(std::move(e)); !ok) return std::unexpected(out_error(std::move(ok.error())));
      return {};
    };
    // Releases are recorded first, then pins, then created attachments, in batch order.
    for (const auto& r : removed) {
      output::TrackEvent e;
      e.kind = 3;
      e.sample = r.particle;
      e.attachment = r.handle;
      e.body = r.body;
      if (auto ok = record(std::move(e)); !ok) return std::unexpected(std::move(ok.error()));
    }
    for (const auto& l : prep->located)
      if (std::holds_alternative<command::PinAt>(batch[l.command])) {
        output::TrackEvent e;
        e.kind = 0;
        e.sample = l.location.particle;
        if (auto ok = record(std::move(e)); !ok) return std::unexpected(std::move(ok.error()));
      }
    for (const auto& c : prep->created) {
      output::TrackEvent e;
      e.kind = 2;
      e.sample = c.particle;
      e.attachment = c.handle;
      e.body = c.body;
      e.local_anchor = c.local_anchor;
      if (auto ok = record(std::move(e)); !ok) return std::unexpected(std::move(ok.error()));
    }
    // Open events for releases are recorded after the batch, on the particle the location resolves
    // to now.
    for (std::size_t gi : releasing) {
      auto particle = resolve(grippers[gi].binding->location);
      if (!particle) return std::unexpected(std::move(particle.error()));
      open_event(grippers[gi], t, *particle);
    }
    // A created attachment is matched to its gripper by batch index. The gripper then holds it,
    // and a closed event records the particle and anchor.
    for (std::size_t gi : closing)
      for (const auto& c : prep->created)
        if (c.command == close_command[gi]) {
          grippers[gi].held = c.handle;
          scene_track.events.push_back(
              {grippers[gi].signal->name, grippers[gi].body_name, true, t, t, c.particle, c.local_anchor});
        }
    // The scene track's frame.
    scene_track.times.push_back(t);
    {
      auto view = set->get(kWorld, world, *rope);
      if (!view) return std::unexpected(registry(std::move(view.error())));
      std::vector<std::array<double, 3>> points;
      points.reserve(view->soft->particle_count());
      for (std::size_t k = 0; k < view->soft->particle_count(); ++k) points.push_back(view->soft->particle(k).position);
      scene_track.points.push_back(std::move(points));
    }
    std::vector<std::uint32_t> held;
    for (const auto& g : grippers)
      if (g.held) {
        auto v = set->get_attachment(kWorld, world, *g.held);
        if (!v) return std::unexpected(registry(std::move(v.error())));
        held.push_back(v->particle);
      }
    std::sort(held.begin(), held.end());
    scene_track.held.push_back(std::move(held));
    for (std::size_t c = 0; c < connector_bodies.size(); ++c) {
      const auto b = world.body(connector_bodies[c]);
      scene_track.connectors[c].poses.push_back({b->pose.translation, b->pose.rotation});
    }
    // The pre-step capture is taken at every grid time. The last grid time ends the loop without a
    // step.
    if (auto ok = capture_frame(output::CapturePhase::PreStep, i, t, dt); !ok) return std::unexpected(std::move(ok.error()));
    if (last) break;
    // Each proxy is given its pose at the next grid time as its target, so the step moves it there
    // in `dt`.
    for (const auto& [proxy, body] : proxy_bodies) {
      auto pose = proxy->pose_at(grid[i + 1]).native();
      if (!pose) return std::unexpected(std::move(pose.error()));
      world.set_next_kinematic_pose(body, *pose);
    }
    world.step();
    // A failed inspection stops the pass at the time the world reached. The error text says no
    // rollback or retry happens.
    if (auto ins = set->inspect(kWorld, world, i); !ins)
      return std::unexpected(Error{error::Validation{grid[i + 1], ins.error().message()}});
    {
      const auto& soft = *view0->soft;
      const auto& rest = view0->sampled->rest_lengths_m;
      const auto& edges = view0->sampled->edges;
      for (std::size_t k = 0; k < edges.size(); ++k) {
        const auto a = soft.particle(edges[k][0]).position, b = soft.particle(edges[k][1]).position;
        // Strain is the relative stretch of each edge: a rest length of 0.01 m stretched to 0.0105
        // m gives 0.05.
        const double strain = std::hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]) / rest[k] - 1;
        // A non-finite place fails the inspection first (the world is quarantined).
        if (strain > kStretchBound)
          return std::unexpected(Error{error::Stretched{pass.spec.name, grid[i + 1], strain, edges[k][0], edges[k][1]}});
      }
    }
    // The post-step capture carries the time reached, `grid[i + 1]`, with the same step index and
    // `dt`.
    if (auto ok = capture_frame(output::CapturePhase::PostStep, i, grid[i + 1], dt); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  // Events are ordered by source time. The sort is stable, so events at one time keep the order
  // they were pushed in.
  std::stable_sort(scene_track.events.begin(), scene_track.events.end(),
                   [](const auto& a, const auto& b) { return total_key(a.source_time_s) < total_key(b.source_time_s); });
  return track::Replay{std::move(scene_track), std::move(*recording)};
}

// For each closed grip that has an anchor, finds the gripper binding by signal and body name. It
// reposes the robot at the close time, as `bake` posed it, and puts the anchor in the world. It
// measures how far that point lies from the gripped link's shapes and those of every link it
// carries, and adds a warning when the distance exceeds `kFarGrip`. A grip that cannot be matched
// or reposed is skipped without a warning.
void warn_far_grips(const zorvane_scene::Scene& scene, const zorvane_scene::rollout::SequenceTimeline& timeline,
                    const RopePass& pass, zorvane_scene::wire::RopeTrack& track) {
  using zorvane_scene::rollout::SequenceTimeline;
  // A ball of 1e-9 m stands in for the anchor point in the signed-distance query.
  const auto probe = zorvane_collide::Shape::ball(1e-9);
  for (const auto& e : track.events) {
    if (!e.closed || !e.local_anchor_m) continue;
    const auto g = std::find_if(pass.grippers.begin(), pass.grippers.end(), [&](const GripperBinding& b) {
      return b.signal == e.signal && cat(b.robot, "/", b.link) == e.body;
    });
    if (g == pass.grippers.end()) continue;
    std::size_t r = 0;
    while (r < scene.robots.size() && scene.robots[r].name != g->robot) ++r;
    if (r == scene.robots.size() || r >= timeline.robots.size()) continue;
    const auto& robot = scene.robots[r];
    const auto& model = *robot.model;
    const auto link = model.link_index(g->link);
    if (!link) continue;
    // The links as the bake posed them at the close, the particle in the
    // world through the anchor the grip recorded in the link's frame.
    const auto& tr = timeline.robots[r];
    const zorvane_traj::JointTrajectory traj{tr.times, tr.positions, tr.velocities};
    const auto base = SequenceTimeline::base_pose(tr, e.source_time_s).value_or(robot.base_pose);
    const auto poses = zorvane_kin::forward_kinematics_with_base(model, traj.sample(e.source_time_s), base);
    if (!poses) continue;
    const auto& anchor = *e.local_anchor_m;
    zorvane_collide::Part at{zorvane_base::Pose::identity(), probe};
    at.pose.translation = (*poses)[link->value()] * Eigen::Vector3d(anchor[0], anchor[1], anchor[2]);
    // Walks parent joints up from link `k`. Reaching the gripped link means `k` is carried by it;
    // reaching a root first means it is not. With link 7 under 6 under 5 and gripped link 5, link
    // 7 is carried, while an ancestor of 5 is not.
    const auto carried = [&](std::size_t k) {
      for (auto j = model.links[k].parent_joint; k != link->value(); j = model.links[k].parent_joint) {
        if (!j) return false;
        k = model.joints[j->value()].parent.value();
      }
      return true;
    };
    std::optional<double> nearest;
    for (std::size_t k = 0; k < model.links.size(); ++k) {
      const auto& parts = robot.collider->links[k];
      if (parts.empty() || !carried(k)) continue;
      const auto d = zorvane_collide::parts_signed_distance(zorvane_base::Pose::identity(), std::span(&at, 1),
                                                            (*poses)[k], parts);
      // Keeps the smallest distance over every carried link with parts. When none has parts,
      // `nearest` stays empty.
      if (d) nearest = std::min(nearest.value_or(*d), *d);
    }
    // Adding 1e-9 back cancels the probe's radius, and the clamp turns a point inside a shape into
    // distance 0. With no shapes, the anchor's offset from the link origin is used instead.
    const double distance = nearest ? std::max(*nearest + 1e-9, 0.0) : std::hypot(anchor[0], anchor[1], anchor[2]);
    if (distance > kFarGrip)
      track.warnings.push_back(cat("grip `", e.signal, "` of ", e.body, " closes at ", zorvane_base::fmt_num(e.source_time_s),
                                   " s on particle ", e.particle, ", which lies ", zorvane_base::fmt_fixed(distance, 3),
                                   " m from ",
                                   nearest ? "the link and the links it carries" : "the link's origin (it carries no shapes)",
                                   "; the grip holds the particle at that offset until it opens"));
  }
}

}  // namespace pass

namespace track {
// Removes every non-null rope track with the replay's name, then appends a shared copy of the
// replay's track, so one track per name remains.
void install(zorvane_scene::rollout::SequenceTimeline& timeline, const Replay& replay) {
  std::erase_if(timeline.ropes, [&](const auto& r) { return r && r->name == replay.track.name; });
  timeline.ropes.push_back(std::make_shared<const zorvane_scene::wire::RopeTrack>(replay.track));
}
}  // namespace track

}  // namespace zorvane_rope
