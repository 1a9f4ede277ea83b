/*
 * Gives camera and lidar records and their mounts a JSON shape, and converts them to and from the
 * scene's seq::Camera and seq::Lidar. One template builds both mount unions, so they share the tag
 * key `kind` and the variants `world`, `vehicle` and `link`, and differ only in type name and doc
 * texts. Each json_desc builds its descriptor on the first call in a function-local static and
 * returns that same reference afterwards. Going out, values are copied unchanged. Coming in, a
 * NumberCheck gathers non-finite numbers under the camera's or lidar's name, and the record is
 * refused before any model value is built.
 */
#include "zorvane_scene/wire/optics_msg.hpp"

#include <utility>

#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/wire/number_check.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;
using zorvane_scene::detail::Overloaded;

namespace {

// The three mount variants of a union named `name`, with the link's doc
// text, the one that differs between cameras and lidars.
template <class U>
json::UnionDesc mount_union(std::string_view name, std::string_view doc, std::string_view link_doc) {
  // The lambda captures by reference. Both callers pass string literals for name, doc and
  // link_doc, so the views stay valid however long the descriptor keeps them.
  return json::tagged_union<U>(name, "kind", [&](auto& u) {
    u.doc(doc);
    u.template variant<mounts::World>("world", "World", "A fixture; the pose is a world pose.");
    u.template variant<mounts::Vehicle>(
        "vehicle", "Vehicle", [](auto& r) { r.field("device", &mounts::Vehicle::device); }, "Rides a vehicle device.");
    u.template variant<mounts::Link>(
        "link", "Link",
        [](auto& r) {
          r.field("robot", &mounts::Link::robot);
          r.field("link", &mounts::Link::link);
        },
        link_doc);
  });
}

}  // namespace

// C++ runs the static's initialisation exactly once, even when first calls race, and later calls
// return the same descriptor.
const json::UnionDesc& CameraMountMsg::json_desc() {
  static const auto d =
      mount_union<CameraMountMsg>("CameraMountMsg", "What a camera is bolted to.", "Bolted to a robot link (a wrist camera).");
  return d;
}

const json::UnionDesc& LidarMountMsg::json_desc() {
  static const auto d =
      mount_union<LidarMountMsg>("LidarMountMsg", "What a LiDAR scanner is bolted to.", "Bolted to a robot link.");
  return d;
}

const json::RecordDesc& CameraMsg::json_desc() {
  static const auto d = json::record<CameraMsg>("CameraMsg", [](auto& r) {
    r.doc(
        "A camera: a named viewpoint with pinhole optics. Presentation only —\n"
        "it publishes no signal (a vision sensor referencing it is the planned\n"
        "signal path).");
    r.field("name", &CameraMsg::name);
    // An absent key reads as true. Because the field is `defaulted` but not `omit_if_default`, the
    // key is still written when it is true.
    r.field("body_visible", &CameraMsg::body_visible)
        .defaulted(true)
        .doc("Show the generic housing without affecting the optics or frustum.");
    r.field("mount", &CameraMsg::mount);
    r.field("pose", &CameraMsg::pose)
        .doc(
            "Offset in the mount frame (world pose for a `world` mount).\n"
            "-Z is the view direction, +Y is image-up.");
    r.field("fov_deg", &CameraMsg::fov_deg).doc("Horizontal field of view, degrees.");
    r.field("resolution", &CameraMsg::resolution).doc("Image size in pixels (frustum aspect, export pixel size).");
    r.field("near", &CameraMsg::near);
    r.field("far", &CameraMsg::far);
  });
  return d;
}

const json::RecordDesc& LidarMsg::json_desc() {
  static const auto d = json::record<LidarMsg>("LidarMsg", [](auto& r) {
    r.doc(
        "A LiDAR scanner: a named scan origin with a planar sweep. Presentation\n"
        "only — it publishes no signal (a field sensor referencing it is the\n"
        "planned signal path).");
    r.field("name", &LidarMsg::name);
    r.field("body_visible", &LidarMsg::body_visible)
        .defaulted(true)
        .doc("Show the generic housing without affecting scanning or field overlays.");
    r.field("mount", &LidarMsg::mount);
    r.field("pose", &LidarMsg::pose)
        .doc(
            "Offset in the mount frame (world pose for a `world` mount). The\n"
            "scan plane is local XY, angle 0 along +X, CCW toward +Y (the ROS\n"
            "laser frame).");
    r.field("fov_deg", &LidarMsg::fov_deg).doc("Full scan angle, degrees, up to 360.");
    r.field("range", &LidarMsg::range).doc("Measuring range `[min, max]`, meters.");
    r.field("resolution_deg", &LidarMsg::resolution_deg)
        .doc("Angular resolution, degrees (the scan API's default step).");
    // With channels defaulting to 1 and vfov_deg to 0, a record lacking both keys reads as a
    // planar scanner.
    r.field("channels", &LidarMsg::channels)
        .defaulted(1)
        .doc("Vertical channels (scan rings); `1` is a planar scanner.");
    r.field("vfov_deg", &LidarMsg::vfov_deg)
        .defaulted(0.0)
        .doc(
            "Full vertical field of view, degrees, centered on the scan\n"
            "plane; `0` for a planar scanner.");
  });
  return d;
}

