// Test-only tool: renders a scene of primitives read from standard input
// and writes the picture to standard output, for the Python suites to hold
// against NumPy ray casts and pybullet's renderer.
//
// Input, one item a line (metres, degrees):
//   box sx sy sz x y z yaw          cylinder r length x y z
//   sphere r x y z                  camera width height fov ex ey ez tx ty tz
// The camera sits at e looking at t with world +z up (near 0.05, far 30).
// Output: width x height float32 depths, then as many int32 ids, row-major,
// little-endian; with the argument "rgb", the colour bytes follow.

#include <cmath>
#include <cstdio>
#include <iostream>
#include <numbers>
#include <sstream>
#include <string>

#include "zorvane_scene/raster/render_scene.hpp"
#include "zorvane_scene/scene.hpp"

int main(int argc, char** argv) {
  using zorvane_base::Pose;
  zorvane_scene::Scene scene = zorvane_scene::Scene::empty();
  zorvane_scene::seq::Camera camera;
  camera.name = "camera";
  camera.near = 0.05;
  camera.far = 30;
  Pose X_WC;
  std::uint32_t width = 0, height = 0;
  std::string line;
  int n = 0;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string kind;
    if (!(in >> kind)) continue;
    Pose X_WO;
    const std::string name = kind + std::to_string(n++);
    if (kind == "box") {
      double sx, sy, sz, x, y, z, yaw;
      in >> sx >> sy >> sz >> x >> y >> z >> yaw;
      X_WO.translation = Eigen::Vector3d(x, y, z);
      X_WO.rotation = Eigen::AngleAxisd(yaw * std::numbers::pi / 180, Eigen::Vector3d::UnitZ());
      (void)scene.add_obstacle(name, zorvane_model::Box{Eigen::Vector3d(sx, sy, sz)}, X_WO);
    } else if (kind == "cylinder") {
      double r, l, x, y, z;
      in >> r >> l >> x >> y >> z;
      X_WO.translation = Eigen::Vector3d(x, y, z);
      (void)scene.add_obstacle(name, zorvane_model::Cylinder{r, l}, X_WO);
    } else if (kind == "sphere") {
      double r, x, y, z;
      in >> r >> x >> y >> z;
      X_WO.translation = Eigen::Vector3d(x, y, z);
      (void)scene.add_obstacle(name, zorvane_model::Sphere{r}, X_WO);
    } else if (kind == "camera") {
      Eigen::Vector3d e, t;
      in >> width >> height >> camera.fov_deg >> e.x() >> e.y() >> e.z() >> t.x() >> t.y() >> t.z();
      const Eigen::Vector3d z = (e - t).normalized();
      const Eigen::Vector3d x = Eigen::Vector3d::UnitZ().cross(z).normalized();
      Eigen::Matrix3d R;
      R.col(0) = x;
      R.col(1) = z.cross(x);
      R.col(2) = z;
      X_WC.rotation = Eigen::Quaterniond(R);
      X_WC.translation = e;
    }
  }
  if (width == 0 || height == 0) {
    std::cerr << "no camera line\n";
    return 1;
  }
  const bool rgb = argc > 1 && std::string(argv[1]) == "rgb";
  const zorvane_scene::raster::Lighting light;
  const auto built = zorvane_scene::raster::RenderScene::build(scene, zorvane_scene::raster::RenderGeometry::Visual,
                                                               std::nullopt);
  const auto frame = built.render(scene, camera, X_WC, width, height, rgb ? &light : nullptr);
  std::fwrite(frame.depth.data(), sizeof(float), frame.depth.size(), stdout);
  std::fwrite(frame.ids.data(), sizeof(std::int32_t), frame.ids.size(), stdout);
  if (rgb) std::fwrite(frame.rgb->data(), 1, frame.rgb->size(), stdout);
  return 0;
}
