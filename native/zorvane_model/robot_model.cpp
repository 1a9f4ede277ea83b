/*
 * Builds the robot's link–joint tree and answers queries over it. from_parts checks every number
 * for finiteness and folds each mimic chain onto its final driver. It then gives each link its
 * parent joint and requires exactly one root. Next it lists each link's child joints in a flat
 * offset table and walks breadth-first from the root to fix joint_order and number the DOFs; a
 * joint the walk never reaches means a loop. The query methods read the fields from_parts fills
 * (parent_joint, q_index, joint_order, actuated) and rely on a model built that way.
 */
#include "zorvane_model/robot_model.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <numbers>

#include "zorvane_base/text.hpp"
#include "zorvane_model/loader_detail.hpp"

namespace zorvane_model {

namespace detail {
namespace {

// A pose counts as finite only when all translation and all rotation coefficients are.
bool finite(const Pose& p) { return p.translation.allFinite() && p.rotation.coeffs().allFinite(); }

}  // namespace

std::optional<ModelError> non_finite(const Joint& j) {
  // The field string tells the caller which group of values failed: origin, axis, limit or mimic.
  const auto fault = [&](const char* field) { return ModelError(model_error::NonFiniteJoint{j.name, field}); };
  if (!finite(j.origin)) return fault("origin");
  // The axis of a fixed joint is not tested.
  if (j.joint_type != JointType::Fixed && !j.axis.allFinite()) return fault("axis");
  if (j.limits) {
    const JointLimits& l = *j.limits;
    // All four limit values are tested whatever the joint type, including the lower and upper of a
    // continuous joint that position_limits ignores.
    if (!std::isfinite(l.lower) || !std::isfinite(l.upper) || !std::isfinite(l.velocity) || !std::isfinite(l.effort))
      return fault("limit");
  }
  if (j.mimic && (!std::isfinite(j.mimic->multiplier) || !std::isfinite(j.mimic->offset))) return fault("mimic");
  return std::nullopt;
}

std::optional<ModelError> non_finite(const Link& l) {
  // A bad mass, centre-of-mass pose or inertia matrix is reported under the one field name
  // "inertia".
  if (l.inertial && (!std::isfinite(l.inertial->mass) || !finite(l.inertial->origin) || !l.inertial->inertia.allFinite()))
    return ModelError(model_error::NonFiniteLink{l.name, "inertia"});
  return std::nullopt;
}

}  // namespace detail

using zorvane_base::Result;
using zorvane_base::unexpected;

std::string_view debug_name(JointType t) {
  switch (t) {
    case JointType::Revolute: return "Revolute";
    case JointType::Continuous: return "Continuous";
    case JointType::Prismatic: return "Prismatic";
    case JointType::Fixed: return "Fixed";
  }
  // Reached only for a value outside the four enumerators, for example one cast from a byte.
  return "Fixed";
}

Result<RobotModel, ModelError> RobotModel::from_parts(std::string name, std::vector<Link> links,
                                                      std::vector<Joint> joints, RobotSource source) {
  const std::size_t n = joints.size();
  // Clearing these first means values left over from a copied model cannot cause a false
  // MultipleParents error or keep an old DOF number.
  for (Link& l : links) l.parent_joint.reset();
  for (Joint& j : joints) j.q_index.reset();

  // Numbers first: every builder (loaders, composition, imports) passes
  // through here, and no later step may see a NaN.
  for (const Link& l : links)
    if (auto e = detail::non_finite(l)) return unexpected(std::move(*e));
  for (const Joint& j : joints)
    if (auto e = detail::non_finite(j)) return unexpected(std::move(*e));

  // Fold every mimic onto its final driver, in joint index order. Joints
  // folded earlier already name their final driver, so later chains
  // through them end after one step.
  for (std::size_t i = 0; i < n; ++i) {
    if (!joints[i].mimic) continue;
    // A fixed joint with a mimic is rejected before its chain is followed.
    if (joints[i].joint_type == JointType::Fixed) return unexpected(ModelError(model_error::MimicOnFixedJoint{joints[i].name}));
    std::size_t w = joints[i].mimic->joint.value();
    double m = joints[i].mimic->multiplier;
    double o = joints[i].mimic->offset;
    std::size_t steps = 0;
    // Example: joint 2 mimics 1 with m 2, o 1, and joint 1 mimics 0 with m 3, o 0.5. Then o = 1 +
    // 2 × 0.5 = 2 and m = 6, giving value₂ = 6·q₀ + 2.
    while (true) {
      if (w >= n) {
        return unexpected(ModelError(
            model_error::UnknownMimicSource{joints[i].name, zorvane_base::cat("joint index ", w)}));
      }
      // A chain that returns to the joint being folded is a cycle.
      if (w == i) return unexpected(ModelError(model_error::MimicCycle{joints[i].name}));
      if (joints[w].joint_type == JointType::Fixed) {
        return unexpected(ModelError(model_error::MimicSourceNotActuated{joints[i].name, joints[w].name}));
      }
      if (!joints[w].mimic) break;
      // value_i = m·(m′·v + o′) + o = (m·m′)·v + (o + m·o′)
      const Mimic& next = *joints[w].mimic;
      o = o + m * next.offset;
      m = m * next.multiplier;
      w = next.joint.value();
      // A cycle that does not pass through i, such as 3 → 4 → 3, would loop forever without this
      // bound. No chain without a cycle needs n steps.
      if (++steps >= n) return unexpected(ModelError(model_error::MimicCycle{joints[i].name}));
    }
    // Finite factors can still multiply past the double range.
    if (!std::isfinite(m) || !std::isfinite(o))
      return unexpected(ModelError(model_error::NonFiniteJoint{joints[i].name, "mimic"}));
    // w here has no mimic and is not fixed, so every folded mimic names a joint that can receive a
    // DOF.
    joints[i].mimic = Mimic{JointIndex(w), m, o};
  }

  // Parents.
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t child = joints[j].child.value();
    if (child >= links.size() || joints[j].parent.value() >= links.size()) {
      // A bad link index is thrown as an InternalError rather than returned as a ModelError.
      throw zorvane_base::InternalError("from_parts: joint link index out of range");
    }
    // A second joint naming the same child link is an error, which keeps the structure a tree.
    if (links[child].parent_joint) return unexpected(ModelError(model_error::MultipleParents{links[child].name}));
    links[child].parent_joint = JointIndex(j);
  }

