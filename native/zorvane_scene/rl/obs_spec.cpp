/*
 * Reads a JSON list of observation channels, binds each to a scene and later writes one flat row
 * of doubles per world from it. `json_desc` tells the reader how to map each `kind` to its record.
 * `resolve` sends every record through `bind`, which turns names into scene indices and works out
 * how many doubles the channel takes; these counts add up to `ObsSpec::width`. `fill` walks the
 * bound channels in order. It zeroes each channel's slot, then writes values taken from the
 * world's poses, physics, signals, lidar scans or rendered pictures. Within one fill,
 * `PosedRobots` poses each robot once and a `PictureMemo` is shared by all picture channels.
 */
#include "zorvane_scene/rl/obs_spec.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/raster/live_render.hpp"
#include "zorvane_scene/rl/picture.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/collisions.hpp"
#include "zorvane_scene/rollout/stages/physics.hpp"
#include "zorvane_scene/rollout/world_view.hpp"
#include "zorvane_scene/scan/lidar_scan.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_base::json {
// Lets JSON text choose a channel's render geometry with the strings "visual" and "collision".
template <>
struct Traits<zorvane_scene::raster::RenderGeometry> {
  static const EnumDesc& desc() {
    using G = zorvane_scene::raster::RenderGeometry;
    // The function-local static is built on the first call, and every later call returns that same
    // descriptor.
    static const auto d = string_enum<G>("RenderGeometry", {{"visual", G::Visual}, {"collision", G::Collision}});
    return d;
  }
};
}  // namespace zorvane_base::json

