// The layout builder: walks the scene in a fixed order (obstacles, robots,
// devices, sensors, lidars, frames, obstacle labels) and appends one item
// per thing seen from above. What grows the extents is part of the
// contract: non-floor obstacles, robot bases and link boxes, reach circles,
// conveyor zones, axis ghosts and travel, vehicle routes; nothing else. The
// height is the top of non-floor obstacles and robot links.

#include "zorvane_scene/layout/scene_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string_view>

#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/layout/footprint.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::layout {

using zorvane_base::Overload;
using zorvane_base::Pose;

namespace {

constexpr double kPi = std::numbers::pi;

// Plan bounds that start inverted (lo at +inf, hi at -inf), so lo > hi means nothing was grown;
// build() and obstacle_labels() test for that.
struct Extents {
  Point lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  Point hi{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  // Comparisons with NaN are false, so a NaN never replaces a bound.
  void grow(const Point& p) {
    if (p.x < lo.x) lo.x = p.x;
    if (p.y < lo.y) lo.y = p.y;
    if (p.x > hi.x) hi.x = p.x;
    if (p.y > hi.y) hi.y = p.y;
  }
  void grow(const std::vector<Point>& ps) {
    for (const Point& p : ps) grow(p);
  }
};

// A label fixed by a part entry: target is an exact obstacle name or, for a group, a path prefix.
struct PinnedLabel {
  std::string target;
  part::PartTargetKind kind;
  std::string text;
};

// Obstacles that share a label key; each list is one obstacle's outline, and the group gets a
// single label placed from all of them.
struct LabelGroup {
  std::string key;
  std::string text;
  std::vector<std::vector<Point>> lists;
};

// The last non-empty "/"-separated segment, or the whole name when it has
// none.
std::string_view last_segment(std::string_view name) {
  // Empty segments are skipped, so "/cell/table/" gives "table"; a name of only slashes has no
  // segment and is returned whole.
  std::string_view last;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    if (j > i) last = name.substr(i, j - i);
    i = j + 1;
  }
  return last.empty() ? name : last;
}

std::string_view strip_leading_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  return s;
}

// Centre of the points' bounding box; (0, 0) without points.
Point box_centre(const std::vector<Point>& ps) {
  if (ps.empty()) return {0, 0};
  Extents e;
  e.grow(ps);
  return {(e.lo.x + e.hi.x) * 0.5, (e.lo.y + e.hi.y) * 0.5};
}

Point xy(const Eigen::Vector3d& v) { return {v.x(), v.y()}; }

// |world z of the local z axis| > 0.8: the scan plane is level (either way
// up).
bool level(const Pose& X_WL) {
  // The same test as the cylinder check in footprint; 0.8 allows a tilt up to about 37°.
  const Eigen::Quaterniond& q = X_WL.rotation;
  return std::fabs(1 - 2 * (q.x() * q.x() + q.y() * q.y())) > 0.8;
}

// Arc segments for a span of `degrees`: one per 10°, at least 2. The span
// comes from the caller's numbers, so a non-finite or absurd one is held to
// a bounded count instead of converting NaN to an integer.
std::size_t arc_segments(double degrees) {
  // 95° gives ceil(9.5) = 10 segments and 15° gives 2; NaN fails the comparison and also gives 2,
  // and the count is capped at 3600.
  const double n = std::ceil(degrees / 10);
  if (!(n > 2)) return 2;
  return static_cast<std::size_t>(std::min(n, 3600.0));
}

class Builder {
 public:
  Builder(const Scene& scene, const LayoutOptions& options) : scene_(scene), opt_(options) {}