// ---- conversions ------------------------------------------------------------

namespace {

// M is CameraMountMsg or LidarMountMsg. Both inherit the constructors of mounts::Variant, so each
// branch converts its mounts value straight into M and one template serves both. A seq::Mount
// alternative with no branch here stops compilation, because std::visit needs every alternative
// handled.
template <class M>
M mount_msg(const seq::Mount& mount) {
  return std::visit(Overloaded{
                        [](const seq::Mount::World&) -> M { return mounts::World{}; },
                        [](const seq::Mount::Vehicle& m) -> M { return mounts::Vehicle{m.device}; },
                        [](const seq::Mount::Link& m) -> M { return mounts::Link{m.robot, m.link}; },
                    },
                    mount.value);
}

// Takes the shared base, so either mount message binds to it. The visited result fills the single
// member of seq::Mount.
seq::Mount mount_from_msg(const mounts::Variant& msg) {
  using S = seq::Mount;
  return S{std::visit(Overloaded{
                          [](const mounts::World&) -> S::Variant { return S::World{}; },
                          [](const mounts::Vehicle& m) -> S::Variant { return S::Vehicle{m.device}; },
                          [](const mounts::Link& m) -> S::Variant { return S::Link{m.robot, m.link}; },
                      },
                      msg)};
}

}  // namespace

CameraMsg camera_msg(const seq::Camera& c) {
  // Positional aggregate initialisation, so the order must match CameraMsg's members. near and far
  // are both double: swapping them in the struct would still compile and would silently swap the
  // values.
  return CameraMsg{c.name,    c.body_visible, mount_msg<CameraMountMsg>(c.mount), pose_msg(c.pose), c.fov_deg,
                   c.resolution, c.near,     c.far};
}

LidarMsg lidar_msg(const seq::Lidar& l) {
  // The same positional rule holds for LidarMsg. Here fov_deg, resolution_deg and vfov_deg are all
  // double and would trade places silently.
  return LidarMsg{l.name,  l.body_visible,   mount_msg<LidarMountMsg>(l.mount), pose_msg(l.pose), l.fov_deg,
                  l.range, l.resolution_deg, l.channels,                         l.vfov_deg};
}

zorvane_base::Result<seq::Camera, WireError> camera_from_msg(const CameraMsg& m) {
  // The prefix, for example camera `wrist`, puts the camera's name on any error. Every check below
  // runs before failed() is asked.
  detail::NumberCheck check(zorvane_base::cat("camera `", m.name, "`"));
  check.pose("pose", m.pose);
  check.finite("fov_deg", m.fov_deg);
  check.finite("near", m.near);
  // resolution is two unsigned integers and needs no finite check. near and far are checked only
  // for being finite, not for their order.
  check.finite("far", m.far);
  // Refusing here means mount_from_msg and pose_from_msg only see records whose numbers passed.
  // take() hands over the gathered error.
  if (check.failed()) return std::unexpected(check.take());
  return seq::Camera{m.name, m.body_visible, mount_from_msg(m.mount), pose_from_msg(m.pose), m.fov_deg,
                     m.resolution, m.near, m.far};
}

zorvane_base::Result<seq::Lidar, WireError> lidar_from_msg(const LidarMsg& m) {
  detail::NumberCheck check(zorvane_base::cat("lidar `", m.name, "`"));
  check.pose("pose", m.pose);
  check.finite("fov_deg", m.fov_deg);
  // Both bounds of the range go through this one call. channels is an unsigned integer, so it is
  // not checked.
  check.finite("range", m.range);
  check.finite("resolution_deg", m.resolution_deg);
  check.finite("vfov_deg", m.vfov_deg);
  if (check.failed()) return std::unexpected(check.take());
  return seq::Lidar{m.name,  m.body_visible,   mount_from_msg(m.mount), pose_from_msg(m.pose), m.fov_deg,
                    m.range, m.resolution_deg, m.channels,              m.vfov_deg};
}

}  // namespace zorvane_scene::wire
