// Cameras and lidars: pinhole viewpoints and laser scanners of the cell,
// fixed in the world, riding a vehicle or bolted to a robot link, and the
// segmentation ids that name what a camera picture shows. Every method
// converts all its arguments first; the mount and orientation rules below
// refuse in a fixed order before the scene judges the optics.

#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "_core/catalog.hpp"
#include "_core/convert.hpp"
#include "_core/scan_frame.hpp"
#include "_core/errors.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/raster/segmentation.hpp"
#include "zorvane_session/equipment.hpp"

namespace _core {

using zorvane_base::Pose;
using zorvane_scene::seq::Camera;
using zorvane_scene::seq::Lidar;
using zorvane_scene::seq::Mount;

namespace scene_optics_file {
namespace {

// The mount of a camera or lidar from mount=, robot= and link=.
Mount mount_from(const std::optional<std::string>& vehicle, const std::optional<std::string>& robot,
                 const std::optional<std::string>& link, std::string_view what) {
  // The checks run in this order, so robot= without link= gets the link message. Any combination
  // not matched earlier reaches the last refusal, including link= given alone without robot=.
  if (!vehicle && !robot && !link) return Mount{Mount::World{}};
  if (!vehicle && robot && link) return Mount{Mount::Link{*robot, *link}};
  if (!vehicle && robot && !link) {
    raise_value(std::string("a robot-mounted ") + std::string(what) + " needs link= (the link it is bolted to)");
  }
  if (vehicle && !robot && !link) return Mount{Mount::Vehicle{*vehicle}};
  // Every remaining combination ends here: mount= together with robot= or link=, and link= without
  // robot=.
  raise_value("pass either mount= (a vehicle) or robot=/link=, not both");
}

// The placement a camera and a lidar share, read after their optics as the
// argument lists give it: mount=, robot= and link=, the catalog forms and
// whether the body is drawn. Every argument is converted before the package
// is fetched or the mount rules refuse.
struct Fixture {
  // `vehicle` holds the text of mount=. Each field is empty when its argument was not given.
  std::optional<std::string> vehicle, robot, link, from_catalog, revision;
  bool body_visible;
};
// Only converts the arguments. Fetching the catalog package and applying the mount rules happen
// afterwards, in the caller.
Fixture read_fixture(Args& a) {
  Fixture f;
  f.vehicle = a.opt_text("mount");
  f.robot = a.opt_text("robot");
  f.link = a.opt_text("link");
  f.from_catalog = a.opt_text("from_catalog");
  f.revision = a.opt_text("revision");
  // A fixture's body is drawn unless body_visible= is passed as false.
  f.body_visible = a.flag("body_visible", true);
  return f;
}

// The mount face placed at `X_PM`, the sensor at the package's offset from it.
Pose through_offset(const Pose& X_PM, const std::optional<Pose>& X_MS) { return X_MS ? X_PM * *X_MS : X_PM; }

// The package's identity pinned to the sensor as its part: catalog id and
// revision, maker, model and category, its specs as number attributes.
void pin_package(Scene& self, const std::string& name, zorvane_scene::part::PartTargetKind kind,
                 const std::string& id, const std::string& revision, const zorvane_model::CatalogMeta& meta) {
  // Builds the part from the package's catalog metadata alone; description and qty keep the Part's
  // own defaults.
  zorvane_scene::part::Part part;
  part.catalog = zorvane_scene::part::CatalogRef{id, revision};
  part.manufacturer = meta.manufacturer;
  part.model = meta.product;
  part.category = meta.category;
  // Each spec name becomes an attribute key; a repeated name keeps the last value written.
  for (const auto& [spec, value] : meta.specs) part.attributes[spec] = value;
  // The kind is passed explicitly rather than left empty, so the session does not have to work it
  // out from the name.
  answer(zorvane_session::set_part(*self.hub, name, kind, std::move(part)));
}

// The rotation whose -z axis points from `eye` to `target`, +y as near
// world +z as it can be (world +y when looking almost straight up or down).
Eigen::Quaterniond look_at_rotation(const std::array<double, 3>& eye, const std::array<double, 3>& target) {
  // `d` runs from the eye to the target. Its length is the distance between the two points.
  const Eigen::Vector3d d(target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]);
  const double n = d.norm();
  // A zero-length direction cannot be normalized, so coincident points are refused rather than
  // producing a NaN rotation.
  if (n < 1e-9) raise_value("look_at target coincides with the camera position");
  // The camera looks along its -z axis, so its +z axis points from the target back to the eye.
  const Eigen::Vector3d z = -d / n;
  // Beyond 0.999 (within about 2.6 degrees of vertical), world +z is nearly parallel to `z` and
  // their cross product would be close to zero. For example, eye (0, 0, 0) and target (0, 0, -5)
  // give |d.z|/n = 1, so world +y is used.
  const Eigen::Vector3d up = std::abs(d.z()) / n > 0.999 ? Eigen::Vector3d::UnitY() : Eigen::Vector3d::UnitZ();
  // With eye (0, 0, 0) and target (1, 0, 0): z = (-1, 0, 0) and up = +z, so x = (0, -1, 0).
  const Eigen::Vector3d x = up.cross(z).normalized();
  // `z` and `x` are orthonormal, so `y` is already a unit vector. In the example above it comes
  // out as (0, 0, 1), which is world +z.
  const Eigen::Vector3d y = z.cross(x);
  // The standard matrix-to-quaternion conversion: the trace branch when the
  // trace is positive, else the branch of the largest diagonal element.
  const double m00 = x.x(), m11 = y.y(), m22 = z.z();
  // The columns of the rotation matrix are x, y and z, so m_ij is component i of axis j; for
  // example, m01 is y.x.
  const double m01 = y.x(), m02 = z.x(), m10 = x.y(), m12 = z.y(), m20 = x.z(), m21 = y.z();
  double qx, qy, qz, qw;
  const double trace = m00 + m11 + m22;
  if (trace > 0) {
    const double s = std::sqrt(trace + 1.0) * 2;
    qw = 0.25 * s;
    qx = (m21 - m12) / s;
    qy = (m02 - m20) / s;
    qz = (m10 - m01) / s;
  } else if (m00 > m11 && m00 > m22) {
    const double s = std::sqrt(1.0 + m00 - m11 - m22) * 2;
    qw = (m21 - m12) / s;
    qx = 0.25 * s;
    qy = (m01 + m10) / s;
    qz = (m02 + m20) / s;
  } else if (m11 > m22) {
    const double s = std::sqrt(1.0 + m11 - m00 - m22) * 2;
    qw = (m02 - m20) / s;
    qx = (m01 + m10) / s;
    qy = 0.25 * s;
    qz = (m12 + m21) / s;
  } else {
    // In the look-at-+x example, every diagonal term is 0 and the trace is 0, so this branch runs.
    // It gives s = 2 and (w, x, y, z) = (-0.5, -0.5, 0.5, 0.5).
    const double s = std::sqrt(1.0 + m22 - m00 - m11) * 2;
    qw = (m10 - m01) / s;
    qx = (m02 + m20) / s;
    qy = (m12 + m21) / s;
    qz = 0.25 * s;
  }
  // Eigen's constructor takes w first, unlike the (x, y, z, w) order the Python arguments use.
  return Eigen::Quaterniond(qw, qx, qy, qz);
}

// Two unsigned 32-bit whole numbers (width, height).
std::array<std::uint32_t, 2> to_resolution(PyObject* o) {
  refuse_str_as_list(o);
  const Py_ssize_t n = sequence_length(o);
  // Only exactly two items pass; (1280, 720, 3) is refused with "got 3".
  if (n != 2) raise_value("expected a sequence of length 2 (got " + std::to_string(n) + ")");
  // Item 0 is the width and item 1 the height. Each must fit an unsigned 32-bit integer.
  return {to_unsigned32(item(o, 0).ptr()), to_unsigned32(item(o, 1).ptr())};
}

// ---- cameras ------------------------------------------------------------------------

constexpr Callable kAddCamera{
    "Scene.add_camera",
    "(name, position=..., quaternion=None, look_at=None, fov=None, resolution=None, near=None, far=None, "
    "mount=None, robot=None, link=None, from_catalog=None, revision=None, body_visible=True)",
    "Adds (or replaces) a pinhole camera looking along its -z axis with +y up.\n"
    "`position` (default (0, 0, 0), shown as ...) and `quaternion` (x, y, z, w)\n"
    "place it in its mount's frame (the world, the\n"
    "vehicle `mount`, or `link` of `robot`); `look_at` aims a world camera at a\n"
    "world point instead. `fov` is the horizontal field of view in degrees\n"
    "(default 60), `resolution` (width, height) in pixels (default 1280 x 720),\n"
    "`near` and `far` the clip distances in metres (default 0.05 and 30)."};
// Every argument is converted in signature order before the catalog is consulted or any mount or
// orientation rule refuses.
nb::object add_camera(Scene& self, Args& a) {
  std::string name = a.record_name("name", "a camera");
  const auto position = a.three("position", {0, 0, 0});
  const auto quaternion = a.opt_four("quaternion");
  // The quaternion is checked as a rotation as soon as it is read, before the later arguments are
  // converted.
  if (quaternion) require_rotation("quaternion", *quaternion);
  const auto look_at = a.opt_three("look_at");
  const auto fov = a.opt_number("fov");
  // The resolution is converted only when given, so a None default never reaches to_resolution.
  const auto resolution = a.given("resolution")
                              ? std::optional(a.convert("resolution", [](nb::handle o) { return to_resolution(o.ptr()); }))
                              : std::nullopt;
  const auto near = a.opt_number("near");
  const auto far = a.opt_number("far");
  Fixture fixture = read_fixture(a);
  std::optional<catalog::CameraPackage> package;
  // A revision is passed along only when revision= was given; without from_catalog=, revision= is
  // read but has no effect.
  if (fixture.from_catalog) package = catalog::camera_from_catalog(*fixture.from_catalog, fixture.revision);
  Camera camera;
  camera.name = std::move(name);
  camera.body_visible = fixture.body_visible;
  // Each optic comes from the argument first, then the package, then the built-in default. For
  // example, fov=None with a package fov of 90 gives 90; without a package it gives 60.
  camera.fov_deg = fov.value_or(package && package->fov ? *package->fov : 60.0);
  // A package's resolution counts only when `resolution_valid` is set. Otherwise 1280 x 720 is
  // used.
  camera.resolution = resolution.value_or(package && package->resolution_valid ? package->resolution
                                                                                : std::array<std::uint32_t, 2>{1280, 720});
  camera.near = near.value_or(package && package->near ? *package->near : 0.05);
  camera.far = far.value_or(package && package->far ? *package->far : 30.0);
  // The mount rules run only after the catalog package has been fetched.
  camera.mount = mount_from(fixture.vehicle, fixture.robot, fixture.link, "camera");
  if (look_at) {
    // The two orientation sources are refused together before the mount is checked, so passing
    // both reports this message even on a mounted camera.
    if (quaternion) raise_value("pass either quaternion= or look_at=, not both");
    // A look_at point is in the world, which matches the pose only when the camera's frame is the
    // world.
    if (!std::holds_alternative<Mount::World>(camera.mount.value)) {
      raise_value(
          "look_at= aims a world fixture; a mounted camera moves, so give its quaternion in the mount frame instead");
    }
    // A world camera's position is a world point, so the look_at rotation computed from it is
    // consistent.
    camera.pose = pose_from(position, std::nullopt);
    // The package's optical offset is not applied on this path; the rotation comes from the eye
    // and target alone.
    camera.pose.rotation = look_at_rotation(position, *look_at);
  } else {
    // position= and quaternion= place the mount face; X_PM * X_MS then puts the optical frame at
    // the package offset from that face.
    camera.pose = through_offset(pose_from(position, quaternion), package ? package->optical : std::nullopt);
  }
  // The name is copied before the camera is moved into the session, because pin_package needs it
  // afterwards.
  const std::string pinned = camera.name;
  answer(zorvane_session::upsert_camera(*self.hub, std::move(camera)));
  // The part is pinned only after the camera has been upserted, so its target exists when the
  // pinning is filed.
  if (package)
    pin_package(self, pinned, zorvane_scene::part::PartTargetKind::Camera, package->id, package->revision,
                package->meta);
  return nb::none();
}

// A linear scan that returns the first exact name match. The result refers into `scene`, so the
// caller must keep that scene alive while using it.
const Camera& find_camera(const zorvane_scene::Scene& scene, std::string_view name) {
  for (const Camera& c : scene.cameras) {
    if (c.name == name) return c;
  }
  raise_value("unknown camera `" + std::string(name) + "`");
}

constexpr Callable kSetCameraPose{"Scene.set_camera_pose", "(name, position, quaternion=None)",
                                  "Moves the camera in its mount's frame; the orientation stays when no\n"
                                  "quaternion is given. Mount and optics stay."};
nb::object set_camera_pose(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const auto position = a.three("position");
  const auto quaternion = a.opt_four("quaternion");
  if (quaternion) require_rotation("quaternion", *quaternion);
  // The record is copied within the same full expression that creates the temporary snapshot, so
  // the reference never outlives it.
  Camera camera = find_camera(self.hub->authored_snapshot(), name);
  // When no quaternion is given, only the translation of `placed` is used; the pose's existing
  // rotation stays.
  const Pose placed = pose_from(position, quaternion);
  camera.pose.translation = placed.translation;
  if (quaternion) camera.pose.rotation = placed.rotation;
  // The whole record is written back under the same name, so mount, optics and body visibility
  // carry over unchanged.
  answer(zorvane_session::upsert_camera(*self.hub, std::move(camera)));
  return nb::none();
}

constexpr Callable kCameraFov{"Scene.camera_fov", "(name)", "The camera's horizontal field of view, degrees."};
nb::object camera_fov(Scene& self, Args& a) {
  const std::string name = a.text("name");
  return nb::float_(find_camera(self.hub->authored_snapshot(), name).fov_deg);
}

constexpr Callable kRemoveCamera{"Scene.remove_camera", "(name)",
                                 "Removes the camera and the part entries pinned to it; refused while a\n"
                                 "vision sensor looks through it."};
nb::object remove_camera(Scene& self, Args& a) {
  const std::string name = a.text("name");
  answer(zorvane_session::remove_camera(*self.hub, name));
  return nb::none();
}

nb::object get_camera_names(const Scene& s) {
  // The names are read from a snapshot copy, in the order it stores the cameras.
  const zorvane_scene::Scene scene = s.hub->authored_snapshot();
  std::vector<std::string> names;
  for (const Camera& c : scene.cameras) names.push_back(c.name);
  return text_list(names);
}

constexpr Callable kSegmentationIds{"Scene._segmentation_ids", "()",
                                    "(name, id) of every body a depth picture can show: obstacles 1..N in\n"
                                    "scene order, then every robot's links as \"robot/link\"; 0 is the\n"
                                    "background."};
nb::object segmentation_ids(Scene& self, Args&) {
  nb::list out;
  // The pairs keep the order the raster function yields them in. Each name becomes Python text and
  // each id a Python int.
  for (const auto& [name, id] : zorvane_scene::raster::segmentation_ids(self.hub->authored_snapshot())) {
    out.append(nb::make_tuple(text_to_py(name), nb::int_(id)));
  }
  return out;
}

// ---- lidars -------------------------------------------------------------------------

constexpr Callable kAddLidar{
    "Scene.add_lidar",
    "(name, position=..., quaternion=None, yaw=None, fov=None, range=None, resolution=None, channels=None, "
    "vfov=None, mount=None, robot=None, link=None, from_catalog=None, revision=None, body_visible=True)",
    "Adds (or replaces) a laser scanner sweeping its local xy plane from +x\n"
    "counter-clockwise. `position` (default (0, 0, 0), shown as ...) and\n"
    "`quaternion` (x, y, z, w; or `yaw`, degrees about +z) place it in its\n"
    "mount's frame. `fov` is the full scan angle in degrees\n"
    "(default 270), `range` the band (min, max) in metres (default 0.05, 20),\n"
    "`resolution` the angular step in degrees (default 0.5); `channels` rings\n"
    "(default 1, a planar scanner) spread over `vfov` degrees. One sweep casts\n"
    "at most 1048576 beams (azimuths x channels); a finer grid is refused.\n"
    "A beam reports the first face it meets; from inside a body, the face it\n"
    "leaves by. The body it is mounted on (its `link`, or the `mount`\n"
    "vehicle's body) it never sees: its beams report what lies beyond."};
// As with cameras, every argument, including yaw= and the fixture, is converted before the package
// is fetched or the mount is checked.
nb::object add_lidar(Scene& self, Args& a) {
  std::string name = a.record_name("name", "a lidar");
  const auto position = a.three("position", {0, 0, 0});
  const auto quaternion = a.opt_four("quaternion");
  if (quaternion) require_rotation("quaternion", *quaternion);
  const auto yaw = a.opt_number("yaw");
  const auto fov = a.opt_number("fov");
  // The range is converted as a two-number band only when given.
  const auto range = a.given("range") ? std::optional(a.convert("range", [](nb::handle o) { return to_two(o.ptr()); }))
                                      : std::nullopt;
  const auto resolution = a.opt_number("resolution");
  const auto channels = a.opt_unsigned32("channels");
  const auto vfov = a.opt_number("vfov");
  Fixture fixture = read_fixture(a);
  std::optional<catalog::LidarPackage> package;
  if (fixture.from_catalog) package = catalog::lidar_from_catalog(*fixture.from_catalog, fixture.revision);
  Lidar lidar;
  lidar.name = std::move(name);
  lidar.body_visible = fixture.body_visible;
  // Precedence matches the camera's: argument, then package, then default. A vfov of 0 together
  // with a single channel gives the planar scanner.
  lidar.fov_deg = fov.value_or(package && package->fov ? *package->fov : 270.0);
  lidar.range = range.value_or(package && package->range ? *package->range : std::array<double, 2>{0.05, 20.0});
  lidar.resolution_deg = resolution.value_or(package && package->resolution ? *package->resolution : 0.5);
  // The package's channel count is used only when `channels_valid` is set.
  lidar.channels = channels.value_or(package && package->channels_valid ? package->channels : 1);
  lidar.vfov_deg = vfov.value_or(package && package->vfov ? *package->vfov : 0.0);
  lidar.mount = mount_from(fixture.vehicle, fixture.robot, fixture.link, "lidar");
  // The yaw= and quaternion= conflict is checked after the mount, unlike the camera's look_at
  // check.
  if (yaw) {
    if (quaternion) raise_value("pass either quaternion= or yaw=, not both");
    // The yaw is converted from degrees to radians.
    const double y = *yaw * std::numbers::pi / 180.0;
    // This is a rotation about +z, in (x, y, z, w) order. A yaw of 90 gives (0, 0, 0.7071,
    // 0.7071).
    lidar.pose = pose_from(position, std::array<double, 4>{0, 0, std::sin(y / 2), std::cos(y / 2)});
  } else {
    lidar.pose = pose_from(position, quaternion);
  }
  // The scan-origin offset is applied on both orientation paths, so yaw and quaternion alike place
  // the mount face.
  lidar.pose = through_offset(lidar.pose, package ? package->scan_origin : std::nullopt);
  // As with cameras, the name is kept for pinning after the record is moved, and the part is
  // pinned only once the lidar exists.
  const std::string pinned = lidar.name;
  answer(zorvane_session::upsert_lidar(*self.hub, std::move(lidar)));
  if (package)
    pin_package(self, pinned, zorvane_scene::part::PartTargetKind::Lidar, package->id, package->revision,
                package->meta);
  return nb::none();
}

constexpr Callable kRemoveLidar{"Scene.remove_lidar", "(name)",
                                "Removes the lidar and the part entries pinned to it; refused while a\n"
                                "field sensor sweeps through it."};
nb::object remove_lidar(Scene& self, Args& a) {
  const std::string name = a.text("name");
  answer(zorvane_session::remove_lidar(*self.hub, name));
  return nb::none();
}

nb::object get_lidar_names(const Scene& s) {
  const zorvane_scene::Scene scene = s.hub->authored_snapshot();
  std::vector<std::string> names;
  for (const Lidar& l : scene.lidars) names.push_back(l.name);
  return text_list(names);
}

// ---- lidar sweeps ------------------------------------------------------------------

// The range noise of a sweep: on when the 1-sigma error is above 0.
std::optional<zorvane_scene::scan::ScanNoise> scan_noise(std::uint64_t seed, double noise) {
  // Written as !(noise >= 0) so that NaN, for which every comparison is false, is refused along
  // with negative values.
  if (!(noise >= 0)) {
    raise_value(zorvane_base::cat("noise is a 1-sigma range error in meters — need >= 0, got ", noise));
  }
  // An infinite sigma would turn every range into inf or NaN.
  if (!std::isfinite(noise)) {
    raise_value(zorvane_base::cat("noise is a 1-sigma range error in meters — need a finite value, got ", noise));
  }
  // A positive sigma switches noise on and carries the seed.
  if (noise > 0) return zorvane_scene::scan::ScanNoise{noise, seed};
  // A sigma of exactly 0 means no noise, and the seed then goes unused.
  return std::nullopt;
}

constexpr Callable kLidarScan{
    "Scene.lidar_scan", "(name, t=None, noise=0.0, seed=0)",
    "One sweep of the lidar as a ScanFrame: of the cell as it stands, or with\n"
    "`t` at that instant (s) of the last bake. `noise` is a 1-sigma range error\n"
    "in metres drawn reproducibly from `seed`, the beam and the instant.\n"
    "Ctrl-C stops the sweep."};
nb::object lidar_scan(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const auto t = a.opt_number("t");
  const double noise = a.number("noise", 0.0);
  const std::uint64_t seed = a.unsigned_whole("seed", 0);
  // Noise is validated before the interrupt scope opens and before the session is asked for
  // anything.
  const auto setting = scan_noise(seed, noise);
  // The scope stays open until the function returns, covering the whole sweep.
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  // The session returns the sweep together with its band. Both go into the ScanFrame under the
  // lidar's name.
  auto [sweep, band] = answer(self.hub->lidar_scan(name, t, setting));
  return scan_frame_object(ScanFrame{name, std::move(sweep), band});
}

constexpr Callable kScanSweep{
    "Scene.scan_sweep", "(name, fps=10.0, noise=0.0, seed=0)",
    "Sweeps of the lidar over the whole last bake, one ScanFrame at every\n"
    "multiple of 1/fps and one at its end, each drawing its own noise. Ctrl-C\n"
    "stops the sweeps."};
nb::object scan_sweep(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const double fps = a.number("fps", 10.0);
  const double noise = a.number("noise", 0.0);
  const std::uint64_t seed = a.unsigned_whole("seed", 0);
  const auto setting = scan_noise(seed, noise);
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  // Every frame of the sweep shares the one band returned alongside the list.
  auto [frames, band] = answer(self.hub->scan_sweep(name, setting, fps));
  nb::list out;
  for (auto& frame : frames) out.append(scan_frame_object(ScanFrame{name, std::move(frame), band}));
  return out;
}

}  // namespace
}  // namespace scene_optics_file

// Both properties and every method are registered on the Scene class under the names held in their
// Callable constants.
void add_scene_optics_methods(SceneClass& c) {
  using namespace scene_optics_file;
  c.method<kAddCamera, add_camera>()
      .method<kSetCameraPose, set_camera_pose>()
      .method<kCameraFov, camera_fov>()
      .method<kRemoveCamera, remove_camera>()
      .property<get_camera_names>("camera_names", "The cameras' names, in scene order.")
      .method<kSegmentationIds, segmentation_ids>()
      .method<kAddLidar, add_lidar>()
      .method<kRemoveLidar, remove_lidar>()
      .property<get_lidar_names>("lidar_names", "The lidars' names, in scene order.")
      .method<kLidarScan, lidar_scan>()
      .method<kScanSweep, scan_sweep>();
}

}  // namespace _core