  // The order matters: prepare fills the pinned labels, label units and equipment names that
  // obstacles() uses, and separate_labels runs last, so labels appended earlier keep their places
  // while later ones move or are dropped.
  LayoutSheet build() {
    prepare();
    obstacles();
    robots();
    devices();
    sensors();
    lidars();
    if (opt_.frames) frames();
    if (opt_.labels) obstacle_labels();
    if (opt_.labels) separate_labels();

    LayoutSheet sheet;
    // Nothing grew the extents, so the footprint is zero.
    if (ext_.lo.x > ext_.hi.x || ext_.lo.y > ext_.hi.y) {
      sheet.footprint = Footprint{{0, 0}, {0, 0}, 0};
    } else {
      sheet.footprint = Footprint{ext_.lo, ext_.hi, height_};
    }
    if (!opt_.title.empty()) {
      sheet.title = opt_.title;
    } else if (!scene_.robots.empty()) {
      sheet.title = scene_.robots.front().name + " cell";
    } else {
      sheet.title = "cell";
    }
    sheet.items = std::move(items_);
    sheet.add_decoration(opt_.grid);
    return sheet;
  }

 private:
  void item(LayoutLayer layer, std::string_view name, LayoutShape shape, bool dashed) {
    items_.push_back(LayoutItem{layer, std::string(name), std::move(shape), dashed});
  }
  void label(std::string_view name, std::string text, Point at, double size) {
    if (!opt_.labels) return;
    item(LayoutLayer::Label, name, shape::Text{at, std::move(text), size}, false);
  }

  // ---- Step 1 ----
  void prepare() {
    for (const part::PartEntry& e : scene_.parts) {
      // Only obstacle and group parts pin a label; its text is the last path segment plus the
      // model, or else the catalog id, in parentheses.
      if (e.kind != part::PartTargetKind::Obstacle && e.kind != part::PartTargetKind::Group) continue;
      std::string text(last_segment(e.target));
      if (e.part.model) {
        text = zorvane_base::cat(text, " (", *e.part.model, ")");
      } else if (e.part.catalog) {
        text = zorvane_base::cat(text, " (", e.part.catalog->id, ")");
      }
      pinned_.push_back({e.target, e.kind, std::move(text)});
    }
    std::vector<std::string_view> names;
    names.reserve(scene_.obstacles.size());
    for (const Obstacle& o : scene_.obstacles) names.push_back(o.name);
    units_ = LabelUnits::make(names);
    // Device and sensor names, so that obstacles belonging to them get no group label.
    for (const seq::Device& d : scene_.devices) equipment_names_.push_back(d.name);
    for (const seq::Sensor& s : scene_.sensors) equipment_names_.push_back(s.name);
  }

  bool is_equipment_name(std::string_view name) const {
    return std::find(equipment_names_.begin(), equipment_names_.end(), name) != equipment_names_.end();
  }

  // ---- Step 2 ----
  void obstacles() {
    for (std::size_t i = 0; i < scene_.obstacles.size(); ++i) {
      const Obstacle& o = scene_.obstacles[i];
      if (!o.visible) continue;
      LayoutShape shape;
      double top = 0;
      // A mesh obstacle falls back to the collider at the same index, transformed to an
      // axis-aligned box; with neither, nothing is drawn.
      if (auto fp = primitive_footprint(o.geometry, o.pose)) {
        shape = std::move(fp->shape);
        top = fp->top;
      } else {
        const auto box = i < scene_.colliders.size() && scene_.colliders[i] ? scene_.colliders[i]->aabb(o.pose)
                                                                            : std::nullopt;
        if (!box) continue;
        shape = shape::Polygon{{{box->min.x(), box->min.y()},
                                {box->max.x(), box->min.y()},
                                {box->max.x(), box->max.y()},
                                {box->min.x(), box->max.y()}}};
        top = box->max.z();
      }
      // An obstacle whose top is at or below ground_z is floor: drawn on Ground, but it grows
      // neither extents nor height and gets no label.
      const bool floor = top <= opt_.ground_z;
      // Points are taken before the shape is moved into the item.
      const std::vector<Point> pts = shape_points(shape);
      item(floor ? LayoutLayer::Ground : LayoutLayer::Equipment, o.name, std::move(shape), false);
      if (floor) continue;
      ext_.grow(pts);
      height_ = std::fmax(height_, top);
      if (opt_.labels) group_label(o.name, pts);
    }
  }