  // Roots.
  std::vector<std::size_t> roots;
  for (std::size_t l = 0; l < links.size(); ++l) {
    if (!links[l].parent_joint) roots.push_back(l);
  }
  // No root means every link has a parent joint, which also covers an empty link list.
  if (roots.empty()) return unexpected(ModelError(model_error::NoRoot{}));
  if (roots.size() > 1) {
    std::vector<std::string> names;
    for (std::size_t r : roots) names.push_back(links[r].name);
    return unexpected(ModelError(model_error::MultipleRoots{std::move(names)}));
  }

  // Child joints of every link in joint index order, as one flat list.
  std::vector<std::size_t> first(links.size() + 1, 0);
  for (const Joint& j : joints) ++first[j.parent.value() + 1];
  for (std::size_t l = 0; l < links.size(); ++l) first[l + 1] += first[l];
  std::vector<std::size_t> children(n);
  {
    // fill starts as each link's first offset and advances as joints are placed, so children keep
    // ascending joint index within a link.
    std::vector<std::size_t> fill(first.begin(), first.end() - 1);
    for (std::size_t j = 0; j < n; ++j) children[fill[joints[j].parent.value()]++] = j;
  }

  // Breadth-first walk: joint order and DOF numbering.
  RobotModel model;
  model.joint_order.reserve(n);
  std::deque<std::size_t> queue{roots[0]};
  while (!queue.empty()) {
    const std::size_t l = queue.front();
    queue.pop_front();
    for (std::size_t c = first[l]; c < first[l + 1]; ++c) {
      const std::size_t j = children[c];
      model.joint_order.push_back(JointIndex(j));
      // Fixed and mimic joints stay in joint_order but get no DOF. DOF k is the k-th actuated
      // joint met in the walk.
      if (joints[j].joint_type != JointType::Fixed && !joints[j].mimic) {
        joints[j].q_index = DofIndex(model.actuated.size());
        model.actuated.push_back(JointIndex(j));
      }
      queue.push_back(joints[j].child.value());
    }
  }
  // With one root and one parent per link, a joint the walk misses sits on a cycle detached from
  // the root. The error names the lowest-indexed such joint.
  if (model.joint_order.size() < n) {
    std::vector<bool> seen(n, false);
    for (JointIndex j : model.joint_order) seen[j.value()] = true;
    const auto it = std::find(seen.begin(), seen.end(), false);
    return unexpected(ModelError(model_error::Loop{joints[it - seen.begin()].name}));
  }

  // The model is filled only after every check passes; tcp, flange, mount and the other lists stay
  // empty.
  model.name = std::move(name);
  model.links = std::move(links);
  model.joints = std::move(joints);
  model.root = LinkIndex(roots[0]);
  model.source = std::move(source);
  return model;
}

