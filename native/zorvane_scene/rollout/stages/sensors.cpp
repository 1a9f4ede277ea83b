// Sensors in the rollout: each sensor is on while one of the bodies it
// watches overlaps its detection volume (a zone box, a beam swept by its
// radius, a camera's frustum, a lidar's flat sector), tested at every scan
// tick against the world as it stands. Vision and field sensors with
// occlusion count an obstacle only when no other obstacle lies on the line
// from the sensor to it. Levels are written only on change, and a lane a
// scenario forces keeps its forced level.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <type_traits>
#include <utility>

#include "zorvane_base/error.hpp"
#include "zorvane_collide/aabb.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_collide/shape.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/obstacle_order.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"
#include "zorvane_scene/rollout/stages/sensors.hpp"

namespace zorvane_scene::rollout {

using zorvane_collide::ObstacleCollider;
using zorvane_collide::Part;
using zorvane_collide::Shape;
using zorvane_scene::detail::Overloaded;

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kBeamRadius = 0.005;     // m, a beam without a stated radius
constexpr double kFieldHeight = 0.005;    // m, the thickness of a lidar's field
constexpr double kOccluded = 0.999999;    // a hit before this fraction of the way hides the target

// What practically never trips: a vanishing cube at the world origin, for
// a vision or field sensor whose camera or lidar is gone or cannot be built.
ObstacleCollider nothing() { return ObstacleCollider::from_shape(Shape::cuboid(Eigen::Vector3d::Constant(1e-9))); }

// The segment from `a` to `b` swept by `radius`: a cylinder between two
// balls (a ball alone for a segment without length).
ObstacleCollider beam(const Eigen::Vector3d& a, const Eigen::Vector3d& b, double radius) {
  ObstacleCollider c;
  const Eigen::Vector3d d = b - a;
  const double length = d.norm();
  Pose at_a;
  at_a.translation = a;
  c.parts.push_back(Part{at_a, Shape::ball(radius)});
  if (length > 1e-12) {
    Pose at_b;
    at_b.translation = b;
    c.parts.push_back(Part{at_b, Shape::ball(radius)});
    // The cylinder's own axis is y.
    Pose mid;
    mid.translation = (a + b) / 2.0;
    mid.rotation = Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitY(), d / length);
    c.parts.push_back(Part{mid, Shape::cylinder(length / 2.0, radius)});
  }
  // The broad phase of the robot tests reads the collider's own box.
  c.local_aabb = c.aabb(Pose::identity());
  return c;
}

// How deep a world point lies in a cuboid or a cylinder placed at X_WP:
// the radius of the largest ball round it within the shape (negative
// outside); NaN for other kinds and turns that are not unit.
double depth_within(const Shape& shape, const Pose& X_WP, const Eigen::Vector3d& p) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (!(std::abs(X_WP.rotation.coeffs().squaredNorm() - 1.0) <= 1e-12)) return kNaN;
  const Eigen::Vector3d l = X_WP.rotation.conjugate() * (p - X_WP.translation);
  switch (shape.kind()) {
    case Shape::Kind::Cuboid:
      return (shape.half_extents() - l.cwiseAbs()).minCoeff();
    case Shape::Kind::Cylinder:  // along its own y
      return std::min(shape.radius() - std::hypot(l.x(), l.z()), shape.half_height() - std::abs(l.y()));
    default:
      return kNaN;
  }
}

// Whether some pair of the parts surely overlaps, where
// parts_intersect_within at tolerance 0 answers true too (false says
// nothing), A's parts already placed in the world (X_WP, one per part of
// parts_a): a sensor places its volume once and asks about many obstacles,
// and a zone full of parts then needs no exact test per tick.
bool placed_parts_surely_meet(std::span<const Pose> X_WP, std::span<const Part> parts_a, const Pose& X_WB,
                              std::span<const Part> parts_b) {
  for (const Part& pb : parts_b) {
    const Pose X_WQ = X_WB * pb.pose;
    for (std::size_t a = 0; a < parts_a.size(); ++a) {
      if (surely_overlap(X_WP[a], *parts_a[a].shape, X_WQ, *pb.shape)) return true;
    }
  }
  return false;
}

bool watches_robots(const seq::SensorWatch& watch) {
  using W = seq::SensorWatch;
  return std::holds_alternative<W::Robot>(watch.value) || std::holds_alternative<W::Robots>(watch.value) ||
         std::holds_alternative<W::Groups>(watch.value) || std::holds_alternative<W::All>(watch.value);
}

}  // namespace