namespace zorvane_scene::rl {

namespace json = zorvane_base::json;
using zorvane_base::cat;
using zorvane_base::Pose;
using zorvane_scene::detail::Overloaded;

// The `kind` field picks which record a channel object is read into, and each variant then
// registers its fields by name. A field marked `defaulted` takes the given value when the object
// leaves it out.
const json::UnionDesc& ObsChannelSpec::json_desc() {
  static const auto d = json::tagged_union<ObsChannelSpec>("ObsChannelSpec", "kind", [](auto& u) {
    using namespace obs;
    u.template variant<Joints>("joints", "Joints", [](auto& r) {
      r.field("robot", &Joints::robot);
      r.field("velocities", &Joints::velocities);
    });
    u.template variant<GravityTorque>("gravity_torque", "GravityTorque",
                                      [](auto& r) { r.field("robot", &GravityTorque::robot); });
    u.template variant<TcpPose>("tcp_pose", "TcpPose", [](auto& r) { r.field("robot", &TcpPose::robot); });
    u.template variant<LinkPose>("link_pose", "LinkPose", [](auto& r) {
      r.field("robot", &LinkPose::robot);
      r.field("link", &LinkPose::link);
    });
    u.template variant<ObjectPose>("object_pose", "ObjectPose",
                                   [](auto& r) { r.field("obstacle", &ObjectPose::obstacle); });
    u.template variant<ObjectVel>("object_vel", "ObjectVel", [](auto& r) { r.field("obstacle", &ObjectVel::obstacle); });
    u.template variant<Relative>("relative", "Relative", [](auto& r) {
      r.field("a", &Relative::a);
      r.field("b", &Relative::b);
    });
    u.template variant<Contacts>("contacts", "Contacts", [](auto& r) {
      r.field("a", &Contacts::a);
      r.field("b", &Contacts::b);
    });
    u.template variant<Signal>("signal", "Signal", [](auto& r) { r.field("signal", &Signal::signal); });
    u.template variant<Clearance>("clearance", "Clearance", [](auto& r) { r.field("cap", &Clearance::cap); });
    // Collision has no fields, so it is registered without a field callback.
    u.template variant<Collision>("collision", "Collision");
    u.template variant<Lidar>("lidar", "Lidar", [](auto& r) {
      r.field("lidar", &Lidar::lidar);
      // A stride written explicitly as 0 still gets through reading; `bind_lidar` rejects it.
      r.field("stride", &Lidar::stride).defaulted(std::uint64_t{1});
      r.field("rings", &Lidar::rings);
      r.field("noise", &Lidar::noise).defaulted(0.0);
      r.field("points", &Lidar::points).defaulted(false);
    });
    u.template variant<Depth>("depth", "Depth", [](auto& r) {
      r.field("camera", &Depth::camera);
      r.field("width", &Depth::width);
      r.field("height", &Depth::height);
      r.field("geometry", &Depth::geometry).defaulted(raster::RenderGeometry::Visual);
      r.field("noise", &Depth::noise).defaulted(0.0);
      r.field("noise_z2", &Depth::noise_z2).defaulted(0.0);
      // Baseline has no default and stays empty when absent; an empty baseline turns off disparity
      // quantisation in `depth_reading`.
      r.field("baseline", &Depth::baseline);
      r.field("dropout", &Depth::dropout).defaulted(0.0);
    });
    // The three picture kinds are the same template with different tags, so one generic helper
    // registers them. The tag argument is used only for its type.
    const auto picture = [](auto tag, std::string_view kind, std::string_view name, auto& un) {
      using P = decltype(tag);
      un.template variant<P>(kind, name, [](auto& r) {
        r.field("camera", &P::camera);
        r.field("width", &P::width);
        r.field("height", &P::height);
        r.field("geometry", &P::geometry).defaulted(raster::RenderGeometry::Visual);
      });
    };
    picture(Segmentation{}, "segmentation", "Segmentation", u);
    picture(PointCloud{}, "point_cloud", "PointCloud", u);
    picture(Rgb{}, "rgb", "Rgb", u);
  });
  return d;
}

namespace {

using Bound = zorvane_base::Result<std::pair<ObsChannel, std::size_t>, std::string>;

// For example, unknown("robot", "arm") gives "observation: unknown robot `arm`".
std::string unknown(std::string_view what, std::string_view name) {
  return cat("observation: unknown ", what, " `", name, "`");
}

zorvane_base::Result<RobotIndex, std::string> robot_named(const Scene& scene, std::string_view name) {
  if (auto r = scene.robot_index(name)) return *r;
  return std::unexpected(unknown("robot", name));
}

// Looks the link up in the robot's model by name and returns its plain index. The caller must pass
// a robot index it has already resolved.
zorvane_base::Result<std::size_t, std::string> link_named(const Scene& scene, RobotIndex robot, std::string_view name) {
  if (auto l = scene.robot_at(robot).model->link_index(name)) return l->value();
  return std::unexpected(unknown("link", name));
}

zorvane_base::Result<ObstacleIndex, std::string> obstacle_named(const Scene& scene, std::string_view name) {
  if (auto o = scene.obstacle_index(name)) return *o;
  return std::unexpected(unknown("obstacle", name));
}

// The width of a joint channel is the number of actuated joints in the robot's model.
std::size_t dof_of(const Scene& scene, RobotIndex robot) { return scene.robot_at(robot).model->actuated.size(); }

// "robot/link" (link "tcp": the TCP link) or an obstacle's name.
zorvane_base::Result<bound::End, std::string> end_named(const Scene& scene, std::string_view text) {
  // Text without a slash is taken whole as an obstacle name. Otherwise it splits at the first
  // slash: "arm/tcp" gives robot "arm" with its default TCP link, and "arm/a/b" looks up a link
  // named "a/b".
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    auto o = obstacle_named(scene, text);
    if (!o) return std::unexpected(std::move(o.error()));
    return bound::End{*o};
  }
  auto robot = robot_named(scene, text.substr(0, slash));
  if (!robot) return std::unexpected(std::move(robot.error()));
  const std::string_view link = text.substr(slash + 1);
  if (link == "tcp") return bound::End{bound::LinkPose{*robot, scene.robot_at(*robot).model->default_tcp_link().value()}};
  auto l = link_named(scene, *robot, link);
  if (!l) return std::unexpected(std::move(l.error()));
  return bound::End{bound::LinkPose{*robot, *l}};
}

// Rejects NaN, both infinities and negative values; zero passes.
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0; }

zorvane_base::Result<bound::Picture, std::string> picture_named(const Scene& scene, std::string_view name,
                                                                 std::uint64_t width, std::uint64_t height,
                                                                 raster::RenderGeometry geometry) {
  // Resolves the camera name through `picture`, which also receives the requested size, and passes
  // on that call's error message unchanged.
  auto camera = picture(scene.cameras, name, width, height);
  if (!camera) return std::unexpected(std::move(camera.error()));
  return bound::Picture{*camera, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), geometry};
}

