#include "zorvane_scene/scan/lidar_scan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_collide/detail/box_tree.hpp"
#include "zorvane_collide/ray_fan.hpp"
#include "zorvane_scene/analysis/track_pose.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/world_view.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/scene_poses.hpp"

namespace zorvane_scene::scan {

using zorvane_base::cat;

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

const seq::Lidar* find_lidar(const Scene& scene, std::string_view name) {
  for (const seq::Lidar& l : scene.lidars) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

SceneError unknown_lidar(std::string_view name) { return SceneError(scene_error::UnknownLidar{std::string(name)}); }

// A lidar past the beam limit (one read from a project saved before the
// limit, say) is refused at its scan, before its sweep is laid out.
std::optional<SceneError> too_many_beams(const seq::Lidar& lidar) {
  auto fault = seq::lidar_beam_fault(lidar);
  if (!fault) return std::nullopt;
  return SceneError::make<scene_error::BadLidar>(std::move(*fault));
}

std::optional<std::pair<RobotIndex, std::size_t>> resolve_link(const Scene& scene, const seq::Mount::Link& m) {
  for (std::size_t r = 0; r < scene.robots.size(); ++r) {
    if (scene.robots[r].name != m.robot) continue;
    const auto& links = scene.robots[r].model->links;
    for (std::size_t l = 0; l < links.size(); ++l) {
      if (links[l].name == m.link) return std::pair{RobotIndex(r), l};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The scanner in the world: its mount frame composed with its pose.
Pose scanner_pose(const Pose& X_WM, const seq::Lidar& lidar) { return X_WM * lidar.pose; }

// Squared distance from p to the box (p clamped into it per axis).
double distance2_to_box(const Eigen::Vector3d& p, const zorvane_collide::Aabb& box) {
  const Eigen::Vector3d q = p.cwiseMax(box.min).cwiseMin(box.max);
  return (p - q).squaredNorm();
}

// What a beam can hit, prepared once per sweep: an obstacle or a link,
// named. Its rank (obstacles in scene order, then links) breaks ties
// between equal ranges, the earlier target keeping the beam.
struct Target {
  const std::string* name = nullptr;
};

// One convex piece (or triangle mesh) of a target, a box of the sweep's
// tree: a compound is cast piece by piece, so that a beam casts only
// against the pieces it enters. The scanner's origin is fixed for the
// sweep: it is moved into each piece's frame once, and a many-faced piece
// it lies in keeps, per cell of directions, the faces a beam may leave by.
struct Piece {
  std::uint32_t target;
  Eigen::Quaterniond R_PW;  // world directions into the piece's frame
  zorvane_collide::RayFan fan;
};

// The leaf shapes of a part (a compound's children, at any depth) with
// their poses in the world, appended to `out`.
void leaves(const Pose& X_WP, const zorvane_collide::Shape& shape,
            std::vector<std::pair<Pose, const zorvane_collide::Shape*>>& out) {
  std::vector<std::pair<Pose, const zorvane_collide::Shape*>> pending{{X_WP, &shape}};
  while (!pending.empty()) {
    auto [X_WS, s] = pending.back();
    pending.pop_back();
    if (s->kind() != zorvane_collide::Shape::Kind::Compound) {
      out.emplace_back(X_WS, s);
      continue;
    }
    const auto children = s->children();
    for (std::size_t k = children.size(); k-- > 0;) pending.emplace_back(X_WS * children[k].pose, children[k].shape.get());
  }
}

// A piece's world box, widened so that rounding in the box and in the
// exact cast cannot put a true hit outside it.
zorvane_collide::Aabb widened(zorvane_collide::Aabb box) {
  const Eigen::Vector3d pad =
      Eigen::Vector3d::Constant(1e-9) + 1e-9 * box.min.cwiseAbs().cwiseMax(box.max.cwiseAbs());
  box.min -= pad;
  box.max += pad;
  return box;
}

}  // namespace

std::uint64_t noise_mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

double gaussian(std::uint64_t h) {
  constexpr double k2to53 = 1.0 / 9007199254740992.0;
  const double u1 = (static_cast<double>(noise_mix(h) >> 11) + 0.5) * k2to53;
  const double u2 = (static_cast<double>(noise_mix(h ^ 0xD1B54A32D192ED03ULL) >> 11) + 0.5) * k2to53;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

std::pair<std::size_t, std::vector<double>> grid_of(const seq::Lidar& lidar) {
  // A lidar past the beam limit never reaches here (its scans are refused),
  // so the count fits.
  const std::size_t count = static_cast<std::size_t>(seq::lidar_azimuths(lidar));
  std::vector<double> elevations;
  if (lidar.channels < 2) {
    elevations.push_back(0.0);
  } else {
    elevations.reserve(lidar.channels);
    for (std::uint32_t i = 0; i < lidar.channels; ++i) {
      elevations.push_back(i * lidar.vfov_deg / (lidar.channels - 1) - lidar.vfov_deg / 2);
    }
  }
  return {count, std::move(elevations)};
}

std::pair<std::vector<std::size_t>, std::optional<std::pair<RobotIndex, std::size_t>>> mount_exclusions(
    const Scene& scene, const seq::Lidar& lidar) {
  std::vector<std::size_t> excluded;
  std::optional<std::pair<RobotIndex, std::size_t>> link;
  if (const auto* v = std::get_if<seq::Mount::Vehicle>(&lidar.mount.value)) {
    for (const seq::Device& d : scene.devices) {
      if (d.name != v->device || !d.vehicle()) continue;
      for (const std::string& body : d.vehicle()->body) {
        for (std::size_t i = 0; i < scene.obstacles.size(); ++i) {
          if (scene.obstacles[i].name == body) excluded.push_back(i);
        }
      }
      break;
    }
  } else if (const auto* l = std::get_if<seq::Mount::Link>(&lidar.mount.value)) {
    link = resolve_link(scene, *l);
  }
  return {std::move(excluded), link};
}

Pose parked_vehicle_frame(std::span<const seq::Device> devices, std::string_view vehicle) {
  for (const seq::Device& d : devices) {
    const seq::DeviceKind::Vehicle* v = d.vehicle();
    if (d.name != vehicle || !v) continue;
    for (const auto& [station, index] : v->path.stations) {
      if (station != v->start) continue;
      if (index >= v->path.waypoints.size()) continue;
      const double yaw = v->path.heading_at(index);
      Pose X_WV;
      X_WV.translation = v->path.waypoints[index];
      X_WV.rotation = Eigen::Quaterniond(std::cos(yaw / 2), 0, 0, std::sin(yaw / 2));
      return X_WV;
    }
  }
  return Pose::identity();
}

std::vector<std::array<double, 3>> LidarScan::points(bool world, std::size_t stride) const {
  const std::size_t s = std::max<std::size_t>(stride, 1);
  std::vector<std::array<double, 3>> out;
  for (std::size_t i = 0; i < ranges.size(); i += s) {
    const double r = ranges[i];
    if (!(r > 0)) continue;
    const double a = angles[i] * kDeg, e = elevations[i] * kDeg;
    Eigen::Vector3d p(r * std::cos(e) * std::cos(a), r * std::cos(e) * std::sin(a), r * std::sin(e));
    if (world) p = pose * p;
    out.push_back({p.x(), p.y(), p.z()});
  }
  return out;
}

LidarScan sweep_grid(const Scene& scene, const seq::Lidar& lidar, const SweepWorld& world, std::optional<double> t,
                     const std::optional<ScanNoise>& noise, const BeamSelection& beams) {
  const double min_range = lidar.range[0], max_range = lidar.range[1];
  const auto [azimuths, elevations] = grid_of(lidar);
  const Eigen::Vector3d origin_W = world.scanner.translation;

  // Targets and their pieces, prepared once per sweep: obstacles with parts
  // within reach, then every link with shapes except the mount link, each
  // cut into its convex pieces. Each beam walks a box tree over the
  // pieces, nearest box first, and casts exactly only against pieces it
  // enters before the nearest hit so far.
  std::vector<Target> targets;
  std::vector<std::string> link_names;
  std::vector<Piece> pieces;
  std::vector<std::optional<zorvane_collide::Aabb>> boxes;
  std::vector<std::pair<Pose, const zorvane_collide::Shape*>> posed;
  const auto add_pieces = [&](std::span<const zorvane_collide::Part> parts, const Pose& X_WT) {
    posed.clear();
    for (const zorvane_collide::Part& part : parts) leaves(X_WT * part.pose, *part.shape, posed);
    for (const auto& [X_WP, shape] : posed) {
      const Pose X_PW = X_WP.inverse();
      pieces.push_back({static_cast<std::uint32_t>(targets.size()), X_PW.rotation,
                        zorvane_collide::RayFan(*shape, X_PW * origin_W)});
      boxes.push_back(widened(shape->aabb(X_WP)));
    }
  };
  for (std::size_t i = 0; i < scene.obstacles.size() && i < scene.colliders.size(); ++i) {
    if (!world.obstacle_included[i]) continue;
    const zorvane_collide::ObstacleCollider& collider = *scene.colliders[i];
    const auto box = collider.aabb(world.obstacle_poses[i]);
    if (!box || distance2_to_box(origin_W, *box) > max_range * max_range) continue;
    add_pieces(collider.parts, world.obstacle_poses[i]);
    targets.push_back({&scene.obstacles[i].name});
  }
  std::size_t link_targets = 0;
  for (std::size_t r = 0; r < scene.robots.size(); ++r) {
    const zorvane_collide::RobotCollider& collider = *scene.robots[r].collider;
    for (std::size_t l = 0; l < collider.links.size() && l < world.link_poses[r].size(); ++l) {
      if (collider.links[l].empty()) continue;
      if (world.mount_link && world.mount_link->first == RobotIndex(r) && world.mount_link->second == l) continue;
      ++link_targets;
    }
  }
  link_names.reserve(link_targets);  // targets point into it
  for (std::size_t r = 0; r < scene.robots.size(); ++r) {
    const SceneRobot& robot = scene.robots[r];
    const zorvane_collide::RobotCollider& collider = *robot.collider;
    for (std::size_t l = 0; l < collider.links.size() && l < world.link_poses[r].size(); ++l) {
      if (collider.links[l].empty()) continue;
      if (world.mount_link && world.mount_link->first == RobotIndex(r) && world.mount_link->second == l) continue;
      link_names.push_back(cat(robot.name, "/", robot.model->links[l].name));
      add_pieces(collider.links[l], world.link_poses[r][l]);
      targets.push_back({&link_names.back()});
    }
  }
  const zorvane_collide::detail::BoxTree tree(boxes);

  // Rows in ring-list order, every stride-th azimuth.
  std::vector<double> rows;
  if (beams.rings) {
    for (std::uint32_t r : *beams.rings) {
      if (r < elevations.size()) rows.push_back(elevations[r]);
    }
  } else {
    rows = elevations;
  }
  const std::size_t s = std::max<std::size_t>(beams.stride, 1);
  const std::size_t per_row = (azimuths + s - 1) / s;
  const double step = lidar.fov_deg / static_cast<double>(azimuths > 1 && lidar.fov_deg < 359.999999999
                                                               ? azimuths - 1
                                                               : azimuths);

  LidarScan out;
  out.t = t;
  out.pose = world.scanner;
  const std::size_t n = rows.size() * per_row;
  out.angles.reserve(n);
  out.elevations.reserve(n);
  out.ranges.reserve(n);
  out.hits.reserve(n);

  const bool noisy = noise && noise->sigma > 0;
  const std::uint64_t tbits = t ? std::bit_cast<std::uint64_t>(*t) : 0;
  std::uint64_t beam = 0;
  // A sweep of a million beams over a cell of meshes takes seconds (a
  // sweep over a cycle, that many times over): its caller may stop it
  // between beams.
  zorvane_base::InterruptPoller interrupts;
  for (const double elevation : rows) {
    const double e = elevation * kDeg;
    for (std::size_t i = 0; i < azimuths; i += s, ++beam) {
      interrupts.tick();
      const double azimuth = static_cast<double>(i) * step - lidar.fov_deg / 2;
      const double a = azimuth * kDeg;
      const Eigen::Vector3d dir_S(std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e));
      const Eigen::Vector3d dir_W = world.scanner.rotation * dir_S;
      const Eigen::Vector3d inv_W = dir_W.cwiseInverse();
      double best = std::numeric_limits<double>::infinity();
      std::uint32_t best_target = 0;
      const std::string* best_name = nullptr;
      // Pieces entered past the nearest hit so far (or past the range)
      // cannot win; the slack keeps a piece whose exact hit ties it.
      const auto bound = [&] {
        const double b = std::min(best, max_range);
        return b + 1e-9 * (1 + b);
      };
      tree.along_ray(origin_W, inv_W, bound, [&](std::uint32_t k, double) {
        Piece& piece = pieces[k];
        const double limit = std::min(best, max_range);
        // A beam that starts inside a body meets it where it leaves it.
        const auto hit = piece.fan.cast(piece.R_PW * dir_W, limit, zorvane_collide::RayStart::Exit);
        if (hit && (hit->toi < best || (hit->toi == best && piece.target < best_target))) {
          best = hit->toi;
          best_target = piece.target;
          best_name = targets[piece.target].name;
        }
      });
      out.angles.push_back(azimuth);
      out.elevations.push_back(elevation);
      if (!best_name || best < min_range) {
        out.ranges.push_back(0.0);
        out.hits.emplace_back(std::nullopt);
        continue;
      }
      double range = best;
      if (noisy) {
        const std::uint64_t h = noise_mix(noise_mix(beam ^ noise->seed) ^ tbits);
        range = std::clamp(best + noise->sigma * gaussian(h), min_range, max_range);
      }
      out.ranges.push_back(range);
      out.hits.emplace_back(*best_name);
    }
  }
  return out;
}

namespace {

// The world of a sweep from poses already known; the scanner from the mount
// frame the caller resolved.
SweepWorld world_of(const Scene& scene, const seq::Lidar& lidar, std::vector<Pose> obstacle_poses,
                    std::vector<char> visible, std::vector<std::vector<Pose>> link_poses,
                    const std::optional<Pose>& vehicle_frame) {
  auto [excluded, mount_link] = mount_exclusions(scene, lidar);
  SweepWorld w;
  w.mount_link = mount_link;
  w.obstacle_poses = std::move(obstacle_poses);
  w.obstacle_included.assign(scene.obstacles.size(), 0);
  for (std::size_t i = 0; i < scene.obstacles.size(); ++i) {
    w.obstacle_included[i] = scene.obstacles[i].enabled && visible[i] &&
                             std::find(excluded.begin(), excluded.end(), i) == excluded.end();
  }
  w.link_poses = std::move(link_poses);
  Pose X_WM = Pose::identity();
  if (std::holds_alternative<seq::Mount::Vehicle>(lidar.mount.value)) {
    X_WM = vehicle_frame.value_or(Pose::identity());
  } else if (mount_link) {
    X_WM = w.link_poses[mount_link->first.value()][mount_link->second];
  }
  w.scanner = scanner_pose(X_WM, lidar);
  return w;
}

// The world of a sweep over a cell standing at `poses`: obstacles at their
// poses, all visible, robots at their joints and bases.
SweepWorld standing_world(const Scene& cell, const ScenePoses& poses, const seq::Lidar& lidar,
                          const std::optional<Pose>& vehicle_frame) {
  require_poses_of(cell, poses);
  std::vector<std::vector<Pose>> links;
  links.reserve(cell.robots.size());
  for (std::size_t r = 0; r < cell.robots.size(); ++r) links.push_back(link_poses(cell, poses, RobotIndex(r)));
  return world_of(cell, lidar, poses.X_WO, std::vector<char>(cell.obstacles.size(), 1), std::move(links),
                  vehicle_frame);
}

}  // namespace

zorvane_base::Result<LidarScan, SceneError> lidar_scan(const Scene& scene, std::string_view name,
                                                       const std::optional<ScanNoise>& noise) {
  const seq::Lidar* lidar = find_lidar(scene, name);
  if (!lidar) return std::unexpected(unknown_lidar(name));
  if (auto fault = too_many_beams(*lidar)) return std::unexpected(std::move(*fault));
  std::optional<Pose> vehicle;
  if (const auto* v = std::get_if<seq::Mount::Vehicle>(&lidar->mount.value)) {
    vehicle = parked_vehicle_frame(scene.devices, v->device);
  }
  const SweepWorld w = standing_world(scene, ScenePoses::of(scene), *lidar, vehicle);
  return sweep_grid(scene, *lidar, w, std::nullopt, noise, BeamSelection{});
}

zorvane_base::Result<LidarScan, SceneError> lidar_scan_at(const Scene& scene, const rollout::SequenceTimeline& timeline,
                                                          std::string_view name, double t,
                                                          const std::optional<ScanNoise>& noise) {
  const seq::Lidar* lidar = find_lidar(scene, name);
  if (!lidar) return std::unexpected(unknown_lidar(name));
  if (auto fault = too_many_beams(*lidar)) return std::unexpected(std::move(*fault));
  t = std::clamp(t, 0.0, timeline.duration);

  // Robots along their tracks (robots past the timeline's stand as stored).
  std::vector<std::vector<Pose>> links;
  links.reserve(scene.robots.size());
  for (std::size_t r = 0; r < scene.robots.size(); ++r) {
    const SceneRobot& robot = scene.robots[r];
    if (r >= timeline.robots.size()) {
      links.push_back(scene.link_poses_for(RobotIndex(r)));
      continue;
    }
    const rollout::RobotTrack& track = timeline.robots[r];
    analysis::TrackPoser poser(robot.model);
    if (!poser.fits(track)) {
      const std::size_t expected = robot.model->actuated.size(), got = analysis::sample_length(track);
      if (rollout::SequenceTimeline::base_pose(track, t)) {
        return std::unexpected(SceneError::make<scene_error::BadLidar>(
            cat("scan at t=", t, ": expected ", expected, " joint positions, got ", got)));
      }
      return std::unexpected(SceneError::wrong_dof(expected, got));
    }
    poser.pose(track, robot.base_pose, t);
    links.emplace_back(poser.X_WL().begin(), poser.X_WL().end());
  }

  std::vector<Pose> poses;
  std::vector<char> visible;
  poses.reserve(scene.obstacles.size());
  visible.reserve(scene.obstacles.size());
  for (const Obstacle& o : scene.obstacles) {
    const auto track = std::find_if(timeline.objects.begin(), timeline.objects.end(),
                                    [&](const rollout::ObjectTrack& k) { return k.name == o.name; });
    if (track == timeline.objects.end()) {
      poses.push_back(o.pose);
      visible.push_back(1);
      continue;
    }
    poses.push_back(rollout::SequenceTimeline::span_pose(track->spans, links, t).value_or(o.pose));
    visible.push_back(rollout::SequenceTimeline::object_visible(*track, t) ? 1 : 0);
  }

  std::optional<Pose> vehicle;
  if (const auto* v = std::get_if<seq::Mount::Vehicle>(&lidar->mount.value)) {
    const auto track = std::find_if(timeline.vehicles.begin(), timeline.vehicles.end(),
                                    [&](const rollout::ObjectTrack& k) { return k.name == v->device; });
    if (track != timeline.vehicles.end()) vehicle = rollout::SequenceTimeline::span_pose(track->spans, links, t);
    if (!vehicle) vehicle = parked_vehicle_frame(scene.devices, v->device);
  }
  const SweepWorld w = world_of(scene, *lidar, std::move(poses), std::move(visible), std::move(links), vehicle);
  return sweep_grid(scene, *lidar, w, t, noise, BeamSelection{});
}

std::optional<LidarScan> lidar_scan_live(const rollout::WorldView& world, std::size_t lidar,
                                         const BeamSelection& beams, double sigma, std::uint64_t seed) {
  const Scene& cell = world.cell();
  if (lidar >= cell.lidars.size()) return std::nullopt;
  const seq::Lidar& l = cell.lidars[lidar];
  // Callers refuse such a read first, naming the figure.
  if (seq::lidar_read_fault(l, beams.rings ? &*beams.rings : nullptr, beams.stride)) return std::nullopt;
  std::optional<Pose> vehicle;
  if (const auto* v = std::get_if<seq::Mount::Vehicle>(&l.mount.value)) {
    vehicle = world.vehicle_pose(v->device);
    if (!vehicle) vehicle = parked_vehicle_frame(cell.devices, v->device);
  }
  const SweepWorld w = standing_world(cell, world.poses(), l, vehicle);
  const std::optional<ScanNoise> noise = sigma > 0 ? std::optional(ScanNoise{sigma, seed}) : std::nullopt;
  return sweep_grid(cell, l, w, world.clock(), noise, beams);
}

std::vector<double> ranges_or_max(const LidarScan& scan, double max_range) {
  std::vector<double> out(scan.ranges);
  for (double& r : out) {
    if (!(r > 0)) r = max_range;
  }
  return out;
}

std::vector<std::array<double, 3>> beam_points(const LidarScan& scan) {
  std::vector<std::array<double, 3>> out;
  out.reserve(scan.ranges.size());
  for (std::size_t i = 0; i < scan.ranges.size(); ++i) {
    const double r = scan.ranges[i];
    if (!(r > 0)) {
      out.push_back({0, 0, 0});
      continue;
    }
    const double a = scan.angles[i] * kDeg, e = scan.elevations[i] * kDeg;
    out.push_back({r * std::cos(e) * std::cos(a), r * std::cos(e) * std::sin(a), r * std::sin(e)});
  }
  return out;
}

zorvane_base::Result<std::vector<LidarScan>, SceneError> scan_sweep(const Scene& scene,
                                                                    const rollout::SequenceTimeline& timeline,
                                                                    std::string_view name,
                                                                    const std::optional<ScanNoise>& noise, double fps) {
  // A rate that is not finite would put every frame at the same instant
  // forever; it is no rate.
  if (!(fps > 0) || !std::isfinite(fps)) {
    return std::unexpected(SceneError::make<scene_error::BadLidar>(cat("scan sweep: fps must be positive, got ", fps)));
  }
  const double last = timeline.duration - 1e-9;
  const double below = last > 0 ? std::ceil(last * fps) : 0.0;  // instants k / fps below the end, about
  if (below + 1 > static_cast<double>(kMaxSweepFrames)) {
    return std::unexpected(SceneError::make<scene_error::BadLidar>(
        cat("scan sweep: ", below + 1, " frames at ", fps, " fps is too many (at most ", kMaxSweepFrames, ")")));
  }
  std::vector<double> instants;
  for (std::size_t k = 0; static_cast<double>(k) / fps < last && instants.size() < kMaxSweepFrames; ++k) {
    instants.push_back(static_cast<double>(k) / fps);
  }
  instants.push_back(timeline.duration);
  std::vector<LidarScan> frames;
  frames.reserve(instants.size());
  for (const double t : instants) {
    auto frame = lidar_scan_at(scene, timeline, name, t, noise);
    if (!frame) return std::unexpected(std::move(frame.error()));
    frames.push_back(std::move(*frame));
  }
  return frames;
}

}  // namespace zorvane_scene::scan
