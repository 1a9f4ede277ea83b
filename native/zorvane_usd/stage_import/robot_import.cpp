#include "zorvane_usd/stage_import/robot_import.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <numbers>
#include <unordered_map>
#include <utility>
#include <variant>

#include <Eigen/Geometry>

#include "zorvane_base/text.hpp"
#include "zorvane_usd/layer/value.hpp"
#include "zorvane_usd/stage/camera_optics.hpp"
#include "zorvane_usd/stage/joint_frame.hpp"
#include "zorvane_usd/stage/stage.hpp"
#include "zorvane_usd/stage/stage_files.hpp"
#include "zorvane_usd/stage/xform.hpp"
#include "zorvane_usd/stage_import/scene_import.hpp"

namespace zorvane_usd::articulation {

using zorvane_base::cat;
using zorvane_base::Pose;
using zorvane_model::JointType;

namespace {

constexpr double kDegree = 0.017453292519943295;

// One prim as the import sees it, in pre-order.
struct PrimInfo {
  std::string path;
  std::string type_name;
  Matrix4 world{};  // stage units and axes
  std::size_t parent = 0;  // index of the parent prim; the pseudo-root is its own
  bool is_rigid_body = false;
  bool is_articulation_root = false;
  bool visible = true;
  bool default_purpose = true;
  bool has_collision = false;
};

struct NewtonMimic {
  std::string joint;
  double coef1 = 1.0;
  double coef0 = 0.0;
};
struct PhysxMimic {
  std::string reference;
  std::optional<std::string> reference_axis;
  double gearing = 1.0;
  double offset = 0.0;
};
struct CustomMimic {
  std::string joint;
  double multiplier = 1.0;
  double offset = 0.0;
};
using MimicRecord = std::variant<NewtonMimic, PhysxMimic, CustomMimic>;

struct JointRecord {
  std::string name;
  JointType kind = JointType::Fixed;
  std::optional<std::string> body0;
  std::string body1;
  Pose local0;
  Pose local1;
  Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
  std::optional<double> lower;
  std::optional<double> upper;
  std::optional<double> max_velocity;
  double max_force = 0.0;
  std::optional<MimicRecord> mimic;
};

bool has_schema(const std::vector<std::string>& schemas, std::string_view name) {
  return std::find(schemas.begin(), schemas.end(), name) != schemas.end();
}

bool under(std::string_view path, std::string_view root) {
  return root == "/" || path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

std::string last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

Pose pose_of(const DecomposedTransform& d) {
  Pose p;
  p.rotation = Eigen::Quaterniond(d.rotation[3], d.rotation[0], d.rotation[1], d.rotation[2]);
  p.translation = Eigen::Vector3d(d.translation[0], d.translation[1], d.translation[2]);
  return p;
}

bool is_scalar_number(const Value& v) {
  return !v.is_array() && numeric_shape(v.kind()).count == 1 && v.kind() != Kind::Bool && v.count() == 1;
}

// An authored scalar; none when unauthored; an error for another type.
std::expected<std::optional<double>, std::string> authored_number(const Stage& stage, std::string_view prim,
                                                                  std::string_view name) {
  const auto v = stage.get_authored(prim, name, std::nullopt);
  if (!v) return std::optional<double>();
  if (!is_scalar_number(*v)) return std::unexpected(cat("attribute `", name, "` of `", prim, "` is not a float"));
  return std::optional<double>(v->number_at(0));
}

// An authored scalar, none for anything else (failed reads count as absent).
std::optional<double> number_or_none(const Stage& stage, std::string_view prim, std::string_view name) {
  const auto v = stage.get_authored(prim, name, std::nullopt);
  if (!v || !is_scalar_number(*v)) return std::nullopt;
  return v->number_at(0);
}

std::expected<double, std::string> number_with_fallback(const Stage& stage, std::string_view prim, std::string_view name,
                                                        double fallback) {
  const auto v = stage.get(prim, name);
  if (!v) return fallback;
  if (!is_scalar_number(*v)) return std::unexpected(cat("attribute `", name, "` of `", prim, "` is not a float"));
  return v->number_at(0);
}

std::optional<std::string> token_or_none(const Stage& stage, std::string_view prim, std::string_view name) {
  const auto v = stage.get_authored(prim, name, std::nullopt);
  if (!v || v->kind() != Kind::Token || v->is_array() || v->text_items().empty()) return std::nullopt;
  return v->text_items().front();
}

std::optional<Eigen::Vector3d> vec3_or_none(const Stage& stage, std::string_view prim, std::string_view name) {
  const auto v = stage.get_authored(prim, name, std::nullopt);
  if (!v || v->is_array() || numeric_shape(v->kind()).count != 3 || v->kind() == Kind::Vec3i) return std::nullopt;
  return Eigen::Vector3d(v->number_at(0), v->number_at(1), v->number_at(2));
}

std::expected<Eigen::Vector3d, std::string> read_position(const Stage& stage, std::string_view prim, std::string_view name) {
  const auto v = stage.get_authored(prim, name, std::nullopt);
  if (!v) return Eigen::Vector3d::Zero();
  if (v->is_array() || numeric_shape(v->kind()).count != 3 || v->kind() == Kind::Vec3i)
    return std::unexpected(cat("attribute `", name, "` of `", prim, "` is not a float3"));
  return Eigen::Vector3d(v->number_at(0), v->number_at(1), v->number_at(2));
}

bool is_quat(Kind k) { return k == Kind::Quatf || k == Kind::Quatd || k == Kind::Quath; }

// Real part first in the layer; divided by its length.
std::optional<Eigen::Quaterniond> quat_value(const Value& v) {
  if (v.is_array() || !is_quat(v.kind()) || v.count() != 1) return std::nullopt;
  Eigen::Quaterniond q(v.number_at(0), v.number_at(1), v.number_at(2), v.number_at(3));
  const double n = q.norm();
  if (!(n > 0.0) || !std::isfinite(n)) return Eigen::Quaterniond::Identity();
  q.coeffs() /= n;
  return q;
}

std::expected<Eigen::Quaterniond, std::string> read_rotation(const Stage& stage, std::string_view prim, std::string_view name) {
  const auto v = stage.get_authored(prim, name, std::nullopt);
  if (!v) return Eigen::Quaterniond::Identity();
  const auto q = quat_value(*v);
  if (!q) return std::unexpected(cat("attribute `", name, "` of `", prim, "` is not a quatf"));
  return *q;
}

std::optional<std::vector<double>> numbers_of(const Value& v) {
  if (!v.is_array() || (v.kind() != Kind::Float && v.kind() != Kind::Double)) return std::nullopt;
  std::vector<double> out(v.count());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = v.number_at(i);
  return out;
}

// The entry `key` of a prim's customData: under the nested dictionary
// "zorvane" when there is one, else the flat key "zorvane:{key}".
std::optional<Value> custom_entry(const Stage& stage, std::string_view prim, std::string_view key) {
  const auto data = stage.prim_field(prim, "customData");
  if (!data || data->kind() != Kind::Dictionary) return std::nullopt;
  if (const Value* nested = data->dict().find("zorvane"); nested && nested->kind() == Kind::Dictionary) {
    const Value* entry = nested->dict().find(key);
    return entry ? std::optional<Value>(*entry) : std::nullopt;
  }
  const Value* flat = data->dict().find(cat("zorvane:", key));
  return flat ? std::optional<Value>(*flat) : std::nullopt;
}

double kind_scale(JointType kind, double meters_per_unit) {
  if (kind == JointType::Revolute || kind == JointType::Continuous) return kDegree;
  if (kind == JointType::Prismatic) return meters_per_unit;
  return 0.0;
}

std::string_view label_of(const MimicRecord& r) {
  switch (r.index()) {
    case 0: return "NewtonMimicAPI";
    case 1: return "PhysxMimicJointAPI";
    default: return "zorvane:mimic customData";
  }
}

// The instance a joint of this kind moves about: "rot" or "trans", then
// the axis letter.
std::string motion_instance(JointType kind, std::string_view axis_letter) {
  return cat(kind == JointType::Prismatic ? "trans" : "rot", axis_letter);
}

// Collects every prim the stage traverses in pre-order on an explicit stack, so a
// deep stage cannot exhaust the call stack. Visibility and purpose are
// inherited down the walk.
std::vector<PrimInfo> collect(const std::shared_ptr<const Stage>& stage) {
  std::vector<PrimInfo> out;
  struct Pending {
    std::string path;
    std::size_t parent;
  };
  std::vector<Pending> pending{{"/", 0}};
  std::vector<Purpose> purposes;
  while (!pending.empty()) {
    Pending item = std::move(pending.back());
    pending.pop_back();
    PrimInfo info;
    info.path = std::move(item.path);
    info.parent = item.parent;
    Purpose purpose = Purpose::Default;
    if (info.path == "/") {
      info.world = identity_matrix();
    } else {
      const PrimInfo& parent = out[item.parent];
      info.world = parent.world;
      info.visible = parent.visible;
      purpose = purposes[item.parent];
      // The earliest time code: a sampled transform gives its first sample.
      if (auto local = AnyPrim(stage, info.path).local_transform(-DBL_MAX)) info.world = local->world(parent.world);
      info.type_name = stage->type_name(info.path);
      const auto schemas = stage->applied_schemas(info.path);
      info.is_rigid_body = has_schema(schemas, "PhysicsRigidBodyAPI");
      info.is_articulation_root = has_schema(schemas, "PhysicsArticulationRootAPI");
      info.has_collision = has_schema(schemas, "PhysicsCollisionAPI");
      if (token_or_none(*stage, info.path, "visibility") == "invisible") info.visible = false;
      if (const auto p = token_or_none(*stage, info.path, "purpose")) {
        purpose = *p == "render" ? Purpose::Render : *p == "proxy" ? Purpose::Proxy : *p == "guide" ? Purpose::Guide : Purpose::Default;
      }
    }
    info.default_purpose = purpose == Purpose::Default;
    const std::size_t here = out.size();
    // What the stage's default traversal keeps: a class template, an over
    // and anything inactive are no part of the robot.
    const std::vector<std::string> children = stage->children(info.path);
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back({child_path(info.path, *it), here});
    out.push_back(std::move(info));
    purposes.push_back(purpose);
  }
  return out;
}

struct Fail {
  std::string text;
};

class RobotBuilder {
 public:
  RobotBuilder(std::string stage_path, std::shared_ptr<const Stage> stage, double meters_per_unit, Eigen::Quaterniond up,
               std::vector<std::string> warnings)
      : m_stage_path(std::move(stage_path)),
        m_stage(std::move(stage)),
        m_m(meters_per_unit),
        m_u(up),
        m_warnings(std::move(warnings)) {}

  std::expected<ImportedRobot, UsdImportError> build(const std::vector<PrimInfo>& prims,
                                                     const std::optional<std::string>& articulation_root) {
    auto built = build_inner(prims, articulation_root);
    if (!built) return std::unexpected(UsdImportError(import_error::Articulation{std::move(built.error().text)}));
    return ImportedRobot{std::move(*built), std::move(m_warnings)};
  }

 private:
  void warn(std::string text) { m_warnings.push_back(std::move(text)); }

  Pose conjugate(const Pose& p) const {
    Pose out;
    out.rotation = (m_u * p.rotation * m_u.conjugate()).normalized();
    out.translation = m_u * (m_m * p.translation);
    return out;
  }
  // Content with axes of its own (a box, a cylinder, a camera, a principal
  // inertia frame): its frame after conjugation, turned by the up rotation
  // so its own axes keep their physical directions in a y-up stage.
  Pose conjugate_own_axes(const Pose& p) const {
    Pose out = conjugate(p);
    out.rotation = (out.rotation * m_u).normalized();
    return out;
  }

  std::expected<zorvane_model::RobotModel, Fail> build_inner(const std::vector<PrimInfo>& prims,
                                                             const std::optional<std::string>& articulation_root) {
    // The articulation root.
    const PrimInfo* root = nullptr;
    if (articulation_root) {
      for (const PrimInfo& p : prims)
        if (p.path == *articulation_root) {
          root = &p;
          break;
        }
      if (!root) return std::unexpected(Fail{cat("articulation root `", *articulation_root, "` not found")});
    } else {
      std::vector<std::string> others;
      for (const PrimInfo& p : prims) {
        if (!p.is_articulation_root) continue;
        if (!root) root = &p;
        else others.push_back(p.path);
      }
      if (!root) return std::unexpected(Fail{"no prim with PhysicsArticulationRootAPI found (pass articulation_root)"});
      if (!others.empty())
        warn(cat("stage has multiple articulation roots \u2014 importing `", root->path, "` (also found: ", join(others),
                 "); pass articulation_root to choose"));
    }
    const std::string root_path = root->path;

    // Joints.
    std::vector<JointRecord> records;
    // A joint belongs to the articulation when it lies below the root or
    // names a body below it: converters put the root API on the root link
    // and the joints in a scope of their own beside the bodies.
    const auto joint_of_root = [&](const PrimInfo& p) {
      if (under(p.path, root_path)) return true;
      for (const char* rel : {"physics:body0", "physics:body1"}) {
        const auto t = m_stage->targets(p.path, rel);
        if (!t.empty() && under(t.front(), root_path)) return true;
      }
      return false;
    };
    static constexpr std::string_view kJointTypes[] = {"PhysicsRevoluteJoint", "PhysicsPrismaticJoint", "PhysicsFixedJoint",
                                                       "PhysicsJoint", "PhysicsSphericalJoint", "PhysicsDistanceJoint"};
    for (const PrimInfo& p : prims) {
      if (p.path == "/" || std::find(std::begin(kJointTypes), std::end(kJointTypes), p.type_name) == std::end(kJointTypes) ||
          !joint_of_root(p))
        continue;
      if (p.type_name == "PhysicsRevoluteJoint") read_joint(p, JointType::Revolute, records);
      else if (p.type_name == "PhysicsPrismaticJoint") read_joint(p, JointType::Prismatic, records);
      else if (p.type_name == "PhysicsFixedJoint") read_joint(p, JointType::Fixed, records);
      else if (p.type_name == "PhysicsJoint" || p.type_name == "PhysicsSphericalJoint" || p.type_name == "PhysicsDistanceJoint")
        warn(cat(p.path, ": unsupported joint type `", p.type_name, "`; skipped"));
    }
    for (JointRecord& r : records) {
      if (r.body0 && !under(*r.body0, root_path)) {
        warn(cat(r.name, ": parent body `", *r.body0, "` is outside `", root_path, "`; treated as a world anchor"));
        r.body0.reset();
      }
    }
    std::erase_if(records, [&](const JointRecord& r) {
      if (under(r.body1, root_path)) return false;
      warn(cat(r.name, ": child body `", r.body1, "` is outside `", root_path, "`; joint skipped"));
      return true;
    });

    std::unordered_map<std::string_view, std::size_t> by_path;
    for (std::size_t i = 0; i < prims.size(); ++i) by_path.emplace(prims[i].path, i);

    // Free bodies welded to the base.
    std::vector<const PrimInfo*> bodies;
    for (const PrimInfo& p : prims)
      if (p.is_rigid_body && p.path != "/" && under(p.path, root_path)) bodies.push_back(&p);
    const bool any_parent = std::any_of(records.begin(), records.end(), [](const JointRecord& r) { return r.body0.has_value(); });
    if (!any_parent) {
      if (bodies.empty() && records.empty())
        return std::unexpected(Fail{cat("no physics joints or rigid bodies under `", root_path, "`")});
      if (!bodies.empty()) {
        const PrimInfo* base = nullptr;
        for (const JointRecord& r : records) {
          for (const PrimInfo* b : bodies)
            if (b->path == r.body1) {
              base = b;
              break;
            }
          if (base) break;
        }
        if (!base) base = bodies.front();
        const Pose base_world = pose_of(decompose_matrix(base->world));
        for (const PrimInfo* b : bodies) {
          if (b == base) continue;
          JointRecord weld;
          weld.name = cat(b->path, ":weld");
          weld.kind = JointType::Fixed;
          weld.body0 = base->path;
          weld.body1 = b->path;
          weld.local0 = base_world.inverse() * pose_of(decompose_matrix(b->world));
          records.push_back(std::move(weld));
        }
      }
    }

    // The link set and each link's offset: its frame in its body prim's
    // frame (link_frame_in_body: the prim's own frame, save where a
    // revolute axis misses the prim's origin). A link tied to the world
    // or to nothing keeps its prim's frame.
    std::vector<std::string> link_names;
    std::unordered_map<std::string, std::size_t> link_index;
    const auto add_link = [&](const std::string& name) {
      if (link_index.emplace(name, link_names.size()).second) link_names.push_back(name);
    };
    for (const PrimInfo* b : bodies) add_link(b->path);
    for (const JointRecord& r : records) {
      if (r.body0) add_link(*r.body0);
      add_link(r.body1);
    }
    std::vector<Pose> offsets(link_names.size());
    for (const JointRecord& r : records) {
      if (r.body0)
        offsets[link_index.at(r.body1)] = link_frame_in_body(r.kind == JointType::Revolute, r.local1, r.axis);
    }

    std::vector<std::size_t> link_prims;
    link_prims.reserve(link_names.size());
    for (const std::string& name : link_names) {
      const auto it = by_path.find(name);
      if (it == by_path.end()) return std::unexpected(Fail{cat("joint references body `", name, "` which is not in the stage")});
      link_prims.push_back(it->second);
    }

    // Each prim belongs to the deepest link containing it: itself when it is
    // a link's body, else its parent's owner (pre-order puts parents first).
    std::vector<std::optional<std::size_t>> owner(prims.size());
    std::vector<std::optional<std::size_t>> link_of_prim(prims.size());
    for (std::size_t l = 0; l < link_prims.size(); ++l) link_of_prim[link_prims[l]] = l;
    for (std::size_t i = 0; i < prims.size(); ++i) {
      if (link_of_prim[i]) owner[i] = link_of_prim[i];
      else if (i != 0) owner[i] = owner[prims[i].parent];
    }
    std::vector<std::vector<std::size_t>> owned(link_names.size());
    for (std::size_t i = 0; i < prims.size(); ++i)
      if (owner[i]) owned[*owner[i]].push_back(i);

    std::vector<zorvane_model::Link> links;
    links.reserve(link_names.size());
    for (std::size_t l = 0; l < link_names.size(); ++l) links.push_back(build_link(prims, link_prims[l], l, owned[l], offsets[l]));

    // Joints between links; world anchors leave their child a root.
    std::vector<zorvane_model::Joint> joints;
    std::vector<std::optional<std::size_t>> joint_of_record(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const JointRecord& r = records[i];
      if (!r.body0) continue;
      zorvane_model::Joint j;
      j.name = r.name;
      j.joint_type = r.kind;
      const std::size_t parent = link_index.at(*r.body0);
      j.parent = zorvane_model::LinkIndex(parent);
      j.child = zorvane_model::LinkIndex(link_index.at(r.body1));
      // The child link's frame in the body1 joint frame: the joint moves
      // the child about the authored frames, whatever the link frames are.
      const std::size_t child = link_index.at(r.body1);
      const Pose J1_L = r.local1.inverse() * offsets[child];
      j.origin = conjugate(offsets[parent].inverse() * r.local0 * J1_L);
      const Eigen::Vector3d axis = m_u * (J1_L.rotation.conjugate() * r.axis);
      j.axis = axis.squaredNorm() > 1e-18 ? Eigen::Vector3d(axis.normalized()) : Eigen::Vector3d::UnitZ();
      if (r.lower && r.upper && r.kind != JointType::Fixed) {
        const double s = kind_scale(r.kind, m_m);
        j.limits = zorvane_model::JointLimits{s * *r.lower, s * *r.upper, r.max_velocity ? s * *r.max_velocity : 0.0, r.max_force};
      }
      joint_of_record[i] = joints.size();
      joints.push_back(std::move(j));
    }

    resolve_mimics(records, joint_of_record, joints);

    auto model = zorvane_model::RobotModel::from_parts(last_segment(root_path), std::move(links), std::move(joints),
                                                       zorvane_model::RobotSource::Usd{m_stage_path, root_path});
    if (!model) return std::unexpected(Fail{model.error().message()});
    // The stage stands the root link somewhere; a scene keeps it there.
    const std::size_t root_link = model->root.value();
    const Pose base = conjugate(pose_of(decompose_matrix(prims[link_prims[root_link]].world)) * offsets[root_link]);
    if (!base.translation.allFinite() || !base.rotation.coeffs().allFinite())
      return std::unexpected(Fail{cat("link `", link_names[root_link], "` stands at a non-finite place in the stage")});
    model->base_pose = base;
    // Link cameras, names made unique with _2, _3, ...
    std::vector<std::string> taken;
    for (zorvane_model::LinkCamera& c : m_cameras) {
      std::string name = c.name;
      for (unsigned n = 2; std::find(taken.begin(), taken.end(), name) != taken.end(); ++n) name = cat(c.name, "_", n);
      c.name = name;
      taken.push_back(std::move(name));
      model->cameras.push_back(std::move(c));
    }
    return std::move(*model);
  }

  // ---- Joints -------------------------------------------------------------

  void read_joint(const PrimInfo& p, JointType kind, std::vector<JointRecord>& out) {
    auto record = read_joint_fields(p, kind);
    if (!record) {
      warn(cat(p.path, ": ", record.error()));
      return;
    }
    if (*record) out.push_back(std::move(**record));
  }

  std::expected<std::optional<JointRecord>, std::string> read_joint_fields(const PrimInfo& p, JointType kind) {
    const Stage& stage = *m_stage;
    JointRecord r;
    r.name = p.path;
    r.kind = kind;
    if (const auto t = stage.targets(p.path, "physics:body0"); !t.empty()) r.body0 = t.front();
    const auto body1 = stage.targets(p.path, "physics:body1");
    if (body1.empty()) {
      warn(cat(p.path, ": joint has no body1; skipped"));
      return std::optional<JointRecord>();
    }
    r.body1 = body1.front();
    for (int side = 0; side < 2; ++side) {
      const auto pos = read_position(stage, p.path, side ? "physics:localPos1" : "physics:localPos0");
      if (!pos) return std::unexpected(pos.error());
      const auto rot = read_rotation(stage, p.path, side ? "physics:localRot1" : "physics:localRot0");
      if (!rot) return std::unexpected(rot.error());
      Pose& local = side ? r.local1 : r.local0;
      local.translation = *pos;
      local.rotation = *rot;
    }
    std::optional<std::string> axis_token;
    if (kind != JointType::Fixed) {
      // Unauthored means the schema's fallback, X; an authored token other
      // than "X" or "Y" (lower case too) means Z.
      const auto v = stage.get(p.path, "physics:axis");
      if (v) {
        if (v->kind() != Kind::Token || v->is_array() || v->text_items().empty())
          return std::unexpected(cat("attribute `physics:axis` of `", p.path, "` is not a token"));
        axis_token = v->text_items().front();
      }
      r.axis = joint_axis(axis_token);
      auto lower = authored_number(stage, p.path, "physics:lowerLimit");
      if (!lower) return std::unexpected(lower.error());
      auto upper = authored_number(stage, p.path, "physics:upperLimit");
      if (!upper) return std::unexpected(upper.error());
      // An infinite bound is USD's way of saying "no limit".
      if (*lower && std::isfinite(**lower)) r.lower = **lower;
      if (*upper && std::isfinite(**upper)) r.upper = **upper;
    }
    if (const auto v = number_or_none(stage, p.path, "physxJoint:maxJointVelocity"); v && std::isfinite(*v)) r.max_velocity = *v;
    for (const char* name : {"drive:angular:physics:maxForce", "drive:linear:physics:maxForce"}) {
      if (const auto v = number_or_none(stage, p.path, name); v && std::isfinite(*v)) {
        r.max_force = *v;
        break;
      }
    }
    r.mimic = choose_mimic(p.path, kind, axis_token);
    return std::optional<JointRecord>(std::move(r));
  }

  // ---- Mimic joints ---------------------------------------------------------

  std::optional<NewtonMimic> read_newton_mimic(const std::string& path, JointType kind) {
    const Stage& stage = *m_stage;
    if (!has_schema(stage.applied_schemas(path), "NewtonMimicAPI")) return std::nullopt;
    if (kind == JointType::Fixed) {
      warn(cat(path, ": NewtonMimicAPI on a fixed joint; ignored"));
      return std::nullopt;
    }
    if (const auto v = stage.get_authored(path, "newton:mimicEnabled", std::nullopt);
        v && v->kind() == Kind::Bool && !v->is_array() && v->count() == 1 && v->number_at(0) == 0.0)
      return std::nullopt;
    const auto t = stage.targets(path, "newton:mimicJoint");
    if (t.empty()) {
      warn(cat(path, ": NewtonMimicAPI names no reference joint; ignored"));
      return std::nullopt;
    }
    NewtonMimic out;
    out.joint = t.front();
    out.coef1 = number_or_none(stage, path, "newton:mimicCoef1").value_or(1.0);
    out.coef0 = number_or_none(stage, path, "newton:mimicCoef0").value_or(0.0);
    return out;
  }

  std::optional<PhysxMimic> read_physx_mimic(const std::string& path, JointType kind, const std::optional<std::string>& axis) {
    if (kind == JointType::Fixed) return std::nullopt;
    const Stage& stage = *m_stage;
    const std::string expected = motion_instance(kind, axis == "X" ? "X" : axis == "Y" ? "Y" : "Z");
    const auto reference_of = [&](const std::string& instance) {
      return stage.targets(path, cat("physxMimicJoint:", instance, ":referenceJoint"));
    };
    if (const auto t = reference_of(expected); !t.empty()) {
      PhysxMimic out;
      out.reference = t.front();
      out.reference_axis = token_or_none(stage, path, cat("physxMimicJoint:", expected, ":referenceJointAxis"));
      out.gearing = number_or_none(stage, path, cat("physxMimicJoint:", expected, ":gearing")).value_or(1.0);
      out.offset = number_or_none(stage, path, cat("physxMimicJoint:", expected, ":offset")).value_or(0.0);
      return out;
    }
    for (const char* instance : {"rotX", "rotY", "rotZ", "transX", "transY", "transZ"}) {
      if (instance == expected || reference_of(instance).empty()) continue;
      warn(cat(path, ": mimic joint authored on `", instance, "` but the joint moves about `", expected, "`; ignored"));
      return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<CustomMimic> read_custom_mimic(const std::string& path, JointType kind) {
    const auto entry = custom_entry(*m_stage, path, "mimic");
    if (!entry) return std::nullopt;
    if (entry->kind() != Kind::Dictionary) {
      warn(cat(path, ": zorvane:mimic customData is not a dictionary; ignored"));
      return std::nullopt;
    }
    if (kind == JointType::Fixed) {
      warn(cat(path, ": zorvane:mimic customData on a fixed joint; ignored"));
      return std::nullopt;
    }
    const Dictionary& d = entry->dict();
    const Value* joint = d.find("joint");
    if (!joint || (joint->kind() != Kind::String && joint->kind() != Kind::Token) || joint->is_array() ||
        joint->text_items().empty()) {
      warn(cat(path, ": zorvane:mimic customData names no source `joint`; ignored"));
      return std::nullopt;
    }
    const auto number = [&](std::string_view key, double fallback) {
      const Value* v = d.find(key);
      if (!v || v->is_array() || v->count() != 1) return fallback;
      if (v->kind() != Kind::Double && v->kind() != Kind::Float && v->kind() != Kind::Int) return fallback;
      return v->number_at(0);
    };
    CustomMimic out;
    out.joint = joint->text_items().front();
    out.multiplier = number("multiplier", 1.0);
    out.offset = number("offset", 0.0);
    return out;
  }

  std::optional<MimicRecord> choose_mimic(const std::string& path, JointType kind, const std::optional<std::string>& axis) {
    std::vector<MimicRecord> present;
    if (auto r = read_newton_mimic(path, kind)) present.emplace_back(std::move(*r));
    if (auto r = read_physx_mimic(path, kind, axis)) present.emplace_back(std::move(*r));
    if (auto r = read_custom_mimic(path, kind)) present.emplace_back(std::move(*r));
    if (present.empty()) return std::nullopt;
    const double s = kind_scale(kind, m_m);
    struct Comparable {
      std::string source;
      double multiplier;
      double offset;
    };
    const auto comparable = [&](const MimicRecord& r) {
      return std::visit(
          [&](const auto& m) -> Comparable {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, NewtonMimic>) return {last_segment(m.joint), m.coef1, m.coef0 * s};
            else if constexpr (std::is_same_v<M, PhysxMimic>) return {last_segment(m.reference), -m.gearing, -m.offset * s};
            else return {last_segment(m.joint), m.multiplier, m.offset};
          },
          r);
    };
    const Comparable first = comparable(present.front());
    for (std::size_t i = 1; i < present.size(); ++i) {
      const Comparable other = comparable(present[i]);
      // A difference that is not a number disagrees.
      const bool agree = first.source == other.source && std::abs(first.multiplier - other.multiplier) < 1e-9 &&
                         std::abs(first.offset - other.offset) < 1e-9;
      if (!agree)
        warn(cat(path, ": mimic authored as ", label_of(present.front()), " and ", label_of(present[i]),
                 ", and they disagree; using ", label_of(present.front())));
    }
    return std::move(present.front());
  }

  void resolve_mimics(const std::vector<JointRecord>& records, const std::vector<std::optional<std::size_t>>& joint_of_record,
                      std::vector<zorvane_model::Joint>& joints) {
    std::unordered_map<std::string_view, std::size_t> by_name;
    for (std::size_t j = 0; j < joints.size(); ++j) by_name.emplace(joints[j].name, j);
    std::unordered_map<std::string, std::vector<std::size_t>> by_last;
    for (std::size_t j = 0; j < joints.size(); ++j) by_last[last_segment(joints[j].name)].push_back(j);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const JointRecord& r = records[i];
      if (!r.mimic || !joint_of_record[i]) continue;
      zorvane_model::Joint& follower = joints[*joint_of_record[i]];
      const double s_follower = kind_scale(follower.joint_type, m_m);
      if (const auto* n = std::get_if<NewtonMimic>(&*r.mimic)) {
        const auto it = by_name.find(n->joint);
        if (it == by_name.end()) {
          warn(cat(r.name, ": mimic reference joint `", n->joint, "` is not part of this articulation; ignored"));
          continue;
        }
        const JointType source_kind = joints[it->second].joint_type;
        if (source_kind != follower.joint_type) {
          warn(cat(r.name, ": mimic couples a ", zorvane_model::debug_name(follower.joint_type), " joint to a ",
                   zorvane_model::debug_name(source_kind), " reference; ignored"));
          continue;
        }
        follower.mimic = zorvane_model::Mimic{zorvane_model::JointIndex(it->second), n->coef1, n->coef0 * s_follower};
      } else if (const auto* p = std::get_if<PhysxMimic>(&*r.mimic)) {
        const auto it = by_name.find(p->reference);
        if (it == by_name.end()) {
          warn(cat(r.name, ": mimic reference joint `", p->reference, "` is not part of this articulation; ignored"));
          continue;
        }
        const zorvane_model::Joint& source = joints[it->second];
        if (source.joint_type == JointType::Fixed) continue;
        if (p->reference_axis) {
          // The source's axis as authored in its joint frame names the
          // instance (the model's axis is turned with the link frames).
          Eigen::Vector3d stage_axis = Eigen::Vector3d::UnitZ();
          for (std::size_t k = 0; k < records.size(); ++k)
            if (joint_of_record[k] == it->second) stage_axis = records[k].axis;
          const char* letter = stage_axis.x() != 0.0 ? "X" : stage_axis.y() != 0.0 ? "Y" : "Z";
          const std::string expected = motion_instance(source.joint_type, letter);
          if (*p->reference_axis != expected) {
            warn(cat(r.name, ": mimic references `", p->reference, "` on axis `", *p->reference_axis,
                     "`, which is not the axis it moves about (`", expected, "`); ignored"));
            continue;
          }
        }
        const double s_source = kind_scale(source.joint_type, m_m);
        follower.mimic = zorvane_model::Mimic{zorvane_model::JointIndex(it->second), -p->gearing * s_follower / s_source,
                                              -p->offset * s_follower};
      } else {
        const auto& c = std::get<CustomMimic>(*r.mimic);
        const auto it = by_last.find(c.joint);
        if (it == by_last.end()) {
          warn(cat(r.name, ": zorvane:mimic source `", c.joint, "` is not part of this articulation; ignored"));
          continue;
        }
        if (it->second.size() > 1) {
          warn(cat(r.name, ": zorvane:mimic source `", c.joint, "` matches several joints; ignored"));
          continue;
        }
        const std::size_t source = it->second.front();
        if (source == *joint_of_record[i]) {
          warn(cat(r.name, ": zorvane:mimic source is the joint itself; ignored"));
          continue;
        }
        if (joints[source].joint_type == JointType::Fixed) {
          warn(cat(r.name, ": zorvane:mimic source `", c.joint, "` is a fixed joint; ignored"));
          continue;
        }
        follower.mimic = zorvane_model::Mimic{zorvane_model::JointIndex(source), c.multiplier, c.offset};
      }
    }
  }

  // ---- Links ----------------------------------------------------------------

  zorvane_model::Link build_link(const std::vector<PrimInfo>& prims, std::size_t body, std::size_t index,
                                 const std::vector<std::size_t>& owned, const Pose& offset) {
    const PrimInfo& info = prims[body];
    zorvane_model::Link link;
    link.name = info.path;
    const Pose L = pose_of(decompose_matrix(info.world)) * offset;
    const Pose L_inv = L.inverse();
    for (const std::size_t i : owned) {
      const PrimInfo& p = prims[i];
      if (p.type_name == "Camera") {
        add_camera(p, index, L_inv);
        continue;
      }
      if (p.type_name != "Sphere" && p.type_name != "Cylinder" && p.type_name != "Cube" && p.type_name != "Mesh") continue;
      const bool visual = p.visible && p.default_purpose;
      if (!visual && !p.has_collision) continue;
      auto shape = read_geometry(p, L_inv);
      if (!shape) {
        warn(cat(p.path, ": ", shape.error()));
        continue;
      }
      if (visual) {
        zorvane_model::Shape v = *shape;
        v.color = display_color(*m_stage, p.path);
        link.visuals.push_back(std::move(v));
      }
      if (p.has_collision) {
        zorvane_model::Shape c = std::move(*shape);
        c.visual_asset.reset();
        link.collisions.push_back(std::move(c));
      }
    }
    link.inertial = read_inertial(info, offset);
    return link;
  }

  void add_camera(const PrimInfo& p, std::size_t link, const Pose& L_inv) {
    std::vector<std::string> reader_warnings;
    auto optics = read_camera_optics(*m_stage, p.path, reader_warnings, m_m);
    if (!optics) {
      warn(cat(p.path, ": camera: ", optics.error()));
    } else if (*optics) {
      zorvane_model::LinkCamera c;
      c.name = last_segment(p.path);
      c.link = zorvane_model::LinkIndex(link);
      c.pose = conjugate_own_axes(L_inv * pose_of(decompose_matrix(p.world)));
      c.fov_deg = (*optics)->fov_deg;
      c.resolution = {(*optics)->width, (*optics)->height};
      c.near = (*optics)->near;
      c.far = (*optics)->far;
      m_cameras.push_back(std::move(c));
    }
    for (const std::string& w : reader_warnings) warn(cat(p.path, ": camera: ", w));
  }

  // The shape of one gprim with its visual asset; the caller decides where
  // it goes.
  std::expected<zorvane_model::Shape, std::string> read_geometry(const PrimInfo& p, const Pose& L_inv) {
    const Stage& stage = *m_stage;
    const DecomposedTransform d = decompose_matrix(p.world);
    Eigen::Matrix3d S;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) S(r, c) = d.residual[static_cast<std::size_t>(r * 3 + c)];
    const double sx = S.col(0).norm(), sy = S.col(1).norm(), sz = S.col(2).norm();
    const double s_max = std::max({sx, sy, sz});
    const Pose rel = L_inv * pose_of(d);
    zorvane_model::Shape shape;
    // Primitives keep their own axes (conjugate_own_axes); a mesh has the up
    // rotation baked into its vertices instead.
    Eigen::Matrix3d linear = m_m * S;  // prim coordinates into the shape frame
    shape.origin = conjugate_own_axes(rel);
    if (p.type_name == "Sphere") {
      const auto radius = number_with_fallback(stage, p.path, "radius", 1.0);
      if (!radius) return std::unexpected(radius.error());
      shape.geometry = zorvane_model::Sphere{s_max * *radius * m_m};
    } else if (p.type_name == "Cylinder") {
      const auto radius = number_with_fallback(stage, p.path, "radius", 1.0);
      if (!radius) return std::unexpected(radius.error());
      const auto height = number_with_fallback(stage, p.path, "height", 2.0);
      if (!height) return std::unexpected(height.error());
      if (const auto axis = token_or_none(stage, p.path, "axis"); axis && *axis != "Z")
        warn(cat(p.path, ": cylinder axis ", *axis, " approximated as Z"));
      shape.geometry = zorvane_model::Cylinder{s_max * *radius * m_m, s_max * *height * m_m};
    } else if (p.type_name == "Cube") {
      const auto size = number_with_fallback(stage, p.path, "size", 2.0);
      if (!size) return std::unexpected(size.error());
      shape.geometry = zorvane_model::Box{Eigen::Vector3d(sx, sy, sz) * *size * m_m};
    } else {
      const MeshArrays arrays = read_mesh_arrays(stage, p.path);
      auto mesh = triangulate(arrays.points, arrays.counts, arrays.indices);
      if (!mesh) return std::unexpected(cat("mesh: ", mesh.error()));
      linear = m_m * m_u.toRotationMatrix() * S;
      for (auto& v : mesh->vertices) {
        const Eigen::Vector3d q = linear * Eigen::Vector3d(v[0], v[1], v[2]);
        v = {q.x(), q.y(), q.z()};
      }
      auto file = write_stl_cached(default_mesh_cache_dir(), *mesh);
      if (!file) return std::unexpected(file.error());
      shape.geometry = zorvane_model::Mesh{file->string(), Eigen::Vector3d::Ones()};
      shape.origin = conjugate(rel);
    }
    zorvane_model::VisualAsset asset;
    asset.url = m_stage_path;
    asset.prim_path = p.path;
    asset.color_override = false;
    asset.transform = {};
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < 3; ++r) asset.transform[static_cast<std::size_t>(c * 4 + r)] = linear(r, c);
    asset.transform[15] = 1.0;
    shape.visual_asset = std::move(asset);
    return shape;
  }