  void group_label(std::string_view name, const std::vector<Point>& pts) {
    std::string key, text;
    const PinnedLabel* best = nullptr;
    for (const PinnedLabel& p : pinned_) {
      // Obstacle pins match the exact name, group pins any name under target + '/'; the shortest
      // matching target wins, so an outer group beats a nested one, and ties keep the first.
      const bool match = p.kind == part::PartTargetKind::Obstacle
                             ? p.target == name
                             : name.size() > p.target.size() && name.starts_with(p.target) &&
                                   name[p.target.size()] == '/';
      if (match && (!best || p.target.size() < best->target.size())) best = &p;
    }
    if (best) {
      key = best->target;
      text = best->text;
    } else {
      // Without a pin the key and text come from the label units; no label is made when the key or
      // the name's first segment is a device or sensor name.
      std::tie(key, text) = units_.unit(name);
      std::string_view head = strip_leading_slashes(name);
      head = head.substr(0, head.find('/'));
      if (is_equipment_name(strip_leading_slashes(key)) || is_equipment_name(head)) return;
    }
    // An obstacle whose key is already grouped adds its outline to that group, so the group still
    // gets one label.
    for (LabelGroup& g : groups_) {
      if (g.key == key) {
        g.lists.push_back(pts);
        return;
      }
    }
    groups_.push_back({std::move(key), std::move(text), {pts}});
  }

  // ---- Step 3 ----
  void robots() {
    for (std::size_t i = 0; i < scene_.robots.size(); ++i) {
      const SceneRobot& r = scene_.robots[i];
      const Point base = xy(r.base_pose.translation);
      // The base always grows the extents, even for a robot with no model.
      ext_.grow(base);
      item(LayoutLayer::Robot, r.name, shape::Circle{base, 0.12}, false);
      label(r.name, r.name, {base.x, base.y + 0.2}, 0.12);
      // Link poses serve both the body boxes and each group's base position.
      const std::vector<Pose> X_WL = scene_.link_poses_for(RobotIndex(i));
      robot_body(r, X_WL);
      if (!opt_.reach || !r.model) continue;
      const auto& groups = r.model->groups();
      // With fewer than two groups, the package's reach is drawn around the robot base.
      if (groups.size() < 2) {
        if (const auto reach = catalog_reach_m(r.model->source)) reach_circle(r.name, base, *reach);
        continue;
      }
      // Each group with a reach gets a circle at its base link, named robot/group; a group whose
      // base index is past the link poses is skipped.
      for (const auto& g : groups) {
        const auto reach = group_reach_m(r.model->source, g.name);
        if (!reach) continue;
        const std::size_t link = g.base.value();
        if (link >= X_WL.size()) continue;
        reach_circle(zorvane_base::cat(r.name, "/", g.name), xy(X_WL[link].translation), *reach);
      }
    }
  }

  // The robot as it stands: each link's collision box at the link's pose
  // widens the extents and raises the height, so an arm is measured by its
  // body even when no catalog states its reach.
  void robot_body(const SceneRobot& r, const std::vector<Pose>& X_WL) {
    if (!r.collider) return;
    const auto& boxes = r.collider->link_aabbs;
    // Stops at the shorter of the two lists; the transformed box's min and max corners give its
    // plan rectangle.
    for (std::size_t l = 0; l < boxes.size() && l < X_WL.size(); ++l) {
      if (!boxes[l]) continue;
      const zorvane_collide::Aabb b = boxes[l]->transformed(X_WL[l]);
      ext_.grow(Point{b.min.x(), b.min.y()});
      ext_.grow(Point{b.max.x(), b.max.y()});
      height_ = std::fmax(height_, b.max.z());
    }
  }