// ---- Queries ---------------------------------------------------------------

std::optional<LinkIndex> RobotModel::link_index(std::string_view name) const {
  // Linear scans: a repeated name resolves to its lowest index.
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (links[i].name == name) return LinkIndex(i);
  }
  return std::nullopt;
}

std::optional<JointIndex> RobotModel::joint_index(std::string_view name) const {
  for (std::size_t i = 0; i < joints.size(); ++i) {
    if (joints[i].name == name) return JointIndex(i);
  }
  return std::nullopt;
}

std::vector<JointIndex> RobotModel::mimic_joints() const {
  std::vector<JointIndex> out;
  for (std::size_t i = 0; i < joints.size(); ++i) {
    if (joints[i].mimic) out.push_back(JointIndex(i));
  }
  return out;
}

std::vector<std::string_view> RobotModel::actuated_joint_names() const {
  std::vector<std::string_view> out;
  out.reserve(actuated.size());
  for (JointIndex j : actuated) out.emplace_back(joints[j.value()].name);
  return out;
}

std::vector<std::optional<std::pair<double, double>>> RobotModel::actuated_joint_limits() const {
  std::vector<std::optional<std::pair<double, double>>> out;
  out.reserve(actuated.size());
  for (JointIndex j : actuated) {
    // Null for continuous or fixed joints and for joints without limits.
    out.push_back(joints[j.value()].position_limits());
  }
  return out;
}

std::pair<std::vector<double>, std::vector<double>> RobotModel::sampling_bounds() const {
  std::pair<std::vector<double>, std::vector<double>> out;
  for (const auto& lim : actuated_joint_limits()) {
    // A DOF without position limits samples (−π, π); this holds for prismatic joints too.
    out.first.push_back(lim ? lim->first : -std::numbers::pi);
    out.second.push_back(lim ? lim->second : std::numbers::pi);
  }
  return out;
}

std::vector<double> RobotModel::neutral_positions() const {
  std::vector<double> out;
  for (const auto& lim : actuated_joint_limits()) {
    // 0 clamped into [lower, upper]; never throws on inverted or NaN limits.
    out.push_back(lim ? std::fmin(lim->second, std::fmax(0.0, lim->first)) : 0.0);
  }
  return out;
}

LinkIndex RobotModel::default_tcp_link() const {
  if (tcp) return *tcp;
  // joint_order is breadth-first, so a parent's depth is always set before its child's. Strict >
  // keeps the first deepest link in walk order, and no joints leave the root.
  std::vector<std::size_t> depth(links.size(), 0);
  LinkIndex best = root;
  for (JointIndex j : joint_order) {
    const Joint& jt = joints[j.value()];
    depth[jt.child.value()] = depth[jt.parent.value()] + 1;
    if (depth[jt.child.value()] > depth[best.value()]) best = jt.child;
  }
  return best;
}

std::vector<JointIndex> RobotModel::driving_joints(LinkIndex link) const {
  std::vector<JointIndex> out;
  std::size_t cur = link.value();
  // The walk climbs from the link to the root. A mimic joint contributes its folded driver, an
  // actuated joint itself, and a fixed joint nothing; the find skips a driver already listed by
  // another mimic.
  while (links[cur].parent_joint) {
    const JointIndex p = *links[cur].parent_joint;
    std::optional<JointIndex> taken;
    if (joints[p.value()].mimic) taken = joints[p.value()].mimic->joint;
    else if (joints[p.value()].q_index) taken = p;
    if (taken && std::find(out.begin(), out.end(), *taken) == out.end()) out.push_back(*taken);
    cur = joints[p.value()].parent.value();
  }
  return out;
}

std::vector<DofIndex> RobotModel::subtree_actuated(LinkIndex link) const {
  std::vector<DofIndex> out;
  // For each DOF, climbs from its joint's child link toward the root, looking for `link`. A DOF
  // whose joint sits directly above `link` counts, and the cost is DOFs × tree depth.
  for (std::size_t k = 0; k < actuated.size(); ++k) {
    LinkIndex cur = joints[actuated[k].value()].child;
    while (true) {
      if (cur == link) {
        out.push_back(DofIndex(k));
        break;
      }
      // Reaching the root without meeting `link` means this DOF lies outside the subtree.
      if (!links[cur.value()].parent_joint) break;
      cur = joints[links[cur.value()].parent_joint->value()].parent;
    }
  }
  return out;
}

}  // namespace zorvane_model