  std::optional<zorvane_model::Inertial> read_inertial(const PrimInfo& body, const Pose& offset) {
    const Stage& stage = *m_stage;
    const auto mass = number_or_none(stage, body.path, "physics:mass");
    if (!mass || !(*mass > 0.0) || !std::isfinite(*mass)) return std::nullopt;
    const Eigen::Vector3d c = vec3_or_none(stage, body.path, "physics:centerOfMass").value_or(Eigen::Vector3d::Zero());
    const Eigen::Vector3d diag = vec3_or_none(stage, body.path, "physics:diagonalInertia").value_or(Eigen::Vector3d::Zero());
    Eigen::Matrix3d inertia = diag.asDiagonal();
    Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
    if (const auto v = stage.get_authored(body.path, "physics:principalAxes", std::nullopt))
      if (const auto pa = quat_value(*v)) q = *pa;
    if (const auto entry = custom_entry(stage, body.path, "inertial"); entry && entry->kind() == Kind::Dictionary) {
      const Value* iv = entry->dict().find("inertia");
      const auto six = iv ? numbers_of(*iv) : std::nullopt;
      if (six && six->size() == 6) {
        const auto& i = *six;
        inertia << i[0], i[1], i[2], i[1], i[3], i[4], i[2], i[4], i[5];
        std::array<double, 3> rpy{0, 0, 0};
        if (const Value* rv = entry->dict().find("rpy"))
          if (const auto three = numbers_of(*rv); three && three->size() == 3) rpy = {(*three)[0], (*three)[1], (*three)[2]};
        q = Eigen::AngleAxisd(rpy[2], Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(rpy[1], Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(rpy[0], Eigen::Vector3d::UnitX());
      }
    }
    Pose com;
    com.rotation = q;
    com.translation = c;
    zorvane_model::Inertial out;
    out.mass = *mass;
    out.origin = conjugate_own_axes(offset.inverse() * com);
    out.inertia = m_m * m_m * inertia;
    return out;
  }

  std::string m_stage_path;
  std::shared_ptr<const Stage> m_stage;
  double m_m = 0.01;
  Eigen::Quaterniond m_u;
  std::vector<std::string> m_warnings;
  std::vector<zorvane_model::LinkCamera> m_cameras;
};

}  // namespace

std::expected<ImportedRobot, UsdImportError> import_robot(std::string_view path, const RobotImportOptions& options) {
  auto stage = open_import_stage(path, options.search_paths);
  if (!stage) return std::unexpected(std::move(stage.error()));
  std::vector<std::string> warnings;
  const StageUnits units = stage_units(**stage, &warnings);
  for (const std::string& e : (*stage)->composition_errors()) warnings.push_back(e);
  const std::vector<PrimInfo> prims = collect(*stage);
  const Eigen::Quaterniond up(units.up_rotation[3], units.up_rotation[0], units.up_rotation[1], units.up_rotation[2]);
  RobotBuilder builder(std::string(path), *stage, units.meters_per_unit, up, std::move(warnings));
  return builder.build(prims, options.articulation_root);
}

}  // namespace zorvane_usd::articulation