  // The circle's bounding square grows the extents.
  void reach_circle(std::string_view name, Point c, double r) {
    ext_.grow(Point{c.x - r, c.y - r});
    ext_.grow(Point{c.x + r, c.y + r});
    item(LayoutLayer::Reach, name, shape::Circle{c, r}, true);
  }

  // ---- Step 4 ----
  void devices() {
    using K = seq::DeviceKind;
    for (const seq::Device& d : scene_.devices) {
      // Lifts draw nothing.
      std::visit(Overload{
                     [&](const K::Conveyor& c) { conveyor(d.name, c); },
                     [&](const K::LinearAxis& a) { linear_axis(d.name, a); },
                     [&](const K::Sink& s) { sink(d.name, s); },
                     [&](const K::Vehicle& v) { vehicle(d.name, v); },
                     [&](const K::Source& s) { source(d.name, s); },
                     [&](const K::Lift&) {},
                 },
                 d.kind.value);
    }
  }

  std::optional<PrimitiveFootprint> zone(const Pose& pose, const Eigen::Vector3d& size) {
    return primitive_footprint(zorvane_model::Box{size}, pose);
  }

  void conveyor(std::string_view name, const seq::DeviceKind::Conveyor& c) {
    auto fp = zone(c.zone_pose, c.zone_size);
    std::vector<Point> pts;
    if (fp) {
      pts = shape_points(fp->shape);
      item(LayoutLayer::Device, name, std::move(fp->shape), true);
      // Only the zone outline grows the extents; the arrow and label do not.
      ext_.grow(pts);
    }
    const Point centre = box_centre(pts);
    const double vx = c.velocity.x(), vy = c.velocity.y();
    const double len = std::sqrt(vx * vx + vy * vy);
    if (len > 1e-9) {
      // The arrow runs 40% of the smaller zone side to each side of the centre, at least 0.15 m: a
      // 1.0 × 0.5 zone gets 0.2 m each way along the velocity.
      const double L = std::fmax(0.4 * std::fmin(c.zone_size.x(), c.zone_size.y()), 0.15);
      const double ux = vx / len, uy = vy / len;
      item(LayoutLayer::Device, name,
           shape::Arrow{{centre.x - L * ux, centre.y - L * uy}, {centre.x + L * ux, centre.y + L * uy}}, false);
    }
    // The label sits 0.1 m above half the zone's local y size, measured from the outline's box
    // centre.
    label(name, std::string(name), {centre.x, centre.y + c.zone_size.y() * 0.5 + 0.1}, 0.1);
  }

