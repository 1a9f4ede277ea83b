#pragma once
// Observation specs: what a learning policy sees of one world. A spec is a
// JSON list of channels; it is bound to a scene once (names become indices,
// every channel gets its width) and then fills one flat row of f64 per
// world as often as asked, channel after channel in list order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/raster/render_scene.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"

namespace zorvane_scene {
class Scene;
}
namespace zorvane_kin {
class FkData;
}
namespace zorvane_scene::rollout {
struct PolicyWorld;
}
namespace zorvane_scene::raster {
class LiveRender;
}

namespace zorvane_scene::rl {

// ---- The channel records as written ----------------------------------------

namespace obs {
struct Joints {
  std::string robot;
  bool velocities = false;
};
struct GravityTorque {
  std::string robot;
};
struct TcpPose {
  std::string robot;
};
struct LinkPose {
  std::string robot;
  std::string link;
};
struct ObjectPose {
  std::string obstacle;
};
struct ObjectVel {
  std::string obstacle;
};
struct Relative {
  std::string a;
  std::string b;
};
struct Contacts {
  std::string a;
  std::string b;
};
struct Signal {
  std::string signal;
};
struct Clearance {
  double cap = 0;
};
struct Collision {};
struct Lidar {
  std::string lidar;
  std::uint64_t stride = 1;
  std::optional<std::vector<std::uint32_t>> rings;
  double noise = 0;
  bool points = false;
};
struct Depth {
  std::string camera;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  raster::RenderGeometry geometry = raster::RenderGeometry::Visual;
  double noise = 0;
  double noise_z2 = 0;
  std::optional<double> baseline;
  double dropout = 0;
};
// The plain picture channels share their fields; the tag keeps them apart.
template <int Kind>
struct Picture {
  std::string camera;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  raster::RenderGeometry geometry = raster::RenderGeometry::Visual;
};
using Segmentation = Picture<0>;
using PointCloud = Picture<1>;
using Rgb = Picture<2>;
}  // namespace obs

// One channel as written, tagged by `kind` (anywhere in its object), or an
// array of the kind and the fields in order.
struct ObsChannelSpec
    : std::variant<obs::Joints, obs::GravityTorque, obs::TcpPose, obs::LinkPose, obs::ObjectPose, obs::ObjectVel,
                   obs::Relative, obs::Contacts, obs::Signal, obs::Clearance, obs::Collision, obs::Lidar, obs::Depth,
                   obs::Segmentation, obs::PointCloud, obs::Rgb> {
  using variant::variant;
  static const zorvane_base::json::UnionDesc& json_desc();
};

// ---- The channels bound to a scene ------------------------------------------

namespace bound {
struct Joints {
  RobotIndex robot;
  bool velocities = false;
};
struct GravityTorque {
  RobotIndex robot;
};
struct LinkPose {
  RobotIndex robot;
  std::size_t link = 0;
};
struct ObjectPose {
  ObstacleIndex obstacle;
};
struct ObjectVel {
  std::string obstacle;
};
// An end of a relative channel: an obstacle, or a link of a robot.
using End = std::variant<ObstacleIndex, LinkPose>;
struct Relative {
  End a;
  End b;
};
struct Contacts {
  std::string a;
  std::string b;
};
struct Signal {
  std::string signal;
};
struct Clearance {
  double cap = 0;
};
struct Collision {};
struct Lidar {
  std::size_t lidar = 0;
  std::optional<std::vector<std::uint32_t>> rings;
  std::size_t stride = 1;
  double noise = 0;
  bool points = false;
  double max_range = 0;
};
struct Picture {
  std::size_t camera = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  raster::RenderGeometry geometry = raster::RenderGeometry::Visual;
};
struct Depth : Picture {
  double noise = 0;
  double noise_z2 = 0;
  double dropout = 0;
  std::optional<double> baseline;
};
struct Segmentation : Picture {};
struct PointCloud : Picture {
  double fov_deg = 0;
};
struct Rgb : Picture {};
}  // namespace bound

using ObsChannel = std::variant<bound::Joints, bound::GravityTorque, bound::LinkPose, bound::ObjectPose,
                                bound::ObjectVel, bound::Relative, bound::Contacts, bound::Signal, bound::Clearance,
                                bound::Collision, bound::Lidar, bound::Depth, bound::Segmentation,
                                bound::PointCloud, bound::Rgb>;

// What one fill of a row needs beside the world: the world's picture state
// (lighting, decimation, render scenes), its sensor-noise seed and, for a
// world filled again and again, the forward-kinematics data its link poses
// are computed in (one per robot, built on the first fill and kept: each
// robot is then posed once per fill, with nothing allocated).
struct FillContext {
  raster::LiveRender* render = nullptr;  // none: pictures from a render state of the call's own
  std::uint64_t seed = 0;
  std::vector<zorvane_kin::FkData>* kinematics = nullptr;  // none: each link pose on its own
};

// A spec bound to one scene: valid for that scene and every rollout copy of
// it (their collections keep their order).
struct ObsSpec {
  std::vector<std::pair<ObsChannel, std::size_t>> channels;  // with its width
  std::size_t width = 0;                                     // the row's length

  // Reads the channel list ("observation spec: {}" on a reader error), then
  // resolves it.
  static zorvane_base::Result<ObsSpec, std::string> from_json(std::string_view text, const Scene& scene);
  // Binds the channels in order; the first failing channel's message.
  static zorvane_base::Result<ObsSpec, std::string> resolve(std::span<const ObsChannelSpec> specs,
                                                            const Scene& scene);
  // The channel widths in spec order.
  std::vector<std::size_t> dims() const;

  // Writes the world's row; never fails. @throws InternalError "observation
  // buffer width" when `row` is not `width` long.
  void fill(const rollout::PolicyWorld& world, const FillContext& context, std::span<double> row) const;
};

// The depth a noisy depth channel reads for a return at `depth` metres
// (the model of the depth channel: noise, disparity quantisation, dropout,
// clip range); `base` is the per-picture key of the hash, `pixel` the pixel
// index, `focal` the focal length in pixels. 0 for no return or a drop.
double depth_reading(const bound::Depth& channel, double depth, std::uint64_t base, std::uint64_t pixel,
                     double focal, double near, double far);
// The per-picture key: seed, camera index and tick count hashed.
std::uint64_t depth_noise_base(std::uint64_t seed, std::size_t camera, std::uint64_t ticks);

}  // namespace zorvane_scene::rl