// Finds the lidar by name with a linear search. It then rejects a zero stride, ring numbers out of
// range, bad noise and any fault `lidar_read_fault` reports, in that order, and computes the width
// last.
Bound bind_lidar(const Scene& scene, const obs::Lidar& l) {
  const auto it = std::find_if(scene.lidars.begin(), scene.lidars.end(),
                               [&](const seq::Lidar& x) { return x.name == l.lidar; });
  if (it == scene.lidars.end()) return std::unexpected(unknown("lidar", l.lidar));
  if (l.stride == 0) return std::unexpected(cat("observation: lidar `", l.lidar, "`: stride must be at least 1"));
  // A lidar with 0 channels counts as one ring, so ring 0 is still accepted. With 16 channels,
  // rings 0 to 15 pass and ring 16 is rejected.
  const std::uint32_t rings = std::max<std::uint32_t>(it->channels, 1);
  if (l.rings) {
    for (std::uint32_t r : *l.rings) {
      if (r >= rings)
        return std::unexpected(cat("observation: lidar `", l.lidar, "` has ", rings, " ring(s), no ring ", r));
    }
  }
  if (!finite_non_negative(l.noise))
    return std::unexpected(cat("observation: lidar `", l.lidar, "`: noise must be finite and non-negative"));
  // Passes the ring list only when one was given; a null pointer stands for every ring.
  if (auto fault = seq::lidar_read_fault(*it, l.rings ? &*l.rings : nullptr, l.stride))
    return std::unexpected(cat("observation: ", *fault));
  const auto [columns, elevations] = scan::grid_of(*it);
  // Counts the listed rings, a repeated ring once per listing, or else every elevation in the scan
  // grid.
  const std::size_t kept_rings = l.rings ? l.rings->size() : elevations.size();
  // ceil(C / stride), without overflow for any stride.
  const std::size_t kept_columns = columns / l.stride + (columns % l.stride != 0 ? 1 : 0);
  // Points mode takes three coordinates per beam: 4 columns by 2 rings gives 24 doubles, while
  // ranges mode gives 8.
  const std::size_t width = kept_columns * kept_rings * (l.points ? 3 : 1);
  // Stores the lidar by its position in `scene.lidars`, and keeps its far range (`range[1]`) so
  // that `fill` can report misses at that value.
  return std::pair{ObsChannel{bound::Lidar{static_cast<std::size_t>(it - scene.lidars.begin()), l.rings,
                                           static_cast<std::size_t>(l.stride), l.noise, l.points, it->range[1]}},
                   width};
}

// Checks the noise, dropout and baseline settings after the camera resolves. The width is one
// depth value per pixel.
Bound bind_depth(const Scene& scene, const obs::Depth& d) {
  auto p = picture_named(scene, d.camera, d.width, d.height, d.geometry);
  if (!p) return std::unexpected(std::move(p.error()));
  for (const auto& [key, value] : {std::pair{"noise", d.noise}, {"noise_z2", d.noise_z2}, {"dropout", d.dropout}}) {
    if (!finite_non_negative(value))
      return std::unexpected(cat("observation: depth `", d.camera, "`: ", key, " must be finite and non-negative"));
  }
  // The earlier non-negative check together with this bound keeps dropout inside [0, 1].
  if (d.dropout > 1) return std::unexpected(cat("observation: depth `", d.camera, "`: dropout is a fraction in [0, 1]"));
  // When a baseline is given it must be finite and strictly positive; when it is absent the check
  // is skipped.
  if (d.baseline && !(std::isfinite(*d.baseline) && *d.baseline > 0))
    return std::unexpected(cat("observation: depth `", d.camera, "`: baseline must be positive"));
  bound::Depth out;
  // Assigning through the base reference copies camera, size and geometry in one step and leaves
  // the depth fields to be set below.
  static_cast<bound::Picture&>(out) = *p;
  out.noise = d.noise;
  out.noise_z2 = d.noise_z2;
  out.dropout = d.dropout;
  out.baseline = d.baseline;
  // Widening to `size_t` first makes the width times height product use `size_t`, not 32-bit
  // arithmetic.
  return std::pair{ObsChannel{out}, std::size_t{p->width} * p->height};
}

// `Out` picks the bound record, and `per_pixel` sets how many doubles each pixel takes: 1 for
// segmentation, 3 for a point cloud or RGB.
template <class Out, int Kind>
Bound bind_picture(const Scene& scene, const obs::Picture<Kind>& spec, std::size_t per_pixel) {
  auto p = picture_named(scene, spec.camera, spec.width, spec.height, spec.geometry);
  if (!p) return std::unexpected(std::move(p.error()));
  Out out;
  static_cast<bound::Picture&>(out) = *p;
  // Only the point cloud keeps the camera's field of view, which `fill` passes to
  // `raster::points`.
  if constexpr (std::is_same_v<Out, bound::PointCloud>) out.fov_deg = scene.cameras[p->camera].fov_deg;
  return std::pair{ObsChannel{out}, std::size_t{p->width} * p->height * per_pixel};
}