  void linear_axis(std::string_view name, const seq::DeviceKind::LinearAxis& a) {
    std::vector<Point> centres;
    std::vector<LayoutShape> shapes;
    for (const std::string& object : a.objects) {
      const auto idx = scene_.obstacle_index(object);
      if (!idx) continue;
      const std::size_t i = idx->value();
      const Obstacle& o = scene_.obstacles[i];
      if (!o.visible) continue;
      // A centre needs a collider box and a ghost needs a primitive footprint, so one object may
      // add either or both.
      if (i < scene_.colliders.size() && scene_.colliders[i])
        if (const auto box = scene_.colliders[i]->aabb(o.pose))
          centres.push_back({(box->min.x() + box->max.x()) / 2, (box->min.y() + box->max.y()) / 2});
      if (auto fp = primitive_footprint(o.geometry, o.pose)) shapes.push_back(std::move(fp->shape));
    }
    const double ax = a.axis.x(), ay = a.axis.y();
    const double alen = std::sqrt(ax * ax + ay * ay);
    // Without a centre, or with an axis that has no horizontal part, nothing is drawn.
    if (centres.empty() || alen < 1e-9) return;
    const Point d{ax / alen, ay / alen};
    Point X{0, 0};
    for (const Point& c : centres) {
      X.x += c.x;
      X.y += c.y;
    }
    X.x /= static_cast<double>(centres.size());
    X.y /= static_cast<double>(centres.size());
    // The ghost goes to the farther range end, ties to the max: range [0, 2] at position 0.5 gives
    // to_max 1.5 and to_min -0.5, so the ghosts move 1.5 along the axis.
    const double to_max = a.range[1] - a.position, to_min = a.range[0] - a.position;
    const double t = std::fabs(to_max) < std::fabs(to_min) ? to_min : to_max;
    if (std::fabs(t) > 1e-6) {
      for (const LayoutShape& s : shapes) {
        std::vector<Point> moved = shape_points(s);
        for (Point& p : moved) p = {p.x + t * d.x, p.y + t * d.y};
        ext_.grow(moved);
        item(LayoutLayer::Device, name, shape::Polygon{std::move(moved)}, true);
      }
    }
    // The travel arrow spans the whole range, measured from the objects' mean centre at the
    // current position.
    const Point from{X.x + to_min * d.x, X.y + to_min * d.y}, to{X.x + to_max * d.x, X.y + to_max * d.y};
    ext_.grow(from);
    ext_.grow(to);
    item(LayoutLayer::Device, name, shape::Arrow{from, to}, false);
    label(name, std::string(name), {to.x, to.y + 0.1}, 0.08);
  }

  // A feeder: where it puts parts (a dot) and, when its parts wait
  // elsewhere, an arrow from the first waiting place to it.
  void source(std::string_view name, const seq::DeviceKind::Source& s) {
    const Point at = xy(s.pose.translation), park = xy(s.park.translation);
    ext_.grow(at);
    item(LayoutLayer::Device, name, shape::Circle{at, 0.08}, false);
    // Only the place point grows the extents; the park arrow is dashed and drawn only when the two
    // differ in plan.
    if (std::hypot(at.x - park.x, at.y - park.y) > 1e-9) item(LayoutLayer::Device, name, shape::Arrow{park, at}, true);
    label(name, std::string(name), {at.x, at.y + 0.15}, 0.08);
  }

  void sink(std::string_view name, const seq::DeviceKind::Sink& s) {
    auto fp = zone(s.zone_pose, s.zone_size);
    std::vector<Point> pts;
    if (fp) {
      pts = shape_points(fp->shape);
      item(LayoutLayer::Device, name, std::move(fp->shape), true);
    }
    // A sink's zone grows no extents; without a zone the label falls at (0, 0).
    label(name, std::string(name), box_centre(pts), 0.08);
  }

  void vehicle(std::string_view name, const seq::DeviceKind::Vehicle& v) {
    std::vector<Point> route;
    // A steered vehicle's route is the path filleted at its turn radius; other drives use the
    // straight waypoints.
    if (const auto* steered = std::get_if<seq::Drive::Steered>(&v.drive.value)) {
      for (const Eigen::Vector2d& p : seq::filleted_path(v.path, steered->turn_radius)) route.push_back({p.x(), p.y()});
    } else {
      for (const Eigen::Vector3d& w : v.path.waypoints) route.push_back(xy(w));
    }
    // A ring route is closed by repeating its first point.
    if (v.path.ring && route.size() >= 2) route.push_back(route.front());
    ext_.grow(route);
    item(LayoutLayer::Device, name, shape::Polyline{std::move(route)}, true);
    for (const auto& [station, index] : v.path.stations) {
      // A station index past the waypoints is skipped; a non-zero station height is added to the
      // label with two decimals.
      if (index >= v.path.waypoints.size()) continue;
      const Eigen::Vector3d& w = v.path.waypoints[index];
      item(LayoutLayer::Device, name, shape::Circle{xy(w), 0.08}, false);
      std::string text = std::fabs(w.z()) > 1e-6
                             ? zorvane_base::cat(name, ":", station, " @z=", zorvane_base::fmt_fixed(w.z(), 2))
                             : zorvane_base::cat(name, ":", station);
      label(name, std::move(text), {w.x(), w.y() + 0.15}, 0.08);
    }
  }