void build_sensor_volumes(const Scene& cell, std::span<const seq::Device> devices,
                          std::span<const seq::Sensor> sensors, std::vector<SensorRuntime>& runtimes) {
  for (SensorRuntime& rt : runtimes) {
    const seq::Sensor& sensor = sensors[rt.sensor];
    rt.local = Pose{};
    rt.frame_vehicle.reset();
    rt.frame_link.reset();
    // The mount of a camera or a lidar, as the sensor frame hangs on it.
    auto mount_on = [&](const seq::Mount& mount, const Pose& local) {
      rt.local = local;
      std::visit(Overloaded{
                     [](const seq::Mount::World&) {},
                     [&](const seq::Mount::Vehicle& v) {
                       for (std::size_t d = 0; d < devices.size(); ++d) {
                         if (devices[d].name == v.device && devices[d].vehicle()) rt.frame_vehicle = d;
                       }
                     },
                     [&](const seq::Mount::Link& l) {
                       const auto robot = cell.robot_index(l.robot);
                       if (!robot) return;
                       if (auto link = cell.robot_at(*robot).model->link_index(l.link)) rt.frame_link = {*robot, *link};
                     },
                 },
                 mount.value);
    };
    ObstacleCollider volume = std::visit(
        Overloaded{
            [&](const seq::SensorKind::Zone& z) {
              rt.local = z.pose;
              rt.frame_vehicle = rt.vehicle;
              return ObstacleCollider::from_shape(Shape::cuboid(z.size / 2.0));
            },
            [&](const seq::SensorKind::Beam& b) {
              rt.frame_vehicle = rt.vehicle;
              return beam(b.from, b.to, b.radius > 0 ? b.radius : kBeamRadius);
            },
            [&](const seq::SensorKind::Vision& v) {
              const auto cam = std::find_if(cell.cameras.begin(), cell.cameras.end(),
                                            [&](const seq::Camera& c) { return c.name == v.camera; });
              if (cam == cell.cameras.end()) return nothing();
              const double aspect = std::max<double>(cam->resolution[0], 1) / std::max<double>(cam->resolution[1], 1);
              const double near = v.detect_range ? (*v.detect_range)[0] : cam->near;
              const double far = v.detect_range ? (*v.detect_range)[1] : cam->far;
              auto frustum = ObstacleCollider::frustum(cam->fov_deg * kDeg, aspect, near, far);
              if (!frustum) return nothing();
              mount_on(cam->mount, cam->pose);
              return std::move(*frustum);
            },
            [&](const seq::SensorKind::Field& f) {
              const auto lidar = std::find_if(cell.lidars.begin(), cell.lidars.end(),
                                              [&](const seq::Lidar& l) { return l.name == f.lidar; });
              if (lidar == cell.lidars.end()) return nothing();
              const double half_fov = lidar->fov_deg * kDeg / 2.0;
              const double start = f.sector ? (*f.sector)[0] * kDeg : -half_fov;
              const double end = f.sector ? (*f.sector)[1] * kDeg : half_fov;
              const double range = f.range.value_or(lidar->range[1]);
              auto sector = ObstacleCollider::sector(start, end, range, kFieldHeight / 2.0);
              if (!sector) return nothing();
              mount_on(lidar->mount, lidar->pose);
              return std::move(*sector);
            },
        },
        sensor.kind.value);
    rt.volume = std::make_shared<const ObstacleCollider>(std::move(volume));
  }
}

// A cuboid or cylinder whose centre lies in the other part by a depth
// that, with its own, clears rounding by far: both kinds have no margin,
// so the exact test's support gaps then find every axis overlapping and it
// cannot certify a separation.
bool surely_overlap(const Pose& X_WP, const Shape& p, const Pose& X_WQ, const Shape& q) {
  auto centre_depth = [](const Shape& s) {
    if (s.kind() == Shape::Kind::Cuboid) return s.half_extents().minCoeff();
    if (s.kind() == Shape::Kind::Cylinder) return std::min(s.radius(), s.half_height());
    return std::numeric_limits<double>::quiet_NaN();
  };
  auto deep = [&](const Pose& X_WA, const Shape& a, const Pose& X_WB, const Shape& b) {
    const double own = centre_depth(a);
    const double in_b = depth_within(b, X_WB, X_WA.translation);
    const double scale = 1.0 + X_WA.translation.cwiseAbs().maxCoeff() + X_WB.translation.cwiseAbs().maxCoeff();
    return own > 0 && in_b >= 0 && own + in_b > 1e-9 * scale;
  };
  return deep(X_WP, p, X_WQ, q) || deep(X_WQ, q, X_WP, p);
}

