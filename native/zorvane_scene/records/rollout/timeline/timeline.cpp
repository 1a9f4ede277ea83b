#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::rollout {

using zorvane_scene::detail::Overloaded;

std::string_view physics_scope_name(PhysicsScope scope) {
  switch (scope) {
    case PhysicsScope::Declared: return "declared";
    case PhysicsScope::World: return "world";
  }
  return "";
}

std::string_view lane_kind_name(LaneKind kind) {
  switch (kind) {
    case LaneKind::Signal: return "signal";
    case LaneKind::Sensor: return "sensor";
    case LaneKind::Device: return "device";
  }
  return "";
}

SpanBox::SpanBox() : m_span(std::make_unique<TrackSpan>()) {}
SpanBox::SpanBox(TrackSpan span) : m_span(std::make_unique<TrackSpan>(std::move(span))) {}
SpanBox::SpanBox(const SpanBox& other) : m_span(std::make_unique<TrackSpan>(*other.m_span)) {}
SpanBox::SpanBox(SpanBox&&) noexcept = default;
SpanBox& SpanBox::operator=(const SpanBox& other) {
  if (this != &other) m_span = std::make_unique<TrackSpan>(*other.m_span);
  return *this;
}
SpanBox& SpanBox::operator=(SpanBox&&) noexcept = default;
SpanBox::~SpanBox() = default;

bool operator==(const SpanBox& a, const SpanBox& b) { return *a.m_span == *b.m_span; }

namespace {

// Samples closer than this fraction to a knot take the knot exactly.
constexpr double kSnap = 1e-12;

// Spherical interpolation along the shorter arc: the second quaternion is
// negated when the two lie in opposite half-spaces; equal quaternions give
// the first, and so does a pair too close for sin θ to divide by.
Eigen::Quaterniond slerp(const Eigen::Quaterniond& a, Eigen::Quaterniond b, double f) {
  double dot = a.coeffs().dot(b.coeffs());
  if (dot < 0) {
    b.coeffs() = -b.coeffs();
    dot = -dot;
  }
  if (dot >= 1.0) return a;
  const double theta = std::acos(dot);
  const double s = std::sin(theta);
  if (s <= std::numeric_limits<double>::epsilon()) return a;
  const double wa = std::sin((1.0 - f) * theta) / s;
  const double wb = std::sin(f * theta) / s;
  Eigen::Quaterniond out;
  out.coeffs() = wa * a.coeffs() + wb * b.coeffs();
  return out;
}

Pose sampled_pose(const TrackSpan::Sampled& s, double t) {
  const std::size_t n = s.poses.size();
  if (n == 0) throw zorvane_base::InternalError("a sampled track span holds no pose");
  if (n == 1) return s.poses.front();
  const double last = static_cast<double>(n - 1);
  // A step that is not positive, or a NaN time, reads the first sample
  // rather than casting NaN to an index.
  double x = s.step > 0 ? std::clamp((t - s.start) / s.step, 0.0, last) : 0.0;
  if (!(x >= 0.0)) x = 0.0;
  const std::size_t i = std::min(static_cast<std::size_t>(std::floor(x)), n - 2);
  const double f = x - static_cast<double>(i);
  if (f <= kSnap) return s.poses[i];
  if (f >= 1.0 - kSnap) return s.poses[i + 1];
  const Pose& a = s.poses[i];
  const Pose& b = s.poses[i + 1];
  Pose out;
  out.translation = (1.0 - f) * a.translation + f * b.translation;
  out.rotation = slerp(a.rotation, b.rotation, f);
  return out;
}

// The rotation about world +z by θ, as the Turn span applies it.
Eigen::Quaterniond yaw(double theta) { return Eigen::Quaterniond(Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitZ())); }

}  // namespace

const TrackSpan& TrackSpan::innermost() const {
  const TrackSpan* at = this;
  while (const auto* spin = std::get_if<Spin>(&at->value)) at = &*spin->inner;
  return *at;
}

TrackSpan& TrackSpan::innermost() {
  TrackSpan* at = this;
  while (auto* spin = std::get_if<Spin>(&at->value)) at = &*spin->inner;
  return *at;
}