// Turns one record into its bound channel and width. A pose takes 7 doubles (translation, then an
// x, y, z, w quaternion), a velocity 6, contacts 2, and a signal, clearance or collision 1.
Bound bind(const Scene& scene, const ObsChannelSpec& spec) {
  return std::visit(
      Overloaded{
          [&](const obs::Joints& j) -> Bound {
            auto r = robot_named(scene, j.robot);
            if (!r) return std::unexpected(std::move(r.error()));
            // With velocities the width doubles: 6 actuated joints give 12, positions first and
            // then velocities.
            return std::pair{ObsChannel{bound::Joints{*r, j.velocities}}, dof_of(scene, *r) * (j.velocities ? 2 : 1)};
          },
          [&](const obs::GravityTorque& g) -> Bound {
            auto r = robot_named(scene, g.robot);
            if (!r) return std::unexpected(std::move(r.error()));
            return std::pair{ObsChannel{bound::GravityTorque{*r}}, dof_of(scene, *r)};
          },
          [&](const obs::TcpPose& t) -> Bound {
            auto r = robot_named(scene, t.robot);
            if (!r) return std::unexpected(std::move(r.error()));
            // A TCP pose binds to a plain link pose on the model's default TCP link, so `fill`
            // handles it like any other link pose.
            return std::pair{ObsChannel{bound::LinkPose{*r, scene.robot_at(*r).model->default_tcp_link().value()}},
                             std::size_t{7}};
          },
          [&](const obs::LinkPose& l) -> Bound {
            auto r = robot_named(scene, l.robot);
            if (!r) return std::unexpected(std::move(r.error()));
            auto link = link_named(scene, *r, l.link);
            if (!link) return std::unexpected(std::move(link.error()));
            return std::pair{ObsChannel{bound::LinkPose{*r, *link}}, std::size_t{7}};
          },
          [&](const obs::ObjectPose& o) -> Bound {
            auto i = obstacle_named(scene, o.obstacle);
            if (!i) return std::unexpected(std::move(i.error()));
            return std::pair{ObsChannel{bound::ObjectPose{*i}}, std::size_t{7}};
          },
          [&](const obs::ObjectVel& o) -> Bound {
            // The obstacle name is checked here but stored as text, because `fill` matches it
            // against the names of the dynamic physics bodies.
            auto i = obstacle_named(scene, o.obstacle);
            if (!i) return std::unexpected(std::move(i.error()));
            return std::pair{ObsChannel{bound::ObjectVel{o.obstacle}}, std::size_t{6}};
          },
          [&](const obs::Relative& r) -> Bound {
            auto a = end_named(scene, r.a);
            if (!a) return std::unexpected(std::move(a.error()));
            auto b = end_named(scene, r.b);
            if (!b) return std::unexpected(std::move(b.error()));
            return std::pair{ObsChannel{bound::Relative{*a, *b}}, std::size_t{7}};
          },
          [&](const obs::Contacts& c) -> Bound {
            // Contact and signal names are not checked against the scene; when nothing matches at
            // fill time the slot keeps its zeros.
            return std::pair{ObsChannel{bound::Contacts{c.a, c.b}}, std::size_t{2}};
          },
          [&](const obs::Signal& s) -> Bound { return std::pair{ObsChannel{bound::Signal{s.signal}}, std::size_t{1}}; },
          [&](const obs::Clearance& c) -> Bound {
            return std::pair{ObsChannel{bound::Clearance{c.cap}}, std::size_t{1}};
          },
          [&](const obs::Collision&) -> Bound { return std::pair{ObsChannel{bound::Collision{}}, std::size_t{1}}; },
          [&](const obs::Lidar& l) { return bind_lidar(scene, l); },
          [&](const obs::Depth& d) { return bind_depth(scene, d); },
          [&](const obs::Segmentation& p) { return bind_picture<bound::Segmentation>(scene, p, 1); },
          [&](const obs::PointCloud& p) { return bind_picture<bound::PointCloud>(scene, p, 3); },
          [&](const obs::Rgb& p) { return bind_picture<bound::Rgb>(scene, p, 3); },
      },
      static_cast<const ObsChannelSpec::variant&>(spec));
}

