#include "zorvane_scene/toolpath/plan/sampling.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Geometry>

#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::toolpath {

using zorvane_base::cat;
using zorvane_base::Pose;

namespace {

constexpr double kPi = 3.141592653589793;

// The frame's pose by name, first match; the identity without a frame.
std::optional<Pose> frame_pose(const Scene& scene, const Toolpath& path) {
  if (!path.frame) return Pose::identity();
  for (const auto& f : scene.frames)
    if (f.name == *path.frame) return f.pose;
  return std::nullopt;
}

// v turned by angle φ about the unit axis k (Rodrigues), written out so
// every build computes the same bits.
Eigen::Vector3d turn(const Eigen::Vector3d& v, const Eigen::Vector3d& k, double phi) {
  const double c = std::cos(phi), s = std::sin(phi);
  return v * c + k.cross(v) * s + k * (k.dot(v) * (1.0 - c));
}

// The shortest-arc rotation taking a0 onto a, as an axis and angle.
struct Arc {
  Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
  double angle = 0;  // 0: the identity
};
Arc shortest_arc(const Eigen::Vector3d& a0, const Eigen::Vector3d& a) {
  const Eigen::Vector3d cross = a0.cross(a);
  const double c = a0.dot(a);
  const double sine = cross.norm();
  // Parallel or opposite axes have no cross product to turn about: opposite
  // ones take a half turn about the reference perpendicular.
  if (!(sine > std::numeric_limits<double>::epsilon())) {
    if (c >= 0) return {};
    return {reference_perpendicular(a0), kPi};
  }
  if (c >= 1) return {};
  if (c <= -1) return {reference_perpendicular(a0), kPi};
  return {cross / sine, std::acos(c)};
}

ToolpathError bad_step(std::string_view what, double value) {
  return toolpath_error::BadOption{cat(what, " must be positive, got ", value)};
}

}  // namespace