  // ---- Step 5 ----
  void sensors() {
    using K = seq::SensorKind;
    for (const seq::Sensor& s : scene_.sensors) {
      std::visit(Overload{
                     [&](const K::Zone& z) {
                       // Sensor items never grow the extents.
                       auto fp = zone(z.pose, z.size);
                       std::vector<Point> pts;
                       if (fp) {
                         pts = shape_points(fp->shape);
                         item(LayoutLayer::Sensor, s.name, std::move(fp->shape), true);
                       }
                       label(s.name, s.name, box_centre(pts), 0.08);
                     },
                     [&](const K::Beam& b) {
                       const Point from = xy(b.from), to = xy(b.to);
                       item(LayoutLayer::Sensor, s.name, shape::Line{from, to}, false);
                       item(LayoutLayer::Sensor, s.name, shape::Circle{from, 0.03}, false);
                       item(LayoutLayer::Sensor, s.name, shape::Circle{to, 0.03}, false);
                       label(s.name, s.name, {(from.x + to.x) * 0.5, (from.y + to.y) * 0.5 + 0.08}, 0.08);
                     },
                     [&](const K::Vision& v) { vision(s.name, v); },
                     [&](const K::Field& f) { field(s.name, f); },
                 },
                 s.kind.value);
    }
  }

  void vision(std::string_view name, const seq::SensorKind::Vision& v) {
    const auto cam = std::find_if(scene_.cameras.begin(), scene_.cameras.end(),
                                  [&](const seq::Camera& c) { return c.name == v.camera; });
    // Only world-mounted cameras are drawn; an unknown camera draws nothing.
    if (cam == scene_.cameras.end() || !std::holds_alternative<seq::Mount::World>(cam->mount.value)) return;
    const Point p = xy(cam->pose.translation);
    const double R = v.detect_range ? (*v.detect_range)[1] : cam->far;
    const double half = 0.5 * cam->fov_deg * kPi / 180;
    // The camera looks along its local -z; k is the horizontal length of that direction.
    const Eigen::Vector3d look = cam->pose.rotation * Eigen::Vector3d(0, 0, -1);
    const double k = std::sqrt(look.x() * look.x() + look.y() * look.y());
    // Above k = 0.2 the view is a wedge of plan radius R·k; otherwise the camera looks nearly
    // straight down and gets a circle of radius R·tan(half), so 60° at R = 2 gives about 1.15 m.
    if (k > 0.2) {
      const double th = std::atan2(look.y(), look.x());
      const Point e1{p.x + R * k * std::cos(th - half), p.y + R * k * std::sin(th - half)};
      const Point e2{p.x + R * k * std::cos(th + half), p.y + R * k * std::sin(th + half)};
      item(LayoutLayer::Sensor, name, shape::Line{p, e1}, true);
      item(LayoutLayer::Sensor, name, shape::Line{p, e2}, true);
      item(LayoutLayer::Sensor, name, shape::Line{e1, e2}, true);
    } else {
      item(LayoutLayer::Sensor, name, shape::Circle{p, R * std::tan(half)}, true);
    }
    label(name, std::string(name), p, 0.08);
  }

  // The fan from `start` to `end` (radians in the lidar's scan plane) as arc
  // points a_0..a_n.
  static std::vector<Point> arc(const Pose& X_WL, double R, double start, double end, std::size_t n) {
    const Point p = xy(X_WL.translation);
    std::vector<Point> out;
    out.reserve(n + 1);
    for (std::size_t j = 0; j <= n; ++j) {
      // Evenly spaced angles from start to end, rotated into the world by the lidar's pose.
      const double a = start + (end - start) * static_cast<double>(j) / static_cast<double>(n);
      const Eigen::Vector3d dir = X_WL.rotation * Eigen::Vector3d(std::cos(a), std::sin(a), 0);
      out.push_back({p.x + R * dir.x(), p.y + R * dir.y()});
    }
    return out;
  }

