#pragma once
// The robot model: a tree of links joined by joints, built once by
// RobotModel::from_parts (directly, or through the URDF and xacro loaders),
// then immutable and shared as std::shared_ptr<const RobotModel>.
//
// Frames and units: metres, radians, kilograms. Poses use monogram names
// (X_PJ is the joint frame J in the parent link frame P). Joint-position
// vectors hold one number per DOF in DOF order: the breadth-first order of
// the actuated joints from the root (the `actuated` list), not the order of
// the joints in the description.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_model/geometry.hpp"
#include "zorvane_model/mesh_path.hpp"
#include "zorvane_model/model_error.hpp"
#include "zorvane_model/robot_source.hpp"
#include "zorvane_model/strong_index.hpp"

namespace zorvane_model {

using zorvane_base::Pose;

struct Inertial {
  double mass = 0;                                      // kg, positive and finite
  Pose origin;                                          // centre-of-mass frame in the link frame
  Eigen::Matrix3d inertia = Eigen::Matrix3d::Zero();  // kg·m², in that frame
};

struct Link {
  std::string name;
  std::optional<JointIndex> parent_joint;  // written by from_parts
  std::optional<Inertial> inertial;
  std::vector<Shape> visuals;
  std::vector<Shape> collisions;
};

// One byte, values in this order.
enum class JointType : std::uint8_t { Revolute = 0, Continuous = 1, Prismatic = 2, Fixed = 3 };

// "Revolute", "Continuous", "Prismatic", "Fixed".
std::string_view debug_name(JointType t);

struct JointLimits {
  double lower = 0;     // rad or m
  double upper = 0;     // rad or m
  double velocity = 0;  // rad/s or m/s
  double effort = 0;    // N·m or N
};

// value = multiplier × driver value + offset. After from_parts `joint` is
// always an actuated joint (mimic chains are folded).
struct Mimic {
  JointIndex joint;
  double multiplier = 1;
  double offset = 0;
};

struct Joint {
  std::string name;
  JointType joint_type = JointType::Fixed;
  LinkIndex parent;
  LinkIndex child;
  Pose origin;                                            // X_PJ: joint frame in parent link frame
  Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();      // unit, in the joint frame
  std::optional<JointLimits> limits;  // of a continuous joint, only velocity and effort count
  std::optional<Mimic> mimic;
  std::optional<DofIndex> q_index;  // its DOF; written by from_parts

  // (lower, upper) the joint's value stays within: only a revolute or
  // prismatic joint with limits has them. A continuous joint turns without
  // stops, whatever lower and upper its limits hold beside its velocity and
  // effort.
  std::optional<std::pair<double, double>> position_limits() const {
    if (!limits || !(joint_type == JointType::Revolute || joint_type == JointType::Prismatic)) return std::nullopt;
    return std::pair{limits->lower, limits->upper};
  }
};

// A camera riding on a link.
struct LinkCamera {
  std::string name;
  LinkIndex link;
  Pose pose;  // X_LC: camera in link frame
  double fov_deg = 0;  // horizontal field of view
  std::array<std::uint32_t, 2> resolution{0, 0};  // width, height in pixels
  double near = 0;  // m
  double far = 0;   // m
};

// A declared planning group, by names.
struct GroupSpec {
  std::string name;
  std::string tip;                    // link name
  std::vector<std::string> joints;    // joint names, any order
  std::optional<std::string> flange;  // link name
};

// A resolved planning group (declared in groups.hpp).
struct Group;
class RobotModel;

namespace detail {

// The resolved planning groups of one model, built on the first request
// and kept for the model's life. A model is assembled field by field and
// then shared immutable; every builder derives a new model by copying one,
// so a copy or a move starts without the list and resolves its own.
// Requests from several threads at once are safe: one of them builds the
// list, the others wait for it.
class GroupCache {
 public:
  GroupCache() = default;
  GroupCache(const GroupCache&) noexcept {}
  GroupCache(GroupCache&&) noexcept {}
  GroupCache& operator=(const GroupCache&) noexcept;
  GroupCache& operator=(GroupCache&&) noexcept;
  ~GroupCache();

  // The list of `model`, built by `model.resolve_groups()` when missing.
  const std::vector<Group>& get(const RobotModel& model) const;

 private:
  void clear() noexcept;

  mutable std::mutex m_build;
  mutable std::atomic<const std::vector<Group>*> m_list{nullptr};
};

}  // namespace detail

class RobotModel {
 public:
  // Value semantics: a copy is a deep copy (every list, text and the
  // source); the resolved groups are not copied but resolved again.
  RobotModel() = default;
  RobotModel(const RobotModel&) = default;
  RobotModel(RobotModel&&) noexcept = default;
  RobotModel& operator=(const RobotModel&) = default;
  RobotModel& operator=(RobotModel&&) noexcept = default;

