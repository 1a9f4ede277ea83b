#pragma once
// What a tick works in and no result reads: the equipment tick's mailboxes,
// the sensors' buffers, the collision checks' warm query and memo. Sized at
// start and rebuilt, never copied, by a fork.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/pose.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/rollout/obstacle_order.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"

namespace zorvane_scene {
class SceneQuery;
class SceneQueryModel;
}
namespace zorvane_collide {
struct Shape;
}

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// ---- Equipment tick (device commands, equipment advance, vehicles) ----------

// A list kept from tick to tick: clearing it keeps its entries and their
// buffers, so a warm tick that refills it allocates nothing.
template <class T>
struct ReusedList {
  std::vector<T> items;
  std::size_t size = 0;

  T& next() {
    if (size == items.size()) items.emplace_back();
    return items[size++];
  }
  void clear() { size = 0; }
  bool empty() const { return size == 0; }
  std::span<T> view() { return {items.data(), size}; }
  std::span<const T> view() const { return {items.data(), size}; }
};

// What the devices do in one world advance: gathered while every device
// still sees the world as the tick found it, applied afterwards.
struct EquipmentTick {
  struct ObstacleMove {
    ObstacleIndex obstacle;
    Pose pose;                 // the new pose: the old rotation, a moved translation
    Eigen::Vector3d velocity;  // m/s
  };
  // What a linear axis or a lift moved, for the device collision check.
  struct Sweep {
    std::size_t device = 0;
    std::vector<ObstacleIndex> moved;
    std::vector<DeviceIndex> vehicles;  // riding the lift
  };
  // A vehicle carried by a moving lift over this tick.
  struct LiftRide {
    std::size_t vehicle = 0;  // device index
    Eigen::Vector3d displacement = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    std::vector<ObstacleIndex> riders;  // the lift's loose riders
    bool arrived = false;
  };
  std::vector<std::pair<std::size_t, bool>> lane_writes;  // (lane, level) in the order they arose
  std::vector<ObstacleMove> moves;
  ReusedList<Sweep> sweeps;
  ReusedList<LiftRide> rides;
  std::vector<std::pair<std::size_t, ObstacleIndex>> catches;  // (source device, carrier)
  ReusedList<VehicleMove> vehicle_moves;
  ReusedList<std::vector<ObstacleIndex>> tray_loads;  // one per vehicle move
  std::vector<MoveSpan> pieces;  // scratch of one vehicle's leg consumption
};

// Whether two placed parts surely overlap, as the exact test at tolerance
// 0 would find: the sensors' shortcut past it (sensors.cpp). False says
// nothing.
bool surely_overlap(const Pose& X_WP, const zorvane_collide::Shape& p, const Pose& X_WQ,
                    const zorvane_collide::Shape& q);

// An obstacle's collider as the sensors see it: whether it has a box, and
// the reach of that box from the obstacle's origin (its centre's distance
// plus its half diagonal), kept while the collider is the same (held, so
// no other collider can take its address) (sensors.cpp).
struct SensorObstacle {
  bool has_box = false;  // the collider has a local box
  bool boxed = false;    // it has one and its reach is finite: a cube bounds it under a unit turn
  std::shared_ptr<const zorvane_collide::ObstacleCollider> collider;
  double reach = 0;
};

class CrossCheckMemo;  // the robot-against-robot check's last clean answer (cross_check_memo.hpp)

// The collision queries of a bake, kept warm between ticks over the world
// poses (collisions.cpp). Their model is the rollout model's until the
// first structural edit (structure_revision), then one built for the cell
// as it stands; a fork shares the model and builds its own query.
struct WarmQuery {
  WarmQuery();
  WarmQuery(WarmQuery&&) noexcept;
  WarmQuery& operator=(WarmQuery&&) noexcept;
  ~WarmQuery();

  std::unique_ptr<SceneQuery> query;             // built on first use
  std::shared_ptr<const SceneQueryModel> model;  // of structure revision `revision`
  std::uint64_t revision = 0;
};
// The warm query, its model first brought up to the state's structure.
// A stage that may do without it asks only once it needs it: building the
// query allocates.
SceneQuery& warm_query(const RolloutModel& model, const PosesState& poses, WarmQuery& warm);
struct TrackingScratch;  // the tracking pass's solver data (tracking.cpp)

// What a tick works in and no result reads: per-tick buffers, caches and
// memos, each named with the stage that writes it. Sized at start; never
// copied (a fork builds a fresh one, sharing only the warm query's model),
// so nothing a tick leaves here may change what a later tick computes.
struct RolloutScratch {
  RolloutScratch();
  RolloutScratch(RolloutScratch&&) noexcept;
  RolloutScratch& operator=(RolloutScratch&&) noexcept;
  RolloutScratch(const RolloutScratch&) = delete;
  RolloutScratch& operator=(const RolloutScratch&) = delete;
  ~RolloutScratch();

  // Reserves the per-tick buffers for the model's robots and sensors.
  void size_for(const RolloutModel& model);

  // The world advance's robot sub-steps: (n_joints) a trajectory's sample;
  // the joints a gait owns at the clock.
  std::vector<double> sample;
  std::vector<DofIndex> owned;
  // The collision checks' warm query (warm_query brings it up to the
  // state's structure).
  WarmQuery query;
  // The robot check's last clean answer, so a tick whose robots cannot
  // have met since skips it (collisions.cpp; built on first use).
  std::shared_ptr<CrossCheckMemo> cross_check;
  // The tracking pass's solver data, sized on first use (tracking.cpp).
  std::shared_ptr<TrackingScratch> tracking;
  // The devices' sub-steps 2–11 (advance_devices clears it first): what
  // the devices do in one advance, gathered while every device still sees
  // the world as the tick found it and applied afterwards; read by the
  // collision checks of sub-steps 7, 16 and 20 of the same tick.
  EquipmentTick equipment;
  // A vehicle's riding wheel drives (roll_wheels): one value per DOF.
  std::vector<double> wheel_q;
  // The crouch tick (sub-step 13): the crouches it moved, (robot, depth),
  // for the collision check of sub-step 17, which empties the queue.
  std::vector<std::pair<RobotIndex, double>> crouch_checks;
  // The sensor update: forward kinematics per robot (only when some sensor
  // needs link poses), the levels of the update, the obstacles as the
  // sensors see them and in their order along x (for the sensors'
  // windows), one sensor's obstacles left for the exact test and its
  // volume's parts placed in the world.
  std::vector<zorvane_kin::FkData> sensor_fk;
  std::vector<char> sensor_levels;
  std::vector<SensorObstacle> sensor_obstacles;
  ObstacleOrder sensor_order;
  std::vector<std::uint32_t> sensor_edge;
  std::vector<Pose> sensor_parts;
};

}  // namespace zorvane_scene::rollout