namespace {

// Link poses of every robot into `sensor_fk` when some sensor hangs on a
// link or watches robots; `sensor_fk` is left empty otherwise.
void update_sensor_links(const RolloutModel& model, const std::vector<SensorRuntime>& sensors, const ScenePoses& at,
                         std::vector<zorvane_kin::FkData>& sensor_fk) {
  const Scene& cell = *model.cell;
  const bool need_links = std::any_of(sensors.begin(), sensors.end(), [&](const SensorRuntime& s) {
    return s.frame_link || watches_robots(model.sensors[s.sensor].watch);
  });
  if (!need_links) {
    sensor_fk.clear();
  } else if (sensor_fk.size() != cell.robots.size()) {
    sensor_fk.clear();
    for (const SceneRobot& sr : cell.robots) sensor_fk.emplace_back(*sr.model);
  }
  for (std::size_t r = 0; r < sensor_fk.size(); ++r) {
    if (!zorvane_kin::forward_kinematics(*cell.robots[r].model, at.q[r], at.X_WB[r], sensor_fk[r])) {
      throw zorvane_base::InternalError("joint_positions length is enforced by set_joint_positions");
    }
  }
}

// The obstacles as every sensor sees them, kept in `order`; the largest
// half side of a cube in the order.
double order_obstacles(const RolloutModel& model, const std::vector<SensorRuntime>& sensors, const ScenePoses& at,
                       std::size_t n_obstacles, std::vector<SensorObstacle>& view, ObstacleOrder& order) {
  const Scene& cell = *model.cell;
  double reach = 0;  // the largest reach in the order
  const bool obstacles_seen = std::any_of(sensors.begin(), sensors.end(), [&](const SensorRuntime& s) {
    using W = seq::SensorWatch;
    const auto& watch = model.sensors[s.sensor].watch.value;
    return std::holds_alternative<W::Objects>(watch) || std::holds_alternative<W::AllObjects>(watch) ||
           std::holds_alternative<W::All>(watch);
  });
  if (obstacles_seen) {
    view.resize(n_obstacles);
    // Asked of every obstacle at every scan: raw arrays, nothing reloaded.
    SensorObstacle* const seen = view.data();
    const auto* const colliders = cell.colliders.data();
    const Pose* const X = at.X_WO.data();
    order.update(std::span<const Pose>(at.X_WO).first(n_obstacles), [&reach, seen, colliders, X](std::size_t k) {
      SensorObstacle& so = seen[k];
      const auto& collider = colliders[k];
      if (so.collider != collider) {
        const auto& box = collider->local_aabb;
        so.collider = collider;
        so.has_box = box.has_value();
        so.reach = box ? (0.5 * (box->max + box->min)).norm() + (0.5 * (box->max - box->min)).norm() : 0.0;
        so.boxed = so.has_box && so.reach < std::numeric_limits<double>::infinity();
      }
      if (!so.boxed || !(std::abs(X[k].rotation.coeffs().squaredNorm() - 1.0) <= 1e-12)) return true;
      reach = std::max(reach, so.reach);
      return false;
    });
  }
  // The largest half side of a cube in the order: each factor of the cube's
  // own bound is at most its counterpart here.
  return reach * (1.0 + 1e-9) + 1e-9 * (order.extent() + 1.0);
}

// The sensor's world pose: on its vehicle, on its link, or where it stands.
Pose sensor_pose(const SensorRuntime& rt, const EquipmentState& equipment,
                 const std::vector<zorvane_kin::FkData>& sensor_fk) {
  Pose X_WS = rt.local;
  if (rt.frame_vehicle) {
    if (const auto* v = std::get_if<DeviceRuntime::Vehicle>(&equipment.devices[*rt.frame_vehicle].value)) {
      X_WS = Pose{yaw_rotation(v->heading), v->position} * rt.local;
    }
  } else if (rt.frame_link && !sensor_fk.empty()) {
    X_WS = sensor_fk[rt.frame_link->first.value()].X_WL[rt.frame_link->second.value()] * rt.local;
  }
  return X_WS;
}

// Whether a watched robot's links meet the sensor's volume; robots are
// never occluded.
bool robots_in_volume(const Scene& cell, const SensorRuntime& rt, const seq::Sensor& sensor,
                      const std::vector<zorvane_kin::FkData>& sensor_fk, const Pose& X_WS) {
  using W = seq::SensorWatch;
  bool on = false;
  std::visit(Overloaded{
                 [&](const W::Groups&) {
                   for (const auto& [robot, links] : rt.watched_links) {
                     if (zorvane_collide::links_intersect(*cell.robot_at(robot).collider,
                                                          sensor_fk[robot.value()].X_WL, links, *rt.volume,
                                                          X_WS)) {
                       on = true;
                       return;
                     }
                   }
                 },
                 [&](const auto& w) {
                   using T = std::decay_t<decltype(w)>;
                   if constexpr (std::is_same_v<T, W::Robot> || std::is_same_v<T, W::Robots> ||
                                 std::is_same_v<T, W::All>) {
                     const std::size_t n = std::min(cell.robots.size(), sensor_fk.size());
                     for (std::size_t r = 0; r < n; ++r) {
                       const SceneRobot& sr = cell.robots[r];
                       if constexpr (std::is_same_v<T, W::Robots>) {
                         if (!rt.watched_robots[r]) continue;
                       }
                       if (zorvane_collide::robot_intersects(*sr.collider, sensor_fk[r].X_WL, *rt.volume, X_WS)) {
                         on = true;
                         return;
                       }
                     }
                   }
                 },
             },
             sensor.watch.value);
  return on;
}

}  // namespace