// ---- Filling ----------------------------------------------------------------

void write_pose(const Pose& p, double* out) {
  // Seven doubles: translation x, y, z, then quaternion x, y, z, w.
  out[0] = p.translation.x();
  out[1] = p.translation.y();
  out[2] = p.translation.z();
  out[3] = p.rotation.x();
  out[4] = p.rotation.y();
  out[5] = p.rotation.z();
  out[6] = p.rotation.w();
}

// The robots posed so far in one fill, in the context's kept data. The full
// pass composes every link onto its parent exactly as a single link's
// chain does, so both give the same digits.
struct PosedRobots {
  // Per-robot forward-kinematics data kept by the caller through `FillContext::kinematics`. When
  // it is null, each link pose is computed on its own by `rollout::link_pose`.
  std::vector<zorvane_kin::FkData>* data = nullptr;
  std::uint64_t posed = 0;  // bit r: robot r is posed (robots past 64 are posed at every use)
  // The world filled: its last collision check may have posed the robot
  // at the joints it still has, in the same digits.
  const rollout::PolicyWorld* world = nullptr;
};

// The world's cell holds the robot and link the spec was bound to (its
// poses where they are now); a world of another shape reads the identity
// there.
Pose link_pose(const Scene& scene, const ScenePoses& poses, const bound::LinkPose& l, PosedRobots& memo) {
  // Out-of-range robot or link indices return early, before the cache is touched.
  if (l.robot.value() >= scene.robots.size()) return Pose::identity();
  const SceneRobot& robot = scene.robot_at(l.robot);
  const auto& model = *robot.model;
  if (l.link >= model.links.size()) return Pose::identity();
  if (!memo.data) return rollout::link_pose(scene, poses, l.robot, zorvane_model::LinkIndex(l.link));
  std::vector<zorvane_kin::FkData>& data = *memo.data;
  const std::size_t r = l.robot.value();
  // Rebuilds every robot's data when the count differs, for example on the first fill with an
  // empty vector. Reserving first avoids regrowth while emplacing.
  if (data.size() != scene.robots.size()) {
    data.clear();
    data.reserve(scene.robots.size());
    for (const auto& each : scene.robots) data.emplace_back(*each.model);
  }
  // A robot whose model no longer fits its kept data gets fresh data built for that model.
  if (!data[r].fits(model)) data[r] = zorvane_kin::FkData(model);
  // Shifting by 64 or more is undefined in C++, hence the 0 bit for those robots.
  const std::uint64_t bit = r < 64 ? std::uint64_t{1} << r : 0;
  if (!(memo.posed & bit)) {
    // Reuses the link poses from the world's last collision query when their count matches this
    // robot's link count. Otherwise it runs forward kinematics from the current joints and base
    // pose.
    const auto checked = memo.world && memo.world->query
                             ? rollout::posed_links(memo.world->state.poses, *memo.world->query, l.robot)
                             : std::nullopt;
    if (checked && checked->size() == data[r].X_WL.size()) {
      std::copy(checked->begin(), checked->end(), data[r].X_WL.begin());
    } else if (!zorvane_kin::forward_kinematics(model, poses.q[r], poses.X_WB[r], data[r])) {
      throw zorvane_base::InternalError("the poses keep every robot's joint count");
    }
    // Marks the robot as posed, so later channels in this fill read the cached link poses. The
    // mask starts empty on every fill.
    memo.posed |= bit;
  }
  return data[r].X_WL[l.link];
}

// An obstacle end reads its world pose, or identity when the index is out of range. A link end
// goes through `link_pose` and shares its cache.
Pose end_pose(const Scene& scene, const ScenePoses& poses, const bound::End& e, PosedRobots& memo) {
  if (const auto* o = std::get_if<ObstacleIndex>(&e))
    return o->value() < poses.X_WO.size() ? poses.X_WO[o->value()] : Pose::identity();
  return link_pose(scene, poses, std::get<bound::LinkPose>(e), memo);
}

}  // namespace

// Parses the whole text into channel records, prefixes any parse error with "observation spec: ",
// then binds them.
zorvane_base::Result<ObsSpec, std::string> ObsSpec::from_json(std::string_view text, const Scene& scene) {
  auto specs = json::from_text<std::vector<ObsChannelSpec>>(text);
  if (!specs) return std::unexpected(cat("observation spec: ", specs.error().message()));
  return resolve(*specs, scene);
}