Eigen::Vector3d reference_perpendicular(const Eigen::Vector3d& axis) {
  const Eigen::Vector3d h = std::abs(axis.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
  const Eigen::Vector3d r = h - h.dot(axis) * axis;
  return r / r.norm();
}

ToolpathSample sample_between(const ToolpathSample& from, const ToolpathSample& to, double f) {
  const Arc arc = shortest_arc(from.tool_axis, to.tool_axis);
  ToolpathSample s;
  s.position = to.position * f + from.position * (1.0 - f);
  const Eigen::Vector3d axis = arc.angle == 0 ? from.tool_axis : turn(from.tool_axis, arc.axis, f * arc.angle);
  s.tool_axis = axis / axis.norm();
  if (from.spin && to.spin) s.spin = *from.spin + f * (*to.spin - *from.spin);
  s.feed = to.feed;
  s.move = to.move;
  s.step_length = (s.position - from.position).norm();
  return s;
}

Pose target_pose(const Eigen::Vector3d& position, const Eigen::Vector3d& axis, double spin) {
  const Eigen::Vector3d r = reference_perpendicular(axis);
  const Eigen::Vector3d x = r * std::cos(spin) + axis.cross(r) * std::sin(spin);
  const Eigen::Vector3d y = axis.cross(x);
  Eigen::Matrix3d R;
  R.col(0) = x;
  R.col(1) = y;
  R.col(2) = axis;
  Pose out;
  out.rotation = Eigen::Quaterniond(R);
  out.translation = position;
  return out;
}

zorvane_base::Result<std::vector<ToolpathSample>, ToolpathError> resolve_and_sample(const Scene& scene,
                                                                                      const Toolpath& path,
                                                                                      const ToolpathOptions& options) {
  // Steps that are not finite and positive would ask for unbounded samples.
  if (!(options.step_pos > 0 && std::isfinite(options.step_pos)))
    return std::unexpected(bad_step("step_pos", options.step_pos));
  if (!(options.step_rot > 0 && std::isfinite(options.step_rot)))
    return std::unexpected(bad_step("step_rot", options.step_rot));
  // The follower's own bounds: a jump it cannot measure, or a tilt that is
  // no angle of the tool axis, would follow a path nobody asked for.
  if (!(options.jump_threshold > 0 && std::isfinite(options.jump_threshold)))
    return std::unexpected(bad_step("jump_threshold", options.jump_threshold));
  if (!(options.axis_tolerance >= 0 && options.axis_tolerance <= kPi))
    return std::unexpected(ToolpathError(
        toolpath_error::BadOption{cat("axis_tolerance must be between 0 and π, got ", options.axis_tolerance)}));
  const auto X_WF = frame_pose(scene, path);
  if (!X_WF) return std::unexpected(ToolpathError(toolpath_error::UnknownFrame{path.name, *path.frame}));

  std::vector<ToolpathSample> out;
  std::size_t counter = 0;  // the target's index among all targets
  // Millions of samples (or of targets) are made within reach of Ctrl-C.
  zorvane_base::InterruptPoller interrupts;
  for (std::size_t m = 0; m < path.moves.size(); ++m) {
    const ToolMove& move = path.moves[m];
    const auto* feed = std::get_if<Feed>(&move.kind);
    for (const PathTarget& target : move.targets) {
      interrupts.tick();
      const Eigen::Vector3d p = *X_WF * target.position;
      Eigen::Vector3d a = X_WF->rotation * target.tool_axis;
      a /= a.norm();
      // A huge position in a far frame can overflow to infinity.
      if (!p.allFinite() || !a.allFinite())
        return std::unexpected(ToolpathError(toolpath_error::NonFiniteTarget{path.name, counter}));
      ++counter;
      if (out.empty()) {
        out.push_back({target.spin, std::nullopt, p, a, m, 0.0});
        continue;
      }
      const ToolpathSample last = out.back();
      const double d = (p - last.position).norm();
      const double theta = std::atan2(last.tool_axis.cross(a).norm(), last.tool_axis.dot(a));
      // The count is judged as a double before any cast: targets 1e300 m
      // apart or a step of 1e-300 are refused, never truncated.
      const double wanted = std::ceil(std::fmax(d / options.step_pos, theta / options.step_rot));
      const double room = static_cast<double>(kMaxSamples - out.size());
      if (wanted > room) return std::unexpected(ToolpathError(toolpath_error::TooManySamples{path.name}));
      const std::size_t n = wanted >= 1 ? static_cast<std::size_t>(wanted) : 1;
      if (out.size() + n > kMaxSamples) return std::unexpected(ToolpathError(toolpath_error::TooManySamples{path.name}));
      const Arc arc = shortest_arc(last.tool_axis, a);
      // Grown geometrically by push_back: reserving exactly what each
      // target adds would copy the whole list once per target.
      for (std::size_t k = 1; k <= n; ++k) {
        interrupts.tick();
        const double f = static_cast<double>(k) / static_cast<double>(n);
        ToolpathSample s;
        s.position = k == n ? p : Eigen::Vector3d(p * f + last.position * (1.0 - f));
        Eigen::Vector3d axis = arc.angle == 0 ? last.tool_axis : turn(last.tool_axis, arc.axis, f * arc.angle);
        s.tool_axis = axis / axis.norm();
        if (last.spin && target.spin) {
          s.spin = *last.spin + f * (*target.spin - *last.spin);
        } else if (target.spin && k == n) {
          s.spin = target.spin;
        }
        if (feed) s.feed = feed->speed;
        s.move = m;
        s.step_length = d / static_cast<double>(n);
        out.push_back(std::move(s));
      }
    }
  }
  if (out.empty()) return std::unexpected(ToolpathError(toolpath_error::NoTargets{path.name}));
  return out;
}

std::optional<Overlay> overlay_polylines(const Scene& scene, const Toolpath& path) {
  const auto X_WF = frame_pose(scene, path);
  if (!X_WF) return std::nullopt;
  Overlay out;
  std::optional<Eigen::Vector3d> last;
  for (const ToolMove& move : path.moves) {
    if (move.targets.empty()) continue;
    Polyline line;
    line.reserve(move.targets.size() + 1);
    if (last) line.push_back(*last);
    for (const PathTarget& t : move.targets) line.push_back(*X_WF * t.position);
    last = line.back();
    if (line.size() < 2) continue;
    (std::holds_alternative<Feed>(move.kind) ? out.feed : out.rapid).push_back(std::move(line));
  }
  return out;
}

}  // namespace zorvane_scene::toolpath