  void field(std::string_view name, const seq::SensorKind::Field& f) {
    const auto lidar = std::find_if(scene_.lidars.begin(), scene_.lidars.end(),
                                    [&](const seq::Lidar& l) { return l.name == f.lidar; });
    if (lidar == scene_.lidars.end() || !std::holds_alternative<seq::Mount::World>(lidar->mount.value) ||
        !level(lidar->pose))
      return;
    const Point p = xy(lidar->pose.translation);
    // The field's own range wins over the lidar's upper range.
    const double R = f.range ? *f.range : lidar->range[1];
    double start, end, degrees;
    // A sector gives start and end in degrees; otherwise the field spans the lidar's field of view
    // centred on its x axis.
    if (f.sector) {
      start = (*f.sector)[0] * kPi / 180;
      end = (*f.sector)[1] * kPi / 180;
      degrees = (*f.sector)[1] - (*f.sector)[0];
    } else {
      const double half = 0.5 * lidar->fov_deg * kPi / 180;
      start = -half;
      end = half;
      degrees = lidar->fov_deg;
    }
    const std::size_t n = arc_segments(degrees);
    std::vector<Point> a = arc(lidar->pose, R, start, end, n);
    // A span of a full turn or more has no edge lines.
    if (end - start < 6.283185306179586) {
      item(LayoutLayer::Sensor, name, shape::Line{p, a.front()}, true);
      item(LayoutLayer::Sensor, name, shape::Line{p, a.back()}, true);
    }
    // With n at least 2 the arc holds at least 3 points, so the middle index is in range.
    const Point mid = a[n / 2];
    item(LayoutLayer::Sensor, name, shape::Polyline{std::move(a)}, true);
    label(name, std::string(name), mid, 0.08);
  }

  // ---- Step 6 ----
  void lidars() {
    for (const seq::Lidar& l : scene_.lidars) {
      if (!std::holds_alternative<seq::Mount::World>(l.mount.value) || !level(l.pose)) continue;
      const Point p = xy(l.pose.translation);
      const double R = l.range[1];
      // A field of view short of 360° is a wedge; otherwise a full circle.
      if (l.fov_deg < 359.999999999) {
        const double half = 0.5 * l.fov_deg * kPi / 180;
        std::vector<Point> a = arc(l.pose, R, -half, half, arc_segments(l.fov_deg));
        item(LayoutLayer::Sensor, l.name, shape::Line{p, a.front()}, true);
        item(LayoutLayer::Sensor, l.name, shape::Line{p, a.back()}, true);
        item(LayoutLayer::Sensor, l.name, shape::Polyline{std::move(a)}, true);
      } else {
        item(LayoutLayer::Sensor, l.name, shape::Circle{p, R}, true);
      }
      label(l.name, l.name, p, 0.08);
    }
  }

  // ---- Step 7 ----
  void frames() {
    for (const Frame& f : scene_.frames) {
      const Point p = xy(f.pose.translation);
      item(LayoutLayer::Frame, f.name, shape::Cross{p, 0.08}, false);
      label(f.name, std::string(last_segment(f.name)), {p.x, p.y - 0.1}, 0.06);
    }
  }