// Binds in list order and adds each width to `out.width`, so the total always equals the sum of
// channel widths that `fill` checks against. The first failing channel's message ends the call.
zorvane_base::Result<ObsSpec, std::string> ObsSpec::resolve(std::span<const ObsChannelSpec> specs,
                                                            const Scene& scene) {
  ObsSpec out;
  out.channels.reserve(specs.size());
  for (const ObsChannelSpec& spec : specs) {
    auto b = bind(scene, spec);
    if (!b) return std::unexpected(std::move(b.error()));
    out.width += b->second;
    out.channels.push_back(std::move(*b));
  }
  return out;
}

// Returns the widths in channel order; they add up to `width`.
std::vector<std::size_t> ObsSpec::dims() const {
  std::vector<std::size_t> out;
  out.reserve(channels.size());
  for (const auto& c : channels) out.push_back(c.second);
  return out;
}

// Combines the seed, the camera index shifted into the high bits and the scaled tick count, then
// mixes the result once. The same three inputs always give the same key.
std::uint64_t depth_noise_base(std::uint64_t seed, std::size_t camera, std::uint64_t ticks) {
  return scan::noise_mix(seed ^ (static_cast<std::uint64_t>(camera) << 48) ^ (ticks * 0x9E3779B9ULL));
}

double depth_reading(const bound::Depth& c, double d, std::uint64_t base, std::uint64_t pixel, double focal,
                     double near, double far) {
  // A depth that is zero, negative or NaN means no return and reads 0 before any noise is applied.
  if (!(d > 0)) return 0.0;
  // One hash per pixel, derived from the per-picture key, so the same seed, camera, tick and pixel
  // always give the same noise.
  const std::uint64_t h = scan::noise_mix(base ^ pixel);
  // Noise grows with the square of depth: noise 0.01, noise_z2 0.002 and d = 2 give sigma = 0.01 +
  // 0.008 = 0.018.
  const double sigma = c.noise + (c.noise_z2 * d) * d;
  if (sigma > 0) d = d + scan::gaussian(h) * sigma;
  // Converts the depth to a disparity in whole pixels (at least 1), then back to depth. With focal
  // 300 and baseline 0.1, f = 30; d = 7 gives 30 / 7 ≈ 4.29, which rounds to 4 and reads 7.5. The
  // 1e-6 floor keeps a noisy non-positive depth from dividing by zero.
  if (c.baseline) {
    const double f = focal * *c.baseline;
    // std::fmax yields the other operand for a NaN one.
    d = f / std::fmax(std::round(f / std::fmax(d, 1e-6)), 1.0);
  }
  // A second draw, from a hash derived from `h`, takes the top 53 bits and scales them into [0,
  // 1). A dropout of 1 therefore drops every pixel.
  if (c.dropout > 0) {
    const double u3 = static_cast<double>(scan::noise_mix(h ^ 0xD00FULL) >> 11) * (1.0 / 9007199254740992.0);
    if (u3 < c.dropout) return 0.0;
  }
  // Noise or quantisation can push the depth outside the camera's range, so it is clamped to near
  // and far.
  return std::clamp(d, near, far);
}