  std::optional<LinkIndex> tcp;
  std::optional<LinkIndex> flange;
  std::optional<LinkIndex> mount;
  std::string name;
  std::vector<Link> links;
  std::vector<Joint> joints;
  std::vector<JointIndex> joint_order;  // every joint once, breadth-first from the root
  std::vector<JointIndex> actuated;     // position k is DOF k
  std::vector<LinkIndex> grasp_frames;
  std::vector<GroupSpec> group_specs;
  std::vector<std::pair<LinkIndex, LinkIndex>> allowed_pairs;  // (smaller, larger)
  std::vector<LinkCamera> cameras;
  LinkIndex root;
  RobotSource source;
  // Where the description stands the root link in its world (a USD stage
  // places it, a URDF does not): the base pose a scene gives the robot
  // when it is added without one. None: the origin.
  std::optional<Pose> base_pose;

  // ---- Construction -------------------------------------------------------

  // Validates the tree (mimics, parents, roots, loops, in that order), folds
  // mimic chains onto their final driver and numbers the DOFs breadth-first.
  // Overwrites every link's parent_joint and every joint's q_index.
  static zorvane_base::Result<RobotModel, ModelError> from_parts(std::string name, std::vector<Link> links,
                                                                 std::vector<Joint> joints, RobotSource source);

  static zorvane_base::Result<RobotModel, ModelError> from_urdf_str(std::string_view urdf);
  static zorvane_base::Result<RobotModel, ModelError> from_urdf_str_with(
      std::string_view urdf, const std::optional<std::filesystem::path>& base,
      const mesh_path::ModelOptions& options);
  static zorvane_base::Result<RobotModel, ModelError> from_urdf_file(const std::filesystem::path& path);
  static zorvane_base::Result<RobotModel, ModelError> from_xacro_file(const std::filesystem::path& path);
  static zorvane_base::Result<RobotModel, ModelError> from_xacro_file_with(const std::filesystem::path& path,
                                                                           const mesh_path::ModelOptions& options);

  // ---- Queries (pure, never fail; indices must belong to this model) ------

  std::optional<LinkIndex> link_index(std::string_view name) const;    // first match
  std::optional<JointIndex> joint_index(std::string_view name) const;  // first match
  // The value of any joint for joint-position vector q: mimic → m·q[driver] + o,
  // actuated → q[its DOF], fixed → 0. Constant time, no allocation.
  double joint_value(JointIndex j, std::span<const double> q) const {
    const Joint& jt = joints[j.value()];
    if (jt.mimic) return jt.mimic->multiplier * q[joints[jt.mimic->joint.value()].q_index->value()] + jt.mimic->offset;
    if (jt.q_index) return q[jt.q_index->value()];
    return 0.0;
  }
  std::vector<JointIndex> mimic_joints() const;                // ascending
  std::vector<std::string_view> actuated_joint_names() const;  // one per DOF, borrowed
  std::vector<std::optional<std::pair<double, double>>> actuated_joint_limits() const;
  // (lower bounds, upper bounds), one per DOF; (−π, π) for a DOF without limits.
  std::pair<std::vector<double>, std::vector<double>> sampling_bounds() const;
  std::vector<double> neutral_positions() const;
  LinkIndex default_tcp_link() const;
  std::vector<JointIndex> driving_joints(LinkIndex link) const;   // nearest first
  std::vector<DofIndex> subtree_actuated(LinkIndex link) const;  // ascending

  // ---- Planning groups (defined in groups.cpp) ----------------------------

  // The declared specs resolved in declaration order, or the derived groups
  // when none are declared. Resolved once per model (on the first request)
  // and kept: the model is immutable once shared.
  const std::vector<Group>& groups() const;
  // What groups() resolves; every call works afresh.
  std::vector<Group> resolve_groups() const;
  std::optional<std::size_t> group_index(std::string_view name) const;
  // The declared specs, or the derived groups that drive joints written as
  // specs. (The field `group_specs` holds the declared ones only.)
  std::vector<GroupSpec> effective_group_specs() const;
  zorvane_base::Result<Group, ModelError> resolve_group_spec(const GroupSpec& spec) const;
  zorvane_base::Result<void, ModelError> validate_groups() const;
  zorvane_base::Result<RobotModel, ModelError> define_group(std::string name, std::string tip,
                                                            std::optional<std::vector<std::string>> joints,
                                                            std::optional<std::string> flange) const;
  std::optional<std::size_t> group_for_link(LinkIndex link) const;
  std::vector<Group> derive_groups() const;
  void derive_into(LinkIndex a, bool root_call, std::vector<Group>& out) const;
  std::string derived_name(std::span<const DofIndex> dofs, LinkIndex tip, std::span<const Group> so_far) const;
  LinkIndex subtree_tool_mount(LinkIndex a) const;

 private:
  detail::GroupCache m_groups;
};

using RobotModelPtr = std::shared_ptr<const RobotModel>;

}  // namespace zorvane_model
