// The scene's own validity test over a cell built the way a Python script
// builds it (one robot from a URDF file, boxes by size and position), as a
// shared library with a small C interface: scene_plan_bench.py hands it to
// OMPL as the validity checker, so that OMPL and Scene.plan search the same
// configuration space with the same collision check.
#include <cstring>
#include <memory>
#include <span>

#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace {

struct Cell {
  zorvane_scene::Scene scene = zorvane_scene::Scene::empty();
  std::unique_ptr<zorvane_scene::SceneQuery> query;  // built at the first check, after the last box
  std::size_t dof = 0;
};

}  // namespace

extern "C" {

// A cell holding the robot at the origin, or null when the URDF does not load.
void* zv_cell_open(const char* urdf) {
  auto model = zorvane_model::RobotModel::from_urdf_file(urdf);
  if (!model) return nullptr;
  auto cell = std::make_unique<Cell>();
  cell->dof = model->actuated.size();
  cell->scene.add_robot(std::make_shared<const zorvane_model::RobotModel>(std::move(*model)), "arm",
                        zorvane_base::Pose::identity());
  return cell.release();
}

void zv_cell_close(void* h) { delete static_cast<Cell*>(h); }

// A box of full size (sx, sy, sz) centred at (x, y, z), unrotated.
int zv_cell_add_box(void* h, double sx, double sy, double sz, double x, double y, double z) {
  Cell& c = *static_cast<Cell*>(h);
  zorvane_model::Box box;
  box.size = Eigen::Vector3d(sx, sy, sz);
  return c.scene.add_obstacle("box", box, zorvane_base::Pose::from_xyz_quat({x, y, z}, {0, 0, 0, 1})) ? 1 : 0;
}

int zv_cell_dof(void* h) { return static_cast<int>(static_cast<Cell*>(h)->dof); }

// The planner's sampling bounds.
void zv_cell_bounds(void* h, double* lower, double* upper) {
  const Cell& c = *static_cast<Cell*>(h);
  const auto [lo, hi] = c.scene.robots[0].model->sampling_bounds();
  std::memcpy(lower, lo.data(), c.dof * sizeof(double));
  std::memcpy(upper, hi.data(), c.dof * sizeof(double));
}

// Per DOF, the most any point of the robot moves per unit of it: the weights
// by which Scene.plan checks its trajectories.
void zv_cell_link_weights(void* h, double* out) {
  const Cell& c = *static_cast<Cell*>(h);
  const auto w = zorvane_scene::motion::link_weights(c.scene, zorvane_scene::RobotIndex(0));
  std::memcpy(out, w.data(), c.dof * sizeof(double));
}

// What Scene.plan's planner asks of every configuration: within the limits
// and free of collisions.
int zv_cell_valid(void* h, const double* q) {
  Cell& c = *static_cast<Cell*>(h);
  if (!c.query) c.query = std::make_unique<zorvane_scene::SceneQuery>(c.scene);
  return c.query->is_state_valid_for(c.scene, zorvane_scene::RobotIndex(0), std::span<const double>(q, c.dof)) ? 1
                                                                                                               : 0;
}

}  // extern "C"