  // ---- Step 8 ----
  void obstacle_labels() {
    for (const LabelGroup& g : groups_) {
      Extents b;
      double area = 0;
      for (const auto& list : g.lists) {
        b.grow(list);
        // Outlines with fewer than three points add bounds only; the rest add their shoelace area.
        if (list.size() < 3) continue;
        double sum = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
          const Point& u = list[i];
          const Point& v = list[(i + 1) % list.size()];
          sum += u.x * v.y - v.x * u.y;
        }
        area += 0.5 * std::fabs(sum);
      }
      Point at{0, 0};
      const bool any = b.lo.x <= b.hi.x && b.lo.y <= b.hi.y;
      if (any) {
        const double box_area = std::fmax(b.hi.x - b.lo.x, 0.0) * std::fmax(b.hi.y - b.lo.y, 0.0);
        // A group whose parts cover under 30% of their common box gets its label just above that
        // box instead of in the empty middle: two 1 × 1 pieces 9 m apart cover 2 of 10 m².
        const bool sparse = box_area > 1e-9 && area / box_area < 0.3 && g.lists.size() > 1;
        at = sparse ? Point{(b.lo.x + b.hi.x) * 0.5, b.hi.y + 0.12}
                    : Point{(b.lo.x + b.hi.x) * 0.5, (b.lo.y + b.hi.y) * 0.5};
      }
      item(LayoutLayer::Label, g.text, shape::Text{at, g.text, 0.1}, false);
    }
  }

  // ---- Label spacing ----
  // Labels of neighbouring items would print over each other. Each label
  // is given a box from its text (a glyph is taken as 0.65 of the text
  // height, the height never below 0.08 m, the smallest text a drawing at
  // the default 100 px/m prints) and checked against the labels already
  // placed; one that meets them moves up a line at a time, at most three
  // lines, and is left out when it still meets one.
  struct TextBox {
    double x0, y0, x1, y1;
    bool meets(const TextBox& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
  };
  static TextBox text_box(const shape::Text& t) {
    std::size_t glyphs = 0;
    // Only UTF-8 lead bytes are counted, so a multibyte character is one glyph.
    for (const char c : t.text) glyphs += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    const double h = std::fmax(t.size, 0.08);
    // "Robot" at size 0.12 gives half_w = 0.5 · 0.65 · 0.12 · 5 = 0.195 m.
    const double half_w = 0.5 * 0.65 * h * static_cast<double>(glyphs);
    return {t.at.x - half_w, t.at.y - 0.5 * h, t.at.x + half_w, t.at.y + 0.5 * h};
  }
  void separate_labels() {
    std::vector<TextBox> placed;
    std::vector<LayoutItem> kept;
    kept.reserve(items_.size());
    for (LayoutItem& it : items_) {
      // Only Text on the Label layer is spaced; every other item passes through in its order.
      auto* text = it.layer == LayoutLayer::Label ? std::get_if<shape::Text>(&it.shape) : nullptr;
      if (!text) {
        kept.push_back(std::move(it));
        continue;
      }
      // Tries offsets of 0 to 3 steps, each 1.1 times the text height.
      const double step = 1.1 * std::fmax(text->size, 0.08);
      bool free = false;
      for (int k = 0; k <= 3 && !free; ++k) {
        shape::Text moved = *text;
        moved.at.y += step * k;
        const TextBox box = text_box(moved);
        // The overlap test is strict, so boxes that only touch are free.
        free = std::none_of(placed.begin(), placed.end(), [&](const TextBox& b) { return b.meets(box); });
        if (free) {
          text->at = moved.at;
          placed.push_back(box);
        }
      }
      // A label still blocked after three lines is dropped; kept items stay in their order.
      if (free) kept.push_back(std::move(it));
    }
    items_ = std::move(kept);
  }

  // Held by reference, so a Builder must not outlive the scene or the options.
  const Scene& scene_;
  const LayoutOptions& opt_;
  std::vector<LayoutItem> items_;
  Extents ext_;
  double height_ = 0;
  std::vector<PinnedLabel> pinned_;
  LabelUnits units_;
  std::vector<std::string> equipment_names_;
  std::vector<LabelGroup> groups_;
};

}  // namespace

// The builder lives only for this call, so the references it holds stay valid.
LayoutSheet scene_layout(const Scene& scene, const LayoutOptions& options) { return Builder(scene, options).build(); }

}  // namespace zorvane_scene::layout