// Checks the row length, sets up the shared view, render state, picture memo and pose cache, then
// gives each channel its own slot in order.
void ObsSpec::fill(const rollout::PolicyWorld& world, const FillContext& context, std::span<double> row) const {
  if (row.size() != width) throw zorvane_base::InternalError("observation buffer width");
  const rollout::RolloutModel& model = world.model;
  const rollout::RolloutState& state = world.state;
  const Scene& scene = *model.cell;
  const ScenePoses& poses = state.poses.world;
  const rollout::WorldView view(world);
  raster::LiveRender own;
  // Without a render state in the context, a local one made for this call is used and discarded
  // when the call returns.
  raster::LiveRender& render = context.render ? *context.render : own;
  PictureMemo memo;
  // No robot is marked as posed yet, so this fill poses robots from their current joints the first
  // time a channel needs them.
  PosedRobots posed{context.kinematics, 0, &world};
  const auto picture_for = [&](const bound::Picture& p, bool shaded) {
    return picture_of(memo, view, render, PictureRequest{p.camera, p.width, p.height, p.geometry, shaded});
  };
  // Gravity torque and object velocity need both a physics world and an engine; without them those
  // slots stay zero.
  const bool physics = state.physics.world.has_value() && world.engine != nullptr;
  double* out = row.data();
  for (const auto& [channel, w] : channels) {
    std::span<double> slot(out, w);
    // Zeroing first means any channel that returns early or writes fewer values leaves zeros in
    // the rest of its slot.
    std::fill(slot.begin(), slot.end(), 0.0);
    std::visit(
        Overloaded{
            [&](const bound::Joints& j) {
              if (j.robot.value() >= state.robots.runtimes.size()) return;
              const auto& rt = state.robots.runtimes[j.robot.value()];
              const std::vector<double>& q = rollout::joints_of(state.poses, j.robot);
              // Takes at most as many joints as the bound half-width holds; a shorter joint vector
              // leaves the tail at zero.
              const std::size_t n = std::min(q.size(), j.velocities ? w / 2 : w);
              std::copy_n(q.begin(), n, slot.begin());
              if (!j.velocities) return;
              const double dt = model.options.dt;
              // Velocity is the finite difference from the previous joints: q = 1.00, previous
              // 0.98 and dt 0.01 give 2.0.
              for (std::size_t i = 0; i < n && i < rt.previous.size(); ++i)
                slot[w / 2 + i] = (q[i] - rt.previous[i]) / dt;
            },
            [&](const bound::GravityTorque& g) {
              if (!physics) return;
              // Torques are computed with the physics world's link masses; when no result is
              // returned, the slot keeps its zeros.
              const auto t = rollout::gravity_torques_with(model, state.robots, state.poses, g.robot, state.physics.world->link_masses);
              if (t) std::copy_n(t->begin(), std::min(t->size(), w), slot.begin());
            },
            [&](const bound::LinkPose& l) { write_pose(link_pose(scene, poses, l, posed), out); },
            [&](const bound::ObjectPose& o) {
              if (o.obstacle.value() < poses.X_WO.size()) write_pose(poses.X_WO[o.obstacle.value()], out);
            },
            [&](const bound::ObjectVel& o) {
              if (!physics) return;
              // The first dynamic body with the obstacle's name supplies linear then angular
              // velocity; with no match the slot stays zero.
              for (const auto& body : state.physics.world->dynamic) {
                if (body.name != o.obstacle) continue;
                const auto v = world.engine->body_velocity(body.body);
                for (int k = 0; k < 3; ++k) {
                  slot[k] = v.linear[k];
                  slot[3 + k] = v.angular[k];
                }
                return;
              }
            },
            [&](const bound::Relative& r) {
              // Writes b's pose in a's frame. The translation difference is rotated by qa's
              // conjugate, and the rotation is conj(qa) times qb written out, in x, y, z, w order.
              // The conjugate acts as the inverse only for unit quaternions.
              const Pose a = end_pose(scene, poses, r.a, posed);
              const Pose b = end_pose(scene, poses, r.b, posed);
              const Eigen::Quaterniond& qa = a.rotation;
              const Eigen::Quaterniond& qb = b.rotation;
              const Eigen::Vector3d t = qa.conjugate() * (b.translation - a.translation);
              slot[0] = t.x();
              slot[1] = t.y();
              slot[2] = t.z();
              slot[3] = qa.w() * qb.x() - qa.x() * qb.w() - qa.y() * qb.z() + qa.z() * qb.y();
              slot[4] = qa.w() * qb.y() - qa.y() * qb.w() - qa.z() * qb.x() + qa.x() * qb.z();
              slot[5] = qa.w() * qb.z() - qa.z() * qb.w() - qa.x() * qb.y() + qa.y() * qb.x();
              slot[6] = qa.w() * qb.w() + qa.x() * qb.x() + qa.y() * qb.y() + qa.z() * qb.z();
            },
            [&](const bound::Contacts& c) {
              // A contact matches the pair in either order. The first match writes 1 and its peak
              // force.
              if (!state.physics.world) return;
              for (const auto& contact : state.physics.world->contacts) {
                if ((contact.a == c.a && contact.b == c.b) || (contact.a == c.b && contact.b == c.a)) {
                  slot[0] = 1.0;
                  slot[1] = contact.peak_force;
                  return;
                }
              }
            },
            [&](const bound::Signal& s) {
              // Reads 1 when the named lane's latest edge carries true, and 0 when it carries
              // false or the lane has no edges.
              for (const auto& lane : state.programs.signals) {
                if (lane.name != s.signal) continue;
                slot[0] = !lane.edges.empty() && lane.edges.back().second ? 1.0 : 0.0;
                return;
              }
            },
            [&](const bound::Clearance& c) {
              // With cap 0.5, a distance of 0.2 reads 0.2 and a distance of 1.3 reads 0.5. No
              // distance, or a NaN one, reads the cap.
              const auto d = rollout::scene_of(scene, state.poses).min_obstacle_distance();
              slot[0] = d && !std::isnan(*d) ? std::min(*d, c.cap) : c.cap;
            },
            [&](const bound::Collision&) { slot[0] = state.robots.driven_collisions.empty() ? 0.0 : 1.0; },
            [&](const bound::Lidar& l) {
              // The bound ring selection, stride, noise and the context's seed drive the scan.
              const auto sweep = scan::lidar_scan_live(view, l.lidar, scan::BeamSelection{l.rings, l.stride}, l.noise,
                                                       context.seed);
              if (!sweep) {
                // When the scan fails, ranges mode reads every beam as a miss at `max_range`,
                // while points mode leaves zeros.
                if (!l.points) std::fill(slot.begin(), slot.end(), l.max_range);
                return;
              }
              const std::size_t n = std::min(sweep->ranges.size(), l.points ? w / 3 : w);
              constexpr double kDeg = std::numbers::pi / 180.0;
              for (std::size_t i = 0; i < n; ++i) {
                const double r = sweep->ranges[i];
                if (!l.points) {
                  // A miss (a range that is zero, negative or NaN) reads `max_range` in ranges
                  // mode; in points mode it stays at the origin.
                  slot[i] = r > 0 ? r : l.max_range;
                  continue;
                }
                if (!(r > 0)) continue;
                const double a = sweep->angles[i] * kDeg;
                const double e = sweep->elevations[i] * kDeg;
                // Converts from degrees to Cartesian coordinates: r = 2 at azimuth 90 and
                // elevation 0 gives about (0, 2, 0).
                slot[3 * i] = r * std::cos(e) * std::cos(a);
                slot[3 * i + 1] = r * std::cos(e) * std::sin(a);
                slot[3 * i + 2] = r * std::sin(e);
              }
            },
            [&](const bound::Depth& d) {
              const raster::Frame* f = picture_for(d, false);
              if (!f || d.camera >= scene.cameras.size()) return;
              const seq::Camera& cam = scene.cameras[d.camera];
              // Focal length in pixels from the field of view: a width of 640 and a 90 degree
              // field of view give 320 / tan(45°) = 320.
              const double focal = (d.width * 0.5) / std::tan((cam.fov_deg * (std::numbers::pi / 180.0)) * 0.5);
              // The key uses the clock tick, so depth noise changes from tick to tick but repeats
              // for the same seed.
              const std::uint64_t base = depth_noise_base(context.seed, d.camera, state.clock.ticks);
              const std::size_t n = std::min(f->depth.size(), w);
              for (std::size_t i = 0; i < n; ++i)
                slot[i] = depth_reading(d, static_cast<double>(f->depth[i]), base, i, focal, cam.near, cam.far);
            },
            [&](const bound::Segmentation& s) {
              const raster::Frame* f = picture_for(s, false);
              if (!f) return;
              const std::size_t n = std::min(f->ids.size(), w);
              for (std::size_t i = 0; i < n; ++i) slot[i] = static_cast<double>(f->ids[i]);
            },
            [&](const bound::PointCloud& p) {
              const raster::Frame* f = picture_for(p, false);
              if (!f) return;
              // Unprojects the frame using the field of view stored when the channel was bound.
              const auto pts = raster::points(*f, p.fov_deg);
              // Each point takes three doubles, so the slot holds `w / 3` points.
              const std::size_t n = std::min(pts.size(), w / 3);
              for (std::size_t i = 0; i < n; ++i)
                for (int k = 0; k < 3; ++k) slot[3 * i + k] = pts[i][k];
            },
            [&](const bound::Rgb& p) {
              // Only RGB asks for a shaded picture, and a frame without colour data leaves zeros.
              const raster::Frame* f = picture_for(p, true);
              if (!f || !f->rgb) return;
              const std::size_t n = std::min(f->rgb->size(), w);
              for (std::size_t i = 0; i < n; ++i) slot[i] = static_cast<double>((*f->rgb)[i]);
            },
        },
        channel);
    // Moves to the next channel's slot; the widths add up to `width`, which was checked at the
    // top.
    out += w;
  }
}

}  // namespace zorvane_scene::rl
