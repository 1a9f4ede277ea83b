#include "zorvane_scene/wheels/wheel_turns.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <Eigen/Geometry>

#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/records/seq/device.hpp"
#include "zorvane_scene/records/seq/vehicle_wheel.hpp"

namespace zorvane_scene::wheels {

using detail::Overloaded;
using rollout::ObjectTrack;
using rollout::TrackSpan;

namespace {

// The speed at which the wheel's rim travels over the ground during a span
// (m/s, v·f). v is the world velocity of the wheel centre: a slide moves it
// at its velocity; a turn at rate ω about the vertical through c moves the
// centre p at ω ẑ × (p − c). f is the rolling direction: the world axle A
// (the axle turned by the span's start rotation) turned a quarter about the
// vertical, as an ordinary wheel rolls across its axle, plus the mecanum
// coupling of travel along the axle. Spans that do not move give 0.
double rolling_speed(const TrackSpan& span, const VehicleWheel& wheel, const Eigen::Vector3d& axis) {
  auto along = [&](const Eigen::Vector3d& v, const Eigen::Quaterniond& R_WO) {
    const Eigen::Vector3d A = R_WO * axis;
    const Eigen::Vector3d f = Eigen::Vector3d(A.y(), -A.x(), 0.0) + wheel.lateral_ratio * A;
    return v.dot(f);
  };
  return std::visit(
      Overloaded{
          [&](const TrackSpan::Slide& s) { return along(s.velocity, s.pose.rotation); },
          [&](const TrackSpan::Turn& s) {
            const Eigen::Vector3d r = s.pose * wheel.pivot - s.pivot;
            return along(Eigen::Vector3d(-s.rate * r.y(), s.rate * r.x(), 0.0), s.pose.rotation);
          },
          [](const TrackSpan::Spin&) { return 0.0; },
          [](const TrackSpan::Hold&) { return 0.0; },
          [](const TrackSpan::OnLink&) { return 0.0; },
          [](const TrackSpan::Hidden&) { return 0.0; },
          [](const TrackSpan::Sampled&) { return 0.0; },
      },
      span.value);
}

void turn_wheel(const VehicleWheel& wheel, ObjectTrack& track) {
  const Eigen::Vector3d axis = wheel.axis.normalized();
  double angle = 0;
  for (TrackSpan& span : track.spans) {
    const auto [start, end] = span.interval();
    const double rate = rolling_speed(span, wheel, axis) / wheel.radius;
    span = TrackSpan{TrackSpan::Spin{axis, wheel.pivot, angle, rate, std::move(span)}};
    angle += rate * (end - start);
  }
}

}  // namespace

void animate(const Scene& scene, std::vector<ObjectTrack>& tracks) {
  for (const seq::Device& device : scene.devices) {
    const seq::DeviceKind::Vehicle* vehicle = device.vehicle();
    if (vehicle == nullptr) continue;
    for (const VehicleWheel& wheel : vehicle->wheels) {
      auto track = std::find_if(tracks.begin(), tracks.end(),
                                [&](const ObjectTrack& t) { return t.name == wheel.object; });
      if (track != tracks.end()) turn_wheel(wheel, *track);
    }
  }
}

}  // namespace zorvane_scene::wheels