void advance_sensors(const RolloutModel& model, const ClockState& clock, const PosesState& poses,
                     ProgramsState& programs, EquipmentState& equipment, RolloutScratch& scratch) {
  const Scene& cell = *model.cell;
  const ScenePoses& at = poses.world;
  const std::vector<SensorRuntime>& sensors = equipment.sensors;
  std::vector<zorvane_kin::FkData>& sensor_fk = scratch.sensor_fk;
  std::vector<char>& sensor_levels = scratch.sensor_levels;

  // 1. Link poses, once, when some sensor hangs on a link or watches robots.
  update_sensor_links(model, sensors, at, sensor_fk);

  sensor_levels.assign(sensors.size(), 0);
  const std::size_t n_obstacles = std::min({cell.obstacles.size(), cell.colliders.size(), at.X_WO.size()});

  // 2. The obstacles as every sensor sees them. Most obstacles lie far from
  // a sensor. Under a unit turn an obstacle's world box stays within a cube
  // round its origin, half a side the reach of its box's centre plus its
  // half diagonal; a cube clear of a volume (by far more than the rounding
  // of placing the box, NaN never) means the world box is too, without
  // placing it. The obstacles are kept in the order of their origins along
  // x, those without a box, turned the long way or out of reach of any
  // bound kept apart, so a sensor looks only at the window of origins whose
  // cubes may reach its volume's box, and at those kept apart.
  std::vector<SensorObstacle>& view = scratch.sensor_obstacles;
  ObstacleOrder& order = scratch.sensor_order;
  const double cube_bound = order_obstacles(model, sensors, at, n_obstacles, view, order);

  for (std::size_t i = 0; i < sensors.size(); ++i) {
    const SensorRuntime& rt = sensors[i];
    const seq::Sensor& sensor = model.sensors[rt.sensor];

    // 3. The sensor's world pose.
    const Pose X_WS = sensor_pose(rt, equipment, sensor_fk);
    const std::span<const Part> volume = rt.volume->parts;
    // The volume's world box: obstacles whose own box lies clear of it are
    // passed over before the exact test.
    std::optional<zorvane_collide::Aabb> volume_box;
    if (rt.volume->local_aabb) volume_box = zorvane_collide::finite_or_whole(rt.volume->local_aabb->transformed(X_WS));
    auto clear_of_volume = [&](std::size_t k) {
      const SensorObstacle& so = view[k];
      if (!volume_box || !so.has_box) return false;
      const Pose& X_WO = at.X_WO[k];
      if (std::abs(X_WO.rotation.coeffs().squaredNorm() - 1.0) <= 1e-12) {
        const Eigen::Vector3d& t = X_WO.translation;
        const double r = so.reach * (1.0 + 1e-9) + 1e-9 * (t.cwiseAbs().maxCoeff() + 1.0);
        for (int i = 0; i < 3; ++i)
          if (t[i] - r > volume_box->max[i] || t[i] + r < volume_box->min[i]) return true;
      }
      return volume_box->distance(zorvane_collide::finite_or_whole(so.collider->local_aabb->transformed(X_WO))) > 0;
    };
    auto ignored = [&](std::size_t o) {
      return std::any_of(rt.ignored.begin(), rt.ignored.end(), [&](ObstacleIndex k) { return k.value() == o; });
    };

    // 4. Obstacles.
    using W = seq::SensorWatch;
    const auto* named = std::get_if<W::Objects>(&sensor.watch.value);
    const bool obstacles_watched = named || std::holds_alternative<W::AllObjects>(sensor.watch.value) ||
                                   std::holds_alternative<W::All>(sensor.watch.value);
    bool on = false;
    // Whether obstacle k is one the sensor may see: watched, enabled, not
    // ignored, its box not clear of the volume.
    auto candidate = [&](std::size_t k) {
      const Obstacle& o = cell.obstacles[k];
      if (clear_of_volume(k) || !o.enabled || ignored(k)) return false;
      return !named || rt.watched_obstacles[k] != 0;
    };
    // Whether candidate k surely meets the volume (false says nothing). The
    // volume's parts are placed for the first candidate: most scans find
    // none near.
    std::vector<Pose>& placed = scratch.sensor_parts;
    placed.clear();
    auto surely_in = [&](std::size_t k) {
      if (placed.empty()) {
        for (const Part& part : volume) placed.push_back(X_WS * part.pose);
      }
      return placed_parts_surely_meet(placed, volume, at.X_WO[k], cell.colliders[k]->parts);
    };
    auto meets = [&](std::size_t k) {
      return zorvane_collide::parts_intersect_within(X_WS, volume, at.X_WO[k], cell.colliders[k]->parts, 0.0);
    };
    // Whether candidate k, whose parts meet the volume, is seen.
    auto unhidden = [&](std::size_t k) {
      const Pose& X_WO = at.X_WO[k];
      if (!rt.occlusion) return true;
      const Eigen::Vector3d a = X_WS.translation;
      const Eigen::Vector3d d = X_WO.translation - a;
      if (d.squaredNorm() < 1e-12) return true;
      for (std::size_t m = 0; m < n_obstacles; ++m) {
        if (m == k || !cell.obstacles[m].enabled || ignored(m)) continue;
        const Pose inv = at.X_WO[m].inverse();
        const auto hit = cell.colliders[m]->cast_local_ray_with_normal(inv * a, inv.rotation * d, 1.0);
        if (hit && hit->toi < kOccluded) return false;
      }
      return true;
    };
    if (obstacles_watched && volume_box) {
      // Outside the window every cube in the order lies clear of the
      // volume's box along x: its half side is at most the largest, and
      // the margin takes the rounding of the window's bounds and of the
      // cube's own test.
      const double lo = volume_box->min.x();
      const double hi = volume_box->max.x();
      const double w = cube_bound + 1e-6 * (1.0 + std::abs(lo) + std::abs(hi));
      // Whether any obstacle trips it does not hang on the order they are
      // asked in: those surely in are asked first, so the parts at the
      // volume's edge need their exact test only when none is. One pass
      // filters the window and keeps the candidates not surely in for
      // that test (one surely in but hidden stays hidden: its exact test
      // would find it in again).
      std::vector<std::uint32_t>& edge = scratch.sensor_edge;
      edge.clear();
      on = order.visit(lo - w, hi + w, [&](std::size_t k) {
        if (!candidate(k)) return false;
        if (!surely_in(k)) {
          edge.push_back(static_cast<std::uint32_t>(k));
          return false;
        }
        return unhidden(k);
      });
      for (std::size_t e = 0; e < edge.size() && !on; ++e) on = meets(edge[e]) && unhidden(edge[e]);
    } else if (obstacles_watched) {
      for (std::size_t k = 0; k < n_obstacles && !on; ++k) {
        on = candidate(k) && (surely_in(k) || meets(k)) && unhidden(k);
      }
    }

    // 5. Robots, never occluded.
    if (!on && !sensor_fk.empty()) on = robots_in_volume(cell, rt, sensor, sensor_fk, X_WS);
    sensor_levels[i] = on ? 1 : 0;
  }

  // 6. Levels written only on change; forced lanes keep their level.
  for (std::size_t i = 0; i < sensors.size(); ++i) set_lane(programs, sensors[i].lane, sensor_levels[i] != 0, clock.now);
}

}  // namespace zorvane_scene::rollout