std::pair<double, double> TrackSpan::interval() const {
  using Interval = std::pair<double, double>;
  return std::visit(Overloaded{
                        // innermost() never stops at a Spin.
                        [](const Spin&) -> Interval { return {0.0, 0.0}; },
                        [](const Hold& s) -> Interval { return {s.start, s.end}; },
                        [](const OnLink& s) -> Interval { return {s.start, s.end}; },
                        [](const Hidden& s) -> Interval { return {s.start, s.end}; },
                        [](const Slide& s) -> Interval { return {s.start, s.end}; },
                        [](const Turn& s) -> Interval { return {s.start, s.end}; },
                        [](const Sampled& s) -> Interval {
                          const double n = static_cast<double>(s.poses.size());
                          return {s.start, s.poses.empty() ? s.start : s.start + s.step * (n - 1.0)};
                        },
                    },
                    innermost().value);
}

void TrackSpan::extend_to(double x) {
  TrackSpan& inner = innermost();
  if (!(inner.end() < x)) return;
  std::visit(Overloaded{
                 [](Spin&) {},  // innermost() never stops at a Spin
                 [&](Hold& s) { s.end = x; },
                 [&](OnLink& s) { s.end = x; },
                 [&](Hidden& s) { s.end = x; },
                 [&](Slide& s) { s.end = x; },
                 [&](Turn& s) { s.end = x; },
                 [](Sampled&) {},  // samples are recorded, never stretched
             },
             inner.value);
}

Pose TrackSpan::pose_at(std::span<const std::vector<Pose>> link_poses, double t) const {
  // Spins compose on the right of the innermost pose, the innermost Spin
  // first, all timed by the innermost interval. The chain is walked from the
  // outside in, so each level is found again from the top: chains are one
  // or two Spins deep, and the walk allocates nothing.
  std::size_t depth = 0;
  const TrackSpan* at = this;
  while (const auto* spin = std::get_if<Spin>(&at->value)) {
    ++depth;
    at = &*spin->inner;
  }
  Pose X_WO = std::visit(
      Overloaded{
          [](const Spin&) -> Pose { return Pose{}; },  // unreachable: the chain ends below every Spin
          [](const Hold& s) { return s.pose; },
          [](const Hidden& s) { return s.pose; },
          [&](const OnLink& s) {
            if (s.robot.value() >= link_poses.size() || s.link.value() >= link_poses[s.robot.value()].size()) {
              throw zorvane_base::InternalError(zorvane_base::cat("an on-link track span names robot ", s.robot.value(),
                                                                  " link ", s.link.value(),
                                                                  ", which the link poses do not hold"));
            }
            return link_poses[s.robot.value()][s.link.value()] * s.offset;
          },
          [&](const Slide& s) {
            const double u = std::clamp(t, s.start, std::max(s.start, s.end)) - s.start;
            Pose out = s.pose;
            out.translation += u * s.velocity;
            return out;
          },
          [&](const Turn& s) {
            const double theta = (std::clamp(t, s.start, std::max(s.start, s.end)) - s.start) * s.rate;
            const Eigen::Quaterniond R = yaw(theta);
            Pose out;
            out.rotation = R * s.pose.rotation;
            out.translation = s.pivot + R * (s.pose.translation - s.pivot);
            return out;
          },
          [&](const Sampled& s) { return sampled_pose(s, t); },
      },
      at->value);
  const auto [s, e] = at->interval();
  const double elapsed = std::clamp(t, s, std::max(s, e)) - s;
  for (std::size_t level = depth; level-- > 0;) {
    const TrackSpan* outer = this;
    for (std::size_t k = 0; k < level; ++k) outer = &*std::get<Spin>(outer->value).inner;
    const Spin& spin = std::get<Spin>(outer->value);
    // X_OS: a turn by φ about the axle through the pivot, in the object
    // frame: rotation Q, translation pivot − Q·pivot.
    const double phi = spin.angle + spin.rate * elapsed;
    const Eigen::Quaterniond Q(Eigen::AngleAxisd(phi, spin.axis));
    Pose X_OS;
    X_OS.rotation = Q;
    X_OS.translation = spin.pivot - Q * spin.pivot;
    X_WO = X_WO * X_OS;
  }
  return X_WO;
}

const TrackSpan* lookup_span(std::span<const TrackSpan> spans, double t) {
  if (spans.empty()) return nullptr;
  for (const TrackSpan& span : spans) {
    const auto [s, e] = span.interval();
    if (s - 1e-9 <= t && t <= e + 1e-9) return &span;
  }
  return &spans.back();
}

std::optional<Pose> SequenceTimeline::span_pose(std::span<const TrackSpan> spans,
                                                std::span<const std::vector<Pose>> link_poses, double t) {
  const TrackSpan* span = lookup_span(spans, t);
  if (!span) return std::nullopt;
  return span->pose_at(link_poses, t);
}

}  // namespace zorvane_scene::rollout
